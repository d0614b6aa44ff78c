// The desktop: one monitor, its work area, the mouse cursor, the keyboard state, the clipboard's
// formats and where windows stand on the screen. Nothing is shown on this platform: the state
// lives in memory, where tests set it through the platform:: setters at the end. Thread-safe.
#pragma once

#include <vector>

#include "platform/window.h"

DECLARE_VELMORA_HANDLE(HMONITOR);

struct MONITORINFO {
    DWORD cbSize;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
};
using LPMONITORINFO = MONITORINFO*;

#define MONITORINFOF_PRIMARY 0x00000001
#define MONITOR_DEFAULTTONULL 0x00000000
#define MONITOR_DEFAULTTOPRIMARY 0x00000001
#define MONITOR_DEFAULTTONEAREST 0x00000002

#define SPI_GETWORKAREA 0x0030

#ifndef ERROR_INVALID_MONITOR_HANDLE
#define ERROR_INVALID_MONITOR_HANDLE 1461L
#endif

#define GA_PARENT 1
#define GA_ROOT 2
#define GA_ROOTOWNER 3

#define CF_TEXT 1
#define CF_BITMAP 2
#define CF_UNICODETEXT 13
#define CF_HDROP 15

#define VK_LBUTTON 0x01
#define VK_RBUTTON 0x02
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_CAPITAL 0x14
#define VK_NUMLOCK 0x90

extern "C" {
HWND WINAPI GetActiveWindow();
BOOL WINAPI GetCursorPos(LPPOINT lpPoint);
SHORT WINAPI GetKeyState(int nVirtKey);
BOOL WINAPI IsClipboardFormatAvailable(UINT format);
BOOL WINAPI SystemParametersInfoW(UINT uiAction, UINT uiParam, PVOID pvParam, UINT fWinIni);
HMONITOR WINAPI MonitorFromPoint(POINT pt, DWORD dwFlags);
BOOL WINAPI GetMonitorInfoW(HMONITOR hMonitor, LPMONITORINFO lpmi);
BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect);
HWND WINAPI WindowFromPoint(POINT Point);
HWND WINAPI GetAncestor(HWND hwnd, UINT gaFlags);
}

namespace platform {

// Screen rectangle and work area of the one monitor. Default: 1920 x 1080 with a work area
// that leaves out a 40-pixel strip at the bottom (where a taskbar would stand).
void SetMonitorArea(const RECT& monitor, const RECT& work);
// Where the mouse cursor is (default 0, 0).
void SetCursorPosition(POINT point);
// Key state of a virtual key: down sets the high bit, toggled the low bit (default: neither).
void SetVirtualKeyState(int virtualKey, bool down, bool toggled);
// The formats the clipboard holds (default: none).
void SetClipboardFormats(std::vector<UINT> formats);
// Puts a window of this process on the screen at a rectangle, above every window placed
// before it. Windows never placed have an empty rectangle at 0, 0 and are found at no point.
void PlaceWindow(HWND hwnd, const RECT& rect);
// Back to the defaults above; forgets placed windows.
void ResetDesktopState();

}  // namespace platform
