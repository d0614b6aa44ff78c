// The statistics client with the real data and statistics component stand-ins: the queue
// before Init, the replay, the fresh data object after each commit, the thread rule and the
// Lua object.
#include "product/stat_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "host/app/lua_stat_report.h"
#include "luabridge/testing/lua_fixture.h"
#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

// The program folder as a Windows path with a trailing backslash, so file names can be appended
// directly.
std::wstring ProgramDir() {
    return platform::FromHostPath(VELMORA_PROGRAM_DIR) + L"\\";
}

CStatInitParams Params() {
    CStatInitParams params;
    params.moduleDir = ProgramDir();
    params.programPath = ProgramDir() + L"Kelvane.exe";
    return params;
}

// What the statistics component stand-in logged so far.
std::string StatLog() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    std::string host;
    if (!platform::ToHostPath((std::wstring(temp) + L"zu_stat_client.log").c_str(), host)) {
        return std::string();
    }
    std::ifstream file(host, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The heading of every commit of the client set up by Params().
std::string Commit() {
    // Every committed value is expected to follow one of these headings.
    return "commit kelvane " + std::string(VELMORA_VERSION) + " module 0000\n";
}

class StatClientTest : public ::testing::Test {
  protected:
    platform::testing::ScopedMachine machine;
};

// Before Init each call returns false and is queued, and nothing reaches the log. Init logs one
// setup line, and the replay commits the queued values one by one in call order.
TEST_F(StatClientTest, QueuedReportsAreAppliedInOrderByInitAndReplay) {
    CStatClient client;
    EXPECT_FALSE(client.Invoke("client\\channel", "console"));
    EXPECT_FALSE(client.InvokeKind1("client\\screen", 1024));
    EXPECT_FALSE(client.InvokeKind2("client\\auto", 1));
    EXPECT_EQ(client.QueuedCount(), 3U);
    EXPECT_EQ(StatLog(), "");

    ASSERT_TRUE(client.Init(Params()));
    EXPECT_TRUE(client.IsReady());
    EXPECT_TRUE(client.ReplayQueued());
    EXPECT_EQ(client.QueuedCount(), 0U);
    EXPECT_EQ(StatLog(), "setup kelvane " + std::string(VELMORA_VERSION) + " module 0000\n" +
                             Commit() + "client\\channel = \"console\"\n" + Commit() +
                             "client\\screen = 1024\n" + Commit() + "client\\auto = 1\n");
}

// Init fails because the module folder does not exist, and leaves the data module's use count
// unchanged. The queue waits for ReplayQueued, which returns false and empties it; after that,
// calls are neither applied nor queued.
TEST_F(StatClientTest, ReplayAfterAFailedInitEmptiesTheQueueAndStopsQueueing) {
    CStatClient client;
    client.InvokeKind2("client\\auto", 1);
    CStatInitParams params = Params();
    params.moduleDir = L"C:\\nowhere\\";
    const long dataUses = StatisticsModuleUseCount();
    EXPECT_FALSE(client.Init(params));
    EXPECT_FALSE(client.IsReady());
    EXPECT_EQ(StatisticsModuleUseCount(), dataUses);
    EXPECT_EQ(client.QueuedCount(), 1U);  // still waiting for the replay

    EXPECT_FALSE(client.ReplayQueued());
    EXPECT_EQ(client.QueuedCount(), 0U);
    EXPECT_FALSE(client.InvokeKind2("client\\auto", 1));
    EXPECT_EQ(client.QueuedCount(), 0U);
    EXPECT_EQ(StatLog(), "");
}

// The same key set to 2 twice is logged as 2 both times, not 4, so each commit starts from an
// empty data object.
TEST_F(StatClientTest, EachRequestIsCommittedAndFollowedByAnEmptyDataObject) {
    CStatClient client;
    ASSERT_TRUE(client.Init(Params()));
    EXPECT_TRUE(client.InvokeKind2("a\\b", 2));
    EXPECT_TRUE(client.InvokeKind2("a\\b", 2));
    EXPECT_TRUE(client.InvokeKind1("a\\c", -5));
    EXPECT_TRUE(client.InvokeKind2("a\\c", 3));  // a fresh node: not -2
    // Starting from the first "commit" skips the setup line.
    EXPECT_EQ(StatLog().substr(StatLog().find("commit")),
              Commit() + "a\\b = 2\n" + Commit() + "a\\b = 2\n" + Commit() + "a\\c = -5\n" +
                  Commit() + "a\\c = 3\n");
}

TEST_F(StatClientTest, KeysThatReachNoNode) {
    CStatClient client;
    ASSERT_TRUE(client.Init(Params()));
    // An empty key is refused outright. A doubled or leading backslash is still committed but
    // stores no value, so the log holds only the two headings.
    EXPECT_FALSE(client.InvokeKind1("", 1));       // refused, nothing committed
    EXPECT_TRUE(client.InvokeKind1("a\\\\b", 1));  // an empty segment: committed, nothing stored
    EXPECT_TRUE(client.InvokeKind1("\\a", 1));
    EXPECT_EQ(StatLog().substr(StatLog().find("commit")), Commit() + Commit());
}

// From another thread both IsReady and the call report false, nothing is queued, and the owning
// thread still sees the client as ready.
TEST_F(StatClientTest, RequestsFromAnotherThreadAfterInitAreDropped) {
    CStatClient client;
    ASSERT_TRUE(client.Init(Params()));
    bool applied = true;
    bool ready = true;
    std::thread other([&] {
        ready = client.IsReady();
        applied = client.InvokeKind2("client\\other", 1);
    });
    other.join();
    EXPECT_FALSE(ready);
    EXPECT_FALSE(applied);
    EXPECT_EQ(client.QueuedCount(), 0U);
    EXPECT_TRUE(client.IsReady());
    EXPECT_EQ(StatLog().find("client\\other"), std::string::npos);
}

// A second Init on a ready client loads nothing, so each use count rises by one only. Uninit
// brings both counts back, Commit fails, and later calls are dropped without being queued.
TEST_F(StatClientTest, UninitReleasesTheModulesAndDropsLaterRequests) {
    const long dataUses = StatisticsModuleUseCount();
    const long statUses = StatReportModuleUseCount();
    CStatClient client;
    ASSERT_TRUE(client.Init(Params()));
    EXPECT_TRUE(client.Init(Params()));  // ready already: nothing loaded again
    EXPECT_EQ(StatisticsModuleUseCount(), dataUses + 1);
    EXPECT_EQ(StatReportModuleUseCount(), statUses + 1);
    client.Uninit();
    EXPECT_FALSE(client.IsReady());
    EXPECT_FALSE(client.Commit(1));
    EXPECT_EQ(StatisticsModuleUseCount(), dataUses);
    EXPECT_EQ(StatReportModuleUseCount(), statUses);
    EXPECT_FALSE(client.InvokeKind2("client\\late", 1));
    EXPECT_EQ(client.QueuedCount(), 0U);
}

class StatReportLuaTest : public LuaFixture {
  protected:
    platform::testing::ScopedMachine machine;
};

// Before Init four calls are queued, including the numeric key 7. A table key, a function value
// and a call whose self is not the object are refused and not queued.
TEST_F(StatReportLuaTest, CallsBeforeInitReachTheLogAfterInitAndReplay) {
    CLuaStatReport::Register(env_);
    ASSERT_TRUE(Run(R"(
        local stat = ZUGetObject('ZUSoftStatReport.Obj')
        stat:PutDataString('client\\channel', 'console')
        stat:PutDataInt('client\\screen', 1024)
        stat:IncreaseData('client\\clicks', 3)
        stat:IncreaseData(7, 1)                    -- a number is a key too
        stat:IncreaseData({}, 1)                   -- refused
        stat:PutDataString('client\\x', function() end)  -- refused
        stat.PutDataInt({}, 'client\\y', 1)        -- not the object: nothing
    )"));
    CStatClient* client = CStatClient::GetInstance();
    EXPECT_EQ(client->QueuedCount(), 4U);
    ASSERT_TRUE(client->Init(Params()));
    EXPECT_TRUE(client->ReplayQueued());
    // After the replay the numeric key is logged as "7".
    EXPECT_EQ(StatLog().substr(StatLog().find("commit")),
              Commit() + "client\\channel = \"console\"\n" + Commit() + "client\\screen = 1024\n" +
                  Commit() + "client\\clicks = 3\n" + Commit() + "7 = 1\n");
    // Uninit releases the modules this test's Init loaded.
    client->Uninit();
}

}  // namespace
