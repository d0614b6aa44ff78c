/*
 * Keeps one Lua function for native events. attach pops the stack top and references it in the
 * registry, which all threads of a state share, so the main thread can use a reference that a
 * coroutine made. The old reference is dropped only once the new one exists, detach releases it,
 * and run reports whether ZULRT_LuaCall returned 0.
 */
#include "utility/lua/lua_handler.h"

#include "luabridge/lua_host_callback.h"
#include "zulrt.h"

namespace zu::lua {

bool lua_handler::attach(lua_State* L) {
    const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
    if (ref == LUA_NOREF || ref == LUA_REFNIL) {
        return false;
    }
    detach();
    state_ = CLuaHostCallbackBase::MainThread(L);
    ref_ = ref;
    return true;
}

bool lua_handler::detach() {
    if (state_ == nullptr) {
        return false;
    }
    luaL_unref(state_, LUA_REGISTRYINDEX, ref_);
    state_ = nullptr;
    ref_ = LUA_NOREF;
    return true;
}

bool lua_handler::run(lua_State* L, int count, int results) {
    return ZULRT_LuaCall(L, count, results, nullptr) == 0;
}

}  // namespace zu::lua
