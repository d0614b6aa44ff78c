// The packet encoding, run from Lua: header checks, codes, round trips in both byte orders,
// and packets built and taken apart with zlib and OpenSSL directly, so the format is checked
// apart from the code under test.
#include <cstdint>
#include <string>

#include "support/packet_wire.h"
#include "support/yop_lua_fixture.h"

using namespace packet_wire;

namespace {

// Fixture that gives every test two registered layouts of one packet record, a shorter 19-byte
// record, a sample value and two Lua helpers.
class YopPacketTest : public YopLuaTest {
  protected:
    void SetUp() override {
        YopLuaTest::SetUp();
        // Both 'packet' layouts share one member list and differ only in all_big_endian, and
        // register must answer 0 or 27000811 for each. 'packet.19' holds four uint32, one uint16
        // and one uint8, so 4*4 + 2 + 1 = 19 bytes, one fewer than the 20 fixed bytes before text
        // in 'packet' (4*4 + 2 + 2). le32 writes n low byte first, so le32(16) is '\16\0\0\0'.
        // with copies sample one level deep, so ids stays the very table in sample.
        Expect(R"(
            bin, pkt = yop.encoding.binary, yop.velmora.shub.encoding
            local function layout(name, opt)
              local code = bin.register(name, {type = 'struct', name = 'packet', opt = opt, member = {
                {type = 'uint32', name = 'magic'}, {type = 'uint32', name = 'seq'},
                {type = 'uint32', name = 'length'}, {type = 'uint32', name = 'command'},
                {type = 'uint16', name = 'compress'}, {type = 'uint16', name = 'kind'},
                {type = 'string', name = 'text'},
                {type = 'list', name = 'ids', item = {type = 'uint32', name = 'id'}}}})
              assert(code == 0 or code == 27000811, code)
            end
            layout('packet.le', {no_struct_size = true})
            layout('packet.be', {no_struct_size = true, all_big_endian = true})
            assert(bin.register('packet.19', {type = 'struct', name = 'short',
              opt = {no_struct_size = true}, member = {
                {type = 'uint32', name = 'a'}, {type = 'uint32', name = 'b'},
                {type = 'uint32', name = 'c'}, {type = 'uint32', name = 'd'},
                {type = 'uint16', name = 'e'}, {type = 'uint8', name = 'f'}}}) ~= 27000812)
            sample = {magic = 0x4B4C5601, seq = 7, length = 0, command = 3, compress = 0,
                      kind = 2, text = string.rep('velmora ', 40), ids = {1, 2, 3}}
            function le32(n)
              return string.char(n % 256, math.floor(n / 256) % 256, math.floor(n / 65536) % 256,
                                 math.floor(n / 16777216))
            end
            function with(changes)
              local t = {}
              for k, v in pairs(sample) do t[k] = v end
              for k, v in pairs(changes) do t[k] = v end
              return t
            end)");
    }

