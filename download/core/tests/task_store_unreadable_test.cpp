// A sound task file that cannot be read now (a right refused on the file, its folder or its
// journal; something else at its journal's name; too many open files) is never taken for a
// damaged one: the manager's Initialize fails and tells why, and nothing in the storage folder
// is moved or made, so the tasks are all there once the file can be read again. A damaged file
// is kept aside and a new one started, as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "download/core/taskdb/sqlite_api.h"
#include "download/core/taskdb/task_database.h"
#include "download/core/tests/support/tessary_support.h"
#include "platform/com_ptr.h"
#include "storage/tests/support/store_access.h"
#include "support/task_db_fixture.h"

namespace download {
namespace {

using storage::testing::ChildEnd;
using storage::testing::StoreAccessWay;
using testing::MakeCommand;
using testing::TaskRow;

class TaskStoreUnreadableTest : public testing::TaskDbTest {};

TEST_F(TaskStoreUnreadableTest, AStoreThatCannotBeReadFailsInitializeAndIsLeftAsItIs) {
    const bool root = geteuid() == 0;
    std::vector<StoreAccessWay> ways = storage::testing::StoreAccessWays();
    // The control: a file that was read and is no database.
    ways.push_back({"no database (the control)",
                    [](const std::string& f) {
                        std::ofstream(f, std::ios::binary | std::ios::trunc)
                            << std::string(9000, 'x');
                        return true;
                    },
                    false, false, kTaskDbRenewed, true});
    const std::string folder = storage::testing::FolderOf(HostFile());
    const std::string runtime = machine_.Folder() + "/run-child";
    for (const StoreAccessWay& way : ways) {
        SCOPED_TRACE(way.name);
        if (way.needsRoot && !root) {
            std::printf("skipped \"%s\": the suite cannot give a file to another user\n", way.name);
            continue;
        }
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        {
            TaskDatabase made;
            ASSERT_EQ(Open(made), S_OK);
            for (int id = 1; id <= 3; ++id) {
                ASSERT_EQ(made.ExecuteCommand(
                              MakeCommand(0, TaskRow(id, L"t", L"http://h/" + std::to_wstring(id)))
                                  .get()),
                          1);
            }
        }
        // The lock file an earlier run of the manager left beside it.
        std::ofstream(HostFile() + ".lock").flush();
        std::filesystem::create_directories(runtime);
        if (root) {
            ASSERT_TRUE(
                storage::testing::GiveAll(machine_.Folder(), storage::testing::kStoreOtherUser));
        }
        ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
        ASSERT_TRUE(way.make(HostFile()));
        const auto before = storage::testing::FolderPicture(folder);

        HRESULT told = S_OK;
        const ChildEnd end = storage::testing::RunOpenerInChild(
            root ? storage::testing::kStoreOtherUser : 0, runtime, way.fillsFiles,
            [&] {
                if (way.fillsFiles) {
                    // The manager's window and threads would meet the limit before its open:
                    // the open it makes is made alone.
                    TaskDatabase database;
                    const HRESULT opened = OpenTaskDatabase(kFolder, database);
                    storage::testing::ReleaseFilledFiles();
                    return opened;
                }
                platform::com_ptr<ITessary> manager;
                if (FAILED(testing::CreateTessary(manager))) {
                    return E_UNEXPECTED;
                }
                const HRESULT initialized = manager->Initialize(kFolder, 0);
                manager->Uninitialize(0);
                return initialized;
            },
            told);
        chmod(folder.c_str(), 0755);
        if (end == ChildEnd::kNoRight) {
            std::printf("skipped \"%s\": no right to it here\n", way.name);
            continue;
        }
        ASSERT_EQ(end, ChildEnd::kAnswered);
        if (way.damage) {
            // Kept aside, and a new file started in its place.
            EXPECT_EQ(told, kTaskDbRenewed) << std::hex << told;
            EXPECT_TRUE(std::filesystem::exists(HostFile() + ".damaged"));
            EXPECT_TRUE(std::filesystem::is_regular_file(HostFile()));
            continue;
        }
        EXPECT_EQ(told, way.told) << std::hex << told;
        EXPECT_EQ(storage::testing::FolderPicture(folder), before);
    }
}

}  // namespace
}  // namespace download
