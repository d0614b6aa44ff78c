// The runtime's one Lua state, its classes, global objects and protected calls.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/debug.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "runtime_state.h"
#include "zulrt.h"

// Environment and runtime handles are the addresses of g_env and g_runtime, compared by address;
// their contents are never read.
struct ZULRT_ENV_ {
    int unused;
};
struct ZULRT_RUNTIME_ {
    int unused;
};

namespace zulrt {
namespace {

// Registry key of the table that caches the userdata of global objects by object name.
constexpr char kObjectsKey[] = "zulrt.objects";

// className is copied into a std::string, so the caller's string need not outlive the
// registration.
struct GlobalRecord {
    ZULRT_GLOBAL_ACCESSOR accessor;
    void* userData;
    std::string className;
};

// Held once per process. The Lua state stays open while either reference count is above zero, and
// globals maps object names to their registrations.
struct State {
    lua_State* L = nullptr;
    long envRefs = 0;
    long runtimeRefs = 0;
    std::map<std::string, GlobalRecord> globals;
    ZULRT_ERROR_HANDLER handler = nullptr;
};

State& TheState() {
    static State state;
    return state;
}

ZULRT_ENV_ g_env;
ZULRT_RUNTIME_ g_runtime;

// Lua global ZUGetObject(name): the registered global object of that name, or nil.
int LuaGetObject(lua_State* L) {
    const char* name = luaL_checkstring(L, 1);
    lua_getfield(L, LUA_REGISTRYINDEX, kObjectsKey);
    lua_getfield(L, -1, name);
    if (!lua_isnil(L, -1)) {
        return 1;
    }
    lua_pop(L, 1);
    State& state = TheState();
    auto it = state.globals.find(name);
    if (it == state.globals.end()) {
        lua_pushnil(L);
        return 1;
    }
    void* object = it->second.accessor ? it->second.accessor(it->second.userData) : nullptr;
    if (object == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    ZULRT_PushZUObject(L, it->second.className.c_str(), object);
    lua_pushvalue(L, -1);
    // Stack is name, cache, userdata, copy, so -3 is the cache table.
    lua_setfield(L, -3, name);
    return 1;
}

// Lua global ZUSetGlobal(name, value): a runtime global that every package sees.
int LuaSetGlobal(lua_State* L) {
    luaL_checkstring(L, 1);
    lua_settop(L, 2);
    lua_rawset(L, LUA_GLOBALSINDEX);
    return 0;
}

// Message handler of protected calls: the message with a stack trace.
int Traceback(lua_State* L) {
    if (!lua_isstring(L, 1)) {
        if (lua_isnoneornil(L, 1) || !luaL_callmeta(L, 1, "__tostring") || !lua_isstring(L, -1)) {
            lua_pushstring(L, "(error object is not a string)");
        }
        lua_replace(L, 1);
        lua_settop(L, 1);
    }
    lua_getfield(L, LUA_GLOBALSINDEX, "debug");
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "traceback");
        if (lua_isfunction(L, -1)) {
            lua_pushvalue(L, 1);
            // Level 2 starts the trace at the function that raised the error, skipping this
            // handler.
            lua_pushinteger(L, 2);
            lua_call(L, 2, 1);
            return 1;
        }
    }
    // Without debug.traceback the message alone is returned.
    lua_settop(L, 1);
    return 1;
}

// Lua global os.exit([code]): ends the process as ExitProcess does, so the process's exit steps
// run while every library is still whole (the C library's exit would run the atexit handlers
// at once, while other threads may still be inside those libraries).
int LuaExit(lua_State* L) {
    // With no argument or nil the code is EXIT_SUCCESS; a non-number argument raises a Lua error
    // from luaL_optinteger.
    ExitProcess(static_cast<UINT>(luaL_optinteger(L, 1, EXIT_SUCCESS)));
}

void OpenState(State& state) {
    lua_State* L = luaL_newstate();
    // Libraries are opened first so the os table exists when exit is replaced.
    luaL_openlibs(L);
    lua_getfield(L, LUA_GLOBALSINDEX, "os");
    lua_pushcfunction(L, LuaExit);
    lua_setfield(L, -2, "exit");
    lua_pop(L, 1);
    lua_newtable(L);
    // The object cache must exist before ZUGetObject can run.
    lua_setfield(L, LUA_REGISTRYINDEX, kObjectsKey);
    lua_register(L, "ZUGetObject", LuaGetObject);
    lua_register(L, "ZUSetGlobal", LuaSetGlobal);
    state.L = L;
}

// Does nothing while any reference remains or when no state is open.
void CloseStateWhenUnused(State& state) {
    if (state.envRefs > 0 || state.runtimeRefs > 0 || state.L == nullptr) {
        return;
    }
    lua_State* L = state.L;
    // Lua never owns a global object: its userdata lose their pointer before the collector
    // runs the classes' "__gc" at close.
    lua_getfield(L, LUA_REGISTRYINDEX, kObjectsKey);
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        // Clearing the first word lets "__gc" methods see a null pointer for global objects.
        if (void* block = lua_touserdata(L, -1)) {
            *static_cast<void**>(block) = nullptr;
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    // Registered classes vanish with the closed state. Global records are dropped too, so a later
    // ZULRT_GetEnv opens a fresh state with nothing registered; the error handler is kept.
    state.L = nullptr;
    state.globals.clear();
    lua_close(L);
}

lua_State* LiveState() {
    return TheState().L;
}

}  // namespace

// The text reads "Lua error in <context>: <message>". The handler receives the original context
// and message, which may be null, and L, which is null for file-read failures.
void Report(lua_State* L, const wchar_t* context, const char* message) {
    std::wstring text = L"Lua error in ";
    text += context ? context : L"(no context)";
    text += L": ";
    text += platform::Utf8ToWide(message ? message : "(no message)");
    OutputDebugStringW(text.c_str());
    std::fprintf(stderr, "%s\n", platform::WideToUtf8(text).c_str());
    if (ZULRT_ERROR_HANDLER handler = TheState().handler) {
        handler(L, context, message);
    }
}

// Only the one runtime handle maps to a state, and even that gives null once the state has closed.
lua_State* StateOf(ZULRT_RUNTIME runtime) {
    return runtime == &g_runtime ? LiveState() : nullptr;
}

}  // namespace zulrt

