// The codecs of the yop encoding modules between Lua values and text: bencoding in its two
// dialects and JSON. Each returns an error number of yop_errors.h (0 = success). They run on
// the thread of the Lua state; the decoders read only the bytes they are given and stop at a
// nesting depth of yop::error::max_depth.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <string>

namespace yop::encoding {

namespace bencoding {

// standard: integers as i...e, booleans as the strings "yop.true" and "yop.false".
// typed: every scalar a string whose first byte names its type (the local-disk files).
enum class dialect { standard, typed };

// Appends the encoding of the Lua value at index to out.
int encode(lua_State* L, int index, dialect kind, std::string& out);
// Decodes one value starting at data[pos] and pushes it, advancing pos past it; on an error
// nothing is pushed.
int decode(lua_State* L, const char* data, std::size_t size, std::size_t& pos, dialect kind);

}  // namespace bencoding

namespace json {

// Appends the JSON text of the table at index to out.
int encode(lua_State* L, int index, std::string& out);
// Decodes a whole JSON text (an array or object at the top) and pushes its table; on an error
// nothing is pushed.
int decode(lua_State* L, const char* data, std::size_t size);

}  // namespace json

// The text Lua gives a number ("%.14g").
std::string number_text(lua_Number number);

}  // namespace yop::encoding
