// A Lua handler kept by the dispatch objects and the tray icon. User-interface thread only.
#pragma once

#include <lua.hpp>

#include <vector>

#include "platform/com.h"

class CLuaEventHandlerList;
class CLuaVariant;

class CLuaEvent {
  public:
    CLuaEvent() = default;
    ~CLuaEvent() { Clear(); }
    CLuaEvent(const CLuaEvent&) = delete;
    CLuaEvent& operator=(const CLuaEvent&) = delete;

    // Keeps the function at the stack index (a reference to a copy; the stack is unchanged),
    // to be called on the main thread of L's state, never on a coroutine.
    // E_FAIL when the value there is not a function.
    HRESULT Set(lua_State* L, int index);
    // Gives the reference back.
    void Clear();
    // Pushes the function (nil when none is kept).
    void Push() const;

    // Calls each handler of the list in order with the arguments (first argument first) and
    // one result asked. When `result` is given, each handler's non-nil result replaces the
    // previous one there. False when an argument or a result does not convert, or a handler
    // fails (that handler sets no result); the other handlers still run. A null list is a
    // success with nothing called.
    static bool Call(const CLuaEventHandlerList* handlers,
                     const std::vector<CLuaVariant>& arguments, VARIANT* result);

    lua_State* GetState() const { return state_; }
    int GetReference() const { return reference_; }

  private:
    lua_State* state_ = nullptr;
    int reference_ = 0;  // 0 = none
};
