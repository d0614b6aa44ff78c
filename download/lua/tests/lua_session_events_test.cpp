// An event belongs to the session it was raised in. When a handler ends that session (or ends
// it and opens another), the functions after it never hear the stale event, whichever object
// fired it, and the call that fired it answers for the session in place when it returns. Every
// method of a subset filter or a view description of an ended session answers a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/real_manager_fixture.h"

namespace download {
namespace {

class SessionEventsTest : public testing::RealManagerFixture {
  protected:
    SessionEventsTest() : RealManagerFixture({"/data/one", "/data/two", "/data/files"}) {}

    bool Lua(const std::string& script) {
        const bool ran = Run(script.c_str());
        for (const auto& error : Errors()) {
            ADD_FAILURE() << error.message;
        }
        return ran;
    }
};

// One event of each firer (the kernel's lifecycle and property events, the category manager's,
// a task's and a view's), heard by two functions: the first to run ends the session (or ends it
// and opens folder two).
struct Firing {
    const char* name;
    const char* attach;
    // Lua: makes the event fire; `answer` takes the answer of the call that fired it when the
    // row checks it.
    const char* fire;
    // How often the other function may hear the event (and what follows) after the first one
    // ended the session, and after it switched to folder two (whose own events it hears).
    int heardAfterEnd;
    int heardAfterSwitch;
    // Whether the firing call answers a failure after the end, and after the switch
    // (-1: not checked).
    int failsAfterEnd;
    int failsAfterSwitch;
    // Whether the switch opens folder two (the close's own events refuse it).
    bool switchOpens = true;
};
const Firing kFirings[] = {
    {"kernel Initialized", "k:AttachEvent('Initialized', f)", "answer = k:Initialize(one)", 0, 2, 1,
     1},
    {"category manager Initialized", "cm:AttachCategoryMgrEvent('Initialized', f)",
     "answer = k:Initialize(one)", 0, 2, 1, 1},
    // Ending from Uninitialized ends nothing: the other function hears it.
    {"kernel Uninitialized", "k:AttachEvent('Uninitialized', f)",
     "k:Initialize(one) answer = k:Uninitialize()", 1, 0, 0, 1},
    {"kernel Uninitializing", "k:AttachEvent('Uninitializing', f)",
     "k:Initialize(one) answer = k:Uninitialize()", 1, 1, 0, 0, false},
    {"kernel PropertyChanged", "k:AttachEvent('PropertyChanged', f)",
     "k:Initialize(one) k:SetDownloadSpeedLimit(1000)", 0, 0, -1, -1},
    {"task StatusChanged", "k:AttachTaskEvent('StatusChanged', f)", R"(
        k:Initialize(one)
        local _, t = k:CreateP2spTask('http://127.0.0.1:9/a', '', files, 'a.bin', '')
        t:Commit() t:Start())",
     0, 0, -1, -1},
    {"view TaskSorted", "cm:AttachCategoryViewEvent('TaskSorted', f)", R"(
        k:Initialize(one)
        sorted = nil
        cm:LoadInitiallyAsync(function()
            local _, root = cm:GetRootCategory()
            local _, c = root:CreateChild(0)
            local _, v = c:CreateView(0)
            v:SortTaskAsync({1}, function() sorted = true end, 1)
        end, 1))",
     0, 0, -1, -1},
};

const char* const kActs[] = {"end", "switch"};

TEST_F(SessionEventsTest, NoFunctionHearsAnEventOfAnEndedSession) {
    for (const Firing& firing : kFirings) {
        for (const char* act : kActs) {
            const bool switching = std::string(act) == "switch";
            SCOPED_TRACE(std::string(firing.name) + " / " + act);
            ASSERT_TRUE(Lua(std::string(R"(
                k = ZUGetObject("Velmora.DownloadKernel")
                _, cm = k:GetCategoryMgr()
                one, two, files = [[C:\data\one]], [[C:\data\two]], [[C:\data\files]]
                armed, heard, answer, sorted, fired = false, 0, nil, nil, nil
                row = (row or 0) + 1
                function hear(mine)
                    if mine ~= row then
                        return
                    end
                    if armed then
                        armed = false
                        fired = true
                        k:Uninitialize())") +
                            (switching ? " k:Initialize(two)" : "") + R"(
                    else
                        heard = heard + 1
                    end
                end
                local mine = row
                f = function() hear(mine) end
                )" + firing.attach +
                            R"(
                f = function() hear(mine) end
                )" + firing.attach +
                            R"(
                armed = true)"));
            ASSERT_TRUE(Lua(firing.fire));
            // A status change may come from a later poll: the armed function has heard it.
            ASSERT_TRUE(PumpUntilSet("fired"));
            if (std::string(firing.name) == "view TaskSorted") {
                ASSERT_TRUE(PumpUntilSet("sorted"));
            }
            ASSERT_TRUE(Lua("result = tostring(heard) .. ' ' .. tostring(armed)"));
            const int heard = switching ? firing.heardAfterSwitch : firing.heardAfterEnd;
            EXPECT_EQ(GlobalText("result"), std::to_string(heard) + " false");
            const int fails = switching ? firing.failsAfterSwitch : firing.failsAfterEnd;
            if (fails >= 0) {
                ASSERT_TRUE(Lua("result = tostring(answer ~= nil and answer < 0)"));
                EXPECT_EQ(GlobalText("result"), fails != 0 ? "true" : "false");
            }
            // The session in place is the one the handler left.
            ASSERT_TRUE(
                Lua("local r, path = k:GetStoragePath() result = r >= 0 and path or 'none'"));
            EXPECT_EQ(GlobalText("result"),
                      switching && firing.switchOpens ? "C:\\data\\two" : "none");
            ASSERT_TRUE(Lua("armed = false k:Uninitialize()"));
        }
    }
}

