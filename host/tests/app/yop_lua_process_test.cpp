// Kelvane.exe with a package that uses the yop Lua modules: a table kept by the local-disk
// store with a key, read back asynchronously and printed as JSON.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/kelvane_install.h"

namespace {

using kelvane_test::KelvaneInstall;
using kelvane_test::Package;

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
    EXPECT_EQ(install.Run(L""), 0);
    const std::string output = install.Output();
    EXPECT_NE(output.find("write 0\nstarted 0\nread 0 [\"kelvane\",2,27000002]\n"),
              std::string::npos)
        << output;
    const std::string marker = "profiles ";
    const std::size_t start = output.find(marker);
    ASSERT_NE(start, std::string::npos) << output;
    const std::string profiles =
        output.substr(start + marker.size(), output.find('\n', start) - start - marker.size());
    ASSERT_EQ(profiles.substr(0, 2), "C:") << profiles;
    EXPECT_EQ(profiles.substr(profiles.size() - 12), "Velmora/YOP/");
    EXPECT_TRUE(
        std::filesystem::is_regular_file(machine.DriveC() + profiles.substr(2) + "e2e/saved.tbl"));
}

}  // namespace
