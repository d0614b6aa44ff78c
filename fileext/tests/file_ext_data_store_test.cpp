// The file-type data store: both data files, their lookups, and the registered command of an
// extension.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fileext/file_ext_data_store.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

class DataStoreTest : public ::testing::Test {
  protected:
    // Writes the bytes to a file of the machine's drive C and returns its Windows path.
    std::string Write(const std::string& name, const std::string& bytes) {
        std::ofstream(machine_.DriveC() + "/" + name, std::ios::binary) << bytes;
        return "C:\\" + name;
    }
    std::vector<int> List(const char* extension) {
        const std::vector<int>* list = store_.GetOpenedSoftList(extension);
        return list != nullptr ? *list : std::vector<int>{-1};
    }

    platform::testing::ScopedMachine machine_;
    FileExtDataStore store_;
};

TEST_F(DataStoreTest, ExtensionLinesAddIdsOncePerExtension) {
    const std::string path = Write("ext.txt",
                                   ".mp3:1:2:\r\nMP3:2:3:\n"  // CR LF and LF
                                   "avi:7:8\r"                // the last id needs its colon
                                   ":5:\n.:5:\nno colon\n\n"  // skipped
                                   "txt: 12x:  4:\n"
                                   // ids beyond the int range are refused, not wrapped
                                   "big:4294967297:2147483647:-2147483648:2147483648:"
                                   "99999999999999999999:-2147483649:\n");
    ASSERT_TRUE(store_.LoadFileExtData(path.c_str()));
    // "MP3" collects 1 and 2 from ".mp3", then 2 again and 3 from "MP3". The leading dot and the
    // letter case are dropped, and the repeated 2 is listed only once.
    EXPECT_EQ(List("MP3"), (std::vector<int>{1, 2, 3}));
    for (const char* spelling : {".Mp3", "mp3", "MP3"}) {
        EXPECT_EQ(List(spelling), (std::vector<int>{1, 2, 3})) << spelling;
    }
    // "avi:7:8\r" gives only 7, because 8 has no colon behind it.
    EXPECT_EQ(List("avi"), (std::vector<int>{7}));
    // "txt: 12x:  4:" gives 12 and 4: text after the digits and spaces before them are ignored.
    EXPECT_EQ(List("txt"), (std::vector<int>{12, 4}));
    // Of the "big" ids only 2147483647 and -2147483648 fit an int. 4294967297 would wrap to 1 and
    // is dropped with the others.
    EXPECT_EQ(List("big"), (std::vector<int>{2147483647, -2147483647 - 1}));
    // Neither an empty extension nor one that no line lists has an entry.
    EXPECT_EQ(store_.GetOpenedSoftList(""), nullptr);
    EXPECT_EQ(store_.GetOpenedSoftList("wav"), nullptr);
}

// However many ids one line or many lines give an extension, each is listed once, first seen
// first (the load's time grows with the file: bench/fileext_bench.cpp, Load_FileExtData).
TEST_F(DataStoreTest, ManyIdsOnOneLineOrManyLinesListEachOnce) {
    constexpr int kIds = 50000;
    std::string oneLine = "one:";
    std::string manyLines;
    std::vector<int> expected;
    for (int i = 0; i < kIds; ++i) {
        // 25000 × 7919 is a multiple of 25000, so steps i and i + 25000 give the same id. The
        // first half of the loop therefore already holds every id in first-seen order, which is
        // why only that half fills expected.
        const int id = (i * 7919) % (kIds / 2);  // every id comes twice, the order scrambled
        oneLine += std::to_string(id) + ":";
        manyLines += "many:" + std::to_string(id) + ":\n";
        if (i < kIds / 2) {
            expected.push_back(id);
        }
    }
    // Both inputs share one file: first the single line with 50000 ids for "one", then 50000
    // one-id lines for "many".
    const std::string path = Write("ext.txt", oneLine + "\n" + manyLines);
    ASSERT_TRUE(store_.LoadFileExtData(path.c_str()));
    EXPECT_EQ(List("one"), expected);
    EXPECT_EQ(List("many"), expected);
}

