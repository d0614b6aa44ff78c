// The exports of Halvex.dll, the tool-function library that outside callers load by name.
// Every export is a plain function with an undecorated name; any thread may call it.
#pragma once

#include "platform/win32.h"

// extern "C" keeps each name undecorated and default visibility puts it in the library's dynamic
// symbol table, which exports_test.cpp checks name by name.
#define HALVEX_API extern "C" __attribute__((visibility("default")))

// Text.
HALVEX_API int EncodeBase64A(const char* text, char* output, int outputSize);
HALVEX_API int DecodeBase64A(const char* text, int length, char* output, int outputSize);
HALVEX_API int EncodeBase64W(const wchar_t* text, wchar_t* output, int outputSize);
HALVEX_API int DecodeBase64W(const wchar_t* text, int length, wchar_t* output, int outputSize);
HALVEX_API BOOL IsChildFilePath(const wchar_t* parent, const wchar_t* child);
HALVEX_API void ParseFileNameA(const char* path, char* folder, char* name, char* extension);
HALVEX_API BOOL CopyAndRenameFileW(const wchar_t* source, const wchar_t* targetFolder,
                                   wchar_t* pathOut);
HALVEX_API BOOL CopyAndRenameFileA(const char* source, const char* targetFolder, char* pathOut,
                                   int pathOutSize);
HALVEX_API BOOL GetUUID(char* buffer);

// Screen capture.
HALVEX_API BOOL D3DInit();
HALVEX_API void D3DUninit();
// Returns null when the capture is refused or the bitmap cannot be made; captured is written only
// when a bitmap is returned, and the caller owns that bitmap.
HALVEX_API HBITMAP D3DCreateScreenBitmap(const RECT* wanted, RECT* captured);

// Folders.
HALVEX_API int GetRoamingAppDataPathW(wchar_t* buffer, int size);
HALVEX_API int GetRoamingAppDataPathA(char* buffer, int size);
HALVEX_API BOOL GetGaldrenInstallDirW(wchar_t* buffer);
HALVEX_API BOOL GetGaldrenInstallDirA(char* buffer);
HALVEX_API BOOL GetZUSoftTaskDBPathW(const wchar_t* path, wchar_t* buffer);
HALVEX_API BOOL GetZUSoftTaskDBPathA(const char* path, char* buffer, int size);
HALVEX_API BOOL GetCorvixUserDataPathA(const char* browserPath, char* buffer, int size,
                                       BOOL create);
HALVEX_API BOOL GetCorvixUserDataPathW(const wchar_t* browserPath, wchar_t* buffer, int size,
                                       BOOL create);
HALVEX_API BOOL IsUACOS();
HALVEX_API void ClearDirA(const char* folder, const char* keepName);

// Processes.
HALVEX_API BOOL GetCorvixMainProcessId(DWORD* processId);
// processId receives the window's process id even when the result is FALSE; TRUE only when that
// process's program file name equals program exactly.
HALVEX_API BOOL IsHwndInCorvixChildProcess(HWND window, DWORD* processId, const wchar_t* program);
HALVEX_API BOOL GetCorvixChildProcessId(DWORD* processId);
// Takes the first window with the mini downloader's class and title, without checking which
// program owns it.
HALVEX_API BOOL GetTamsleyProcessId(DWORD* processId);
HALVEX_API void KillTamsleyProcess();
// Terminates without waiting for the process to end.
HALVEX_API BOOL KillProcessByProcessId(DWORD processId);
// A name match counts only while a window of the browser's main class also exists.
HALVEX_API BOOL IsProcessExist(const wchar_t* program);
// Terminates every process whose file name matches, ignoring case; failures are ignored.
HALVEX_API void KillProcess(const wchar_t* program);
// Returns 0, -1, or the result of the profile write; see process_tools.cpp.
HALVEX_API int KillAllCorvixProcesses();

// Network.
HALVEX_API BOOL GetMacAddress(char* buffer);
// Only http, https and ftp URLs without quotes or control characters are opened; when Internet
// Explorer cannot be started, the URL goes to the shell instead.
HALVEX_API void OpenURLInIEA(const char* url);
// Sends one request through WinINet and returns without reading the answer.
HALVEX_API void SilentOpenURLA(const char* url);
