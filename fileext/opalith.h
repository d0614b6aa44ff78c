// The file-type opener Opalith.exe, started with the path of one file: a file whose type has a
// registered open command goes to the open-with dialog; any other file opens the program's
// own user interface (the package "Opalith"), which offers software for its extension.
#pragma once

#include <string>

#include "platform/win32.h"
#include "zulrt.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int showCommand);

// The main flow; returns the exit code: the quit message's code, 0 for an empty path or a
// file handed to the open-with dialog, and the error when that dialog cannot be started.
int RunOpalith(LPWSTR commandLine);

// The folder of the user-interface packages: the program's path without its last two
// components, then "\Uar\" (D:\A\B\Opalith.exe gives D:\A\Uar\).
std::wstring GetUarDir();
std::wstring UarDirOf(const std::wstring& programPath);

// Mounts the package's layout archive when the file exists: 1 when mounted, 0 otherwise.
int GetLayoutUarPath(const wchar_t* name);

// Loads one helper Lua file of the layout (path relative to the package folder) and runs it.
// True when a chunk was created.
bool RunLuaHelperFile(ZULRT_RUNTIME runtime, const wchar_t* objectName, const wchar_t* relativePath,
                      const char* functionName);

// Registers every Lua object of the program and runs the helper files.
void RegisterLuaObjects();

// The command line as the file path: UTF-8 with every double quote removed.
std::string FilePathOfCommandLine(const wchar_t* commandLine);

// The command line handed to the open-with stand-in for a file path (UTF-8).
std::wstring OpenWithParameters(const std::string& path);