using zulrt::TheState;

// The name is ignored. The first call opens the state, and every call adds one environment
// reference.
ZULRT_API ZULRT_ENV ZULRT_GetEnv(const wchar_t*) {
    auto& state = TheState();
    if (state.L == nullptr) {
        zulrt::OpenState(state);
    }
    ++state.envRefs;
    return &zulrt::g_env;
}

ZULRT_API ZULRT_RUNTIME ZULRT_GetRuntime(ZULRT_ENV env, const wchar_t*) {
    auto& state = TheState();
    // Fails for a foreign handle or after the state closed; the name is ignored.
    if (env != &zulrt::g_env || state.L == nullptr) {
        return nullptr;
    }
    ++state.runtimeRefs;
    return &zulrt::g_runtime;
}

ZULRT_API long ZULRT_ReleaseRunTime(ZULRT_RUNTIME runtime) {
    auto& state = TheState();
    // Returns -1 for a foreign handle or when no reference is held, otherwise the references left;
    // the last release of both kinds closes the state.
    if (runtime != &zulrt::g_runtime || state.runtimeRefs <= 0) {
        return -1;
    }
    --state.runtimeRefs;
    zulrt::CloseStateWhenUnused(state);
    return state.runtimeRefs;
}

ZULRT_API long ZULRT_ReleaseEnv(ZULRT_ENV env) {
    auto& state = TheState();
    if (env != &zulrt::g_env || state.envRefs <= 0) {
        return -1;
    }
    --state.envRefs;
    zulrt::CloseStateWhenUnused(state);
    return state.envRefs;
}

ZULRT_API lua_State* ZULRT_GetLuaState(ZULRT_RUNTIME runtime) {
    return zulrt::StateOf(runtime);
}

