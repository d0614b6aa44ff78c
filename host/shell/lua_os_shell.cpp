/*
 * Exposes the process-wide CIconRenderer to Lua as the global object "Velmora.Software.OSShell".
 * Register stores the profiles-folder callback, then registers kMethods under kClassName with an
 * accessor that returns the singleton. Most entries go through Method, which checks that argument
 * 1 is the class's object and otherwise returns no values. CopyPathFile, GetSubString2,
 * SetRegValue and GetCursorPos are registered directly and still answer without a valid self.
 * Arguments arrive as UTF-8 and are converted to UTF-16 for the shell calls; text coming back is
 * converted to UTF-8 before it is pushed.
 */
#include "host/shell/lua_os_shell.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/shell/icon_renderer.h"
#include "platform/unique_handle.h"
#include "platform/utf.h"
#include "zuue.h"

namespace {

// The class name that Self checks argument 1 against and that Register passes for the global
// object.
const char kClassName[] = "Velmora.Software.OSShell.Class";

// A function-local static, empty until Register fills it; GetStatTestPath reads it.
std::function<std::wstring()>& ProfilesFolder() {
    static std::function<std::wstring()> folder;
    return folder;
}

// Ignores its argument and always hands out the singleton, so every Lua reference reaches the same
// renderer.
void* ShellAccessor(void*) {
    return CIconRenderer::GetInstance();
}

CIconRenderer* Self(lua_State* L) {
    return LuaTestSelf<CIconRenderer>(L, kClassName);
}

// A string argument (raising the Lua argument error for other values), as UTF-16.
std::wstring CheckWide(lua_State* L, int index) {
    // luaL_checklstring also accepts numbers, converting them to text. Passing the length keeps
    // embedded NULs in the conversion.
    std::size_t length = 0;
    const char* text = luaL_checklstring(L, index, &length);
    return platform::Utf8ToWide(std::string_view(text, length));
}

// A string argument or an absent one (null).
const char* OptionalText(lua_State* L, int index) {
    // Unlike CheckWide, this tests the type, so a number counts as absent and no argument error is
    // raised.
    return lua_type(L, index) == LUA_TSTRING ? lua_tostring(L, index) : nullptr;
}

void PushWide(lua_State* L, const std::wstring& text) {
    const std::string out = platform::WideToUtf8(text);
    lua_pushlstring(L, out.data(), out.size());
}

// Lua text as real UTF-16 units (a character outside the basic plane is two units) and back.
std::u16string Units(const char* utf8, std::size_t length) {
    // Positions in GetSubString2 and FindSubString count these units. Example: "aé" is 3 UTF-8
    // bytes but 2 units.
    return platform::WideToUtf16(platform::Utf8ToWide(std::string_view(utf8, length)));
}
void PushUnits(lua_State* L, const std::u16string& units) {
    PushWide(L, platform::Utf16ToWide(units));
}

// A method of the class: `Body` runs with the renderer when argument 1 is the class's object;
// otherwise there are no values (and no argument errors).
template <int (*Body)(lua_State*, CIconRenderer*)>
int Method(lua_State* L) {
    // The Lua call gets zero results when Self finds no object, so the script sees nil.
    CIconRenderer* shell = Self(L);
    return shell != nullptr ? Body(L, shell) : 0;
}

// The answer of `Test` for the path argument (a string), as a boolean.
template <bool (ShellUtil::*Test)(const wchar_t*)>
int PathTest(lua_State* L, CIconRenderer* shell) {
    // Raises the Lua argument error for a non-string path before the shell is called.
    const std::wstring path = CheckWide(L, 2);
    lua_pushboolean(L, (shell->*Test)(path.c_str()));
    return 1;
}

// The answer of `Test` as the integer 1 or 0.
template <bool (ShellUtil::*Test)()>
int FlagNumber(lua_State* L, CIconRenderer* shell) {
    lua_pushinteger(L, (shell->*Test)() ? 1 : 0);
    return 1;
}

// The bytes `Space` counts on the partition of the path argument (a string), as a number.
template <std::uint64_t (ShellUtil::*Space)(const char*)>
int PartitionSpace(lua_State* L, CIconRenderer* shell) {
    // Taken as signed, so a failed query (all bits set) reads -1 rather than 1.8e19 bytes.
    const auto bytes = static_cast<std::int64_t>((shell->*Space)(luaL_checkstring(L, 2)));
    lua_pushnumber(L, static_cast<lua_Number>(bytes));
    return 1;
}

int QueryFileExists(lua_State* L, CIconRenderer* shell) {
    const std::wstring path = CheckWide(L, 2);
    // An empty path returns no value without calling the shell.
    if (path.empty()) {
        return 0;
    }
    lua_pushboolean(L, shell->QueryFileExists(path.c_str()));
    return 1;
}

int CreateDir(lua_State* L, CIconRenderer* shell) {
    const std::wstring path = CheckWide(L, 2);
    if (path.empty()) {
        return 0;
    }
    // The creation's own result is not used; only the folder's existence afterwards is reported.
    shell->CreateDir(path.c_str());
    // True when the folder is there afterwards, whether made now or before.
    lua_pushboolean(L, shell->PathIsDirectory(path.c_str()));
    return 1;
}

int CopyPathFile(lua_State* L) {
    // Registered without Method, so an invalid self or a missing string gives false rather than
    // nothing. Argument 4 is read as a Lua truth value, and an absent one means false.
    CIconRenderer* shell = Self(L);
    const char* source = OptionalText(L, 2);
    const char* target = OptionalText(L, 3);
    if (shell == nullptr || source == nullptr || target == nullptr) {
        lua_pushboolean(L, 0);
        return 1;
    }
    const std::wstring from = platform::Utf8ToWide(source);
    const std::wstring to = platform::Utf8ToWide(target);
    lua_pushboolean(L, shell->CopyPathFile(from.c_str(), to.c_str(), lua_toboolean(L, 4) != 0));
    return 1;
}

int GetVersionFromFile(lua_State* L, CIconRenderer* shell) {
    const std::wstring path = CheckWide(L, 2);
    std::wstring version;
    // A failed lookup returns no value.
    if (!shell->GetVersionFromFile(path.c_str(), version)) {
        return 0;
    }
    PushWide(L, version);
    return 1;
}

int PathRemoveFileSpec(lua_State* L, CIconRenderer* shell) {
    const std::wstring path = CheckWide(L, 2);
    // The path is shortened in a buffer of 1,024 characters; a longer one is left alone.
    constexpr std::size_t kBuffer = 1024;
    // Example: 1,023 characters fit with the terminator that the zeroed buffer supplies; 1,024 or
    // more return nothing.
    if (path.size() >= kBuffer) {
        return 0;
    }
    wchar_t buffer[kBuffer] = {};
    std::wmemcpy(buffer, path.c_str(), path.size());
    if (!shell->PathRemoveFileSpec(buffer)) {
        return 0;
    }
    PushWide(L, buffer);
    return 1;
}

int PathIsDirectory(lua_State* L, CIconRenderer* shell) {
    const std::wstring path = CheckWide(L, 2);
    // A path that is not a folder returns nothing rather than false.
    if (!shell->PathIsDirectory(path.c_str())) {
        return 0;
    }
    lua_pushboolean(L, 1);
    return 1;
}

int FolderDialog(lua_State* L, CIconRenderer* shell) {
    std::string chosen;
    // Both arguments are optional strings. The chosen folder is pushed as the shell leaves it, an
    // empty string when untouched.
    shell->FolderDialog(OptionalText(L, 2), OptionalText(L, 3), chosen);
    lua_pushstring(L, chosen.c_str());
    return 1;
}

int ShellExecute(lua_State* L, CIconRenderer* shell) {
    // A non-number window argument converts to 0, which gives a null owner handle.
    const auto window = reinterpret_cast<HWND>(static_cast<INT_PTR>(lua_tointeger(L, 2)));
    const char* operation = luaL_checkstring(L, 3);
    const char* file = luaL_checkstring(L, 4);
    const char* parameters = luaL_checkstring(L, 5);
    const char* directory = luaL_checkstring(L, 6);
    // All five text arguments are required; a missing one raises the argument error.
    const char* showMode = luaL_checkstring(L, 7);
    lua_pushinteger(L, static_cast<lua_Integer>(shell->ShellExecute(
                           window, operation, file, parameters, directory, showMode)));
    return 1;
}

int GetKeyState(lua_State* L, CIconRenderer* shell) {
    lua_pushinteger(L, shell->GetKeyState(static_cast<int>(luaL_checkinteger(L, 2))));
    return 1;
}

// A text position argument: whole numbers kept, others truncated, and clamped to +-2^62, so
// neither the conversion nor the arithmetic on it can overflow.
lua_Integer PositionArg(lua_State* L, int index) {
    // Examples: 3.7 becomes 3, -1e300 becomes -2^62, and NaN becomes 0.
    const lua_Number number = luaL_checknumber(L, index);
    constexpr lua_Number kLimit = 4611686018427387904.0;
    if (std::isnan(number)) {
        return 0;
    }
    return static_cast<lua_Integer>(std::clamp(number, -kLimit, kLimit));
}

int GetSubString2(lua_State* L) {
    // Registered without Method, so an invalid self gives "" instead of no value.
    CIconRenderer* shell = Self(L);
    if (shell == nullptr) {
        lua_pushstring(L, "");
        return 1;
    }
    std::size_t length = 0;
    const char* text = luaL_checklstring(L, 2, &length);
    const lua_Integer first = PositionArg(L, 3);
    const lua_Integer last = PositionArg(L, 4);
    const std::u16string units = Units(text, length);
    // Positions are 1-based and inclusive. A first below 1 starts at unit 0. A last of -1 means
    // the text's length, any other negative value gives 0, and otherwise last - 1 is used.
    // Example: "hello", 2, 4 passes from 1, to 3.
    const lua_Integer from = first < 1 ? 0 : first - 1;
    lua_Integer to;
    if (last == -1) {
        to = static_cast<lua_Integer>(units.size());
    } else if (last < 0) {
        to = 0;
    } else {
        to = last - 1;
    }
    // Positions that select nothing give "" (the native operation leaves the text as it is).
    if (from > to || to < 0 || from >= static_cast<lua_Integer>(units.size())) {
        lua_pushstring(L, "");
        return 1;
    }
    // The end is clamped to INT_MAX, since the native call takes int positions.
    PushUnits(L, ShellUtil::GetSubString(units, static_cast<int>(from),
                                         static_cast<int>(std::min<lua_Integer>(to, INT_MAX))));
    return 1;
}

int FindSubString(lua_State* L, CIconRenderer*) {
    std::size_t textLength = 0;
    std::size_t patternLength = 0;
    const char* text = luaL_checklstring(L, 2, &textLength);
    const char* pattern = luaL_checklstring(L, 3, &patternLength);
    const lua_Integer start = PositionArg(L, 4);
    const std::u16string units = Units(text, textLength);
    const std::u16string wanted = Units(pattern, patternLength);
    // Example: finding "bc" in "abcabc" from 3 searches from unit 2, finds unit 4 and returns 5
    // and 6, the 1-based first and last positions. A start past the end finds nothing and returns
    // no values.
    const std::size_t from = start < 1 ? 0 : static_cast<std::size_t>(start - 1);
    const std::size_t found = units.find(wanted, from);
    if (found == std::u16string::npos) {
        return 0;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(found + 1));
    lua_pushinteger(L, static_cast<lua_Integer>(found + wanted.size()));
    return 2;
}

int GetStringLength(lua_State* L, CIconRenderer*) {
    // Counted by the native string routine, not in the units above, and pushed as a float.
    lua_pushnumber(L, static_cast<lua_Number>(ShellUtil::GetStringLength(luaL_checkstring(L, 2))));
    return 1;
}

int QueryRegValue(lua_State* L, CIconRenderer* shell) {
    DWORD type = 0;
    DWORD number = 0;
    std::string text;
    // Any nonzero result gives nil. A DWORD is returned as an integer; every other type comes back
    // as the text the shell filled.
    if (shell->QueryRegValue(OptionalText(L, 2), OptionalText(L, 3), OptionalText(L, 4), type,
                             number, text) != 0) {
        lua_pushnil(L);
    } else if (type == REG_DWORD) {
        lua_pushinteger(L, static_cast<lua_Integer>(number));
    } else {
        lua_pushlstring(L, text.data(), text.size());
    }
    return 1;
}

// Answers whether the value was stored: a write the registry refuses (its file damaged, the key
// missing) reaches the script.
int SetRegValue(lua_State* L) {
    // Registered without Method so that every path, an invalid self included, answers with a
    // boolean.
    CIconRenderer* shell = Self(L);
    const char* root = OptionalText(L, 2);
    const char* subkey = OptionalText(L, 3);
    const char* name = OptionalText(L, 4);
    auto answer = [L](bool stored) {
        lua_pushboolean(L, stored ? 1 : 0);
        return 1;
    };
    if (shell == nullptr || root == nullptr || subkey == nullptr || name == nullptr) {
        return answer(false);
    }
    const HKEY rootKey = ShellUtil::RootKeyFromName(root);
    if (rootKey == nullptr) {
        return answer(false);
    }
    const lua_Integer kind = lua_tointeger(L, 5);
    // Kind 0 stores a string and needs one; kind 1 stores a DWORD. Any other kind, including an
    // absent one read as 0 with no string, is refused.
    if ((kind != 0 && kind != 1) || (kind == 0 && lua_type(L, 6) != LUA_TSTRING)) {
        return answer(false);
    }
    platform::unique_hkey key;
    if (RegOpenKeyExW(rootKey, platform::Utf8ToWide(subkey).c_str(), 0, KEY_WRITE, key.put()) !=
        ERROR_SUCCESS) {
        return answer(false);  // the key is not created
    }
    const std::wstring valueName = platform::Utf8ToWide(name);
    LSTATUS status = ERROR_SUCCESS;
    if (kind == 0) {
        std::size_t length = 0;
        const char* value = lua_tolstring(L, 6, &length);
        const std::wstring text = platform::Utf8ToWide(std::string_view(value, length));
        // The size includes the terminating NUL: "ab" is 3 characters, 6 bytes.
        status = RegSetValueExW(key.get(), valueName.c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    } else {
        // The integer is cut to 32 bits, so 2^32 + 5 is stored as 5; a non-number stores 0.
        const auto value = static_cast<DWORD>(lua_tointeger(L, 6));
        status = RegSetValueExW(key.get(), valueName.c_str(), 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&value), sizeof(value));
    }
    return answer(status == ERROR_SUCCESS);
}

int GetDesktopPath(lua_State* L, CIconRenderer* shell) {
    std::string path;
    // On failure only false is returned; on success the path comes first, then true.
    if (!shell->GetDesktopPath(path)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushstring(L, path.c_str());
    lua_pushboolean(L, 1);
    return 2;
}

int GetFileTimes(lua_State* L, CIconRenderer* shell) {
    const std::wstring path = CheckWide(L, 2);
    std::int64_t times[3] = {};
    // On success true comes first, then the three times as floats, in the order GetFileTimes fills
    // them; on failure no values.
    if (!shell->GetFileTimes(path.c_str(), times[0], times[1], times[2])) {
        return 0;
    }
    lua_pushboolean(L, 1);
    for (const std::int64_t time : times) {
        lua_pushnumber(L, static_cast<lua_Number>(time));
    }
    return 4;
}

int GetFileTimeInfo(lua_State* L, CIconRenderer* shell) {
    const std::wstring path = CheckWide(L, 2);
    std::wstring dates[3];
    // Any nonzero result counts as failure and returns no values.
    if (shell->GetFileTimeInfo(path.c_str(), dates[0], dates[1], dates[2]) != 0) {
        return 0;
    }
    for (const std::wstring& date : dates) {
        PushWide(L, date);
    }
    return 3;
}

int OpenURL(lua_State* L, CIconRenderer* shell) {
    lua_pushboolean(L, shell->OpenURL(luaL_checkstring(L, 2)));
    return 1;
}

int WriteIni(lua_State* L, CIconRenderer*) {
    // Bytes that are not UTF-8 have no wide form to write: such a write is not made.
    for (int index = 2; index <= 5; ++index) {
        std::size_t length = 0;
        const char* text =
            lua_type(L, index) == LUA_TSTRING ? lua_tolstring(L, index, &length) : nullptr;
        if (text != nullptr && !platform::IsUtf8(std::string_view(text, length))) {
            return 0;
        }
    }
    // Reached only with valid UTF-8. The arguments must still be strings or numbers, or the
    // argument error is raised.
    const std::wstring file = CheckWide(L, 2);
    const std::wstring section = CheckWide(L, 3);
    const std::wstring key = CheckWide(L, 4);
    std::wstring value;
    // A number is written as its int value; any type other than number or string makes no write.
    if (lua_type(L, 5) == LUA_TNUMBER) {
        value = std::to_wstring(static_cast<int>(lua_tointeger(L, 5)));
    } else if (lua_type(L, 5) == LUA_TSTRING) {
        std::size_t length = 0;
        const char* text = lua_tolstring(L, 5, &length);
        value = platform::Utf8ToWide(std::string_view(text, length));
    } else {
        return 0;
    }
    // A NUL would cut the text where the profile writer reads it: such a write is not made.
    const auto whole = [](const std::wstring& text) { return text.find(L'\0') == text.npos; };
    if (!whole(file) || !whole(section) || !whole(key) || !whole(value)) {
        return 0;
    }
    // The write's result is not checked, and the function returns no values, success or not.
    WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(), file.c_str());
    return 0;
}

int ReadIni(lua_State* L, CIconRenderer*) {
    const std::wstring file = CheckWide(L, 2);
    const std::wstring section = CheckWide(L, 3);
    const std::wstring key = CheckWide(L, 4);
    // The default's type chooses the mode. A number asks for an integer, which passes back through
    // INT so a negative default survives: -1 comes back as -1, not 4294967295.
    if (lua_type(L, 5) == LUA_TNUMBER) {
        const UINT value = GetPrivateProfileIntW(
            section.c_str(), key.c_str(), static_cast<INT>(lua_tointeger(L, 5)), file.c_str());
        lua_pushinteger(L, static_cast<lua_Integer>(static_cast<INT>(value)));
        return 1;
    }
    if (lua_type(L, 5) == LUA_TSTRING) {
        std::size_t length = 0;
        const char* text = lua_tolstring(L, 5, &length);
        const std::wstring fallback = platform::Utf8ToWide(std::string_view(text, length));
        // Values longer than the 128-character buffer come back truncated.
        wchar_t buffer[128] = {};
        const DWORD copied = GetPrivateProfileStringW(section.c_str(), key.c_str(),
                                                      fallback.c_str(), buffer, 128, file.c_str());
        // No characters copied, which includes an empty value with an empty default, returns
        // nothing.
        if (copied == 0) {
            return 0;
        }
        PushWide(L, std::wstring(buffer, copied));
        return 1;
    }
    return 0;
}

int IsClipboardFormatAvailable(lua_State* L, CIconRenderer*) {
    // Only plain ANSI text on the clipboard counts.
    lua_pushboolean(L, ::IsClipboardFormatAvailable(CF_TEXT));
    return 1;
}

// Works without a valid self.
int GetCursorPos(lua_State* L) {
    // Starts zeroed, so a failed query still returns 0, 0.
    POINT point{};
    ::GetCursorPos(&point);
    lua_pushinteger(L, point.x);
    lua_pushinteger(L, point.y);
    return 2;
}

int GetLastAccessTime(lua_State* L, CIconRenderer* shell) {
    const std::wstring path = CheckWide(L, 2);
    lua_pushnumber(L, static_cast<lua_Number>(shell->GetLastAccessTime(path.c_str())));
    return 1;
}

int GetLastAccessTimeDesc(lua_State* L, CIconRenderer* shell) {
    // The time must be an integer argument; the shell turns it into text.
    PushWide(L, shell->GetLastAccessTimeDesc(static_cast<std::int64_t>(luaL_checkinteger(L, 2))));
    return 1;
}

int GetStatTestPath(lua_State* L, CIconRenderer*) {
    // Without the callback registered, the folder is empty and "" is pushed.
    const std::wstring folder = ProfilesFolder() ? ProfilesFolder()() : std::wstring();
    // A missing folder is created; the creation's result is not checked.
    if (!folder.empty() && !PathFileExistsW(folder.c_str())) {
        SHCreateDirectory(nullptr, folder.c_str());
    }
    PushWide(L, folder);
    return 1;
}

// A name the system writes into `Size` characters; "" when it cannot.
template <BOOL WINAPI (*Get)(LPWSTR, LPDWORD), DWORD Size>
int SystemName(lua_State* L, CIconRenderer*) {
    wchar_t name[Size] = {};
    // The size goes in as the buffer length; the zeroed buffer makes a failed call push "".
    DWORD size = Size;
    if (!Get(name, &size)) {
        name[0] = L'\0';
    }
    PushWide(L, name);
    return 1;
}

int PathFindExtension(lua_State* L, CIconRenderer*) {
    const std::wstring path = CheckWide(L, 2);
    if (path.empty()) {
        return 0;
    }
    // PathFindExtensionW points into the path, so "a\b.txt" gives ".txt" and a path without an
    // extension gives "".
    PushWide(L, PathFindExtensionW(path.c_str()));
    return 1;
}

int GetOperationSystemType(lua_State* L, CIconRenderer* shell) {
    PushWide(L, shell->GetOperationSystemName());
    return 1;
}

int CompareVersion(lua_State* L, CIconRenderer* shell) {
    const std::wstring a = CheckWide(L, 2);
    const std::wstring b = CheckWide(L, 3);
    lua_pushinteger(L, shell->CompareVersion(a.c_str(), b.c_str()));
    return 1;
}

int GetEnumSystemType(lua_State* L, CIconRenderer* shell) {
    lua_pushinteger(L, shell->GetEnumSystemType());
    return 1;
}

int OperatorAnd(lua_State* L, CIconRenderer*) {
    // Bitwise AND of two integer arguments: 6 and 3 give 2.
    lua_pushinteger(L, luaL_checkinteger(L, 2) & luaL_checkinteger(L, 3));
    return 1;
}

int SetStartupAutoRun(lua_State* L, CIconRenderer* shell) {
    // Only a positive number turns auto-run on; an absent or non-number argument turns it off.
    lua_pushinteger(L, shell->SetStartupAutoRun(lua_tointeger(L, 2) > 0) ? 1 : 0);
    return 1;
}

int UnzipFile(lua_State* L, CIconRenderer* shell) {
    const std::wstring zip = CheckWide(L, 2);
    const std::wstring folder = CheckWide(L, 3);
    if (zip.empty() || folder.empty()) {
        return 0;
    }
    lua_pushboolean(L, shell->UnzipFile(zip.c_str(), folder.c_str()));
    return 1;
}

int GetScreenWorkArea(lua_State* L, CIconRenderer*) {
    RECT area{};
    // Only the width and height are returned, not the area's position.
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) {
        return 0;
    }
    lua_pushinteger(L, area.right - area.left);
    lua_pushinteger(L, area.bottom - area.top);
    return 2;
}

