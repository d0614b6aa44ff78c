// Every category and view event the download manager fires, as the binding names it, times every
// call that changes the category tree, its views or the session, made from that event's
// handler: nothing breaks, and the tree Lua was told is the tree the next session loads.
#include "download/lua/tests/support/handler_calls_fixture.h"

namespace download {
namespace {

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
