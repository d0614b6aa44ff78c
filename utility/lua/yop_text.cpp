// "yop.text.utf8", "yop.text.gbk" and "yop.text.transcode": byte-string checks, UTF-8
// characters and conversions between GBK, UTF-8 and UTF-16LE bytes.
#include <cstddef>
#include <cstring>
#include <string>

#include "utility/lua/yop_errors.h"
#include "utility/lua/yop_module.h"
#include "utility/text.h"

namespace yop {
namespace {

// Bytes in the UTF-8 character that starts with this byte; 0 for a byte that cannot start one.
std::size_t utf8_length(unsigned char lead) {
    // Classifies the lead byte: 0x00 to 0x7F one byte, 0x80 to 0xBF a continuation byte that
    // cannot start a character, then longer characters by the high bits; 0xE4, for instance,
    // starts a three-byte character.
    if (lead < 0x80) {
        return 1;
    }
    if (lead < 0xC0) {
        return 0;
    }
    if (lead < 0xE0) {
        return 2;
    }
    if (lead < 0xF0) {
        return 3;
    }
    if (lead < 0xF8) {
        return 4;
    }
    if (lead < 0xFC) {
        return 5;
    }
    if (lead < 0xFE) {
        return 6;
    }
    return 5;
}

// Calls each(start, length) for every character of the bytes; false at the first byte that
// breaks the sequence rule.
template <class Each>
bool for_each_utf8(const char* data, std::size_t size, Each each) {
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t length = utf8_length(static_cast<unsigned char>(data[pos]));
        // Written as size - pos rather than pos + length so the test cannot overflow; a three-byte
        // lead among the last two bytes fails here.
        if (length == 0 || length > size - pos) {
            return false;
        }
        // Only the 10xxxxxx pattern of the following bytes is checked, not the value they encode.
        for (std::size_t i = 1; i < length; ++i) {
            if ((static_cast<unsigned char>(data[pos + i]) & 0xC0) != 0x80) {
                return false;
            }
        }
        // Characters before a bad byte have already been passed to each by the time false comes
        // back, which is why get_all_char must drop its table then.
        each(pos, length);
        pos += length;
    }
    return true;
}

// The string's bytes, the check stopping at a first zero byte as the predicates do.
std::size_t checked_length(const char* data, std::size_t size) {
    // Only the first byte is tested: an empty string or one starting with a zero byte is checked
    // as empty, so "\0abc" is valid for both predicates.
    return size == 0 || data[0] == '\0' ? 0 : size;
}

// Bytes below 0x80 pass alone; any other byte must be a lead from 0x81 to 0xFE followed by a trail
// from 0x40 to 0xFE. "\x81\x40" passes, a lone "\x81" at the end fails.
bool is_gbk(const char* data, std::size_t size) {
    std::size_t pos = 0;
    while (pos < size) {
        const auto lead = static_cast<unsigned char>(data[pos]);
        if (lead < 0x80) {
            ++pos;
            continue;
        }
        if (lead < 0x81 || lead > 0xFE || pos + 1 >= size) {
            return false;
        }
        const auto trail = static_cast<unsigned char>(data[pos + 1]);
        if (trail < 0x40 || trail > 0xFE) {
            return false;
        }
        pos += 2;
    }
    return true;
}

// The predicates take their last argument; anything but a string is not valid.
template <bool (*Check)(const char*, std::size_t)>
int predicate(lua_State* L) {
    // Answers one boolean rather than the (result, error) pair of the other methods; a call with
    // no arguments gives false.
    const int top = lua_gettop(L);
    bool valid = false;
    if (top > 0 && lua_type(L, top) == LUA_TSTRING) {
        std::size_t size = 0;
        const char* data = lua_tolstring(L, top, &size);
        valid = Check(data, checked_length(data, size));
    }
    lua_pushboolean(L, valid ? 1 : 0);
    return 1;
}

// Valid when every character passes for_each_utf8; the empty string is valid.
bool is_utf8(const char* data, std::size_t size) {
    return for_each_utf8(data, size, [](std::size_t, std::size_t) {});
}

// The one string argument of a UTF-8 method, or an error number.
int utf8_argument(lua_State* L, const char*& data, std::size_t& size) {
    if (lua_gettop(L) != 1) {
        return error::arg_count;
    }
    if (lua_type(L, 1) != LUA_TSTRING) {
        return error::invalid_arg;
    }
    data = lua_tolstring(L, 1, &size);
    return error::none;
}

// The count is a Lua number; "a\xE4\xB8\x80" counts 2.
int get_char_count(lua_State* L) {
    const char* data = nullptr;
    std::size_t size = 0;
    int code = utf8_argument(L, data, size);
    if (code != error::none) {
        return push_error(L, code);
    }
    lua_Number count = 0;
    if (!for_each_utf8(data, size, [&](std::size_t, std::size_t) { count += 1; })) {
        return push_error(L, error::utf8_invalid_text);
    }
    lua_pushnumber(L, count);
    return push_success(L);
}

int get_all_char(lua_State* L) {
    const char* data = nullptr;
    std::size_t size = 0;
    int code = utf8_argument(L, data, size);
    if (code != error::none) {
        return push_error(L, code);
    }
    // The table is pushed first and filled as characters are found, indexed from 1; on invalid
    // text it is popped before the error pair, so no partial table is left.
    lua_newtable(L);
    int index = 0;
    const bool valid = for_each_utf8(data, size, [&](std::size_t start, std::size_t length) {
        lua_pushlstring(L, data + start, length);
        lua_rawseti(L, -2, ++index);
    });
    if (!valid) {
        lua_pop(L, 1);
        return push_error(L, error::utf8_invalid_text);
    }
    return push_success(L);
}

// The one string argument of a conversion; null when the call is not exactly one string.
const char* transcode_argument(lua_State* L, std::size_t& size) {
    // Conversions answer a single value, nil for a bad call, instead of the (result, error) pair.
    if (lua_gettop(L) != 1 || lua_type(L, 1) != LUA_TSTRING) {
        return nullptr;
    }
    return lua_tolstring(L, 1, &size);
}

// A result that scripts get as terminated text: it ends at its first zero byte.
int push_terminated(lua_State* L, const std::string& text) {
    // strlen stops at the first zero byte, so a result "a\0b" reaches the script as "a".
    lua_pushlstring(L, text.data(), std::strlen(text.c_str()));
    return 1;
}

int gbk_to_utf8(lua_State* L) {
    std::size_t size = 0;
    const char* data = transcode_argument(L, size);
    if (data == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    std::string utf8;
    zu::text::gbk_to_utf8(data, size, utf8);
    return push_terminated(L, utf8);
}

int utf8_to_gbk(lua_State* L) {
    std::size_t size = 0;
    const char* data = transcode_argument(L, size);
    if (data == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    std::string gbk;
    zu::text::utf8_to_gbk(data, size, gbk);
    return push_terminated(L, gbk);
}

int utf16_to_utf8(lua_State* L) {
    std::size_t size = 0;
    const char* data = transcode_argument(L, size);
    if (data == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    // UTF-16LE code units into wide text, whose characters hold whole code points: a
    // surrogate pair becomes one.
    const std::size_t units = size / 2;
    // units drops an odd last byte, so 5 bytes give 2 code units; each unit is read low byte
    // first.
    auto unit_at = [data](std::size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(data[2 * i]) |
                                     (static_cast<unsigned char>(data[2 * i + 1]) << 8));
    };
    std::wstring wide;
    wide.reserve(units);
    for (std::size_t i = 0; i < units; ++i) {
        const unsigned unit = unit_at(i);
        // A high surrogate that is last, or is not followed by a low surrogate, passes on as a
        // unit of its own, as does a lone low surrogate.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
            const unsigned low = unit_at(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                wide += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        wide += static_cast<wchar_t>(unit);
    }
    std::string utf8;
    zu::text::utf16_to_utf8(wide.data(), wide.size(), utf8);
    lua_pushlstring(L, utf8.data(), utf8.size());
    return 1;
}

// Output is UTF-16LE bytes with no byte-order mark, two bytes per unit.
int utf8_to_utf16(lua_State* L) {
    std::size_t size = 0;
    const char* data = transcode_argument(L, size);
    if (data == nullptr) {
        lua_pushnil(L);
        return 1;
    }
    std::wstring wide;
    zu::text::utf8_to_utf16(data, size, wide);
    std::string bytes;
    bytes.reserve(wide.size() * 2);
    auto unit = [&bytes](unsigned value) {
        bytes += static_cast<char>(value & 0xFF);
        bytes += static_cast<char>((value >> 8) & 0xFF);
    };
    for (const wchar_t c : wide) {
        const auto code = static_cast<unsigned>(c);
        // A code point above the 16-bit range becomes a surrogate pair: 0x1F600 leaves rest 0xF600
        // and gives D83D then DE00, written as 3D D8 00 DE.
        if (code >= 0x10000) {
            const unsigned rest = code - 0x10000;
            unit(0xD800 | (rest >> 10));
            unit(0xDC00 | (rest & 0x3FF));
        } else {
            unit(code);
        }
    }
    lua_pushlstring(L, bytes.data(), bytes.size());
    return 1;
}

struct utf8_tag {};
struct gbk_tag {};
struct transcode_tag {};

// Each method table ends with an all-null entry.
const ZULRT_METHOD kUtf8Methods[] = {
    {"is_valid", predicate<is_utf8>, nullptr},
    {"get_char_count", get_char_count, nullptr},
    {"get_all_char", get_all_char, nullptr},
    {nullptr, nullptr, nullptr},
};

const ZULRT_METHOD kGbkMethods[] = {
    {"is_valid", predicate<is_gbk>, nullptr},
    {nullptr, nullptr, nullptr},
};

const ZULRT_METHOD kTranscodeMethods[] = {
    {"gbk_to_utf8", gbk_to_utf8, nullptr}, {"utf16_to_utf8", utf16_to_utf8, nullptr},
    {"utf8_to_gbk", utf8_to_gbk, nullptr}, {"utf8_to_utf16", utf8_to_utf16, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

// Each module has its own tag, so module_instance gives each one a distinct state byte.
long register_text_utf8(ZULRT_ENV env) {
    return register_module(env, module_instance<utf8_tag>, "yop.text.utf8", kUtf8Methods);
}

long register_text_gbk(ZULRT_ENV env) {
    return register_module(env, module_instance<gbk_tag>, "yop.text.gbk", kGbkMethods);
}

long register_text_transcode(ZULRT_ENV env) {
    return register_module(env, module_instance<transcode_tag>, "yop.text.transcode",
                           kTranscodeMethods);
}

}  // namespace yop