// Returns 4, the count of pushed values, so AreaAt can return it directly.
int PushRect(lua_State* L, const RECT& area) {
    lua_pushinteger(L, area.left);
    lua_pushinteger(L, area.top);
    lua_pushinteger(L, area.right);
    lua_pushinteger(L, area.bottom);
    return 4;
}

// The area around a point that `Get` gives: left, top, right and bottom; none when it fails.
template <bool (ShellUtil::*Get)(int, int, RECT&)>
int AreaAt(lua_State* L, CIconRenderer* shell) {
    RECT area{};
    if (!(shell->*Get)(static_cast<int>(luaL_checkinteger(L, 2)),
                       static_cast<int>(luaL_checkinteger(L, 3)), area)) {
        return 0;
    }
    return PushRect(L, area);
}

int IsFullScreen(lua_State* L, CIconRenderer* shell) {
    lua_pushboolean(L, shell->IsFullScreen());
    return 1;
}

int GetZUShortCutLinkInfo(lua_State* L, CIconRenderer* shell) {
    std::string name;
    std::string arguments;
    std::string icon;
    const bool found = shell->GetZUShortCutLinkInfo(static_cast<int>(luaL_checkinteger(L, 2)), name,
                                                    arguments, icon);
    // Always four values, with empty strings when nothing was found.
    lua_pushboolean(L, found);
    lua_pushstring(L, name.c_str());
    lua_pushstring(L, arguments.c_str());
    lua_pushstring(L, icon.c_str());
    return 4;
}

