/*
 * Binds the local-software service to Lua through a global manager object and an Info class. The
 * manager's methods look up installed-program records, queue installs and uninstalls with a Lua
 * callback, and drop queued work. Each method gets the service through Self, converts UTF-8
 * arguments to UTF-16, and returns nothing when the object or an argument does not check. Records
 * reach Lua as heap copies owned by Info userdata, which the Info class's __gc frees.
 */
#include "lua_local_soft.h"

#include <memory>
#include <string>
#include <utility>

#include "local_soft_service.h"
#include "luabridge/lua_callbacks.h"
#include "luabridge/lua_registration.h"
#include "utility/text.h"

namespace {

// Called by the global-object registration to reach the service; its argument is ignored.
void* ServiceAccessor(void*) {
    return CLocalSoftService::GetInstance();
}

// Argument `index` as UTF-16; false when it is no text.
std::wstring ArgumentText(lua_State* L, int index) {
    // A value lua_tolstring cannot convert gives an empty string, which the callers take as no
    // name and answer with nothing.
    std::size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    std::wstring wide;
    if (text != nullptr) {
        zu::text::utf8_to_utf16(text, length, wide);
    }
    return wide;
}

CLocalSoftService* Self(lua_State* L) {
    // The manager at stack index 1, or null when that value is not of the manager class; every
    // manager method checks this before use.
    return LuaTestSelf<CLocalSoftService>(L, CLuaLocalSoft::kMgrClassName);
}

// An Info object holds a copy of the record taken when it was pushed, so a record that the
// detection library frees later is never reached; Lua collects the copy.
int PushRecord(lua_State* L, const CLocalSoft& record) {
    auto copy = std::make_unique<CLocalSoft>(record);
    const int top = lua_gettop(L);
    ZULRT_PushZUObject(L, CLuaLocalSoft::kInfoClassName, copy.get());
    // The unique_ptr keeps the copy until the push shows exactly one new userdata; otherwise the
    // stack is restored, nil returned and the copy freed here.
    if (lua_gettop(L) != top + 1 || lua_type(L, -1) != LUA_TUSERDATA) {
        lua_settop(L, top);
        lua_pushnil(L);
        return 1;
    }
    copy.release();  // the userdata's now
    return 1;
}

int GetTotalCount(lua_State* L) {
    CLocalSoftService* service = Self(L);
    if (service == nullptr) {
        return 0;
    }
    lua_pushinteger(L, service->GetTotalCount());
    return 1;
}

int GetSoftByIndex(lua_State* L) {
    CLocalSoftService* service = Self(L);
    CLocalSoft record;
    if (service == nullptr ||
        !service->GetSoftByIndex(static_cast<int>(luaL_checkinteger(L, 2)), record)) {
        return 0;
    }
    return PushRecord(L, record);
}

int AddSoftOperationWork(lua_State* L) {
    CLocalSoftService* service = Self(L);
    if (service == nullptr) {
        return 0;
    }
    const int type = static_cast<int>(luaL_checkinteger(L, 2));
    const int softverid = static_cast<int>(luaL_checkinteger(L, 3));
    const int softwareid = static_cast<int>(luaL_checkinteger(L, 4));
    std::size_t nameLength = 0, lineLength = 0;
    const char* name = luaL_checklstring(L, 5, &nameLength);
    const char* line = luaL_checklstring(L, 6, &lineLength);
    // Returns before the function is referenced, so an empty command line or a missing callback
    // leaves no registry reference behind.
    if (lineLength == 0 || lua_type(L, 7) != LUA_TFUNCTION) {
        return 0;
    }
    // luaL_ref pops this copy of the function and keeps it in the registry; the callback object
    // holds that reference and passes to the service with the work.
    lua_pushvalue(L, 7);
    auto callback = std::make_unique<CLuaSoftOperationCallback>(L, luaL_ref(L, LUA_REGISTRYINDEX));
    std::wstring wideName, wideLine;
    zu::text::utf8_to_utf16(name, nameLength, wideName);
    zu::text::utf8_to_utf16(line, lineLength, wideLine);
    const bool added =
        service->AddOperation(type, softverid, softwareid, wideName, wideLine, std::move(callback));
    lua_pushboolean(L, added ? 1 : 0);
    return 1;
}

int GetSoftByName(lua_State* L) {
    CLocalSoftService* service = Self(L);
    const std::wstring name = ArgumentText(L, 2);
    CLocalSoft record;
    if (service == nullptr || name.empty() || !service->GetSoftByName(name, record)) {
        return 0;
    }
    return PushRecord(L, record);
}

template <bool (CLocalSoftService::*Operation)(const std::wstring&)>
int ByName(lua_State* L) {
    CLocalSoftService* service = Self(L);
    const std::wstring name = ArgumentText(L, 2);
    if (service == nullptr || name.empty()) {
        return 0;
    }
    lua_pushboolean(L, (service->*Operation)(name) ? 1 : 0);
    return 1;
}

int DeleteSoftOperationWork(lua_State* L) {
    CLocalSoftService* service = Self(L);
    if (service == nullptr) {
        return 0;
    }
    lua_pushboolean(
        L, service->DeleteSoftOperationWork(static_cast<int>(luaL_checkinteger(L, 2))) ? 1 : 0);
    return 1;
}

// Each method table ends with an all-null entry.
const LuaMethodEntry kMgrMethods[] = {
    {"GetTotalCount", &GetTotalCount, nullptr},
    {"GetSoftByIndex", &GetSoftByIndex, nullptr},
    {"AddSoftOperationWork", &AddSoftOperationWork, nullptr},
    {"GetSoftByName", &GetSoftByName, nullptr},
    {"ScanSoftByName", &ByName<&CLocalSoftService::ScanSoftByName>, nullptr},
    {"DeleteSoftByName", &ByName<&CLocalSoftService::DeleteSoftByName>, nullptr},
    {"DeleteSoftOperationWork", &DeleteSoftOperationWork, nullptr},
    {nullptr, nullptr, nullptr},
};

template <std::wstring CLocalSoft::*Field>
int GetField(lua_State* L) {
    const auto* record = LuaTestSelf<CLocalSoft>(L, CLuaLocalSoft::kInfoClassName);
    if (record == nullptr) {
        return 0;
    }
    std::string text;
    zu::text::utf16_to_utf8((record->*Field).c_str(), (record->*Field).size(), text);
    lua_pushstring(L, text.c_str());
    return 1;
}

int CollectInfo(lua_State* L) {
    // The userdata holds a CLocalSoft pointer; exchange nulls it, so a second collection of the
    // same userdata deletes nothing.
    if (LuaTestSelf(L, CLuaLocalSoft::kInfoClassName) != nullptr) {
        delete std::exchange(*static_cast<CLocalSoft**>(lua_touserdata(L, 1)), nullptr);
    }
    return 0;
}

const LuaMethodEntry kInfoMethods[] = {
    {"GetDisplayName", &GetField<&CLocalSoft::displayName>, nullptr},
    {"GetInstallDate", &GetField<&CLocalSoft::installDate>, nullptr},
    {"GetLocalVersion", &GetField<&CLocalSoft::localVersion>, nullptr},
    {"GetUninstallString", &GetField<&CLocalSoft::uninstallString>, nullptr},
    {"GetRegName", &GetField<&CLocalSoft::regName>, nullptr},
    {"GetInstallLocation", &GetField<&CLocalSoft::installLocation>, nullptr},
    {"GetRegPath", &GetField<&CLocalSoft::regPath>, nullptr},
    {"__gc", &CollectInfo, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

void CLuaLocalSoft::Register(ZULRT_ENV env) {
    // The manager becomes a global object reached through ServiceAccessor; Info objects are made
    // only by PushRecord.
    RegisterLuaGlobalObject(
        env, {&ServiceAccessor, nullptr, kMgrObjectName, kMgrClassName, kMgrMethods, nullptr});
    RegisterLuaClass(env, kInfoClassName, kInfoMethods);
}
