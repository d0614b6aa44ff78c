// Process status helpers: the program file of another process.
#pragma once

#include "platform/types.h"

extern "C" {
// The Windows path of the process's program (hModule null) in at most nSize characters with
// the terminator; 0 on failure. The handle needs PROCESS_QUERY_INFORMATION and PROCESS_VM_READ
// on Windows; here any process handle will do.
DWORD WINAPI GetModuleFileNameExW(HANDLE hProcess, HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// The file name of the process's program (hModule null), without its folder; 0 on failure.
DWORD WINAPI GetModuleBaseNameW(HANDLE hProcess, HMODULE hModule, LPWSTR lpBaseName, DWORD nSize);
}
