// User-interface engine stand-in: package lookup and onload.lua.
#include "zuue.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/debug.h"
#include "platform/machine.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "zufs.h"
#include "zugraphic.h"
#include "zulrt.h"

namespace {

// The script that LoadUAR looks for in each package folder and then runs.
constexpr wchar_t kEntryScript[] = L"onload.lua";

// Process-wide loader state. env and runtime are both set from the first ZUUE_InitLoader until
// ZUUE_UninitLoader.
struct Engine {
    ZULRT_ENV env = nullptr;
    ZULRT_RUNTIME runtime = nullptr;
    // A path given with a trailing "/" is kept as it is. One with no separator at the end gets a
    // backslash added.
    std::vector<std::wstring> searchPaths;  // each ends with a backslash
};

// A function-local static, created on first use and shared by every entry point.
Engine& TheEngine() {
    static Engine engine;
    return engine;
}

// Sends each report both to the debugger output and to stderr as UTF-8.
void Report(const std::wstring& text) {
    OutputDebugStringW(text.c_str());
    std::fprintf(stderr, "%s\n", platform::WideToUtf8(text).c_str());
}

// Checks the host disk after mapping the Windows path. The result is false when the path cannot be
// mapped. The error_code overloads turn failures into false instead of exceptions.
bool HostEntryIs(const std::wstring& windowsPath, bool folder) {
    std::string host;
    std::error_code ec;
    if (!platform::ToHostPath(windowsPath.c_str(), host)) {
        return false;
    }
    return folder ? std::filesystem::is_directory(host, ec)
                  : std::filesystem::is_regular_file(host, ec);
}

// Reads through ZUFS so that files inside a mounted archive are served too. The limit is 32 << 20
// = 33,554,432 bytes.
bool ReadScript(const std::wstring& path, std::string& text) {
    // The largest script read: a larger one is refused rather than held in memory.
    constexpr std::int64_t kMaxScriptBytes = std::int64_t{32} << 20;
    ZUFS_HANDLE file = nullptr;
    if (ZUFS_OpenFile(path.c_str(), "r", &file, 0) != 0) {
        return false;
    }
    const std::int64_t size = ZUFS_GetFileSize(file);
    if (size > kMaxScriptBytes) {
        ZUFS_CloseFile(file);
        return false;
    }
    text.assign(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    // Succeeds only when exactly the reported size was read. An empty file therefore reads as an
    // empty script.
    const bool ok = ZUFS_ReadFile(file, text.data(), size) == size;
    ZUFS_CloseFile(file);
    return ok;
}

// The package's folder, with its archive mounted there when the package is an archive.
bool FindPackage(const std::wstring& name, std::wstring& folder) {
    for (const std::wstring& path : TheEngine().searchPaths) {
        folder = path + name + L"\\";
        if (HostEntryIs(folder + kEntryScript, false)) {
            return true;
        }
        const std::wstring archive = path + name + L".uar";
        if (HostEntryIs(archive, false)) {
            const std::wstring address = L"uar@file://" + archive + L"$";
            if (ZUFS_MountDir(folder.c_str(), address.c_str(), 0, 0) == 0) {
                return true;
            }
            Report(L"ZUUE: cannot open the package archive " + archive);
        }
    }
    return false;
}

// Lua: ZUQuit([exitCode]) ends the user-interface thread's message loop: it posts WM_QUIT
// with the exit code (0 when absent), as the engine's host windows do when the last one closes.
int LuaQuit(lua_State* L) {
    // The exit code is optional and becomes 0 when absent.
    PostQuitMessage(static_cast<int>(luaL_optinteger(L, 1, 0)));
    return 0;
}

// Name of the class for bitmap userdata, registered in ZUUE_InitLoader.
constexpr char kBitmapClass[] = "Velmora.ZUGraphic.Bitmap";

// Engine bitmaps handed to Lua: the userdata holds one reference, released by the collector.
ZU_BITMAP* BitmapBlock(lua_State* L) {
    // Argument 1 must be userdata of this class. Otherwise luaL_checkudata raises a Lua error.
    return static_cast<ZU_BITMAP*>(luaL_checkudata(L, 1, kBitmapClass));
}

int BitmapCollect(lua_State* L) {
    ZU_BITMAP* block = BitmapBlock(L);
    // The block is cleared once released, so it no longer holds the released handle.
    ZU_ReleaseBitmap(*block);
    *block = nullptr;
    return 0;
}

int BitmapGetSize(lua_State* L) {
    long width = 0, height = 0;
    // When the size cannot be read, nothing is returned to Lua.
    if (!ZU_GetBitmapSize(*BitmapBlock(L), &width, &height)) {
        return 0;
    }
    lua_pushinteger(L, width);
    lua_pushinteger(L, height);
    return 2;
}

// The table ends with an all-null entry.
const ZULRT_METHOD kBitmapMethods[] = {
    {"__gc", BitmapCollect, nullptr},
    {"GetSize", BitmapGetSize, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

ZUUE_API long ZUUE_InitLoader(long) {
    Engine& engine = TheEngine();
    // Only the first call creates the runtime, registers ZUQuit and registers the bitmap class.
    // Later calls do nothing and also return 0.
    if (engine.env == nullptr) {
        engine.env = ZULRT_GetEnv(nullptr);
        engine.runtime = ZULRT_GetRuntime(engine.env, nullptr);
        if (lua_State* L = ZULRT_GetLuaState(engine.runtime)) {
            lua_register(L, "ZUQuit", LuaQuit);
        }
        ZULRT_RegisterClass(engine.env, kBitmapClass, kBitmapMethods, nullptr, 0);
    }
    return 0;
}

ZUUE_API long ZUUE_UninitLoader() {
    Engine& engine = TheEngine();
    // The search paths are forgotten even when the loader was never initialised.
    engine.searchPaths.clear();
    if (engine.env != nullptr) {
        ZULRT_ReleaseRunTime(engine.runtime);
        ZULRT_ReleaseEnv(engine.env);
        engine.env = nullptr;
        engine.runtime = nullptr;
    }
    return 0;
}

ZUUE_API long ZUUE_AddUARSearchPath(const wchar_t* folder) {
    // A null or empty folder is refused with 1, and nothing is added.
    if (folder == nullptr || folder[0] == L'\0') {
        return 1;
    }
    std::wstring path(folder);
    if (path.back() != L'\\' && path.back() != L'/') {
        path += L'\\';
    }
    TheEngine().searchPaths.push_back(path);
    return 0;
}

ZUUE_API long ZUUE_LoadUAR(const wchar_t* name) {
    Engine& engine = TheEngine();
    // A null name becomes empty, and an empty name is refused below.
    const std::wstring package = name ? name : L"";
    lua_State* L = ZULRT_GetLuaState(engine.runtime);
    if (L == nullptr) {
        Report(L"ZUUE: the loader is not initialised; cannot load package " + package);
        return 1;
    }
    std::wstring folder;
    // Names holding "\", "/" or ":" are refused, so a name such as "..\Uar\Syntax" cannot reach
    // outside the search paths.
    if (package.empty() || package.find_first_of(L"\\/:") != std::wstring::npos ||
        !FindPackage(package, folder)) {
        Report(L"ZUUE: package " + package + L" not found in the search path");
        return 1;
    }
    const std::wstring script = folder + kEntryScript;
    std::string text;
    if (!ReadScript(script, text)) {
        Report(L"ZUUE: package " + package + L" has no readable " + kEntryScript);
        return 1;
    }
    ZULRT_CHUNK chunk = nullptr;
    // A nonzero result is a failure and is returned without a report.
    if (ZULRT_CreateChunk(script.c_str(), text.data(), static_cast<long>(text.size()), &chunk)) {
        return 1;
    }
    long result = 1;
    // The top is saved before the call and restored after it, so any values or error left by the
    // chunk are dropped on success and on failure alike.
    const int top = lua_gettop(L);
    if (ZULRT_PrepareChunk(engine.runtime, chunk) == 0) {
        result = ZULRT_LuaCall(L, 0, 0, script.c_str()) == 0 ? 0 : 1;
    }
    lua_settop(L, top);
    ZULRT_ReleaseChunk(chunk);
    if (result != 0) {
        Report(L"ZUUE: the onload.lua of package " + package + L" failed");
    }
    return result;
}

ZUUE_API ZUUE_HOSTWND ZUUE_GetHostWndByID(const char*) {
    return nullptr;
}

ZUUE_API HWND ZUUE_GetHostWndWindowHandle(ZUUE_HOSTWND) {
    return nullptr;
}
