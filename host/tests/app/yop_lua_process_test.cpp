// Kelvane.exe with packages that use the yop Lua modules: a table kept by the local-disk
// store with a key, read back asynchronously and printed as JSON; and one query sent by the
// packet client to a query-service stand-in on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/kelvane_install.h"
#include "utility/lua/tests/support/packet_wire.h"
#include "utility/tests/support/http_test_server.h"

namespace {

using kelvane_test::KelvaneInstall;
using kelvane_test::Package;

// The package writes a table through the local-disk store under a 16-character key, then starts an
// asynchronous read of it; only the read callback calls ZUQuit, so the process cannot end with 0
// unless that callback ran.
TEST(KelvaneYopModules, PackageWritesReadsBackAndPrintsJson) {
    platform::testing::ScopedMachine machine;
    KelvaneInstall install(machine, Package(R"(
local disk = yop.storage.local_disk
local key = '0123456789abcdef'
out('profiles ' .. yop.profiles_path)
out('write ' .. disk.write('e2e', 'saved.tbl', {name = 'kelvane', list = {1, 2}}, key))
local _, started = disk.read('e2e', 'saved.tbl', key, function(value, code)
  local text = yop.encoding.json.encode({value.name, value.list[2], yop.error_code.arg_count})
  out('read ' .. code .. ' ' .. text)
  ZUQuit(0)
end)
out('started ' .. started)
)"));
    // "started" must come before "read" in the expected text, which shows disk.read returned
    // before its callback was called, and both the write and the read answered code 0.
    EXPECT_EQ(install.Run(L""), 0);
    const std::string output = install.Output();
    EXPECT_NE(output.find("write 0\nstarted 0\nread 0 [\"kelvane\",2,27000002]\n"),
              std::string::npos)
        << output;
    // The profiles path is cut from the first "profiles " line up to its newline, so it holds
    // exactly the value of yop.profiles_path.
    const std::string marker = "profiles ";
    const std::size_t start = output.find(marker);
    ASSERT_NE(start, std::string::npos) << output;
    const std::string profiles =
        output.substr(start + marker.size(), output.find('\n', start) - start - marker.size());
    // The path must be a Windows path on drive C and end in "Velmora/YOP/", 12 characters.
    ASSERT_EQ(profiles.substr(0, 2), "C:") << profiles;
    EXPECT_EQ(profiles.substr(profiles.size() - 12), "Velmora/YOP/");
    // Dropping "C:" and appending the rest to the host folder of drive C maps the reported path
    // onto the host, so this checks that the table file exists where yop.profiles_path says it is.
    EXPECT_TRUE(
        std::filesystem::is_regular_file(machine.DriveC() + profiles.substr(2) + "e2e/saved.tbl"));
}

// The stand-in takes the encrypted POST body apart and answers with the request's text
// turned round in a packet of the same layout.
TEST(KelvaneYopModules, PackageQueriesTheServiceThroughThePacketClient) {
    using namespace packet_wire;
    zu_test::HttpTestServer service([](const std::string& request, int, int) {
        zu_test::HttpTestServer::Reply reply;
        reply.close = true;
        // The POST body begins after the blank line that ends the headers; Cipher with false
        // undoes the client's encryption and gives the plain packet.
        const std::string packet = Cipher(request.substr(request.find("\r\n\r\n") + 4), false);
        // The six fixed fields of the package's layout take 20 bytes (four uint32 and two uint16);
        // the string member follows as a little-endian 32-bit length at offset 20 and its bytes
        // from 24, so "kelvane" gives length 7 and text at bytes 24 to 30.
        const std::string text = packet.substr(24, GetLe32(packet, 20));
        const std::string answer(text.rbegin(), text.rend());
        // The reply keeps the request's 20 fixed bytes, so seq 9 comes back unchanged, leaves four
        // zero bytes for the length and appends the reversed text.
        std::string record = packet.substr(0, 20) + std::string(4, '\0') + answer;
        // Offset 12 is the command field; writing 2 there is what the package prints as
        // answer.command, telling the reply apart from the request's default of 1.
        PutLe32(record, 12, 2);
        // The length slot must hold the reversed text's size, or the client would cut the text
        // wrong; it equals the request's, since reversing keeps the length.
        PutLe32(record, 20, static_cast<std::uint32_t>(answer.size()));
        record = Cipher(record, true);
        // Content-Length counts the ciphered record, the bytes that are actually sent.
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(record.size()) +
                      "\r\n\r\n" + record;
        return reply;
    });
    platform::testing::ScopedMachine machine;
    KelvaneInstall install(machine, Package(R"(
local bin = yop.encoding.binary
local function layout(name)
  return bin.register(name, {type = 'struct', name = name, opt = {no_struct_size = true}, member = {
    {type = 'uint32', name = 'magic', default = 20240601}, {type = 'uint32', name = 'seq'},
    {type = 'uint32', name = 'length'}, {type = 'uint32', name = 'command', default = 1},
    {type = 'uint16', name = 'compress'}, {type = 'uint16', name = 'kind'},
    {type = 'string', name = 'text'}}})
end
out('register ' .. layout('e2e.request') .. ' ' .. layout('e2e.response'))
local client, code = yop_create_object('yop.velmora.shub.client',
                                       {host = '127.0.0.1', port = )" +
                                            std::to_string(service.port()) + R"(})
out('client ' .. code)
client:push('e2e.request', {seq = 9, text = 'kelvane'}, 'e2e.response', function(code, answer)
  out('answer ' .. code .. ' ' .. answer.text .. ' ' .. answer.command .. ' ' .. answer.seq)
  out('md5 ' .. yop.crypto.md5.hash_string(answer.text))
  ZUQuit(0)
end)
)"));
    EXPECT_EQ(install.Run(L""), 0);
    const std::string output = install.Output();
    EXPECT_NE(output.find("register 0 0\nclient 0\nanswer 0 enavlek 2 9\n"
                          "md5 2EE73E1D98EA7E5D07C7CBB96D05D6FF\n"),
              std::string::npos)
        << output;
    ASSERT_EQ(service.requests().size(), 1u);
}

}  // namespace
