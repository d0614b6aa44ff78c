// Argument readers and result pushers shared by the zu Lua modules. User-interface thread only.
#pragma once

#include <lua.hpp>

#include <cstdint>
#include <string>

namespace zu::lua {

// The bytes of a text or number argument as they stand; empty for any other value.
std::string narrow_arg(lua_State* L, int index);
// A text or number argument converted from UTF-8 to UTF-16; empty for any other value.
std::wstring wide_arg(lua_State* L, int index);
// Pushes wide text as UTF-8.
void push_wide(lua_State* L, const std::wstring& text);
// Pushes a 64-bit size the way scripts see it: the signed value as a Lua number, so the
// all-ones failure size reads -1.
void push_size(lua_State* L, std::uint64_t size);
// A Lua number cut to a 64-bit integer; 0 for NaN, the nearest limit when out of range.
std::int64_t number_to_int64(lua_Number number);
// True when the text holds a carriage return or a line feed (it would split an HTTP message).
bool has_line_break(const std::string& text);

}  // namespace zu::lua
