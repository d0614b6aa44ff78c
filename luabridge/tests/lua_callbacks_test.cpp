/*
 * Tests CLuaHostCallbackBase, the callback classes and CLuaEvent on a fresh runtime state. They
 * check how arguments are pushed, the data-object reference counts, the stack height after success
 * and error, and that references are given back on Reset, Set and destruction. They also check the
 * failure values of the callbacks and that functions kept inside coroutines run on the main
 * thread. Record counts references, so a test can see that each push is balanced by a "__gc".
 */
#include "luabridge/lua_callbacks.h"
#include "luabridge/lua_event.h"
#include "luabridge/lua_host_callback.h"

#include <memory>
#include <string>
#include <vector>

#include "luabridge/testing/lua_fixture.h"

namespace {

// A reference-counted data object; "__gc" of its class gives the reference back.
struct Record {
    // Starts at 1 for the test's own hold; each push adds one and each collected userdata takes
    // one away.
    int refs = 1;
    std::string name;
    void AddRef() { ++refs; }
    void Release() { --refs; }
};

constexpr char kRecordClass[] = "Test.Record.Class";

int RecordName(lua_State* L) {
    auto* record = *static_cast<Record**>(luaL_checkudata(L, 1, kRecordClass));
    lua_pushstring(L, record->name.c_str());
    return 1;
}
int RecordGc(lua_State* L) {
    (*static_cast<Record**>(luaL_checkudata(L, 1, kRecordClass)))->Release();
    return 0;
}
// Registered under kRecordClass, so pushed records get Name, and a "__gc" that calls Release.
const ZULRT_METHOD kRecordMethods[] = {
    {"Name", RecordName, nullptr}, {"__gc", RecordGc, nullptr}, {nullptr, nullptr, nullptr}};

class CallbackTest : public LuaFixture {
  protected:
    // A registry reference to the Lua function of the expression.
    int Ref(const char* expression) {
        // Push leaves the function on top and luaL_ref pops it, so Ref leaves the stack height as
        // it was.
        Push(expression);
        return luaL_ref(L_, LUA_REGISTRYINDEX);
    }
    // A freed slot need not hold nil, so the check only asks that it no longer holds a function.
    bool RegistrySlotIsFree(int reference) {
        lua_rawgeti(L_, LUA_REGISTRYINDEX, reference);
        const bool free = !lua_isfunction(L_, -1);
        lua_pop(L_, 1);
        return free;
    }
};

TEST_F(CallbackTest, CallInOutTPushesEveryKindOfArgumentAndEmptiesTheStack) {
    ZULRT_RegisterClass(env_, kRecordClass, kRecordMethods, nullptr, 0);
    CLuaHostCallbackBase holder;
    Push(R"(function(n, w, s, b, d, obj, none, list, empty)
        seen = table.concat({n, w, s, tostring(b), d, obj:Name(), tostring(none), #list,
                             list[2]:Name(), type(empty)}, "|")
    end)");
    // kNoReference makes Set take a new reference to the function on top and pop it.
    holder.Set(L_, CLuaHostCallbackBase::kNoReference);
    EXPECT_EQ(lua_gettop(L_), 0);  // Set with -1 popped the function

    Record a{1, "a"}, b{1, "b"};
    std::vector<Record*> records{&a, &b};
    std::vector<Record*> none;
    // A value below the call shows that the height returns to 1, not to 0.
    lua_pushinteger(L_, 7);  // the caller's value stays
    // The arguments are an int, wide text, narrow text, a bool, a double, an object, a null
    // object, a list of two and an empty list asked as nil; "seen" joins their Lua forms with "|".
    EXPECT_TRUE(holder.CallInOutT(-5, std::wstring(L"\u00e9t\u00e9"), "narrow", true, 1.5,
                                  LuaDataObject<Record>{&a, kRecordClass},
                                  LuaDataObject<Record>{nullptr, kRecordClass},
                                  LuaDataObjectList<Record>{records, kRecordClass},
                                  LuaDataObjectList<Record>{none, kRecordClass, true}));
    EXPECT_EQ(lua_gettop(L_), 1);
    EXPECT_EQ(GlobalText("seen"), "-5|\xc3\xa9t\xc3\xa9|narrow|true|1.5|a|nil|2|b|nil");
    // a goes from 1 to 3: one for its own push and one for its place in the list. A full
    // collection runs both "__gc" and brings it back to 1.
    EXPECT_EQ(a.refs, 3);  // one push alone and one in the list
    lua_gc(L_, LUA_GCCOLLECT, 0);
    EXPECT_EQ(a.refs, 1);
    EXPECT_EQ(b.refs, 1);
}

TEST_F(CallbackTest, CallInOutTAfterErrorLeavesEmptyStack) {
    CLuaHostCallbackBase holder;
    holder.Set(L_, Ref("function(x) error('failed with ' .. x) end"));
    lua_pushinteger(L_, 1);
    lua_pushinteger(L_, 2);
    // The error is passed to the fixture's handler, and the two integers below the call stay.
    EXPECT_FALSE(holder.CallInOutT(42));
    EXPECT_EQ(lua_gettop(L_), 2);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].context, L"ZuGlobal.CLuaHostCallbackBase.CallInOutT(...)");
    EXPECT_NE(Errors()[0].message.find("failed with 42"), std::string::npos);
}

