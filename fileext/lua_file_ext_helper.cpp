/*
 * Implements the methods of the Lua global object declared in the header as C functions, listed in
 * a method table that Register hands to the Lua runtime. Each method reads its arguments from
 * stack index 2 on, as index 1 is the object itself. Most methods first check that object with
 * HasSelf and return no results when it is absent. Texts cross between Lua's UTF-8 strings and the
 * wide Windows calls through the conversion helpers, and two methods push the ANSI code page form
 * instead. Data-store methods go through GetFileExtDataStore, and their records and lists are
 * built as ZuDataTable objects before being pushed.
 */
#include "lua_file_ext_helper.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "file_ext_data_store.h"
#include "luabridge/lua_registration.h"
#include "platform/ansi.h"
#include "platform/psapi.h"
#include "platform/unique_handle.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "utility/filesystem.h"
#include "utility/text.h"
#include "zu_data_table.h"

namespace {

using Helper = CLuaKelvaneFileExtHelper;

// GetProcessInfo reads a process's base name up to this many times, with a 50 ms pause after each
// failed try but the last, so it waits at most 9 x 50 = 450 ms.
constexpr int kBaseNameTries = 10;
constexpr DWORD kBaseNameRetryMs = 50;
// Size in characters of the buffer ReadINI reads a value into; GetPrivateProfileStringW cuts a
// longer value to fit, terminator included.
constexpr DWORD kIniChars = 4096;

// True when LuaTestSelf finds argument 1 to carry the helper's class name; every method that calls
// this returns no results when it is false.
bool HasSelf(lua_State* L) {
    return LuaTestSelf(L, Helper::kClassName) != nullptr;
}

// Raises a Lua error unless the argument is a string or a number; taking the length keeps any
// embedded NUL bytes in the copy.
std::string CheckBytes(lua_State* L, int index) {
    std::size_t length = 0;
    const char* text = luaL_checklstring(L, index, &length);
    return std::string(text, length);
}

// Same argument check as CheckBytes, with the UTF-8 bytes converted to UTF-16 for the wide Windows
// calls.
std::wstring CheckWide(lua_State* L, int index) {
    std::size_t length = 0;
    const char* text = luaL_checklstring(L, index, &length);
    std::wstring wide;
    zu::text::utf8_to_utf16(text, length, wide);
    return wide;
}

void PushUtf8(lua_State* L, const std::wstring& text) {
    std::string narrow;
    zu::text::utf16_to_utf8(text.data(), text.size(), narrow);
    lua_pushlstring(L, narrow.data(), narrow.size());
}

// Pushes the text in the system ANSI code page rather than UTF-8; only PathFindExtension and
// GetCurrentExeDir use it.
void PushAnsi(lua_State* L, const std::wstring& text) {
    std::string narrow;
    zu::text::utf16_to_ansi(text.data(), text.size(), narrow);
    lua_pushlstring(L, narrow.data(), narrow.size());
}

void PushBytes(lua_State* L, const std::string& text) {
    lua_pushlstring(L, text.data(), text.size());
}

// Pushes the store's success flag; the path goes to the store as Lua's bytes, unconverted.
int LoadFileExtData(lua_State* L) {
    if (!HasSelf(L)) {
        return 0;
    }
    const std::string path = CheckBytes(L, 2);
    lua_pushboolean(L, GetFileExtDataStore()->LoadFileExtData(path.c_str()));
    return 1;
}

int UpdateFileExtData(lua_State*) {
    return 0;
}

int GetOpenedSoftList(lua_State* L) {
    if (!HasSelf(L)) {
        return 0;
    }
    // The ids become items 0, 1, 2 and so on of a new table. An unknown key or a table that cannot
    // be created gives no result, which Lua sees as nil.
    const std::vector<int>* ids = GetFileExtDataStore()->GetOpenedSoftList(CheckBytes(L, 2));
    ZuDataTable table;
    if (ids == nullptr || !table.Create()) {
        return 0;
    }
    for (std::size_t i = 0; i < ids->size(); ++i) {
        table.Item(static_cast<long>(i)).PutInt((*ids)[i]);
    }
    PushTableOrNil(L, table);
    return 1;
}

int GetSoftInfo(lua_State* L) {
    if (!HasSelf(L)) {
        return 0;
    }
    // Looks up the record by the integer id in argument 2 and copies its id, name and logo into a
    // keyed table; an unknown id gives no result.
    const SoftInfoRecord* info =
        GetFileExtDataStore()->GetSoftInfo(static_cast<int>(luaL_checkinteger(L, 2)));
    ZuDataTable table;
    if (info == nullptr || !table.Create()) {
        return 0;
    }
    table.Item("softid").PutInt(info->id);
    table.Item("softname").PutString(info->name);
    table.Item("softlogo").PutString(info->logo);
    PushTableOrNil(L, table);
    return 1;
}

int PathFindExtension(lua_State* L) {
    if (!HasSelf(L)) {
        return 0;
    }
    // The extension keeps its dot, e.g. a.b.jpg gives .jpg. A path without one gives an empty
    // string, because PathFindExtensionW then points at the terminator.
    const std::wstring path = CheckWide(L, 2);
    const wchar_t* extension = PathFindExtensionW(path.c_str());
    PushAnsi(L, extension != nullptr ? std::wstring(extension) : std::wstring());
    return 1;
}

int PathFileExists(lua_State* L) {
    if (!HasSelf(L)) {
        return 0;
    }
    lua_pushboolean(L, PathFileExistsW(CheckWide(L, 2).c_str()));
    return 1;
}

int GetPopularizeDataPath(lua_State* L) {
    char folder[1024] = {};
    // GetTempPathA returns the folder with its trailing backslash. It returns 0 on failure and the
    // needed size when the buffer is too small, and both of these cases push an empty string.
    const DWORD length = GetTempPathA(sizeof folder, folder);
    lua_pushlstring(L, folder, length < sizeof folder ? length : 0);
    return 1;
}

int LoadSoftInfoData(lua_State* L) {
    if (!HasSelf(L)) {
        return 0;
    }
    const std::string path = CheckBytes(L, 2);
    lua_pushboolean(L, GetFileExtDataStore()->LoadSoftInfoData(path.c_str()));
    return 1;
}

// Company name, product name and the product version of a file's version resource; the texts
// that are not found stay empty.
void ReadVersionTexts(const std::wstring& path, std::wstring& company, std::wstring& product,
                      std::wstring& version) {
    DWORD handle = 0;
    // The first call only sizes the block; the second fills it, and every later lookup reads
    // inside that copy.
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) {
        return;
    }
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
        return;
    }
    void* value = nullptr;
    UINT length = 0;
    // Only the first language and code page pair is used. Its two words name the string table,
    // e.g. 0x0409 and 0x04b0 give 040904b0.
    if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length) &&
        value != nullptr && length >= 4) {
        WORD translation[2] = {};
        std::memcpy(translation, value, sizeof translation);
        wchar_t language[16] = {};
        wsprintfW(language, L"%04x%04x", translation[0], translation[1]);
        const auto readText = [&](const wchar_t* name, std::wstring& text) {
            wchar_t query[128] = {};
            wsprintfW(query, L"\\StringFileInfo\\%s\\%s", language, name);
            void* found = nullptr;
            UINT chars = 0;
            if (VerQueryValueW(block.data(), query, &found, &chars) && found != nullptr &&
                chars > 0) {
                // The found pointer points into `block`, so the text is copied before the block is
                // released.
                text = static_cast<const wchar_t*>(found);
            }
        };
        readText(L"CompanyName", company);
        readText(L"ProductName", product);
    }
    // The fixed part holds the product version as four 16-bit numbers, e.g. MS 0x00020005 and LS
    // 0x00010003 print as 2.5.1.3.
    if (VerQueryValueW(block.data(), L"\\", &value, &length) && value != nullptr &&
        length >= sizeof(VS_FIXEDFILEINFO)) {
        VS_FIXEDFILEINFO info{};
        std::memcpy(&info, value, sizeof info);
        wchar_t text[64] = {};
        wsprintfW(text, L"%d.%d.%d.%d", HIWORD(info.dwProductVersionMS),
                  LOWORD(info.dwProductVersionMS), HIWORD(info.dwProductVersionLS),
                  LOWORD(info.dwProductVersionLS));
        version = text;
    }
}

