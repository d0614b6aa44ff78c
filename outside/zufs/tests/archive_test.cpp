// Folders served from hostile or damaged archives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "utility/zip/testing/zip64_fields.h"
#include "zufs.h"

namespace {

namespace fs = std::filesystem;

// Writes a zip of stored (uncompressed) entries and returns its bytes.
std::string StoredZip(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& files) {
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(zip, nullptr);
    for (const auto& [name, content] : files) {
        zip_fileinfo info{};
        EXPECT_EQ(
            zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0),
            ZIP_OK);
        zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size()));
        zipCloseFileInZip(zip);
    }
    zipClose(zip, nullptr);
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The uncompressed size of the entry at the n-th local and central header, both set to `size`.
void ClaimSize(std::string& zip, int n, std::uint32_t size) {
    for (const char* signature : {"PK\x03\x04", "PK\x01\x02"}) {
        std::size_t at = std::string::npos;
        for (int i = 0; i <= n; ++i) {
            at = zip.find(signature, at + 1);
        }
        const std::size_t field = at + (signature[2] == 3 ? 22 : 24);
        for (int b = 0; b < 4; ++b) {
            zip[field + b] = static_cast<char>((size >> (8 * b)) & 0xFF);
        }
    }
}

class ArchiveTest : public ::testing::Test {
  protected:
    void Mount(const std::string& bytes) {
        std::ofstream(machine_.DriveC() + "/pack.zip", std::ios::binary | std::ios::trunc) << bytes;
        ASSERT_EQ(ZUFS_MountDir(L"C:\\ui", L"uar@file://C:\\pack.zip$", 0, 0), 0);
    }
    // The whole file, or "<none>" when it cannot be opened.
    std::string Read(const wchar_t* path) {
        ZUFS_HANDLE file = nullptr;
        if (ZUFS_OpenFile(path, "r", &file, 0) != 0) {
            return "<none>";
        }
        std::string data(static_cast<std::size_t>(ZUFS_GetFileSize(file)), '\0');
        ZUFS_ReadFile(file, data.data(), static_cast<std::int64_t>(data.size()));
        ZUFS_CloseFile(file);
        return data;
    }

    platform::testing::ScopedMachine machine_;
};

TEST_F(ArchiveTest, NamesLeavingTheFolderAreNotServed) {
    const std::string longName(2000, 'n');
    Mount(StoredZip(machine_.DriveC() + "/pack.zip", {{"a.txt", "alpha"},
                                                      {"../up.txt", "x"},
                                                      {".../dots.txt", "x"},
                                                      {".. /blank.txt", "x"},
                                                      {"/abs.txt", "x"},
                                                      {longName, "long"}}));
    EXPECT_EQ(Read(L"C:\\ui\\a.txt"), "alpha");
    EXPECT_EQ(Read(L"C:\\ui\\..\\up.txt"), "<none>");
    EXPECT_EQ(Read(L"C:\\ui\\...\\dots.txt"), "<none>");
    EXPECT_EQ(Read(L"C:\\ui\\.. \\blank.txt"), "<none>");
    // A name of more than 1024 bytes is read whole.
    EXPECT_EQ(Read((L"C:\\ui\\" + std::wstring(2000, L'n')).c_str()), "long");
}

TEST_F(ArchiveTest, DamagedEntriesAreNotServed) {
    std::string zip = StoredZip(machine_.DriveC() + "/pack.zip",
                                {{"good.txt", "fine"}, {"claims.txt", "abc"}, {"crc.txt", "data"}});
    // A 3-byte entry claiming 200 MB, and another one over the limit.
    ClaimSize(zip, 1, 200u << 20);
    zip[zip.find("data")] = 'D';
    Mount(zip);
    EXPECT_EQ(Read(L"C:\\ui\\good.txt"), "fine");
    EXPECT_EQ(Read(L"C:\\ui\\claims.txt"), "<none>");
    EXPECT_EQ(Read(L"C:\\ui\\crc.txt"), "<none>");
    ClaimSize(zip, 1, 0xFFFFFFF0u);
    Mount(zip);
    EXPECT_EQ(Read(L"C:\\ui\\claims.txt"), "<none>");
}

// Disk paths that are no files are not served, and mounting them fails, without waiting on a
// FIFO or throwing on a folder.
TEST_F(ArchiveTest, DiskPathsThatAreNoFilesAreNotServed) {
    fs::create_directories(machine_.DriveC() + "/folder");
    ASSERT_EQ(mkfifo((machine_.DriveC() + "/fifo").c_str(), 0600), 0);
    std::ofstream(machine_.DriveC() + "/file.txt") << "disk";
    EXPECT_EQ(Read(L"C:\\file.txt"), "disk");
    for (const wchar_t* path : {L"C:\\folder", L"C:\\fifo", L"Z:\\dev\\zero"}) {
        EXPECT_EQ(Read(path), "<none>");
        EXPECT_NE(ZUFS_MountDir(L"C:\\ui", (std::wstring(L"uar@file://") + path).c_str(), 0, 0), 0);
    }
}