TEST_F(CallbackTest, HolderWithoutFunctionDoesNotTouchLua) {
    CLuaHostCallbackBase holder;
    lua_pushinteger(L_, 1);
    // With no function the call answers false, touches no stack and records no error.
    EXPECT_FALSE(holder.CallInOutT(1));
    const int reference = Ref("function() end");
    holder.Set(L_, reference);
    EXPECT_EQ(lua_gettop(L_), 1);  // a given reference leaves the stack alone
    EXPECT_EQ(holder.GetReference(), reference);
    holder.Reset();
    // The second Reset finds no record and kNoReference, so it does nothing.
    holder.Reset();
    EXPECT_TRUE(RegistrySlotIsFree(reference));
    EXPECT_EQ(holder.GetState(), nullptr);
    EXPECT_EQ(holder.GetReference(), CLuaHostCallbackBase::kNoReference);
    EXPECT_FALSE(holder.CallInOutT(1));
    EXPECT_EQ(lua_gettop(L_), 1);
    EXPECT_TRUE(Errors().empty());

    // Setting again gives the earlier reference back; destruction gives the last one back.
    int second = 0;
    {
        CLuaHostCallbackBase again;
        const int first = Ref("function() end");
        again.Set(L_, first);
        second = Ref("function() end");
        // Set begins with Reset, so the first reference is given back before the second is kept.
        again.Set(L_, second);
        EXPECT_TRUE(RegistrySlotIsFree(first));
    }
    // The destructor's Reset gives back the last reference when the block ends.
    EXPECT_TRUE(RegistrySlotIsFree(second));
}

TEST_F(CallbackTest, ChildCallsRestoreTheStackHeightAndGiveFailureValues) {
    lua_pushstring(L_, "below");
    lua_pushstring(L_, "the call");
    {
        CLuaSoftOperationCallback ok(L_, Ref("function(state) return state * 10 end"));
        CLuaSoftOperationCallback bad(L_, Ref("function(state) error('no') end"));
        // 4 * 10 gives 40; the erroring callback is expected to give 0 and to record one error
        // under its class name.
        EXPECT_EQ(ok.Call(4), 40);
        EXPECT_EQ(lua_gettop(L_), 2);
        EXPECT_EQ(bad.Call(4), 0);
        EXPECT_EQ(lua_gettop(L_), 2);
        ASSERT_EQ(Errors().size(), 1u);
        EXPECT_EQ(Errors()[0].context, L"CLuaSoftOperationCallback");
    }
    {
        CLuaCategoryCfgCallBack cfg(L_, Ref("function(b) return b and 3 or 4 end"));
        EXPECT_EQ(cfg.Call(false), 4);
        CLuaAppNotifyCallback notify(L_, Ref("function(v) return v + 1 end"));
        EXPECT_EQ(notify.Call(1), 2);

        CLuaGetSoftwareLocalStateCallback three(L_, Ref("function(a, b, c) return #(a..b..c) end"));
        int state = -1;
        three.Call("ab", "c", "def", &state);
        // "ab".."c".."def" has six characters, so state becomes 6.
        EXPECT_EQ(state, 6);
        CLuaGetSoftwareLocalStateCallback failing(L_, Ref("function() error('x') end"));
        failing.Call("a", "b", "c", &state);
        // After an error the test expects state to be 1.
        EXPECT_EQ(state, 1);
        bool flag = true;
        failing.Call("a", &flag);
        // The two-argument overload is expected to leave flag alone after an error.
        EXPECT_TRUE(flag);  // untouched on failure

        CLuaUninstallByNameCallback uninstall(L_, Ref("function(n) return n == 'x' end"));
        uninstall.Call("x", &flag);
        EXPECT_TRUE(flag);
        uninstall.Call("y", &flag);
        EXPECT_FALSE(flag);

        int called = 0;
        CLuaVoteSoftwareCallback vote(L_, Ref("function(s, n) return #s + n end"));
        // #"abc" + 2 gives 5, and called is expected to be 1 both on success and after an error.
        EXPECT_EQ(vote.Call("abc", 2, &called), 5);
        EXPECT_EQ(called, 1);
        called = 0;
        CLuaInstallSoftwareCallback install(L_, Ref("function(...) error('x') end"));
        EXPECT_EQ(install.Call("1", "2", "3", "4", "5", "6", "7", &called), 0);
        EXPECT_EQ(called, 1);
    }
    EXPECT_EQ(lua_gettop(L_), 2);
}

