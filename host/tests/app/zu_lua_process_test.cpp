// Kelvane.exe with a package that uses the zu Lua modules: a download from a loopback server,
// its digest, the process test and the program's own version.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/kelvane_install.h"
#include "utility/tests/support/http_test_server.h"

namespace {

using kelvane_test::KelvaneInstall;
using kelvane_test::Package;

// The quit code tells the handlers apart: 0 comes only from the ready handler and 3 from the error
// handler, so a failed download fails the exit-code check.
TEST(KelvaneZuModules, PackageDownloadsHashesAndQuitsFromTheReadyHandler) {
    // Every request is answered with the same three bytes, "abc", whatever its path.
    zu_test::HttpTestServer server([](const std::string&, int, int) {
        zu_test::HttpTestServer::Reply reply;
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
        return reply;
    });
    platform::testing::ScopedMachine machine;
    // The host path of C:\fetched.bin; the package's Lua io.open is given this host path directly
    // to read the downloaded bytes back.
    const std::string hostFile = machine.DriveC() + "/fetched.bin";
    KelvaneInstall install(machine, Package(R"(
local md5 = ZUGetObject('zu.crypto.md5.factory'):create_instance()
local shell = ZUGetObject('zu.win32.shell_utility')
local ver = ZUGetObject('zu.win32.version_utility')
local exe = ZUGetObject('zu.filesystem.path_utility'):get_current_exe_path()
local fetch = ZUGetObject('zu.win32.net.asyn_http_file.factory'):create_instance()
fetch:attach_event('on_asyn_http_file_ready', function(id, url, path, outcome)
  local f = io.open(')" + hostFile + R"(', 'rb')
  local data = f:read('*a') f:close()
  out('ready ' .. id .. ' ' .. path .. ' ' .. outcome)
  out('md5 ' .. md5:hash_string(data))
  out('running ' .. tostring(shell:is_process_exist('Kelvane.exe')))
  out('version ' .. table.concat({ver:get_file_version(exe)}, '.'))
  ZUQuit(0)
end)
fetch:attach_event('on_asyn_http_file_error', function(id, url, code)
  out('error ' .. code)
  ZUQuit(3)
end)
out('started ' .. tostring(fetch:request_file(5, ')" +
                                            server.Url("/f") +
                                            R"(', {}, 'C:\\fetched.bin')))
)"));
    // The whole output is compared, so an error line or a second ready call would fail it.
    EXPECT_EQ(install.Run(L""), 0);
    // The ready handler gets back the request id 5 and the destination path given to request_file,
    // with outcome 0; the md5 line is the digest of the three served bytes, and the version comes
    // from the program's own file.
    EXPECT_EQ(install.Output(),
              "started true\n"
              "ready 5 C:\\fetched.bin 0\n"
              "md5 900150983cd24fb0d6963f7d28e17f72\n"
              "running true\n"
              "version 1.0.0.0\n");
}

}  // namespace
