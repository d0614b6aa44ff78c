// Start-up of the main program: the entry point with its database-build and hand-over modes,
// the start-up routine of the first instance, the registration of the Lua classes and objects,
// and the counted loader of the data component. Main (user-interface) thread.
#pragma once

#include "platform/win32.h"
#include "product/stat_client.h"  // the counted loader of the data component
#include "zulrt.h"

inline constexpr wchar_t kSingleInstanceMutex[] = L"{B0771D4E-6E0C-40b4-B5A2-AE097CF4CF22}";

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int showCommand);
int RunKelvane(LPWSTR commandLine, int showCommand);
void RegisterKelvaneLuaObjects();
// Runs a helper Lua file of the package (path relative to the Uar folder, read through the
// virtual file system) and calls its entry function: 0 when it ran, 1 when it could not be
// read, compiled or run.
int RunLuaFile(ZULRT_RUNTIME runtime, const wchar_t* objectName, const wchar_t* relativePath,
               const char* entryName);
