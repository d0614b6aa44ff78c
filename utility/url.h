// Percent-encoding of URL text, where a URL's user information lies, and the private
// "galdren://" link form. Stateless.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zu::win32::net {
// ASCII letters, digits and the extra characters are copied; every other byte becomes %XX.
std::string url_encode(const char* text, const char* extra_unreserved);
// %XX becomes its byte; empty on a "%" not followed by two hexadecimal digits.
std::string url_decode(const char* text);

// Where the user information of the URL that `url` starts with lies, for every writer that
// masks or seals it: the authority starts after the first "://" or, for a scheme-relative URL,
// after its leading "//", and ends before the first of `ends`; the user information runs to
// its last '@'. True, with the information at [start, at) and the '@' at `at`, when there is
// one (possibly empty).
template <typename Char>
bool user_info_span(std::basic_string_view<Char> url, std::basic_string_view<Char> ends,
                    std::size_t& start, std::size_t& at) {
    constexpr Char kSlashes[] = {'/', '/', 0};
    constexpr Char kMark[] = {':', '/', '/', 0};
    if (url.substr(0, 2) == kSlashes) {
        start = 2;
    } else {
        const std::size_t scheme = url.find(kMark);
        if (scheme == std::basic_string_view<Char>::npos)
            return false;
        start = scheme + 3;
    }
    const std::size_t end = url.find_first_of(ends, start);
    at = url.substr(0, end).rfind(Char('@'));
    return at != std::basic_string_view<Char>::npos && at >= start;
}
// The same for a URL alone, whose authority ends at its path, query or fragment.
inline bool user_info_span(std::string_view url, std::size_t& start, std::size_t& at) {
    return user_info_span<char>(url, "/?#", start, at);
}
inline bool user_info_span(std::wstring_view url, std::size_t& start, std::size_t& at) {
    return user_info_span<wchar_t>(url, L"/?#", start, at);
}
}  // namespace zu::win32::net

namespace zu::product::velmora::galdren_url {
// True when the text is longer than "galdren://" and starts with it (case ignored).
bool is_galdren_url(const char* text);
// "galdren://" + base64("AA" + url + "ZZ"); empty (last error 20100001) for an empty URL.
std::string encode(const char* url);
// The URL a link holds; empty when the text is not such a link or does not decode.
std::string decode(const char* link);
}  // namespace zu::product::velmora::galdren_url
