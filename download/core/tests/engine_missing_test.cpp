// The binding with the URL library beside the program and no engine: every engine operation
// fails without a call, URL operations still work.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "doubles/binding_support.h"
#include "download/core/engine/engine_api.h"
#include "download/core/engine/engine_commands.h"
#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/tessary.h"
#include "platform/com_ptr.h"
#include "platform/testing/pump.h"
#include "support/task_db_fixture.h"

DOWNLOAD_BINDING_ENVIRONMENT;

namespace download {
namespace {

TEST(EngineMissingTest, EngineOperationsFailWithoutACall) {
    // The load step finds no engine, so each engine call below must fail before it reaches one.
    EXPECT_EQ(EngineApi::Instance().Load(), 0);
    EXPECT_FALSE(IsEngineLoaded());
    EXPECT_EQ(EngineApi::Bound(), nullptr);

    std::int32_t id = -12;
    strathmere::TaskInfo info{};
    char peer[16];
    std::uint32_t size = sizeof(peer);
    // Each call here returns -1 when no engine is bound, so the pointers and sizes passed to it
    // are never used.
    const std::int32_t results[] = {
        EngineInit(nullptr),
        EngineUninit(),
        EngineStartTask(1),
        EngineCreateNewTask(L"http://h/f", L"", L"", L"C:\\d", L"f", &id),
        EngineQueryTaskInfo(1, &info),
        EngineGetPeerId(peer, &size),
        EngineSetCurLanguage(L"en"),
        EngineSetSpeedLimit(1),
        EngineNotifyHubMoved(L"a", L"b", nullptr, 0),
        EngineUpdateDatafile(L"a", L"b", L"c"),
        EngineSetListenPort(1, 2),
    };
    for (const std::int32_t result : results) {
        EXPECT_EQ(result, -1);
    }
    // These two file-name setters report 1 rather than -1 when the engine is missing.
    EXPECT_EQ(EngineSetFileName(1, L"f"), 1);
    EXPECT_EQ(EngineSetCompleteFileName(1, L"f"), 1);
    EXPECT_EQ(id, -12);
    // EngineInit failed above, so the binding must not count itself as initialised.
    EXPECT_FALSE(IsEngineInitialised());

    // The commands run as on the engine worker: the always-successful ones report success,
    // the others failure; none reaches an engine.
    const struct {
        std::unique_ptr<EngineSettingCommand> command;
        bool succeeds;
    } commands[] = {
        {EngineStartCommand::Create(), false},
        {EngineStopCommand::Create(), true},
        {EngineUploadLimitCommand::Create(1, 2), true},
        {EngineCancelSpeedLimitCommand::Create(), false},
        {EngineSpeedLimitCommand::Create(4096), false},
        {EngineProductIdentifierCommand::Create(0, L"1", L"p"), false},
        {EngineVersionCommand::Create(L"1"), false},
        {EngineProductFlagCommand::Create(1), true},
        {EngineListenPortCommand::Create(1, 2), false},
        {EngineLanguageCommand::Create(L"en"), false},
    };
    // Execute runs on the test thread here, and Succeeded is checked against the table's flag for
    // each command.
    for (const auto& c : commands) {
        c.command->Execute();
        EXPECT_EQ(c.command->Succeeded(), c.succeeds);
    }
    const MovedFileNotice moved{L"a", L"b", ContentId(), 0};
    const DataFileUpdate update{L"a", L"b", L"c"};
    // With no engine, these notices and the task start return 0 instead of failing.
    EXPECT_EQ(moved.Run(), 0);
    EXPECT_EQ(update.Run(), 0);
    EXPECT_EQ(RunEngineTaskStart(1), 0);
    // None of the calls above loaded the engine as a side effect.
    EXPECT_FALSE(IsEngineLoaded());
}

TEST(EngineMissingTest, UrlOperationsStillWork) {
    ferrowin::UrlRecord record;
    // The host comes back as a pointer and a length, not a terminated string, so it is rebuilt
    // from both.
    EXPECT_EQ(UrlParse(L"http://host/p", record), 0);
    EXPECT_EQ(std::string(record.host, record.host_length), "host");
    bool supported = false;
    EXPECT_EQ(UrlIsSupportSchema(L"http://host/p", supported), 0);
    EXPECT_TRUE(supported);
    const std::vector<std::string> expected = {"parse_url(\"http://host/p\"/13)",
                                               "is_support_schema(\"http://host/p\"/13)"};
    // The URL library saw exactly these two calls, in this order.
    EXPECT_EQ(testing::UrlLog()->TakeTexts(), expected);
}

// Without the engine a started task ends failed and nothing stays on the running list.
TEST(EngineMissingTest, AStartedTaskFailsAndNothingKeepsRunning) {
    testing::UseProgramFolderSqlite();
    // The data folder is created beside the program's folder so that the task database can be
    // opened there.
    std::filesystem::create_directories(testing::BindingEnvironment::Folder() + "/../data");
    platform::com_ptr<IClassFactory> factory;
    ASSERT_EQ(GetTessaryClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void()), S_OK);
    platform::com_ptr<ITessary> manager;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITessary, manager.put_void()), S_OK);
    ASSERT_EQ(manager->Initialize(L"C:\\data", 0), S_OK);
    manager->InitializeDownloadInterface();
    platform::com_ptr<IP2spTask> task;
    ASSERT_EQ(manager->CreateP2spTask(L"http://h/f", L"", L"C:\\data\\dl", L"f.bin", L"", nullptr,
                                      FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
              S_OK);
    ASSERT_EQ(task->Commit(), S_OK);
    task->Start();
    // The cast relies on the factory making the concrete class, which is needed to read
    // RunningCount.
    auto& object = *static_cast<CTessary*>(manager.get());
    // TS_Failed alone is not enough: the loop keeps pumping, for up to ten seconds, until the
    // running list is also empty.
    EXPECT_TRUE(platform::testing::PumpUntil(
        [&] {
            ULONG status = 0;
            task->GetStatus(&status);
            return status == TS_Failed && object.RunningCount() == 0;
        },
        std::chrono::milliseconds(10000)));
    // The task is released before the manager is uninitialised.
    task.reset();
    manager->Uninitialize(0);
}

}  // namespace
}  // namespace download
