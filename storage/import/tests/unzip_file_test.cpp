#include "storage/import/unzip_file.h"

#include <gtest/gtest.h>

#include <algorithm>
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
        EXPECT_EQ(storage::IsSafeZipEntryName(platform::Utf8ToWide(c.name).c_str()), c.safe)
            << c.name;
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

// One entry as an archiver writes it: its stored name bytes, its UTF-8 flag, and a Unicode path
// field (name and the CRC it claims for the stored name) when `unicode` is set, after the extra
// fields in `fieldsBefore`.
struct RawEntry {
    std::string name;
    std::string data;
    bool utf8Flag = false;
    const char* unicode = nullptr;
    bool unicodeCrcWrong = false;
    std::string fieldsBefore = {};
};

bool WriteRawZip(const std::wstring& windowsPath, const std::vector<RawEntry>& entries,
                 const std::string& comment = "") {
    std::string host;
    if (!platform::ToHostPath(windowsPath.c_str(), host)) {
        return false;
    }
    zipFile zip = zipOpen(host.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) {
        return false;
    }
    bool ok = true;
    for (const RawEntry& e : entries) {
        std::string extra = e.fieldsBefore;
        if (e.unicode != nullptr) {
            uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(e.name.data()),
                              static_cast<uInt>(e.name.size()));
            crc += e.unicodeCrcWrong ? 1 : 0;
            const std::string text = e.unicode;
            const std::size_t length = 5 + text.size();
            extra += std::string("\x75\x70", 2) + static_cast<char>(length & 0xFF) +
                     static_cast<char>(length >> 8) + '\x01';
            for (int i = 0; i < 4; ++i) {
                extra += static_cast<char>((crc >> (8 * i)) & 0xFF);
            }
            extra += text;
        }
        zip_fileinfo info{};
        ok = ok && zipOpenNewFileInZip4(
                       zip, e.name.c_str(), &info, nullptr, 0,
                       extra.empty() ? nullptr : extra.data(), static_cast<uInt>(extra.size()),
                       nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                       Z_DEFAULT_STRATEGY, nullptr, 0, 0, e.utf8Flag ? 0x800 : 0) == ZIP_OK;
        ok = ok && zipWriteInFileInZip(zip, e.data.data(), static_cast<unsigned>(e.data.size())) ==
                       ZIP_OK;
        ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
    }
    return zipClose(zip, comment.empty() ? nullptr : comment.c_str()) == ZIP_OK && ok;
}

