#include "storage/import/unzip_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "zip_writer.h"

namespace {

namespace fs = std::filesystem;

class UnzipTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = machine_.DriveC() + "/unzip";
        fs::create_directories(root_ + "/target/sub");
        zip_ = platform::FromHostPath(root_ + "/archive.zip");
        target_ = platform::FromHostPath(root_ + "/target");
    }
    std::string Read(const std::string& relative) {
        std::ifstream in(root_ + "/" + relative, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return in ? text.str() : "<missing>";
    }
    std::string ZipBytes() { return Read("archive.zip"); }
    void WriteZipBytes(const std::string& bytes) {
        std::ofstream(root_ + "/archive.zip", std::ios::binary | std::ios::trunc) << bytes;
    }
    bool Unzip(std::uint64_t cap = storage::kDefaultMaxZipEntryBytes) {
        return storage::UnzipFile(zip_.c_str(), target_.c_str(), cap, error_);
    }
    // Every file under the machine's drive C, but the archive.
    std::vector<std::string> FilesOutsideTarget() {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(machine_.DriveC())) {
            const std::string path = entry.path().string();
            // The machine's own system programs are links, not files anything wrote.
            if (entry.is_regular_file() && !entry.is_symlink() &&
                path.find("/unzip/target/") == std::string::npos &&
                path.find("archive.zip") == std::string::npos) {
                files.push_back(path);
            }
        }
        return files;
    }

    platform::testing::ScopedMachine machine_;
    std::string root_;
    std::wstring zip_;
    std::wstring target_;
    std::wstring error_;
};

TEST(UnzipNames, OnlyNamesInsideTheFolderAreSafe) {
    struct Case {
        const char* name;
        bool safe;
    };
    for (const Case& c :
         {Case{"a.txt", true}, Case{"sub/a.txt", true}, Case{"a..b.txt", true},
          Case{".hidden", true}, Case{"sub/", true}, Case{"..", false}, Case{"../a.txt", false},
          Case{"sub/../../a.txt", false}, Case{"sub\\..\\..\\a.txt", false},
          // The file system drops trailing dots and blanks: these become "..".
          Case{".../a.txt", false}, Case{"..../a.txt", false}, Case{".. /a.txt", false},
          Case{"sub/. ./a.txt", false}, Case{"a/...", false}, Case{". /a.txt", false},
          Case{"/etc/a.txt", false}, Case{"\\a.txt", false}, Case{"C:\\a.txt", false},
          Case{"c:a.txt", false}, Case{"a//b.txt", false}, Case{"", false}}) {
        EXPECT_EQ(storage::IsSafeZipEntryName(c.name), c.safe) << c.name;
    }
}

TEST_F(UnzipTest, WritesEntriesInPlace) {
    std::ofstream(root_ + "/target/old.txt") << "old";
    const std::string big(300000, 'z');  // several pieces
    ASSERT_TRUE(storage::testing::WriteZip(zip_, {{"a.txt", "alpha"},
                                                  {"old.txt", "new"},
                                                  {"sub/b.txt", "beta"},
                                                  {"folder/", ""},
                                                  {"missing/c.txt", "gamma"},
                                                  {"deep/er/d.txt", "delta"},
                                                  {"big.txt", big},
                                                  {"empty.txt", ""}}));
    ASSERT_TRUE(Unzip()) << platform::WideToUtf8(error_);
    EXPECT_EQ(Read("target/a.txt"), "alpha");
    EXPECT_EQ(Read("target/old.txt"), "new");
    EXPECT_EQ(Read("target/sub/b.txt"), "beta");
    EXPECT_EQ(Read("target/big.txt"), big);
    EXPECT_EQ(Read("target/empty.txt"), "");
    // The folders entries name are made: a folder entry's and those on a file's way.
    EXPECT_EQ(Read("target/missing/c.txt"), "gamma");
    EXPECT_EQ(Read("target/deep/er/d.txt"), "delta");
    EXPECT_TRUE(fs::is_directory(root_ + "/target/folder"));
    // With a trailing backslash as without one.
    EXPECT_TRUE(storage::UnzipFile(zip_.c_str(), (target_ + L"\\").c_str()));
}

