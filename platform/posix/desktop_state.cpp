// In-memory desktop: the monitor, cursor, keyboard, clipboard formats and window placement.
// Process-wide, guarded by one lock.
#include <algorithm>
#include <map>
#include <mutex>

#include "platform/desktop.h"
#include "platform/win32.h"

namespace {

// The single monitor handle: MonitorFromPoint returns it and GetMonitorInfoW accepts only it.
const HMONITOR kMonitor = reinterpret_cast<HMONITOR>(static_cast<ULONG_PTR>(0x10001));

struct DesktopState {
    std::mutex lock;
    RECT monitor{0, 0, 1920, 1080};
    RECT work{0, 0, 1920, 1040};
    POINT cursor{0, 0};
    // Key states keyed by the low byte of the virtual key; keys never set read as 0.
    std::map<int, SHORT> keys;
    // Formats on the clipboard; only their presence is kept.
    std::vector<UINT> clipboard;
    std::vector<std::pair<HWND, RECT>> placed;  // bottom first
};

DesktopState& State() {
    static DesktopState state;
    return state;
}

// Right and bottom edges are outside: on the default monitor the point (1920, 0) is not contained.
bool Contains(const RECT& rect, POINT point) {
    return point.x >= rect.left && point.x < rect.right && point.y >= rect.top &&
           point.y < rect.bottom;
}

}  // namespace

extern "C" HWND WINAPI GetActiveWindow() {
    // The active window is the foreground window when the calling thread owns it.
    HWND foreground = GetForegroundWindow();
    if (foreground != nullptr &&
        GetWindowThreadProcessId(foreground, nullptr) == GetCurrentThreadId()) {
        return foreground;
    }
    return nullptr;
}

extern "C" BOOL WINAPI GetCursorPos(LPPOINT lpPoint) {
    if (lpPoint == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(State().lock);
    *lpPoint = State().cursor;
    return TRUE;
}

extern "C" SHORT WINAPI GetKeyState(int nVirtKey) {
    std::lock_guard<std::mutex> guard(State().lock);
    // Only the low byte is looked up, matching how SetVirtualKeyState stores it.
    auto found = State().keys.find(nVirtKey & 0xFF);
    return found == State().keys.end() ? SHORT{0} : found->second;
}

extern "C" BOOL WINAPI IsClipboardFormatAvailable(UINT format) {
    std::lock_guard<std::mutex> guard(State().lock);
    const auto& formats = State().clipboard;
    const bool present = std::find(formats.begin(), formats.end(), format) != formats.end();
    // The last error is cleared for both results, so FALSE with ERROR_SUCCESS means the format is
    // absent.
    SetLastError(ERROR_SUCCESS);
    return present ? TRUE : FALSE;
}

extern "C" BOOL WINAPI SystemParametersInfoW(UINT uiAction, UINT, PVOID pvParam, UINT) {
    if (uiAction != SPI_GETWORKAREA) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (pvParam == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(State().lock);
    *static_cast<RECT*>(pvParam) = State().work;
    return TRUE;
}

// A point off the monitor still gets the monitor for the primary and nearest defaults; only other
// flags give null.
extern "C" HMONITOR WINAPI MonitorFromPoint(POINT pt, DWORD dwFlags) {
    std::lock_guard<std::mutex> guard(State().lock);
    if (Contains(State().monitor, pt) || dwFlags == MONITOR_DEFAULTTOPRIMARY ||
        dwFlags == MONITOR_DEFAULTTONEAREST) {
        return kMonitor;  // the one monitor is also the nearest and the primary one
    }
    return nullptr;
}

extern "C" BOOL WINAPI GetMonitorInfoW(HMONITOR hMonitor, LPMONITORINFO lpmi) {
    if (hMonitor != kMonitor) {
        SetLastError(ERROR_INVALID_MONITOR_HANDLE);
        return FALSE;
    }
    // A larger cbSize is accepted, but only the MONITORINFO fields are filled.
    if (lpmi == nullptr || lpmi->cbSize < sizeof(MONITORINFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(State().lock);
    lpmi->rcMonitor = State().monitor;
    lpmi->rcWork = State().work;
    lpmi->dwFlags = MONITORINFOF_PRIMARY;
    return TRUE;
}

extern "C" BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
    if (lpRect == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(State().lock);
    // The desktop window spans the monitor. A live window that was never placed reads as an empty
    // rectangle at the origin.
    if (hWnd == GetDesktopWindow()) {
        *lpRect = State().monitor;
        return TRUE;
    }
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *lpRect = RECT{0, 0, 0, 0};
    // PlaceWindow keeps one entry per window, so at most one entry matches.
    for (const auto& [window, rect] : State().placed) {
        if (window == hWnd) {
            *lpRect = rect;
        }
    }
    return TRUE;
}

extern "C" HWND WINAPI WindowFromPoint(POINT Point) {
    // The list is copied so IsWindow runs without the lock held. The search starts at the end,
    // where the topmost window lies, and skips windows no longer alive.
    std::vector<std::pair<HWND, RECT>> placed;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        placed = State().placed;
    }
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
        if (Contains(it->second, Point) && IsWindow(it->first)) {
            return it->first;
        }
    }
    return nullptr;
}

extern "C" HWND WINAPI GetAncestor(HWND hwnd, UINT gaFlags) {
    // The desktop window has no ancestor but sets no error.
    if (!IsWindow(hwnd) || hwnd == GetDesktopWindow()) {
        if (hwnd != GetDesktopWindow()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        }
        return nullptr;
    }
    auto isChild = [](HWND window) {
        return (static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)) & WS_CHILD) != 0;
    };
    switch (gaFlags) {
        case GA_PARENT:
            // A top-level window's parent ancestor is the desktop.
            return isChild(hwnd) ? GetParent(hwnd) : GetDesktopWindow();
        case GA_ROOT:
            // Climbs parents while the window has WS_CHILD, stopping at the first non-child or a
            // missing parent.
            while (isChild(hwnd)) {
                HWND parent = GetParent(hwnd);
                if (parent == nullptr) {
                    break;
                }
                hwnd = parent;
            }
            return hwnd;
        case GA_ROOTOWNER:
            // Follows GetParent until it gives null and returns the last window reached.
            for (HWND up = GetParent(hwnd); up != nullptr; up = GetParent(hwnd)) {
                hwnd = up;
            }
            return hwnd;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
    }
}

