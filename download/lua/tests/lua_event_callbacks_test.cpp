// The event sinks driven slot by slot: standing sinks with their cookie tables, operation
// sinks with one function per event.
#include "download/lua/lua_event_callbacks.h"

#include <gtest/gtest.h>

#include <memory>

#include "download/lua/lua_download_kernel.h"
#include "download/lua/tessary_exports.h"
#include "luabridge/testing/lua_fixture.h"
#include "support/fake_tessary.h"

namespace download {
namespace {

using testing::FakeCategory;
using testing::FakeTask;
using testing::FakeTessary;
using testing::FakeView;

// Fixture for the sink tests: it registers the kernel binding into the environment, publishes the
// kernel as global "k", and starts global "log" empty so that each test's Lua functions can append
// to it and the result can be compared.
class SinkTest : public LuaFixture {
  protected:
    void SetUp() override {
        LuaFixture::SetUp();
        ZU_DKLH_RegisterToEnv(env_);
        ZULRT_PushZUObject(L_, kKernelClass, &kernel_);
        lua_setglobal(L_, "k");
        ASSERT_TRUE(Run("log = ''"));
    }
    // Attaches the Lua function of `code` to the event of a standing sink; the cookie.
    std::uint32_t Attach(CLuaEventTable& table, const char* event, const char* code) {
        // AttachFromLua reads the event name at index 1, so the stack must be empty on entry; the
        // function lands at 2, and settop(0) empties the stack again for the next Attach.
        lua_pushstring(L_, event);
        Push(code);
        const std::uint32_t cookie = table.AttachFromLua(L_, 1);
        lua_settop(L_, 0);
        return cookie;
    }
    std::string Log() { return GlobalText("log"); }
    // Reads the first pointer stored in a full userdata block, which is how the pushed kernel is
    // compared by address; any global that is not userdata yields nullptr.
    void* StoredPointer(const char* global) {
        lua_getglobal(L_, global);
        void* block = lua_touserdata(L_, -1);
        lua_pop(L_, 1);
        return block != nullptr ? *static_cast<void**>(block) : nullptr;
    }

    // The kernel's sinks hold references into the Lua state: the kernel goes first.
    void TearDown() override {
        owned_.reset();
        LuaFixture::TearDown();
    }

