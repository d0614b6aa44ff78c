// Code-page conversion: UTF-8 (65001, also the ANSI and OEM code pages) and GBK (936).
#include <iconv.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/posix/internal/utf8.h"
#include "platform/text.h"

namespace {

constexpr wchar_t kReplacement = 0xFFFD;

bool IsScalar(std::uint32_t c) {
    return c < 0x110000 && (c < 0xD800 || c > 0xDFFF);
}

// Decodes UTF-8 into `out`, which has room for n units (UTF-8 never gives more units than
// bytes); each maximal invalid subpart becomes one U+FFFD. Returns the units written, or
// kInvalidInput at the first invalid sequence when `strict` is set.
constexpr std::size_t kInvalidInput = static_cast<std::size_t>(-1);

std::size_t DecodeUtf8(const unsigned char* p, std::size_t n, bool strict, wchar_t* out) {
    std::size_t i = 0;
    std::size_t o = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            out[o++] = static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        std::size_t need = 0;
        std::uint32_t c = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            c = b & 0x0F;
            lo = b == 0xE0 ? 0xA0 : 0x80;
            hi = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            c = b & 0x07;
            lo = b == 0xF0 ? 0x90 : 0x80;
            hi = b == 0xF4 ? 0x8F : 0xBF;
        } else {
            if (strict) {
                return kInvalidInput;
            }
            out[o++] = kReplacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool valid = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            const unsigned char t = j < n ? p[j] : 0;
            if (j >= n || t < lo || t > hi) {
                valid = false;
                break;
            }
            c = (c << 6) | (t & 0x3F);
            lo = 0x80;
            hi = 0xBF;
        }
        if (!valid) {
            if (strict) {
                return kInvalidInput;
            }
            out[o++] = kReplacement;
            i = j;  // restart at the byte that broke the sequence
            continue;
        }
        out[o++] = static_cast<wchar_t>(c);
        i = j;
    }
    return o;
}

// Encodes to UTF-8 into `out`, which has room for 4 x n bytes; a surrogate pair held as two
// units is one code point; code points that are not Unicode scalar values become U+FFFD, or
// fail (kInvalidInput) when `strict` is set.
std::size_t EncodeUtf8(const wchar_t* p, std::size_t n, bool strict, char* out) {
    std::size_t o = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // A negative wchar_t turns into a value beyond Unicode, which is what the check wants.
        auto c = static_cast<std::uint32_t>(p[i]);  // NOLINT(bugprone-signed-char-misuse)
        if (c < 0x80) {
            out[o++] = static_cast<char>(c);
            continue;
        }
        if (const char32_t paired = platform::detail::SurrogatePairAt(p, n, i)) {
            c = paired;
            ++i;
        } else if (!IsScalar(c)) {
            if (strict) {
                return kInvalidInput;
            }
            c = kReplacement;
        }
        o += platform::detail::WriteUtf8(c, out + o);
    }
    return o;
}

// Code page 936 as two tables built once from the C library's converter: bytes to code point
// (single bytes at index < 0x100, double bytes at lead << 8 | trail) and back.
struct Gbk {
    std::array<std::uint16_t, 0x10000> toUnicode{};  // 0 = unmapped (except index 0)
    std::unordered_map<std::uint16_t, std::uint16_t> fromUnicode;
};

const Gbk& GbkTables() {
    static const Gbk* tables = [] {
        auto* t = new Gbk;
        iconv_t cd = iconv_open("WCHAR_T", "CP936");
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            for (unsigned b = 0; b < 0x80; ++b) {
                t->toUnicode[b] = static_cast<std::uint16_t>(b);
            }
            return t;
        }
        auto convert = [&](const char* in, std::size_t len) -> std::uint32_t {
            char* ip = const_cast<char*>(in);
            std::size_t il = len;
            wchar_t out[2] = {};
            char* op = reinterpret_cast<char*>(out);
            std::size_t ol = sizeof out;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &ip, &il, &op, &ol) == static_cast<std::size_t>(-1) || il != 0 ||
                ol != sizeof(wchar_t)) {
                return 0;
            }
            return static_cast<std::uint32_t>(out[0]);
        };
        for (unsigned b = 0; b < 0x100; ++b) {
            const char in[1] = {static_cast<char>(b)};
            const std::uint32_t c = b < 0x80 ? b : convert(in, 1);
            if (c != 0 && c < 0x10000) {
                t->toUnicode[b] = static_cast<std::uint16_t>(c);
                t->fromUnicode.emplace(static_cast<std::uint16_t>(c),
                                       static_cast<std::uint16_t>(b));
            }
        }
        for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
            for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
                if (trail == 0x7F) {
                    continue;
                }
                const char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
                const std::uint32_t c = convert(in, 2);
                if (c != 0 && c < 0x10000) {
                    const auto code = static_cast<std::uint16_t>(lead << 8 | trail);
                    t->toUnicode[code] = static_cast<std::uint16_t>(c);
                    t->fromUnicode.emplace(static_cast<std::uint16_t>(c), code);
                }
            }
        }
        iconv_close(cd);
        return t;
    }();
    return *tables;
}

