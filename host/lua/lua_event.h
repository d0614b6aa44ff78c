// A Lua handler kept by the dispatch objects and the tray icon. User-interface thread only.
#pragma once

#include <lua.hpp>

#include "platform/errors.h"

class CLuaEvent {
  public:
    CLuaEvent() = default;
    ~CLuaEvent() { Clear(); }
    CLuaEvent(const CLuaEvent&) = delete;
    CLuaEvent& operator=(const CLuaEvent&) = delete;

    // Keeps the function at the stack index (a reference to a copy; the stack is unchanged).
    // E_FAIL when the value there is not a function.
    HRESULT Set(lua_State* L, int index);
    // Gives the reference back.
    void Clear();
    // Pushes the function (nil when none is kept).
    void Push() const;

    lua_State* GetState() const { return m_state; }
    int GetReference() const { return m_reference; }

  private:
    lua_State* m_state = nullptr;
    int m_reference = 0;  // 0 = none
};
