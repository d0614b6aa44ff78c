// The Lua functions attached to one name of a dispatch object or to the tray icon, in order of
// attachment, each with its cookie. User-interface thread only.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <memory>
#include <vector>

#include "luabridge/lua_event.h"

class CLuaEventHandlerList {
  public:
    CLuaEventHandlerList() = default;
    virtual ~CLuaEventHandlerList() = default;
    CLuaEventHandlerList(const CLuaEventHandlerList&) = delete;
    CLuaEventHandlerList& operator=(const CLuaEventHandlerList&) = delete;

    // Puts the cursor on the first handler.
    virtual void Reset();
    // The handler under the cursor, which then moves on: S_OK, or S_FALSE and null at the end.
    virtual HRESULT Next(CLuaEvent** handler);
    // The list itself with its cursor reset.
    virtual CLuaEventHandlerList* GetEnumerator();
    virtual int Reserved() { return 0; }

    // Attaches the function at the stack index; its cookie is the last cookie given plus one.
    // 0 (and nothing attached) when the value is not a function.
    int Attach(lua_State* L, int index);
    // Removes the handler of the cookie (its Lua function is given back); false when unknown.
    bool Remove(int cookie);
    // Removes every handler; cookies keep counting.
    void Clear();
    std::size_t Size() const { return entries_.size(); }

    // The handlers in order of attachment, each kept alive for the caller, so that a handler
    // may remove itself or others while it runs.
    std::vector<std::shared_ptr<CLuaEvent>> Handlers() const;

  private:
    struct Entry {
        int cookie;
        std::shared_ptr<CLuaEvent> handler;
    };
    std::vector<Entry> entries_;
    std::size_t cursor_ = 0;
    int lastCookie_ = 0;
};
