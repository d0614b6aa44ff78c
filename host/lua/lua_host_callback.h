// A Lua function kept by native code through a Lua registry reference, called with
// CallInOutT. User-interface thread only.
#pragma once

#include <lua.hpp>

#include "lua/lua_push.h"
#include "zulrt.h"

class CLuaHostCallbackBase {
  public:
    static constexpr int kNoReference = -1;

    CLuaHostCallbackBase() = default;
    virtual ~CLuaHostCallbackBase() { Reset(); }
    CLuaHostCallbackBase(const CLuaHostCallbackBase&) = delete;
    CLuaHostCallbackBase& operator=(const CLuaHostCallbackBase&) = delete;

    // Keeps the function: reference -1 takes a new reference to the value on top of the stack
    // (which is popped); any other number is kept as the reference, the stack untouched.
    void Set(lua_State* L, int reference);
    // Gives the reference back; may be called any number of times.
    void Reset();

    lua_State* GetState() const { return state_; }
    int GetReference() const { return reference_; }

    // Calls the function with the arguments, asking no results, under the context name
    // "ZuGlobal.CLuaHostCallbackBase.CallInOutT(...)". The Lua stack is empty afterwards,
    // whatever the outcome. False without a function (nothing touches Lua) or on a Lua error.
    template <class... Args>
    bool CallInOutT(const Args&... args) {
        // Nothing of this object is read after the call: the function may reset or release it.
        lua_State* L = state_;
        if (L == nullptr) {
            return false;
        }
        lua_rawgeti(L, LUA_REGISTRYINDEX, reference_);
        (LuaPushValue(L, args), ...);
        const long rc = ZULRT_LuaCall(L, static_cast<int>(sizeof...(Args)), 0, kContext);
        lua_settop(L, 0);
        return rc == 0;
    }

    static constexpr const wchar_t* kContext = L"ZuGlobal.CLuaHostCallbackBase.CallInOutT(...)";

  protected:
    lua_State* state_ = nullptr;
    int reference_ = kNoReference;
};
