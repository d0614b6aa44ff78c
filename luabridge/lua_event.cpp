/*
 * Keeps one Lua function as a registry reference tied to its state's main thread, and calls every
 * handler of a list with converted arguments. Set takes the reference, Clear gives it back and
 * Push puts the function on the stack. Call walks a snapshot of the list, pushes each function and
 * then its arguments, asks for one result, and restores the stack top after each handler.
 */
#include "luabridge/lua_event.h"

#include <memory>

#include "luabridge/lua_event_handler_list.h"
#include "luabridge/lua_host_callback.h"
#include "luabridge/lua_variant.h"
#include "zulrt.h"

HRESULT CLuaEvent::Set(lua_State* L, int index) {
    if (L == nullptr || !lua_isfunction(L, index)) {
        return E_FAIL;
    }
    // Any reference already held is given back first, through the state it was made in.
    Clear();
    lua_pushvalue(L, index);
    // The registry is shared by all threads of a state, so a reference made through a coroutine
    // can be read and freed through the main thread kept here.
    state_ = CLuaHostCallbackBase::MainThread(L);
    // luaL_ref pops the copy pushed above, which leaves the caller's stack as it was.
    reference_ = luaL_ref(L, LUA_REGISTRYINDEX);
    return S_OK;
}

void CLuaEvent::Clear() {
    if (reference_ != 0 && state_ != nullptr) {
        luaL_unref(state_, LUA_REGISTRYINDEX, reference_);
    }
    state_ = nullptr;
    reference_ = 0;
}

void CLuaEvent::Push() const {
    if (state_ != nullptr && reference_ != 0) {
        lua_rawgeti(state_, LUA_REGISTRYINDEX, reference_);
    } else if (state_ != nullptr) {
        lua_pushnil(state_);
    }
}

bool CLuaEvent::Call(const CLuaEventHandlerList* handlers,
                     const std::vector<CLuaVariant>& arguments, VARIANT* result) {
    if (handlers == nullptr) {
        return true;
    }
    bool ok = true;
    // Each handler is held for its call: it may remove itself or others while it runs, and
    // one removed before its turn is passed over.
    for (const std::shared_ptr<CLuaEvent>& handler : handlers->Handlers()) {
        lua_State* L = handler->GetState();
        if (L == nullptr) {
            continue;
        }
        const int top = lua_gettop(L);
        // Room for the function, every argument and one more slot; for example, three arguments
        // need five slots.
        if (!lua_checkstack(L, static_cast<int>(arguments.size()) + 2)) {
            ok = false;
            continue;
        }
        handler->Push();
        bool converted = true;
        for (const CLuaVariant& argument : arguments) {
            if (!LuaPushVariant(L, *argument.get())) {
                converted = false;
                break;
            }
        }
        if (!converted) {
            ok = false;
            // Drops the function and any arguments that were pushed before the failing one.
            lua_settop(L, top);
            continue;
        }
        if (ZULRT_LuaCall(L, static_cast<int>(arguments.size()), 1, L"CLuaEvent::Call") != 0) {
            // What is on top now is the caller's, not a result.
            ok = false;
        } else if (result != nullptr && !lua_isnoneornil(L, -1) && !LuaToVariant(L, -1, result)) {
            ok = false;
        }
        // Removes the result or error value whatever the outcome, so the next handler starts from
        // the same top.
        lua_settop(L, top);
    }
    return ok;
}
