// Kelvane.exe with a package that reads data, XML, INI and settings files far too large to
// read whole (sparse, so they take no disk), and asks the size of names that are no files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/kelvane_install.h"

namespace {

namespace fs = std::filesystem;
using kelvane_test::KelvaneInstall;
using kelvane_test::Package;

TEST(KelvaneLargeFiles, WholeFileReadsRefuseHugeFilesAndSizesNeedFiles) {
    platform::testing::ScopedMachine machine;
    const std::string folder = machine.DriveC() + "/big";
    fs::create_directories(folder);
    // 5 << 30 is 5 × 1,073,741,824 = 5,368,709,120 bytes, more than the 4,294,967,296 values a
    // 32-bit size can count. The files are sparse, so that size takes no disk.
    constexpr std::uintmax_t kHuge = std::uintmax_t{5} << 30;
    for (const char* name : {"table.txt", "doc.xml", "profile.ini", "store.cfg"}) {
        // The small text is written before the resize, so each file still starts with a section S
        // holding k=v. The expected "ini none" and "config false 0" therefore come from the size
        // and not from the content.
        std::ofstream(folder + "/" + name) << "[S]\nk=v\n";
        fs::resize_file(folder + "/" + name, kHuge);
    }
    fs::create_directories(folder + "/d");
    // The local-disk store read later as key "store" in folder "d", once the package sets
    // yop.profiles_path to C:\big\, which is this host folder.
    std::ofstream(folder + "/d/store") << "d1:ai1ee";
    fs::resize_file(folder + "/d/store", kHuge);
    std::ofstream(folder + "/small.txt") << "12345";
    // The FIFO, a link to itself and a link to the FIFO all exist as names but are not regular
    // files. get_filesize is expected to give -1 for each, as for a missing name, while small.txt
    // gives its 5 bytes.
    ASSERT_EQ(mkfifo((folder + "/fifo").c_str(), 0600), 0);
    // Following this link leads back to itself, so any lookup through it fails.
    fs::create_symlink(folder + "/loop", folder + "/loop");
    fs::create_symlink(folder + "/fifo", folder + "/fifolink");

    KelvaneInstall install(machine, Package(R"(
local B = 'C:\\big\\'
local parse = ZUGetObject('Velmora.Software.BufferParse.Obj')
local xml = ZUGetObject('Velmora.Software.ZUData')
local os_shell = ZUGetObject('Velmora.Software.OSShell')
local cfg = ZUGetObject('zu.config.config.factory'):create_instance()
local files = ZUGetObject('zu.filesystem.file_utility')
out('table ' .. #parse:GetTableFromFile(B .. 'table.txt', {}))
out('xml ' .. tostring((xml:GetTableFromXML(B .. 'doc.xml'))))
out('ini ' .. os_shell:ReadIni(B .. 'profile.ini', 'S', 'k', 'none'))
os_shell:WriteIni(B .. 'profile.ini', 'S', 'k', 'w')
out('config ' .. tostring(cfg:load(B .. 'store.cfg')) .. ' ' .. cfg:get_section_count())
ZUSetGlobal('yop.profiles_path', B)
local value, code = ZUGetObject('yop.storage.local_disk').read('d', 'store')
out('disk ' .. tostring(value) .. ' ' .. tostring(code))
for _, name in ipairs({'small.txt', 'fifo', 'loop', 'fifolink', 'missing'}) do
  out('size ' .. name .. ' ' .. tostring(files:get_filesize(B .. name)))
end
ZUQuit(0)
)"));
    EXPECT_EQ(install.Run(L""), 0);
    // The disk line pairs a nil value with a numeric code, and WriteIni prints nothing, so its
    // outcome is checked on the file size afterwards.
    EXPECT_EQ(install.Output(),
              "table 0\n"
              "xml nil\n"
              "ini none\n"
              "config false 0\n"
              "disk nil 27001007\n"
              "size small.txt 5\n"
              "size fifo -1\n"
              "size loop -1\n"
              "size fifolink -1\n"
              "size missing -1\n");
    // The refused write left the file as it was.
    EXPECT_EQ(fs::file_size(folder + "/profile.ini"), kHuge);
    // lstat does not follow links, so this shows the FIFO itself is still a FIFO after its size
    // was asked directly and through fifolink.
    struct stat st {};
    ASSERT_EQ(lstat((folder + "/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
