/*
 * Percent-encodes and decodes URL text, and builds and reads the private link form: the prefix,
 * then base64 of the URL wrapped in two-character markers. decode() checks the prefix, undoes
 * percent escapes of base64 characters, decodes, strips the markers and then resolves only
 * printable escapes in what remains.
 */
#include "utility/url.h"

#include <cstring>

#include "utility/base64.h"
#include "utility/detail/ascii.h"
#include "utility/error.h"
#include "utility/text.h"

namespace {
constexpr char kPrefix[] = "galdren://";
constexpr std::size_t kPrefixLength = sizeof(kPrefix) - 1;

using zu::detail::hex_digit;

bool is_ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A "%" with two hexadecimal digits for a printable ASCII character becomes it; everything
// else is copied.
std::string lenient_percent_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' needs two characters after it; e.g. "%41" becomes 'A', while "%0A" stays as three
        // characters because 10 is not printable.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_digit(text[i + 1]);
            const int lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                const int value = hi * 16 + lo;
                if (value >= 32 && value <= 126) {
                    out += static_cast<char>(value);
                    i += 2;
                    continue;
                }
            }
        }
        out += text[i];
    }
    return out;
}
}  // namespace

namespace zu::win32::net {

std::string url_encode(const char* text, const char* extra_unreserved) {
    if (text == nullptr || *text == '\0') {
        return {};
    }
    static const char kHex[] = "0123456789ABCDEF";
    const char* extra = extra_unreserved ? extra_unreserved : "";
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // The terminating zero is never tested here, as the loop stops before it; e.g. "a b"
        // becomes "a%20b".
        if (is_ascii_alnum(c) || std::strchr(extra, c) != nullptr) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string url_decode(const char* text) {
    if (text == nullptr) {
        return {};
    }
    const std::size_t n = std::strlen(text);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A truncated escape empties the whole result: for "a%4", n = 3 and i + 2 = 3.
        if (i + 2 >= n) {
            return {};
        }
        const int hi = hex_digit(text[i + 1]);
        const int lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) {
            return {};
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace zu::win32::net

namespace zu::product::velmora::galdren_url {

bool is_galdren_url(const char* text) {
    if (text == nullptr) {
        return false;
    }
    const std::size_t n = std::strlen(text);
    // The bare prefix with nothing after it is no link.
    if (n <= kPrefixLength) {
        return false;
    }
    for (std::size_t i = 0; i < kPrefixLength; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != kPrefix[i]) {
            return false;
        }
    }
    return true;
}

std::string encode(const char* url) {
    if (url == nullptr || *url == '\0') {
        zu::error::set_last_error(zu::error::wrong_input_parameter);
        return {};
    }
    std::string text;
    // A base64 failure gives an empty result without setting the last error.
    if (!zu::crypto::base64::encode_string("AA" + std::string(url) + "ZZ", text)) {
        return {};
    }
    return kPrefix + text;
}

std::string decode(const char* link) {
    if (!is_galdren_url(link)) {
        return {};
    }
    std::string rest(link + kPrefixLength);
    // A single trailing '/' is dropped before base64 decoding.
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    // Escapes of '+', '=' and '/' in either letter case are undone before decoding, since a link
    // may carry these base64 characters percent-encoded.
    rest = zu::text::replace_all(rest.c_str(), "%2B", "+", true);
    rest = zu::text::replace_all(rest.c_str(), "%3D", "=", true);
    rest = zu::text::replace_all(rest.c_str(), "%2F", "/", true);
    std::string decoded;
    if (!zu::crypto::base64::decode_string(rest, decoded)) {
        return {};
    }
    if (decoded.size() < 2 || decoded.compare(0, 2, "AA") != 0) {
        return {};
    }
    decoded.erase(0, 2);
    const std::size_t n = decoded.size();
    // After "AA" is erased, "abcZZ" ends in the marker, and "abcZZ/" has one character after it;
    // both become "abc". With no marker, the text is returned without the lenient percent
    // decoding.
    if (n >= 2 && decoded.compare(n - 2, 2, "ZZ") == 0) {
        decoded.resize(n - 2);
    } else if (n >= 3 && decoded[n - 2] == 'Z' && decoded[n - 3] == 'Z') {
        decoded.resize(n - 3);
    } else {
        return decoded;
    }
    return lenient_percent_decode(decoded);
}

}  // namespace zu::product::velmora::galdren_url
