// A session of the download manager ends whole: tasks running, waiting, finishing or stopped,
// shut down at once, from an event's handler or from a timer just after, then started again on
// the same storage folder, on another one or not at all. What the rows hold is what the
// handlers were last told, every later call of an old task answers a failure and writes
// nothing, and the next session runs its tasks as the first one did.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "download/core/engine/engine_api.h"
#include "download/core/taskdb/sqlite_api.h"
#include "download/lua/tessary_exports.h"
#include "luabridge/testing/lua_fixture.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "utility/tests/support/http_test_server.h"

namespace download {
namespace {

using zu_test::HttpTestServer;

constexpr auto kWait = std::chrono::milliseconds(10000);

// States the tasks are in when the session ends: a Lua step that brings them there.
struct Situation {
    const char* name;
    const char* setup;
    // Lua: true once the tasks are in that state.
    const char* ready;
};
const Situation kSituations[] = {
    {"running", "for i = 1, 3 do tasks[i]:Start() end", "told[1] == 4 and told[2] == 4"},
    {"waiting", "k:SetStartedTaskLimit(0) for i = 1, 3 do tasks[i]:Start() end", "true"},
    {"finishing", "tasks[1]:Start()", "told[1] == 7"},
    {"stopped", "for i = 1, 3 do tasks[i]:Start() tasks[i]:Stop() end", "true"},
};

struct Ending {
    const char* name;
    const char* script;
};
const Ending kEndings[] = {
    {"at once", "result = k:Uninitialize()"},
    {"in a handler", "endInHandler = true tasks[3]:SetDescription('now')"},
    {"after a timer", ""},
};

const char* const kNext[] = {"same", "other", "none"};

constexpr char kHarness[] = R"(
    k = ZUGetObject("Velmora.DownloadKernel")
    bad = ''
    function expect(name, got, want)
        if got ~= want then
            bad = bad .. name .. ': got ' .. tostring(got) .. ', want ' .. tostring(want) .. '\n'
        end
    end
    told, tasks, ids, session, late = {}, {}, {}, 1, 0
    k:AttachTaskEvent('StatusChanged', function(task)
        -- Ids start again in another folder: only the first session's tasks are followed.
        if session ~= 1 then return end
        if ended then late = late + 1 end
        local _, id = task:GetId()
        local _, status = task:GetStatus()
        for i = 1, #tasks do if ids[i] == id then told[i] = status end end
    end)
    k:AttachTaskEvent('DescriptionChanged', function()
        if endInHandler then endInHandler = false result = k:Uninitialize() end
    end)
    expect('Initialize', k:Initialize([[C:\data\one]]), 0)
    k:InitializeDownloadInterface()
    k:SetStartedTaskLimit(5)
    for i = 1, 3 do
        local r
        r, tasks[i] = k:CreateP2spTask(url .. i, '', [[C:\data\files]], 'f' .. i .. '.bin', '')
        expect('create', r, 0)
        expect('commit', tasks[i]:Commit(), 0)
        _, ids[i] = tasks[i]:GetId()
        local _, status = tasks[i]:GetStatus()
        told[i] = status
    end)";

// After the end: every old task's calls fail and change nothing; then the next session.
constexpr char kAfter[] = R"(
    for i = 1, 3 do
        local t = tasks[i]
        expect('Start ' .. i, t:Start() < 0, true)
        expect('Stop ' .. i, t:Stop() < 0, true)
        expect('SetDescription ' .. i, t:SetDescription('late') < 0, true)
        expect('SetFileName ' .. i, t:SetFileName('late' .. i .. '.bin', 0, true) < 0, true)
        expect('DestroyTask ' .. i, k:DestroyTask(t:GetBasedObject(), 1) < 0, true)
    end)";

class SessionEndTest : public LuaFixture {
  protected:
    SessionEndTest() {
        std::filesystem::create_directories(machine_.DriveC() + "/data");
        SqliteApi::Instance().SetLibraryFolder(platform::FromHostPath(VELMORA_PROGRAM_HOST_DIR));
        SqliteApi::Instance().Load();
        SetEngineLibraryFolder(platform::FromHostPath(VELMORA_PROGRAM_HOST_DIR));
    }
    void SetUp() override {
        LuaFixture::SetUp();
        ZU_DKLH_RegisterToEnv(env_);
    }
    bool Lua(const std::string& script) {
        const bool ran = Run(script.c_str());
        if (!ran) {
            ADD_FAILURE() << (Errors().empty() ? "" : Errors().back().message);
        }
        return ran;
    }
    bool PumpUntilTrue(const std::string& condition, std::chrono::milliseconds wait = kWait) {
        return platform::testing::PumpUntil(
            [&] {
                return Run(("ok = tostring(" + condition + ")").c_str()) &&
                       GlobalText("ok") == "true";
            },
            wait);
    }
    platform::testing::ScopedMachine machine_;
};

