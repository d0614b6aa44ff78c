// The manager's engine settings reach a recording engine double (Strathmere.dll beside the
// program, all 40 names) in submission order.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "binding_support.h"
#include "download/core/p2sp_task.h"
#include "download/core/tessary.h"
#include "platform/com_ptr.h"
#include "support/task_db_fixture.h"
#include "testing/pump.h"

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

// A manager with its download interface on, driven by hand: each Tick() polls the running
// tasks, and the test pumps messages until the engine queue's answers are in.
class EngineTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::UseProgramFolderSqlite();
        std::filesystem::create_directories(testing::BindingEnvironment::Folder() + "/../data");
        manager_ = MakeManager();
        ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
        ASSERT_EQ(manager_->InitializeDownloadInterface(), S_OK);
        log_ = testing::EngineLog();
        ASSERT_NE(log_, nullptr);
        Script(2, 0, 0, 0);
        log_->result = 0;
        log_->TakeTexts();
    }
    void TearDown() override {
        manager_->Uninitialize(0);
        Script(2, 0, 0, 0);
        log_->result = 0;
    }

    CTessary& Object() { return *static_cast<CTessary*>(manager_.get()); }
    void Script(std::int32_t state, std::uint64_t size, std::uint64_t received,
                std::uint32_t created) {
        const std::lock_guard<std::mutex> hold(log_->lock);
        log_->state = state;
        log_->fileSize = size;
        log_->received = received;
        log_->fileCreated = created;
    }
    platform::com_ptr<IP2spTask> Create(const wchar_t* name) {
        platform::com_ptr<IP2spTask> task;
        EXPECT_EQ(
            manager_->CreateP2spTask(L"http://h/f", L"http://ref", L"C:\\data\\dl", name, L"",
                                     nullptr, FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
            S_OK);
        EXPECT_EQ(task->Commit(), S_OK);
        return task;
    }
    static ULONG StatusOf(IP2spTask* task) {
        ULONG status = 0;
        task->GetStatus(&status);
        return status;
    }
    // Pumps until the engine has seen a call starting with `prefix`.
    bool WaitForCall(const std::string& prefix) {
        return platform::testing::PumpUntil(
            [&] {
                for (const auto& call : log_->TakeTexts()) {
                    seen_.push_back(call);
                }
                for (const auto& call : seen_) {
                    if (call.rfind(prefix, 0) == 0) {
                        return true;
                    }
                }
                return false;
            },
            std::chrono::milliseconds(10000));
    }
    bool WaitForStatus(IP2spTask* task, ULONG status) {
        return platform::testing::PumpUntil([&] { return StatusOf(task) == status; },
                                            std::chrono::milliseconds(10000));
    }

    platform::com_ptr<ITessary> manager_;
    doubles::Log* log_ = nullptr;
    std::vector<std::string> seen_;
};

TEST_F(EngineTaskTest, StartPollAndCompletion) {
    platform::com_ptr<IP2spTask> task = Create(L"file.bin");
    ASSERT_EQ(task->Start(), S_OK);
    EXPECT_EQ(StatusOf(task.get()), TS_StartPending);
    EXPECT_EQ(task->Start(), S_OK) << "pending is not started yet";
    ASSERT_TRUE(WaitForCall("start_task("));
    EXPECT_EQ(Object().RunningCount(), 1u);

    Object().Tick();
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Started));
    EXPECT_EQ(task->Start(), S_FALSE);

    // Completion at the first poll that reports sizes keeps them.
    Script(11, 1000, 1000, 1);
    seen_.clear();
    Object().Tick();
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
    ASSERT_TRUE(WaitForCall("delete_task("));
    LONGLONG completed = 0;
    EXPECT_EQ(task->GetCompletionTime(&completed), S_OK);
    EXPECT_NE(completed, 0);
    platform::com_ptr<ITaskStatusDetail> detail;
    ASSERT_EQ(task->GetStatusDetail(detail.put()), S_OK);
    ULONGLONG valid = 0;
    ULONGLONG size = 0;
    detail->GetTotalReceiveValidSize(&valid);
    detail->GetResourceSize(&size);
    EXPECT_EQ(valid, 1000u);
    EXPECT_EQ(size, 1000u);
    Object().Tick();
    EXPECT_EQ(Object().RunningCount(), 0u);
}