int GetProcessInfo(lua_State* L) {
    if (!HasSelf(L)) {
        return 0;
    }
    const lua_Integer id = luaL_checkinteger(L, 2);
    // An id of 0 or below gives no result, and no process is opened for it.
    if (id <= 0) {
        return 0;
    }
    platform::unique_handle process(OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(id)));
    if (!process) {
        return 0;
    }
    wchar_t baseName[256] = {};
    // If every try fails, the name stays empty and is still put in the table as an empty text.
    for (int attempt = 0; attempt < kBaseNameTries; ++attempt) {
        if (GetModuleBaseNameW(process.get(), nullptr, baseName, 256) != 0) {
            break;
        }
        if (attempt + 1 < kBaseNameTries) {
            Sleep(kBaseNameRetryMs);
        }
    }
    wchar_t path[256] = {};
    // A failed read leaves `path` empty, which PathFileExistsW rejects, so a table is given only
    // for a process whose image file path can be read and exists.
    GetModuleFileNameExW(process.get(), nullptr, path, 256);
    if (!PathFileExistsW(path)) {
        return 0;
    }
    std::wstring company, product, version;
    ReadVersionTexts(path, company, product, version);
    // The process handle is closed before the table is built, because only the file's version data
    // is needed from here on.
    process.reset();

    ZuDataTable table;
    if (!table.Create()) {
        return 0;
    }
    const auto put = [&](const char* name, const std::wstring& text) {
        std::string narrow;
        zu::text::utf16_to_utf8(text.data(), text.size(), narrow);
        table.Item(name).PutString(narrow);
    };
    put("processname", baseName);
    put("productname", product);
    put("companyname", company);
    put("fileversion", version);
    PushTableOrNil(L, table);
    return 1;
}

