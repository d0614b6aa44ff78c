/*
 * Converts values between Lua and the core. Strings go to and from BSTRs through UTF-8 or the ANSI
 * code page, and numbers are range-checked into 32- and 64-bit integers. It also finds the
 * userdata slot of a method's self argument. None of these helpers owns Lua stack slots after it
 * returns.
 */
#include "download/lua/lua_tessary_conventions.h"

#include <cmath>

#include "utility/text.h"

namespace download {

namespace {

// Passing the length explicitly keeps any embedded NUL characters in the wide text.
CScopedBstr NewBstr(const std::wstring& text) {
    return CScopedBstr(SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size())));
}

// `index` must be absolute, because luaL_getmetatable pushes onto the stack first.
bool HasMetatable(lua_State* L, int index, const char* className) {
    luaL_getmetatable(L, className);
    const bool match = lua_rawequal(L, -1, index) != 0;
    lua_pop(L, 1);
    return match;
}

}  // namespace

int LuaPushResult(lua_State* L, HRESULT hr) {
    // Going through int32 first turns 0x80004005 into a negative Lua integer instead of
    // 2147500037.
    lua_pushinteger(L, static_cast<lua_Integer>(static_cast<std::int32_t>(hr)));
    return 1;
}

CScopedBstr LuaCheckBstr(lua_State* L, int index) {
    std::size_t length = 0;
    const char* text = luaL_checklstring(L, index, &length);
    std::wstring wide;
    zu::text::utf8_to_utf16(text, length, wide);
    return NewBstr(wide);
}

CScopedBstr LuaCheckAnsiBstr(lua_State* L, int index) {
    std::size_t length = 0;
    const char* text = luaL_checklstring(L, index, &length);
    std::wstring wide;
    zu::text::ansi_to_utf16(text, length, wide);
    return NewBstr(wide);
}

void LuaPushBstr(lua_State* L, BSTR text) {
    std::string narrow;
    if (text != nullptr) {
        zu::text::utf16_to_utf8(text, SysStringLen(text), narrow);
    }
    lua_pushstring(L, narrow.c_str());
}

// Non-numbers pass untouched. The calling function then raises a type error or reads 0. Unsigned
// values up to 4294967295 pass as well.
void LuaCheckInt32Range(lua_State* L, int index) {
    if (lua_isnumber(L, index) == 0) {
        return;
    }
    const lua_Number value = lua_tonumber(L, index);
    // Signed and unsigned 32-bit values are both taken; NaN fails both comparisons.
    if (!(value > -2147483649.0 && value < 4294967296.0)) {
        luaL_argerror(L, index, "number out of the 32-bit range");
    }
}

LONG LuaCheckLong(lua_State* L, int index) {
    // The type check comes first, because the range check on its own lets non-numbers through.
    luaL_checknumber(L, index);
    LuaCheckInt32Range(L, index);
    return static_cast<LONG>(luaL_checkinteger(L, index));
}

LONG LuaToLong(lua_State* L, int index) {
    LuaCheckInt32Range(L, index);
    return static_cast<LONG>(lua_tointeger(L, index));
}

LONG LuaOptLong(lua_State* L, int index, LONG fallback) {
    return lua_isnoneornil(L, index) ? fallback : LuaToLong(L, index);
}

BOOL LuaToBool(lua_State* L, int index) {
    return lua_toboolean(L, index) != 0 ? TRUE : FALSE;
}

void LuaPushUInt64(lua_State* L, std::uint64_t value) {
    // Values above 2^53 lose their low bits in the double.
    lua_pushnumber(L, static_cast<lua_Number>(value));
}

std::int64_t LuaCheckInt64(lua_State* L, int index) {
    // Truncation makes -2.7 become -2. NaN gives 0, and 1e19 saturates to INT64_MAX.
    const double value = std::trunc(luaL_checknumber(L, index));
    // Outside the 64-bit range (or not a number) the conversion would be undefined.
    if (std::isnan(value)) {
        return 0;
    }
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) {
        return value > 0 ? INT64_MAX : INT64_MIN;
    }
    return static_cast<std::int64_t>(value);
}

void** LuaSelfSlot(lua_State* L, const char* className, const char* derivedClassName) {
    void* block = lua_touserdata(L, 1);
    // Returns null without raising, which lets "__gc" ignore values of the wrong class.
    if (block == nullptr || !lua_getmetatable(L, 1)) {
        return nullptr;
    }
    const int metatable = lua_gettop(L);
    const bool match =
        HasMetatable(L, metatable, className) ||
        (derivedClassName != nullptr && HasMetatable(L, metatable, derivedClassName));
    lua_pop(L, 1);
    return match ? static_cast<void**>(block) : nullptr;
}

void** LuaCheckSelfSlot(lua_State* L, const char* className) {
    // Only the exact class's metatable is accepted, so a derived object is rejected here.
    return static_cast<void**>(luaL_checkudata(L, 1, className));
}

}  // namespace download
