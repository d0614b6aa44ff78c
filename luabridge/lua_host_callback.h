// A Lua function kept by native code through a Lua registry reference, called with
// CallInOutT. User-interface thread only.
#pragma once

#include <lua.hpp>

#include "luabridge/lua_push.h"
#include "zulrt.h"

// Calls the function that `reference` names in L's registry with the arguments, asking
// `results` results, under the context name; on success read(L) sees the results on top. The
// stack is back at the height it had on entry, whatever the outcome. False without a state
// (nothing touches Lua) or on a Lua error.
template <class Read, class... Args>
bool CallRegistryFunction(lua_State* L, int reference, int results, const wchar_t* context,
                          Read read, const Args&... args) {
    if (L == nullptr) {
        return false;
    }
    const int top = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
    (LuaPushValue(L, args), ...);
    const bool ok = ZULRT_LuaCall(L, static_cast<int>(sizeof...(Args)), results, context) == 0;
    if (ok) {
        read(L);
    }
    lua_settop(L, top);
    return ok;
}

class CLuaStateLife;

class CLuaHostCallbackBase {
  public:
    static constexpr int kNoReference = -1;

    CLuaHostCallbackBase() = default;
    virtual ~CLuaHostCallbackBase() { Reset(); }
    CLuaHostCallbackBase(const CLuaHostCallbackBase&) = delete;
    CLuaHostCallbackBase& operator=(const CLuaHostCallbackBase&) = delete;

    // Keeps the function: reference -1 takes a new reference to the value on top of the stack
    // (which is popped); any other number is kept as the reference, the stack untouched. The
    // function is called later on the main thread of L's state, never on a coroutine that
    // may have ended or be suspended by then. The function is kept only while its state
    // lives: when the state closes, the callback lets it go (no state, no reference, nothing
    // called from then on) and StateClosed runs.
    void Set(lua_State* L, int reference);
    // Gives the reference back; may be called any number of times.
    void Reset();

    lua_State* GetState() const { return state_; }
    int GetReference() const { return reference_; }

    // Calls the function with the arguments, asking no results, under the context name
    // "ZuGlobal.CLuaHostCallbackBase.CallInOutT(...)". The Lua stack is back at the height it
    // had on entry, whatever the outcome: empty for an event from the message loop, and
    // untouched for an event fired inside a running Lua method. False without a function
    // (nothing touches Lua) or on a Lua error.
    template <class... Args>
    bool CallInOutT(const Args&... args) {
        // Nothing of this object is read after the call: the function may reset or release it.
        return CallRegistryFunction(
            state_, reference_, 0, kContext, [](lua_State*) {}, args...);
    }

    static constexpr const wchar_t* kContext = L"ZuGlobal.CLuaHostCallbackBase.CallInOutT(...)";

    // The main thread of L's state (L itself when L is that thread). Remembered in the state's
    // registry the first time it is seen; a coroutine of a state whose main thread was not
    // seen yet is asked of the runtime, and stays itself when the runtime does not hold it.
    static lua_State* MainThread(lua_State* L);

  protected:
    // Called once when the state of the kept function closes, after the function was let go
    // (GetState() is null). No Lua may be called from here; the callback may delete itself.
    virtual void StateClosed() {}

    lua_State* state_ = nullptr;
    int reference_ = kNoReference;

  private:
    friend class CLuaStateLife;
    // The record of the state's kept functions while a function is kept, else null.
    CLuaStateLife* life_ = nullptr;
};
