// Pushers of the values that native code hands to Lua functions, one overload per type.
// User-interface thread only.
#pragma once

#include <lua.hpp>

#include <string>
#include <vector>

#include "platform/utf.h"
#include "zulrt.h"

// A data object given to Lua as a userdata of its class; the push takes a reference on it
// (AddRef), which the class's "__gc" gives back. A null object is pushed as nil.
template <class T>
struct LuaDataObject {
    T* object;
    const char* className;
};

// Records given to Lua as a table of data objects at keys 1 to n. An empty list is an empty
// table, or nil where the caller asks for it.
template <class T>
struct LuaDataObjectList {
    const std::vector<T*>& objects;
    const char* className;
    bool emptyAsNil = false;
};

inline void LuaPushValue(lua_State* L, bool value) {
    lua_pushboolean(L, value ? 1 : 0);
}
inline void LuaPushValue(lua_State* L, int value) {
    lua_pushinteger(L, value);
}
inline void LuaPushValue(lua_State* L, long value) {
    lua_pushinteger(L, value);
}
inline void LuaPushValue(lua_State* L, unsigned value) {
    lua_pushinteger(L, value);
}
inline void LuaPushValue(lua_State* L, unsigned long value) {
    lua_pushinteger(L, static_cast<lua_Integer>(value));
}
inline void LuaPushValue(lua_State* L, long long value) {
    lua_pushinteger(L, static_cast<lua_Integer>(value));
}
inline void LuaPushValue(lua_State* L, double value) {
    lua_pushnumber(L, value);
}
inline void LuaPushValue(lua_State* L, const char* text) {
    lua_pushstring(L, text ? text : "");
}
inline void LuaPushValue(lua_State* L, const std::string& text) {
    lua_pushlstring(L, text.data(), text.size());
}
// Wide text goes to Lua as UTF-8.
inline void LuaPushValue(lua_State* L, const wchar_t* text) {
    LuaPushValue(L, platform::WideToUtf8(text ? text : L""));
}
inline void LuaPushValue(lua_State* L, const std::wstring& text) {
    LuaPushValue(L, platform::WideToUtf8(text));
}

template <class T>
void LuaPushValue(lua_State* L, const LuaDataObject<T>& value) {
    if (value.object == nullptr) {
        lua_pushnil(L);
        return;
    }
    value.object->AddRef();
    if (ZULRT_PushZUObject(L, value.className, value.object) != 0) {
        value.object->Release();  // no userdata holds the reference
    }
}

template <class T>
void LuaPushValue(lua_State* L, const LuaDataObjectList<T>& list) {
    if (list.objects.empty() && list.emptyAsNil) {
        lua_pushnil(L);
        return;
    }
    lua_createtable(L, static_cast<int>(list.objects.size()), 0);
    int key = 1;
    for (T* object : list.objects) {
        LuaPushValue(L, LuaDataObject<T>{object, list.className});
        lua_rawseti(L, -2, key++);
    }
}
