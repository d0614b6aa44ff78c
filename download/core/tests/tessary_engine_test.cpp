// The manager's engine settings reach a recording engine double (Strathmere.dll beside the
// program, all 40 names) in submission order.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "binding_support.h"
#include "download/core/tessary.h"
#include "platform/com_ptr.h"
#include "support/task_db_fixture.h"

DOWNLOAD_BINDING_ENVIRONMENT;

namespace download {
namespace {

constexpr wchar_t kFolder[] = L"C:\\data";

platform::com_ptr<ITessary> MakeManager() {
    platform::com_ptr<IClassFactory> factory;
    EXPECT_EQ(GetTessaryClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void()), S_OK);
    platform::com_ptr<ITessary> manager;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITessary, manager.put_void()), S_OK);
    return manager;
}

TEST(TessaryEngine, SettingsReachTheEngineAndStopFollowsAStart) {
    testing::UseProgramFolderSqlite();
    std::filesystem::create_directories(testing::BindingEnvironment::Folder() + "/../data");
    platform::com_ptr<ITessary> manager = MakeManager();
    doubles::Log* log = nullptr;

    // Without a start the stop command binds the engine and calls nothing.
    ASSERT_EQ(manager->Initialize(kFolder, 0), S_OK);
    ASSERT_EQ(manager->Uninitialize(0), S_OK);
    log = testing::EngineLog();
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(log->TakeTexts().empty());

    // After a start the stop command submitted by Uninitialize still reaches the engine.
    char peer[16] = {};
    ASSERT_EQ(manager->GetPeerId(peer), S_OK);
    EXPECT_EQ(std::string(peer, 16), "0123456789ABCDEF");
    ASSERT_EQ(manager->Initialize(kFolder, 0), S_OK);
    ASSERT_EQ(manager->InitializeDownloadInterface(), S_OK);
    ASSERT_EQ(manager->SetDownloadSpeedLimit(1023), S_OK);
    ASSERT_EQ(manager->SetDownloadSpeedLimit(0xFFFFFFFFu), S_OK);
    ASSERT_EQ(manager->SetUploadSpeedLimit(10, 20), S_OK);
    ASSERT_EQ(manager->SetProductFlag(3), S_OK);
    ASSERT_EQ(manager->Uninitialize(0), S_OK);
    EXPECT_EQ(log->TakeTexts(),
              (std::vector<std::string>{"get_peer_id(16)", "init(null)", "set_speed_limit(0)",
                                        "cancel_speed_limit()", "set_upload_speed_limit(20,10)",
                                        "set_product_flag(3)", "uninit()"}));
}

}  // namespace
}  // namespace download