bool IsGbkLead(unsigned char b) {
    return b >= 0x81 && b <= 0xFE;
}

// Decodes GBK; a byte pair or byte without a mapping becomes U+FFFD (fails when `strict`).
bool DecodeGbk(const unsigned char* p, std::size_t n, bool strict, std::wstring& out) {
    const Gbk& gbk = GbkTables();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
        } else if (IsGbkLead(b) && i + 1 < n) {
            const std::uint16_t c = gbk.toUnicode[static_cast<std::size_t>(b << 8 | p[i + 1])];
            if (c == 0) {
                if (strict) {
                    return false;
                }
                out.push_back(kReplacement);
                // A trail byte outside the double-byte range starts the next character.
                i += (p[i + 1] >= 0x40 && p[i + 1] != 0x7F && p[i + 1] != 0xFF) ? 2 : 1;
                continue;
            }
            out.push_back(static_cast<wchar_t>(c));
            i += 2;
        } else {
            const std::uint16_t c = gbk.toUnicode[b];
            if (c == 0) {
                if (strict) {
                    return false;
                }
                out.push_back(kReplacement);
            } else {
                out.push_back(static_cast<wchar_t>(c));
            }
            ++i;
        }
    }
    return true;
}

// Encodes to GBK; characters without a mapping become the default character.
void EncodeGbk(const wchar_t* p, std::size_t n, const std::string& defaultChar, bool& usedDefault,
               std::string& out) {
    const Gbk& gbk = GbkTables();
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::uint32_t>(p[i]);  // NOLINT(bugprone-signed-char-misuse)
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        auto it = c < 0x10000 ? gbk.fromUnicode.find(static_cast<std::uint16_t>(c))
                              : gbk.fromUnicode.end();
        if (it == gbk.fromUnicode.end()) {
            out += defaultChar;
            usedDefault = true;
        } else if (it->second < 0x100) {
            out.push_back(static_cast<char>(it->second));
        } else {
            out.push_back(static_cast<char>(it->second >> 8));
            out.push_back(static_cast<char>(it->second & 0xFF));
        }
    }
}

// MB_PRECOMPOSED, MB_COMPOSITE, MB_USEGLYPHCHARS; WC_COMPOSITECHECK, WC_DISCARDNS,
// WC_SEPCHARS, WC_DEFAULTCHAR, WC_NO_BEST_FIT_CHARS. Text here is already composed.
constexpr DWORD kMbCompositionFlags = 0x1 | 0x2 | 0x4;
constexpr DWORD kWcCompositionFlags = 0x200 | 0x10 | 0x20 | 0x40 | WC_NO_BEST_FIT_CHARS;

bool IsExplicitUtf8(UINT codePage) {
    return codePage == CP_UTF8;
}

enum class Page { Utf8, Gbk, Unknown };

Page PageOf(UINT codePage) {
    switch (codePage) {
        case CP_ACP:
        case CP_OEMCP:
        case 3:  // CP_THREAD_ACP
        case CP_UTF8:
            return Page::Utf8;
        case CP_GBK:
            return Page::Gbk;
        default:
            return Page::Unknown;
    }
}

}  // namespace

extern "C" UINT WINAPI GetACP() {
    return CP_UTF8;
}

extern "C" UINT WINAPI GetOEMCP() {
    return CP_UTF8;
}