TEST_F(SessionEndTest, EveryEndLeavesWhatWasToldAndTheNextSessionStartsAfresh) {
    HttpTestServer server([](const std::string& request, int, int) {
        HttpTestServer::Reply reply;
        // /file1 is small and finishes at once; the others run for long.
        const bool small = request.find("/file1") != std::string::npos;
        const int size = small ? 4096 : 50000000;
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        reply.filler = size;
        reply.bytesPerSecond = small ? 0 : 200000;
        return reply;
    });
    for (const Situation& situation : kSituations) {
        for (const Ending& ending : kEndings) {
            for (const char* next : kNext) {
                SCOPED_TRACE(std::string(situation.name) + " / " + ending.name + " / " + next);
                std::filesystem::remove_all(machine_.DriveC() + "/data");
                for (const char* folder : {"/data/one", "/data/two", "/data/files"}) {
                    std::filesystem::create_directories(machine_.DriveC() + folder);
                }
                ASSERT_TRUE(Lua("endInHandler, result, ended = false, nil, false url = '" +
                                server.Url("/file") + "'"));
                ASSERT_TRUE(Lua(kHarness));
                ASSERT_TRUE(Lua(situation.setup));
                ASSERT_TRUE(PumpUntilTrue(situation.ready));
                ASSERT_TRUE(Lua("before = {told[1], told[2], told[3]}"));
                if (*ending.script == '\0') {
                    // The message loop runs on (the manager's tick, the engine's answers) and
                    // the session ends from it, outside any handler.
                    PumpUntilTrue("false", std::chrono::milliseconds(700));
                    ASSERT_TRUE(Lua("result = k:Uninitialize()"));
                } else {
                    ASSERT_TRUE(Lua(ending.script));
                }
                ASSERT_TRUE(PumpUntilTrue("result ~= nil"));
                ASSERT_TRUE(Lua("ended = true"));
                ASSERT_TRUE(Lua(kAfter));
                // Nothing changes the told status once the session ended.
                ASSERT_TRUE(Lua("after = {told[1], told[2], told[3]}"));

                // The rows hold what the handlers were told.
                const std::string folder =
                    std::string(next) == "other" ? "C:\\\\data\\\\two" : "C:\\\\data\\\\one";
                if (std::string(next) != "none") {
                    ASSERT_TRUE(Lua(std::string("expect('Initialize again', k:Initialize('") +
                                    folder +
                                    "'), 0) k:InitializeDownloadInterface() session = 2 "
                                    "expect('events after the end', late, 0)"));
                    if (std::string(next) == "other") {
                        // Tasks of the new folder run, three of them, as in a first session.
                        ASSERT_TRUE(Lua(R"(
                            k:SetStartedTaskLimit(5)
                            fresh = {}
                            for i = 2, 4 do
                                local r, t = k:CreateP2spTask(url .. i, '', [[C:\data\two]],
                                    'n' .. i .. '.bin', '')
                                t:Commit() t:Start() fresh[#fresh + 1] = t
                            end)"));
                        ASSERT_TRUE(PumpUntilTrue(
                            "(function() for _, t in ipairs(fresh) do local _, s = t:GetStatus() "
                            "if s ~= 4 then return false end end return true end)()"));
                        ASSERT_TRUE(Lua(kAfter));
                    }
                    ASSERT_TRUE(Lua("k:Uninitialize()"));
                }
                // The first folder's rows, read by a new session.
                ASSERT_TRUE(Lua(R"(
                    expect('events after the end', late, 0)
                    session = 3
                    expect('Initialize to read', k:Initialize([[C:\data\one]]) >= 0, true)
                    stored = {}
                    loaded = false
                    k:LoadTask({ItemLoaded = function(_, _, t)
                        local _, id = t:GetId()
                        local _, s = t:GetStatus()
                        stored[id] = s
                    end, Complete = function() loaded = true end}, 1))"));
                ASSERT_TRUE(PumpUntilTrue("loaded"));
                ASSERT_TRUE(Lua(R"(
                    for i = 1, 3 do
                        local s = stored[ids[i]]
                        -- A task told it runs, waits or stops is read back stopped.
                        local want = after[i]
                        if want >= 2 and want <= 6 then want = 6 end
                        expect('stored ' .. i, s, want)
                        expect('told kept ' .. i, after[i], told[i])
                    end
                    k:Uninitialize())"));
                ASSERT_TRUE(Lua("got = bad"));
                EXPECT_EQ(GlobalText("got"), "");
                ASSERT_TRUE(Lua("bad = ''"));
            }
        }
    }
}

}  // namespace
}  // namespace download