int GetChildProcessIdList(lua_State* L) {
    if (!HasSelf(L)) {
        return 0;
    }
    std::vector<DWORD> ids;
    // The data store lists the children of this process; their ids become items 0, 1, 2 and so on,
    // and a failed listing gives no result.
    if (!GetFileExtDataStore()->GetChildProcessIds(GetCurrentProcessId(), ids)) {
        return 0;
    }
    ZuDataTable table;
    if (!table.Create()) {
        return 0;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        table.Item(static_cast<long>(i)).PutUInt(ids[i]);
    }
    PushTableOrNil(L, table);
    return 1;
}

int GetCurrentExeDir(lua_State* L) {
    if (!HasSelf(L)) {
        return 0;
    }
    PushAnsi(L, zu::filesystem::path_utility::get_current_exe_dir());
    return 1;
}

int GetCurrentFilePath(lua_State* L) {
    if (!HasSelf(L)) {
        return 0;
    }
    PushBytes(L, GetFileExtDataStore()->GetCurrentFilePath());
    return 1;
}

int ExitApp(lua_State*) {
    // Ends this process at once with exit code 0, so control never returns to Lua and no cleanup
    // runs.
    TerminateProcess(GetCurrentProcess(), 0);
    return 0;
}

int DateTime2Seconds(lua_State* L) {
    struct tm fields {};
    // Reads year, month 1 to 12, day, hour, minute and second from arguments 2 to 7 as local time,
    // with a missing or non-numeric argument read as 0. _mktime64 normalises fields that are out
    // of range, e.g. month 13 of 2020 becomes January 2021, and it gives -1 for a time it cannot
    // represent.
    fields.tm_year = static_cast<int>(lua_tointeger(L, 2)) - 1900;
    fields.tm_mon = static_cast<int>(lua_tointeger(L, 3)) - 1;
    fields.tm_mday = static_cast<int>(lua_tointeger(L, 4));
    fields.tm_hour = static_cast<int>(lua_tointeger(L, 5));
    fields.tm_min = static_cast<int>(lua_tointeger(L, 6));
    fields.tm_sec = static_cast<int>(lua_tointeger(L, 7));
    fields.tm_isdst = -1;  // the C library decides whether daylight saving applies
    lua_pushnumber(L, static_cast<lua_Number>(_mktime64(&fields)));
    return 1;
}

int Seconds2DateTime(lua_State* L) {
    // A number beyond the 64-bit range (or NaN) has no time; the C runtime rejects the rest.
    const lua_Number number = lua_tonumber(L, 2);
    if (!(number > -9.0e18 && number < 9.0e18)) {
        return 0;
    }
    const __time64_t seconds = static_cast<__time64_t>(number);
    // The seconds are read as UTC, unlike DateTime2Seconds, and come back as seven values; the
    // last is the weekday, from 1 for Sunday to 7.
    const struct tm* fields = _gmtime64(&seconds);
    if (fields == nullptr) {
        return 0;
    }
    lua_pushinteger(L, fields->tm_year + 1900);
    lua_pushinteger(L, fields->tm_mon + 1);
    lua_pushinteger(L, fields->tm_mday);
    lua_pushinteger(L, fields->tm_hour);
    lua_pushinteger(L, fields->tm_min);
    lua_pushinteger(L, fields->tm_sec);
    lua_pushinteger(L, fields->tm_wday + 1);
    return 7;
}

