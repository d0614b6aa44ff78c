// Lua runtime of the user-interface engine: one Lua 5.1 state shared by every component of
// the process, classes registered by name, global objects reached through their accessor,
// protected calls reported under a context name. Everything runs on the user-interface thread.
#pragma once

#include <lua.hpp>

#include "platform/types.h"

#define ZULRT_API extern "C" __attribute__((visibility("default")))

typedef struct ZULRT_ENV_* ZULRT_ENV;
typedef struct ZULRT_RUNTIME_* ZULRT_RUNTIME;
typedef struct ZULRT_CHUNK_* ZULRT_CHUNK;

// One method of a class: {name, function, 0}; a table ends with a null name.
struct ZULRT_METHOD {
    const char* name;
    lua_CFunction func;
    void* reserved;
};

typedef void* (*ZULRT_GLOBAL_ACCESSOR)(void* userData);

// A global object: Lua reaches it by objectName (ZUGetObject) as a userdata of className
// whose first word is what accessor(userData) returned.
struct ZULRT_GLOBAL_OBJECT {
    ZULRT_GLOBAL_ACCESSOR accessor;
    void* userData;
    const char* objectName;
    const char* className;
    const ZULRT_METHOD* methods;
    void* reserved;
};

// Called after a Lua error was reported; context may be null. The result is not used.
typedef int (*ZULRT_ERROR_HANDLER)(lua_State* L, const wchar_t* context, const char* message);

// The environment (name null: the process's one); each call takes a reference.
ZULRT_API ZULRT_ENV ZULRT_GetEnv(const wchar_t* name);
// The runtime of an environment (name null); each call takes a reference.
ZULRT_API ZULRT_RUNTIME ZULRT_GetRuntime(ZULRT_ENV env, const wchar_t* name);
// Give the references back; the Lua state is closed when the last one goes.
ZULRT_API long ZULRT_ReleaseRunTime(ZULRT_RUNTIME runtime);
ZULRT_API long ZULRT_ReleaseEnv(ZULRT_ENV env);
ZULRT_API lua_State* ZULRT_GetLuaState(ZULRT_RUNTIME runtime);

// Makes (or extends) the class: a metatable stored in the Lua registry under the class name
// (so luaL_checkudata works with it) whose methods answer userdata of the class; "__gc" is the
// collector hook. With a base class name, the base's methods and "__gc" are copied in first
// (the derived table's own entries win). The table is read during the call only. 0 = done.
ZULRT_API long ZULRT_RegisterClass(ZULRT_ENV env, const char* className,
                                   const ZULRT_METHOD* methods, const char* baseClassName,
                                   long reserved);
// Registers the record's class from its method table and the object under its name.
ZULRT_API long ZULRT_RegisterGlobalObj(ZULRT_ENV env, ZULRT_GLOBAL_OBJECT record);
// Pushes one userdata of the class holding the pointer (nil when the class is unknown).
ZULRT_API long ZULRT_PushZUObject(lua_State* L, const char* className, void* object);
// Protected call of the function below the nargs arguments. 0 = no error, the results are on
// the stack; otherwise the error was reported under the context name and nothing of the call
// is left on the stack.
ZULRT_API long ZULRT_LuaCall(lua_State* L, int nargs, int nresults, const wchar_t* context);
// Installs the handler called after each reported error; returns the previous one.
ZULRT_API ZULRT_ERROR_HANDLER ZULRT_ErrorHandle(ZULRT_ERROR_HANDLER handler);

// A chunk of Lua source text. 0 and the chunk, or non-zero and null.
ZULRT_API long ZULRT_CreateChunk(const wchar_t* name, const char* text, long length,
                                 ZULRT_CHUNK* chunk);
// A chunk whose entry is the function `entry` defined by the Lua file at path (read through the
// virtual file system). 0 and the chunk, or non-zero and null when the file cannot be read.
ZULRT_API long ZULRT_CreateChunkFromModule(const wchar_t* module, const wchar_t* path,
                                           const char* entry, ZULRT_CHUNK* chunk);
// Pushes the chunk's function (a text chunk: its compiled body; a module chunk: its body is
// run and its entry function pushed). 0 = pushed; otherwise the error was reported and nothing
// is pushed.
ZULRT_API long ZULRT_PrepareChunk(ZULRT_RUNTIME runtime, ZULRT_CHUNK chunk);
// Prepares and calls the chunk's function with no arguments. 0 = ran without error.
ZULRT_API long ZULRT_RunChunk(ZULRT_RUNTIME runtime, ZULRT_CHUNK chunk);
ZULRT_API long ZULRT_ReleaseChunk(ZULRT_CHUNK chunk);