// Entry names read as their archiver wrote them: UTF-8 when the entry's flag says so or a Unicode
// path field matching the stored name gives it, else code page 936; a name that is no text in its
// encoding, and an entry landing on the file of one before it, are refused and replace nothing.
// No file is left beside the entries, and none the folder held is lost to one's pending file.
TEST_F(UnzipTest, EntryNamesAreReadInTheirEncoding) {
    const std::string gbkTest = "\xB2\xE2\xCA\xD4.txt";     // 测试.txt in code page 936
    const std::string gbkChinese = "\xD6\xD0\xCE\xC4.txt";  // 中文.txt, of the same shape
    struct File {
        const char* name;  // UTF-8, under the target folder
        const char* data;
    };
    struct Case {
        const char* what;
        std::vector<RawEntry> entries;
        bool ok;
        std::vector<File> files;        // what the target holds afterwards
        std::vector<File> before = {};  // what the target held before
    };
    const Case cases[] = {
        {"code page names of one shape",
         {{gbkTest, "test"}, {gbkChinese, "chinese"}},
         true,
         {{"测试.txt", "test"}, {"中文.txt", "chinese"}}},
        {"UTF-8 flag", {{"中文.txt", "flagged", true}}, true, {{"中文.txt", "flagged"}}},
        {"UTF-8 without its flag is code page text",
         {{"caf\xC3\xA9.txt", "cafe"}},
         true,
         {{"caf茅.txt", "cafe"}}},
        {"Unicode path field",
         {{gbkTest, "field", false, "数据.txt"}},
         true,
         {{"数据.txt", "field"}}},
        {"Unicode path field after a time stamp field",
         {{gbkTest, "field", false, "数据.txt", false,
           std::string("\x55\x54\x05\0\x01\0\0\0\0", 9)}},
         true,
         {{"数据.txt", "field"}}},
        {"Unicode path field after a field running past the end",
         {{gbkTest, "cut", false, "数据.txt", false, std::string("\x55\x54\xFF\0", 4)}},
         true,
         {{"测试.txt", "cut"}}},
        {"Unicode path field of another name",
         {{gbkTest, "stale", false, "数据.txt", true}},
         true,
         {{"测试.txt", "stale"}}},
        {"flagged name that is no UTF-8", {{gbkTest, "bad", true}}, false, {}},
        {"code page name that is no text", {{"a\x81\x20.txt", "bad"}}, false, {}},
        {"names differing in case",
         {{"Same.txt", "first"}, {"same.TXT", "second"}},
         false,
         {{"Same.txt", "first"}}},
        {"one name twice",
         {{"twice.txt", "first"}, {"twice.txt", "second"}},
         false,
         {{"twice.txt", "first"}}},
        {"a trailing dot",
         {{"dot.txt", "first"}, {"dot.txt.", "second"}},
         false,
         {{"dot.txt", "first"}}},
        {"separators and case in the folder",
         {{"d/x.txt", "first"}, {"D\\X.txt", "second"}},
         false,
         {{"d/x.txt", "first"}}},
        {"code page names landing on a UTF-8 one",
         {{"中文.txt", "flagged", true}, {gbkChinese, "code page"}},
         false,
         {{"中文.txt", "flagged"}}},
        {"an empty archive", {}, true, {}},
        // Each entry is written to a file of a fresh name first: none that stands is deleted.
        {"an entry named as another's pending file, before it",
         {{"foo.unzip~", "first"}, {"foo", "second"}},
         true,
         {{"foo.unzip~", "first"}, {"foo", "second"}}},
        {"a file in the folder named as an entry's pending file",
         {{"foo", "new"}},
         true,
         {{"foo.unzip~", "kept"}, {"foo", "new"}},
         {{"foo.unzip~", "kept"}}},
        {"entries named as temporary files",
         {{"foo.tmp", "t"}, {"foo.0.tmp", "z"}, {"foo", "f"}},
         true,
         {{"foo.tmp", "t"}, {"foo.0.tmp", "z"}, {"foo", "f"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ + "/target");
        fs::create_directories(root_ + "/target");
        for (const File& f : c.before) {
            std::ofstream(root_ + "/target/" + f.name) << f.data;
        }
        fs::remove(root_ + "/archive.zip");
        ASSERT_TRUE(WriteRawZip(zip_, c.entries));
        EXPECT_EQ(Unzip(), c.ok) << platform::WideToUtf8(error_);
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root_ + "/target")) {
            if (entry.is_regular_file()) {
                found.push_back(fs::relative(entry.path(), root_ + "/target").string());
            }
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> expected;
        for (const File& f : c.files) {
            expected.emplace_back(f.name);
            EXPECT_EQ(Read(std::string("target/") + f.name), f.data) << f.name;
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
    }
    // Skipping faulty entries keeps the first of two that land on one name too.
    ASSERT_TRUE(WriteRawZip(zip_, {{"k.txt", "first"}, {"K.txt", "second"}, {"l.txt", "l"}}));
    EXPECT_FALSE(storage::UnzipFile(zip_.c_str(), target_.c_str(),
                                    storage::kDefaultMaxZipEntryBytes,
                                    storage::ZipEntryFaults::SkipEntry, error_));
    EXPECT_EQ(Read("target/k.txt"), "first");
    EXPECT_EQ(Read("target/l.txt"), "l");
}

// The archive's end record is found behind a comment of any length a zip can carry (up to
// 65,535 bytes), also when the comment holds the record's signature.
TEST_F(UnzipTest, ArchiveCommentsOfEveryLengthAreRead) {
    const std::string signature = "PK\x05\x06";
    const struct {
        const char* what;
        std::string comment;
    } cases[] = {
        {"none", ""},
        {"short", "made by hand"},
        {"65,513 bytes", std::string(65513, 'c')},
        {"65,514 bytes", std::string(65514, 'c')},
        {"65,535 bytes", std::string(65535, 'c')},
        {"holding the signature", std::string(100, 'c') + signature + std::string(60, 'c')},
        {"65,535 bytes holding the signature",
         std::string(65400, 'c') + signature + std::string(131, 'c')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(root_ + "/archive.zip");
        fs::remove(root_ + "/target/a.txt");
        ASSERT_TRUE(WriteRawZip(zip_, {{"a.txt", "alpha"}}, c.comment));
        EXPECT_TRUE(Unzip()) << platform::WideToUtf8(error_);
        EXPECT_EQ(Read("target/a.txt"), "alpha");
    }
    // A comment longer than the record can tell leaves no record to find.
    std::string bytes = ZipBytes();
    WriteZipBytes(bytes + std::string(70000, 'x'));
    EXPECT_FALSE(Unzip());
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
