/*
 * Exposes the application to Lua as one global object. Every method first checks its self with
 * LuaTestSelf and returns no result when that fails. The methods read the program version once,
 * end the process, report the tick count, add and remove app-window listeners by cookie, pass
 * update requests to the live-update singleton and look up command-line values. Texts are UTF-8 on
 * the Lua side and wide on the host side.
 */
#include "host/app/lua_app.h"

#include <climits>
#include <cstdio>

#include "host/app/app_window.h"
#include "host/app/live_update.h"
#include "host/shell/icon_renderer.h"
#include "localsoft/local_soft_service.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "plovian.h"
#include "product/stat_client.h"
#include "utility/version_utility.h"

namespace {

const char kClassName[] = "Velmora.Software.App.Class";

// Holds no state; it only gives the global object an instance.
struct CAppObject {};

int GetVersion(lua_State* L) {
    if (LuaTestSelf(L, kClassName) == nullptr) {
        return 0;
    }
    lua_pushstring(L, platform::WideToUtf8(CLuaSoftwareApp::GetVersion()).c_str());
    return 1;
}

int Exit(lua_State* L) {
    if (LuaTestSelf(L, kClassName) == nullptr) {
        return 0;
    }
    // The cleanup runs first because TerminateProcess ends the process at once and runs no
    // destructors or atexit handlers. The statistics client is shut down only when it reports
    // itself ready.
    CIconRenderer::GetInstance()->KillProcessByName(L"KelvaneInstall.exe");
    CStatClient* client = CStatClient::GetInstance();
    if (client->IsReady()) {
        client->Uninit();
    }
    UninitProtocoAsynManager();
    CLocalSoftService::GetInstance()->Stop();
    // What the Lua code wrote to standard output so far is not lost with the process.
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 0);
    return 0;
}

int LuaGetTickCount(lua_State* L) {
    if (LuaTestSelf(L, kClassName) == nullptr) {
        return 0;
    }
    // GetTickCount counts milliseconds since system start in a DWORD and wraps to 0 after about
    // 49.7 days; as a lua_Number the value stays in 0..4294967295.
    lua_pushnumber(L, static_cast<lua_Number>(GetTickCount()));
    return 1;
}

int AttachNotfiyEvent(lua_State* L) {
    if (LuaTestSelf(L, kClassName) == nullptr || lua_type(L, 2) != LUA_TFUNCTION) {
        return 0;
    }
    // luaL_ref pins a copy of the function in the registry so that it outlives this call.
    // DetachNotfiyEvent takes the cookie returned here.
    lua_pushvalue(L, 2);
    const int reference = luaL_ref(L, LUA_REGISTRYINDEX);
    const unsigned cookie =
        CAppWindow::GetInstance()->AttachListener(new CLuaAppNotifyCallback(L, reference));
    lua_pushinteger(L, static_cast<lua_Integer>(cookie));
    return 1;
}

int DetachNotfiyEvent(lua_State* L) {
    if (LuaTestSelf(L, kClassName) == nullptr) {
        return 0;
    }
    // A number that is no 32-bit cookie detaches nothing.
    const long long cookie = LuaCookieArg(L, 2, UINT_MAX);
    lua_pushboolean(
        L, cookie >= 0 && CAppWindow::GetInstance()->DetachListener(static_cast<unsigned>(cookie))
               ? 1
               : 0);
    return 1;
}

int SlientLiveUpdate(lua_State* L) {
    if (LuaTestSelf(L, kClassName) != nullptr) {
        // DailyCheck's result is dropped, so Lua cannot tell whether an update was started.
        CLiveUpdate::GetInstance()->DailyCheck();
    }
    return 0;
}

int ManualUpdate(lua_State* L) {
    if (LuaTestSelf(L, kClassName) != nullptr) {
        CLiveUpdate::GetInstance()->ManualUpdate();
    }
    return 0;
}

int GetCmdLineValue(lua_State* L) {
    if (LuaTestSelf(L, kClassName) == nullptr) {
        return 0;
    }
    const char* text = lua_tostring(L, 2);
    // A missing name, or one that is not text, is looked up as the empty name.
    const std::wstring name = platform::Utf8ToWide(text ? text : "");
    lua_pushstring(L,
                   platform::WideToUtf8(CAppWindow::GetInstance()->GetCmdLineValue(name)).c_str());
    return 1;
}

// The all-null entry at the end marks the end of the table.
const LuaMethodEntry kMethods[] = {
    {"GetVersion", GetVersion, nullptr},
    {"Exit", Exit, nullptr},
    {"GetTickCount", LuaGetTickCount, nullptr},
    {"AttachNotfiyEvent", AttachNotfiyEvent, nullptr},
    {"DetachNotfiyEvent", DetachNotfiyEvent, nullptr},
    {"SlientLiveUpdate", SlientLiveUpdate, nullptr},
    {"ManualUpdate", ManualUpdate, nullptr},
    {"GetCmdLineValue", GetCmdLineValue, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

const std::wstring& CLuaSoftwareApp::GetVersion() {
    // The initialiser of the static local runs only on the first call. GetModuleFileNameW with a
    // null module gives the path of the program file itself.
    static const std::wstring version = [] {
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        return zu::win32::version_utility::get_file_version(path, L'.');
    }();
    return version;
}

void CLuaSoftwareApp::Register(ZULRT_ENV env) {
    RegisterLuaGlobalObject(env, {LuaGlobalInstance<CAppObject>, nullptr, "Velmora.Software.App",
                                  kClassName, kMethods, nullptr});
}