extern "C" int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr,
                                          int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar) {
    const Page page = PageOf(CodePage);
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr) ||
        (cchWideChar > 0 && static_cast<const void*>(lpMultiByteStr) == lpWideCharStr) ||
        page == Page::Unknown) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // UTF-8 named as such takes no other flag; the ANSI code page and 936 accept the
    // composition flags that code written for other ANSI code pages passes.
    const DWORD allowed =
        MB_ERR_INVALID_CHARS | (IsExplicitUtf8(CodePage) ? 0 : kMbCompositionFlags);
    if ((dwFlags & ~allowed) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const std::size_t length =
        cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
    const bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    if (page == Page::Utf8 && static_cast<std::size_t>(cchWideChar) >= length) {
        // The caller's buffer holds the worst case: decode straight into it.
        const std::size_t written = DecodeUtf8(bytes, length, strict, lpWideCharStr);
        if (written == kInvalidInput) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        return static_cast<int>(written);
    }
    std::wstring wide;
    bool ok;
    if (page == Page::Utf8) {
        wide.resize(length);
        const std::size_t written = DecodeUtf8(bytes, length, strict, wide.data());
        ok = written != kInvalidInput;
        wide.resize(ok ? written : 0);
    } else {
        wide.reserve(length);
        ok = DecodeGbk(bytes, length, strict, wide);
    }
    if (!ok) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (wide.size() > static_cast<std::size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (cchWideChar == 0) {
        return static_cast<int>(wide.size());
    }
    if (wide.size() > static_cast<std::size_t>(cchWideChar)) {
        // Windows fills the buffer as far as it goes before failing.
        std::wmemcpy(lpWideCharStr, wide.data(), static_cast<std::size_t>(cchWideChar));
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The terminator is copied only when the input counted one, as on Windows.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::wmemcpy(lpWideCharStr, wide.data(), wide.size());
    return static_cast<int>(wide.size());
}

extern "C" int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr,
                                          int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                                          LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    const Page page = PageOf(CodePage);
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && lpMultiByteStr == nullptr) ||
        (cbMultiByte > 0 && static_cast<const void*>(lpWideCharStr) == lpMultiByteStr) ||
        page == Page::Unknown) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::size_t length =
        cchWideChar == -1 ? std::wcslen(lpWideCharStr) + 1 : static_cast<std::size_t>(cchWideChar);
    std::string bytes;
    bytes.reserve(length);
    if (page == Page::Utf8) {
        if (IsExplicitUtf8(CodePage)) {
            // UTF-8 named as such takes no default character.
            if ((dwFlags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0) {
                SetLastError(ERROR_INVALID_FLAGS);
                return 0;
            }
            if (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return 0;
            }
        } else if ((dwFlags & ~(kWcCompositionFlags | WC_ERR_INVALID_CHARS)) != 0) {
            // The ANSI code page takes what code written for other ANSI code pages passes.
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        if (lpUsedDefaultChar != nullptr) {
            *lpUsedDefaultChar = FALSE;
        }
        const bool strict = (dwFlags & WC_ERR_INVALID_CHARS) != 0;
        if (length <= static_cast<std::size_t>(cbMultiByte) / 4) {
            // The caller's buffer holds the worst case: encode straight into it.
            const std::size_t written = EncodeUtf8(lpWideCharStr, length, strict, lpMultiByteStr);
            if (written == kInvalidInput) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            return static_cast<int>(written);
        }
        bytes.resize(length * 4);
        const std::size_t written = EncodeUtf8(lpWideCharStr, length, strict, bytes.data());
        if (written == kInvalidInput) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        bytes.resize(written);
    } else {
        if ((dwFlags & ~kWcCompositionFlags) != 0) {
            SetLastError(ERROR_INVALID_FLAGS);
            return 0;
        }
        std::string defaultChar(1, '?');
        if (lpDefaultChar != nullptr && lpDefaultChar[0] != '\0') {
            defaultChar[0] = lpDefaultChar[0];
            if (IsGbkLead(static_cast<unsigned char>(lpDefaultChar[0])) &&
                lpDefaultChar[1] != '\0') {
                defaultChar.push_back(lpDefaultChar[1]);
            }
        }
        bool usedDefault = false;
        EncodeGbk(lpWideCharStr, length, defaultChar, usedDefault, bytes);
        if (lpUsedDefaultChar != nullptr) {
            *lpUsedDefaultChar = usedDefault ? TRUE : FALSE;
        }
    }
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (cbMultiByte == 0) {
        return static_cast<int>(bytes.size());
    }
    if (bytes.size() > static_cast<std::size_t>(cbMultiByte)) {
        std::memcpy(lpMultiByteStr, bytes.data(), static_cast<std::size_t>(cbMultiByte));
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The terminator is copied only when the input counted one, as on Windows.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(lpMultiByteStr, bytes.data(), bytes.size());
    return static_cast<int>(bytes.size());
}
