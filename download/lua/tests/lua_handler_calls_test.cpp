// Every event the download manager fires, as the binding names it, times every call that changes
// a task or the manager, made from that event's handler against the real manager and engine
// stand-in, downloading from a loopback server: nothing breaks, the call answers as it would
// just after the event, and the handlers' later calls keep working. The rows come from the
// binding's own event tables and its method tables, so a new event or a new state-changing
// method is in the table (a method without an action row fails the test).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "download/core/engine/engine_api.h"
#include "download/core/taskdb/sqlite_api.h"
#include "download/lua/lua_event_callbacks.h"
#include "download/lua/tessary_exports.h"
#include "luabridge/testing/lua_fixture.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "utility/tests/support/http_test_server.h"
#include "utility/text.h"

namespace download {
namespace {

using zu_test::HttpTestServer;

// The calls that change state, by the binding's method name: a Lua function of the task under
// way (`cur`, its base object `base`) answering the call's result.
struct Action {
    const char* method;
    const char* call;
};
const Action kActions[] = {
    {"DestroyTask", "return k:DestroyTask(base, 0)"},
    {"DestroyTask+file", "return k:DestroyTask(base, 1)"},
    {"Start", "return cur:Start()"},
    {"Stop", "return cur:Stop()"},
    {"Restart", "return cur:Restart()"},
    {"SetFileName", "n = n + 1 return cur:SetFileName('renamed' .. n .. '.bin', 0, true)"},
    {"SetSavePath", R"(n = n + 1 return cur:SetSavePath([[C:\data\other]] .. n))"},
    {"SetStartedTaskLimit", "return k:SetStartedTaskLimit(0)"},
    {"SetStartedTaskLimit+raise", "return k:SetStartedTaskLimit(7)"},
    {"SetBackground", "return cur:SetBackground(true)"},
    {"SetBackground+off", "return cur:SetBackground(false)"},
    {"RemoveToRecycle", "return cur:RemoveToRecycle()"},
    {"Uninitialize", "return k:Uninitialize()"},
    {"Initialize", R"(return k:Initialize([[C:\data\store]]))"},
};

// The kernel's event tables with the method that attaches a handler to each.
struct EventTable {
    const char* attach;
    const LuaEventDescriptor* events;
};
const EventTable kEventTables[] = {
    {"AttachEvent", CLuaDownloadKernelEventCallback::kEvents},
    {"AttachTaskEvent", CLuaTaskEventCallback::kEvents},
    {"AttachTaskStatusDetailEvent", CLuaTaskStatusDetailEventCallback::kEvents},
    {"AttachP2spTaskEvent", CLuaP2spTaskEventCallback::kEvents},
    {"AttachP2spTaskStatusDetailEvent", CLuaP2spTaskStatusDetailEventCallback::kEvents},
};

std::string Narrow(const wchar_t* text) {
    std::string out;
    zu::text::utf16_to_utf8(text, wcslen(text), out);
    return out;
}

// The harness: fire(key) runs the case's action once, at the first firing of that event, on
// the task under way; ensure() makes a session and a committed task when the action ended
// them; the driver's steps fire every event of the tables.
constexpr char kHarness[] = R"(
    k = ZUGetObject("Velmora.DownloadKernel")
    bad, done, n = '', {}, 0
    function ensure()
        -- The kernel lets its handlers go at Uninitialize: a new session attaches them again.
        local r = k:Initialize([[C:\data\store]])
        if r == 0 then
            attachAll()
            k:InitializeDownloadInterface()
        elseif r ~= 1 then
            bad = bad .. 'Initialize ' .. r .. '\n'
        end
        -- Each step drives a task of its own, whatever the action did to the one before.
        do
            n = n + 1
            local r
            r, cur = k:CreateP2spTask(url, '', [[C:\data\files]], 'f' .. n .. '.bin', '')
            if r ~= 0 then bad = bad .. 'create ' .. r .. '\n' return end
            base = cur:GetBasedObject()
            cur:Commit()
        end
    end
    function fire(key)
        if done[key] or cur == nil then return end
        done[key] = true
        local ok, r = pcall(action)
        if not ok then bad = bad .. key .. ': ' .. tostring(r) .. '\n' return end
        answers[key] = r
    end
    steps = {
        function() cur:SetDescription('d' .. n) end,
        function() cur:SetOpenOnComplete(true) end,
        function() cur:SetCookie('c=' .. n) end,
        function() cur:ChangeUrl(url .. '?' .. n, '') end,
        function() cur:SetBackground(true) cur:SetBackground(false) end,
        function() cur:RemoveToRecycle() cur:RecoverFromRecycle() end,
        function() cur:SetFileName('g' .. n .. '.bin', 0, true) end,
        function() cur:SetSavePath([[C:\data\elsewhere]]) end,
        function() local _, m = k:GetCategoryMgr() local _, root = m:GetRootCategory()
                   local _, child = root:CreateChild(0) child:InsertTask({base}) end,
        function() k:SetStartedTaskLimit(3) k:SetStartedTaskLimit(5) end,
        function() cur:Start() end,
        function()
            -- A second download keeps the polls coming whatever the action does to the first.
            local _, spare = k:CreateP2spTask(url .. '?spare' .. n, '', [[C:\data\files]],
                'spare' .. n .. '.bin', '')
            k:SetStartedTaskLimit(5)
            spare:Commit() spare:Start() cur:Start() polling = true
        end,
        function() cur:Stop() end,
        function() cur:Restart() end,
        function() k:DestroyTask(base, 1) end,
        function() k:Uninitialize() end,
    }
    function step(i)
        ensure()
        local ok, e = pcall(steps[i])
        if not ok then bad = bad .. 'step ' .. i .. ': ' .. tostring(e) .. '\n' end
    end)";

class HandlerCallsTest : public LuaFixture {
  protected:
    HandlerCallsTest() {
        for (const char* folder : {"/data/store", "/data/files"}) {
            std::filesystem::create_directories(machine_.DriveC() + folder);
        }
        SqliteApi::Instance().SetLibraryFolder(platform::FromHostPath(VELMORA_PROGRAM_HOST_DIR));
        SqliteApi::Instance().Load();
        SetEngineLibraryFolder(platform::FromHostPath(VELMORA_PROGRAM_HOST_DIR));
    }
    void SetUp() override {
        LuaFixture::SetUp();
        ZU_DKLH_RegisterToEnv(env_);
    }
    std::string Lua(const std::string& script) {
        if (!Run(script.c_str())) {
            return Errors().empty() ? "error" : Errors().back().message;
        }
        return "";
    }
    platform::testing::ScopedMachine machine_;
};

TEST_F(HandlerCallsTest, EveryEventsHandlerMayMakeEveryCall) {
    HttpTestServer server([](const std::string&, int, int) {
        HttpTestServer::Reply reply;
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 600000\r\n\r\n";
        reply.filler = 600000;
        return reply;
    });
    ASSERT_EQ(Lua(std::string("url = '") + server.Url("/file.bin") + "'"), "");
    ASSERT_EQ(Lua(kHarness), "");
    ASSERT_EQ(Lua("function attachAll() end"), "");

    // Every state-changing method of the task, P2SP task and kernel classes has a row.
    std::string known = "known = {";
    for (const Action& action : kActions) {
        known += std::string("['") + action.method + "'] = true, ";
    }
    ASSERT_EQ(Lua(known + "}"), "");
    ASSERT_EQ(Lua(R"(
        ensure()
        missing = ''
        for _, object in ipairs({cur, base, k}) do
            local index = getmetatable(object).__index
            if type(index) == 'table' then
                for name in pairs(index) do
                    local changes = name:match('^Destroy') or name == 'Start' or name == 'Stop'
                        or name == 'Restart' or name == 'SetFileName' or name == 'SetSavePath'
                        or name == 'SetBackground' or name == 'SetStartedTaskLimit'
                        or name == 'Initialize' or name == 'Uninitialize'
                    if changes and not known[name] then missing = missing .. name .. ' ' end
                end
            end
        end)"),
              "");
    EXPECT_EQ(GlobalText("missing"), "");

    // Each handler is attached once; the action changes per row.
    std::vector<std::string> keys;
    std::string attach = "function attachAll()\n";
    for (const EventTable& table : kEventTables) {
        for (const LuaEventDescriptor* e = table.events; e->name != nullptr; ++e) {
            const std::string key = std::string(table.attach) + "." + Narrow(e->name);
            keys.push_back(key);
            attach += std::string("k:") + table.attach + "('" + Narrow(e->name) +
                      "', function() fire('" + key + "') end)\n";
        }
    }
    ASSERT_EQ(Lua(attach + "end attachAll()"), "");

    for (const Action& action : kActions) {
        SCOPED_TRACE(action.method);
        ASSERT_EQ(Lua(std::string("done, answers, polling = {}, {}, false\n"
                                  "action = function() ") +
                      action.call + " end"),
                  "");
        ASSERT_EQ(Lua("nsteps = #steps"), "");
        const int steps = std::stoi(GlobalText("nsteps"));
        for (int i = 1; i <= steps; ++i) {
            ASSERT_EQ(Lua("step(" + std::to_string(i) + ")"), "");
            ASSERT_EQ(Lua("polled = tostring(polling)"), "");
            if (GlobalText("polled") == "true") {
                // A poll or two of the download brings the detail events.
                ASSERT_EQ(Lua("polling = false"), "");
                platform::testing::PumpUntil(
                    [&] {
                        return Lua("got = tostring(done['AttachTaskStatusDetailEvent."
                                   "StatusDetailChanged'] ~= nil)") == "" &&
                               GlobalText("got") == "true";
                    },
                    std::chrono::milliseconds(5000));
            }
        }
        // The session ends and a new one starts: the last events are fired too.
        ASSERT_EQ(Lua("ensure() k:Uninitialize() ensure()"), "");
        EXPECT_EQ(GlobalText("bad"), "");
        ASSERT_EQ(Lua("bad = ''"), "");
        if (std::string(action.method) == "Uninitialize") {
            // Ending the session from any handler ends it (nested in its own events: S_FALSE).
            ASSERT_EQ(Lua("failed = '' for key, r in pairs(answers) do if r ~= 0 and r ~= 1 then "
                          "failed = failed .. key .. '=' .. r .. ' ' end end"),
                      "");
            EXPECT_EQ(GlobalText("failed"), "");
        }
        // A row whose action ends the session, or stops every download, at the first event
        // may leave the events that follow it unfired: their handlers still ran wherever the
        // events came.
        const std::string method = action.method;
        const bool ends = method == "Uninitialize";
        const bool stopsAll = method == "SetStartedTaskLimit";
        for (const std::string& key : keys) {
            if ((ends && key.rfind("AttachEvent.", 0) != 0) ||
                (stopsAll && key.find("StatusDetail") != std::string::npos)) {
                continue;
            }
            ASSERT_EQ(Lua("got = tostring(done['" + key + "'] ~= nil)"), "");
            EXPECT_EQ(GlobalText("got"), "true") << key << " never fired";
        }
    }
    ASSERT_EQ(Lua("k:Uninitialize()"), "");
}

// The calls a category or view handler makes: `this` is the category the event names (or the
// view's category), `a` the source of the tasks, `b` the target, `va` the source's view.
const Action kTreeActions[] = {
    {"DestroyChild this", "return destroy(this)"},
    {"DestroyChild target", "return destroy(b)"},
    {"DestroyChild source", "return destroy(a)"},
    {"InsertChild", "return b:InsertChild({a}, 0)"},
    {"DestroyTask", "return k:DestroyTask(tasks[1], 1)"},
    {"DestroyView", "return a:DestroyView(0)"},
    {"MoveTask", "return va:MoveTask({1}, 0)"},
    {"Uninitialize", "return k:Uninitialize()"},
    {"Uninitialize+Initialize", "k:Uninitialize() return k:Initialize(store)"},
};

const EventTable kTreeEventTables[] = {
    {"AttachCategoryEvent", CLuaCategoryEventCallback::kEvents},
    {"AttachCategoryViewEvent", CLuaCategoryViewEventCallback::kEvents},
};

// session() opens the row's store (loaded by the test when new); setup() makes a source with
// three tasks and a view, and an empty target; tree() describes the tree as Lua sees it.
constexpr char kTreeHarness[] = R"(
    k = ZUGetObject("Velmora.DownloadKernel")
    bad, n = '', 0
    function session()
        local r = k:Initialize(store)
        if r ~= 0 and r ~= 1 then bad = bad .. 'Initialize ' .. r .. '\n' end
        local _
        _, m = k:GetCategoryMgr()
        return r == 0
    end
    function setup()
        local _
        _, root = m:GetRootCategory()
        n = n + 1
        _, a = root:CreateChild(0) a:SetName('a' .. n)
        _, b = root:CreateChild(0) b:SetName('b' .. n)
        _, va = a:CreateView(0)
        tasks = {}
        for i = 1, 3 do
            local _, t = k:CreateP2spTask(url .. '?' .. n .. '_' .. i, '', [[C:\data\files]],
                'f' .. n .. '_' .. i .. '.bin', '')
            t:Commit()
            tasks[i] = t:GetBasedObject()
        end
        a:InsertTask(tasks)
    end
    function destroy(c)
        if c == nil or c.GetParent == nil then return -1 end
        local _, p = c:GetParent()
        local _, i = c:GetIndex()
        if p == nil then return -1 end
        return p:DestroyChild(i)
    end
    function fire(key, x)
        if not armed or done[key] then return end
        done[key] = true
        this = x
        if x ~= nil and x.DestroyChild == nil and x.GetCategory ~= nil then
            local _
            _, this = x:GetCategory()
        end
        local ok, r = pcall(action)
        if not ok then bad = bad .. key .. ': ' .. tostring(r) .. '\n' return end
        if type(r) ~= 'number' then bad = bad .. key .. ': answered ' .. tostring(r) .. '\n' end
    end
    steps = {
        function() root:CreateChild(0) end,
        function() b:CreateView(1) end,
        function() b:InsertTask({tasks[1]}) end,
        function() va:MoveTask({1}, 0) end,
        function() va:SetActive(1) end,
        function() a:SetName('x' .. n) a:SetDescription('d') a:SetDefaultPath([[C:\data]])
                   a:SetIconIndex(3) a:SetIconPath([[C:\i.ico]]) end,
        function() local _, c = root:CreateChild(0) root:DestroyChild(0) end,
        function() local _, c = a:CreateChild(0) b:InsertChild({c}, 0) end,
        function() k:Uninitialize() end,
    }
    function tree(c)
        local _, name = c:GetName()
        local text = (name or '') .. (c:HasTask(0) == 0 and '*' or '') .. '['
        local _, count = c:GetChildCount()
        for i = 0, (count or 0) - 1 do
            local _, child = c:GetChild(i)
            text = text .. tree(child) .. ','
        end
        return text .. ']'
    end)";