TEST_F(UnzipTest, NamesLeavingTheFolderFailAndWriteNothingOutside) {
    // A host file the names aim at, thirty levels up and more.
    std::ofstream(root_ + "/victim.txt") << "kept";
    std::string deep;
    for (int i = 0; i < 30; ++i) {
        deep += ".../";
    }
    for (const std::string& name :
         {std::string("../victim.txt"), std::string(".../victim.txt"),
          std::string("..../victim.txt"), std::string(".. /victim.txt"),
          std::string("sub/.../.../victim.txt"), deep + "unzip/victim.txt", deep + "escaped.txt",
          std::string("/escaped.txt"), std::string("C:/escaped.txt"),
          std::string("C:escaped.txt")}) {
        ASSERT_TRUE(storage::testing::WriteZip(zip_, {{"first.txt", "1"}, {name, "overwritten"}}));
        EXPECT_FALSE(Unzip()) << name;
        EXPECT_NE(error_.find(L"outside the folder"), std::wstring::npos) << name;
        EXPECT_EQ(Read("victim.txt"), "kept") << name;
        EXPECT_EQ(FilesOutsideTarget(), (std::vector<std::string>{root_ + "/victim.txt"})) << name;
    }
    // A name of 2,000 bytes is read whole, not cut at a fixed buffer.
    const std::string longName = std::string(1990, 'n') + "/../../x";
    ASSERT_TRUE(storage::testing::WriteZip(zip_, {{longName, "x"}}));
    EXPECT_FALSE(Unzip());
}

TEST_F(UnzipTest, DamagedArchivesFail) {
    ASSERT_TRUE(
        storage::testing::WriteZip(zip_, {{"a.txt", "alpha alpha"}, {"b.txt", "beta beta"}}, true));
    const std::string good = ZipBytes();

    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string badCrc = good;
    badCrc[badCrc.find("beta beta")] = 'B';
    std::string shortData = good;
    // The stored size of "b.txt" claims one byte less, in both headers: CRC or size fails.
    for (const char* signature : {"PK\x03\x04", "PK\x01\x02"}) {
        std::size_t at = 0;
        for (int n = 0; n < 2; ++n) {
            at = shortData.find(signature, at + 1);
        }
        const std::size_t field = signature[2] == 3 ? 22 : 24;
        shortData[at + field] = static_cast<char>(shortData[at + field] - 1);
    }
    const Case cases[] = {
        {"last 10 bytes missing", good.substr(0, good.size() - 10)},
        {"cut in the middle", good.substr(0, good.size() / 2)},
        {"bad CRC", badCrc},
        {"wrong size", shortData},
        {"no zip", "not a zip at all"},
    };
    for (const Case& c : cases) {
        WriteZipBytes(c.bytes);
        EXPECT_FALSE(Unzip()) << c.what;
        EXPECT_FALSE(error_.empty()) << c.what;
    }
    WriteZipBytes(good);
    EXPECT_TRUE(Unzip());
    EXPECT_FALSE(storage::UnzipFile((target_ + L"\\none.zip").c_str(), target_.c_str()));
}

TEST_F(UnzipTest, EntriesAboveTheCapFailBeforeTheyAreWritten) {
    ASSERT_TRUE(storage::testing::WriteZip(
        zip_, {{"a.txt", "small"}, {"zeros.txt", std::string(1 << 20, '\0')}}));
    EXPECT_FALSE(Unzip(1000));
    EXPECT_NE(error_.find(L"zeros.txt"), std::wstring::npos);
    EXPECT_EQ(Read("target/a.txt"), "small");
    EXPECT_EQ(Read("target/zeros.txt"), "<missing>");
    EXPECT_TRUE(Unzip(1 << 20));
}

