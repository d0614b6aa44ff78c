/*
 * Starts the program. wWinMain brackets the run with COM, and RunOpalith registers a message loop,
 * loads the data library and takes the file path from the command line. When the system has a
 * command line for that file's extension, the file goes to the system open-with dialog and the
 * program ends with its result. Otherwise networking, graphics, the file system and the loader are
 * set up, the Lua objects are registered, the package is loaded from the Uar folder and the
 * message loop runs. Each return path removes the message loop it added.
 */
#include "opalith.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "file_ext_data_store.h"
#include "gzip_codec.h"
#include "lua_file_ext_helper.h"
#include "platform/ansi.h"
#include "product/message_loop.h"
#include "thumb_image.h"
#include "utility/filesystem.h"
#include "utility/lua/zu_lua.h"
#include "utility/text.h"
#include "zu_data_table.h"
#include "zufs.h"
#include "zugraphic.h"
#include "zuue.h"

namespace {

constexpr const wchar_t* kPackage = L"Opalith";

// The Lua error handler: the runtime already reported the error; the flag only marks that one
// is being handled.
LONG g_handlingLuaError = 0;

int LuaErrorHandler(lua_State*, const wchar_t*, const char*) {
    if (InterlockedCompareExchange(&g_handlingLuaError, 1, 0) == 0) {
        InterlockedExchange(&g_handlingLuaError, 0);
    }
    return 0;
}

// Hands the file to the open-with dialog through the system's "rundll32.exe", started from
// the system folder by its full path so that no program of the search path stands in for it.
// 0 when it started, else the error, which is reported on standard error and to the debugger.
int OpenWithDialog(const std::string& path) {
    wchar_t system[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    INT_PTR result = SE_ERR_PNF;
    // GetSystemDirectoryW returns 0 on failure and the needed size when the buffer is too short;
    // either case leaves the result at SE_ERR_PNF.
    if (length > 0 && length < MAX_PATH) {
        const std::wstring program = std::wstring(system) + L"\\rundll32.exe";
        const std::wstring parameters = OpenWithParameters(path);
        result = reinterpret_cast<INT_PTR>(ShellExecuteW(
            nullptr, L"open", program.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL));
    }
    // ShellExecuteW gives a value above 32 on success and an error code of 32 or less otherwise.
    if (result > 32) {
        return 0;
    }
    const std::string message = "Opalith: the open-with dialog cannot be started for " + path +
                                " (error " + std::to_string(result) + ")";
    std::fprintf(stderr, "%s\n", message.c_str());
    std::wstring wide;
    zu::text::utf8_to_utf16(message.data(), message.size(), wide);
    OutputDebugStringW(wide.c_str());
    return static_cast<int>(result);
}

}  // namespace

// Converts the whole command line to UTF-8 and drops every double quote, e.g. C:\a b.jpg in quotes
// gives C:\a b.jpg; any further arguments stay part of the path.
std::string FilePathOfCommandLine(const wchar_t* commandLine) {
    std::string path;
    if (commandLine == nullptr) {
        return path;
    }
    zu::text::utf16_to_utf8(commandLine, std::wcslen(commandLine), path);
    path.erase(std::remove(path.begin(), path.end(), '"'), path.end());
    return path;
}

std::wstring OpenWithParameters(const std::string& path) {
    std::wstring wide;
    zu::text::utf8_to_utf16(path.data(), path.size(), wide);
    // The open-with entry takes the rest of its command line as the path, unquoted.
    return L"Shell32.dll,OpenAs_RunDLL " + wide;
}

// Drops the last two path components and appends Uar, e.g. C:\App\bin\opalith.exe gives
// C:\App\Uar\. A path with no separator gives \Uar\, and the result is cut to MAX_PATH - 1
// characters.
std::wstring UarDirOf(const std::wstring& programPath) {
    std::wstring folder = programPath;
    for (int i = 0; i < 2; ++i) {
        const std::size_t separator = folder.find_last_of(L"\\/");
        folder.resize(separator == std::wstring::npos ? 0 : separator);
    }
    folder += L"\\Uar\\";
    if (folder.size() >= MAX_PATH) {
        folder.resize(MAX_PATH - 1);
    }
    return folder;
}

std::wstring GetUarDir() {
    return UarDirOf(zu::filesystem::path_utility::get_current_exe_path());
}

// Returns 1 when the package's layout.uar exists and its mount onto the layout folder was
// requested, whatever the mount reports; returns 0 when there is no archive.
int GetLayoutUarPath(const wchar_t* name) {
    const std::wstring uar = GetUarDir();
    const std::wstring folder = uar + name + L"\\layout\\";
    const std::wstring archive = uar + name + L"\\layout.uar";
    if (_waccess(archive.c_str(), 0) == -1) {
        return 0;
    }
    const std::wstring source = L"uar@file://" + uar + name + L"\\layout.uar$";
    ZUFS_MountDir(folder.c_str(), source.c_str(), 0, 0);
    return 1;
}

bool RunLuaHelperFile(ZULRT_RUNTIME runtime, const wchar_t* objectName, const wchar_t* relativePath,
                      const char* functionName) {
    lua_State* L = ZULRT_GetLuaState(runtime);
    const std::wstring path = GetUarDir() + relativePath;
    // A missing helper file is skipped without a report (the file system serves a mounted
    // layout archive too).
    ZUFS_HANDLE file = nullptr;
    if (ZUFS_OpenFile(path.c_str(), "rb", &file, 0) != 0) {
        return false;
    }
    ZUFS_CloseFile(file);
    ZULRT_CHUNK chunk = nullptr;
    // The chunk is run only when it prepares with 0 and the runtime has a Lua state. True is
    // returned once a chunk exists, even when it did not run.
    ZULRT_CreateChunkFromModule(objectName, path.c_str(), functionName, &chunk);
    if (chunk == nullptr) {
        return false;  // a missing helper file is skipped
    }
    if (ZULRT_PrepareChunk(runtime, chunk) == 0 && L != nullptr) {
        ZULRT_LuaCall(L, 0, 0, path.c_str());
    }
    ZULRT_ReleaseChunk(chunk);
    return true;
}

void RegisterLuaObjects() {
    // The layout archive is mounted and the C objects are registered before the helper scripts
    // run, since those scripts are read from paths under the layout folder.
    GetLayoutUarPath(kPackage);
    ZULRT_ENV env = ZULRT_GetEnv(nullptr);
    RegisterZuLuaObjects(env);
    CLuaMarrowbyGzip::Register(env);
    CLuaKelvaneFileExtHelper::Register(env);
    CLuaGaldrenThumbImageCreater::Register(env);
    ZULRT_RUNTIME runtime = ZULRT_GetRuntime(env, nullptr);
    if (runtime != nullptr) {
        RunLuaHelperFile(runtime, L"velmora.LuaHostWndHelper",
                         L"Opalith\\layout\\luacode\\HostWndHelper.lua", "RegisterObject");
        RunLuaHelperFile(runtime, L"velmora.KeyHelper", L"Opalith\\layout\\luacode\\KeyHelper.lua",
                         "RegisterObject");
        ZULRT_ReleaseRunTime(runtime);
    }
    if (env != nullptr) {
        ZULRT_ReleaseEnv(env);
    }
}

int RunOpalith(LPWSTR commandLine) {
    CMessageLoop loop;
    CMessageLoop::AddMessageLoop(&loop);
    LoadZuDataDll((zu::filesystem::path_utility::get_current_exe_dir() + L"zu_data.dll").c_str());

    if (commandLine != nullptr) {
        const std::string path = FilePathOfCommandLine(commandLine);
        // An empty path, as from an empty command line, ends the run with 0.
        if (path.empty()) {
            CMessageLoop::RemoveMessageLoop();
            return 0;
        }
        GetFileExtDataStore()->SetCurrentFilePath(path);
        const char* extension = PathFindExtensionA(path.c_str());
        std::string command;
        // The extension keeps its dot. A file whose extension has a system command goes to the
        // open-with dialog instead of being shown here, and the program ends with the dialog's
        // result.
        if (GetSystemCmdLineForExt(extension != nullptr ? extension : "", command)) {
            const int exitCode = OpenWithDialog(path);
            CMessageLoop::RemoveMessageLoop();
            return exitCode;
        }
    }

    WSADATA wsa{};
    // Requests Winsock version 2.2.
    WSAStartup(0x0202, &wsa);

    ZU_GRAPHIC_PARAM graphics{};
    // The defaults are filled in first, and then only the renderer is set to 0.
    ZU_PrepareGraphicParam(&graphics);
    graphics.renderer = 0;
    ZU_InitGraphicLib(&graphics);
    ZU_SetFreeTypeEnabled(1);
    ZUFS_Init();
    ZUUE_InitLoader(0);

    RegisterLuaObjects();
    ZULRT_ErrorHandle(&LuaErrorHandler);
    ZUUE_AddUARSearchPath(GetUarDir().c_str());
    ZUUE_LoadUAR(kPackage);

    // Runs until the loop ends; its result becomes the exit code that wWinMain returns.
    const int exitCode = loop.Run();
    CMessageLoop::RemoveMessageLoop();
    return exitCode;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    // COM is initialised for the whole run and released after RunOpalith returns, whichever path
    // it returns by.
    CoInitialize(nullptr);
    DefWindowProcW(nullptr, 0, 0, 0);
    const int exitCode = RunOpalith(commandLine);
    CoUninitialize();
    return exitCode;
}
