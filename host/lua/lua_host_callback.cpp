/*
 * Holds a Lua registry reference for a host callback, and Set replaces any earlier one.
 */
#include "lua/lua_host_callback.h"

void CLuaHostCallbackBase::Set(lua_State* L, int reference) {
    Reset();
    state_ = L;
    reference_ = reference;
    // With kNoReference, the value on top of the stack is popped into a new reference. Otherwise
    // the given reference is taken over as it is.
    if (L != nullptr && reference == kNoReference) {
        reference_ = luaL_ref(L, LUA_REGISTRYINDEX);
    }
}

void CLuaHostCallbackBase::Reset() {
    if (state_ != nullptr && reference_ != kNoReference) {
        luaL_unref(state_, LUA_REGISTRYINDEX, reference_);
    }
    state_ = nullptr;
    reference_ = kNoReference;
}