namespace platform {

void SetMonitorArea(const RECT& monitor, const RECT& work) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().monitor = monitor;
    State().work = work;
}

void SetCursorPosition(POINT point) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().cursor = point;
}

// Stores bit 15 when down and bit 0 when toggled, so down and toggled reads 0x8001, which is
// negative as a SHORT.
void SetVirtualKeyState(int virtualKey, bool down, bool toggled) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().keys[virtualKey & 0xFF] =
        static_cast<SHORT>((down ? 0x8000 : 0) | (toggled ? 0x0001 : 0));
}

void SetClipboardFormats(std::vector<UINT> formats) {
    std::lock_guard<std::mutex> guard(State().lock);
    State().clipboard = std::move(formats);
}

// Any earlier entry for the window is removed and the new one appended, so it becomes the topmost
// for WindowFromPoint.
void PlaceWindow(HWND hwnd, const RECT& rect) {
    std::lock_guard<std::mutex> guard(State().lock);
    auto& placed = State().placed;
    placed.erase(std::remove_if(placed.begin(), placed.end(),
                                [hwnd](const auto& entry) { return entry.first == hwnd; }),
                 placed.end());
    placed.emplace_back(hwnd, rect);
}

// Restores the starting values: a 1920 x 1080 monitor with a 1920 x 1040 work area, the cursor at
// the origin, and no keys, clipboard formats or placed windows.
void ResetDesktopState() {
    std::lock_guard<std::mutex> guard(State().lock);
    State().monitor = RECT{0, 0, 1920, 1080};
    State().work = RECT{0, 0, 1920, 1040};
    State().cursor = POINT{0, 0};
    State().keys.clear();
    State().clipboard.clear();
    State().placed.clear();
}

}  // namespace platform
