// The binding is process-wide: this program alone exercises its failing loads.
#include "download/core/taskdb/sqlite_api.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "download/core/taskdb/task_database.h"
#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"

namespace download {
namespace {

TEST(SqliteApiTest, BindsAllOrNothingRetriesAndUnloads) {
    platform::testing::ScopedMachine machine;
    SqliteApi& api = SqliteApi::Instance();
    // A library without the entry points: nothing is bound and opening fails at once.
    const std::string wrong = machine.DriveC() + "/wrong";
    std::filesystem::create_directories(wrong);
    std::filesystem::create_symlink(
        std::string(VELMORA_PROGRAM_HOST_DIR) + "/libvelmora_platform.so", wrong + "/sqlite3.dll");
    api.SetLibraryFolder(L"C:\\wrong");
    api.Load();
    EXPECT_FALSE(api.IsLoaded());
    EXPECT_EQ(api.open16, nullptr);
    TaskDatabase db;
    EXPECT_EQ(OpenTaskDatabase(L"C:\\", db), E_FAIL);
    EXPECT_FALSE(std::filesystem::exists(machine.DriveC() + "/TaskDb.dat"));
    // No library at all.
    api.SetLibraryFolder(L"C:\\nothing");
    api.Load();
    EXPECT_FALSE(api.IsLoaded());

    // A later load tries again.
    api.SetLibraryFolder(platform::FromHostPath(VELMORA_PROGRAM_HOST_DIR));
    api.Load();
    ASSERT_TRUE(api.IsLoaded());
    EXPECT_NE(api.column_count, nullptr);
    api.Unload();
    EXPECT_FALSE(api.IsLoaded());
    EXPECT_EQ(api.open16, nullptr);
    EXPECT_EQ(api.column_count, nullptr);
    api.Load();
    EXPECT_TRUE(api.IsLoaded());
    EXPECT_EQ(std::string(SqliteApi::kEntryPoints[0]), "sqlite3_open16");
    EXPECT_EQ(std::string(SqliteApi::kEntryPoints[25]), "sqlite3_column_count");
}

TEST(SqliteApiTest, DefaultPathIsBesideTheProgram) {
    SqliteApi api;
    const std::wstring path = api.LibraryPath();
    ASSERT_GT(path.size(), 12u);
    EXPECT_EQ(path.substr(path.size() - 12), L"\\sqlite3.dll");
    EXPECT_EQ(path.find(L".."), std::wstring::npos);
}

}  // namespace
}  // namespace download