    FakeTessary fake_;
    std::unique_ptr<CLuaDownloadKernel> owned_ = std::make_unique<CLuaDownloadKernel>(&fake_);
    // Binds to *owned_, which works only because owned_ is declared, and so initialized, before
    // kernel_.
    CLuaDownloadKernel& kernel_ = *owned_;
};

TEST_F(SinkTest, StandingSinkCallsEveryFunctionInAttachOrder) {
    CLuaTaskEventCallback sink;
    FakeTask task;
    // With nothing attached, the slot still answers S_OK and takes no reference on the task.
    EXPECT_EQ(sink.StatusChanged(&task, 4), S_OK);  // nothing attached
    EXPECT_EQ(task.refs, 0);

    Attach(sink.Events(), "StatusChanged", "function(t, s) log = log .. 'a' .. s end");
    Attach(sink.Events(), "StatusChanged", "function(t, s) error('broken') end");
    Attach(sink.Events(), "StatusChanged", "function(t, s) log = log .. 'c' .. s end");
    Attach(sink.Events(), "ExtraPropertyChanged", "function(t, id) log = log .. 'x' .. id end");
    EXPECT_EQ(sink.StatusChanged(&task, 4), S_OK);
    // The second function's error stopped neither the third nor the slot.
    EXPECT_EQ(Log(), "a4c4");
    // The raising function leaves one recorded error, while the slot itself still answers S_OK.
    EXPECT_EQ(Errors().size(), 1u);
    EXPECT_EQ(sink.ExtraPropertyChanged(&task, 9), S_OK);
    EXPECT_EQ(Log(), "a4c4x9");
    lua_gc(L_, LUA_GCCOLLECT, 0);
    EXPECT_EQ(task.refs, 0);  // every pushed task had its own holder, now collected
}

TEST_F(SinkTest, DetachDuringDeliveryAndTheStackHeightAsFound) {
    CLuaDownloadKernelEventCallback sink(&kernel_);
    lua_pushlightuserdata(L_, &sink.Events());
    lua_pushcclosure(
        L_,
        [](lua_State* L) -> int {
            auto* table = static_cast<CLuaEventTable*>(lua_touserdata(L, lua_upvalueindex(1)));
            lua_pushinteger(L, table->DetachFromLua(L, 1));
            return 1;
        },
        1);
    lua_setglobal(L_, "detach");
    // Cookies 0x01000000, 1 and 2: the first detaches the second before its turn, the third
    // detaches itself and finishes.
    Attach(sink.Events(), "Uninitialized", "function() log = log .. 'a' .. detach(1) end");
    Attach(sink.Events(), "Uninitialized", "function() log = log .. 'b' end");
    Attach(sink.Events(), "Uninitialized",
           "function() log = log .. 'c' .. detach(2) log = log .. 'd' end");
    // These two values are left under the delivery to show that it restores the stack height it
    // found.
    lua_pushinteger(L_, 7);
    lua_pushinteger(L_, 8);
    EXPECT_EQ(sink.Uninitialized(nullptr), S_OK);
    EXPECT_EQ(lua_gettop(L_), 2);  // the caller's values stay
    EXPECT_EQ(lua_tointeger(L_, 1), 7);
    // Function a's detach(1) removes b and returns 1, so b never logs; c detaches itself (1) and
    // still runs on to log 'd'.
    EXPECT_EQ(Log(), "a1c1d");
    // Only the first function, cookie 0x01000000, is left.
    EXPECT_EQ(sink.Events().AttachedCount(), 1u);
    lua_settop(L_, 0);
    EXPECT_EQ(sink.Uninitialized(nullptr), S_OK);
    // Cookie 1 is already gone, so a's detach(1) now returns 0, giving "a0".
    EXPECT_EQ(Log(), "a1c1da0");
}

TEST_F(SinkTest, KernelEventsPassTheKernelObject) {
    CLuaDownloadKernelEventCallback& sink = kernel_.KernelEvents();
    Attach(sink.Events(), "PropertyChanged", "function(obj, id) seen = obj log = log .. id end");
    FakeTessary other;
    // The source object passed in is ignored: Lua receives the kernel itself, as checked below.
    EXPECT_EQ(sink.PropertyChanged(&other, 15), S_OK);
    EXPECT_EQ(Log(), "15");
    EXPECT_EQ(StoredPointer("seen"), &kernel_);
    Attach(sink.Events(), "Initialized", "function(obj) seen = obj end");
    ASSERT_TRUE(Run("seen = nil"));
    EXPECT_EQ(sink.Initialized(nullptr), S_OK);
    EXPECT_EQ(StoredPointer("seen"), &kernel_);
}

TEST_F(SinkTest, TaskArrays) {
    CLuaCategoryEventCallback sink;
    FakeCategory category;
    FakeTask a, b;
    Attach(sink.Events(), "TaskInserted", R"(function(c, list)
        if list == nil then log = log .. 'nil;' return end
        local keys = {}
        for key in pairs(list) do keys[#keys + 1] = key end
        table.sort(keys)
        log = log .. table.concat(keys, ',') .. ';'
    end)");
    // A null array with a count of 0 reaches Lua as nil.
    EXPECT_EQ(sink.TaskInserted(&category, nullptr, 0), S_OK);
    ITask* tasks[] = {&a, nullptr, &b};
    // Null entries are skipped, but the remaining tasks keep their positions as keys: 1 and 3, not
    // 1 and 2.
    EXPECT_EQ(sink.TaskInserted(&category, tasks, 3), S_OK);
    EXPECT_EQ(Log(), "nil;1,3;");
    CLuaCategoryViewEventCallback viewSink;
    FakeView view;
    // The lowercase name still matches the TaskMoved slot.
    Attach(viewSink.Events(), "taskmoved",
           "function(v, list, n) log = log .. #list .. ':' .. n .. ';' end");
    // Count 1 gives a one-entry list; 0 is passed through as n.
    EXPECT_EQ(viewSink.TaskMoved(&view, tasks, 1, 0), S_OK);
    EXPECT_EQ(Log(), "nil;1,3;1:0;");
    lua_gc(L_, LUA_GCCOLLECT, 0);
    EXPECT_EQ(a.refs + b.refs + category.refs + view.refs, 0);
}

TEST_F(SinkTest, OperationSinkFunctionsByIdOrName) {
    FakeTask task;
    {
        auto sink = CreateOperationSink<CLuaLoadTaskCallback>(&kernel_);
        EXPECT_EQ(sink->Complete(nullptr, S_OK, 1), E_FAIL);  // no function set
        Push(R"({ItemLoaded = function(obj, cookie, t) log = log .. 'item' .. cookie end,
                 Complete = function() log = log .. 'named' end,
                 [1] = function(obj, hr, cookie) seen = obj log = log .. hr .. ',' .. cookie end})");
        ASSERT_TRUE(sink->Functions().AttachFromLua(L_, -1));
        lua_settop(L_, 0);
        EXPECT_EQ(sink->ItemLoaded(nullptr, 5, &task), S_OK);
        // The [1] entry serves Complete ahead of the named "Complete" field, which never logs
        // 'named'; E_FAIL prints as its signed value -2147467259.
        EXPECT_EQ(sink->Complete(nullptr, E_FAIL, 5), S_OK);
        EXPECT_EQ(Log(), "item5-2147467259,5");
        EXPECT_EQ(StoredPointer("seen"), &kernel_);

        // A bare function serves "Complete" alone; other values set nothing.
        auto bare = CreateOperationSink<CLuaLoadTaskCallback>(&kernel_);
        Push("function() error('complete failed') end");
        ASSERT_TRUE(bare->Functions().AttachFromLua(L_, -1));
        lua_pushinteger(L_, 3);
        // The integer is refused, and the bare function stays in place for Complete.
        EXPECT_FALSE(bare->Functions().AttachFromLua(L_, -1));
        lua_settop(L_, 0);
        // A bare function serves only Complete, so ItemLoaded has nothing to call.
        EXPECT_EQ(bare->ItemLoaded(nullptr, 1, &task), E_FAIL);
        EXPECT_EQ(bare->Complete(nullptr, S_OK, 1), E_FAIL);  // the function raised
        // The raised error leaves nothing on the stack.
        EXPECT_EQ(lua_gettop(L_), 0);
    }
    lua_gc(L_, LUA_GCCOLLECT, 0);
    EXPECT_EQ(task.refs, 0);
}

TEST_F(SinkTest, OperationSinkAnswersItsInterfaceAndCounts) {
    auto sink = CreateOperationSink<CLuaSubsetFilter2Callback>();
    platform::com_ptr<ISubsetFilter2Event> typed;
    EXPECT_EQ(sink->QueryInterface(IID_ISubsetFilter2Event, typed.put_void()), S_OK);
    // The count from creation plus the one held by typed make 2, so AddRef answers 3.
    EXPECT_EQ(sink->AddRef(), 3u);
    EXPECT_EQ(sink->Release(), 2u);
    void* other = nullptr;
    EXPECT_EQ(sink->QueryInterface(IID_ISubsetFilterEvent, &other), E_NOINTERFACE);
    CLuaTaskEventCallback standing;
    // A standing sink keeps no count: both AddRef and Release answer 0.
    EXPECT_EQ(standing.AddRef(), 0u);
    EXPECT_EQ(standing.Release(), 0u);
}

TEST_F(SinkTest, FunctionAttachedInACoroutineRunsOnTheMainThread) {
    CLuaTaskEventCallback sink;
    lua_pushlightuserdata(L_, &sink.Events());
    lua_pushcclosure(
        L_,
        [](lua_State* L) -> int {
            auto* table = static_cast<CLuaEventTable*>(lua_touserdata(L, lua_upvalueindex(1)));
            lua_pushinteger(L, table->AttachFromLua(L, 1));
            return 1;
        },
        1);
    lua_setglobal(L_, "attach");
    // The function is attached from inside the coroutine, which then yields with its arguments "x"
    // and "y" still pending.
    ASSERT_TRUE(Run(R"(
        co = coroutine.create(function(a, b)
            attach("NameChanged", function() log = log .. (coroutine.running() and "co" or "main") end)
            coroutine.yield()
            log = log .. ";" .. a .. b
        end)
        coroutine.resume(co, "x", "y"))"));
    FakeTask task;
    // The sink calls the function outside the coroutine, so it logs "main".
    EXPECT_EQ(sink.NameChanged(&task), S_OK);
    // Resuming after the delivery shows that the suspended coroutine's locals a and b are intact.
    ASSERT_TRUE(Run("assert(coroutine.resume(co))"));
    EXPECT_EQ(Log(), "main;xy");
    lua_gc(L_, LUA_GCCOLLECT, 0);
}

}  // namespace
}  // namespace download
