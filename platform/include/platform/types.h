// Basic Windows types with their Windows sizes, for code written against the Windows API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

#define WINAPI
#define CALLBACK
#define APIENTRY
// STDAPI gives a declaration C linkage and an HRESULT result; the calling-convention macros around
// it expand to nothing.
#define STDAPI extern "C" HRESULT
#define STDMETHODCALLTYPE
#define __stdcall
#define __cdecl

#ifndef TRUE
// Guarded so that a TRUE or FALSE already defined by another header is kept.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

using BOOL = int;
using BYTE = std::uint8_t;
using BOOLEAN = BYTE;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using ULONG = std::uint32_t;
using USHORT = std::uint16_t;
using UCHAR = unsigned char;
using INT = int;
using LONG = std::int32_t;
using SHORT = std::int16_t;
using CHAR = char;
using WCHAR = wchar_t;
using TCHAR = wchar_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORD64 = std::uint64_t;
using DWORDLONG = std::uint64_t;
using INT_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using PDWORD_PTR = DWORD_PTR*;
using SIZE_T = std::size_t;
using SSIZE_T = std::ptrdiff_t;
using INT8 = std::int8_t;
using INT16 = std::int16_t;
using INT32 = std::int32_t;
using INT64 = std::int64_t;
using UINT8 = std::uint8_t;
using UINT16 = std::uint16_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using FLOAT = float;
using DOUBLE = double;
using ATOM = WORD;
using errno_t = int;
using LCID = DWORD;
using LANGID = WORD;

using VOID = void;
using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPBYTE = BYTE*;
using PBYTE = BYTE*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using LPWORD = WORD*;
using LPLONG = LONG*;
using PLONG = LONG*;
using LPBOOL = BOOL*;
using PBOOL = BOOL*;
using LPINT = int*;
using PULONG = ULONG*;
using PSIZE_T = SIZE_T*;

using LPSTR = char*;
using LPCSTR = const char*;
using PSTR = char*;
using PCSTR = const char*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using PWSTR = wchar_t*;
using PCWSTR = const wchar_t*;
using LPTSTR = wchar_t*;
using LPCTSTR = const wchar_t*;
using PWCHAR = wchar_t*;
using LPCH = char*;
using LPWCH = wchar_t*;

using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using HRESULT = std::int32_t;

using HANDLE = void*;
using PHANDLE = HANDLE*;
using LPHANDLE = HANDLE*;

// Each handle kind becomes a pointer to its own struct, so passing an HMENU where an HWND is
// wanted fails to compile without a cast.
#define DECLARE_VELMORA_HANDLE(name) \
    struct name##__ {                \
        int unused;                  \
    };                               \
    using name = name##__*

DECLARE_VELMORA_HANDLE(HWND);
DECLARE_VELMORA_HANDLE(HINSTANCE);
DECLARE_VELMORA_HANDLE(HKEY);
DECLARE_VELMORA_HANDLE(HICON);
DECLARE_VELMORA_HANDLE(HMENU);
DECLARE_VELMORA_HANDLE(HBITMAP);
DECLARE_VELMORA_HANDLE(HDC);
DECLARE_VELMORA_HANDLE(HBRUSH);
DECLARE_VELMORA_HANDLE(HFONT);
using HMODULE = HINSTANCE;
using HGDIOBJ = void*;  // any GDI object converts to it, as with STRICT
using HCURSOR = HICON;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using HGLOBAL = HANDLE;
using HLOCAL = HANDLE;

// The pointer with every bit set, not null, so a test of a handle against null does not catch it.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
#define MAX_PATH 260
// As a timeout, INFINITE means no time limit.
#define INFINITE 0xFFFFFFFFu

// Each argument is cut to a byte first: MAKEWORD(0x34, 0x12) is 0x1234 and MAKEWORD(0x1FF, 0) is
// 0x00FF.
#define MAKEWORD(a, b) \
    (static_cast<WORD>((static_cast<BYTE>(a)) | (static_cast<WORD>(static_cast<BYTE>(b)) << 8)))
// MAKELONG(0x5678, 0x1234) is 0x12345678; the result is a signed LONG, so a high word of 0x8000 or
// more gives a negative number.
#define MAKELONG(a, b) \
    (static_cast<LONG>((static_cast<WORD>(a)) | (static_cast<DWORD>(static_cast<WORD>(b)) << 16)))
// LOWORD(0x12345678) is 0x5678 and HIWORD of it is 0x1234; bits above the low 32 are dropped.
#define LOWORD(l) (static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xffff))
#define HIWORD(l) (static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xffff))
// LOBYTE(0x1234) is 0x34 and HIBYTE(0x1234) is 0x12.
#define LOBYTE(w) (static_cast<BYTE>(static_cast<DWORD_PTR>(w) & 0xff))
#define HIBYTE(w) (static_cast<BYTE>((static_cast<DWORD_PTR>(w) >> 8) & 0xff))

// QuadPart shares storage with u, whose LowPart is declared first, so on a little-endian target a
// QuadPart of 0x100000002 reads as LowPart 2 and HighPart 1; HighPart is signed and carries the
// sign of the whole value.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

// Unsigned twin of LARGE_INTEGER; copying a FILETIME's two halves into u gives its 64-bit count in
// QuadPart.
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};
using PULARGE_INTEGER = ULARGE_INTEGER*;

// One 64-bit count held as two DWORDs; rebuild it as (dwHighDateTime << 32) | dwLowDateTime in a
// 64-bit type before comparing or doing arithmetic.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;
using PFILETIME = FILETIME*;

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;
using PSYSTEMTIME = SYSTEMTIME*;

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

struct POINT {
    LONG x;
    LONG y;
};
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
struct SIZE {
    LONG cx;
    LONG cy;
};
using LPPOINT = POINT*;
using LPRECT = RECT*;
using LPCRECT = const RECT*;