TEST_F(DataStoreTest, LongLinesAndRecordsAcrossReadBoundaries) {
    // A line of 3,000 bytes, then a short one: both are read whole.
    std::string longLine = "long:";
    // The line is "long:" followed by "1:" pairs until it reaches 3,000 bytes. Every id is 1, so
    // the list holds it once, and "LONG" finds it despite the case.
    while (longLine.size() < 3000) {
        longLine += "1:";
    }
    const std::string ext = Write("ext.txt", longLine + "\nshort:9:\n");
    ASSERT_TRUE(store_.LoadFileExtData(ext.c_str()));
    EXPECT_EQ(List("LONG"), (std::vector<int>{1}));
    EXPECT_EQ(List("short"), (std::vector<int>{9}));

    // "$$$" split by the 1024-byte read boundary, a CR LF split by it, and "$$$$".
    std::string records = "1\tFirst\t" + std::string(1020 - 8, 'a');
    // "1\tFirst\t" is 8 bytes, so 1012 a's make the first record 1020 bytes. The "xx" that follows
    // takes bytes 1020 and 1021 and the separator takes bytes 1022 to 1024, so the boundary at
    // 1024 falls inside the separator.
    ASSERT_EQ(records.size(), 1020u);
    records += "xx$$$2\tSecond\tb.png$$$$3\tThird\r\n\tc.png$$$";
    records += "4\tFourth\t" + std::string(2500, 'd');  // last record, no separator behind it
    const std::string info = Write("info.txt", records);
    ASSERT_TRUE(store_.LoadSoftInfoData(info.c_str()));
    ASSERT_NE(store_.GetSoftInfo(1), nullptr);
    // The logo runs from the second tab to the separator, so the separator split by the boundary
    // is still found and none of its dollars ends up in the logo.
    EXPECT_EQ(store_.GetSoftInfo(1)->logo, std::string(1012, 'a') + "xx");
    ASSERT_NE(store_.GetSoftInfo(2), nullptr);
    EXPECT_EQ(store_.GetSoftInfo(2)->logo, "b.png");
    // "$$$$" ends the record at the first three dollars; the fourth begins the next one, whose
    // id text "$3" reads as 0.
    ASSERT_NE(store_.GetSoftInfo(0), nullptr);
    // The CR LF inside the record reads back as a lone LF in the name.
    EXPECT_EQ(store_.GetSoftInfo(0)->name, "Third\n");
    ASSERT_NE(store_.GetSoftInfo(4), nullptr);
    // The last record ends at the end of the file, and its 2500-byte logo, longer than one read,
    // is kept whole.
    EXPECT_EQ(store_.GetSoftInfo(4)->logo.size(), 2500u);
}

TEST_F(DataStoreTest, SoftInfoRecords) {
    const std::string path = Write("info.txt",
                                   "7\tName\tlogo.png$$$\r\n 8\tOld\told.png$$$no tab$$$"
                                   "8\tNew\tnew.png$$$4294967303\tWrapped\tw.png$$$"
                                   "9\tOnly one tab");
    ASSERT_TRUE(store_.LoadSoftInfoData(path.c_str()));
    const SoftInfoRecord* seven = store_.GetSoftInfo(7);
    ASSERT_NE(seven, nullptr);
    EXPECT_EQ(seven->id, 7);
    EXPECT_EQ(seven->name, "Name");  // not replaced by the id 2^32 + 7
    EXPECT_EQ(seven->logo, "logo.png");
    ASSERT_NE(store_.GetSoftInfo(8), nullptr);
    EXPECT_EQ(store_.GetSoftInfo(8)->name, "New");  // a later record replaces an earlier one
    ASSERT_NE(store_.GetSoftInfo(9), nullptr);
    // With only one tab, everything after it is the name and the logo stays empty.
    EXPECT_EQ(store_.GetSoftInfo(9)->name, "Only one tab");
    EXPECT_EQ(store_.GetSoftInfo(9)->logo, "");
    // Only ids that begin a record are found, and no record begins with 10.
    EXPECT_EQ(store_.GetSoftInfo(10), nullptr);
}

