/*
 * Builds one holder per descriptor and sets Lua functions on them by event id. AttachFromLua
 * collects registry references first, then hands each one to its holder through SetById.
 * References that no holder takes are given back.
 */
#include "luabridge/lua_event_sink.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/utf.h"

CLuaEventSink::CLuaEventSink(const LuaEventDescriptor* table)
    : map_(table,
           [](const LuaEventDescriptor* d) { return std::make_unique<CLuaEventSinkHolder>(d); }) {}

bool CLuaEventSink::AttachFromLua(lua_State* L, int index) {
    // A relative index becomes absolute, because the pushes below would shift it; pseudo-indices
    // stay as they are. For example, with a top of 5, an index of -2 becomes 4.
    if (index < 0 && index > LUA_REGISTRYINDEX) {
        index = lua_gettop(L) + index + 1;
    }
    std::vector<std::pair<int, int>> found;  // {id, reference}
    if (lua_isfunction(L, index)) {
        lua_pushvalue(L, index);
        // A lone function goes to event 0; if no holder has id 0, the loop below gives the
        // reference back.
        found.emplace_back(0, luaL_ref(L, LUA_REGISTRYINDEX));
    } else if (lua_istable(L, index)) {
        for (CLuaEventSinkHolder* holder : map_.ById()) {
            if (holder == nullptr) {
                continue;
            }
            const int top = lua_gettop(L);
            // Array slot id + 1 puts event 0 at Lua index 1.
            lua_rawgeti(L, index, holder->GetId() + 1);
            if (!lua_isfunction(L, -1)) {
                lua_getfield(L, index, platform::WideToUtf8(holder->GetName()).c_str());
            }
            if (lua_isfunction(L, -1)) {
                found.emplace_back(holder->GetId(), luaL_ref(L, LUA_REGISTRYINDEX));
            }
            // Also drops a non-function array value that was left under the value fetched by name.
            lua_settop(L, top);
        }
    } else {
        return false;
    }
    for (const auto& [id, reference] : found) {
        if (!SetById(L, id, reference)) {
            // Otherwise the registry would keep a function that nothing can call or free.
            luaL_unref(L, LUA_REGISTRYINDEX, reference);
        }
    }
    return true;
}

bool CLuaEventSink::SetById(lua_State* L, int id, int reference) {
    CLuaEventSinkHolder* holder = GetHolder(id);
    if (holder == nullptr) {
        return false;
    }
    holder->Set(L, reference);
    return true;
}