int CreateShortCutLink(lua_State* L, CIconRenderer* shell) {
    const std::wstring name = CheckWide(L, 2);
    const std::wstring target = CheckWide(L, 3);
    const int location = static_cast<int>(lua_tointeger(L, 4));
    std::size_t length = 0;
    // lua_tolstring gives null for nil or tables, so an absent icon or argument string becomes an
    // empty text and reaches the shell as null.
    const char* icon = lua_tolstring(L, 5, &length);
    const std::wstring iconLocation =
        icon ? platform::Utf8ToWide(std::string_view(icon, length)) : std::wstring();
    const char* args = lua_tolstring(L, 6, &length);
    const std::wstring arguments =
        args ? platform::Utf8ToWide(std::string_view(args, length)) : std::wstring();
    lua_pushboolean(L,
                    shell->CreateShortCutLink(name.c_str(), target.c_str(), location,
                                              iconLocation.empty() ? nullptr : iconLocation.c_str(),
                                              arguments.empty() ? nullptr : arguments.c_str()));
    return 1;
}

int GetCurrentExePath(lua_State* L, CIconRenderer*) {
    wchar_t path[MAX_PATH] = {};
    if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) {
        path[0] = L'\0';
    }
    PushWide(L, path);
    return 1;
}

int SetMainFrameIcon(lua_State* L, CIconRenderer*) {
    const char* id = lua_tostring(L, 2);
    if (id == nullptr || id[0] == '\0') {
        return 0;
    }
    // The resource number is cut to 16 bits.
    const auto resource = static_cast<WORD>(lua_tointeger(L, 3));
    ZUUE_HOSTWND host = ZUUE_GetHostWndByID(id);
    HWND window = host ? ZUUE_GetHostWndWindowHandle(host) : nullptr;
    if (window == nullptr) {
        return 0;
    }
    // LoadIconW returns a shared icon, so nothing here destroys it. Nothing is returned either
    // way.
    HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resource));
    if (icon != nullptr) {
        SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    }
    return 0;
}