int ReadINI(lua_State* L) {
    const std::wstring file = CheckWide(L, 2);
    const std::wstring section = CheckWide(L, 3);
    const std::wstring key = CheckWide(L, 4);
    std::vector<wchar_t> buffer(kIniChars, L'\0');
    // The empty default means a missing file, section or key reads like an empty value: both push
    // an empty text and false.
    const DWORD read = GetPrivateProfileStringW(section.c_str(), key.c_str(), L"", buffer.data(),
                                                kIniChars, file.c_str());
    PushUtf8(L, std::wstring(buffer.data(), read));
    lua_pushboolean(L, read > 0);
    return 2;
}

int WriteINI(lua_State* L) {
    // Bytes that are not UTF-8 have no wide form to write: such a write is refused.
    for (int index = 2; index <= 5; ++index) {
        std::size_t length = 0;
        const char* text =
            lua_type(L, index) == LUA_TSTRING ? lua_tolstring(L, index, &length) : nullptr;
        if (text != nullptr && !platform::IsUtf8(std::string_view(text, length))) {
            lua_pushboolean(L, 0);
            return 1;
        }
    }
    // Arguments run section, key, value, file, the order of the Windows call, unlike ReadINI's
    // file, section, key.
    const std::wstring section = CheckWide(L, 2);
    const std::wstring key = CheckWide(L, 3);
    const std::wstring value = CheckWide(L, 4);
    const std::wstring file = CheckWide(L, 5);
    // A NUL would cut the text where the profile writer reads it: such a write is refused.
    const auto whole = [](const std::wstring& text) { return text.find(L'\0') == text.npos; };
    if (!whole(section) || !whole(key) || !whole(value) || !whole(file)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushboolean(
        L, WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(), file.c_str()));
    return 1;
}

int GetLocalDateTime(lua_State* L) {
    // Six values from the local clock, with no weekday, unlike the seven of Seconds2DateTime.
    SYSTEMTIME now{};
    GetLocalTime(&now);
    lua_pushinteger(L, now.wYear);
    lua_pushinteger(L, now.wMonth);
    lua_pushinteger(L, now.wDay);
    lua_pushinteger(L, now.wHour);
    lua_pushinteger(L, now.wMinute);
    lua_pushinteger(L, now.wSecond);
    return 6;
}

int GetCursorPosition(lua_State* L) {
    POINT point{};
    // Screen coordinates of the cursor; a failed GetCursorPos leaves 0, 0.
    GetCursorPos(&point);
    lua_pushnumber(L, point.x);
    lua_pushnumber(L, point.y);
    return 2;
}

// Maps a root key name to its predefined handle, comparing the name after ToUpperAscii against the
// upper-case table. Any other name gives nullptr, which QueryRegValue answers with nil.
HKEY RootByName(const std::string& name) {
    static const struct {
        const char* name;
        HKEY root;
    } kRoots[] = {{"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                  {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                  {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                  {"HKEY_USERS", HKEY_USERS}};
    for (const auto& root : kRoots) {
        if (ToUpperAscii(name) == root.name) {
            return root.root;
        }
    }
    return nullptr;
}

int QueryRegValue(lua_State* L) {
    const HKEY root = RootByName(CheckBytes(L, 2));
    const std::wstring subkey = CheckWide(L, 3);
    const std::wstring name = CheckWide(L, 4);
    HKEY raw = nullptr;
    if (root == nullptr ||
        RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS) {
        lua_pushnil(L);
        return 1;
    }
    platform::unique_hkey key(raw);
    DWORD type = 0;
    DWORD size = 0;
    // This first query passes no buffer, so it learns only the value's type and its size in bytes.
    if (RegQueryValueExW(key.get(), name.c_str(), nullptr, &type, nullptr, &size) !=
        ERROR_SUCCESS) {
        lua_pushnil(L);
        return 1;
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // A zeroed buffer two characters longer than the data, so a text without its
        // terminator still ends.
        std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
        DWORD bufferSize = size;
        if (RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr,
                             reinterpret_cast<BYTE*>(buffer.data()),
                             &bufferSize) == ERROR_SUCCESS) {
            PushUtf8(L, buffer.data());
            return 1;
        }
    } else if (type == REG_DWORD) {
        // A DWORD is pushed as a non-negative integer; value types other than text and DWORD give
        // nil.
        DWORD value = 0;
        DWORD valueSize = sizeof value;
        if (RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&value), &valueSize) == ERROR_SUCCESS) {
            lua_pushinteger(L, static_cast<lua_Integer>(value));
            return 1;
        }
    }
    lua_pushnil(L);
    return 1;
}

