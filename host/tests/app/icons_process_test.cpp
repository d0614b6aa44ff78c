// Kelvane.exe with a package that turns file icons into engine bitmaps and writes a shortcut
// icon file into a folder of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/kelvane_install.h"

namespace {

using kelvane_test::KelvaneInstall;
using kelvane_test::Package;

// The package asks for icon bitmaps of an executable and a text file, each expected as code 0 at
// 32x32, then a shortcut icon file built with arguments 3 and 32.
TEST(KelvaneIcons, PackageGetsFileIconBitmapsAndWritesAShortcutIcon) {
    platform::testing::ScopedMachine machine;
    KelvaneInstall install(machine, Package(R"(
local shell = ZUGetObject('Velmora.Software.OSShell')
for _, location in ipairs({'"C:\\Apps\\tool.exe",0', '"C:\\Docs\\notes.txt",0'}) do
  local code, bitmap = shell:GetBitmapFromIconPath(location)
  local w, h = bitmap:GetSize()
  out(code .. ' ' .. w .. 'x' .. h)
end
local path = shell:CreateShortCutIcon('C:\\ShortcutIcons\\', 3, 32)
out(path:match('\\(%d+%.ico)$') and 'written' or path)
ZUQuit(0)
)"));
    EXPECT_EQ(install.Run(L""), 0);
    // The Lua prints "written" only when the returned path ends in a backslash, digits and ".ico";
    // otherwise it prints the path itself, so a mismatch shows what came back.
    EXPECT_EQ(install.Output(), "0 32x32\n0 32x32\nwritten\n");

    std::vector<std::filesystem::path> files;
    for (const auto& entry :
         std::filesystem::directory_iterator(machine.DriveC() + "/ShortcutIcons")) {
        files.push_back(entry.path());
    }
    // The folder must hold exactly one file, the one the package wrote.
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files.front(), std::ios::binary);
    const std::vector<unsigned char> bytes(std::istreambuf_iterator<char>(in), {});
    // An ICO file has a 6-byte header and then one 16-byte directory entry per image, so three
    // entries need 54 bytes before any indexing.
    ASSERT_GE(bytes.size(), 6u + 3 * 16);
    // Header byte 2 is the resource type, 1 for an icon, and byte 4 is the image count, which
    // matches the 3 the package passed.
    EXPECT_EQ(bytes[2], 1);
    EXPECT_EQ(bytes[4], 3);
    const int sizes[3] = {48, 32, 16};
    for (int i = 0; i < 3; ++i) {
        // The first byte of each entry is the image width, expected in the order 48, 32, 16.
        EXPECT_EQ(bytes[6 + 16 * i], sizes[i]);
        EXPECT_EQ(bytes[6 + 16 * i + 2], 32);
    }
}

}  // namespace
