// The binary records of "yop.encoding.binary": templates registered by name from Lua schema
// tables, and the encoder and decoder between Lua tables and bytes that they drive. The
// registry is process-wide and keeps every template until exit. Thread of the Lua state only;
// nothing is locked. Each operation returns an error number of yop_errors.h (0 = success).
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace yop::binary {

// Parses the schema table at index and keeps it under name. A name already taken is refused.
int register_template(lua_State* L, const std::string& name, int index);
// Appends the record of the Lua value at index (a table) written with the named template.
int encode(lua_State* L, const std::string& name, int index, std::string& out);
// Reads one record with the named template and pushes its table; on an error nothing is pushed.
// Bytes after the record are ignored.
int decode(lua_State* L, const std::string& name, const char* data, std::size_t size);

// The byte orders the packet layer reads from a template: its top node's and its third
// member's (a list template, or a struct of fewer members, has no third member).
struct byte_orders {
    bool top_is_list = false;
    bool top_big_endian = false;
    bool has_third_member = false;
    bool third_big_endian = false;
};
// False when no template has that name.
bool template_byte_orders(const std::string& name, byte_orders& orders);

// Bounds a decoder applies when a node sets no max_size.
inline constexpr std::size_t kMaxStringSize = 4194304;
inline constexpr std::size_t kMaxListCount = 1048576;
inline constexpr std::size_t kMaxStructSize = 8388608;
// Every value a decode makes (list items, struct members, their tables) is charged to a budget
// of this many values plus so many for each byte of input; past it the decode fails with
// binary_decode_invalid_list_count, whatever the items take.
inline constexpr std::uint64_t kDecodeValueBase = 65536;
inline constexpr std::uint64_t kDecodeValuesPerByte = 8;

}  // namespace yop::binary