TEST_F(CallbackTest, ChildReleasesItsFunctionWhenDeleted) {
    const int reference = Ref("function() end");
    // Deleting right after construction must give the reference back.
    delete new CLuaAppNotifyCallback(L_, reference);
    EXPECT_TRUE(RegistrySlotIsFree(reference));
}

TEST_F(CallbackTest, EventKeepsOnlyFunctions) {
    CLuaEvent event;
    lua_pushinteger(L_, 3);
    // A non-function is refused with E_FAIL, and the reference stays 0.
    EXPECT_EQ(event.Set(L_, -1), E_FAIL);
    EXPECT_EQ(event.GetReference(), 0);
    Push("function() return 'handled' end");
    EXPECT_EQ(event.Set(L_, -1), S_OK);
    // Set is expected to leave both the integer and the function on the stack.
    EXPECT_EQ(lua_gettop(L_), 2);
    const int reference = event.GetReference();
    EXPECT_NE(reference, 0);
    event.Push();
    ASSERT_EQ(ZULRT_LuaCall(L_, 0, 1, L"CLuaEvent::Call"), 0);
    EXPECT_STREQ(lua_tostring(L_, -1), "handled");
    event.Clear();
    EXPECT_EQ(event.GetReference(), 0);
    EXPECT_TRUE(RegistrySlotIsFree(reference));
}

// Functions kept from inside a coroutine, by the callback children and by CLuaEvent.
CLuaAppNotifyCallback* g_kept = nullptr;
CLuaEvent* g_event = nullptr;
// Called from inside a coroutine, so L is the coroutine's thread and both holders are given that
// thread.
int KeepFromHere(lua_State* L) {
    lua_pushvalue(L, 1);
    g_kept = new CLuaAppNotifyCallback(L, luaL_ref(L, LUA_REGISTRYINDEX));
    g_event->Set(L, 1);
    return 0;
}

// Kept functions run on the main thread: after their coroutine ended and was collected, and
// while it is suspended, where they can resume it.
TEST_F(CallbackTest, FunctionsKeptInsideCoroutinesRunOnTheMainThread) {
    CLuaEvent event;
    g_event = &event;
    lua_register(L_, "KeepFromHere", KeepFromHere);
    // The coroutine ends and is collected before the call, so a GetState of L_ shows that
    // MainThread put the main thread in its place.
    ASSERT_TRUE(Run(R"(
        coroutine.wrap(function() KeepFromHere(function(v) ended = v return 1 end) end)()
        collectgarbage('collect'))"));
    std::unique_ptr<CLuaAppNotifyCallback> kept(g_kept);
    EXPECT_EQ(kept->GetState(), L_);
    EXPECT_EQ(event.GetState(), L_);
    EXPECT_EQ(kept->Call(5), 1);
    EXPECT_EQ(GlobalText("ended"), "5");

    // This coroutine is suspended at yield. The kept function, running on the main thread, resumes
    // it with v, which yield returns, giving "resumed with 7".
    ASSERT_TRUE(Run(R"(
        waiter = coroutine.create(function()
          KeepFromHere(function(v) assert(coroutine.resume(waiter, v)) return 2 end)
          waited = 'resumed with ' .. coroutine.yield()
        end)
        assert(coroutine.resume(waiter)))"));
    // reset deletes the holder from the first case before keeping the new one.
    kept.reset(g_kept);
    EXPECT_EQ(kept->Call(7), 2);
    EXPECT_EQ(GlobalText("waited"), "resumed with 7");
    EXPECT_EQ(event.GetState(), L_);
    g_event = nullptr;
}

}  // namespace
