// Every category and view event the download manager fires, as the binding names it, times every
// call that changes the category tree, its views, its tasks or the session, made from that
// event's handler: nothing breaks, every call answers, and the tree Lua was told (with where
// each task stands) is the tree the next session loads. The rows come from the binding's event
// tables and its method tables: a state-changing method without an action row fails the test.
#include "download/lua/tests/support/handler_calls_fixture.h"

namespace download {
namespace {

// The calls a category or view handler makes, one row or more for each state-changing method
// of the category, view, category manager and kernel classes (the method is the label's first
// word): `this` is the category the event names (or the view's category), `a` the source of
// the tasks, `b` the target, `va` the source's view. A row runs its call at the first firing of
// each event; one whose call starts with "--always" at every firing, with "--second" at the
// second (part way through an operation that fires an event per task).
const Action kTreeActions[] = {
    {"CreateChild", "local r = a:CreateChild(0) return r"},
    {"DestroyChild this", "return destroy(this)"},
    {"DestroyChild target", "return destroy(b)"},
    {"DestroyChild source", "return destroy(a)"},
    // The target of a multi-task insert ended after its first task moved.
    {"DestroyChild target second", "--second\nreturn destroy(b)"},
    {"InsertChild", "return b:InsertChild({a}, 0)"},
    {"MoveChild", "return root:MoveChild({0}, 1)"},
    {"CreateView", "local r = b:CreateView(1) return r"},
    {"DestroyView", "return a:DestroyView(0)"},
    {"InsertTask", "return b:InsertTask(tasks)"},
    {"SetName", "return a:SetName('h' .. n)"},
    {"SetDescription", "return a:SetDescription('hd')"},
    {"SetDefaultPath", R"(return a:SetDefaultPath([[C:\data\h]]))"},
    {"SetIconIndex", "return a:SetIconIndex(9)"},
    {"SetIconPath", R"(return a:SetIconPath([[C:\h.ico]]))"},
    {"SetUserName", "return a:SetUserName('user')"},
    {"SetPassword", "return a:SetPassword('secret')"},
    {"MoveTask", "return va:MoveTask({1}, 0)"},
    // A handler that moves the view at every event, its own moves' events too.
    {"MoveTask always", "--always\nreturn va:MoveTask({0}, 2)"},
    {"SortTaskAsync", "return va:SortTaskAsync({1}, function() end, 1)"},
    {"SelectTask", "return va:SelectTask(0, {0})"},
    {"SetActive", "return va:SetActive(0)"},
    {"CreateAggregateCategoryView",
     "m:DestroyAggregateCategoryView(1) return m:CreateAggregateCategoryView(1)"},
    {"DestroyAggregateCategoryView", "return m:DestroyAggregateCategoryView(0)"},
    {"SetCurrentCategoryView", "return m:SetCurrentCategoryView(va)"},
    {"SetNecessaryCategoryViewType", "return m:SetNecessaryCategoryViewType({0, 1, 2, 3}, {0})"},
    {"LoadInitiallyAsync", "return m:LoadInitiallyAsync(function() end, 2)"},
    {"DestroyTask", "return k:DestroyTask(tasks[1], 1)"},
    {"ImportDownloadedTask", R"(return k:ImportDownloadedTask(url .. '?i' .. n, '',
         [[C:\data\files]], 'i' .. n .. '.bin', '', -1, 10))"},
    {"StartBatchOperationJournal", "return k:StartBatchOperationJournal()"},
    {"EndBatchOperationJournal",
     "k:StartBatchOperationJournal() b:InsertTask({tasks[2]}) "
     "return k:EndBatchOperationJournal()"},
    {"SetStartedTaskLimit", "return k:SetStartedTaskLimit(0)"},
    {"Uninitialize", "return k:Uninitialize()"},
    {"Initialize", "k:Uninitialize() return k:Initialize(store)"},
};

// Which methods of each class change the tree, its views, its tasks or the session (and so
// need a row): by name, read from the class's own method table at run time. Makers of plain
// objects (a filter, a view description, a file inserter) change nothing.
constexpr char kChangingMethods[] = R"(
    function changes(object, name)
        if name == 'CreateSubsetFilter' or name == 'CreateCategoryViewDescription'
            or name == 'CreateMovingFileTaskInserter' then
            return false
        end
        if object == k then
            return name:match('^Destroy') or name == 'Initialize' or name == 'Uninitialize'
                or name:match('^Import') or name:match('BatchOperationJournal$')
                or name == 'SetStartedTaskLimit'
        end
        return name:match('^Create') or name:match('^Destroy') or name:match('^Insert')
            or name:match('^Move') or name:match('^Set') or name:match('^Select')
            or name:match('^Sort') or name:match('^LoadInitially')
    end
    function missingRows()
        local missing = ''
        for _, object in ipairs({k, m, a, va}) do
            local index = getmetatable(object).__index
            if type(index) == 'table' then
                for name in pairs(index) do
                    if changes(object, name) and not known[name] then
                        missing = missing .. name .. ' '
                    end
                end
            end
        end
        return missing
    end)";

