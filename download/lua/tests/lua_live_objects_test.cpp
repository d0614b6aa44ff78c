// The objects Lua holds over the real download manager stay the manager's: a task load run
// again in an open session hands back the live tasks; a change that cannot be kept is refused, and
// a list partly refused says so; the derived task class goes wherever a task is taken.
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

// Besides show and expect: open() starts a session on C:\data and
// sets `loaded` once the tree is read; ids(list) gives the sorted ids of a task list;
// viewIds(category) the ids its type-0 view lists.
constexpr char kHelpers[] = R"(
    k = ZUGetObject("Velmora.DownloadKernel")
    function open()
        loaded = nil
        expect('Initialize', k:Initialize([[C:\data]]), 0)
        r, m = k:GetCategoryMgr()
        expect('LoadInitiallyAsync', m:LoadInitiallyAsync(function() loaded = true end, 1), 0)
    end
    function ids(list)
        local out = {}
        for i = 1, #(list or {}) do out[i] = select(2, list[i]:GetId()) end
        table.sort(out)
        return table.concat(out, ' ')
    end
    function viewIds(category)
        local r, view = category:GetView(0)
        if not view then return 'no view' end
        return ids(select(2, view:GetAllTask()))
    end
    function child(name)
        local r, root = m:GetRootCategory()
        local r, n = root:GetChildCount()
        for i = 0, (n or 0) - 1 do
            local r, c = root:GetChild(i)
            if select(2, c:GetName()) == name then return c end
        end
    end
    function newTask(name)
        local r, task = k:CreateP2spTask('http://127.0.0.1:9/' .. name, '', [[C:\data\files]],
                                         name, '')
        expect('CreateP2spTask ' .. name, r, 0)
        expect('Commit ' .. name, task:Commit(), 0)
        return task
    end)";

class LiveObjectsTest : public testing::RealManagerFixture {
  protected:
    void SetUp() override {
        RealManagerFixture::SetUp();
        ASSERT_TRUE(Run(testing::kLuaShow));
        ASSERT_TRUE(Run(testing::kLuaExpect));
        ASSERT_TRUE(Run(kHelpers));
    }
    void Open() {
        Stage("open()");
        ASSERT_TRUE(PumpUntilSet("loaded"));
    }
    void Close() {
        Stage(R"(
            collectgarbage() collectgarbage()
            expect('Uninitialize', k:Uninitialize(), 0))");
    }
};

// A task load asked again while the session is open, from each place a script can ask it.
struct Reload {
    const char* name;
    // Lua run with A (its view `va`), B and the held tasks t1, t2 in A; calls `reload()`
    // itself or arranges for a handler to.
    const char* ask;
};

class TaskLoadAgainTest : public LiveObjectsTest, public ::testing::WithParamInterface<Reload> {};

