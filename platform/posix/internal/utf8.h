// The UTF-8 form, one code point at a time: shared by the text conversions, the code pages and
// the registry and profile file formats. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::detail {

// Writes a code point up to U+10FFFF in UTF-8 at `out` (room for four bytes); returns the
// bytes written. The caller has settled which code points it takes.
inline std::size_t WriteUtf8(char32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// The code point of a UTF-16 surrogate pair held as two wchar_t units at p[i] and p[i + 1]
// (UTF-16 data copied unit by unit), or 0 when the units there are not one.
inline char32_t SurrogatePairAt(const wchar_t* p, std::size_t n, std::size_t i) {
    if (i + 1 >= n) {
        return 0;
    }
    const auto high = static_cast<std::uint32_t>(p[i]);
    const auto low = static_cast<std::uint32_t>(p[i + 1]);
    if (high < 0xD800 || high > 0xDBFF || low < 0xDC00 || low > 0xDFFF) {
        return 0;
    }
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Appends a code point up to U+10FFFF in UTF-8.
inline void AppendUtf8(char32_t c, std::string& out) {
    char bytes[4];
    out.append(bytes, WriteUtf8(c, bytes));
}

// Reads the well-formed sequence of two to four bytes at text[pos] (no overlong form, no
// surrogate, nothing past U+10FFFF). Returns its length with the code point in `c`, or 0 when
// the bytes there are not one.
std::size_t ReadUtf8Sequence(std::string_view text, std::size_t pos, char32_t& c);

}  // namespace platform::detail