// Uninitialize then Initialize, at the top and from a handler of each firer's event while the
// session is open (and of an operation's completion): the close is told whole, in the same
// order, before the next session opens.
TEST_F(SessionEventsTest, TheCloseIsToldWholeBeforeTheNextSessionOpens) {
    struct Place {
        const char* name;
        const char* attach;
        const char* fire;
    };
    std::vector<Place> places = {
        {"top", "", "k:Initialize(one) f()"},
        {"LoadTask Complete", "", "k:Initialize(one) k:LoadTask({Complete = f}, 1)"},
        {"subset filter Complete", "", R"(
            k:Initialize(one)
            cm:LoadInitiallyAsync(function()
                local _, root = cm:GetRootCategory()
                local _, c = root:CreateChild(0)
                local _, v = c:CreateView(0)
                local _, filter = v:CreateSubsetFilter(0, 'x')
                filter:FilterAsync(f, 1)
            end, 1))"},
    };
    for (const Firing& firing : kFirings) {
        // The close's own events refuse a new session.
        if (std::string(firing.fire).find("Uninitialize") == std::string::npos) {
            places.push_back({firing.name, firing.attach, firing.fire});
        }
    }
    for (const Place& place : places) {
        SCOPED_TRACE(place.name);
        ASSERT_TRUE(Lua(std::string(R"(
            k = ZUGetObject("Velmora.DownloadKernel")
            _, cm = k:GetCategoryMgr()
            one, two, files = [[C:\data\one]], [[C:\data\two]], [[C:\data\files]]
            row = (row or 0) + 1
            local mine = row
            armed, log = true, {}
            for _, e in ipairs({'Initialized', 'Uninitializing', 'Uninitialized'}) do
                k:AttachEvent(e, function() if mine == row then log[#log + 1] = 'K.' .. e end end)
                cm:AttachCategoryMgrEvent(e, function()
                    if mine == row then log[#log + 1] = 'M.' .. e end
                end)
            end
            f = function()
                if mine ~= row or not armed then
                    return
                end
                armed, log = false, {}
                local answer = k:Uninitialize()
                log[#log + 1] = '<uninit ' .. answer .. '>'
                k:Initialize(two)
                cycled = true
            end
            cycled = nil
            )") + place.attach +
                        "\n" + place.fire));
        ASSERT_TRUE(PumpUntilSet("cycled"));
        ASSERT_TRUE(platform::testing::PumpUntil(
            [&] {
                return Lua("got = table.concat(log, ' ')") &&
                       GlobalText("got").find("K.Initialized") != std::string::npos;
            },
            std::chrono::milliseconds(10000)));
        EXPECT_EQ(GlobalText("got"),
                  "K.Uninitializing M.Uninitializing M.Uninitialized K.Uninitialized <uninit 0> "
                  "M.Initialized K.Initialized");
        ASSERT_TRUE(Lua("row = row + 1 k:Uninitialize()"));
    }
}

// Every method of the classes' method tables, on a subset filter, a view description and a
// description's filter made in a session that has ended since (and another is open).
TEST_F(SessionEventsTest, FiltersAndDescriptionsOfAnEndedSessionFail) {
    ASSERT_TRUE(Lua(R"(
        k = ZUGetObject("Velmora.DownloadKernel")
        bad, made = '', false
        k:Initialize([[C:\data\one]])
        _, cm = k:GetCategoryMgr()
        cm:LoadInitiallyAsync(function()
            local _, root = cm:GetRootCategory()
            local _, c = root:CreateChild(0)
            local _, v = c:CreateView(0)
            _, filter = v:CreateSubsetFilter(0, 'x')
            _, description = cm:CreateCategoryViewDescription()
            _, filter2 = description:CreateSubsetFilter(0, 'x')
            made = true
        end, 1))"));
    ASSERT_TRUE(PumpUntilSet("filter2"));
    ASSERT_TRUE(Lua(R"(
        k:Uninitialize()
        k:Initialize([[C:\data\two]])
        local args = {
            FilterAsync = {function() end, 1},
            UnionSubset = {'self'},
            GetTaskViewIndex = {0},
            SetViewId = {1}, SetCategoryId = {1}, SetViewType = {1},
            SetCategoryUserName = {'x'},
            CreateSubsetFilter = {0, 'x'},
        }
        called = 0
        for name, object in pairs({filter = filter, description = description, filter2 = filter2}) do
            local index = getmetatable(object).__index
            for method, fn in pairs(type(index) == 'table' and index or {}) do
                if type(fn) == 'function' and not method:match('^__') then
                    local list = {}
                    for i, a in ipairs(args[method] or {}) do list[i] = a == 'self' and object or a end
                    if name == 'filter2' and method == 'FilterAsync' then
                        list = {0, function() end, 1}
                    end
                    local r = fn(object, (table.unpack or unpack)(list))
                    called = called + 1
                    -- Nothing at all (the binding's own refusal) or a failure code.
                    if r ~= nil and (type(r) ~= 'number' or r >= 0) then
                        bad = bad .. name .. ':' .. method .. ' answered ' .. tostring(r) .. '\n'
                    end
                end
            end
        end
        k:Uninitialize()
        got = bad)"));
    EXPECT_EQ(GlobalText("got"), "");
    ASSERT_TRUE(Lua("result = tostring(called > 12)"));
    EXPECT_EQ(GlobalText("result"), "true");
}

}  // namespace
}  // namespace download
