// The Lua functions the binding keeps for later (every standing sink's handlers and every
// operation's handlers) end with the Lua state that gave them: once that state is closed, the
// core's events call nothing of it, and the next state's handlers run as the first one's did.
// The roads: the state closes while the manager lives on, the handlers were attached from a
// coroutine that has ended, the manager goes before the state, the manager goes after it.
// The sinks come from the binding's own lists: every Attach method of the kernel and category
// manager classes with every event of its table, and every operation sink with every event.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "download/core/engine/engine_api.h"
#include "download/core/taskdb/sqlite_api.h"
#include "download/lua/lua_category_classes.h"
#include "download/lua/lua_download_kernel.h"
#include "download/lua/lua_event_callbacks.h"
#include "download/lua/tessary_exports.h"
#include "luabridge/testing/lua_fixture.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "support/fake_category.h"
#include "utility/text.h"

namespace download {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the fakes

std::string Narrow(const wchar_t* text) {
    std::string out;
    zu::text::utf16_to_utf8(text, wcslen(text), out);
    return out;
}

// The events of a descriptor table, in table order.
std::vector<const LuaEventDescriptor*> EventsOf(const LuaEventDescriptor* table) {
    std::vector<const LuaEventDescriptor*> events;
    for (const LuaEventDescriptor* d = table; d->name != nullptr; ++d) {
        events.push_back(d);
    }
    return events;
}

// A standing sink as Lua reaches it: the object's global, its Attach method, its table.
struct Standing {
    std::string object;
    std::string attach;
    const LuaEventDescriptor* events;
    CLuaEventTable* table;
};

// The standing sink behind each Attach method of the kernel and the category manager; a method
// without one fails the test.
std::vector<Standing> StandingSinks(CLuaDownloadKernel& kernel) {
    auto* manager = static_cast<CLuaTessaryCategoryMgr*>(kernel.CategoryMgrObject());
    const std::map<std::string, std::pair<const LuaEventDescriptor*, CLuaEventTable*>> known = {
        {"AttachEvent",
         {CLuaDownloadKernelEventCallback::kEvents, &kernel.KernelEvents().Events()}},
        {"AttachTaskEvent", {CLuaTaskEventCallback::kEvents, &kernel.TaskEvents().Events()}},
        {"AttachTaskStatusDetailEvent",
         {CLuaTaskStatusDetailEventCallback::kEvents, &kernel.TaskStatusDetailEvents().Events()}},
        {"AttachP2spTaskEvent",
         {CLuaP2spTaskEventCallback::kEvents, &kernel.P2spTaskEvents().Events()}},
        {"AttachP2spTaskStatusDetailEvent",
         {CLuaP2spTaskStatusDetailEventCallback::kEvents,
          &kernel.P2spTaskStatusDetailEvents().Events()}},
        {"AttachCategoryMgrEvent",
         {CLuaCategoryMgrEventCallback::kEvents, &manager->ManagerEvents().Events()}},
        {"AttachCategoryEvent",
         {CLuaCategoryEventCallback::kEvents, &manager->CategoryEvents().Events()}},
        {"AttachCategoryViewEvent",
         {CLuaCategoryViewEventCallback::kEvents, &manager->ViewEvents().Events()}},
    };
    std::vector<Standing> sinks;
    const std::pair<const char*, const LuaMethodEntry*> classes[] = {
        {"k", CLuaDownloadKernel::Methods()}, {"m", CategoryMgrLuaMethods()}};
    for (const auto& [object, methods] : classes) {
        for (const LuaMethodEntry* method = methods; method->name != nullptr; ++method) {
            const std::string name = method->name;
            if (name.rfind("Attach", 0) != 0) {
                continue;
            }
            const auto it = known.find(name);
            if (it == known.end()) {
                ADD_FAILURE() << "no standing sink known for " << name;
                continue;
            }
            sinks.push_back({object, name, it->second.first, it->second.second});
        }
    }
    return sinks;
}

// An operation sink: the Lua call that starts it with `handler`, and its functions once the
// core holds it.
struct Operation {
    const char* name;
    const char* start;
    const LuaEventDescriptor* events;
    std::function<CLuaEventSink*(FakeCategoryKernel&)> held;
};

template <class Sink, class Interface>
CLuaEventSink* HeldFunctions(const platform::com_ptr<IUnknown>& held) {
    platform::com_ptr<Interface> typed;
    if (!held || FAILED(held->QueryInterface(VELMORA_UUIDOF(Interface), typed.put_void()))) {
        return nullptr;
    }
    return &static_cast<Sink*>(typed.get())->Functions();  // the core keeps its reference
}

const Operation kOperations[] = {
    {"LoadTask", "k:LoadTask(handler, 1)", CLuaLoadTaskCallback::kEvents,
     [](FakeCategoryKernel& f) {
         return HeldFunctions<CLuaLoadTaskCallback, ILoadTaskEvent>(f.loadSink);
     }},
    {"LoadInitiallyAsync", "m:LoadInitiallyAsync(handler, 1)", CLuaLoadInitiallyCallback::kEvents,
     [](FakeCategoryKernel& f) {
         return HeldFunctions<CLuaLoadInitiallyCallback, ILoadInitiallyEvent>(f.manager.sink);
     }},
    {"SortTaskAsync", "v:SortTaskAsync({1}, handler, 1)", CLuaSortTaskCallback::kEvents,
     [](FakeCategoryKernel& f) {
         return HeldFunctions<CLuaSortTaskCallback, ISortTaskEvent>(f.manager.view.sink);
     }},
    {"FilterAsync", "f:FilterAsync(handler, 1)", CLuaSubsetFilterCallback::kEvents,
     [](FakeCategoryKernel& f) {
         return HeldFunctions<CLuaSubsetFilterCallback, ISubsetFilterEvent>(
             f.manager.view.filter.sink);
     }},
    {"FilterAsync2", "f2:FilterAsync(true, handler, 1)", CLuaSubsetFilter2Callback::kEvents,
     [](FakeCategoryKernel& f) {
         return HeldFunctions<CLuaSubsetFilter2Callback, ISubsetFilter2Event>(
             f.manager.description.filter.sink);
     }},
};

// The roads to a state's end.
enum class ManagerEnd { LivesOn, BeforeTheState, AfterTheState };
struct Road {
    const char* name;
    bool fromCoroutine;  // attached inside a coroutine that ended and was collected
    ManagerEnd manager;
};
const Road kRoads[] = {
    {"closed, the manager lives on", false, ManagerEnd::LivesOn},
    {"attached in an ended coroutine, closed", true, ManagerEnd::LivesOn},
    {"the manager goes before the state", false, ManagerEnd::BeforeTheState},
    {"the manager goes after the state", false, ManagerEnd::AfterTheState},
};

class StateEndTest : public LuaFixture {
  protected:
    void SetUp() override {}
    void TearDown() override {
        if (open_) {
            Close();
        }
    }

