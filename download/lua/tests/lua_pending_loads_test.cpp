// Every load a session holds when it ends (its tasks', its category tree's) completes exactly once,
// with E_ABORT unless it completed before the end: queued, absorbed by a load still waiting (its
// LoadTask answered S_FALSE), held behind a storage transaction's begin, or waiting while another
// load's results are delivered, also when the end comes from a handler of that delivery.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/lua_show.h"
#include "support/real_manager_fixture.h"

namespace download {
namespace {

class PendingLoadsTest : public testing::RealManagerFixture {
  protected:
    void SetUp() override {
        RealManagerFixture::SetUp();
        ASSERT_TRUE(Run(testing::kLuaExpect));
    }
};

// When the session ends: Lua run once the loads were asked, and the handlers that end it.
struct Moment {
    const char* name;
    const char* afterAsking;
    // The first load's ItemLoaded and Complete, and a task's StatusChanged.
    bool inItemLoaded = false;
    bool inComplete = false;
    bool inTaskEvent = false;
};
const Moment kMoments[] = {
    {"outside a handler", "endSession()"},
    {"in the first load's ItemLoaded", "", true},
    {"in the first load's Complete", "", false, true},
    {"in a task's event during the delivery", "", false, false, true},
};

// What is open when the loads are asked.
struct Window {
    const char* name;
    const char* before;
};
const Window kWindows[] = {
    {"no transaction", ""},
    {"a transaction begun",
     "local _, tr = k:CreateStorageTransaction() expect('Begin', tr:Begin(), 0)"},
    {"a transaction begun, an import in it",
     "local _, tr = k:CreateStorageTransaction() expect('Begin', tr:Begin(), 0) "
     "expect('import in it', k:ImportDownloadedTask(url .. 'in', '', [[C:\\data\\files]], "
     "'in.bin', '', -1, 10), 0)"},
};

TEST_F(PendingLoadsTest, EveryLoadOfAnEndedSessionCompletesOnce) {
    for (const Moment& moment : kMoments) {
        for (const Window& window : kWindows) {
            SCOPED_TRACE(std::string(moment.name) + " / " + window.name);
            std::filesystem::remove_all(machine_.DriveC() + "/data");
            std::filesystem::create_directories(machine_.DriveC() + "/data/one");
            ASSERT_TRUE(Lua(std::string("ABORT = ") +
                            std::to_string(static_cast<long long>(E_ABORT)) +
                            " inItemLoaded = " + (moment.inItemLoaded ? "true" : "false") +
                            " inComplete = " + (moment.inComplete ? "true" : "false") +
                            " inTaskEvent = " + (moment.inTaskEvent ? "true" : "false")));
            ASSERT_TRUE(Lua(R"(
                url = 'http://127.0.0.1:9/'
                k = ZUGetObject("Velmora.DownloadKernel")
                k:Uninitialize()
                bad = ''
                expect('Initialize', k:Initialize([[C:\data\one]]), 0)
                for i = 1, 3 do
                    expect('import ' .. i, k:ImportDownloadedTask(url .. i, '',
                           [[C:\data\files]], i .. '.bin', '', -1, 10), 0)
                end
                expect('Uninitialize', k:Uninitialize(), 0)
                expect('Initialize again', k:Initialize([[C:\data\one]]), 0)
                k:SetStartedTaskLimit(0)
                ended, armed = false, true
                completes, results = {}, {}
                function endSession()
                    if armed then
                        armed = false
                        ended = true
                        expect('Uninitialize', k:Uninitialize(), 0)
                    end
                end
                if not attached then
                    attached = true
                    k:AttachTaskEvent('StatusChanged', function()
                        if inTaskEvent then endSession() end
                    end)
                end
                function ask(i)
                    local r = k:LoadTask({ItemLoaded = function(_, _, t)
                        if i == 1 and inItemLoaded then endSession() end
                        if i == 1 and inTaskEvent and not ended then t:Start() end
                    end, Complete = function(_, r)
                        completes[i] = (completes[i] or 0) + 1
                        results[i] = {r = r or 0, afterEnd = ended}
                        if i == 1 and inComplete then endSession() end
                    end}, i)
                    expect('LoadTask ' .. i, r == 0 or r == 1, true)
                end
                -- The category tree's load, on the same queue.
                function askTree(i)
                    local _, m = k:GetCategoryMgr()
                    local r = m:LoadInitiallyAsync({CategoryLoaded = function() end,
                        CategoryViewLoaded = function() end, Complete = function(...)
                            completes[i] = (completes[i] or 0) + 1
                            results[i] = {r = select(2, ...) or 0, afterEnd = ended}
                        end}, i)
                    expect('LoadInitiallyAsync', r == 0 or r == 1, true)
                end)"));
            ASSERT_TRUE(Lua(window.before));
            ASSERT_TRUE(Lua(std::string("ask(1) ask(2) askTree(3) ask(4) ") + moment.afterAsking));
            EXPECT_TRUE(
                PumpUntilTrue("results[1] ~= nil and results[2] ~= nil and results[3] ~= nil and "
                              "results[4] ~= nil"));
            // Every load the hub was asked for has answered: no load completes twice.
            ASSERT_TRUE(Answered());
            ASSERT_TRUE(Lua(R"(
                expect('the session ended', ended, true)
                for i = 1, 4 do
                    expect('Completes of load ' .. i, completes[i], 1)
                    if results[i] and results[i].afterEnd then
                        expect('result of load ' .. i, results[i].r, ABORT)
                    end
                end
                k:Uninitialize()
                got = bad bad = '')"));
            EXPECT_EQ(GlobalText("got"), "");
        }
    }
}

}  // namespace
}  // namespace download
