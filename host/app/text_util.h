// UTF-16 <-> UTF-8 for the host's Lua methods, over the utility library's transcoding.
#pragma once

#include <cstring>
#include <string>

#include "utility/text.h"

inline std::string ToUtf8(const std::wstring& text) {
    std::string out;
    zu::text::utf16_to_utf8(text.c_str(), text.size(), out);
    return out;
}

inline std::wstring FromUtf8(const char* text) {
    std::wstring out;
    zu::text::utf8_to_utf16(text, text ? std::strlen(text) : 0, out);
    return out;
}
