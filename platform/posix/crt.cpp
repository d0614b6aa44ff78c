// The wide C runtime helpers with the Microsoft runtime's behaviour, the lstr* functions,
// environment variables and LocalAlloc.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <string>

#include "platform/posix/internal/environment.h"
#include "platform/text.h"
#include "platform/utf.h"

extern char** environ;

namespace {

// ASCII letters are folded directly. Other characters below 0x80 are returned unchanged, and only
// wider characters go through towlower, so the current C locale affects only non-ASCII text.
wchar_t Lower(wchar_t c) {
    if (c >= L'A' && c <= L'Z') {
        return static_cast<wchar_t>(c - L'A' + L'a');
    }
    return c < 0x80 ? c : static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

wchar_t Upper(wchar_t c) {
    if (c >= L'a' && c <= L'z') {
        return static_cast<wchar_t>(c - L'a' + L'A');
    }
    return c < 0x80 ? c : static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
}

// Parses a decimal integer as the Microsoft atoi family does: leading white space, a sign,
// digits; the value saturates at the type's limits with errno ERANGE.
template <typename Char>
long long ParseInteger(const Char* s, long long min, long long max) {
    // A null string sets errno EINVAL and yields 0. A string with no digits yields 0 without
    // touching errno.
    if (s == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // The white space skipped is the space and the characters tab through carriage return ('\t',
    // '\n', '\v', '\f', '\r').
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) {
        ++s;
    }
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        ++s;
    }
    unsigned long long magnitude = 0;
    bool overflow = false;
    // A negative result may reach |min|, one more than max, and |min| is not representable in the
    // signed type; -(min + 1) + 1 builds it without overflow. For INT_MIN: -(INT_MIN + 1) is
    // 2147483647, plus 1 gives 2147483648.
    const unsigned long long limit = negative ? static_cast<unsigned long long>(-(min + 1)) + 1
                                              : static_cast<unsigned long long>(max);
    for (; *s >= '0' && *s <= '9'; ++s) {
        const unsigned digit = static_cast<unsigned>(*s - '0');
        // This tests magnitude * 10 + digit > limit without overflowing. With limit 2147483647 and
        // magnitude 214748364, digit 8 gives (2147483647 - 8) / 10 = 214748363, so it overflows;
        // digit 7 gives 214748364, so it fits. Digits after an overflow are still consumed.
        if (magnitude > (limit - digit) / 10) {
            overflow = true;
            magnitude = limit;
        } else if (!overflow) {
            magnitude = magnitude * 10 + digit;
        }
    }
    if (overflow) {
        errno = ERANGE;
        return negative ? min : max;
    }
    // The unsigned negation wraps, so a magnitude equal to |min| comes back as min itself.
    return negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
}

template <typename Char>
Char* FormatInteger(unsigned long long magnitude, bool negative, Char* buffer, int radix) {
    // A null buffer yields null. A radix outside 2..36 writes an empty string.
    if (buffer == nullptr) {
        return nullptr;
    }
    if (radix < 2 || radix > 36) {
        buffer[0] = 0;
        return buffer;
    }
    // Digits are collected least significant first and copied out reversed. 72 slots cover the 64
    // binary digits of the widest value. The do-while writes "0" for zero, and 255 in base 16
    // becomes "ff".
    Char digits[72];
    int n = 0;
    do {
        const unsigned d = static_cast<unsigned>(magnitude % static_cast<unsigned>(radix));
        digits[n++] = static_cast<Char>(d < 10 ? '0' + d : 'a' + d - 10);
        magnitude /= static_cast<unsigned>(radix);
    } while (magnitude != 0);
    Char* out = buffer;
    if (negative) {
        *out++ = '-';
    }
    while (n > 0) {
        *out++ = digits[--n];
    }
    *out = 0;
    return buffer;
}

// Negative values are written with a sign only in base 10; other bases show the bits.
template <typename Char, typename Signed, typename Unsigned>
Char* FormatSigned(Signed value, Char* buffer, int radix) {
    // INT_MIN becomes the magnitude 2147483648 through the widened unsigned negation. In other
    // bases the value is reinterpreted at its own width, so _itoa(-1, buf, 16) gives "ffffffff"
    // while _i64toa gives sixteen f's.
    if (radix == 10 && value < 0) {
        return FormatInteger<Char>(
            0 - static_cast<unsigned long long>(static_cast<long long>(value)), true, buffer,
            radix);
    }
    return FormatInteger<Char>(static_cast<Unsigned>(value), false, buffer, radix);
}

// Compares at most count characters after folding each one with Lower. It stops at the first
// difference or at a terminator both strings share, and returns the difference of the folded
// characters. Passing count as -1 makes only the terminator stop it.
int CompareNoCase(const wchar_t* a, const wchar_t* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const wchar_t ca = Lower(a[i]);
        const wchar_t cb = Lower(b[i]);
        if (ca != cb || ca == 0) {
            return static_cast<int>(ca) - static_cast<int>(cb);
        }
    }
    return 0;
}

