// The Lua classes over the real download manager on a fresh machine folder: a category tree
// with views, tasks read back, sorted, selected and filtered through the views, enumerators,
// a storage transaction and URL records, from initialisation to shut-down. LeakSanitizer
// sees what the array-returning methods would lose over many calls.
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
#include "support/lua_show.h"
#include "support/real_manager_fixture.h"

namespace download {
namespace {

// Lua helpers besides show and expect: names(tasks) gives the tasks' names.
constexpr char kHelpers[] = R"(
    function names(tasks)
        local list = {}
        for i = 1, #(tasks or {}) do list[i] = select(2, tasks[i]:GetName()) or '?' end
        return table.concat(list, ' ')
    end)";

// Fixture for these real-manager tests: show, expect and the names helper are defined in the Lua
// state before any test body, so every Stage can check its results through expect and build
// comparable strings.
class RealCoreTest : public testing::RealManagerFixture {
  protected:
    // The helpers run in order, and a fatal failure in any of them ends SetUp, so a test body
    // never runs without expect or names defined.
    void SetUp() override {
        RealManagerFixture::SetUp();
        ASSERT_TRUE(Run(testing::kLuaShow));
        ASSERT_TRUE(Run(testing::kLuaExpect));
        ASSERT_TRUE(Run(kHelpers));
    }
};

// Walks one session from Initialize to Uninitialize. Later stages read Lua globals (m, root,
// music, all, filter, url) that earlier stages set, so the stages must run in this order.
TEST_F(RealCoreTest, ATreeOfCategoriesAndViewsFromInitialisationToShutDown) {
    // The load handler receives hr and cookie, so `loaded` becomes "0,31" only when the tree
    // loaded successfully and handed back the cookie 31 it was given.
    Stage(R"(
        k = ZUGetObject("Velmora.DownloadKernel")
        expect('Initialize', k:Initialize([[C:\data]]), 0)
        r, m = k:GetCategoryMgr()
        expect('GetCategoryMgr', r, 0)
        expect('LoadInitiallyAsync', m:LoadInitiallyAsync(function(mgr, hr, cookie)
            loaded = show(hr, cookie)
        end, 31), 0))");
    // GetRootCategory and CreateChild in the next stage need the tree loaded, so the message loop
    // is pumped until the load handler has set `loaded`.
    ASSERT_TRUE(PumpUntilSet("loaded"));
    EXPECT_EQ(GlobalText("loaded"), "0,31");

    // A category with a child and views of types 0 and 1; two tasks committed into it.
    Stage(R"(
        r, root = m:GetRootCategory()
        expect('GetRootCategory', r, 0)
        r, music = root:CreateChild(0)
        expect('CreateChild', r, 0)
        expect('SetName', music:SetName('Music'), 0)
        r, live = music:CreateChild(0)
        expect('CreateChild live', r, 0)
        live:SetName('Live')
        expect('child count', show(music:GetChildCount()), '0,1')
        r, all = music:CreateView(0)
        expect('CreateView 0', r, 0)
        r, running = music:CreateView(1)
        expect('CreateView 1', r, 0)
        expect('GetType', show(running:GetType()), '0,1')
        tasks = {}
        for i, name in ipairs({'beta.bin', 'alpha.bin', 'gamma.iso'}) do
            local code, task = k:CreateP2spTask('http://127.0.0.1:9/' .. name, '',
                [[C:\data\files]], name, '')
            expect('CreateP2spTask ' .. name, code, 0)
            expect('Commit ' .. name, task:Commit(), 0)
            -- Arrays of tasks take Task objects: the P2SP task gives its base object.
            tasks[i] = task:GetBasedObject()
        end
        expect('InsertTask', music:InsertTask(tasks), 0)
        placed = tostring(select(2, all:GetTaskCount()) == 3))");

    // Read back through the view, sorted by name, selected and filtered by name.
    if (GlobalText("placed") == "true") {
        // Runs only when the view reported all three tasks; otherwise the sort, selection and
        // filter checks would all fail on a short list, and a single failure is reported instead.
        Stage(R"(
            expect('HasTask', music:HasTask(), 0)
            r, listed = all:GetAllTask()
            expect('view GetAllTask', show(r, #(listed or {})), '0,3')
            expect('SortTaskAsync', all:SortTaskAsync({1}, function(view, hr, cookie)
                sorted = show(hr, cookie)
            end, 5), 0))");
        // Sorting is asynchronous: the handler sets `sorted` only once the sort completes, and the
        // new order is read only after that.
        ASSERT_TRUE(PumpUntilSet("sorted"));
        EXPECT_EQ(GlobalText("sorted"), "0,5");
        // Sort key 1 orders by name, so beta, alpha, gamma become alpha, beta, gamma: GetTask(1)
        // is beta.bin, its index is 1, and the selection holds indices 0 and 2.
        Stage(R"(
            expect('sort property', show(all:GetTaskSortProperty()), '0,{1}')
            r, listed = all:GetAllTask()
            expect('sorted names', names(listed), 'alpha.bin beta.bin gamma.iso')
            r, second = all:GetTask(1)
            expect('GetTask', select(2, second:GetName()), 'beta.bin')
            expect('GetTaskIndex', show(all:GetTaskIndex(second)), '0,1')
            expect('SelectTask', all:SelectTask(1, {0, 2}), 0)
            expect('GetTaskSelected', show(all:GetTaskSelected()), '0,{0 2}')
            r, filter = all:CreateSubsetFilter(0, 'gamma')
            expect('CreateSubsetFilter', r, 0)
            expect('FilterAsync', filter:FilterAsync(function(f, hr, cookie)
                filtered = show(hr, cookie)
            end, 9), 0))");
        // The filter completes asynchronously like the sort, and "0,9" means success with the
        // cookie 9 passed to FilterAsync.
        ASSERT_TRUE(PumpUntilSet("filtered"));
        EXPECT_EQ(GlobalText("filtered"), "0,9");
        // Filtering by 'gamma' leaves gamma.iso alone. Over three tasks, a first Next(2) returns 2
        // with 0; a second Next(2) finds only 1 left and answers the end code with that one item.
        // Reset rewinds the walk, so the Clone made after it returns all three.
        Stage(R"(
            expect('filter count', show(filter:GetTaskCount()), '0,1')
            r, found = filter:EnumTask()
            r, items = found:Next(5)
            expect('filter tasks', names(items), 'gamma.iso')
            r, e = all:EnumTask(false)
            r, items = e:Next(2)
            expect('Next 2', show(r, #items), '0,2')
            r, items = e:Next(2)
            -- A short fetch ends the walk with the enumerators' end code, 0x84010001.
            expect('Next rest', show(r, #(items or {})), '-2080309247,1')
            expect('Reset', e:Reset(), 0)
            r, copy = e:Clone()
            r, items = copy:Next(3)
            expect('clone', names(items), 'alpha.bin beta.bin gamma.iso'))");
    } else {
        // Reports the failure instead of aborting, so the enumerator, transaction and URL stages
        // below still run.
        ADD_FAILURE() << "the view does not hold the inserted tasks";
    }

    // The tree's enumerators, a transaction and the URL records.
    Stage(R"(
        r, children = music:EnumChild()
        r, items = children:Next(1)
        expect('EnumChild', select(2, items[1]:GetName()), 'Live')
        r, views = music:EnumView()
        r, items = views:Next(4)
        expect('EnumView', #(items or {}), 3)  -- type 2 comes with every new category
        r, tx = k:CreateStorageTransaction()
        expect('CreateStorageTransaction', r, 0)
        expect('Begin', tx:Begin(), 0)
        expect('IsBegun', tx:IsBegun(), 0)
        expect('Commit', tx:Commit(), 0)
        r, url = k:ParseUrl('http://user:pw@example.test:8080/dir/file.zip')
        parsed = tostring(r == 0))");
    // URL records need the URL library, which this program may not find.
    if (GlobalText("parsed") == "true") {
        // The parsed URL splits into schema, host, port and path; the same parts, plus user and
        // password, set on a setting object are joined by MakeUrl back into the original string.
        Stage(R"(
        expect('parts', show(select(2, url:GetSchema()), select(2, url:GetHostName()),
                             select(2, url:GetPort()), select(2, url:GetPath())),
               'http,example.test,8080,/dir/file.zip')
        r, setting = k:CreateUrlInfoSetting()
        setting:SetSchema('http')
        setting:SetHostName('example.test')
        setting:SetPort(8080)
        setting:SetPath('/dir/file.zip')
        setting:SetUser('user')
        setting:SetPassword('pw')
        expect('MakeUrl', show(k:MakeUrl(setting:GetBasedObject())),
               '0,http://user:pw@example.test:8080/dir/file.zip'))");
    } else {
        // As with the view above, the failure is recorded and the remaining stages still run.
        ADD_FAILURE() << "the URL library did not load";
    }

    // The array-returning methods many times over: nothing is lost.
    Stage(R"(
        local function counted(r, got) return show(r, #(got or {})) end
        local want = {show(m:GetNecessaryCategoryViewType()), counted(all:GetAllTask()),
                      show(all:GetTaskSelected()), show(all:GetTaskSortProperty())}
        local sameViews, sameAll, sameSelected, sameSort = 0, 0, 0, 0
        for i = 1, 1000 do
            if show(m:GetNecessaryCategoryViewType()) == want[1] then
                sameViews = sameViews + 1
            end
            if counted(all:GetAllTask()) == want[2] then sameAll = sameAll + 1 end
            if show(all:GetTaskSelected()) == want[3] then sameSelected = sameSelected + 1 end
            if show(all:GetTaskSortProperty()) == want[4] then sameSort = sameSort + 1 end
        end
        expect('repeated', show(sameViews, sameAll, sameSelected, sameSort),
               '1000,1000,1000,1000')
        collectgarbage() collectgarbage())");

    // Every global that held a session object is cleared and collected twice before Uninitialize,
    // so those objects are released while the session is still open.
    Stage(R"(
        tasks, listed, inCategory, second, filter, found, items, e, copy = nil
        children, views, tx, url, setting, all, running, music, live, root = nil
        collectgarbage() collectgarbage()
        expect('Uninitialize', k:Uninitialize(), 0))");
}

// Two sessions on one folder. The first creates a, b and c, moves b and c under a and sorts a's
// view. The second reloads the tree and checks that the move and the sort keys were kept.
TEST_F(RealCoreTest, InsertedChildrenReachLuaAndSortKeysSurviveARestart) {
    // Initialises the manager and loads the tree; `child(parent, name)` finds a child.
    constexpr char kOpen[] = R"(
        loaded = nil
        k = ZUGetObject("Velmora.DownloadKernel")
        expect('Initialize', k:Initialize([[C:\data]]), 0)
        r, m = k:GetCategoryMgr()
        expect('LoadInitiallyAsync', m:LoadInitiallyAsync(function() loaded = true end, 1), 0)
        function child(parent, name)
            local r, n = parent:GetChildCount()
            for i = 0, (n or 0) - 1 do
                local r, c = parent:GetChild(i)
                if select(2, c:GetName()) == name then return c end
            end
        end)";
    // kOpen is staged once per session; it resets `loaded` first, so each pump waits for that
    // session's own load and not the previous one's.
    Stage(kOpen);
    ASSERT_TRUE(PumpUntilSet("loaded"));
    // The ChildInserted handler runs before InsertChild returns, because `inserted` is checked
    // straight after the call. It is detached by its cookie so it does not fire again later.
    Stage(R"(
        r, root = m:GetRootCategory()
        made = {}
        for _, name in ipairs({'a', 'b', 'c'}) do
            r, made[name] = root:CreateChild(0)
            expect('CreateChild ' .. name, r, 0)
            made[name]:SetName(name)
        end
        r, cookie = m:AttachCategoryEvent('ChildInserted', function(parent, children)
            local list = {}
            for i = 1, #(children or {}) do list[i] = select(2, children[i]:GetName()) end
            inserted = select(2, parent:GetName()) .. ':' .. table.concat(list, ' ')
        end)
        expect('AttachCategoryEvent', r, 0)
        expect('InsertChild', made.a:InsertChild({made.b, made.c}, 0), 0)
        expect('ChildInserted', inserted, 'a:b c')
        m:DetachCategoryEvent(cookie)
        r, view = made.a:CreateView(0)
        expect('CreateView', r, 0)
        expect('SortTaskAsync', view:SortTaskAsync({1, 0x85}, function() sorted = true end, 2), 0))");
    // Waits for the sort to complete before the session is closed, so the keys it set are in place
    // at the close.
    ASSERT_TRUE(PumpUntilSet("sorted"));
    // References are dropped and collected before Uninitialize, as at the end of the first test.
    Stage(R"(
        made, root, view = nil
        collectgarbage() collectgarbage()
        expect('Uninitialize', k:Uninitialize(), 0))");

    // Opens the same C:\data folder again, so everything checked below must come from what the
    // first session left there.
    Stage(kOpen);
    ASSERT_TRUE(PumpUntilSet("loaded"));
    // A count of 2 under a means the moved b and c were kept. The sort keys read back as {1 133}
    // because the 0x85 given to SortTaskAsync is 133 in decimal.
    Stage(R"(
        r, root = m:GetRootCategory()
        local a = child(root, 'a')
        expect('a', a ~= nil, true)
        if a then
            expect('children kept', show(a:GetChildCount()), '0,2')
            local r, view = a:GetView(0)
            expect('GetView', r, 0)
            expect('sort keys', show(view:GetTaskSortProperty()), '0,{1 133}')
        end
        a, root = nil
        collectgarbage() collectgarbage()
        expect('Uninitialize', k:Uninitialize(), 0))");
}

}  // namespace
}  // namespace download