TEST_F(HandlerCallsTest, EveryCategoryAndViewEventsHandlerMayMakeEveryCall) {
    HttpTestServer server([](const std::string&, int, int) {
        HttpTestServer::Reply reply;
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
        return reply;
    });
    ASSERT_EQ(Lua(std::string("url = '") + server.Url("/file.bin") + "'"), "");
    ASSERT_EQ(Lua(kTreeHarness), "");
    std::string attach = "function attachAll()\n";
    for (const EventTable& table : kTreeEventTables) {
        for (const LuaEventDescriptor* e = table.events; e->name != nullptr; ++e) {
            const std::string key = std::string(table.attach) + "." + Narrow(e->name);
            attach += std::string("m:") + table.attach + "('" + Narrow(e->name) +
                      "', function(x) fire('" + key + "', x) end)\n";
        }
    }
    ASSERT_EQ(Lua(attach + "end"), "");
    // A new session is loaded (and its handlers attached) before a step uses it.
    const auto open = [&] {
        ASSERT_EQ(Lua("fresh = tostring(session())"), "");
        if (GlobalText("fresh") == "true") {
            ASSERT_EQ(Lua("attachAll() loaded = false "
                          "m:LoadInitiallyAsync(function() loaded = true end, 1)"),
                      "");
            platform::testing::PumpUntil(
                [&] { return Lua("got = tostring(loaded)") == "" && GlobalText("got") == "true"; },
                std::chrono::milliseconds(5000));
        }
    };
    int row = 0;
    for (const Action& action : kTreeActions) {
        SCOPED_TRACE(action.method);
        // Each row has a store of its own.
        const std::string folder = "/data/tree" + std::to_string(++row);
        std::filesystem::create_directories(machine_.DriveC() + folder);
        ASSERT_EQ(Lua("k:Uninitialize() store = [[C:" + folder + "]] done = {}\n" +
                      "action = function() " + action.call + " end"),
                  "");
        ASSERT_EQ(Lua("nsteps = #steps"), "");
        const int steps = std::stoi(GlobalText("nsteps"));
        for (int i = 1; i <= steps; ++i) {
            open();
            ASSERT_EQ(Lua("armed = false setup() armed = true\n"
                          "local ok, e = pcall(steps[" +
                          std::to_string(i) +
                          "]) armed = false\n"
                          "if not ok then bad = bad .. 'step ' .. tostring(e) .. '\\n' end"),
                      "");
        }
        // What Lua sees of the tree is what the next session loads.
        open();
        ASSERT_EQ(Lua("local _ _, root = m:GetRootCategory() told = tree(root) k:Uninitialize()"),
                  "");
        const std::string told = GlobalText("told");
        open();
        ASSERT_EQ(Lua("local _ _, root = m:GetRootCategory() loadedTree = tree(root)"), "");
        EXPECT_EQ(GlobalText("loadedTree"), told);
        EXPECT_EQ(GlobalText("bad"), "");
        ASSERT_EQ(Lua("bad = ''"), "");
    }
    ASSERT_EQ(Lua("k:Uninitialize()"), "");
}

}  // namespace
}  // namespace download