// Matches a show-command name exactly and with case. SW_MAXIMIZE and SW_SHOWMAXIMIZED share 3, and
// an unknown name gives 0, the value SW_HIDE also maps to.
int ShowCommandByName(const std::string& name) {
    static const struct {
        const char* name;
        int value;
    } kShows[] = {{"SW_HIDE", 0},     {"SW_SHOWNORMAL", 1},    {"SW_SHOWMINIMIZED", 2},
                  {"SW_MAXIMIZE", 3}, {"SW_SHOWMAXIMIZED", 3}, {"SW_SHOWNOACTIVATE", 4},
                  {"SW_SHOW", 5},     {"SW_MINIMIZE", 6},      {"SW_SHOWMINNOACTIVE", 7},
                  {"SW_SHOWNA", 8},   {"SW_RESTORE", 9},       {"SW_SHOWDEFAULT", 10}};
    for (const auto& show : kShows) {
        if (name == show.name) {
            return show.value;
        }
    }
    return 0;
}

int ShellExecute(lua_State* L) {
    // Argument 2 is the owner window as a number; any other type passes no window.
    const HWND window =
        reinterpret_cast<HWND>(static_cast<LONG_PTR>(lua_isnumber(L, 2) ? lua_tointeger(L, 2) : 0));
    const std::wstring operation = CheckWide(L, 3);
    const std::wstring file = CheckWide(L, 4);
    const std::wstring parameters = CheckWide(L, 5);
    const std::wstring directory = CheckWide(L, 6);
    const int show = ShowCommandByName(CheckBytes(L, 7));
    // An empty directory is passed as null. The returned handle value is pushed as an integer:
    // above 32 means the program started, and 32 or less is an error code.
    const HINSTANCE result =
        ShellExecuteW(window, operation.c_str(), file.c_str(), parameters.c_str(),
                      directory.empty() ? nullptr : directory.c_str(), show);
    lua_pushinteger(L, static_cast<lua_Integer>(reinterpret_cast<LONG_PTR>(result)));
    return 1;
}

int GetSystemCmdLineByFileExt(lua_State* L) {
    if (!HasSelf(L)) {
        return 0;
    }
    std::string command;
    // Pushes the command line the system has for the extension in argument 2; when none is found,
    // no result is pushed.
    if (!GetSystemCmdLineForExt(CheckBytes(L, 2), command)) {
        return 0;
    }
    PushBytes(L, command);
    return 1;
}

// The names are those Lua sees; GetCursorPos differs from its C function's name. The entry of
// nulls ends the table.
const LuaMethodEntry kMethods[] = {
    {"LoadFileExtData", LoadFileExtData, nullptr},
    {"UpdateFileExtData", UpdateFileExtData, nullptr},
    {"GetOpenedSoftList", GetOpenedSoftList, nullptr},
    {"GetSoftInfo", GetSoftInfo, nullptr},
    {"PathFindExtension", PathFindExtension, nullptr},
    {"PathFileExists", PathFileExists, nullptr},
    {"GetPopularizeDataPath", GetPopularizeDataPath, nullptr},
    {"LoadSoftInfoData", LoadSoftInfoData, nullptr},
    {"GetProcessInfo", GetProcessInfo, nullptr},
    {"GetChildProcessIdList", GetChildProcessIdList, nullptr},
    {"GetCurrentExeDir", GetCurrentExeDir, nullptr},
    {"GetCurrentFilePath", GetCurrentFilePath, nullptr},
    {"ExitApp", ExitApp, nullptr},
    {"DateTime2Seconds", DateTime2Seconds, nullptr},
    {"Seconds2DateTime", Seconds2DateTime, nullptr},
    {"ReadINI", ReadINI, nullptr},
    {"WriteINI", WriteINI, nullptr},
    {"GetLocalDateTime", GetLocalDateTime, nullptr},
    {"GetCursorPos", GetCursorPosition, nullptr},
    {"QueryRegValue", QueryRegValue, nullptr},
    {"ShellExecute", ShellExecute, nullptr},
    {"GetSystemCmdLineByFileExt", GetSystemCmdLineByFileExt, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

long CLuaKelvaneFileExtHelper::Register(ZULRT_ENV env) {
    if (env == nullptr) {
        return 0;
    }
    // Register returns 0 whether or not the object is registered, so its result does not tell a
    // null environment apart.
    RegisterLuaGlobalObject(env, {&LuaGlobalInstance<CLuaKelvaneFileExtHelper>, nullptr,
                                  kObjectName, kClassName, kMethods, nullptr});
    return 0;
}