TEST_F(UnzipTest, WholeArchiveCapEndsTheExtraction) {
    ASSERT_TRUE(storage::testing::WriteZip(
        zip_, {{"a.txt", std::string(600, 'a')}, {"b.txt", std::string(600, 'b')}}));
    EXPECT_FALSE(storage::UnzipFile(zip_.c_str(), target_.c_str(), 1000, 1000,
                                    storage::ZipEntryFaults::SkipEntry, error_));
    EXPECT_NE(error_.find(L"limit of 1000"), std::wstring::npos);
    EXPECT_EQ(Read("target/b.txt"), "<missing>");
    EXPECT_TRUE(storage::UnzipFile(zip_.c_str(), target_.c_str(), 1000, 1200,
                                   storage::ZipEntryFaults::FailArchive, error_));
}

// The count of entries is bounded like their size (an archive declaring more is refused
// before anything is written), and a stop flag once set ends the extraction at its next entry.
TEST_F(UnzipTest, EntryCountAndStopFlagEndTheExtraction) {
    ASSERT_TRUE(storage::testing::WriteZip(zip_, {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}}));
    std::atomic<bool> stop{false};
    storage::ZipLimits limits;
    limits.maxEntries = 2;
    limits.stop = &stop;
    EXPECT_FALSE(storage::UnzipFile(zip_.c_str(), target_.c_str(), limits,
                                    storage::ZipEntryFaults::SkipEntry, error_));
    EXPECT_NE(error_.find(L"limit of 2 entries"), std::wstring::npos);
    EXPECT_EQ(Read("target/a.txt"), "<missing>");
    limits.maxEntries = 3;
    stop = true;
    EXPECT_FALSE(storage::UnzipFile(zip_.c_str(), target_.c_str(), limits,
                                    storage::ZipEntryFaults::FailArchive, error_));
    EXPECT_NE(error_.find(L"stopped"), std::wstring::npos);
    EXPECT_EQ(Read("target/a.txt"), "<missing>");
    stop = false;
    EXPECT_TRUE(storage::UnzipFile(zip_.c_str(), target_.c_str(), limits,
                                   storage::ZipEntryFaults::FailArchive, error_));
    EXPECT_EQ(Read("target/c.txt"), "c");
}

// Links already in the folder are never written through: not a subfolder that is a link, not
// a leftover temporary file that is one.
TEST_F(UnzipTest, LinksInTheFolderAreNotFollowed) {
    fs::create_directories(root_ + "/outside");
    std::ofstream(root_ + "/outside/kept.txt") << "kept";
    fs::create_directory_symlink(root_ + "/outside", root_ + "/target/linked");
    fs::create_symlink(root_ + "/outside/kept.txt", root_ + "/target/b.txt.unzip~");
    ASSERT_TRUE(storage::testing::WriteZip(zip_, {{"b.txt", "bee"}}));
    EXPECT_TRUE(Unzip());
    EXPECT_EQ(Read("target/b.txt"), "bee");
    EXPECT_EQ(Read("outside/kept.txt"), "kept");

    ASSERT_TRUE(storage::testing::WriteZip(zip_, {{"linked/kept.txt", "overwritten"}}));
    EXPECT_FALSE(Unzip());
    EXPECT_EQ(Read("outside/kept.txt"), "kept");
}

// An archive path that is a FIFO or a folder fails at once instead of waiting for a writer.
TEST_F(UnzipTest, ArchiveThatIsNoFileFails) {
    ASSERT_EQ(mkfifo((root_ + "/fifo.zip").c_str(), 0600), 0);
    for (const char* name : {"fifo.zip", "target"}) {
        const std::wstring path = platform::FromHostPath(root_ + "/" + name);
        EXPECT_FALSE(storage::UnzipFile(path.c_str(), target_.c_str(), 1000, error_)) << name;
        EXPECT_NE(error_.find(L"cannot open"), std::wstring::npos) << name;
    }
}

