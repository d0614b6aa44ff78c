// User-interface engine: loads user-interface packages and runs their Lua code in the
// runtime's state. It draws nothing. Runs on the user-interface thread.
#pragma once

#include "platform/types.h"

#define ZUUE_API extern "C" __attribute__((visibility("default")))

typedef struct ZUUE_HOSTWND_* ZUUE_HOSTWND;

// Once, after the graphics library and the file system; holds the Lua runtime until
// ZUUE_UninitLoader. Returns 0.
ZUUE_API long ZUUE_InitLoader(long reserved);
// Gives the runtime back and forgets the search paths (at exit).
ZUUE_API long ZUUE_UninitLoader();
// Adds a folder (Windows path) where packages are looked for, in the order added.
ZUUE_API long ZUUE_AddUARSearchPath(const wchar_t* folder);
// Loads the package: the first search path holding a folder <name>\ with onload.lua, or an
// archive <name>.uar (mounted as the folder <name>\), and runs its onload.lua. 0 = loaded and
// run without error; otherwise the failure was reported.
ZUUE_API long ZUUE_LoadUAR(const wchar_t* name);
// The host window of a package by its id, or null. This engine makes no windows.
ZUUE_API ZUUE_HOSTWND ZUUE_GetHostWndByID(const char* id);
// The window handle of a host window, or null.
ZUUE_API HWND ZUUE_GetHostWndWindowHandle(ZUUE_HOSTWND hostWnd);
