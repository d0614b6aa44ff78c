// Percent-encoding of URL text and the private "galdren://" link form. Stateless.
#pragma once

#include <string>

namespace zu::win32::net {
// ASCII letters, digits and the extra characters are copied; every other byte becomes %XX.
std::string url_encode(const char* text, const char* extra_unreserved);
// %XX becomes its byte; empty on a "%" not followed by two hexadecimal digits.
std::string url_decode(const char* text);
}  // namespace zu::win32::net

namespace zu::product::velmora::galdren_url {
// True when the text is longer than "galdren://" and starts with it (case ignored).
bool is_galdren_url(const char* text);
// "galdren://" + base64("AA" + url + "ZZ"); empty (last error 20100001) for an empty URL.
std::string encode(const char* url);
// The URL a link holds; empty when the text is not such a link or does not decode.
std::string decode(const char* link);
}  // namespace zu::product::velmora::galdren_url
