#include "luabridge/lua_host_callback.h"

namespace {

// Registry key (its address) of the state's main thread.
const char kMainThreadKey = 0;

// The runtime's state when it shares L's registry (L is one of its threads), else null.
lua_State* RuntimeStateOf(lua_State* L) {
    ZULRT_ENV env = ZULRT_GetEnv(nullptr);
    ZULRT_RUNTIME runtime = env != nullptr ? ZULRT_GetRuntime(env, nullptr) : nullptr;
    lua_State* state = runtime != nullptr ? ZULRT_GetLuaState(runtime) : nullptr;
    if (state != nullptr &&
        lua_topointer(state, LUA_REGISTRYINDEX) != lua_topointer(L, LUA_REGISTRYINDEX)) {
        state = nullptr;
    }
    if (runtime != nullptr) {
        ZULRT_ReleaseRunTime(runtime);
    }
    if (env != nullptr) {
        ZULRT_ReleaseEnv(env);
    }
    return state;
}

}  // namespace

lua_State* CLuaHostCallbackBase::MainThread(lua_State* L) {
    if (L == nullptr) {
        return nullptr;
    }
    lua_pushlightuserdata(L, const_cast<char*>(&kMainThreadKey));
    if (lua_pushthread(L) == 1) {
        lua_rawset(L, LUA_REGISTRYINDEX);  // the main thread is never collected
        return L;
    }
    lua_pop(L, 1);
    lua_rawget(L, LUA_REGISTRYINDEX);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    if (main == nullptr) {
        main = RuntimeStateOf(L);
    }
    return main != nullptr ? main : L;
}

void CLuaHostCallbackBase::Set(lua_State* L, int reference) {
    Reset();
    state_ = MainThread(L);
    reference_ = reference;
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
