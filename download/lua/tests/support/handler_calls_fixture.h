// The fixture of the handler-calls tables: the real manager, the engine stand-in beside the
// program and a Lua state that drives them, with the binding's own event tables.
#pragma once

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
#include "download/lua/tests/support/real_manager_fixture.h"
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

inline std::string Narrow(const wchar_t* text) {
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
        -- Each step drives a task of its own, whatever the action did to the one before. An
        -- action that ends the session from the Initialized handler leaves none open: the
        -- task is made in the session opened after it.
        local r
        for attempt = 1, 2 do
            r = k:Initialize([[C:\data\store]])
            if r == 0 then
                attachAll()
                k:InitializeDownloadInterface()
            elseif r ~= 1 and attempt == 2 then
                -- (The first answers a failure when the action ended its session.)
                bad = bad .. 'Initialize ' .. r .. '\n'
            end
            n = n + 1
            r, cur = k:CreateP2spTask(url, '', [[C:\data\files]], 'f' .. n .. '.bin', '')
            if r == 0 then break end
        end
        if r ~= 0 then bad = bad .. 'create ' .. r .. '\n' return end
        do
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

class HandlerCallsTest : public testing::RealManagerFixture {
  protected:
    HandlerCallsTest() : RealManagerFixture({"/data/store", "/data/files"}) {}
    std::string Lua(const std::string& script) {
        if (!Run(script.c_str())) {
            return Errors().empty() ? "error" : Errors().back().message;
        }
        return "";
    }
};
}  // namespace
}  // namespace download