// luaL_newmetatable returns the existing table when the class exists, so a second call extends it.
// Pointing __index at the table itself lets userdata find their methods.
ZULRT_API long ZULRT_RegisterClass(ZULRT_ENV env, const char* className,
                                   const ZULRT_METHOD* methods, const char* baseClassName, long) {
    lua_State* L = TheState().L;
    if (env != &zulrt::g_env || L == nullptr || className == nullptr) {
        return 1;
    }
    const int top = lua_gettop(L);
    luaL_newmetatable(L, className);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    long result = 0;
    if (baseClassName != nullptr && baseClassName[0] != '\0') {
        luaL_getmetatable(L, baseClassName);
        if (lua_istable(L, -1)) {
            // Lua 5.1 looks "__gc" up in the metatable itself, so inheritance is a copy.
            lua_pushnil(L);
            while (lua_next(L, -2) != 0) {
                // Non-string keys and __index are skipped, so the derived table keeps __index
                // pointing at itself.
                if (lua_type(L, -2) == LUA_TSTRING &&
                    std::strcmp(lua_tostring(L, -2), "__index") != 0) {
                    // Stack is meta, base, key, value, key copy, so -5 is the derived metatable;
                    // the raw lookup keeps entries the derived table already had.
                    lua_pushvalue(L, -2);
                    lua_rawget(L, -5);
                    const bool absent = lua_isnil(L, -1);
                    lua_pop(L, 1);
                    if (absent) {
                        // Reorders to meta, base, key, key copy, value so rawset stores the pair
                        // and leaves the key for lua_next.
                        lua_pushvalue(L, -2);
                        lua_insert(L, -2);
                        lua_rawset(L, -5);
                        continue;
                    }
                }
                lua_pop(L, 1);
            }
        } else {
            std::string message = "base class ";
            message += baseClassName;
            message += " of ";
            message += className;
            message += " is not registered";
            zulrt::Report(L, L"ZULRT_RegisterClass", message.c_str());
            result = 1;
        }
        lua_pop(L, 1);
    }
    // Listed methods are set after the copy, so they override base entries. A null list adds
    // nothing, and a null func skips its entry.
    for (const ZULRT_METHOD* m = methods; m != nullptr && m->name != nullptr; ++m) {
        if (m->func != nullptr) {
            lua_pushcfunction(L, m->func);
            lua_setfield(L, -2, m->name);
        }
    }
    lua_settop(L, top);
    return result;
}

ZULRT_API long ZULRT_RegisterGlobalObj(ZULRT_ENV env, ZULRT_GLOBAL_OBJECT record) {
    auto& state = TheState();
    if (env != &zulrt::g_env || state.L == nullptr || record.objectName == nullptr ||
        record.className == nullptr) {
        return 1;
    }
    // The class is registered without a base, and its result is not checked.
    ZULRT_RegisterClass(env, record.className, record.methods, nullptr, 0);
    state.globals[record.objectName] = {record.accessor, record.userData, record.className};
    // A new registration of the name is reached afresh.
    lua_State* L = state.L;
    lua_getfield(L, LUA_REGISTRYINDEX, zulrt::kObjectsKey);
    lua_pushnil(L);
    // Drops any cached userdata of the name, so the next ZUGetObject calls the new accessor.
    lua_setfield(L, -2, record.objectName);
    lua_pop(L, 1);
    return 0;
}

// Always pushes exactly one value: the userdata, or nil with a report when the class is null or
// unregistered.
ZULRT_API long ZULRT_PushZUObject(lua_State* L, const char* className, void* object) {
    if (L == nullptr) {
        return 1;
    }
    luaL_getmetatable(L, className ? className : "");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_pushnil(L);
        std::string message = "class ";
        message += className ? className : "(null)";
        message += " is not registered";
        zulrt::Report(L, L"ZULRT_PushZUObject", message.c_str());
        return 1;
    }
    auto* block = static_cast<void**>(lua_newuserdata(L, sizeof(void*)));
    *block = object;
    // Moves the metatable above the new userdata so lua_setmetatable can attach and pop it.
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
    return 0;
}

ZULRT_API long ZULRT_LuaCall(lua_State* L, int nargs, int nresults, const wchar_t* context) {
    if (L == nullptr) {
        return 1;
    }
    // The function sits nargs below the top: with top 4 and nargs 2 it is at index 2.
    const int function = lua_gettop(L) - nargs;
    if (nargs < 0 || function < 1 || !lua_isfunction(L, function)) {
        zulrt::Report(L, context, "attempt to call a value that is not a function");
        // Removes the non-function value and its arguments, keeping the caller's values below.
        lua_settop(L, function >= 1 ? function - 1 : 0);
        return 1;
    }
    // While the process ends (its exit steps run) no handler runs: the steps finish the
    // libraries' kept work, and Lua code run among them could end the process a second time.
    if (platform::ProcessEnding()) {
        lua_settop(L, function - 1);
        return 1;
    }
    lua_pushcfunction(L, zulrt::Traceback);
    // The handler goes under the function, so the handler index passed to lua_pcall is the old
    // function slot.
    lua_insert(L, function);
    const int rc = lua_pcall(L, nargs, nresults, function);
    if (rc == 0) {
        // The results now start where the function was.
        lua_remove(L, function);
        return 0;
    }
    zulrt::Report(L, context, lua_tostring(L, -1));
    // Removes both the handler and the message.
    lua_settop(L, function - 1);
    return rc;
}

// The handler is process-wide; passing null turns the callback off.
ZULRT_API ZULRT_ERROR_HANDLER ZULRT_ErrorHandle(ZULRT_ERROR_HANDLER handler) {
    ZULRT_ERROR_HANDLER previous = TheState().handler;
    TheState().handler = handler;
    return previous;
}