// Packages as zip tools pack them: zip64 sizes in the directory are served as they are, an
// entry of a method that cannot be unpacked is not served, and the others still are.
TEST_F(ArchiveTest, ArchivesAsZipToolsPackThemAreServed) {
    const std::string in = machine_.DriveC() + "/in";
    fs::create_directories(in + "/sub");
    std::ofstream(in + "/main.lua") << std::string(70000, 'm');
    std::ofstream(in + "/sub/b.lua") << "return 2";
    struct Case {
        const char* options;
        bool served;
        bool packedMarked = false;  // moved to a zip64 field after packing
        bool offsetMarked = false;
    };
    for (const Case& c :
         {Case{"-fz", true}, Case{"-fz -0", true}, Case{"-Z bzip2", false},
          Case{"", true, false, true}, Case{"", true, true, false}, Case{"-0", true, true, true}}) {
        SCOPED_TRACE(std::string(c.options) + (c.packedMarked ? " packed marked" : "") +
                     (c.offsetMarked ? " offset marked" : ""));
        const std::string zip = machine_.DriveC() + "/tool.zip";
        fs::remove(zip);
        ASSERT_EQ(std::system(("cd '" + in + "' && zip -q -X " + c.options + " '" + zip +
                               "' main.lua sub/b.lua")
                                  .c_str()),
                  0);
        if (c.packedMarked || c.offsetMarked) {
            std::ifstream in(zip, std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            in.close();
            std::ofstream(zip, std::ios::binary | std::ios::trunc)
                << zu::zip::testing::WithZip64Fields(
                       bytes.str(),
                       {.unpacked = false, .packed = c.packedMarked, .offset = c.offsetMarked});
        }
        ASSERT_EQ(ZUFS_MountDir(L"C:\\ui", L"uar@file://C:\\tool.zip$", 0, 0), 0);
        EXPECT_EQ(Read(L"C:\\ui\\main.lua"), c.served ? std::string(70000, 'm') : "<none>");
        if (c.served) {
            EXPECT_EQ(Read(L"C:\\ui\\sub\\b.lua"), "return 2");
        }
    }
}

// A package of entries as an archiver writes them: the stored name bytes and the UTF-8 flag.
struct PackedEntry {
    std::string name;
    std::string content;
    bool utf8 = false;
};

void WritePackage(const std::string& path, const std::vector<PackedEntry>& entries) {
    fs::remove(path);
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const PackedEntry& e : entries) {
        zip_fileinfo info{};
        EXPECT_EQ(zipOpenNewFileInZip4(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                       0, 0, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                       nullptr, 0, 0, e.utf8 ? 0x800 : 0),
                  ZIP_OK);
        zipWriteInFileInZip(zip, e.content.data(), static_cast<unsigned>(e.content.size()));
        zipCloseFileInZip(zip);
    }
    zipClose(zip, nullptr);
}

// Entries are found as the file system finds names (any case, trailing dots and blanks dropped,
// either separator, one text in either encoding); a package with two entries landing on one
// name is refused whole, as unpacking it is.
TEST_F(ArchiveTest, EntriesLandingOnOneNameRefuseThePackage) {
    const std::string gbk = "\xCE\xC4\xBC\xFE.lua";  // 文件.lua in code page 936
    struct Case {
        const char* what;
        std::vector<PackedEntry> entries;
        bool mounts;
        std::vector<std::pair<const wchar_t*, const char*>> reads;  // under the folder
    };
    const Case cases[] = {
        {"names of other files",
         {{"main.lua", "m"}, {"d/y.lua", "y"}, {"d/", ""}, {gbk, "gbk"}},
         true,
         {{L"MAIN.lua", "m"},
          {L"main.lua.", "m"},
          {L"main.lua .", "m"},
          {L"D.\\Y.LUA", "y"},
          {L"/d//y.lua", "y"},
          {L"文件.lua", "gbk"}}},
        {"a folder entry twice",
         {{"d/", ""}, {"D./", ""}, {"d/y.lua", "y"}},
         true,
         {{L"d\\y.lua", "y"}}},
        {"names differing in case", {{"main.lua", "m"}, {"MAIN.lua", "M"}}, false, {}},
        {"one name twice", {{"x.lua", "1"}, {"x.lua", "2"}}, false, {}},
        {"a trailing dot", {{"x.lua", "1"}, {"x.lua.", "2"}}, false, {}},
        {"a trailing blank", {{"x.lua", "1"}, {"x.lua ", "2"}}, false, {}},
        {"a dot trailing a folder", {{"d/y.lua", "1"}, {"d./y.lua", "2"}}, false, {}},
        {"separators", {{"d/y.lua", "1"}, {"d\\y.lua", "2"}}, false, {}},
        {"code page and UTF-8 of one text", {{gbk, "1"}, {"文件.lua", "2", true}}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = machine_.DriveC() + "/dup.zip";
        WritePackage(path, c.entries);
        EXPECT_EQ(ZUFS_MountDir(L"C:\\dup", L"uar@file://C:\\dup.zip$", 0, 0) == 0, c.mounts);
        for (const auto& [at, data] : c.reads) {
            EXPECT_EQ(Read((L"C:\\dup\\" + std::wstring(at)).c_str()), data);
        }
    }
}

}  // namespace
