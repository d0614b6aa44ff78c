#include "storage/import/unzip_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/machine.h"
#include "platform/win32.h"
#include "testing/scoped_machine.h"
#include "zip_writer.h"

namespace {

class UnzipTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = machine_.DriveC() + "/unzip";
        std::filesystem::create_directories(root_ + "/target/sub");
        zip_ = platform::FromHostPath(root_ + "/archive.zip");
        target_ = platform::FromHostPath(root_ + "/target");
    }
    std::string Read(const std::string& relative) {
        std::ifstream in(root_ + "/" + relative, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return in ? text.str() : "<missing>";
    }

    platform::testing::ScopedMachine machine_;
    std::string root_;
    std::wstring zip_;
    std::wstring target_;
};

TEST(UnzipNames, OnlyNamesInsideTheFolderAreSafe) {
    struct Case {
        const char* name;
        bool safe;
    };
    for (const Case& c :
         {Case{"a.txt", true}, Case{"sub/a.txt", true}, Case{"a..b.txt", true}, Case{"..", false},
          Case{"../a.txt", false}, Case{"sub/../../a.txt", false},
          Case{"sub\\..\\..\\a.txt", false}, Case{"/etc/a.txt", false}, Case{"\\a.txt", false},
          Case{"C:\\a.txt", false}, Case{"c:a.txt", false}, Case{"", false}}) {
        EXPECT_EQ(storage::IsSafeZipEntryName(c.name), c.safe) << c.name;
    }
}

TEST_F(UnzipTest, WritesEntriesAndNothingOutsideTheFolder) {
    std::ofstream(root_ + "/target/old.txt") << "old";
    ASSERT_TRUE(storage::testing::WriteZip(zip_, {{"a.txt", "alpha"},
                                                  {"old.txt", "new"},
                                                  {"sub/b.txt", "beta"},
                                                  {"missing/c.txt", "gamma"},
                                                  {"../escaped.txt", "x"},
                                                  {"sub/../../escaped2.txt", "x"},
                                                  {"empty.txt", ""}}));
    // Without a trailing backslash as with one.
    ASSERT_TRUE(storage::UnzipFile(zip_.c_str(), target_.c_str()));
    EXPECT_EQ(Read("target/a.txt"), "alpha");
    EXPECT_EQ(Read("target/old.txt"), "new");
    EXPECT_EQ(Read("target/sub/b.txt"), "beta");
    EXPECT_EQ(Read("target/empty.txt"), "");
    // No folder is made for an entry, and names leaving the folder are skipped.
    EXPECT_EQ(Read("target/missing/c.txt"), "<missing>");
    EXPECT_EQ(Read("escaped.txt"), "<missing>");
    EXPECT_EQ(Read("escaped2.txt"), "<missing>");
    EXPECT_TRUE(storage::UnzipFile(zip_.c_str(), (target_ + L"\\").c_str()));
}

TEST_F(UnzipTest, ArchiveThatCannotBeOpenedFails) {
    EXPECT_FALSE(storage::UnzipFile((target_ + L"\\none.zip").c_str(), target_.c_str()));
    std::ofstream(root_ + "/bad.zip") << "not a zip";
    EXPECT_FALSE(
        storage::UnzipFile(platform::FromHostPath(root_ + "/bad.zip").c_str(), target_.c_str()));
}

}  // namespace