const EventTable kTreeEventTables[] = {
    {"AttachCategoryEvent", CLuaCategoryEventCallback::kEvents},
    {"AttachCategoryViewEvent", CLuaCategoryViewEventCallback::kEvents},
};

// session() opens the row's store (loaded by the test when new); setup() makes a source with
// three tasks and a view, and an empty target; tree() describes the tree as Lua sees it. A step
// that sets `waitload` leaves the handlers armed until the tree it asked for is loaded.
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
        if not armed then return end
        done[key] = (done[key] or 0) + 1
        if at ~= 0 and done[key] ~= at then return end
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
        -- Every task of the source at once: a handler may end the target part way.
        function() b:InsertTask(tasks) end,
        function() va:MoveTask({1}, 0) end,
        function() va:SetActive(1) va:SelectTask(0, {0}) end,
        function() a:SetName('x' .. n) a:SetDescription('d') a:SetDefaultPath([[C:\data]])
                   a:SetIconIndex(3) a:SetIconPath([[C:\i.ico]]) end,
        function() local _, c = root:CreateChild(0) root:DestroyChild(0) end,
        function() local _, c = a:CreateChild(0) b:InsertChild({c}, 0) end,
        -- A new aggregate view is made and told.
        function() m:DestroyAggregateCategoryView(2) m:CreateAggregateCategoryView(2) end,
        function() m:SetCurrentCategoryView(va) m:SetCurrentCategoryView(nil) end,
        function() k:DestroyTask(tasks[2], 0) end,
        function() k:StartBatchOperationJournal() b:InsertTask({tasks[3]})
                   k:EndBatchOperationJournal() end,
        -- The next session's tree is loaded with the handlers armed: its views are told.
        function()
            k:Uninitialize()
            if session() then attachAll() end
            loaded = false
            local r = m:LoadInitiallyAsync(function() loaded = true end, 1)
            waitload = r == 0
        end,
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

    // Every state-changing method of the category, view, category manager and kernel classes
    // has a row.
    std::string known = "known = {";
    for (const Action& action : kTreeActions) {
        const std::string label = action.method;
        known += "['" + label.substr(0, label.find(' ')) + "'] = true, ";
    }
    ASSERT_EQ(Lua(known + "}"), "");
    ASSERT_EQ(Lua(kChangingMethods), "");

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
    bool methodsChecked = false;
    int row = 0;
    for (const Action& action : kTreeActions) {
        SCOPED_TRACE(action.method);
        // Each row has a store of its own.
        const std::string folder = "/data/tree" + std::to_string(++row);
        std::filesystem::create_directories(machine_.DriveC() + folder);
        const std::string call = action.call;
        ASSERT_EQ(Lua("k:Uninitialize() store = [[C:" + folder + "]] done = {}\n" + "at = " +
                      (call.rfind("--always", 0) == 0   ? "0"
                       : call.rfind("--second", 0) == 0 ? "2"
                                                        : "1") +
                      "\naction = function() " + call + "\nend"),
                  "");
        ASSERT_EQ(Lua("nsteps = #steps"), "");
        const int steps = std::stoi(GlobalText("nsteps"));
        for (int i = 1; i <= steps; ++i) {
            open();
            if (!methodsChecked) {
                methodsChecked = true;
                ASSERT_EQ(Lua("armed = false setup() missing = missingRows()"), "");
                EXPECT_EQ(GlobalText("missing"), "");
            }
            ASSERT_EQ(Lua("armed = false waitload = false setup() armed = true\n"
                          "local ok, e = pcall(steps[" +
                          std::to_string(i) +
                          "])\n"
                          "if not ok then bad = bad .. 'step ' .. tostring(e) .. '\\n' end\n"
                          "wait = tostring(waitload)"),
                      "");
            if (GlobalText("wait") == "true") {
                // A handler that ended the session leaves the load unanswered.
                platform::testing::PumpUntil(
                    [&] {
                        return Lua("got = tostring(loaded)") == "" && GlobalText("got") == "true";
                    },
                    std::chrono::milliseconds(3000));
            }
            ASSERT_EQ(Lua("armed = false"), "");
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

// Calls on dead objects, calls with nothing to do and calls that would break the tree answer
// what they did, through the binding: each row runs in a loaded session with `root`, a source
// `a` (its view `va`) and sets `result`, pumped for until it is set.
struct AnswerRow {
    const char* name;
    const char* script;
    const char* expected;
};

const AnswerRow kAnswerRows[] = {
    // The current view is a live view of this session's tree.
    {"current: live view", "result = tostring(m:SetCurrentCategoryView(va))", "0"},
    {"current: destroyed view", "a:DestroyView(0) result = failed(m:SetCurrentCategoryView(va))",
     "refused"},
    {"current: view of a destroyed category",
     "local _, b = root:CreateChild(0) local _, vb = b:CreateView(1) destroy(b) "
     "result = failed(m:SetCurrentCategoryView(vb))",
     "refused"},
    {"current: destroyed aggregate view",
     "m:CreateAggregateCategoryView(2) local _, ag = m:GetAggregateCategoryView(2) "
     "m:DestroyAggregateCategoryView(2) result = failed(m:SetCurrentCategoryView(ag))",
     "refused"},
    {"current: view of the previous session",
     "k:Uninitialize() k:Initialize(store) result = failed(m:SetCurrentCategoryView(va))",
     "refused"},
    // Every sort completes: at once when the keys are in force, cut off when its view or session
    // ends.
    {"sort: keys in force",
     "local got = {} local function sink(tag) return {Complete = function(_, hr) "
     "got[#got + 1] = tag .. ' ' .. tostring(hr) "
     "if #got == 2 then table.sort(got) result = table.concat(got, ', ') end end} end "
     "va:SortTaskAsync({1}, sink('first'), 1) va:SortTaskAsync({1}, sink('same'), 2)",
     "first 0, same 0"},
    {"sort: view destroyed",
     "va:SortTaskAsync({1}, {Complete = function(_, hr) result = failed(hr) end}, 1) "
     "a:DestroyView(0)",
     "refused"},
    {"sort: session ended",
     "va:SortTaskAsync({1}, {Complete = function(_, hr) result = failed(hr) end}, 1) "
     "k:Uninitialize()",
     "refused"},
    // The journal's events, replayed, leave a task where it is: moved away and back, it is in
    // the source.
    {"journal: a task moved away and back",
     "local _, b = root:CreateChild(0) "
     "local _, p = k:CreateP2spTask(url, '', [[C:\\data\\files]], 'j.bin', '') "
     "local t = p:GetBasedObject() a:InsertTask({t}) where = {} "
     "k:StartBatchOperationJournal() b:InsertTask({t}) a:InsertTask({t}) "
     "k:EndBatchOperationJournal() "
     "result = where[id(t)] == id(a) and 'in the source' or tostring(where[id(t)]) where = nil",
     "in the source"},
    // A category cannot go under itself or its subtree, nor the root anywhere.
    {"insert child: into itself", "result = failed(a:InsertChild({a}, 0))", "refused"},
    {"insert child: into its grandchild",
     "local _, a1 = a:CreateChild(0) local _, a2 = a1:CreateChild(0) "
     "result = failed(a2:InsertChild({a}, 0))",
     "refused"},
    {"insert child: the root into a child", "result = failed(a:InsertChild({root}, 0))", "refused"},
    {"insert child: a sibling",
     "local _, b = root:CreateChild(0) "
     "result = tostring(a:InsertChild({b}, 0))",
     "0"},
    // A session a handler ended while it opened is not answered or told as open.
    {"initialize: ended from the category manager's Initialized",
     "k:Uninitialize() told = 0 endIn = 'Initialized' "
     "local r = k:Initialize(store) result = failed(r) .. ' told ' .. told",
     "refused told 0"},
    {"initialize: ended and another opened from the category manager's Initialized",
     "k:Uninitialize() told = 0 reopenIn = 'Initialized' "
     "local r = k:Initialize(store) result = failed(r) .. ' told ' .. told",
     "refused told 1"},
    {"initialize: ended from AggregateCategoryViewCreated",
     "k:Uninitialize() told = 0 endIn = 'AggregateCategoryViewCreated' "
     "local r = k:Initialize(store) result = failed(r) .. ' told ' .. told",
     "refused told 0"},
};

TEST_F(HandlerCallsTest, DeadAndNoOpCallsAnswerWhatTheyDid) {
    ASSERT_EQ(Lua(R"(
        k = ZUGetObject("Velmora.DownloadKernel")
        local _
        _, m = k:GetCategoryMgr()
        function failed(hr) return hr ~= 0 and hr ~= 1 and 'refused' or tostring(hr) end
        function destroy(c)
            local _, p = c:GetParent()
            local _, i = c:GetIndex()
            return p:DestroyChild(i)
        end
        url = 'http://127.0.0.1:9/j.bin'
        function id(x) local _, i = x:GetId() return tostring(i) end
        -- Where each task is, by the category events, while `where` is set.
        m:AttachCategoryEvent('TaskInserted', function(c, tasks)
            for _, t in ipairs(where and tasks or {}) do where[id(t)] = id(c) end
        end)
        m:AttachCategoryEvent('TaskRemoved', function(c, tasks)
            for _, t in ipairs(where and tasks or {}) do
                if where[id(t)] == id(c) then where[id(t)] = nil end
            end
        end)
        told, endIn, reopenIn = 0, nil, nil
        k:AttachEvent('Initialized', function() told = told + 1 end)
        for _, e in ipairs({'Initialized', 'AggregateCategoryViewCreated'}) do
            m:AttachCategoryMgrEvent(e, function()
                if endIn == e then endIn = nil k:Uninitialize() end
                if reopenIn == e then
                    reopenIn = nil
                    k:Uninitialize()
                    k:Initialize([[C:\data\files]])
                end
            end)
        end)"),
              "");
    int row = 0;
    for (const AnswerRow& answer : kAnswerRows) {
        SCOPED_TRACE(answer.name);
        const std::string folder = "/data/answer" + std::to_string(++row);
        std::filesystem::create_directories(machine_.DriveC() + folder);
        ASSERT_EQ(Lua("k:Uninitialize() store = [[C:" + folder +
                      "]] result = nil loaded = false k:Initialize(store) "
                      "m:LoadInitiallyAsync(function() loaded = true end, 1)"),
                  "");
        platform::testing::PumpUntil(
            [&] { return Lua("got = tostring(loaded)") == "" && GlobalText("got") == "true"; },
            std::chrono::milliseconds(5000));
        ASSERT_EQ(Lua("local _ _, root = m:GetRootCategory() _, a = root:CreateChild(0) "
                      "_, va = a:CreateView(0)\n" +
                      std::string(answer.script)),
                  "");
        platform::testing::PumpUntil(
            [&] { return Lua("got = tostring(result)") == "" && GlobalText("got") != "nil"; },
            std::chrono::milliseconds(5000));
        EXPECT_EQ(GlobalText("got"), answer.expected);
    }
    ASSERT_EQ(Lua("k:Uninitialize()"), "");
}

}  // namespace
}  // namespace download
