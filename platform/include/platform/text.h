// Code-page conversion, the wide C runtime helpers and the command line.
#pragma once

#include <cstdarg>

#include "platform/errors.h"

// Code-page identifiers for the CodePage argument of the conversions below; CP_ACP and CP_OEMCP
// name the ANSI and OEM code pages that GetACP and GetOEMCP report.
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define CP_GBK 936
// dwFlags bits: MB_ERR_INVALID_CHARS is for MultiByteToWideChar, the WC_ ones for
// WideCharToMultiByte.
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
// LMEM_FIXED is 0, so LPTR equals LMEM_ZEROINIT (0x0040): a fixed, zero-filled LocalAlloc block.
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#ifndef STRUNCATE
#define STRUNCATE 80
#endif

extern "C" {
UINT WINAPI GetACP();
UINT WINAPI GetOEMCP();
// A source length of -1 means the source ends at its zero, which is then counted in the result; a
// destination size of 0 returns the size needed without writing.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar);

LPWSTR WINAPI GetCommandLineW();
LPSTR WINAPI GetCommandLineA();
// The returned array holds pNumArgs entries and is freed with a single LocalFree call.
LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);
HLOCAL WINAPI LocalFree(HLOCAL hMem);
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);
DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);

int __cdecl _wtoi(const wchar_t* str);
long __cdecl _wtol(const wchar_t* str);
long long __cdecl _wtoi64(const wchar_t* str);
double __cdecl _wtof(const wchar_t* str);
int __cdecl _wcsicmp(const wchar_t* a, const wchar_t* b);
int __cdecl _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count);
int __cdecl _stricmp(const char* a, const char* b);
int __cdecl _strnicmp(const char* a, const char* b, size_t count);
wchar_t* __cdecl _wcslwr(wchar_t* str);
wchar_t* __cdecl _wcsupr(wchar_t* str);
wchar_t* __cdecl _wcsdup(const wchar_t* str);
wchar_t* __cdecl _itow(int value, wchar_t* buffer, int radix);
wchar_t* __cdecl _i64tow(long long value, wchar_t* buffer, int radix);
wchar_t* __cdecl _ui64tow(unsigned long long value, wchar_t* buffer, int radix);
char* __cdecl _itoa(int value, char* buffer, int radix);
char* __cdecl _i64toa(long long value, char* buffer, int radix);
long long __cdecl _atoi64(const char* str);

// MSVC format semantics: in a wide format %s and %c take wide arguments, %S and %C narrow
// ones; %I64d/%I64u/%I64x and %ld are accepted.
int __cdecl _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...);
// The v forms take a va_list the caller has started with va_start and must end with va_end
// afterwards.
int __cdecl _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list args);
int __cdecl swprintf_s(wchar_t* buffer, size_t count, const wchar_t* format, ...);
// _scwprintf and _vscwprintf return the length the formatted text would have without its
// terminating zero, so a buffer for it needs one more element.
int __cdecl _scwprintf(const wchar_t* format, ...);
int __cdecl _vscwprintf(const wchar_t* format, va_list args);
int __cdecl wsprintfW(LPWSTR buffer, LPCWSTR format, ...);
int __cdecl _snprintf(char* buffer, size_t count, const char* format, ...);

int WINAPI lstrlenW(LPCWSTR s);
int WINAPI lstrlenA(LPCSTR s);
LPWSTR WINAPI lstrcpyW(LPWSTR dst, LPCWSTR src);
LPWSTR WINAPI lstrcpynW(LPWSTR dst, LPCWSTR src, int maxLength);
LPWSTR WINAPI lstrcatW(LPWSTR dst, LPCWSTR src);
int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b);
int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b);
LPWSTR WINAPI CharLowerW(LPWSTR s);
LPWSTR WINAPI CharUpperW(LPWSTR s);

// The _s copies return an errno_t, 0 on success.
errno_t __cdecl wcscpy_s(wchar_t* dst, size_t size, const wchar_t* src);
errno_t __cdecl wcsncpy_s(wchar_t* dst, size_t size, const wchar_t* src, size_t count);
errno_t __cdecl wcscat_s(wchar_t* dst, size_t size, const wchar_t* src);
}

// _TRUNCATE is SIZE_MAX; passed as the count of wcsncpy_s it copies as much as fits and reports
// STRUNCATE when the text was cut.
#define _TRUNCATE (static_cast<size_t>(-1))

#include <string>
#include <vector>

namespace platform {
// Splits a command line into arguments with CommandLineToArgvW's rules.
std::vector<std::wstring> SplitCommandLine(const wchar_t* line);
// Quotes one argument so that SplitCommandLine gives it back unchanged.
std::wstring QuoteCommandLineArgument(const std::wstring& arg);
}  // namespace platform
