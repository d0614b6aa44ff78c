// A category that a task row names is never destroyed out from under it, whether the task is
// live or only stored: every way a row comes to name a category, times the category destroyed
// itself or as the parent of the one holding the task, times the moment of the call in the
// usual start order, inside a storage transaction and from the category load's handlers. The
// answers (HasTask first, then DestroyChild) and where the next start finds each task.
#include "download/lua/tests/support/handler_calls_fixture.h"

namespace download {
namespace {

// How a task row comes to name its category, with what the calls answer and where the next
// start loads the task (its category's name, or "gone").
struct How {
    const char* name;
    // The task's row still names the category it was put in.
    bool keeps;
    const char* loadedIn;
};

const How kHows[] = {
    {"committed", true, nullptr}, {"moved in", true, nullptr},
    {"import", true, nullptr},    {"moved out", false, "elsewhere"},
    {"destroyed", false, "gone"}, {"destroyed with file", false, "gone"},
};

// The moments of the calls. "live" runs in the session that made the rows, right after; the
// others in the next session.
const char* const kWhens[] = {
    "live", "Complete", "after LoadTask", "transaction", "CategoryLoaded", "CategoryViewLoaded",
};

// make() builds, for each way, a category holding its task ("<how>/itself") and a category
// holding one that holds its task ("<how>/parent" over "<how>/parent/inner"); destroyAll()
// asks HasTask and destroys them (the inner one first); nextStart() records where each task is.
constexpr char kStoredHarness[] = R"(
    k = ZUGetObject("Velmora.DownloadKernel")
    dir = [[C:\data\files]]
    url = 'http://127.0.0.1:9/f'
    hows = {'committed', 'moved in', 'import', 'moved out', 'destroyed', 'destroyed with file'}
    function word(r)
        if type(r) ~= 'number' then return tostring(r) end
        if r == 0 then return 'ok' end
        if r == 1 then return 'false' end
        if (r < 0 and r + 4294967296 or r) == 0x8400001D then return 'not empty' end
        return string.format('0x%08X', r < 0 and r + 4294967296 or r)
    end
    function open()
        k:Initialize(store)
        local _
        _, m = k:GetCategoryMgr()
    end
    function byName(parent, name)
        local _, count = parent:GetChildCount()
        for i = 0, (count or 0) - 1 do
            local _, child = parent:GetChild(i)
            local _, text = child:GetName()
            if text == name then return child, i end
        end
    end
    function make()
        local _, root = m:GetRootCategory()
        local _, elsewhere = root:CreateChild(0)
        elsewhere:SetName('elsewhere')
        for i, how in ipairs(hows) do
            for _, target in ipairs({'itself', 'parent'}) do
                local name = how .. '/' .. target
                local holder
                local _, top = root:CreateChild(0)
                top:SetName(name)
                holder = top
                if target == 'parent' then
                    _, holder = top:CreateChild(0)
                    holder:SetName(name .. '/inner')
                end
                holder:CreateView(0)
                local _, id = holder:GetId()
                local file = 't' .. i .. target .. '.bin'
                if how == 'import' then
                    k:ImportDownloadedTask(url .. file, '', dir, file, '', id, 10)
                else
                    local _, p = k:CreateP2spTask(url .. file, '', dir, file, '')
                    p:Commit()
                    local t = p:GetBasedObject()
                    if how == 'moved in' then elsewhere:InsertTask({t}) end
                    holder:InsertTask({t})
                    if how == 'moved out' then elsewhere:InsertTask({t}) end
                    if how == 'destroyed' then k:DestroyTask(t, 0) end
                    if how == 'destroyed with file' then k:DestroyTask(t, 1) end
                end
            end
        end
    end
    function destroyAll()
        local _, root = m:GetRootCategory()
        for _, how in ipairs(hows) do
            local name = how .. '/itself'
            local c, i = byName(root, name)
            if c == nil then
                answers[name] = 'missing'
            else
                answers[name] = word(c:HasTask(0)) .. ' / ' .. word(root:DestroyChild(i))
            end
            name = how .. '/parent'
            local box = byName(root, name)
            if box == nil then
                answers[name] = 'missing'
            else
                local has = word(box:HasTask(1))
                local inner, ii = byName(box, name .. '/inner')
                local first = inner and word(box:DestroyChild(ii)) or 'missing'
                local _, bi = box:GetIndex()
                answers[name] = has .. ' / ' .. first .. ', ' .. word(root:DestroyChild(bi))
            end
        end
    end
    function nextStart()
        where = {}
        m:LoadInitiallyAsync(function()
            k:LoadTask({ItemLoaded = function(_, _, t)
                local _, name = t:GetName()
                local _, c = t:GetCategory()
                local cname
                if c ~= nil then _, cname = c:GetName() end
                where[name] = cname or 'none'
            end, Complete = function() finished = true end}, 1)
        end, 1)
    end
    -- Runs destroyAll at `when` of a session that loads the rows made before.
    function destroyAt(when)
        local function run() destroyAll() done = true end
        if when == 'Complete' then
            m:LoadInitiallyAsync({Complete = run}, 1)
        elseif when == 'after LoadTask' then
            m:LoadInitiallyAsync(function()
                k:LoadTask({ItemLoaded = function() end, Complete = run}, 1)
            end, 1)
        elseif when == 'transaction' then
            m:LoadInitiallyAsync(function()
                local _, tx = k:CreateStorageTransaction()
                tx:Begin()
                destroyAll()
                answers.commit = word(tx:Commit())
                done = true
            end, 1)
        else
            local fired = false
            m:LoadInitiallyAsync({[when] = function()
                if not fired then fired = true destroyAll() end
            end, Complete = function() done = true end}, 1)
        end
    end)";

TEST_F(HandlerCallsTest, CategoryNamedByATaskRowIsNeverDestroyed) {
    ASSERT_EQ(Lua(kStoredHarness), "");
    const auto pumpFor = [&](const char* flag) {
        const std::string check = std::string("got = tostring(") + flag + ")";
        EXPECT_TRUE(platform::testing::PumpUntil(
            [&] { return Lua(check) == "" && GlobalText("got") == "true"; },
            std::chrono::milliseconds(20000)))
            << flag;
    };
    int row = 0;
    for (const char* when : kWhens) {
        SCOPED_TRACE(when);
        const std::string live = when;
        const std::string folder = "/data/stored" + std::to_string(++row);
        std::filesystem::create_directories(machine_.DriveC() + folder);
        ASSERT_EQ(Lua("k:Uninitialize() store = [[C:" + folder +
                      "]] answers = {} done, loaded, finished = false, false, false open() "
                      "m:LoadInitiallyAsync(function() loaded = true end, 1)"),
                  "");
        pumpFor("loaded");
        ASSERT_EQ(Lua("make()"), "");
        if (live == "live") {
            ASSERT_EQ(Lua("destroyAll() k:Uninitialize()"), "");
        } else {
            ASSERT_EQ(Lua("k:Uninitialize() open() destroyAt('" + live + "')"), "");
            pumpFor("done");
            ASSERT_EQ(Lua("k:Uninitialize()"), "");
        }
        ASSERT_EQ(Lua("open() nextStart()"), "");
        pumpFor("finished");
        ASSERT_EQ(Lua("k:Uninitialize()"), "");
        if (live == "transaction") {
            ASSERT_EQ(Lua("got = answers.commit"), "");
            EXPECT_EQ(GlobalText("got"), "ok");
        }
        for (const How& how : kHows) {
            for (const std::string target : {"itself", "parent"}) {
                const std::string name = std::string(how.name) + "/" + target;
                SCOPED_TRACE(name);
                const int index = static_cast<int>(&how - kHows) + 1;
                const std::string file = "t" + std::to_string(index) + target + ".bin";
                ASSERT_EQ(Lua("got = answers['" + name +
                              "'] or 'nil' "
                              "loadedIn = where['" +
                              file + "'] or 'gone'"),
                          "");
                const std::string refused =
                    target == "itself" ? "ok / not empty" : "ok / not empty, not empty";
                const std::string destroyed = target == "itself" ? "false / ok" : "false / ok, ok";
                EXPECT_EQ(GlobalText("got"), how.keeps ? refused : destroyed);
                const std::string holder = target == "itself" ? name : name + "/inner";
                EXPECT_EQ(GlobalText("loadedIn"), how.keeps ? holder : how.loadedIn);
            }
        }
    }
}

}  // namespace
}  // namespace download
