/*
 * Converts text between wide strings, UTF-8, GBK and the ANSI code page with the Windows
 * conversion calls, and adds search-and-replace, number formatting and parsing, boolean parsing
 * and byte-size formatting. Every conversion clears its destination on null or empty input. The
 * UTF-8 pair sizes its buffer from the input length, while GBK and ANSI make a measuring call
 * first, and GBK to UTF-8 in either direction goes through a wide intermediate. All float and
 * double formatting goes through one helper that prints into a stack buffer and retries on the
 * heap when the text is longer.
 */
#include "utility/text.h"

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <new>

#include "platform/win32.h"

namespace zu::text {
namespace {
// Passed as the conversion flags when GBK or ANSI text is read; reading UTF-8 passes 0 instead.
constexpr DWORD kMbPrecomposed = 1;

// Worst case of UTF-8 bytes per wide unit: a wchar_t here holds a whole code point, which
// may take four bytes.
constexpr std::size_t kUtf8BytesPerUnit = sizeof(wchar_t) >= 4 ? 4 : 3;

// Narrow to wide with a measuring call first.
void measured_to_wide(UINT code_page, DWORD flags, const char* src, std::size_t len,
                      std::wstring& dst) {
    if (src == nullptr || len == 0) {
        dst.clear();
        return;
    }
    // The first call, with no buffer, returns the needed unit count n. The buffer gets spare room
    // and is zeroed, and if it can't be allocated dst keeps its old contents.
    const int n = MultiByteToWideChar(code_page, flags, src, static_cast<int>(len), nullptr, 0);
    std::unique_ptr<wchar_t[]> buffer(new (std::nothrow) wchar_t[n + 4]());
    if (!buffer) {
        return;
    }
    // A failed conversion returns 0, so dst ends up empty rather than taking a negative length.
    const int written =
        MultiByteToWideChar(code_page, flags, src, static_cast<int>(len), buffer.get(), n + 2);
    buffer[n] = 0;
    dst.assign(buffer.get(), written > 0 ? written : 0);
}

// Wide to narrow with a measuring call first.
void measured_to_narrow(UINT code_page, const wchar_t* src, std::size_t len, std::string& dst) {
    if (src == nullptr || len == 0) {
        dst.clear();
        return;
    }
    // Same two-pass pattern as measured_to_wide, with no flags and no default character.
    const int n =
        WideCharToMultiByte(code_page, 0, src, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[n + 4]());
    if (!buffer) {
        return;
    }
    const int written = WideCharToMultiByte(code_page, 0, src, static_cast<int>(len), buffer.get(),
                                            n + 2, nullptr, nullptr);
    buffer[n] = 0;
    dst.assign(buffer.get(), written > 0 ? written : 0);
}

template <typename Char>
Char fold(Char c) {
    if (c >= 'A' && c <= 'Z') {
        return static_cast<Char>(c - 'A' + 'a');
    }
    if constexpr (sizeof(Char) > 1) {
        return static_cast<Char>(std::towlower(static_cast<wint_t>(c)));
    }
    return c;
}

template <typename Char>
std::basic_string<Char> replace_all_impl(const Char* text, const Char* search,
                                         const Char* replacement, bool ignore_case) {
    if (text == nullptr || search == nullptr || replacement == nullptr) {
        return {};
    }
    std::basic_string<Char> in(text);
    const std::basic_string<Char> what(search);
    if (what.empty()) {
        return in;
    }
    std::basic_string<Char> out;
    std::size_t i = 0;
    // After a match the scan resumes past it, so matches never overlap and inserted text is never
    // searched again: "aaa" with "aa" gives "ba".
    while (i < in.size()) {
        // A search longer than the text that is left can't match, and this check also keeps in[i +
        // k] in range.
        bool match = i + what.size() <= in.size();
        for (std::size_t k = 0; match && k < what.size(); ++k) {
            match = ignore_case ? fold(in[i + k]) == fold(what[k]) : in[i + k] == what[k];
        }
        if (match) {
            out += replacement;
            i += what.size();
        } else {
            out += in[i++];
        }
    }
    return out;
}

std::string narrow_printf(const char* format, double value) {
    char buffer[512];
    // snprintf returns the full length it needed even when it truncated, so a result of 512 or
    // more means the stack buffer was too small.
    const int n = std::snprintf(buffer, sizeof buffer, format, value);
    if (n < 0) {
        return {};
    }
    if (static_cast<std::size_t>(n) < sizeof buffer) {
        return std::string(buffer, n);
    }
    // The extra char holds the terminator that snprintf writes, and resize then drops it.
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), format, value);
    big.resize(n);
    return big;
}

// Each char is widened by its value, which fits the plain ASCII text that printf produces here.
std::wstring widen_ascii(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}
}  // namespace

void utf16_to_utf8(const wchar_t* src, std::size_t len, std::string& dst) {
    if (src == nullptr || len == 0) {
        dst.clear();
        return;
    }
    // Each input unit needs at most kUtf8BytesPerUnit bytes, so no measuring call is made. With a
    // four-byte wchar_t, 3 units get 12 bytes.
    const std::size_t capacity = len * kUtf8BytesPerUnit;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[capacity + 1]());
    if (!buffer) {
        return;
    }
    const int written = WideCharToMultiByte(CP_UTF8, 0, src, static_cast<int>(len), buffer.get(),
                                            static_cast<int>(capacity), nullptr, nullptr);
    dst.assign(buffer.get(), written > 0 ? written : 0);
}

