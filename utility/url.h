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

// Where the ':' of a special scheme (http, https, ftp, ws, wss; case ignored) that starts
// `text` stands, with ASCII tab, CR and LF ignored as a URL reader ignores them; npos when the
// text starts with no such scheme.
template <typename Char>
std::size_t special_scheme_end(std::basic_string_view<Char> text) {
    char scheme[6] = {};
    std::size_t length = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const Char c = text[i];
        if (c == Char('\t') || c == Char('\n') || c == Char('\r'))
            continue;
        if (c == Char(':')) {
            const std::string_view name(scheme, length);
            const bool special =
                name == "http" || name == "https" || name == "ftp" || name == "ws" || name == "wss";
            return special ? i : std::basic_string_view<Char>::npos;
        }
        const bool letter =
            (c >= Char('a') && c <= Char('z')) || (c >= Char('A') && c <= Char('Z'));
        if (!letter || length == sizeof scheme - 1)
            return std::basic_string_view<Char>::npos;
        scheme[length++] = static_cast<char>(c | 0x20);
    }
    return std::basic_string_view<Char>::npos;
}

// Where the user information of the URL that `url` starts with lies, for every writer that
// masks or seals it, read as a URL reader reads it: ASCII tab, CR and LF are ignored wherever
// they stand, and leading C0 controls and blanks are passed by. After the scheme's ':' of
// http, https, ftp, ws or wss the authority follows whatever run of '/' and '\\' (none
// included); after another scheme's ':', or at the very start of the text, a run of one or
// more '/' and '\\' starts it. Failing those, the first later ':' such a run follows starts
// it, so text a reader may still take for a URL is masked too. The authority ends before the
// first of `ends` after that run: with no '\\' among them it runs as far as either reader's,
// so the user information, up to its last '@', holds what either reader takes for it. True,
// with the information at [start, at) of the text as given and the '@' at `at`, when there is
// one (possibly empty). False otherwise, with `start` at the authority's start (the text's
// length when it is empty) when there is one, and left as it was when there is none.
template <typename Char>
bool user_info_span(std::basic_string_view<Char> url, std::basic_string_view<Char> ends,
                    std::size_t& start, std::size_t& at) {
    constexpr auto npos = std::basic_string_view<Char>::npos;
    const std::size_t n = url.size();
    const auto ignored = [&](std::size_t i) {
        return url[i] == Char('\t') || url[i] == Char('\n') || url[i] == Char('\r');
    };
    const auto slash_at = [&](std::size_t i) {
        return i < n && (url[i] == Char('/') || url[i] == Char('\\'));
    };
    // The first place at or after `i` that is not tab, CR or LF.
    const auto next = [&](std::size_t i) {
        while (i < n && ignored(i))
            ++i;
        return i;
    };
    std::size_t lead = 0;
    while (lead < n && url[lead] >= Char(0) && url[lead] <= Char(' '))
        ++lead;
    std::size_t run = npos;
    if (slash_at(lead)) {
        run = lead;
    } else {
        const std::size_t colon = special_scheme_end(url.substr(lead));
        if (colon != npos) {
            run = lead + colon + 1;
        } else {
            for (std::size_t c = url.find(Char(':'), lead); c != npos && run == npos;
                 c = url.find(Char(':'), c + 1)) {
                if (slash_at(next(c + 1)))
                    run = c + 1;
            }
            if (run == npos)
                return false;
        }
    }
    start = run;
    while (start < n && (slash_at(start) || ignored(start)))
        ++start;
    if (start >= n)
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
