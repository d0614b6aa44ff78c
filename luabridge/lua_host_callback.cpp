#include "luabridge/lua_host_callback.h"

#include <unordered_set>

// The callbacks that keep a function of one Lua state. Owned by a userdata in the state's
// registry whose "__gc" runs when the state closes: every callback still listed then lets its
// function go. A callback is listed from Set to Reset.
class CLuaStateLife {
  public:
    // The record of L's state, made and anchored in the registry on first use; null once the
    // state is closing and its record has ended.
    static CLuaStateLife* Of(lua_State* L);

    void Add(CLuaHostCallbackBase* callback) {
        callbacks_.insert(callback);
        callback->life_ = this;
    }
    void Remove(CLuaHostCallbackBase* callback) {
        callbacks_.erase(callback);
        callback->life_ = nullptr;
    }

  private:
    static int Collect(lua_State* L);

    std::unordered_set<CLuaHostCallbackBase*> callbacks_;
};

namespace {

// Registry key (its address) of the state's CLuaStateLife userdata.
const char kStateLifeKey = 0;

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

CLuaStateLife* CLuaStateLife::Of(lua_State* L) {
    lua_pushlightuserdata(L, const_cast<char*>(&kStateLifeKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_type(L, -1) == LUA_TUSERDATA) {
        CLuaStateLife* life = *static_cast<CLuaStateLife**>(lua_touserdata(L, -1));
        lua_pop(L, 1);
        return life;
    }
    lua_pop(L, 1);
    auto** block = static_cast<CLuaStateLife**>(lua_newuserdata(L, sizeof(CLuaStateLife*)));
    *block = nullptr;
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &CLuaStateLife::Collect);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_pushlightuserdata(L, const_cast<char*>(&kStateLifeKey));
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);  // kept until the state closes
    lua_pop(L, 1);
    *block = new CLuaStateLife;
    return *block;
}

int CLuaStateLife::Collect(lua_State* L) {
    auto** block = static_cast<CLuaStateLife**>(lua_touserdata(L, 1));
    CLuaStateLife* life = block != nullptr ? *block : nullptr;
    if (life == nullptr) {
        return 0;
    }
    *block = nullptr;
    // One at a time: a callback's StateClosed may delete others, which leave the list then.
    while (!life->callbacks_.empty()) {
        CLuaHostCallbackBase* callback = *life->callbacks_.begin();
        life->Remove(callback);
        callback->state_ = nullptr;
        callback->reference_ = CLuaHostCallbackBase::kNoReference;
        callback->StateClosed();
    }
    delete life;
    return 0;
}

void CLuaHostCallbackBase::Set(lua_State* L, int reference) {
    Reset();
    if (L == nullptr) {
        reference_ = reference;
        return;
    }
    if (reference == kNoReference) {
        reference = luaL_ref(L, LUA_REGISTRYINDEX);
    }
    CLuaStateLife* life = CLuaStateLife::Of(L);
    if (life == nullptr) {
        // The state is closing: nothing of it is kept.
        luaL_unref(L, LUA_REGISTRYINDEX, reference);
        return;
    }
    state_ = MainThread(L);
    reference_ = reference;
    life->Add(this);
}

void CLuaHostCallbackBase::Reset() {
    if (life_ != nullptr) {
        life_->Remove(this);
    }
    if (state_ != nullptr && reference_ != kNoReference) {
        luaL_unref(state_, LUA_REGISTRYINDEX, reference_);
    }
    state_ = nullptr;
    reference_ = kNoReference;
}