// Archives whose directory carries its sizes in zip64 fields unpack as they are; an entry of
// a method that cannot be unpacked is told so, whatever the fault mode.
TEST_F(UnzipTest, ArchiveFormsAreReadAsTheyAre) {
    const std::string big(200000, 'q');  // several pieces
    const storage::testing::ZipEntries entries = {
        {"a.txt", "alpha"}, {"sub/b.txt", "beta"}, {"big.txt", big}, {"empty.txt", ""}};
    struct Case {
        const char* what;
        bool store;
        storage::testing::Zip64Marks marks;
        std::vector<std::pair<std::string, int>> methods;
        const wchar_t* fault;  // nullptr: every entry unpacks
    };
    const Case cases[] = {
        {"zip64 unpacked sizes, deflated", false, {true, false, false}, {}, nullptr},
        {"zip64 unpacked sizes, stored", true, {true, false, false}, {}, nullptr},
        {"zip64 packed and unpacked sizes, deflated", false, {true, true, false}, {}, nullptr},
        {"zip64 packed and unpacked sizes, stored", true, {true, true, false}, {}, nullptr},
        {"zip64 local header offset only", false, {false, false, true}, {}, nullptr},
        {"zip64 packed size only", false, {false, true, false}, {}, nullptr},
        {"zip64 packed size and offset, stored", true, {false, true, true}, {}, nullptr},
        {"zip64 all three, deflated", false, {true, true, true}, {}, nullptr},
        {"a bzip2 entry",
         false,
         {true, false, false},
         {{"sub/b.txt", 12}},
         L"the method is not supported"},
        {"an LZMA entry",
         true,
         {true, true, false},
         {{"sub/b.txt", 14}},
         L"the method is not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ + "/target");
        fs::create_directories(root_ + "/target/sub");
        ASSERT_TRUE(storage::testing::WriteZip(zip_, entries, c.store));
        WriteZipBytes(storage::testing::WithZip64Fields(ZipBytes(), c.marks, c.methods));
        const bool ok = Unzip();
        EXPECT_EQ(ok, c.fault == nullptr) << platform::WideToUtf8(error_);
        if (c.fault != nullptr) {
            EXPECT_NE(error_.find(c.fault), std::wstring::npos) << platform::WideToUtf8(error_);
            EXPECT_NE(error_.find(L"sub/b.txt"), std::wstring::npos);
            EXPECT_EQ(Read("target/sub/b.txt"), "<missing>");
            // Skipping the entry, the others unpack.
            EXPECT_FALSE(storage::UnzipFile(zip_.c_str(), target_.c_str(), 1 << 20,
                                            storage::ZipEntryFaults::SkipEntry, error_));
            EXPECT_NE(error_.find(c.fault), std::wstring::npos);
        } else {
            EXPECT_EQ(Read("target/sub/b.txt"), "beta");
        }
        EXPECT_EQ(Read("target/a.txt"), "alpha");
        EXPECT_EQ(Read("target/big.txt"), big);
        EXPECT_EQ(Read("target/empty.txt"), "");
    }
}

// The sizes of the directory bound what an entry writes: an entry that inflates to more or less
// than its record says, or whose CRC does not match, is damaged and writes nothing.
TEST_F(UnzipTest, SizesAndCrcOfTheDirectoryBindTheData) {
    ASSERT_TRUE(storage::testing::WriteZip(zip_, {{"a.txt", "alpha"}}));
    const std::string good = storage::testing::WithZip64Directory(ZipBytes(), true);
    const std::size_t field = good.rfind(std::string("\x01\x00\x10\x00", 4)) + 4;
    const std::size_t record = good.rfind(std::string("PK\x01\x02", 4));
    struct Case {
        const char* what;
        std::size_t at;
        char value;
    };
    for (const Case& c :
         {Case{"unpacked size one more", field, 6}, Case{"unpacked size one less", field, 4},
          Case{"unpacked size huge", field + 4, 1}, Case{"packed size short", field + 8, 2},
          Case{"CRC wrong", record + 16, 0}}) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        bytes[c.at] = c.value == bytes[c.at] ? static_cast<char>(c.value + 1) : c.value;
        WriteZipBytes(bytes);
        EXPECT_FALSE(Unzip());
        EXPECT_EQ(Read("target/a.txt"), "<missing>");
    }
    WriteZipBytes(good);
    EXPECT_TRUE(Unzip()) << platform::WideToUtf8(error_);
    EXPECT_EQ(Read("target/a.txt"), "alpha");
}

}  // namespace
