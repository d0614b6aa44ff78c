/*
 * Keeps one Lua function as a registry reference, so it outlives the stack slot it came from.
 * Reference 0 means none.
 */
#include "lua/lua_event.h"

HRESULT CLuaEvent::Set(lua_State* L, int index) {
    if (L == nullptr || !lua_isfunction(L, index)) {
        return E_FAIL;
    }
    // Any earlier reference is released before the new one is taken.
    Clear();
    lua_pushvalue(L, index);
    m_state = L;
    // luaL_ref pops the pushed copy, leaving the caller's stack as it was.
    m_reference = luaL_ref(L, LUA_REGISTRYINDEX);
    return S_OK;
}

void CLuaEvent::Clear() {
    if (m_reference != 0 && m_state != nullptr) {
        luaL_unref(m_state, LUA_REGISTRYINDEX, m_reference);
    }
    m_state = nullptr;
    m_reference = 0;
}

void CLuaEvent::Push() const {
    if (m_state != nullptr && m_reference != 0) {
        lua_rawgeti(m_state, LUA_REGISTRYINDEX, m_reference);
    } else if (m_state != nullptr) {
        lua_pushnil(m_state);
    }
}
