// How classes and global objects are published to the user-interface Lua state, and how a
// Lua method finds its native object. User-interface thread only.
#pragma once

#include <lua.hpp>

#include "zulrt.h"

// One method of a class: {name (UTF-8), function, 0}; a table ends with a null name.
struct LuaMethodEntry {
    const char* name;
    lua_CFunction func;
    void* reserved;
};

// Returns the object of a global object; it does not look at its argument.
using LuaGlobalAccessor = void* (*)(void* userData);

// A global object as the runtime takes it, by value.
struct LuaGlobalObjectRecord {
    LuaGlobalAccessor accessor;
    void* userData;          // 0 in every registration
    const char* objectName;  // "Velmora.Software.BufferParse.Obj"
    const char* className;   // "Velmora.Software.BufferParse.Class"
    const LuaMethodEntry* methods;
    void* reserved;
};

static_assert(sizeof(LuaMethodEntry) == sizeof(ZULRT_METHOD));
static_assert(sizeof(LuaGlobalObjectRecord) == sizeof(ZULRT_GLOBAL_OBJECT));

// Registers a class (with a base class whose methods and "__gc" it inherits, or null).
void RegisterLuaClass(ZULRT_ENV env, const char* className, const LuaMethodEntry* methods,
                      const char* baseClassName = nullptr);
// Registers a global object and its class.
void RegisterLuaGlobalObject(ZULRT_ENV env, const LuaGlobalObjectRecord& record);

// Accessor of the process-wide instance of T: built on the first call, destroyed at exit.
template <class T>
void* LuaGlobalInstance(void* /*userData*/) {
    static T instance;
    return &instance;
}

// Self check of the main program's classes: the object of argument 1 when it is a userdata
// of the class, else null (the method then returns no results). Raises nothing.
void* LuaTestSelf(lua_State* L, const char* className);
// Self check of the download-manager library's classes: luaL_checkudata, which raises the
// argument error for a value of another class. The stored pointer may be null.
void* LuaCheckSelf(lua_State* L, const char* className);

// A cookie argument: the number at the index, truncated, when it lies in [0, limit]; else -1,
// so that no cookie is cut to fewer bits and taken for another one.
long long LuaCookieArg(lua_State* L, int index, long long limit);

template <class T>
T* LuaTestSelf(lua_State* L, const char* className) {
    return static_cast<T*>(LuaTestSelf(L, className));
}
template <class T>
T* LuaCheckSelf(lua_State* L, const char* className) {
    return static_cast<T*>(LuaCheckSelf(L, className));
}
