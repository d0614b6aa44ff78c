// Without the data component a task keeps no user data: both slots answer E_FAIL. The
// component's load is kept for the life of the process, so this has its own test program.
#include <gtest/gtest.h>

#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tasks/zu_data_module.h"
#include "platform/com_ptr.h"
#include "support/task_db_fixture.h"

namespace download {
namespace {

class UserDataMissingTest : public testing::TaskDbTest {};

TEST_F(UserDataMissingTest, BothSlotsFail) {
    SetZuDataDllFolder(L"C:\\nowhere");
    platform::com_ptr<IClassFactory> factory;
    ASSERT_EQ(GetTessaryClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void()), S_OK);
    platform::com_ptr<ITessary> manager;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITessary, manager.put_void()), S_OK);
    ASSERT_EQ(manager->Initialize(kFolder, 0), S_OK);
    platform::com_ptr<IP2spTask> task;
    ASSERT_EQ(manager->CreateP2spTask(L"http://h/f", L"", L"C:\\data\\dl", L"u.bin", L"", nullptr,
                                      FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
              S_OK);
    VARIANT value{};
    value.vt = VT_I8;
    value.llVal = 5;
    EXPECT_EQ(task->SetUserData(GUID{}, nullptr, &value), E_INVALIDARG);
    EXPECT_EQ(task->SetUserData(GUID{}, L"n", &value), E_FAIL);
    EXPECT_EQ(task->GetUserData(GUID{}, L"n", &value), E_FAIL);
    task.reset();
    manager->Uninitialize(0);
}

}  // namespace
}  // namespace download
