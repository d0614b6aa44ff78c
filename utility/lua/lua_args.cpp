/*
 * Converts between Lua stack values and C++ strings and integers for the zu Lua modules. Text goes
 * through UTF-8/UTF-16 helpers, and numbers are clamped into 64-bit integers.
 */
#include "utility/lua/lua_args.h"

#include <cmath>
#include <limits>

#include "utility/text.h"

namespace zu::lua {

std::string narrow_arg(lua_State* L, int index) {
    const int type = lua_type(L, index);
    // lua_tolstring would also accept a number and turn that stack slot into a string, so only
    // these two types are read; nil, tables and booleans yield empty text.
    if (type != LUA_TSTRING && type != LUA_TNUMBER) {
        return std::string();
    }
    std::size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    return text != nullptr ? std::string(text, length) : std::string();
}

std::wstring wide_arg(lua_State* L, int index) {
    const std::string text = narrow_arg(L, index);
    std::wstring wide;
    zu::text::utf8_to_utf16(text.data(), text.size(), wide);
    return wide;
}

void push_wide(lua_State* L, const std::wstring& text) {
    std::string utf8;
    zu::text::utf16_to_utf8(text.data(), text.size(), utf8);
    lua_pushlstring(L, utf8.data(), utf8.size());
}

void push_size(lua_State* L, std::uint64_t size) {
    // Going through int64 first makes the all-ones size arrive as -1.0; sizes above 2^53 lose
    // precision as doubles.
    lua_pushnumber(L, static_cast<lua_Number>(static_cast<std::int64_t>(size)));
}

std::int64_t number_to_int64(lua_Number number) {
    if (std::isnan(number)) {
        return 0;
    }
    // 2^63 is exactly representable; every double below it converts without overflow.
    constexpr lua_Number kLimit = 9223372036854775808.0;
    if (number >= kLimit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // -2^63 itself falls through and converts exactly to the int64 minimum.
    if (number < -kLimit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(number);
}

bool has_line_break(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace zu::lua