// The path of an icon location: the text between the first two double quotes when it has
// them, then the text before the first comma (the icon index is not used).
std::wstring IconPathOf(std::wstring location) {
    // Examples: "\"C:\\x\\a.exe\",0" gives C:\x\a.exe, "a.dll,3" gives a.dll, and a lone quote
    // leaves the text unchanged before the comma is cut.
    const std::size_t open = location.find(L'"');
    const std::size_t close = open == std::wstring::npos ? open : location.find(L'"', open + 1);
    if (close != std::wstring::npos) {
        location = location.substr(open + 1, close - open - 1);
    }
    const std::size_t comma = location.find(L',');
    if (comma != std::wstring::npos) {
        location.resize(comma);
    }
    return location;
}

int GetBitmapFromIconPath(lua_State* L, CIconRenderer* shell) {
    const std::wstring path = IconPathOf(CheckWide(L, 2));
    ZU_BITMAP bitmap = nullptr;
    // Always asks for the large icon; the HRESULT is pushed first, then the bitmap or nil.
    const HRESULT result = shell->GetBitmapFromFile(path.c_str(), true, &bitmap);
    lua_pushinteger(L, result);
    if (result != 0 || bitmap == nullptr) {
        lua_pushnil(L);
        return 2;
    }
    // The Lua object holds the bitmap's reference from here on.
    if (ZULRT_PushZUObject(L, "Velmora.ZUGraphic.Bitmap", bitmap) != 0) {
        // The push failed, so the reference is given back here.
        ZU_ReleaseBitmap(bitmap);
    }
    return 2;
}