// The lstrcmp functions below return only -1, 0 or 1, whatever magnitude the comparison gives.
int Sign(int value) {
    return value < 0 ? -1 : value > 0 ? 1 : 0;
}

// The process environment is shared; these functions take this lock around it.
std::mutex g_environmentLock;

// The host variable name matching `name` ignoring case (Windows names ignore case).
bool FindVariable(const std::string& name, std::string& hostName, std::string& value) {
    // The exact spelling is tried first. Only if that fails is every entry in environ scanned, and
    // the first one whose name matches ignoring case wins. Callers hold g_environmentLock around
    // this.
    if (const char* exact = std::getenv(name.c_str())) {
        hostName = name;
        value = exact;
        return true;
    }
    const std::wstring wideName = platform::Utf8ToWide(name);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        // Entries with no '=' or with an empty name are skipped.
        if (eq == nullptr || eq == *e) {
            continue;
        }
        std::string candidate(*e, static_cast<std::size_t>(eq - *e));
        const std::wstring wide = platform::Utf8ToWide(candidate);
        // The lengths must be equal first, because CompareNoCase only looks at wide.size()
        // characters.
        if (wide.size() == wideName.size() &&
            CompareNoCase(wide.c_str(), wideName.c_str(), wide.size()) == 0) {
            hostName = candidate;
            value = eq + 1;
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int __cdecl _wtoi(const wchar_t* str) {
    return static_cast<int>(ParseInteger(str, INT_MIN, INT_MAX));
}

// long is 32 bits in the Microsoft runtime, so the value saturates at the 32-bit limits.
extern "C" long __cdecl _wtol(const wchar_t* str) {
    return static_cast<long>(ParseInteger(str, INT32_MIN, INT32_MAX));
}

extern "C" long long __cdecl _wtoi64(const wchar_t* str) {
    return ParseInteger(str, LLONG_MIN, LLONG_MAX);
}

extern "C" long long __cdecl _atoi64(const char* str) {
    return ParseInteger(str, LLONG_MIN, LLONG_MAX);
}

extern "C" double __cdecl _wtof(const wchar_t* str) {
    if (str == nullptr) {
        errno = EINVAL;
        return 0.0;
    }
    return std::wcstod(str, nullptr);
}

// Either string null sets EINVAL and returns INT_MAX.
extern "C" int __cdecl _wcsicmp(const wchar_t* a, const wchar_t* b) {
    if (a == nullptr || b == nullptr) {
        errno = EINVAL;
        return INT_MAX;
    }
    return CompareNoCase(a, b, static_cast<std::size_t>(-1));
}

extern "C" int __cdecl _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count) {
    // A zero count succeeds before the null check, so null strings with count 0 are no error.
    if (count == 0) {
        return 0;
    }
    if (a == nullptr || b == nullptr) {
        errno = EINVAL;
        return INT_MAX;
    }
    return CompareNoCase(a, b, count);
}

extern "C" int __cdecl _stricmp(const char* a, const char* b) {
    return strcasecmp(a, b);
}

extern "C" int __cdecl _strnicmp(const char* a, const char* b, size_t count) {
    return strncasecmp(a, b, count);
}

// Folds in place and hands back the same pointer; a null string is returned as is.
extern "C" wchar_t* __cdecl _wcslwr(wchar_t* str) {
    for (wchar_t* p = str; p != nullptr && *p != 0; ++p) {
        *p = Lower(*p);
    }
    return str;
}

extern "C" wchar_t* __cdecl _wcsupr(wchar_t* str) {
    for (wchar_t* p = str; p != nullptr && *p != 0; ++p) {
        *p = Upper(*p);
    }
    return str;
}

extern "C" wchar_t* __cdecl _wcsdup(const wchar_t* str) {
    if (str == nullptr) {
        return nullptr;
    }
    // The size includes the terminator. The copy comes from malloc, so it is released with free.
    const std::size_t size = (std::wcslen(str) + 1) * sizeof(wchar_t);
    auto* copy = static_cast<wchar_t*>(std::malloc(size));
    if (copy != nullptr) {
        std::memcpy(copy, str, size);
    }
    return copy;
}

extern "C" wchar_t* __cdecl _itow(int value, wchar_t* buffer, int radix) {
    return FormatSigned<wchar_t, int, unsigned>(value, buffer, radix);
}

extern "C" wchar_t* __cdecl _i64tow(long long value, wchar_t* buffer, int radix) {
    return FormatSigned<wchar_t, long long, unsigned long long>(value, buffer, radix);
}

// Unsigned values never carry a sign.
extern "C" wchar_t* __cdecl _ui64tow(unsigned long long value, wchar_t* buffer, int radix) {
    return FormatInteger<wchar_t>(value, false, buffer, radix);
}

extern "C" char* __cdecl _itoa(int value, char* buffer, int radix) {
    return FormatSigned<char, int, unsigned>(value, buffer, radix);
}

extern "C" char* __cdecl _i64toa(long long value, char* buffer, int radix) {
    return FormatSigned<char, long long, unsigned long long>(value, buffer, radix);
}

extern "C" int WINAPI lstrlenW(LPCWSTR s) {
    // A null string counts as length 0.
    return s == nullptr ? 0 : static_cast<int>(std::wcslen(s));
}

extern "C" int WINAPI lstrlenA(LPCSTR s) {
    return s == nullptr ? 0 : static_cast<int>(std::strlen(s));
}

extern "C" LPWSTR WINAPI lstrcpyW(LPWSTR dst, LPCWSTR src) {
    if (dst == nullptr || src == nullptr) {
        return nullptr;
    }
    std::wcscpy(dst, src);
    return dst;
}

// maxLength counts the terminator, so at most maxLength - 1 characters are copied and the result
// is always terminated. With maxLength 4 and "hello", dst becomes "hel". A maxLength of zero or
// less leaves dst untouched.
extern "C" LPWSTR WINAPI lstrcpynW(LPWSTR dst, LPCWSTR src, int maxLength) {
    if (dst == nullptr || src == nullptr) {
        return nullptr;
    }
    if (maxLength <= 0) {
        return dst;
    }
    int i = 0;
    for (; i < maxLength - 1 && src[i] != 0; ++i) {
        dst[i] = src[i];
    }
    dst[i] = 0;
    return dst;
}

extern "C" LPWSTR WINAPI lstrcatW(LPWSTR dst, LPCWSTR src) {
    if (dst == nullptr || src == nullptr) {
        return nullptr;
    }
    std::wcscat(dst, src);
    return dst;
}

extern "C" int WINAPI lstrcmpW(LPCWSTR a, LPCWSTR b) {
    if (a == nullptr || b == nullptr) {
        // A null string sorts before any other; two nulls compare equal.
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    return Sign(std::wcscmp(a, b));
}

extern "C" int WINAPI lstrcmpiW(LPCWSTR a, LPCWSTR b) {
    if (a == nullptr || b == nullptr) {
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    return Sign(CompareNoCase(a, b, static_cast<std::size_t>(-1)));
}

// A pointer whose upper bits are zero carries a single character in its low word.
extern "C" LPWSTR WINAPI CharLowerW(LPWSTR s) {
    // Values below 65536 are taken as the character itself, so passing L'A' cast to a pointer
    // returns L'a' cast the same way.
    const auto value = reinterpret_cast<std::uintptr_t>(s);
    if (value >> 16 == 0) {
        return reinterpret_cast<LPWSTR>(
            static_cast<std::uintptr_t>(Lower(static_cast<wchar_t>(value))));
    }
    return _wcslwr(s);
}

extern "C" LPWSTR WINAPI CharUpperW(LPWSTR s) {
    const auto value = reinterpret_cast<std::uintptr_t>(s);
    if (value >> 16 == 0) {
        return reinterpret_cast<LPWSTR>(
            static_cast<std::uintptr_t>(Upper(static_cast<wchar_t>(value))));
    }
    return _wcsupr(s);
}

// size counts the terminator, so a size of 5 holds at most "abcd". On any range or null-source
// failure dst is left as an empty string.
extern "C" errno_t __cdecl wcscpy_s(wchar_t* dst, size_t size, const wchar_t* src) {
    if (dst == nullptr || size == 0) {
        return EINVAL;
    }
    if (src == nullptr) {
        dst[0] = 0;
        return EINVAL;
    }
    const std::size_t length = std::wcslen(src);
    if (length >= size) {
        dst[0] = 0;
        return ERANGE;
    }
    std::wmemcpy(dst, src, length + 1);
    return 0;
}

extern "C" errno_t __cdecl wcsncpy_s(wchar_t* dst, size_t size, const wchar_t* src, size_t count) {
    if (dst == nullptr || size == 0) {
        // A null destination with size 0 and count 0 is accepted as copying nothing.
        return (dst == nullptr && size == 0 && count == 0) ? 0 : EINVAL;
    }
    if (src == nullptr) {
        dst[0] = 0;
        // A null source with count 0 is an empty copy and succeeds.
        return count == 0 ? 0 : EINVAL;
    }
    // length is the smaller of count and the source's length.
    std::size_t length = 0;
    while (length < count && src[length] != 0) {
        ++length;
    }
    if (length >= size) {
        // _TRUNCATE copies as much as fits: with size 4 and "hello", dst becomes "hel" and the
        // result is STRUNCATE.
        if (count == _TRUNCATE) {
            std::wmemcpy(dst, src, size - 1);
            dst[size - 1] = 0;
            return STRUNCATE;
        }
        dst[0] = 0;
        return ERANGE;
    }
    std::wmemcpy(dst, src, length);
    dst[length] = 0;
    return 0;
}

extern "C" errno_t __cdecl wcscat_s(wchar_t* dst, size_t size, const wchar_t* src) {
    if (dst == nullptr || size == 0) {
        return EINVAL;
    }
    // The existing text is measured only within size, so an unterminated buffer is caught instead
    // of being read past.
    const std::size_t used = wcsnlen(dst, size);
    if (used == size) {
        dst[0] = 0;
        return EINVAL;  // the destination is not terminated
    }
    if (src == nullptr) {
        dst[0] = 0;
        return EINVAL;
    }
    const std::size_t length = std::wcslen(src);
    // The combined text plus its terminator must fit; otherwise dst is emptied.
    if (used + length >= size) {
        dst[0] = 0;
        return ERANGE;
    }
    std::wmemcpy(dst + used, src, length + 1);
    return 0;
}

extern "C" DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
    if (lpName == nullptr || lpName[0] == 0) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::string hostName;
    std::string hostValue;
    {
        std::lock_guard<std::mutex> guard(g_environmentLock);
        // Only the lookup is under the lock; the value is converted from the copied strings after
        // it is released.
        if (!FindVariable(platform::WideToUtf8(lpName), hostName, hostValue)) {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return 0;
        }
    }
    const std::wstring value = platform::Utf8ToWide(hostValue);
    // A null or too small buffer returns the size needed including the terminator, while success
    // returns the length without it. For "abc": nSize 3 returns 4; nSize 4 copies and returns 3.
    if (lpBuffer == nullptr || value.size() + 1 > nSize) {
        return static_cast<DWORD>(value.size() + 1);
    }
    std::wmemcpy(lpBuffer, value.c_str(), value.size() + 1);
    return static_cast<DWORD>(value.size());
}

extern "C" BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
    if (lpName == nullptr || lpName[0] == 0 || std::wcschr(lpName, L'=') != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string name = platform::WideToUtf8(lpName);
    std::lock_guard<std::mutex> guard(g_environmentLock);
    std::string hostName;
    std::string hostValue;
    const bool exists = FindVariable(name, hostName, hostValue);
    // A null value deletes the variable, and deleting one that does not exist fails with
    // ERROR_ENVVAR_NOT_FOUND.
    if (lpValue == nullptr) {
        if (!exists) {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return FALSE;
        }
        unsetenv(hostName.c_str());
        return TRUE;
    }
    // An existing variable keeps the spelling of its name.
    if (setenv(exists ? hostName.c_str() : name.c_str(), platform::WideToUtf8(lpValue).c_str(),
               1) != 0) {
        // Every setenv failure is reported as ERROR_NOT_ENOUGH_MEMORY.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

namespace platform {

// Replaces each %name% whose name matches a variable ignoring case. For "%X%Y%" with only Y set: X
// is not found, "%X" is written and scanning resumes at the second '%', which then opens %Y% and
// is replaced by Y's value.
std::wstring ExpandEnvironment(std::wstring_view text) {
    std::wstring out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find(L'%', pos);
        const std::size_t close =
            open == std::wstring_view::npos ? open : text.find(L'%', open + 1);
        // With no complete pair left, the rest of the text is copied as written.
        if (close == std::wstring_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, open - pos));
        const std::wstring_view name = text.substr(open + 1, close - open - 1);
        std::string hostName;
        std::string hostValue;
        bool found = false;
        // An empty name, as in "%%", is never looked up, so it is kept as a single '%' and the
        // second '%' is reconsidered.
        if (!name.empty()) {
            std::lock_guard<std::mutex> guard(g_environmentLock);
            found = FindVariable(WideToUtf8(name), hostName, hostValue);
        }
        if (found) {
            out += Utf8ToWide(hostValue);
            pos = close + 1;
        } else {
            // Left as written; the closing '%' is looked at again as a possible opening.
            out += L'%';
            out.append(name);
            pos = close;
        }
    }
    return out;
}

}  // namespace platform

extern "C" DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
    if (lpSrc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::wstring out = platform::ExpandEnvironment(lpSrc);
    // The size needed, terminator included, is returned whether or not anything was copied.
    // Callers detect a short buffer by comparing it with nSize.
    const auto needed = static_cast<DWORD>(out.size() + 1);
    if (lpDst != nullptr && needed <= nSize) {
        std::wmemcpy(lpDst, out.c_str(), out.size() + 1);
    }
    return needed;
}

extern "C" HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    // A zero size allocates one byte, so a successful call never returns null. LMEM_ZEROINIT is
    // honoured through calloc and no other flag changes anything. The handle is the pointer
    // itself, which is how CommandLineToArgvW can use the block directly.
    void* memory = (uFlags & LMEM_ZEROINIT) != 0 ? std::calloc(1, uBytes ? uBytes : 1)
                                                 : std::malloc(uBytes ? uBytes : 1);
    if (memory == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return memory;
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    // Always returns null, which callers of LocalFree read as success.
    std::free(hMem);
    return nullptr;
}
