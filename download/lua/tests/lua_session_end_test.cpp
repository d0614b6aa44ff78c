// A session of the download manager ends whole: tasks in every status a task can have when it
// ends, shut down at once, from the handler of a task's, a status detail's or the kernel's
// event, or from a timer just after, then started again on the same storage folder, on another
// one or not at all. The close changes no task's status: each row holds the status its handlers
// were last told, and the next load reads a task left starting, running, waiting or stopping
// back as stopped. Every later call of an old task answers a failure and writes nothing, and
// the next session runs its tasks as the first one did.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "download/core/engine/engine_api.h"
#include "download/core/taskdb/sqlite_api.h"
#include "download/lua/lua_event_callbacks.h"
#include "download/lua/tessary_exports.h"
#include "luabridge/testing/lua_fixture.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "support/lua_show.h"
#include "support/real_manager_fixture.h"
#include "utility/tests/support/http_test_server.h"
#include "utility/text.h"

namespace download {
namespace {

using zu_test::HttpTestServer;

constexpr auto kWait = std::chrono::milliseconds(10000);

// A server whose every file downloads for far longer than a test runs.
HttpTestServer::Handler SlowFiles() {
    return [](const std::string&, int, int) { return HttpTestServer::File(50000000, 200000); };
}

// Every status a task can have when its session ends: a Lua step that brings the three tasks
// there (task 1's file is small and finishes at once).
struct Situation {
    const char* name;
    const char* setup;
    // Lua: true once the tasks are in that state.
    const char* ready;
    // Lua run once they are.
    const char* afterwards;
};
const Situation kSituations[] = {
    {"standing by", "", "true", ""},
    {"starting", "for i = 1, 3 do tasks[i]:Start() end", "true", ""},
    {"running", "for i = 1, 3 do tasks[i]:Start() end", "told[1] == 4 and told[2] == 4", ""},
    {"stopping", "for i = 2, 3 do tasks[i]:Start() end", "told[2] == 4 and told[3] == 4",
     "for i = 2, 3 do tasks[i]:Stop() end"},
    {"waiting", "k:SetStartedTaskLimit(0) for i = 1, 3 do tasks[i]:Start() end", "true", ""},
    {"finishing", "tasks[1]:Start()", "told[1] == 7", ""},
    {"stopped", "for i = 1, 3 do tasks[i]:Start() tasks[i]:Stop() end", "true", ""},
    {"failed", "for i = 1, 3 do tasks[i]:ChangeUrl(missing .. i, '') tasks[i]:Start() end",
     "told[1] == 8 and told[2] == 8 and told[3] == 8", ""},
};

struct Ending {
    const char* name;
    const char* script;
};
const Ending kEndings[] = {
    {"at once", "result = k:Uninitialize()"},
    {"in a task's handler", "endIn = 'DescriptionChanged' tasks[3]:SetDescription('now')"},
    // A background task of its own starts: its (or a polled task's) first change ends it.
    {"in a status handler", "endIn = 'StatusChanged' startHelper()"},
    {"in a status detail handler", "endIn = 'StatusDetailChanged' startHelper()"},
    {"in a kernel handler", "endIn = 'PropertyChanged' k:SetDownloadSpeedLimit(1000000)"},
    {"after a timer", ""},
};

const char* const kNext[] = {"same", "other", "none"};

constexpr char kHarness[] = R"(
    k = ZUGetObject("Velmora.DownloadKernel")
    told, tasks, ids, session, late = {}, {}, {}, 1, 0
    -- The session ends from the first handler of the event named in endIn.
    function endFrom(event)
        if endIn == event then endIn = nil result = k:Uninitialize() end
    end
    function startHelper()
        local _, t = k:CreateP2spTask(url .. 'helper', '', [[C:\data\files]], 'helper.bin', '')
        t:SetBackground(1) t:Commit() t:Start()
    end
    if not attached then
        attached = true
        k:AttachTaskEvent('StatusChanged', function(task)
            -- Ids start again in another folder: only the first session's tasks are followed.
            if session == 1 then
                if ended then late = late + 1 end
                local _, id = task:GetId()
                local _, status = task:GetStatus()
                for i = 1, #tasks do if ids[i] == id then told[i] = status end end
            end
            endFrom('StatusChanged')
        end)
        k:AttachTaskEvent('DescriptionChanged', function() endFrom('DescriptionChanged') end)
        k:AttachTaskStatusDetailEvent('StatusDetailChanged', function()
            endFrom('StatusDetailChanged')
        end)
        k:AttachEvent('PropertyChanged', function() endFrom('PropertyChanged') end)
    end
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

class SessionEndTest : public testing::RealManagerFixture {
  protected:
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
    // The Status column of every row of the task file in `folder` (under drive C:), as a Lua
    // table by task id.
    std::string StoredStatuses(const std::string& folder) {
        SqliteApi& api = SqliteApi::Instance();
        api.Load();
        std::u16string path;
        for (const wchar_t c : platform::Utf8ToWide(machine_.DriveC() + folder + "/TaskDb.dat")) {
            path += static_cast<char16_t>(c);
        }
        std::string rows = "{";
        sqlite3* db = nullptr;
        sqlite3_stmt* statement = nullptr;
        if (api.open16(path.c_str(), &db) == 0 &&
            api.prepare16_v2(db, u"SELECT TaskId, Status FROM TaskBase", -1, &statement, nullptr) ==
                0) {
            while (api.step(statement) == 100) {
                rows += "[" + std::to_string(api.column_int64(statement, 0)) +
                        "] = " + std::to_string(api.column_int(statement, 1)) + ", ";
            }
        } else {
            ADD_FAILURE() << "the task file of " << folder << " cannot be read";
        }
        if (statement != nullptr) {
            api.finalize(statement);
        }
        api.close(db);
        return rows + "}";
    }
};

TEST_F(SessionEndTest, EveryEndLeavesWhatWasToldAndTheNextSessionStartsAfresh) {
    HttpTestServer server([](const std::string& request, int, int) {
        // /file1 is small and finishes at once; the others run for long; /missing is not there.
        if (request.find("/missing") != std::string::npos) {
            HttpTestServer::Reply reply;
            reply.bytes = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            return reply;
        }
        return request.find("/file1") != std::string::npos ? HttpTestServer::File(4096, 0)
                                                           : HttpTestServer::File(50000000, 200000);
    });
    for (const Situation& situation : kSituations) {
        for (const Ending& ending : kEndings) {
            for (const char* next : kNext) {
                SCOPED_TRACE(std::string(situation.name) + " / " + ending.name + " / " + next);
                std::filesystem::remove_all(machine_.DriveC() + "/data");
                for (const char* folder : {"/data/one", "/data/two", "/data/files"}) {
                    std::filesystem::create_directories(machine_.DriveC() + folder);
                }
                ASSERT_TRUE(Lua("endIn, result, ended = nil, nil, false url = '" +
                                server.Url("/file") + "' missing = '" + server.Url("/missing") +
                                "'"));
                ASSERT_TRUE(Lua(testing::kLuaExpect));
                ASSERT_TRUE(Lua(kHarness));
                ASSERT_TRUE(Lua(situation.setup));
                ASSERT_TRUE(PumpUntilTrue(situation.ready));
                ASSERT_TRUE(Lua(situation.afterwards));
                ASSERT_TRUE(Lua("before = {told[1], told[2], told[3]}"));
                if (*ending.script == '\0') {
                    // The message loop runs on (the manager's tick, the engine's answers) and
                    // the session ends from it, outside any handler.
                    ASSERT_TRUE(TickedAndAnswered());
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
                // The first folder's rows hold what was told; a new session reads them.
                ASSERT_TRUE(Lua("rows = " + StoredStatuses("/data/one")));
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
                        expect('row ' .. i, rows[ids[i]], after[i])
                        -- A task told it starts, runs, waits or stops is read back stopped.
                        local want = after[i]
                        if want >= 2 and want <= 6 then want = 6 end
                        expect('loaded ' .. i, stored[ids[i]], want)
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

// What an ended session left under way (a batch of task events being delivered, a task load,
// a category load) never reaches the handlers after its Uninitialized, never becomes an object
// that answers S_OK, and never touches the next session's store.
struct Underway {
    const char* name;
    // Lua: readies it (true in `prepared` once ready), then starts it; `endSession()` is
    // called from its first event while `armed`.
    const char* prepare;
    const char* start;
    // Lua: true once it has run its course.
    const char* done;
};
// The old session's tasks, a view of its first category and a subset filter of that view.
constexpr char kViewPrepare[] = R"(
    k:LoadTask({ItemLoaded = function(_, _, t) objects[#objects + 1] = t end,
        Complete = function()
            local _, m = k:GetCategoryMgr()
            if not viewAttached then
                viewAttached = true
                m:AttachCategoryViewEvent('TaskSorted', function()
                    if armed then armed = false endSession() end
                end)
            end
            m:LoadInitiallyAsync(function()
                local _, root = m:GetRootCategory()
                local _, c = root:GetChild(0)
                _, view = c:CreateView(0)
                _, filter = view:CreateSubsetFilter(0, 'one')
                prepared = true
            end, 1)
        end}, 1))";
const Underway kUnderway[] = {
    {"task events", R"(
        k:LoadTask({ItemLoaded = function(_, _, t) objects[#objects + 1] = t t:Start() end,
            Complete = function() prepared = true end}, 1))",
     "armed = true k:SetStartedTaskLimit(5)", "true"},
    {"task load", "prepared = true", R"(armed = true
        k:LoadTask({ItemLoaded = function(_, _, t)
            if phase ~= 'old' then late = late + 1 end
            objects[#objects + 1] = t
            if armed then armed = false endSession() end
        end, Complete = function(_, r) completed = r or 0
            if phase ~= 'old' and completed >= 0 then late = late + 1 end
        end}, 1))",
     "completed ~= nil"},
    {"category load", "prepared = true", R"(armed = true
        local _, m = k:GetCategoryMgr()
        m:LoadInitiallyAsync({CategoryLoaded = function(...)
            if phase ~= 'old' then late = late + 1 end
            for _, v in ipairs({...}) do
                if type(v) == 'userdata' and pcall(function() return v.SetName end) and v.SetName
                then categories[#categories + 1] = v end
            end
            if armed then armed = false endSession() end
        end, CategoryViewLoaded = function() end, Complete = function(...)
            local r = select(2, ...)
            completed = r or 0
            if phase ~= 'old' and completed >= 0 then late = late + 1 end
        end}, 1))",
     "completed ~= nil"},
    // A view's sort and subset filter: the session ends before either completes (from the
    // sort's own TaskSorted, once its rows are in; from a task's status change for the filter),
    // so each completes with a failure.
    {"view sort", kViewPrepare, R"(armed = true
        view:SortTaskAsync({1}, {Complete = function(_, r) completed = r or 0
            if completed >= 0 then late = late + 1 end
        end}, 1))",
     "completed ~= nil"},
    {"subset filter", kViewPrepare, R"(armed = true
        filter:FilterAsync({Complete = function(_, r) completed = r or 0
            if completed >= 0 then late = late + 1 end
        end}, 1)
        if how == 'in its first event' then objects[1]:Start() end)",
     "completed ~= nil"},
};
// How the session ends: from the first event of what is under way, or at once after it began.
const char* const kHow[] = {"in its first event", "at once"};

// Each folder holds three tasks and three categories named after it.
constexpr char kFillFolder[] = R"(
    k = ZUGetObject("Velmora.DownloadKernel")
    k:Initialize(folder)
    k:SetStartedTaskLimit(0)
    for i = 1, 3 do
        local _, t = k:CreateP2spTask(url .. i, '', [[C:\data\files]], name .. i .. '.bin', '')
        t:SetDescription(name) t:Commit()
    end
    local _, m = k:GetCategoryMgr()
    filled = false
    m:LoadInitiallyAsync(function()
        local _, root = m:GetRootCategory()
        for i = 1, 3 do local _, c = root:CreateChild(i - 1) c:SetName(name .. i) end
        k:Uninitialize()
        filled = true
    end, 1))";

// Reads a folder's rows and tree in a session of its own: `rows` (description by id) and
// `names` (the root's children).
constexpr char kReadFolder[] = R"(
    phase, rows, names, read = 'read', {}, {}, 0
    expect('Initialize to read', k:Initialize(folder) >= 0, true)
    k:LoadTask({ItemLoaded = function(_, _, t)
        local _, id = t:GetId() local _, d = t:GetDescription() rows[#rows + 1] = d
    end, Complete = function() read = read + 1 end}, 1)
    local _, m = k:GetCategoryMgr()
    m:LoadInitiallyAsync(function()
        local _, root = m:GetRootCategory()
        local _, n = root:GetChildCount()
        for i = 0, n - 1 do local _, c = root:GetChild(i) local _, s = c:GetName() names[#names + 1] = s end
        read = read + 1
    end, 1))";

TEST_F(SessionEndTest, WhatAnEndedSessionLeftUnderWayNeverReachesTheNext) {
    HttpTestServer server(SlowFiles());
    for (const Underway& underway : kUnderway) {
        for (const char* how : kHow) {
            for (const char* next : kNext) {
                SCOPED_TRACE(std::string(underway.name) + " / " + how + " / " + next);
                std::filesystem::remove_all(machine_.DriveC() + "/data");
                for (const char* folder : {"/data/one", "/data/two", "/data/files"}) {
                    std::filesystem::create_directories(machine_.DriveC() + folder);
                }
                ASSERT_TRUE(Lua("url = '" + server.Url("/file") + "'"));
                for (const char* name : {"one", "two"}) {
                    ASSERT_TRUE(Lua(std::string("name = '") + name + "' folder = [[C:\\data\\" +
                                    name + "]]"));
                    ASSERT_TRUE(Lua(kFillFolder));
                    ASSERT_TRUE(PumpUntilTrue("filled"));
                }
                const std::string again = std::string(next) == "none"
                                              ? ""
                                              : std::string(" k:Initialize([[C:\\data\\") +
                                                    (std::string(next) == "other" ? "two" : "one") +
                                                    "]])";
                ASSERT_TRUE(Lua(testing::kLuaExpect));
                ASSERT_TRUE(Lua(R"(
                    bad, late, phase, armed, completed = '', 0, 'old', false, nil
                    objects, categories = {}, {}
                    function endSession()
                        expect('Uninitialize', k:Uninitialize() >= 0, true))" +
                                again + R"(
                    end
                    if not attached then
                        attached = true
                        k:AttachEvent('Uninitialized', function() phase = 'ended' end)
                        k:AttachTaskEvent('StatusChanged', function(t, prev)
                            if phase ~= 'old' then
                                late = late + 1
                            end
                            if armed then armed = false endSession() end
                        end)
                    end
                    expect('Initialize', k:Initialize([[C:\data\one]]), 0)
                    k:InitializeDownloadInterface()
                    k:SetStartedTaskLimit(0)
                    prepared = false)"));
                ASSERT_TRUE(Lua(underway.prepare));
                ASSERT_TRUE(PumpUntilTrue("prepared"));
                ASSERT_TRUE(Lua(std::string("how = '") + how + "'"));
                ASSERT_TRUE(Lua(underway.start));
                if (std::string(how) == "at once") {
                    ASSERT_TRUE(Lua("armed = false endSession()"));
                }
                ASSERT_TRUE(PumpUntilTrue(underway.done));
                // The message loop runs on until a tick ran and every answer the hub was asked
                // for is in: nothing of the old session comes.
                ASSERT_TRUE(TickedAndAnswered());
                ASSERT_TRUE(Lua(R"(
                    expect('old events after the end', late, 0)
                    for i, t in ipairs(objects) do
                        expect('old task Start ' .. i, t:Start() < 0, true)
                        expect('old task SetDescription ' .. i, t:SetDescription('late') < 0, true)
                        if t.Commit then expect('old task Commit ' .. i, t:Commit() < 0, true) end
                        local based = t.GetBasedObject and t:GetBasedObject() or t
                        expect('old task DestroyTask ' .. i, k:DestroyTask(based, 1) < 0, true)
                    end
                    for i, c in ipairs(categories) do
                        expect('old category SetName ' .. i, c:SetName('late') < 0, true)
                    end
                    k:Uninitialize())"));
                // Both folders hold what they were filled with.
                for (const char* name : {"one", "two"}) {
                    SCOPED_TRACE(name);
                    ASSERT_TRUE(Lua(std::string("name = '") + name + "' folder = [[C:\\data\\" +
                                    name + "]]"));
                    ASSERT_TRUE(Lua(kReadFolder));
                    ASSERT_TRUE(PumpUntilTrue("read == 2"));
                    ASSERT_TRUE(Lua(R"(
                        expect('rows', #rows, 3)
                        for _, d in ipairs(rows) do expect('row', d, name) end
                        expect('categories', table.concat(names, ','),
                            name .. '1,' .. name .. '2,' .. name .. '3')
                        k:Uninitialize())"));
                }
                ASSERT_TRUE(Lua("got = bad"));
                EXPECT_EQ(GlobalText("got"), "");
            }
        }
    }
}

// Events are delivered in the order they came: a handler's own calls go behind the older
// events of the batch it runs in, so each task's status changes form one chain.
TEST_F(SessionEndTest, EventsKeepTheirOrderWhenAHandlerActs) {
    HttpTestServer server(SlowFiles());
    std::filesystem::create_directories(machine_.DriveC() + "/data/one");
    std::filesystem::create_directories(machine_.DriveC() + "/data/files");
    for (const char* act : {"t:Stop()", "t:Restart()", "k:DestroyTask(t:GetBasedObject(), 1)",
                            "t:SetDescription('x')"}) {
        SCOPED_TRACE(act);
        ASSERT_TRUE(Lua("url = '" + server.Url("/file") + "'"));
        ASSERT_TRUE(Lua(std::string(R"(
            k = ZUGetObject("Velmora.DownloadKernel")
            bad, armed, seen, tasks, ids, events = '', false, {}, {}, {}, 0
            k:Initialize([[C:\data\one]])
            k:InitializeDownloadInterface()
            k:SetStartedTaskLimit(0)
            for i = 1, 3 do
                local _, t = k:CreateP2spTask(url .. i, '', [[C:\data\files]], 'o' .. i .. '.bin', '')
                t:Commit() t:Start() tasks[i] = t
                local _, id = t:GetId() ids[i] = id
            end
            if not attached then attached = true
            k:AttachTaskEvent('StatusChanged', function(task, prev)
                events = events + 1
                local _, id = task:GetId()
                seen[id] = seen[id] or {}
                table.insert(seen[id], prev)
                if armed then
                    armed = false
                    local t = tasks[2]
                    if id == ids[2] then t = tasks[3] end
                    )") +
                        act + R"(
                end
            end) end
            armed = true
            k:SetStartedTaskLimit(5))"));
        ASSERT_TRUE(PumpUntilTrue("events >= 3"));
        // What the handler's act asked of the engine is answered, and its events told.
        ASSERT_TRUE(Answered());
        // Each change starts where the one before it ended: no two neighbours share their
        // starting status, and the last one does not start at the status the task has now.
        ASSERT_TRUE(Lua(R"(
            for i = 1, 3 do
                local chain = seen[ids[i]] or {}
                local _, now = tasks[i]:GetStatus()
                for j = 1, #chain do
                    local after = chain[j + 1] or now
                    if j == #chain and tasks[i]:IsDestroyed() then after = nil end
                    if after ~= nil and chain[j] == after then
                        bad = bad .. 'task ' .. i .. ': ' .. table.concat(chain, ',') ..
                            ' then ' .. tostring(now) .. '\n'
                    end
                end
            end
            k:Uninitialize() got = bad)"));
        EXPECT_EQ(GlobalText("got"), "");
        std::filesystem::remove_all(machine_.DriveC() + "/data/one");
        std::filesystem::create_directories(machine_.DriveC() + "/data/one");
    }
}

// Every method of the task classes that changes the task, called outside any handler, times a
// handler of any event that ends the session, destroys the task or switches stores: the
// call's events reach the handlers once the call is done, so the call finishes on the task it
// started with (no crash under the sanitizer), the events it raised all arrive, and every later
// call of the old task fails. The rows come from the classes' method tables: a changing method
// without a row fails the test.
struct Call {
    const char* method;
    // Lua: brings `t` (a fresh task, uncommitted) to where the call changes it.
    const char* prep;
    const char* call;
};
const Call kCalls[] = {
    {"Commit", "", "t:Commit()"},
    {"SetUserRead", "t:Commit()", "t:SetUserRead(true)"},
    {"Start", "t:Commit()", "t:Start()"},
    {"Stop", "t:Commit() t:Start()", "t:Stop()"},
    {"Restart", "t:Commit() t:Start()", "t:Restart()"},
    {"RemoveToRecycle", "t:Commit()", "t:RemoveToRecycle()"},
    {"RecoverFromRecycle", "t:Commit() t:RemoveToRecycle()", "t:RecoverFromRecycle()"},
    {"SetBackground", "t:Commit()", "t:SetBackground(true)"},
    {"SetSavePath", "t:Commit()", "t:SetSavePath([[C:\\data\\elsewhere]])"},
    {"SetDescription", "t:Commit()", "t:SetDescription('changed')"},
    {"Rename", "t:Commit() t:Start()", "t:Rename('moved' .. n .. '.bin')"},
    {"SetOpenOnComplete", "t:Commit()", "t:SetOpenOnComplete(true)"},
    {"SetProxy", "t:Commit()", "t:SetProxy(1, nil)"},
    {"SetUserData", "t:Commit()",
     "t:SetUserData('{6B29FC40-CA47-1067-B31D-00DD010662DA}', 'key', 'value')"},
    {"SetSpecialType", "t:Commit()", "t:SetSpecialType(3)"},
    {"SetFileName", "t:Commit()", "t:SetFileName('named' .. n .. '.bin', 0, true)"},
    {"SetResourceUsageStrategy", "t:Commit()", "t:SetResourceUsageStrategy(2)"},
    {"SetResourceReportStrategy", "t:Commit()", "t:SetResourceReportStrategy(2)"},
    {"SetCookie", "t:Commit()", "t:SetCookie('c=1')"},
    {"SetOriginResourceThreadCount", "t:Commit()", "t:SetOriginResourceThreadCount(2, 3)"},
    {"SetFileNameFixed", "t:Commit()", "t:SetFileNameFixed(true)"},
    {"SetRetryTime", "t:Commit()", "t:SetRetryTime(30)"},
    {"SetJudgeDownloadFailIgnoreRecvByte", "t:Commit()", "t:SetJudgeDownloadFailIgnoreRecvByte(1)"},
    {"SetOriginRequestHeader", "t:Commit()", "t:SetOriginRequestHeader('X-A: 1')"},
    {"ChangeUrl", "t:Commit()", "t:ChangeUrl(url .. '?moved', '')"},
};

// What the first event's handler does; "" is the row each ending is compared with.
const Ending kHandlerEnds[] = {
    {"nothing", ""},
    {"destroy", "k:DestroyTask(t:GetBasedObject(), 0)"},
    {"end", "k:Uninitialize()"},
    {"reopen", "k:Uninitialize() k:Initialize([[C:\\data\\one]])"},
    {"switch", "k:Uninitialize() k:Initialize([[C:\\data\\two]])"},
};

struct HandlerTable {
    const char* object;
    const char* attach;
    const LuaEventDescriptor* events;
};
const HandlerTable kHandlerTables[] = {
    {"k", "AttachTaskEvent", CLuaTaskEventCallback::kEvents},
    {"k", "AttachP2spTaskEvent", CLuaP2spTaskEventCallback::kEvents},
    {"cm", "AttachCategoryMgrEvent", CLuaCategoryMgrEventCallback::kEvents},
    {"cm", "AttachCategoryEvent", CLuaCategoryEventCallback::kEvents},
    {"cm", "AttachCategoryViewEvent", CLuaCategoryViewEventCallback::kEvents},
};

// Lua: attachAll() attaches heard(key) to every event of the binding's handler tables, key
// being "<attach method>.<event>".
std::string AttachAllScript() {
    std::string attach = "function attachAll()\n _, cm = k:GetCategoryMgr()\n";
    for (const HandlerTable& table : kHandlerTables) {
        for (const LuaEventDescriptor* e = table.events; e->name != nullptr; ++e) {
            std::string name;
            zu::text::utf16_to_utf8(e->name, wcslen(e->name), name);
            const std::string key = std::string(table.attach) + "." + name;
            attach += std::string(table.object) + ":" + table.attach + "('" + name +
                      "', function() heard('" + key + "') end)\n";
        }
    }
    return attach + "end";
}

TEST_F(SessionEndTest, EveryTaskMethodsEventsArriveAfterTheCall) {
    HttpTestServer server(
        [](const std::string&, int, int) { return HttpTestServer::File(50000000, 200000); });
    for (const char* folder : {"/data/one", "/data/two", "/data/files", "/data/elsewhere"}) {
        std::filesystem::create_directories(machine_.DriveC() + folder);
    }
    ASSERT_TRUE(Lua("url = '" + server.Url("/file") + "'"));
    ASSERT_TRUE(Lua(AttachAllScript()));
    ASSERT_TRUE(Lua(R"(
        k = ZUGetObject("Velmora.DownloadKernel")
        bad, n, armed, keys = '', 0, false, {}
        function heard(key)
            if not armed then return end
            keys[key] = true
            if ending ~= nil then
                local e = ending
                ending = nil
                local ok, err = pcall(e)
                if not ok then bad = bad .. row .. ': ' .. tostring(err) .. '\n' end
            end
        end
        function fresh()
            k:Uninitialize()
            if k:Initialize([[C:\data\one]]) ~= 0 then bad = bad .. 'Initialize\n' end
            attachAll()
            k:InitializeDownloadInterface()
            k:SetStartedTaskLimit(5)
            n = n + 1
            local r
            r, t = k:CreateP2spTask(url .. n, '', [[C:\data\files]], 'r' .. n .. '.bin', '')
            if r ~= 0 then bad = bad .. 'create ' .. r .. '\n' end
        end)"));

    // Every method of the task classes that is no reader has a row.
    std::string known = "known = {";
    for (const Call& call : kCalls) {
        known += std::string("['") + call.method + "'] = true, ";
    }
    ASSERT_TRUE(Lua(known + "}"));
    ASSERT_TRUE(Lua(R"(
        fresh()
        missing = ''
        for _, object in ipairs({t, t:GetBasedObject()}) do
            local index = getmetatable(object).__index
            for name in pairs(type(index) == 'table' and index or {}) do
                if name:match('^Set') or name:match('^Remove') or name:match('^Recover')
                    or name == 'Commit' or name == 'Start' or name == 'Stop'
                    or name == 'Restart' or name == 'Rename' or name == 'ChangeUrl' then
                    if not known[name] then missing = missing .. name .. ' ' end
                end
            end
        end)"));
    EXPECT_EQ(GlobalText("missing"), "");

    for (const Call& call : kCalls) {
        for (const Ending& end : kHandlerEnds) {
            const std::string row = std::string(call.method) + " / " + end.name;
            SCOPED_TRACE(row);
            ASSERT_TRUE(Lua("row = '" + row + "' fresh() " + call.prep));
            ASSERT_TRUE(Lua(std::string("keys, armed = {}, true ending = function() ") +
                            end.script + " end\n" + call.call + "\narmed = false"));
            if (*end.script == '\0') {
                ASSERT_TRUE(Lua("alone = keys"));
                continue;
            }
            // An ending that ran leaves the old task failing every call; a destroyed task still
            // had every event its call raised delivered.
            ASSERT_TRUE(Lua(R"(
                if ending == nil then
                    for _, r in ipairs({t:Start(), t:Commit(), t:SetDescription('late')}) do
                        if r >= 0 then bad = bad .. row .. ': a later call answered ' .. r .. '\n' end
                    end
                end
                if row:match('destroy$') then
                    for key in pairs(alone) do
                        if not keys[key] then bad = bad .. row .. ': ' .. key .. ' lost\n' end
                    end
                end)"));
        }
    }
    ASSERT_TRUE(Lua("k:Uninitialize() got = bad"));
    EXPECT_EQ(GlobalText("got"), "");
}

// A call answers for what is in place when it returns. Every method of the task classes that
// changes the task (the rows above), times every event that call raises, times a handler of
// that event destroying the task, ending the session, or ending it and opening the same or
// another storage folder, with the call made at the top or from another task's handler: at the
// top the call's own events are told before it returns, so a start or stop the end undid (the
// start will never run, the stop's end will never be told) answers a failure, and every other
// call keeps the answer it gives without the end (its value was stored before the close). From
// a handler its events wait behind the running one and it answers as without the end. Either
// way every later call of the old task fails.
TEST_F(SessionEndTest, ACallAnswersForWhatItsOwnEventsLeft) {
    HttpTestServer server(SlowFiles());
    for (const char* folder : {"/data/one", "/data/two", "/data/files", "/data/elsewhere"}) {
        std::filesystem::create_directories(machine_.DriveC() + folder);
    }
    ASSERT_TRUE(Lua("url = '" + server.Url("/file") + "'"));
    ASSERT_TRUE(Lua(AttachAllScript()));
    ASSERT_TRUE(Lua(R"(
        k = ZUGetObject("Velmora.DownloadKernel")
        bad, n, armed, keys = '', 0, false, {}
        -- Only a start and a stop need the session after the call.
        undone = {Start = true, Stop = true, Restart = true}
        function heard(key)
            if not armed then return end
            keys[key] = true
            if ending ~= nil and (endAt == nil or endAt == key) then
                local e = ending
                ending = nil
                local ok, err = pcall(e)
                if not ok then bad = bad .. row .. ': ' .. tostring(err) .. '\n' end
            end
        end
        function fresh()
            k:Uninitialize()
            if k:Initialize([[C:\data\one]]) ~= 0 then bad = bad .. 'Initialize\n' end
            attachAll()
            k:AttachTaskEvent('DescriptionChanged', function(task)
                if nested ~= nil and select(2, task:GetId()) == otherId then
                    local call = nested
                    nested = nil
                    armed = true
                    call()
                end
            end)
            k:InitializeDownloadInterface()
            k:SetStartedTaskLimit(5)
            n = n + 1
            local r
            r, t = k:CreateP2spTask(url .. n, '', [[C:\data\files]], 'r' .. n .. '.bin', '')
            if r ~= 0 then bad = bad .. 'create ' .. r .. '\n' end
            r, other = k:CreateP2spTask(url .. 'o' .. n, '', [[C:\data\files]], 'o' .. n .. '.bin', '')
            if r ~= 0 or other:Commit() ~= 0 then bad = bad .. 'other ' .. r .. '\n' end
            _, otherId = other:GetId()
        end)"));

    const char* const kPlaces[] = {"top", "handler"};
    for (const Call& call : kCalls) {
        SCOPED_TRACE(call.method);
        const std::string method = call.method;
        const std::string run = "function run() answer = (" + std::string(call.call) + ") end";
        // The call alone: its answer and the events it raises.
        ASSERT_TRUE(Lua("row = '" + method + "' fresh() " + call.prep + "\n" + run +
                        "\nendAt, ending, keys, armed = nil, nil, {}, true run() armed = false"
                        " alone, base = keys, answer"));
        ASSERT_TRUE(
            Lua("raised = {} for key in pairs(alone) do raised[#raised + 1] = key end "
                "table.sort(raised) count = #raised"));
        const int raised = std::stoi(GlobalText("count"));
        for (int i = 1; i <= raised; ++i) {
            for (const Ending& end : kHandlerEnds) {
                if (*end.script == '\0') {
                    continue;
                }
                for (const char* place : kPlaces) {
                    const std::string at = "row = '" + method + " / ' .. raised[" +
                                           std::to_string(i) + "] .. ' / " + end.name + " / " +
                                           place + "' endAt = raised[" + std::to_string(i) + "]";
                    ASSERT_TRUE(Lua("fresh() " + std::string(call.prep) + "\n" + run + "\n" + at));
                    const std::string go = std::string(place) == "top"
                                               ? "armed = true run()"
                                               : "nested = run other:SetDescription('o' .. n)";
                    ASSERT_TRUE(Lua(std::string("keys, answer = {}, nil ending = function() ") +
                                    end.script + " end\n" + go + "\narmed, nested = false, nil"));
                    ASSERT_TRUE(Lua(R"(
                        local ended = ending == nil
                        local want = base
                        if ended and undone[row:match('^%w+')] and row:match('top$') then
                            if answer >= 0 then
                                bad = bad .. row .. ': answered ' .. answer .. '\n'
                            end
                        elseif answer ~= want then
                            bad = bad .. row .. ': answered ' .. tostring(answer) ..
                                  ', alone ' .. tostring(want) .. '\n'
                        end
                        if ended then
                            for _, r in ipairs({t:Start(), t:Stop(), t:SetDescription('late')}) do
                                if r >= 0 then bad = bad .. row .. ': a later call answered ' .. r .. '\n' end
                            end
                        end)"));
                }
            }
        }
    }
    ASSERT_TRUE(Lua("k:Uninitialize() got = bad"));
    EXPECT_EQ(GlobalText("got"), "");
}

// With no session open (before the first Initialize, after Uninitialize) nothing of a session
// is made or told: every making call and every reader of the session's state fails, and the
// store of the last session is left as it was.
TEST_F(SessionEndTest, NoSessionMakesNothing) {
    std::filesystem::create_directories(machine_.DriveC() + "/data/one");
    std::filesystem::create_directories(machine_.DriveC() + "/data/files");
    ASSERT_TRUE(Lua(R"(
        k = ZUGetObject("Velmora.DownloadKernel")
        bad = ''
        calls = {
            CreateP2spTask = function()
                return k:CreateP2spTask('http://127.0.0.1:1/x', '', [[C:\data\files]], 'x.bin', '')
            end,
            ImportDownloadedTask = function()
                return k:ImportDownloadedTask('http://127.0.0.1:1/y', '', [[C:\data\files]],
                    'y.bin', '', 0, 10)
            end,
            CreateStorageTransaction = function() return k:CreateStorageTransaction() end,
            GetStoragePath = function() return k:GetStoragePath() end,
            StartBatchOperationJournal = function() return k:StartBatchOperationJournal() end,
            EnumTask = function() return k:EnumTask(0) end,
            InitializeDownloadInterface = function() return k:InitializeDownloadInterface() end,
        }
        function noSession(moment)
            for name, call in pairs(calls) do
                local r, made = call()
                if r >= 0 or made ~= nil then
                    bad = bad .. moment .. ' ' .. name .. ' answered ' .. r .. '\n'
                end
            end
        end
        k:Uninitialize()
        noSession('before Initialize')
        k:Initialize([[C:\data\one]])
        k:InitializeDownloadInterface()
        for i = 1, 3 do
            local _, t = k:CreateP2spTask('http://127.0.0.1:1/' .. i, '', [[C:\data\files]],
                'kept' .. i .. '.bin', 'row ' .. i)
            t:Commit()
        end
        k:Uninitialize())"));
    const std::string store = machine_.DriveC() + "/data/one/TaskDb.dat";
    auto bytes = [&] {
        std::ifstream in(store, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = bytes();
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(Lua("noSession('after Uninitialize') got = bad"));
    EXPECT_EQ(GlobalText("got"), "");
    EXPECT_EQ(bytes(), before);
    // The next session starts with no journal, as the first, and with no value a refused
    // setter of no session was given.
    ASSERT_TRUE(Lua(R"(
        refused = tostring(k:SetPartnerId('late-partner') < 0 and k:SetPluginId('late-plugin') < 0)
        k:Initialize([[C:\data\one]])
        journal = k:IsBatchOperationJournalStarted()
        local _, partner = k:GetPartnerId()
        local _, plugin = k:GetPluginId()
        kept = tostring(partner) .. ' ' .. tostring(plugin)
        k:Uninitialize())"));
    EXPECT_EQ(GlobalText("journal"), "1");
    EXPECT_EQ(GlobalText("refused"), "true");
    EXPECT_EQ(GlobalText("kept").find("late"), std::string::npos) << GlobalText("kept");
}

// Initialize from a handler of any event the close delivers while it runs fails: the close
// ends with no session open, and the store it named is never opened.
TEST_F(SessionEndTest, InitializeDuringTheCloseFails) {
    for (const char* folder : {"/data/one", "/data/two"}) {
        std::filesystem::create_directories(machine_.DriveC() + folder);
    }
    struct CloseEvent {
        const char* object;
        const char* attach;
    };
    for (const CloseEvent& event :
         {CloseEvent{"k", "AttachEvent"}, CloseEvent{"cm", "AttachCategoryMgrEvent"},
          CloseEvent{"cm", "AttachCategoryEvent"}, CloseEvent{"cm", "AttachCategoryViewEvent"}}) {
        SCOPED_TRACE(event.attach);
        ASSERT_TRUE(Lua(std::string(R"(
            k = ZUGetObject("Velmora.DownloadKernel")
            bad, answer = '', nil
            k:Initialize([[C:\data\one]])
            _, cm = k:GetCategoryMgr()
            )") + event.object +
                        ":" + event.attach + R"(('Uninitializing', function()
                if answer == nil then answer = k:Initialize([[C:\data\two]]) end
            end)
            k:Uninitialize()
            if answer == nil or answer >= 0 then
                bad = bad .. 'Initialize in the close answered ' .. tostring(answer) .. '\n'
            end
            local r = k:GetStoragePath()
            if r >= 0 then bad = bad .. 'GetStoragePath after the close answered ' .. r .. '\n' end
            if k:Uninitialize() ~= 1 then bad = bad .. 'a session was left open\n' end
            got = bad)"));
        EXPECT_EQ(GlobalText("got"), "");
        EXPECT_FALSE(std::filesystem::exists(machine_.DriveC() + "/data/two/TaskDb.dat"));
    }
}

// A storage transaction belongs to the session it was made in: in the next one it neither
// begins nor commits, whether it was begun before or not.
TEST_F(SessionEndTest, ATransactionOfAnEndedSessionFails) {
    for (const char* folder : {"/data/one", "/data/two"}) {
        std::filesystem::create_directories(machine_.DriveC() + folder);
    }
    ASSERT_TRUE(Lua(R"(
        k = ZUGetObject("Velmora.DownloadKernel")
        bad = ''
        k:Initialize([[C:\data\one]])
        local _, idle = k:CreateStorageTransaction()
        local _, used = k:CreateStorageTransaction()
        used:Begin() used:Commit()
        k:Uninitialize()
        k:Initialize([[C:\data\two]])
        for name, x in pairs({idle = idle, used = used}) do
            local b = x:Begin()
            local c = x:Commit()
            if b >= 0 or c >= 0 then
                bad = bad .. name .. ': Begin ' .. b .. ' Commit ' .. c .. '\n'
            end
        end
        k:Uninitialize()
        got = bad)"));
    EXPECT_EQ(GlobalText("got"), "");
}

}  // namespace
}  // namespace download