    // Opens a state over the kernel object with the view and filters the operations use.
    void Open() {
        LuaFixture::SetUp();
        open_ = true;
        ZU_DKLH_RegisterToEnv(env_);
        ZULRT_PushZUObject(L_, kKernelClass, kernel_.get());
        lua_setglobal(L_, "k");
        ASSERT_TRUE(Run(R"(
            hits = {}
            function hit(key) hits[key] = (hits[key] or 0) + 1 end
            _, m = k:GetCategoryMgr()
            _, v = m:GetAggregateCategoryView(1)
            _, f = v:CreateSubsetFilter(0, 'ab')
            _, d = m:CreateCategoryViewDescription()
            _, f2 = d:CreateSubsetFilter(1, 'cd'))"));
    }
    void Close() {
        LuaFixture::TearDown();
        open_ = false;
        L_ = nullptr;
    }

    // Lua: attachAll() attaches a counting handler to every event of every sink and starts
    // every operation with a handler for each of its events.
    std::string AttachAllScript(bool operations = true) {
        return AttachAllScript(*kernel_, operations);
    }
    static std::string AttachAllScript(CLuaDownloadKernel& kernel, bool operations) {
        std::string script = "function attachAll()\ncookies = {}\n";
        for (const Standing& sink : StandingSinks(kernel)) {
            for (const LuaEventDescriptor* e : EventsOf(sink.events)) {
                const std::string key = sink.attach + "." + Narrow(e->name);
                script += "cookies[#cookies + 1] = {" + sink.object + ", 'Detach" +
                          sink.attach.substr(6) + "', select(2, " + sink.object + ":" +
                          sink.attach + "('" + Narrow(e->name) + "', function() hit('" + key +
                          "') end))}\n";
            }
        }
        for (const Operation& operation : kOperations) {
            if (!operations) {
                break;
            }
            script += "do local handler = {}\n";
            for (const LuaEventDescriptor* e : EventsOf(operation.events)) {
                script += "handler." + Narrow(e->name) + " = function() hit('" + operation.name +
                          "." + Narrow(e->name) + "') end\n";
            }
            script += std::string(operation.start) + " end\n";
        }
        return script + "end";
    }

    // Fires every event of every sink; the keys whose call reached Lua (operations: the
    // event's function answered).
    std::vector<std::string> FireAll() {
        std::vector<std::string> reached;
        for (const Standing& sink : StandingSinks(*kernel_)) {
            for (const LuaEventDescriptor* e : EventsOf(sink.events)) {
                EXPECT_EQ(sink.table->Fire(e->id), 1);
            }
        }
        for (const Operation& operation : kOperations) {
            CLuaEventSink* functions = operation.held(fake_);
            if (functions == nullptr) {
                ADD_FAILURE() << operation.name << ": the core holds no sink";
                continue;
            }
            for (const LuaEventDescriptor* e : EventsOf(operation.events)) {
                if (functions->Fire(e->id)) {
                    reached.push_back(std::string(operation.name) + "." + Narrow(e->name));
                }
            }
        }
        return reached;
    }

    // Every handler attached by attachAll(), called once each.
    void ExpectEveryHandlerCalledOnce(const std::vector<std::string>& reached) {
        std::size_t operationEvents = 0;
        for (const Operation& operation : kOperations) {
            operationEvents += EventsOf(operation.events).size();
        }
        EXPECT_EQ(reached.size(), operationEvents);
        ASSERT_TRUE(Run(R"(
            wrong, count = '', 0
            for key, n in pairs(hits) do
                count = count + 1
                if n ~= 1 then wrong = wrong .. key .. '=' .. n .. ' ' end
            end
            count = tostring(count))"));
        EXPECT_EQ(GlobalText("wrong"), "");
        std::size_t keys = operationEvents;
        for (const Standing& sink : StandingSinks(*kernel_)) {
            keys += EventsOf(sink.events).size();
        }
        EXPECT_EQ(GlobalText("count"), std::to_string(keys));
    }

    // Operations end: the core gives its sinks back.
    void DropHeldSinks() {
        fake_.loadSink.reset();
        fake_.manager.sink.reset();
        fake_.manager.view.sink.reset();
        fake_.manager.view.filter.sink.reset();
        fake_.manager.description.filter.sink.reset();
    }

    FakeCategoryKernel fake_;
    std::unique_ptr<CLuaDownloadKernel> kernel_ = std::make_unique<CLuaDownloadKernel>(&fake_);
    bool open_ = false;
};

TEST_F(StateEndTest, KeptFunctionsEndWithTheirState) {
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        Open();
        ASSERT_TRUE(Run(AttachAllScript().c_str()));
        if (road.fromCoroutine) {
            ASSERT_TRUE(Run("coroutine.wrap(attachAll)() collectgarbage() collectgarbage()"));
        } else {
            ASSERT_TRUE(Run("attachAll()"));
        }
        // While the state lives, every kept function runs once per event.
        ExpectEveryHandlerCalledOnce(FireAll());
        ASSERT_TRUE(Run("hits = {}"));

        if (road.manager == ManagerEnd::BeforeTheState) {
            DropHeldSinks();
            kernel_.reset();
        }
        Close();
        if (road.manager == ManagerEnd::AfterTheState) {
            DropHeldSinks();
            kernel_.reset();
        }
        if (!kernel_) {
            // The ended owner took every sink the core held off it.
            EXPECT_TRUE(fake_.sinks.empty());
            EXPECT_TRUE(fake_.manager.sinks.empty());
            kernel_ = std::make_unique<CLuaDownloadKernel>(&fake_);
        } else {
            // The closed state's functions are let go: nothing of it is called, the tables
            // count no function of it, and an operation's events find no function.
            EXPECT_TRUE(FireAll().empty());
            for (const Standing& sink : StandingSinks(*kernel_)) {
                EXPECT_EQ(sink.table->AttachedCount(), 0u) << sink.attach;
            }
        }

        // The next state's handlers run as the first one's did, and leave the core with
        // their last detach.
        Open();
        ASSERT_TRUE(Run(AttachAllScript().c_str()));
        ASSERT_TRUE(Run("attachAll()"));
        ExpectEveryHandlerCalledOnce(FireAll());
        ASSERT_TRUE(Run(R"(
            detached = ''
            for _, c in ipairs(cookies) do detached = detached .. c[1][c[2]](c[1], c[3]) end)"));
        EXPECT_EQ(GlobalText("detached").find_first_not_of('0'), std::string::npos);
        EXPECT_TRUE(fake_.sinks.empty());
        EXPECT_TRUE(fake_.manager.sinks.empty());
        Close();
        DropHeldSinks();
        kernel_ = std::make_unique<CLuaDownloadKernel>(&fake_);
    }
}

// The road the fault was found on: the process's one kernel over the real manager, a first state
// that attached every handler and started loads, closed while the session runs; a second state
// drives the same manager through a session's events.
class RealManagerStateEndTest : public StateEndTest {
  protected:
    RealManagerStateEndTest() {
        std::filesystem::create_directories(machine_.DriveC() + "/data/store");
        SqliteApi::Instance().SetLibraryFolder(platform::FromHostPath(VELMORA_PROGRAM_HOST_DIR));
        SqliteApi::Instance().Load();
        SetEngineLibraryFolder(platform::FromHostPath(VELMORA_PROGRAM_HOST_DIR));
    }
    void OpenProcessState() {
        LuaFixture::SetUp();
        open_ = true;
        ZU_DKLH_RegisterToEnv(env_);
        ASSERT_TRUE(Run(R"(
            k = ZUGetObject("Velmora.DownloadKernel")
            hits = {}
            function hit(key) hits[key] = (hits[key] or 0) + 1 end
            store = [[C:\data\store]]
            local r = k:Initialize(store)
            if r ~= 0 and r ~= 1 then error('Initialize ' .. r) end
            _, m = k:GetCategoryMgr())"));
        ASSERT_NE(CLuaDownloadKernel::Existing(), nullptr);
        ASSERT_TRUE(Run(AttachAllScript(*CLuaDownloadKernel::Existing(), false).c_str()));
        ASSERT_TRUE(Run("attachAll()"));
    }
    bool PumpUntilTrue(const char* expression) {
        const std::string test = std::string("set = tostring(") + expression + ")";
        return platform::testing::PumpUntil(
            [&] { return Run(test.c_str()) && GlobalText("set") == "true"; },
            std::chrono::milliseconds(10000));
    }
    platform::testing::ScopedMachine machine_;
};

TEST_F(RealManagerStateEndTest, ASecondStateDrivesTheManagerTheFirstOneLeft) {
    OpenProcessState();
    ASSERT_TRUE(Run(R"(
        m:LoadInitiallyAsync(function() hit('loaded') end, 1)
        k:LoadTask(function() hit('tasks') end, 2))"));
    Close();

    OpenProcessState();
    // The first state's loads answer into nothing; this state's own loads answer here.
    ASSERT_TRUE(Run(R"(
        m:LoadInitiallyAsync(function() loaded = true end, 3)
        k:LoadTask(function() tasks = true end, 4))"));
    ASSERT_TRUE(PumpUntilTrue("loaded == true and tasks == true"));
    ASSERT_TRUE(Run(R"(
        hits = {}
        k:Uninitialize()
        k:Initialize(store)
        _, m = k:GetCategoryMgr()
        loaded = false
        m:LoadInitiallyAsync(function() loaded = true end, 5))"));
    ASSERT_TRUE(PumpUntilTrue("loaded"));
    ASSERT_TRUE(Run(R"(
        local _, task = k:CreateP2spTask('http://127.0.0.1:9/a.bin', '', [[C:\data]], 'a.bin', '')
        task:Commit()
        task:SetDescription('told')
        local _, root = m:GetRootCategory()
        root:CreateChild(0)
        seen = ''
        for _, key in ipairs({'AttachEvent.Uninitialized', 'AttachEvent.Initialized',
                              'AttachTaskEvent.DescriptionChanged',
                              'AttachCategoryEvent.ChildCreated'}) do
            seen = seen .. key .. '=' .. tostring(hits[key]) .. ' '
        end
        k:Uninitialize())"));
    EXPECT_EQ(GlobalText("seen"),
              "AttachEvent.Uninitialized=1 AttachEvent.Initialized=1 "
              "AttachTaskEvent.DescriptionChanged=1 AttachCategoryEvent.ChildCreated=1 ");
    Close();
}

}  // namespace
}  // namespace download