int CreateShortCutIcon(lua_State* L, CIconRenderer* shell) {
    const std::wstring folder = CheckWide(L, 2);
    const int number = static_cast<int>(lua_tointeger(L, 3));
    const int depth = static_cast<int>(lua_tointeger(L, 4));
    std::string path;
    // Returns nil on failure, otherwise the UTF-8 path of the written file.
    if (!shell->CreateShortCutIcon(folder.c_str(), number, depth, path)) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushlstring(L, path.data(), path.size());
    return 1;
}

// The token is used both as the Lua name and as the Body function, so the wrapper's name must
// match the script's method name. The table ends with an all-null entry.
#define VELMORA_METHOD(name) \
    { #name, Method < name>, nullptr }

// In the order of the class's method table.
const LuaMethodEntry kMethods[] = {
    VELMORA_METHOD(QueryFileExists),
    VELMORA_METHOD(CreateDir),
    {"CopyPathFile", CopyPathFile, nullptr},
    VELMORA_METHOD(GetVersionFromFile),
    VELMORA_METHOD(PathRemoveFileSpec),
    VELMORA_METHOD(PathIsDirectory),
    VELMORA_METHOD(FolderDialog),
    VELMORA_METHOD(ShellExecute),
    VELMORA_METHOD(GetKeyState),
    {"GetSubString2", GetSubString2, nullptr},
    VELMORA_METHOD(FindSubString),
    VELMORA_METHOD(GetStringLength),
    VELMORA_METHOD(QueryRegValue),
    {"SetRegValue", SetRegValue, nullptr},
    VELMORA_METHOD(GetDesktopPath),
    {"GetFreePartitionSpace", Method<PartitionSpace<&ShellUtil::GetFreePartitionSpace>>, nullptr},
    {"GetPartitionSpace", Method<PartitionSpace<&ShellUtil::GetPartitionSpace>>, nullptr},
    {"DeletePathFile", Method<PathTest<&ShellUtil::DeletePathFile>>, nullptr},
    VELMORA_METHOD(GetFileTimes),
    VELMORA_METHOD(GetFileTimeInfo),
    VELMORA_METHOD(OpenURL),
    {"IsDirEffective", Method<PathTest<&ShellUtil::IsDirEffective>>, nullptr},
    VELMORA_METHOD(WriteIni),
    VELMORA_METHOD(ReadIni),
    VELMORA_METHOD(IsClipboardFormatAvailable),
    {"GetCursorPos", GetCursorPos, nullptr},
    VELMORA_METHOD(GetLastAccessTime),
    VELMORA_METHOD(GetLastAccessTimeDesc),
    VELMORA_METHOD(GetStatTestPath),
    {"GetUserName", Method<SystemName<&GetUserNameW, 256>>, nullptr},
    {"GetComputerName", Method<SystemName<&GetComputerNameW, 16>>, nullptr},
    VELMORA_METHOD(PathFindExtension),
    VELMORA_METHOD(SetMainFrameIcon),
    VELMORA_METHOD(GetOperationSystemType),
    VELMORA_METHOD(CompareVersion),
    {"IsWow64", Method<FlagNumber<&ShellUtil::Is64BitSystem>>, nullptr},
    VELMORA_METHOD(GetEnumSystemType),
    VELMORA_METHOD(OperatorAnd),
    VELMORA_METHOD(GetBitmapFromIconPath),
    VELMORA_METHOD(SetStartupAutoRun),
    {"QueryStartupAutoRun", Method<FlagNumber<&ShellUtil::QueryStartupAutoRun>>, nullptr},
    VELMORA_METHOD(UnzipFile),
    VELMORA_METHOD(GetScreenWorkArea),
    {"GetWorkArea", Method<AreaAt<&ShellUtil::GetWorkArea>>, nullptr},
    {"GetScreenArea", Method<AreaAt<&ShellUtil::GetScreenArea>>, nullptr},
    VELMORA_METHOD(IsFullScreen),
    VELMORA_METHOD(CreateShortCutIcon),
    VELMORA_METHOD(GetZUShortCutLinkInfo),
    VELMORA_METHOD(CreateShortCutLink),
    VELMORA_METHOD(GetCurrentExePath),
    {nullptr, nullptr, nullptr},
};

#undef VELMORA_METHOD

}  // namespace

void CLuaSoftwareOSShell::Register(ZULRT_ENV env, std::function<std::wstring()> profilesFolder) {
    // Stored before registration so GetStatTestPath sees the callback from the first script call.
    ProfilesFolder() = std::move(profilesFolder);
    RegisterLuaGlobalObject(
        env, {ShellAccessor, nullptr, "Velmora.Software.OSShell", kClassName, kMethods, nullptr});
}
