// A manager whose SQLite library cannot be bound fails Initialize without calling through a
// missing entry point (own program: the binding is process-wide).
#include <gtest/gtest.h>

#include <filesystem>

#include "download/core/taskdb/sqlite_api.h"
#include "download/core/tasks/tessary.h"
#include "platform/com_ptr.h"
#include "platform/testing/scoped_machine.h"

namespace download {
namespace {

TEST(TessaryWithoutSqlite, InitializeFails) {
    platform::testing::ScopedMachine machine;
    std::filesystem::create_directories(machine.DriveC() + "/data");
    std::filesystem::create_directories(machine.DriveC() + "/empty");
    SqliteApi::Instance().SetLibraryFolder(L"C:\\empty");

    platform::com_ptr<IClassFactory> factory;
    ASSERT_EQ(GetTessaryClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void()), S_OK);
    platform::com_ptr<ITessary> manager;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITessary, manager.put_void()), S_OK);
    EXPECT_EQ(manager->Initialize(L"C:\\data", 0), E_FAIL);
    auto& object = *static_cast<CTessary*>(manager.get());
    EXPECT_FALSE(object.IsInitialized());
    EXPECT_EQ(object.Window(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(machine.DriveC() + "/data/TaskDb.dat"));
}

}  // namespace
}  // namespace download
