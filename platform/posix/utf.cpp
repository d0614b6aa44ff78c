/*
 * Converts text between wchar_t strings that hold whole code points, UTF-16 (as char16_t units or
 * as little-endian bytes) and UTF-8. The converters never reject input: bad UTF-8 sequences and
 * values beyond U+10FFFF become U+FFFD, while unpaired surrogates pass between wide text and
 * UTF-16 unchanged but become U+FFFD in UTF-8. IsUtf8 and ReadUtf8Sequence are the strict side,
 * accepting only well-formed, shortest-form sequences. Utf16Length predicts the unit count that
 * AppendUtf16 produces.
 */
#include "platform/utf.h"

#include "platform/posix/internal/utf8.h"

namespace platform {
namespace {
constexpr char32_t kReplacement = 0xFFFD;

bool IsValidScalar(char32_t c) {
    // Excludes the surrogate range and anything above U+10FFFF.
    return c < 0x110000 && (c < 0xD800 || c > 0xDFFF);
}
}  // namespace

void AppendUtf16(std::wstring_view text, std::u16string& out) {
    // Characters below U+10000 are one unit each: copied straight into the grown string.
    const std::size_t start = out.size();
    // The string first grows by one unit per character and is filled in place; at the first
    // character of U+10000 or above it is cut back to the units written and the rest is appended
    // one by one.
    out.resize(start + text.size());
    char16_t* units = out.data() + start;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const auto c = static_cast<char32_t>(text[i]);
        if (c >= 0x10000) {
            break;
        }
        // A lone surrogate held in a wchar_t passes through as the unit it is.
        units[i] = static_cast<char16_t>(c);
    }
    if (i == text.size()) {
        return;
    }
    out.resize(start + i);
    for (; i < text.size(); ++i) {
        auto c = static_cast<char32_t>(text[i]);
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else if (c < 0x110000) {
            c -= 0x10000;
            // U+1F600 becomes 0xF600 after subtracting 0x10000, giving the pair D83D DE00.
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            // Values beyond U+10FFFF take one replacement unit, matching the count from
            // Utf16Length.
            out.push_back(static_cast<char16_t>(kReplacement));
        }
    }
}

std::u16string WideToUtf16(std::wstring_view text) {
    std::u16string out;
    AppendUtf16(text, out);
    return out;
}

std::wstring Utf16ToWide(std::u16string_view text) {
    // Never longer than the units; written in place, then cut to what pairs left.
    std::wstring out(text.size(), L'\0');
    std::size_t length = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D DE00 joins to 0x10000 + (0x3D << 10) + 0x200 = U+1F600; a surrogate without its
            // partner is stored as the value it is.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        out[length++] = static_cast<wchar_t>(c);
    }
    out.resize(length);
    return out;
}

std::string WideToUtf16Bytes(std::wstring_view text) {
    std::u16string units = WideToUtf16(text);
    std::string out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        // Low byte first, i.e. little-endian.
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

std::wstring Utf16BytesToWide(const void* bytes, std::size_t byteCount) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::u16string units;
    units.reserve(byteCount / 2);
    // An odd trailing byte is dropped.
    for (std::size_t i = 0; i + 1 < byteCount; i += 2) {
        units.push_back(static_cast<char16_t>(p[i] | (p[i + 1] << 8)));
    }
    return Utf16ToWide(units);
}

std::string WideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char32_t>(text[i]);
        // A pair reported by SurrogatePairAt is written as one code point and consumes two
        // elements.
        if (const char32_t paired = detail::SurrogatePairAt(text.data(), text.size(), i)) {
            c = paired;
            ++i;
        } else if (!IsValidScalar(c)) {
            c = kReplacement;
        }
        detail::AppendUtf8(c, out);
    }
    return out;
}

std::wstring Utf8ToWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        int extra;
        char32_t c;
        char32_t min;
        // The lead byte fixes the length, the payload bits and the smallest value that length may
        // encode; a stray continuation byte or a lead of five or more bytes gives one replacement
        // for that byte.
        if ((b & 0xE0) == 0xC0) {
            extra = 1, c = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, c = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, c = b & 0x07, min = 0x10000;
        } else {
            out.push_back(static_cast<wchar_t>(kReplacement));
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int got = 0;
        // Stops at the first byte that is not a continuation byte; that byte is then read as the
        // next lead.
        while (got < extra && j < n && (s[j] & 0xC0) == 0x80) {
            c = (c << 6) | (s[j] & 0x3F);
            ++j;
            ++got;
        }
        // Overlong forms (C0 80 decodes to 0, below 0x80), surrogates and values beyond U+10FFFF
        // are replaced like truncated sequences.
        if (got < extra || c < min || !IsValidScalar(c)) {
            out.push_back(static_cast<wchar_t>(kReplacement));
            i = j;  // the lead byte and the continuation bytes it took form one bad sequence
            continue;
        }
        out.push_back(static_cast<wchar_t>(c));
        i = j;
    }
    return out;
}

std::size_t Utf16Length(std::wstring_view text) {
    std::size_t n = 0;
    for (wchar_t w : text) {
        // Only code points above U+FFFF need a surrogate pair; everything else, including
        // out-of-range values, counts as one unit.
        n += (static_cast<char32_t>(w) >= 0x10000 && static_cast<char32_t>(w) < 0x110000) ? 2 : 1;
    }
    return n;
}

// Empty text is UTF-8.
bool IsUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t c = 0;
        const std::size_t length = detail::ReadUtf8Sequence(text, i, c);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace platform

namespace platform::detail {

// Strict decoder: returns the sequence length and sets c, or returns 0 for any ill-formed
// sequence, with c then not to be used; C0, C1 and F5 to FF are never leads.
std::size_t ReadUtf8Sequence(std::string_view text, std::size_t pos, char32_t& c) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t extra = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2;
        c = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        c = b0 & 0x07;
    } else {
        return 0;
    }
    // All continuation bytes must lie inside the text, i.e. pos + extra < size.
    if (pos + extra >= text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i <= extra; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, e.g. E0 80 80 decoding to 0, below the three-byte minimum 0x800, as
    // well as surrogates and values beyond U+10FFFF.
    if (c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    return extra + 1;
}

}  // namespace platform::detail