void utf8_to_utf16(const char* src, std::size_t len, std::wstring& dst) {
    if (src == nullptr || len == 0) {
        dst.clear();
        return;
    }
    // UTF-8 never yields more wide units than it has bytes, so len units are enough.
    std::unique_ptr<wchar_t[]> buffer(new (std::nothrow) wchar_t[len + 1]());
    if (!buffer) {
        return;
    }
    // Invalid input is not rejected; the tests show it coming out as replacement characters.
    const int written = MultiByteToWideChar(CP_UTF8, 0, src, static_cast<int>(len), buffer.get(),
                                            static_cast<int>(len));
    dst.assign(buffer.get(), written > 0 ? written : 0);
}

void gbk_to_utf16(const char* src, std::size_t len, std::wstring& dst) {
    measured_to_wide(CP_GBK, kMbPrecomposed, src, len, dst);
}

void ansi_to_utf16(const char* src, std::size_t len, std::wstring& dst) {
    measured_to_wide(CP_ACP, kMbPrecomposed, src, len, dst);
}

void utf16_to_gbk(const wchar_t* src, std::size_t len, std::string& dst) {
    measured_to_narrow(CP_GBK, src, len, dst);
}

void utf16_to_ansi(const wchar_t* src, std::size_t len, std::string& dst) {
    measured_to_narrow(CP_ACP, src, len, dst);
}

// Goes from GBK to wide to UTF-8. If the first step produces nothing, the wide text is empty and
// the second step clears dst.
void gbk_to_utf8(const char* src, std::size_t len, std::string& dst) {
    if (src == nullptr || len == 0) {
        dst.clear();
        return;
    }
    std::wstring wide;
    measured_to_wide(CP_GBK, kMbPrecomposed, src, len, wide);
    measured_to_narrow(CP_UTF8, wide.data(), wide.size(), dst);
}

// The mirror of gbk_to_utf8; the UTF-8 source is read with flags 0.
void utf8_to_gbk(const char* src, std::size_t len, std::string& dst) {
    if (src == nullptr || len == 0) {
        dst.clear();
        return;
    }
    std::wstring wide;
    measured_to_wide(CP_UTF8, 0, src, len, wide);
    measured_to_narrow(CP_GBK, wide.data(), wide.size(), dst);
}

std::string replace_all(const char* text, const char* search, const char* replacement,
                        bool ignore_case) {
    return replace_all_impl(text, search, replacement, ignore_case);
}

std::wstring replace_all(const wchar_t* text, const wchar_t* search, const wchar_t* replacement,
                         bool ignore_case) {
    return replace_all_impl(text, search, replacement, ignore_case);
}

std::string ulong_to_string(std::uint32_t value) {
    return std::to_string(value);
}
std::wstring ulong_to_wstring(std::uint32_t value) {
    return std::to_wstring(value);
}
std::string long_to_string(std::int32_t value) {
    return std::to_string(value);
}
std::wstring long_to_wstring(std::int32_t value) {
    return std::to_wstring(value);
}
std::string ulonglong_to_string(std::uint64_t value) {
    return std::to_string(value);
}
std::wstring ulonglong_to_wstring(std::uint64_t value) {
    return std::to_wstring(value);
}
std::string longlong_to_string(std::int64_t value) {
    return std::to_string(value);
}
std::wstring longlong_to_wstring(std::int64_t value) {
    return std::to_wstring(value);
}
// float is promoted to double for %f, so both print alike with six decimals: 2.25f gives
// "2.250000".
std::string float_to_string(float value) {
    return narrow_printf("%f", value);
}
std::wstring float_to_wstring(float value) {
    return widen_ascii(float_to_string(value));
}
std::string double_to_string(double value) {
    return narrow_printf("%f", value);
}
std::wstring double_to_wstring(double value) {
    return widen_ascii(double_to_string(value));
}

// sscanf stops at the first character that can't continue a number, so "3.75xyz" gives 3.75; if no
// number is read, the result is 0.
float string_to_float(const std::string& text) {
    float value = 0;
    return std::sscanf(text.c_str(), "%f", &value) == 1 ? value : 0.0f;
}

float wstring_to_float(const std::wstring& text) {
    float value = 0;
    return std::swscanf(text.c_str(), L"%f", &value) == 1 ? value : 0.0f;
}

double string_to_double(const std::string& text) {
    double value = 0;
    return std::sscanf(text.c_str(), "%lf", &value) == 1 ? value : 0.0;
}

double wstring_to_double(const std::wstring& text) {
    double value = 0;
    return std::swscanf(text.c_str(), L"%lf", &value) == 1 ? value : 0.0;
}

// Only "1", or a four-character text that equals "true" after folding, counts as true. "01",
// "truee" and the empty text are false.
bool text_to_bool(const std::wstring& text) {
    if (text == L"1") {
        return true;
    }
    static const wchar_t kTrue[] = L"true";
    if (text.size() != 4) {
        return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if (fold(text[i]) != kTrue[i]) {
            return false;
        }
    }
    return true;
}

std::string format_size(double bytes) {
    if (bytes < 0) {
        return {};
    }
    struct Unit {
        double bound;
        const char* format;
    };
    static const Unit kUnits[] = {{1099511627776.0, "%0.2lfTB"},
                                  {1073741824.0, "%0.2lfGB"},
                                  {1048576.0, "%0.2lfMB"},
                                  {1024.0, "%0.2lfKB"}};
    // Units are tried largest first and need a strict excess: 1048576 is not above the MB bound
    // and prints "1024.00KB", while 1572864 gives "1.50MB".
    for (const Unit& unit : kUnits) {
        if (bytes > unit.bound) {
            return narrow_printf(unit.format, bytes / unit.bound);
        }
    }
    // Sizes up to 1024 print as whole bytes with no decimals, so 1024 gives "1024B".
    return narrow_printf("%.0lfB", bytes);
}

}  // namespace zu::text
