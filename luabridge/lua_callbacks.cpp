/*
 * Each Call builds a reader that copies the Lua result into a local, then hands it with the
 * arguments to the base's Invoke, and finally returns or writes out that local. The reader runs
 * only when the call succeeds, so the local's starting value is what a failed call yields.
 */
#include "luabridge/lua_callbacks.h"

namespace {

// The lambda keeps a reference to out, so it must run before out ends; every Call here runs it
// inside Invoke. A result that is not a number reads as 0, and a larger integer is narrowed to
// int.
auto ReadInteger(int& out) {
    return [&out](lua_State* L) { out = static_cast<int>(lua_tointeger(L, -1)); };
}
auto ReadBoolean(bool& out) {
    return [&out](lua_State* L) { out = lua_toboolean(L, -1) != 0; };
}

}  // namespace

// Frees the function's registry slot only while a state is held; the fields are then cleared so
// the slot is not freed twice.
CLuaCallbackBase::~CLuaCallbackBase() {
    if (state_ != nullptr) {
        luaL_unref(state_, LUA_REGISTRYINDEX, reference_);
        state_ = nullptr;
        reference_ = 0;
    }
}

int CLuaSoftOperationCallback::Call(int state) {
    int result = 0;
    Invoke(L"CLuaSoftOperationCallback", ReadInteger(result), state);
    return result;
}

int CLuaAppNotifyCallback::Call(int value) {
    int result = 0;
    Invoke(L"CLuaAppNotifyCallback", ReadInteger(result), value);
    return result;
}

int CLuaCategoryCfgCallBack::Call(bool value) {
    int result = 0;
    Invoke(L"CLuaCategoryCfgCallBack", ReadInteger(result), value);
    return result;
}

void CLuaGetSoftwareLocalStateCallback::Call(const char* a, const char* b, const char* c,
                                             int* result) {
    // Starts at 1, which is what a failed call gives; unlike the boolean form, it is written out
    // even on failure.
    int value = 1;
    Invoke(L"CLuaGetSoftwareLocalStateCallback", ReadInteger(value), a, b, c);
    if (result != nullptr) {
        *result = value;
    }
}

void CLuaGetSoftwareLocalStateCallback::Call(const char* text, bool* result) {
    bool value = false;
    if (Invoke(L"CLuaGetSoftwareLocalStateCallback", ReadBoolean(value), text) &&
        result != nullptr) {
        *result = value;
    }
}

int CLuaVoteSoftwareCallback::Call(const char* text, int value, int* called) {
    // Set before the call, so it reads 1 even when the Lua call fails.
    if (called != nullptr) {
        *called = 1;
    }
    int result = 0;
    Invoke(L"CLuaVoteSoftwareCallback", ReadInteger(result), text, value);
    return result;
}

int CLuaInstallSoftwareCallback::Call(const char* a1, const char* a2, const char* a3,
                                      const char* a4, const char* a5, const char* a6,
                                      const char* a7, int* called) {
    if (called != nullptr) {
        *called = 1;
    }
    int result = 0;
    Invoke(L"CLuaInstallSoftwareCallback", ReadInteger(result), a1, a2, a3, a4, a5, a6, a7);
    return result;
}

void CLuaUninstallByNameCallback::Call(const char* name, bool* result) {
    bool value = false;
    if (Invoke(L"CLuaUninstallByNameCallback", ReadBoolean(value), name) && result != nullptr) {
        *result = value;
    }
}
