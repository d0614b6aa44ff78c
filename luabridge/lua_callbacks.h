// Callbacks made by Lua methods that take a Lua function for an operation or a notification.
// Each named child calls the function with fixed arguments, asks one result and leaves the
// Lua stack at the height it found. User-interface thread only.
#pragma once

#include <lua.hpp>

#include "luabridge/lua_host_callback.h"
#include "luabridge/lua_push.h"
#include "platform/types.h"
#include "zulrt.h"

class CLuaCallbackBase {
  public:
    // Takes over a registry reference that the Lua method took; the function is called on the
    // main thread of L's state, never on the coroutine that may have made it.
    CLuaCallbackBase(lua_State* L, int reference)
        : state_(CLuaHostCallbackBase::MainThread(L)), reference_(reference) {}
    virtual ~CLuaCallbackBase();
    CLuaCallbackBase(const CLuaCallbackBase&) = delete;
    CLuaCallbackBase& operator=(const CLuaCallbackBase&) = delete;

    lua_State* GetState() const { return state_; }
    int GetReference() const { return reference_; }

  protected:
    // Pushes the function and the arguments and calls it for one result under the context
    // name; on success read(L) sees the result at -1. The stack height is restored either way.
    template <class Read, class... Args>
    bool Invoke(const wchar_t* context, Read read, const Args&... args) {
        // Nothing of this object is read after the call: the function may release it.
        return CallRegistryFunction(state_, reference_, 1, context, read, args...);
    }

    lua_State* state_;
    int reference_;
};

// Progress of a software operation: the operation state; the Lua result, 0 on failure.
class CLuaSoftOperationCallback : public CLuaCallbackBase {
  public:
    using CLuaCallbackBase::CLuaCallbackBase;
    int Call(int state);
};

// A notification to the application's listeners: the Lua result, 0 on failure.
class CLuaAppNotifyCallback : public CLuaCallbackBase {
  public:
    using CLuaCallbackBase::CLuaCallbackBase;
    int Call(int value);
};

// Result of a category-configuration request: the Lua result, 0 on failure.
class CLuaCategoryCfgCallBack : public CLuaCallbackBase {
  public:
    using CLuaCallbackBase::CLuaCallbackBase;
    int Call(bool value);
};

// Local state of a software: the three-text form gives an integer (1 on failure); the one-text
// form a boolean (left unchanged on failure).
class CLuaGetSoftwareLocalStateCallback : public CLuaCallbackBase {
  public:
    using CLuaCallbackBase::CLuaCallbackBase;
    void Call(const char* a, const char* b, const char* c, int* result);
    void Call(const char* text, bool* result);
};

// Vote for a software: sets *called to 1; the Lua result, 0 on failure.
class CLuaVoteSoftwareCallback : public CLuaCallbackBase {
  public:
    using CLuaCallbackBase::CLuaCallbackBase;
    int Call(const char* text, int value, int* called);
};

// Install request: sets *called to 1; the Lua result, 0 on failure.
class CLuaInstallSoftwareCallback : public CLuaCallbackBase {
  public:
    using CLuaCallbackBase::CLuaCallbackBase;
    int Call(const char* a1, const char* a2, const char* a3, const char* a4, const char* a5,
             const char* a6, const char* a7, int* called);
};

// Uninstall by name: the Lua boolean, left unchanged on failure.
class CLuaUninstallByNameCallback : public CLuaCallbackBase {
  public:
    using CLuaCallbackBase::CLuaCallbackBase;
    void Call(const char* name, bool* result);
};
