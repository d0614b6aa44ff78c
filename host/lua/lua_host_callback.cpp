#include "lua/lua_host_callback.h"

void CLuaHostCallbackBase::Set(lua_State* L, int reference) {
    Reset();
    m_state = L;
    m_reference = reference;
    if (L != nullptr && reference == kNoReference) {
        m_reference = luaL_ref(L, LUA_REGISTRYINDEX);
    }
}

void CLuaHostCallbackBase::Reset() {
    if (m_state != nullptr && m_reference != kNoReference) {
        luaL_unref(m_state, LUA_REGISTRYINDEX, m_reference);
    }
    m_state = nullptr;
    m_reference = kNoReference;
}
