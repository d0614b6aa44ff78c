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
// masks or seals it. A run of one or more '/' and '\\' starts the authority, at the very start
// of the text or after the scheme's ':' (the first ':' that such a run follows), as a reader
// that takes '\\' for '/' reads it. The authority ends before the first of `ends` after that
// run: with no '\\' among them it runs as far as either reader's, so the user information, up
// to its last '@', holds what either reader takes for it. True, with the information at
// [start, at) and the '@' at `at`, when there is one (possibly empty).
template <typename Char>
bool user_info_span(std::basic_string_view<Char> url, std::basic_string_view<Char> ends,
                    std::size_t& start, std::size_t& at) {
    constexpr Char kSlashes[] = {'/', '\\', 0};
    constexpr auto npos = std::basic_string_view<Char>::npos;
    const auto slash_at = [&](std::size_t i) {
        return i < url.size() && (url[i] == Char('/') || url[i] == Char('\\'));
    };
    std::size_t run = 0;
    if (!slash_at(0)) {
        run = url.find(Char(':'));
        while (run != npos && !slash_at(run + 1))
            run = url.find(Char(':'), run + 1);
        if (run == npos)
            return false;
        ++run;
    }
    start = url.find_first_not_of(kSlashes, run);
    if (start == npos)
        return false;
    const std::size_t end = url.find_first_of(ends, start);
    at = url.substr(0, end).rfind(Char('@'));
    return at != npos && at >= start;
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