TEST_F(EngineTaskTest, StopReachesStoppedThroughTheEngine) {
    platform::com_ptr<IP2spTask> task = Create(L"stop.bin");
    ASSERT_EQ(task->Start(), S_OK);
    ASSERT_TRUE(WaitForCall("start_task("));
    Script(10, 0, 0, 0);
    ASSERT_EQ(task->Stop(), S_OK);
    EXPECT_EQ(StatusOf(task.get()), TS_StopPending);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Stopped));
    ASSERT_TRUE(WaitForCall("stop_task("));
    EXPECT_EQ(Object().RunningCount(), 0u);

    // Without an engine task a stop sends nothing.
    seen_.clear();
    log_->TakeTexts();
    EXPECT_EQ(task->Stop(), S_OK);
    ASSERT_EQ(manager_->SetProductFlag(7), S_OK);
    ASSERT_TRUE(WaitForCall("set_product_flag(7)"));
    for (const auto& call : seen_) {
        EXPECT_NE(call.rfind("stop_task(", 0), 0u) << call;
    }
}

TEST_F(EngineTaskTest, LimitQueuesForegroundTasksAndBackgroundSkipsIt) {
    ASSERT_EQ(manager_->SetStartedTaskLimit(1), S_OK);
    platform::com_ptr<IP2spTask> first = Create(L"a.bin");
    platform::com_ptr<IP2spTask> second = Create(L"b.bin");
    platform::com_ptr<IP2spTask> third = Create(L"c.bin");
    ASSERT_EQ(first->Start(), S_OK);
    EXPECT_EQ(second->Start(), S_FALSE);
    EXPECT_EQ(StatusOf(second.get()), TS_StartWaiting);
    EXPECT_EQ(second->Start(), S_FALSE);
    // A waiting task stops at once.
    EXPECT_EQ(second->Stop(), S_OK);
    EXPECT_EQ(StatusOf(second.get()), TS_Stopped);
    // A background task starts although the limit is reached.
    ASSERT_EQ(third->SetBackground(TRUE), S_OK);
    EXPECT_EQ(third->Start(), S_OK);
    EXPECT_EQ(StatusOf(third.get()), TS_StartPending);
    EXPECT_EQ(Object().RunningCount(), 1u);

    // A waiting task turning background starts at once although the limit is reached.
    EXPECT_EQ(second->Start(), S_FALSE);
    EXPECT_EQ(second->SetBackground(TRUE), S_OK);
    EXPECT_EQ(StatusOf(second.get()), TS_StartPending);
    EXPECT_EQ(Object().RunningCount(), 1u);

    // The started background task turning foreground finds no place and waits.
    Object().Tick();
    ASSERT_TRUE(WaitForStatus(second.get(), TS_Started));
    EXPECT_EQ(second->SetBackground(FALSE), S_OK);
    EXPECT_EQ(StatusOf(second.get()), TS_StartWaiting);
    EXPECT_EQ(Object().RunningCount(), 1u);
}

TEST_F(EngineTaskTest, DestroyWithTheDeleteFlagAsksTheEngineToDeleteTheFile) {
    platform::com_ptr<IP2spTask> task = Create(L"gone.bin");
    ASSERT_EQ(task->Start(), S_OK);
    Script(11, 10, 10, 1);
    Object().Tick();
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
    seen_.clear();
    platform::com_ptr<ITask> plain;
    ASSERT_EQ(task->QueryInterface(IID_ITask, plain.put_void()), S_OK);
    manager_->DestroyTask(plain.get(), 1);
    ASSERT_TRUE(WaitForCall("notify_hub_deleted("));
}

TEST_F(EngineTaskTest, RefusedCreateAndEngineFailureEndFailed) {
    platform::com_ptr<IP2spTask> refused = Create(L"refused.bin");
    log_->result = -1;
    refused->Start();
    ASSERT_TRUE(WaitForStatus(refused.get(), TS_Failed));
    log_->result = 0;
    Object().Tick();
    EXPECT_EQ(Object().RunningCount(), 0u);

    platform::com_ptr<IP2spTask> failing = Create(L"failing.bin");
    ASSERT_EQ(failing->Start(), S_OK);
    ASSERT_TRUE(WaitForCall("start_task("));
    Script(12, 0, 0, 0);
    Object().Tick();
    ASSERT_TRUE(WaitForStatus(failing.get(), TS_Failed));
    ULONG code = 0;
    EXPECT_EQ(failing->GetFailureErrorCode(&code), S_OK);
    EXPECT_EQ(code, 1002u);
}

}  // namespace
}  // namespace download