TEST_P(TaskLoadAgainTest, HandsBackTheLiveTasks) {
    Open();
    Stage(R"(
        r, root = m:GetRootCategory()
        r, A = root:CreateChild(0)
        A:SetName('A')
        r, B = root:CreateChild(1)
        B:SetName('B')
        r, va = A:CreateView(0)
        r, vb = B:CreateView(0)
        t1, t2 = newTask('one.bin'):GetBasedObject(), newTask('two.bin'):GetBasedObject()
        id1, id2 = select(2, t1:GetId()), select(2, t2:GetId())
        expect('InsertTask', A:InsertTask({t1, t2}), 0)
        -- Tasks a row adds to B while the load runs (their ids).
        extra = {}
        function withExtra(...)
            local list = {...}
            for _, id in ipairs(extra) do list[#list + 1] = id end
            table.sort(list)
            return table.concat(list, ' ')
        end
        -- The second load: every task it reports, and its end.
        reported, reloaded, asked = {}, nil, false
        function reload()
            if asked then return end
            asked = true
            expect('LoadTask', k:LoadTask({
                ItemLoaded = function(kernel, cookie, task)
                    reported[#reported + 1] = task
                end,
                Complete = function() reloaded = true end}, 5), 0)
        end)");
    Stage(GetParam().ask);
    ASSERT_TRUE(PumpUntilSet("reloaded"));
    Stage(R"(
        expect('views list each task once', viewIds(A) .. '|' .. viewIds(B),
               id1 .. ' ' .. id2 .. '|' .. withExtra())
        expect('category A', ids(select(2, A:GetAllTask())), id1 .. ' ' .. id2)
        -- A task made while the load ran is reported when its row was read in time.
        local got = ids(reported)
        expect('reported', got == id1 .. ' ' .. id2 or got == withExtra(id1, id2), true)
        -- What the reported and the held objects change, the manager's objects show.
        for i, task in ipairs(reported) do
            task:SetDescription('reported ' .. i)
            local r, own = k:GetTaskFromId(select(2, task:GetId()))
            expect('reported object is live', select(2, own:GetDescription()), 'reported ' .. i)
        end
        expect('held SetDescription', t1:SetDescription('held'), 0)
        expect('held object is live', select(2, select(2, k:GetTaskFromId(id1)):GetDescription()),
               'held')
        expect('move held', B:InsertTask({t1}), 0)
        expect('after the move', viewIds(A) .. '|' .. viewIds(B), id2 .. '|' .. withExtra(id1))
        expect('DestroyTask held', k:DestroyTask(t2, 0), 0)
        expect('after the destroy', viewIds(A) .. '|' .. viewIds(B), '|' .. withExtra(id1))
        t1, t2, reported, A, B, va, vb, root = nil)");
    Close();
    // The next start loads what the session showed last.
    Open();
    Stage(R"(
        again = nil
        expect('LoadTask', k:LoadTask({Complete = function() again = true end}, 6), 0))");
    ASSERT_TRUE(PumpUntilSet("again"));
    Stage(R"(
        local A, B = child('A'), child('B')
        expect('next start', viewIds(A) .. '|' .. viewIds(B), '|' .. withExtra(id1))
        A, B = nil)");
    Close();
}

INSTANTIATE_TEST_SUITE_P(
    Places, TaskLoadAgainTest,
    ::testing::Values(
        Reload{"TopLevel", "reload()"}, Reload{"CategoryTaskInserted", R"(
            m:AttachCategoryEvent('TaskInserted', function() reload() end)
            expect('InsertTask again', A:InsertTask({t2}), 0))"},
        Reload{"ViewTaskInserted", R"(
            m:AttachCategoryViewEvent('TaskInserted', function() reload() end)
            expect('InsertTask again', A:InsertTask({t2}), 0))"},
        Reload{"CurrentCategoryViewChanged", R"(
            m:AttachCategoryMgrEvent('CurrentCategoryViewChanged', function() reload() end)
            expect('SetCurrentCategoryView', m:SetCurrentCategoryView(va), 0))"},
        // The load reads the rows before the move is written and hands them back after it.
        Reload{"MoveWhileLoading", R"(
            reload()
            expect('move while loading', B:InsertTask({t1}), 0)
            expect('move back', A:InsertTask({t1}), 0))"},
        // A task destroyed while the load runs: the row it read is not a task any more.
        Reload{"DestroyWhileLoading", R"(
            local t3 = newTask('three.bin'):GetBasedObject()
            expect('place doomed', A:InsertTask({t3}), 0)
            reload()
            expect('destroy while loading', k:DestroyTask(t3, 0), 0))"},
        // A task made while the load runs: its row may be read by the load.
        Reload{"CreateWhileLoading", R"(
            reload()
            local t3 = newTask('three.bin')
            extra[1] = select(2, t3:GetId())
            expect('place new', B:InsertTask({t3:GetBasedObject()}), 0))"}),
    [](const ::testing::TestParamInfo<Reload>& info) { return info.param.name; });

// The root has no row: what would be lost at the next start is refused. A list of which some
// could not be taken says so with S_FALSE (a success code scripts see as it is).
TEST_F(LiveObjectsTest, WhatCannotBeKeptIsRefusedAndPartListsSaySo) {
    Open();
    Stage(R"(
        r, root = m:GetRootCategory()
        local name = select(2, root:GetName())
        local denied = -2147024891  -- E_ACCESSDENIED
        for _, call in ipairs({
            {'SetName', function() return root:SetName('root') end},
            {'SetDescription', function() return root:SetDescription('d') end},
            {'SetDefaultPath', function() return root:SetDefaultPath([[C:\dl]]) end},
            {'SetIconIndex', function() return root:SetIconIndex(5) end},
            {'SetIconPath', function() return root:SetIconPath([[C:\i.ico]]) end},
            {'SetUserName', function() return root:SetUserName('u') end},
            {'SetPassword', function() return root:SetPassword('p') end},
            {'CreateView', function() return (root:CreateView(3)) end},
        }) do
            expect('root ' .. call[1], call[2](), denied)
        end
        expect('root name unchanged', select(2, root:GetName()), name)
        expect('root has no view', (root:GetView(3)), -2147467259)

        r, Z = root:CreateChild(0)
        r, X = root:CreateChild(0)
        r, Y = root:CreateChild(0)
        X:SetName('X')
        Y:SetName('Y')
        local r, n = root:GetChildCount()
        expect('DestroyChild X', root:DestroyChild(n - 2), 0)
        live, dead = newTask('live.bin'):GetBasedObject(), newTask('dead.bin'):GetBasedObject()
        expect('DestroyTask', k:DestroyTask(dead, 0), 0)
        -- Each list: the call, what it answers, what it moved.
        for _, row in ipairs({
            {'InsertTask dead', function() return Z:InsertTask({dead}) end, -2147467259},
            {'InsertTask dead+live', function() return Z:InsertTask({dead, live}) end, 1},
            {'InsertTask live', function() return Z:InsertTask({live}) end, 0},
            {'InsertChild dead', function() return Z:InsertChild({X}, 0) end, -2147467259},
            {'InsertChild dead+live', function() return Z:InsertChild({X, Y}, 0) end, 1},
            {'InsertChild live', function() return Z:InsertChild({Y}, 0) end, 0},
        }) do
            expect(row[1], row[2](), row[3])
        end
        expect('live task in Z', ids(select(2, Z:GetAllTask())), tostring(select(2, live:GetId())))
        expect('Y moved', show(Z:GetChildCount()), '0,1')
        root, X, Y, Z, live, dead = nil)");
    Close();
}

// Where a task is taken (one, or in a table), an object of the derived P2SP class goes as well
// as one of the task class; anything else names the argument that holds it.
TEST_F(LiveObjectsTest, ATaskArgumentTakesEitherTaskClass) {
    Open();
    Stage(R"(
        r, root = m:GetRootCategory()
        r, A = root:CreateChild(0)
        r, view = A:CreateView(0)
        -- Each task-taking argument: the call with a task object `t`, and what it answers.
        local calls = {
            {'InsertTask one', function(t) return A:InsertTask(t) end, 0},
            {'InsertTask table', function(t) return A:InsertTask({t}) end, 0},
            {'GetTaskIndex', function(t) return show(view:GetTaskIndex(t)) end, '0,0'},
            {'CreateMovingFileTaskInserter one',
             function(t) return (A:CreateMovingFileTaskInserter(t)) end, nil},
            {'CreateMovingFileTaskInserter table',
             function(t) return (A:CreateMovingFileTaskInserter({t})) end, nil},
            {'DestroyTask', function(t) return k:DestroyTask(t, 0) end, 0},
        }
        for _, class in ipairs({'P2spTask', 'Task'}) do
            for _, call in ipairs(calls) do
                local task = newTask(class .. '.bin')
                local t = class == 'Task' and task:GetBasedObject() or task
                expect('InsertTask first', A:InsertTask({task:GetBasedObject()}), 0)
                local ok, got = pcall(call[2], t)
                expect(class .. ' ' .. call[1] .. ' raises', ok and '' or got, '')
                if call[3] ~= nil then expect(class .. ' ' .. call[1], got, call[3]) end
                k:DestroyTask(task, 0)
            end
        end
        -- A wrong object in a table names the table's argument, as a wrong object alone does.
        local function argument(f)
            local ok, err = pcall(f)
            return tostring(err):match('bad argument #%d+') or tostring(err)
        end
        local alone = argument(function() return A:InsertTask(view) end)
        expect('wrong object', alone:match('^bad argument') ~= nil, true)
        expect('wrong element', argument(function() return A:InsertTask({view}) end), alone)
        expect('wrong later element',
               argument(function() return A:InsertTask({newTask('x.bin'), view}) end), alone)
        root, A, view = nil)");
    Close();
}

}  // namespace
}  // namespace download