    // Stores the bytes as a Lua string global; passing the length keeps embedded zero bytes, which
    // packets and deflated data contain.
    void SetBytes(const char* name, const std::string& bytes) {
        lua_pushlstring(L_, bytes.data(), bytes.size());
        lua_setglobal(L_, name);
    }
    std::string Bytes(const char* name) {
        lua_getglobal(L_, name);
        std::size_t size = 0;
        const char* data = lua_tolstring(L_, -1, &size);
        std::string bytes = data == nullptr ? std::string("<none>") : std::string(data, size);
        lua_pop(L_, 1);
        return bytes;
    }
};

// Every refusal below comes back as nil and a code, never as a Lua error, so ExpectCases can
// compare plain result text.
TEST_F(YopPacketTest, HeaderRulesAndCodes) {
    // short_body is 12 header bytes whose length field says 100 while only 90 follow. flag_one is
    // an encoded record with compress = 1 whose bytes 9 to 12 are patched to its size minus 12.
    // counted is 8 + 4 + 8 + 4 + 4 = 28 bytes, so its length 16 is 28 minus the 12 bytes up to and
    // including the length field.
    Expect(R"(
        plain = {no_http = true, no_encrypt = true}
        -- Length 100 in the header with 90 bytes after it.
        short_body = string.char(1, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0) .. string.rep('\0', 90)
        flag_one = assert(bin.encode('packet.le', with({compress = 1, text = ''})))
        flag_one = flag_one:sub(1, 8) .. le32(#flag_one - 12) .. flag_one:sub(13)
        -- An empty text, then an id list that says 1048576 ids with none after it.
        counted = string.rep('\0', 8) .. le32(16) .. string.rep('\0', 8) .. le32(0) ..
                  le32(1048576))");
    // compress = 1 is refused on encode with and without the plain options, while 256 round trips
    // further down. The 'X\r\n\r\n' prefix yields the same code as flag_one alone, so bytes up to
    // the blank line do not change the outcome. Cutting flag_one to 11 bytes plus 17 zeros keeps
    // its length field, whose fourth byte was zero already, but leaves only 28 bytes, so it fails
    // like short_body.
    ExpectCases({
        {"pkt.encode('packet.19', {}, plain)", "nil,27001102"},
        {"pkt.decode('packet.le', short_body, plain)", "nil,27001111"},
        {"pkt.decode('packet.le', 'short', plain)", "nil,27001111"},
        {"pkt.encode('packet.le', with({compress = 1}), plain)", "nil,27001104"},
        {"pkt.encode('packet.le', with({compress = 1}))", "nil,27001104"},
        {"pkt.decode('packet.le', flag_one, plain)", "nil,27001112"},
        {"pkt.decode('packet.le', flag_one, {no_encrypt = true})", "nil,27001113"},
        {"pkt.decode('packet.le', 'X\\r\\n\\r\\n' .. flag_one, {no_encrypt = true})",
         "nil,27001113"},
        {"pkt.decode('packet.le', flag_one:sub(1, 11) .. string.rep('\\0', 17), "
         "{no_http = true})",
         "nil,27001111"},
        {"pkt.decode('packet.le', counted, plain)", "nil,27000852"},
        {"pkt.encode('packet.le', sample, {colour = true})", "nil,27001101"},
        {"pkt.encode('packet.le', sample, 5)", "nil,27000001"},
        {"pkt.encode('packet.le', 'x')", "nil,27000001"},
        {"pkt.encode('packet.le')", "nil,27000002"},
        {"pkt.encode('no such', sample)", "nil,27000840"},
        {"pkt.decode('no such', flag_one, plain)", "nil,27000850"},
        {"pkt.decode('packet.le', 5)", "nil,27000001"},
    });
    // A body that is no zlib stream gives the decompression's own error.
    Expect(R"(
        local bad = assert(bin.encode('packet.le', with({compress = 256})))
        bad = bad:sub(1, 8) .. le32(#bad - 12) .. bad:sub(13)
        local value, code = pkt.decode('packet.le', bad, plain)
        assert(value == nil and code == 27000103, code))");
}

// With HTTP and encryption off, the packet is the binary record byte for byte except bytes 9 to
// 12. Those hold the length low byte first in both layouts, so 0x01020304 shows as '\4\3\2\1' even
// in 'packet.be'. The given length is written as is, though it does not match the packet's size.
TEST_F(YopPacketTest, PlainPacketIsTheRecordWithALittleEndianLength) {
    Expect(R"(
        for _, name in ipairs({'packet.le', 'packet.be'}) do
          local record = assert(bin.encode(name, with({length = 0x01020304})))
          local packet = assert(pkt.encode(name, with({length = 0x01020304}),
                                           {no_http = true, no_encrypt = true}))
          assert(packet:sub(9, 12) == '\4\3\2\1', name)
          assert(packet:sub(1, 8) == record:sub(1, 8) and packet:sub(13) == record:sub(13), name)
        end)");
}

TEST_F(YopPacketTest, RoundTripsInBothByteOrders) {
    // Two layouts, two compress values and four option sets make 16 round trips. length is set to
    // the record size minus 12 beforehand because decode returns that figure, as the last assert
    // checks, so is_equal can compare every field.
    Expect(R"(
        local options = {{}, {no_http = true}, {no_encrypt = true},
                         {no_http = true, no_encrypt = true}}
        for _, name in ipairs({'packet.le', 'packet.be'}) do
          for _, flag in ipairs({0, 256}) do
            for i, opt in ipairs(options) do
              local value = with({compress = flag})
              value.length = #bin.encode(name, value) - 12
              local packet, code = pkt.encode(name, value, opt)
              assert(code == 0, name .. ' ' .. code)
              local back, code = pkt.decode(name, packet, opt)
              assert(code == 0, name .. ' ' .. flag .. ' ' .. i .. ' ' .. code)
              assert(yop.lua.utility.is_equal(value, back), name .. ' ' .. flag .. ' ' .. i)
              assert(back.length == #bin.encode(name, back) - 12)
            end
          end
        end)");
    // The HTTP header block in front of the packet.
    Expect(R"(
        local packet = assert(pkt.encode('packet.le', sample, {no_encrypt = true}))
        local body = packet:sub(packet:find('\r\n\r\n', 1, true) + 4)
        local header = 'Content-Length: ' .. #body ..
          '\r\nContent-Type: application/octet-stream\r\nConnection: Close\r\n\r\n'
        assert(packet == header .. body, packet:sub(1, 90)))");
}

TEST_F(YopPacketTest, PacketBuiltWithZlibAndOpenSslDecodes) {
    // record carries compress = 256 and supplies both the fixed bytes and the body for the checks
    // in each direction.
    Expect(R"(
        record = assert(bin.encode('packet.le', with({compress = 256})))
        plain_record = assert(bin.encode('packet.le', with({compress = 0}))))");
    const std::string record = Bytes("record");
    // The first 20 bytes stay clear and only the rest is deflated. Bytes 9 to 12 then get the new
    // size minus 12, and the whole packet goes through Cipher with true.
    std::string packet = record.substr(0, 20) + Deflate(record.substr(20));
    PutLe32(packet, 8, static_cast<std::uint32_t>(packet.size() - 12));
    packet = Cipher(packet, true);
    // The header block has only Content-Length, less than the module writes itself, and the module
    // decodes it with its default options, HTTP and encryption on.
    SetBytes("built", "Content-Length: " + std::to_string(packet.size()) + "\r\n\r\n" + packet);
    Expect(R"(
        local back, code = pkt.decode('packet.le', built)
        assert(code == 0, code)
        assert(back.text == sample.text and back.ids[3] == 3 and back.compress == 256)
        assert(back.length == #bin.encode('packet.le', back) - 12))");

    // And the other way: the module's packet comes apart with them the same way.
    Expect("made = assert(pkt.encode('packet.le', with({compress = 256}), {no_http = true}))");
    // made is the module's own packet with encryption on and no HTTP block.
    const std::string made = Bytes("made");
    // The length field already counts the encrypted bytes.
    ASSERT_EQ(GetLe32(made, 8) + 12, made.size());
    // Cipher with false gives back clear bytes whose magic and seq match the record.
    const std::string clear = Cipher(made, false);
    ASSERT_EQ(clear.substr(0, 8), record.substr(0, 8));
    EXPECT_EQ(GetLe32(clear, 8) + 12, clear.size());
    // Bytes 8 to 11 are skipped because the record's length is 0 while the packet's is its size
    // minus 12; command, compress and kind must match.
    EXPECT_EQ(clear.substr(12, 8), record.substr(12, 8));
    // The body after the 20 fixed bytes must inflate to the record's body, with the record size
    // passed as Inflate's second argument.
    EXPECT_EQ(Inflate(clear.substr(20), record.size()), record.substr(20));
}

}  // namespace
