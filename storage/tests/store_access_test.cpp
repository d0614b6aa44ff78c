// A sound catalogue that cannot be read now (a right refused on the file, its folder or its
// journal; something else at its journal's name; too many open files) is never taken for a
// damaged one: the open tells the caller why, nothing in its folder is moved or made, and the
// stored data version stays. A damaged file is kept aside and the version reset, as before.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"
#include "storage/catalogue_database.h"
#include "storage/database.h"
#include "storage/sqlite_text.h"
#include "storage/tests/support/store_access.h"

namespace storage {
namespace {

using testing::ChildEnd;
using testing::StoreAccessWay;

class CatalogueAccessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dataDir_ = platform::FromHostPath(machine_.DriveC() + "/Data");
        profilesDir_ = platform::FromHostPath(machine_.DriveC() + "/Profiles");
        settings_ = profilesDir_ + L"\\config.ini";
    }

    std::string File() const { return machine_.DriveC() + "/Data/Software.dat"; }
    std::wstring Version() const {
        wchar_t buffer[64] = {};
        GetPrivateProfileStringW(L"DBDataVersion", L"Version", L"<none>", buffer, 64,
                                 settings_.c_str());
        return buffer;
    }

    // A keyed file of about 40 pages, its stored data version 9.
    void MakeCatalogue() {
        std::filesystem::remove_all(machine_.DriveC() + "/Data");
        std::filesystem::create_directories(machine_.DriveC() + "/Data");
        std::filesystem::create_directories(machine_.DriveC() + "/Profiles");
        WritePrivateProfileStringW(L"DBDataVersion", L"Version", L"9", settings_.c_str());
        const std::wstring path = dataDir_ + L"\\Software.dat";
        sqlite3* db = nullptr;
        ASSERT_EQ(OpenDatabaseFile(path.c_str(), &db), SQLITE_OK);
        const std::string key = ReadCatalogueKey(profilesDir_);
        sqlite3_key(db, key.data(), static_cast<int>(key.size()));
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE scratch(x BLOB);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                               "WHERE i < 40) INSERT INTO scratch SELECT randomblob(3000) FROM n",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }

    platform::testing::ScopedMachine machine_;
    std::wstring dataDir_;
    std::wstring profilesDir_;
    std::wstring settings_;
};

TEST_F(CatalogueAccessTest, ACatalogueThatCannotBeReadIsToldAndLeftAsItIs) {
    const bool root = geteuid() == 0;
    std::vector<StoreAccessWay> ways = testing::StoreAccessWays();
    // The control: damage inside the file, found by the open's check.
    ways.push_back({"damaged pages (the control)",
                    [](const std::string& f) {
                        std::fstream file(f, std::ios::binary | std::ios::in | std::ios::out);
                        file.seekp(20 * 1024);
                        file << std::string(8 * 1024, '\0');
                        return file.good();
                    },
                    false, false, kStorageCorrupt, true});
    const std::string runtime = machine_.Folder() + "/run-child";
    {
        // The sanitizer checks a call on a catalogue's type once per process and keeps the
        // answer; checked here, it needs no file in a child left with none.
        const CCatalogueDatabase typeChecked;
        (void)typeChecked.OpenFailure();
    }
    for (const StoreAccessWay& way : ways) {
        SCOPED_TRACE(way.name);
        if (way.needsRoot && !root) {
            std::printf("skipped \"%s\": the suite cannot give a file to another user\n", way.name);
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(MakeCatalogue());
        std::filesystem::create_directories(runtime);
        if (root) {
            ASSERT_TRUE(testing::GiveAll(machine_.Folder(), testing::kStoreOtherUser));
        }
        ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
        ASSERT_TRUE(way.make(File()));
        const std::string folder = testing::FolderOf(File());
        const auto before = testing::FolderPicture(folder);

        HRESULT told = S_OK;
        CatalogueOpenResult result;
        const ChildEnd end = testing::RunOpenerInChild(
            root ? testing::kStoreOtherUser : 0, runtime, way.fillsFiles,
            [&] {
                CCatalogueDatabase database;
                const CatalogueOpenResult opened =
                    OpenCatalogue(dataDir_, profilesDir_, database, nullptr);
                testing::ReleaseFilledFiles();
                database.Close();
                return opened.opened ? S_OK : opened.failure;
            },
            told);
        chmod(folder.c_str(), 0755);
        if (end == ChildEnd::kNoRight) {
            std::printf("skipped \"%s\": no right to it here\n", way.name);
            continue;
        }
        ASSERT_EQ(end, ChildEnd::kAnswered);
        if (way.damage) {
            // The damage answer: the version is reset; a first judgement of damage keeps
            // nothing aside.
            EXPECT_EQ(told, way.told == S_OK ? kStorageCannotOpen : way.told) << std::hex << told;
            EXPECT_EQ(Version(), L"0");
            EXPECT_FALSE(std::filesystem::exists(File() + ".damaged"));
            continue;
        }
        EXPECT_EQ(told, way.told) << std::hex << told;
        EXPECT_EQ(testing::FolderPicture(folder), before);
        EXPECT_EQ(Version(), L"9");
    }
}

}  // namespace
}  // namespace storage
