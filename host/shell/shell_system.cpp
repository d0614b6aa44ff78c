// System facts, the screen, keys, text and versions of the shell object.
#include <algorithm>
#include <cstring>

#include "host/shell/shell_util.h"
#include "platform/utf.h"
#include "utility/text.h"
#include "utility/version_utility.h"

namespace {

struct OsName {
    const wchar_t* version;
    const wchar_t* name;
};
// Maps the registry's CurrentVersion text to a short name. GetEnumSystemType returns positions in
// this table, so reordering it changes those numbers.
const OsName kOsNames[] = {
    {L"5.0", L"Win2000"}, {L"5.1", L"XP"},   {L"5.2", L"Win2003"},
    {L"6.0", L"Vista"},   {L"6.1", L"Win7"},
};
// Returned for every failure and for any version not in the table, for example "6.2".
const wchar_t kUnknownOs[] = L"未知";
// 32-bit x86 running on 64-bit Windows.
constexpr WORD kIa32OnWin64 = 10;

bool MonitorArea(int x, int y, RECT& area, bool work) {
    const POINT point{x, y};
    // A point outside every screen falls back to the nearest monitor; rcWork is that monitor's
    // area minus the taskbar and other docked bars.
    const HMONITOR monitor = MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    if (monitor == nullptr || !GetMonitorInfoW(monitor, &info)) {
        return false;
    }
    area = work ? info.rcWork : info.rcMonitor;
    return true;
}

}  // namespace

std::wstring ShellUtil::GetOperationSystemName() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      KEY_READ, &key) != ERROR_SUCCESS) {
        return kUnknownOs;
    }
    wchar_t version[MAX_PATH] = {};
    // One wchar_t is held back, so the zeroed last element still ends the text when the stored
    // value has no terminator.
    DWORD size = sizeof(version) - sizeof(wchar_t);
    DWORD type = 0;
    const LONG read = RegQueryValueExW(key, L"CurrentVersion", nullptr, &type,
                                       reinterpret_cast<BYTE*>(version), &size);
    // The key is closed before the result is checked, so every return path below has already
    // released it.
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return kUnknownOs;
    }
    for (const auto& entry : kOsNames) {
        if (_wcsicmp(version, entry.version) == 0) {
            return entry.name;
        }
    }
    return kUnknownOs;
}

int ShellUtil::GetEnumSystemType() {
    const std::wstring name = GetOperationSystemName();
    // 5 is the number of table entries: "XP" gives 1, and an unknown name gives 5.
    for (int i = 0; i < 5; ++i) {
        if (_wcsicmp(name.c_str(), kOsNames[i].name) == 0) {
            return i;
        }
    }
    return 5;
}

bool ShellUtil::Is64BitSystem() {
    // Tested once per process; the answer never changes.
    static const bool is64 = [] {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        const WORD architecture = info.wProcessorArchitecture;
        return architecture == PROCESSOR_ARCHITECTURE_IA64 ||
               architecture == PROCESSOR_ARCHITECTURE_AMD64 || architecture == kIa32OnWin64;
    }();
    return is64;
}

bool ShellUtil::GetWorkArea(int x, int y, RECT& area) {
    return MonitorArea(x, y, area, true);
}

bool ShellUtil::GetScreenArea(int x, int y, RECT& area) {
    return MonitorArea(x, y, area, false);
}

bool ShellUtil::IsFullScreen() {
    const HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr);
    if (taskbar == nullptr) {
        return false;
    }
    RECT bar{};
    RECT desktop{};
    if (!GetWindowRect(taskbar, &bar) || !GetWindowRect(GetDesktopWindow(), &desktop)) {
        return false;
    }
    // The taskbar rectangle clipped to the desktop window; it is empty when the taskbar lies
    // wholly off the desktop.
    const RECT overlap{std::max(bar.left, desktop.left), std::max(bar.top, desktop.top),
                       std::min(bar.right, desktop.right), std::min(bar.bottom, desktop.bottom)};
    if (overlap.left >= overlap.right || overlap.top >= overlap.bottom) {
        return false;
    }
    // Another window covering the middle of the taskbar means a full-screen window.
    const POINT middle{(overlap.left + overlap.right) / 2, (overlap.top + overlap.bottom) / 2};
    const HWND window = WindowFromPoint(middle);
    if (window == nullptr) {
        return false;
    }
    // GA_ROOT makes the taskbar's own child windows count as the taskbar.
    return GetAncestor(window, GA_ROOT) != taskbar;
}

int ShellUtil::GetKeyState(int virtualKey) {
    // The high bit of the result is set while the key is down; the low bit holds its toggle state.
    return ::GetKeyState(virtualKey);
}

std::u16string ShellUtil::GetSubString(const std::u16string& text, int first, int last) {
    const auto length = static_cast<long long>(text.size());
    if (first > last || first < 0 || last < 0 || first >= length) {
        return text;
    }
    // `last` is clamped to the length, so the count can exceed what remains and substr trims it:
    // "abcde" with positions 1 and 10 gives "bcde", and positions 1 and 3 give "bcd".
    const long long end = std::min<long long>(last, length);
    return text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first + 1));
}

std::size_t ShellUtil::GetStringLength(const char* utf8) {
    std::wstring wide;
    // A null pointer is converted as zero bytes.
    zu::text::utf8_to_utf16(utf8, utf8 ? std::strlen(utf8) : 0, wide);
    return platform::Utf16Length(wide);
}

int ShellUtil::CompareVersion(const wchar_t* a, const wchar_t* b) {
    int result = 0;
    if (!zu::win32::version_utility::compare_version(a, b, result)) {
        // A failed comparison returns 0, the same value as equal versions.
        return 0;
    }
    return result;
}

int ShellUtil::CompareDottedVersion(const std::wstring& first, const std::wstring& second) {
    return zu::win32::version_utility::compare_dotted_version(first, second);
}