TEST_F(DataStoreTest, ReloadingReplacesAndAMissingFileKeeps) {
    const std::string first = Write("a.txt", "mp3:1:\n");
    const std::string second = Write("b.txt", "avi:2:\n");
    ASSERT_TRUE(store_.LoadFileExtData(first.c_str()));
    // Loading the second file drops everything the first one gave instead of merging with it.
    ASSERT_TRUE(store_.LoadFileExtData(second.c_str()));
    EXPECT_EQ(store_.GetOpenedSoftList("mp3"), nullptr);
    EXPECT_EQ(List("avi"), (std::vector<int>{2}));
    // A failed load answers false for either kind of file, and the last check shows the data
    // loaded before are kept.
    EXPECT_FALSE(store_.LoadFileExtData("C:\\missing.txt"));
    EXPECT_FALSE(store_.LoadSoftInfoData("C:\\missing.txt"));
    EXPECT_EQ(List("avi"), (std::vector<int>{2}));
}

TEST_F(DataStoreTest, SplitPiecesNeverGoesBackwards) {
    const struct {
        const char* data;
        std::vector<std::string> pieces;
    } cases[] = {
        {"$$$", {""}},    {"$$$$", {"", "$"}},   {"a$$$$$$b", {"a", "", "b"}},
        {"a$$", {"a$$"}}, {"$$$$$", {"", "$$"}},
    };
    // A separator at the very end adds no empty piece. Fewer than three dollars are plain text.
    // After "$$$" the scan goes on from the next byte, so a fourth or fifth dollar begins the next
    // piece.
    for (const auto& c : cases) {
        EXPECT_EQ(SplitPieces(c.data, false), c.pieces) << c.data;
    }
    // With true, CR and LF each end a piece: two CRs enclose an empty piece, and the closing LF
    // adds none.
    EXPECT_EQ(SplitPieces("a\r\rb\n", true), (std::vector<std::string>{"a", "", "b"}));
}

// Creates the key under HKEY_CLASSES_ROOT and sets its default string only when value is not null.
// The byte count includes the terminating NUL.
void SetDefault(const std::wstring& key, const wchar_t* value) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &handle, nullptr),
              ERROR_SUCCESS);
    if (value != nullptr) {
        RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                       static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(handle);
}

TEST_F(DataStoreTest, RegisteredCommandOfAnExtension) {
    SetDefault(L".abc", L"abcfile");
    SetDefault(L"abcfile\\shell\\open\\command", L"C:\\Tools\\abc.exe \"%1\"");
    SetDefault(L".mov", L"movfile");
    // The default of "shell" names the verb, so the "play" command is used over the "open" command
    // set below.
    SetDefault(L"movfile\\shell", L"play");
    SetDefault(L"movfile\\shell\\play\\command", L"C:\\Tools\\player.exe \"%1\"");
    SetDefault(L"movfile\\shell\\open\\command", L"C:\\Tools\\wrong.exe");
    SetDefault(L".noshell", L"noshellfile");
    // This class has a description but no shell key below it.
    SetDefault(L"noshellfile", L"A class without verbs");
    SetDefault(L".empty", L"emptyfile");
    SetDefault(L"emptyfile\\shell\\open\\command", L"");
    // The extension key gets no default value, so it names no class.
    SetDefault(L".noclass", nullptr);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L".number", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // A DWORD default is not a class name, so ".number" finds no command.
    const DWORD number = 5;
    RegSetValueExW(key, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                   sizeof number);
    RegCloseKey(key);

    const struct {
        const char* extension;
        const char* command;  // null: none
    } cases[] = {
        {".abc", "C:\\Tools\\abc.exe \"%1\""},
        {"abc", "C:\\Tools\\abc.exe \"%1\""},
        {".MOV", "C:\\Tools\\player.exe \"%1\""},
        {".noshell", nullptr},
        {".empty", nullptr},
        {".noclass", nullptr},
        {".number", nullptr},
        {".unknown", nullptr},
        {"", nullptr},
    };
    // The return value says whether a command was found, and the text is checked only then. "abc"
    // shows the dot is optional, ".MOV" that case does not matter, and ".empty" that an empty
    // command counts as none.
    for (const auto& c : cases) {
        std::string command;
        EXPECT_EQ(GetSystemCmdLineForExt(c.extension, command), c.command != nullptr)
            << c.extension;
        if (c.command != nullptr) {
            EXPECT_EQ(command, c.command);
        }
    }
}

}  // namespace
