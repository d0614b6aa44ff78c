// "yop.encoding.binary": the template registry, the schema parser, and the record encoder and
// decoder.
#include "utility/lua/yop_binary.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "utility/detail/ascii.h"
#include "utility/lua/yop_errors.h"
#include "utility/lua/yop_module.h"

namespace yop::binary {
namespace {

// Keeps named binary record templates and turns Lua values into bytes and back by them.
// register_template has schema_parser walk a Lua schema table into a tree of nodes, each holding a
// kind, a name, options and defaults, with members for structs and one item node for lists, and
// stores the tree in the registry by name. encode and decode look a tree up and hand it to encoder
// or decoder, which recurse over it: integers are fixed-width, strings and lists carry a 4-byte
// length or count unless a fixed length is set, and structs carry a 4-byte body size unless turned
// off. A template must be registered before a value can be encoded or decoded under its name. The
// Lua methods at the end only check arguments and pass results back.
enum class kind { u8, u16, u32, u64, s8, s16, s32, s64, string, list, structure };

struct type_name {
    const char* name;
    kind type;
};
// The type strings a schema's "type" key may hold; parse_open scans all of them, so each name must
// appear only once.
constexpr type_name kTypeNames[] = {
    {"uint8", kind::u8},   {"uint16", kind::u16},       {"uint32", kind::u32},
    {"uint64", kind::u64}, {"sint8", kind::s8},         {"sint16", kind::s16},
    {"sint32", kind::s32}, {"sint64", kind::s64},       {"string", kind::string},
    {"list", kind::list},  {"struct", kind::structure},
};

// Relies on the enum order: the eight integer kinds come first, so anything up to s64 is an
// integer.
bool is_integer(kind type) {
    return type <= kind::s64;
}
bool is_signed(kind type) {
    return type >= kind::s8 && type <= kind::s64;
}
// Bytes a value of an integer kind takes; only integer kinds are passed in here, and u64 and s64
// fall to the default of 8.
std::size_t width(kind type) {
    switch (type) {
        case kind::u8:
        case kind::s8:
            return 1;
        case kind::u16:
        case kind::s16:
            return 2;
        case kind::u32:
        case kind::s32:
            return 4;
        default:
            return 8;
    }
}

// Per-node settings read from a schema's "opt" table, where zero or false means unset.
// assume_length fixes a string's length with no prefix, max_size caps a default string and the
// counts and sizes the decoder accepts, and big_endian sets the byte order of the node's integer
// or of its length, count or size prefix.
struct options {
    std::uint32_t assume_length = 0;
    std::uint32_t max_size = 0;
    bool big_endian = false;
    bool hex = false;
    bool ipv4 = false;
    bool no_struct_size = false;
};

// One schema entry and its children. members holds a struct's fields in order, and item is the
// single node every list entry uses; has_members is kept apart because an empty member list is
// still a valid struct.
struct node {
    std::string name;
    kind type = kind::u8;
    // Integer nodes: the default's two's-complement bits. String nodes: the default bytes.
    std::uint64_t int_default = 0;
    std::string string_default;
    options opt;
    std::vector<std::unique_ptr<node>> members;
    std::unique_ptr<node> item;
    bool has_members = false;
};

// Named templates, owning their trees. Entries are only added after a name check, never replaced
// or erased in this file, so a node pointer from find_template stays valid.
std::map<std::string, std::unique_ptr<node>>& registry() {
    static std::map<std::string, std::unique_ptr<node>> templates;
    return templates;
}

// Null when no template has the name; each caller turns that into its own not-found error.
const node* find_template(const std::string& name) {
    const auto found = registry().find(name);
    return found == registry().end() ? nullptr : found->second.get();
}

// The integer a number stands for, truncated toward zero, as two's-complement bits. False for
// NaN, an infinity, or a value outside [-2^63, 2^64).
bool number_bits(lua_Number number, std::uint64_t& bits) {
    if (!std::isfinite(number)) {
        return false;
    }
    // Example: 3.7 gives 3, and -2.5 gives -2, whose bits are 0xFFFFFFFFFFFFFFFE; the writer keeps
    // only the low bytes of the field's width.
    const lua_Number whole = std::trunc(number);
    constexpr lua_Number kTwo63 = 9223372036854775808.0;
    constexpr lua_Number kTwo64 = 18446744073709551616.0;
    // Both bounds are exact doubles; 2^64 itself is refused because it would not fit uint64.
    if (whole < -kTwo63 || whole >= kTwo64) {
        return false;
    }
    // Negatives go through int64 so the conversion yields their two's-complement bits; converting
    // a negative double straight to an unsigned type is not defined.
    if (whole < 0) {
        bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(whole));
    } else {
        bits = static_cast<std::uint64_t>(whole);
    }
    return true;
}

// "a.b.c.d" with four decimal parts of 0-255; the value whose little-endian bytes are a b c d.
// The all-ones address is refused, as the address parser of the system does.
bool parse_ipv4(const char* text, std::size_t length, std::uint32_t& value) {
    std::uint32_t parts[4] = {};
    std::size_t part = 0;
    std::size_t digits = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            parts[part] = parts[part] * 10 + static_cast<std::uint32_t>(c - '0');
            if (++digits > 3 || parts[part] > 255) {
                return false;
            }
        } else if (c == '.' && digits > 0 && part < 3) {
            ++part;
            digits = 0;
        } else {
            return false;
        }
    }
    // Fewer than four parts, or a trailing dot, is refused.
    if (part != 3 || digits == 0) {
        return false;
    }
    value = parts[0] | (parts[1] << 8) | (parts[2] << 16) | (parts[3] << 24);
    return value != 0xFFFFFFFFu;
}

// A whole number above 0 that fits 32 bits; "whole" allows 0.00001 either way.
bool whole_positive(lua_Number number, std::uint32_t& value) {
    if (!std::isfinite(number)) {
        return false;
    }
    // Example: 2.000001 rounds to 2 and is accepted; 2.5 is 0.5 away from 3 and 0.4 rounds to 0,
    // so both are refused.
    const lua_Number nearest = std::round(number);
    if (std::fabs(number - nearest) >= 0.00001 || nearest < 1 || nearest > 4294967295.0) {
        return false;
    }
    value = static_cast<std::uint32_t>(nearest);
    return true;
}

// Reads schema tables into nodes. Tables that are being parsed are remembered, so a schema
// that holds itself is refused rather than recursed into.
class schema_parser {
  public:
    explicit schema_parser(lua_State* L) : L_(L) {}

    // Fills out from the schema table at index and returns error::none or a register error. top
    // asks for a list or struct at the root; all_big_endian is inherited from enclosing structs.
    // The index is made absolute first because the pushes below would shift a negative one.
    int parse(int index, bool all_big_endian, bool top, node& out) {
        if (index < 0) {
            index = lua_gettop(L_) + index + 1;
        }
        if (lua_type(L_, index) != LUA_TTABLE) {
            return error::binary_register_invalid_type;
        }
        const void* table = lua_topointer(L_, index);
        // The set holds only the tables on the current path, so its size is the nesting depth,
        // capped by error::max_depth, and a table met again on that path is a cycle. The same
        // table may still appear in two sibling places, since it is erased on the way out. The
        // stack check leaves room for the pushes each level makes.
        if (open_.size() >= static_cast<std::size_t>(error::max_depth) || open_.count(table) != 0 ||
            !lua_checkstack(L_, 8)) {
            return error::binary_register_invalid_type;
        }
        open_.insert(table);
        const int code = parse_open(index, all_big_endian, top, out);
        open_.erase(table);
        return code;
    }

  private:
    // Reads "type" and "opt" before walking the other keys, so parse_default and the child nodes
    // already see this node's kind, its options and the inherited byte order.
    int parse_open(int index, bool all_big_endian, bool top, node& out) {
        // Raw reads: a metamethod could raise through this parser's C++ frames.
        lua_pushliteral(L_, "type");
        lua_rawget(L_, index);
        const int type_kind = lua_type(L_, -1);
        if (type_kind == LUA_TNIL) {
            lua_pop(L_, 1);
            return error::binary_register_lack_type;
        }
        if (type_kind != LUA_TSTRING) {
            lua_pop(L_, 1);
            return error::binary_register_invalid_type;
        }
        const std::string type_text = lua_tostring(L_, -1);
        lua_pop(L_, 1);
        bool known = false;
        // No break is needed, as the names are distinct.
        for (const type_name& t : kTypeNames) {
            if (type_text == t.name) {
                out.type = t.type;
                known = true;
            }
        }
        if (!known) {
            return error::binary_register_invalid_type_string;
        }
        // Only the root is restricted; members and list items may be of any kind.
        if (top && out.type != kind::list && out.type != kind::structure) {
            return error::binary_register_table_is_not_struct;
        }

        bool big_endian_given = false;
        lua_pushliteral(L_, "opt");
        lua_rawget(L_, index);
        // parse_options may set all_big_endian on this call's own copy, which then reaches every
        // child parsed below, but not the siblings of this node.
        if (!lua_isnil(L_, -1)) {
            const int code = parse_options(lua_gettop(L_), out, all_big_endian, big_endian_given);
            if (code != error::none) {
                lua_pop(L_, 1);
                return code;
            }
        }
        lua_pop(L_, 1);
        // An explicit big_endian wins over the inherited one, even when it is false. Lists,
        // strings and structs can only get the flag this way, and it then sets the order of their
        // 4-byte prefixes.
        if (!big_endian_given && all_big_endian) {
            out.opt.big_endian = true;
        }

        // parse_entry leaves the key and value in place, so one pop keeps the key for lua_next; on
        // an error both are popped, restoring the stack.
        lua_pushnil(L_);
        while (lua_next(L_, index) != 0) {
            const int code = parse_entry(out, all_big_endian);
            if (code != error::none) {
                lua_pop(L_, 2);
                return code;
            }
            lua_pop(L_, 1);
        }

        // Every node needs a name, list items and the root included; the encoder and decoder use
        // member names as field keys.
        if (out.name.empty()) {
            return error::binary_register_lack_name;
        }
        if (out.type == kind::list && !out.item) {
            return error::binary_register_lack_item;
        }
        if (out.type == kind::structure && !out.has_members) {
            return error::binary_register_lack_member;
        }
        return error::none;
    }

    // One key (at -2) and value (at -1) of a schema table; the stack is left as it was.
    int parse_entry(node& out, bool all_big_endian) {
        // The key's type is checked before lua_tostring, which would otherwise convert a number
        // key in place and break lua_next.
        if (lua_type(L_, -2) != LUA_TSTRING) {
            return error::binary_register_invalid_type;
        }
        const std::string key = lua_tostring(L_, -2);
        const int value = lua_gettop(L_);
        // Already handled in parse_open.
        if (key == "type" || key == "opt") {
            return error::none;
        }
        if (key == "name") {
            if (lua_type(L_, value) != LUA_TSTRING) {
                return error::binary_register_invalid_type;
            }
            out.name = lua_tostring(L_, value);
            return error::none;
        }
        if (key == "default") {
            return parse_default(value, out);
        }
        if (key == "member") {
            return parse_members(value, out, all_big_endian);
        }
        // The item is stored only when it parses fully, so a failed parse leaves out.item empty.
        if (key == "item") {
            auto item = std::make_unique<node>();
            const int code = parse(value, all_big_endian, false, *item);
            if (code == error::none) {
                out.item = std::move(item);
            }
            return code;
        }
        return error::binary_register_invalid_template_key;
    }

    // Checks the default against the node's kind and stores it. This relies on opt being parsed
    // already, because max_size and ipv4 are read here. List and struct nodes take no default.
    int parse_default(int value, node& out) {
        const int type = lua_type(L_, value);
        if (out.type == kind::string) {
            if (type != LUA_TSTRING) {
                return error::binary_register_default_value_not_match_type;
            }
            std::size_t length = 0;
            const char* data = lua_tolstring(L_, value, &length);
            if (out.opt.max_size != 0 && length > out.opt.max_size) {
                return error::binary_register_opt_max_size_default_conflict;
            }
            out.string_default.assign(data, length);
            return error::none;
        }
        if (!is_integer(out.type)) {
            return error::binary_register_default_value_not_match_type;
        }
        // With ipv4 set, a u32 default must be an address string, stored as the little-endian
        // value parse_ipv4 returns.
        if (out.type == kind::u32 && out.opt.ipv4) {
            if (type != LUA_TSTRING) {
                return error::binary_register_default_value_not_match_type;
            }
            std::size_t length = 0;
            const char* data = lua_tolstring(L_, value, &length);
            std::uint32_t address = 0;
            if (!parse_ipv4(data, length, address)) {
                return error::binary_encode_invalid_ipv4;
            }
            out.int_default = address;
            return error::none;
        }
        if (type != LUA_TNUMBER) {
            return error::binary_register_default_value_not_match_type;
        }
        const lua_Number number = lua_tonumber(L_, value);
        // Unsigned kinds refuse negatives; signed kinds keep them as two's-complement bits, so -1
        // becomes all ones.
        if ((!is_signed(out.type) && number < 0) || !number_bits(number, out.int_default)) {
            return error::binary_register_default_value_not_match_type;
        }
        return error::none;
    }

    // Members must form a list: keys 1, 2, 3 in the order lua_next returns them, each value a
    // table. They are gathered in a local vector and moved into out only when every one parsed,
    // and an empty table is accepted as a struct with no members.
    int parse_members(int value, node& out, bool all_big_endian) {
        if (lua_type(L_, value) != LUA_TTABLE) {
            return error::binary_register_invalid_type;
        }
        std::vector<std::unique_ptr<node>> members;
        lua_Number expected = 1;
        lua_pushnil(L_);
        while (lua_next(L_, value) != 0) {
            if (lua_type(L_, -2) != LUA_TNUMBER || lua_tonumber(L_, -2) != expected ||
                lua_type(L_, -1) != LUA_TTABLE) {
                // Key and value are both still on the stack here.
                lua_pop(L_, 2);
                return error::binary_register_member_is_not_list;
            }
            expected += 1;
            auto member = std::make_unique<node>();
            const int code = parse(lua_gettop(L_), all_big_endian, false, *member);
            // The value is popped at once, so after a failed member only the key is left to
            // remove.
            lua_pop(L_, 1);
            if (code != error::none) {
                lua_pop(L_, 1);
                return code;
            }
            members.push_back(std::move(member));
        }
        out.members = std::move(members);
        out.has_members = true;
        return error::none;
    }

    // value is an absolute index. Options are applied in table order, and parse_option checks each
    // one against the node's kind.
    int parse_options(int value, node& out, bool& all_big_endian, bool& big_endian_given) {
        if (lua_type(L_, value) != LUA_TTABLE) {
            return error::binary_register_invalid_type;
        }
        lua_pushnil(L_);
        while (lua_next(L_, value) != 0) {
            const int code = parse_option(out, all_big_endian, big_endian_given);
            lua_pop(L_, 1);
            if (code != error::none) {
                lua_pop(L_, 1);
                return code;
            }
        }
        return error::none;
    }

    // One option key (at -2) and value (at -1).
    int parse_option(node& out, bool& all_big_endian, bool& big_endian_given) {
        constexpr int bad_value = error::binary_register_opt_value_not_match_type;
        if (lua_type(L_, -2) != LUA_TSTRING) {
            return error::binary_register_invalid_opt_key;
        }
        const std::string key = lua_tostring(L_, -2);
        // The value's type and contents are read once up front; each branch below checks the type
        // it needs.
        const bool is_boolean = lua_type(L_, -1) == LUA_TBOOLEAN;
        const bool flag = lua_toboolean(L_, -1) != 0;
        const bool is_number = lua_type(L_, -1) == LUA_TNUMBER;
        const lua_Number number = is_number ? lua_tonumber(L_, -1) : 0;
        if (key == "big_endian") {
            if (!is_integer(out.type) || !is_boolean) {
                return bad_value;
            }
            out.opt.big_endian = flag;
            big_endian_given = true;
        } else if (key == "hex") {
            if (out.type != kind::string || !is_boolean) {
                return bad_value;
            }
            out.opt.hex = flag;
        } else if (key == "ipv4") {
            if (out.type != kind::u32 || !is_boolean) {
                return bad_value;
            }
            out.opt.ipv4 = flag;
        } else if (key == "no_struct_size") {
            if (out.type != kind::structure || !is_boolean) {
                return bad_value;
            }
            out.opt.no_struct_size = flag;
        } else if (key == "assume_length") {
            if (out.type != kind::string || !is_number) {
                return bad_value;
            }
            if (!whole_positive(number, out.opt.assume_length)) {
                return error::binary_register_invalid_assume_length;
            }
        } else if (key == "all_big_endian") {
            if (out.type != kind::structure || !is_boolean) {
                return bad_value;
            }
            // Once set by any enclosing struct it stays on: a nested struct cannot turn it off
            // with false.
            all_big_endian = all_big_endian || flag;
        } else if (key == "max_size") {
            if (!is_number) {
                return bad_value;
            }
            if (!whole_positive(number, out.opt.max_size)) {
                return error::binary_register_invalid_max_size;
            }
        } else {
            return error::binary_register_invalid_opt_key;
        }
        return error::none;
    }

    lua_State* L_;
    std::unordered_set<const void*> open_;
};

// Writes the low bytes of value. Example: 0x0102 in 2 bytes gives 01 02 big-endian and 02 01
// little-endian.
void put_uint(std::string& out, std::uint64_t value, std::size_t bytes, bool big_endian) {
    for (std::size_t i = 0; i < bytes; ++i) {
        const std::size_t shift = 8 * (big_endian ? bytes - 1 - i : i);
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

// Turns a Lua value into bytes by walking a node tree. The recursion follows the tree, whose depth
// the parser capped, and tables are read raw.
class encoder {
  public:
    explicit encoder(lua_State* L) : L_(L) {}

    // Writes the value at index (nil selects the default) with the node.
    int write(const node& n, int index, std::string& out) {
        // Each level pushes at most one value at a time.
        if (!lua_checkstack(L_, 4)) {
            return error::no_memory;
        }
        const int type = lua_type(L_, index);
        if (is_integer(n.type)) {
            return write_integer(n, index, type, out);
        }
        if (n.type == kind::string) {
            return write_string(n, index, type, out);
        }
        if (n.type == kind::list) {
            // A missing list encodes as an empty one.
            if (type == LUA_TNIL) {
                put_uint(out, 0, 4, n.opt.big_endian);
                return error::none;
            }
            if (type != LUA_TTABLE) {
                return error::binary_encode_list_not_match;
            }
            // The count is the table's border as lua_objlen gives it. Entries are read by index
            // from 1, and an entry that is nil is written with the item's defaults.
            const std::size_t count = lua_objlen(L_, index);
            put_uint(out, count, 4, n.opt.big_endian);
            for (std::size_t i = 1; i <= count; ++i) {
                lua_rawgeti(L_, index, static_cast<int>(i));
                const int code = write(*n.item, lua_gettop(L_), out);
                lua_pop(L_, 1);
                if (code != error::none) {
                    return code;
                }
            }
            return error::none;
        }
        if (type != LUA_TNIL && type != LUA_TTABLE) {
            return error::binary_encode_struct_not_match;
        }
        // The body is built apart so its length is known before the size prefix is written. With a
        // nil struct, every member is written from nil, and so from its defaults.
        std::string body;
        for (const auto& member : n.members) {
            if (type == LUA_TNIL) {
                lua_pushnil(L_);
            } else {
                lua_pushlstring(L_, member->name.data(), member->name.size());
                lua_rawget(L_, index);
            }
            const int code = write(*member, lua_gettop(L_), body);
            lua_pop(L_, 1);
            if (code != error::none) {
                return code;
            }
        }
        if (!n.opt.no_struct_size) {
            put_uint(out, body.size(), 4, n.opt.big_endian);
        }
        out += body;
        return error::none;
    }

  private:
    // An ipv4 field also takes a plain number, and nil gives the default bits.
    int write_integer(const node& n, int index, int type, std::string& out) {
        std::uint64_t bits = n.int_default;
        if (n.type == kind::u32 && n.opt.ipv4 && type == LUA_TSTRING) {
            std::size_t length = 0;
            const char* text = lua_tolstring(L_, index, &length);
            std::uint32_t address = 0;
            if (!parse_ipv4(text, length, address)) {
                return error::binary_encode_invalid_ipv4;
            }
            // The numbers go first to last, or last to first with big_endian: the address
            // value written in the node's byte order does exactly that.
            put_uint(out, address, 4, n.opt.big_endian);
            return error::none;
        }
        if (type != LUA_TNIL) {
            if (type != LUA_TNUMBER) {
                return error::binary_encode_int_not_match;
            }
            const lua_Number number = lua_tonumber(L_, index);
            if ((!is_signed(n.type) && number < 0) || !number_bits(number, bits)) {
                return error::binary_encode_int_not_match;
            }
        }
        // Only the low width bytes of the bits are written, so -1 for sint16 becomes FF FF.
        put_uint(out, bits, width(n.type), n.opt.big_endian);
        return error::none;
    }

    // Nil writes the default as stored, without hex decoding.
    int write_string(const node& n, int index, int type, std::string& out) {
        if (type == LUA_TNIL) {
            if (n.opt.assume_length != 0) {
                // A fixed-length field has no length to write: the default is cut or filled
                // with zero bytes to the length, so that the decoder reads it back.
                std::string fixed = n.string_default;
                fixed.resize(n.opt.assume_length, '\0');
                out += fixed;
                return error::none;
            }
            put_uint(out, n.string_default.size(), 4, n.opt.big_endian);
            out += n.string_default;
            return error::none;
        }
        if (type != LUA_TSTRING) {
            return error::binary_encode_string_not_match;
        }
        std::size_t length = 0;
        const char* data = lua_tolstring(L_, index, &length);
        std::string hex_bytes;
        // hex takes two digits per byte, high digit first, so "12" gives the byte 0x12. An empty
        // or odd-length string is refused.
        if (n.opt.hex) {
            if (length == 0 || length % 2 != 0) {
                return error::binary_encode_invalid_hex;
            }
            hex_bytes.reserve(length / 2);
            for (std::size_t i = 0; i < length; i += 2) {
                const int high = zu::detail::hex_digit(data[i]);
                const int low = zu::detail::hex_digit(data[i + 1]);
                if (high < 0 || low < 0) {
                    return error::binary_encode_invalid_hex;
                }
                hex_bytes += static_cast<char>(high * 16 + low);
            }
            data = hex_bytes.data();
            length = hex_bytes.size();
        }
        // The fixed length is compared after hex decoding, so assume_length 4 with hex needs eight
        // digits.
        if (n.opt.assume_length != 0) {
            if (length != n.opt.assume_length) {
                return error::binary_encode_assume_length_not_match;
            }
        } else {
            put_uint(out, length, 4, n.opt.big_endian);
        }
        out.append(data, length);
        return error::none;
    }

    lua_State* L_;
};

// Builds Lua values from bytes by walking a node tree, with pos_ moving forward through data_.
// Each read pushes exactly one value on success and nothing on failure, which the list and struct
// branches rely on when they pop the table being filled.
class decoder {
  public:
    // The budget is a base plus a share per input byte, so even an empty input allows
    // kDecodeValueBase values.
    decoder(lua_State* L, const char* data, std::size_t size)
        : L_(L),
          data_(data),
          size_(size),
          budget_(kDecodeValueBase + kDecodeValuesPerByte * static_cast<std::uint64_t>(size)) {}

    // Pushes the value read with the node; nothing on an error.
    int read(const node& n) {
        if (!lua_checkstack(L_, 4)) {
            return error::no_memory;
        }
        // The values made are bounded by the input, also for items that take no bytes.
        if (budget_ == 0) {
            return error::binary_decode_invalid_list_count;
        }
        --budget_;
        if (is_integer(n.type)) {
            read_integer(n);
            return error::none;
        }
        if (n.type == kind::string) {
            return read_string(n);
        }
        if (n.type == kind::list) {
            std::uint64_t count = 0;
            // A short count is an error rather than a default, unlike integers.
            if (!take_uint(4, n.opt.big_endian, count)) {
                return error::binary_decode_invalid_list;
            }
            // The count is capped by max_size when set, and otherwise by kMaxListCount.
            if (count > limit(n, kMaxListCount)) {
                return error::binary_decode_invalid_list_count;
            }
            // The size hint trusts the count no further than the bytes that are left.
            lua_createtable(L_, static_cast<int>(std::min<std::uint64_t>(count, size_ - pos_)), 0);
            const bool item_takes_bytes = takes_bytes(*n.item);
            for (std::uint64_t i = 1; i <= count; ++i) {
                // Only a record's own trailing fields take their defaults: an item that would
                // start after the input ends is a short list, so a count cannot make entries
                // out of nothing.
                if (item_takes_bytes && pos_ >= size_) {
                    lua_pop(L_, 1);
                    return error::binary_decode_invalid_list;
                }
                const int code = read(*n.item);
                if (code != error::none) {
                    lua_pop(L_, 1);
                    return code;
                }
                // lua_rawseti stores into the table just below the new item, which the loop keeps
                // at -2.
                lua_rawseti(L_, -2, static_cast<int>(i));
            }
            return error::none;
        }
        // The size is only checked against max_size or kMaxStructSize; the members are then read
        // in order from the current position.
        if (!n.opt.no_struct_size) {
            std::uint64_t struct_size = 0;
            if (!take_uint(4, n.opt.big_endian, struct_size)) {
                return error::binary_decode_invalid_struct;
            }
            if (struct_size > limit(n, kMaxStructSize)) {
                return error::binary_decode_invalid_struct_size;
            }
        }
        // Fields go into the table by member name, so a later member with the same name replaces
        // an earlier one.
        lua_createtable(L_, 0, static_cast<int>(n.members.size()));
        for (const auto& member : n.members) {
            const int code = read(*member);
            if (code != error::none) {
                lua_pop(L_, 1);
                return code;
            }
            lua_setfield(L_, -2, member->name.c_str());
        }
        return error::none;
    }

  private:
    // Whether an encoded value of the node holds at least one byte.
    static bool takes_bytes(const node& n) {
        // Anything but a struct without its size prefix writes at least a count, a length, an
        // integer or a fixed-length string, which has at least one byte because whole_positive
        // refuses 0. Such a struct holds bytes only through its members.
        if (n.type != kind::structure || !n.opt.no_struct_size) {
            return true;
        }
        return std::any_of(n.members.begin(), n.members.end(),
                           [](const auto& member) { return takes_bytes(*member); });
    }

    // max_size overrides the built-in limit when set.
    static std::uint64_t limit(const node& n, std::size_t fallback) {
        return n.opt.max_size != 0 ? n.opt.max_size : fallback;
    }

    // Reads an unsigned value; false when fewer bytes remain, and the input is then exhausted.
    bool take_uint(std::size_t bytes, bool big_endian, std::uint64_t& value) {
        // pos_ never passes size_, so the subtraction cannot wrap. Using up the input on a miss
        // makes every later field see a short read too.
        if (size_ - pos_ < bytes) {
            pos_ = size_;
            return false;
        }
        value = 0;
        for (std::size_t i = 0; i < bytes; ++i) {
            const std::size_t shift = 8 * (big_endian ? bytes - 1 - i : i);
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[pos_ + i]))
                     << shift;
        }
        pos_ += bytes;
        return true;
    }

    // A field past the end of the input takes its default, which is how the trailing fields of a
    // shorter record are filled.
    void read_integer(const node& n) {
        const std::size_t bytes = width(n.type);
        std::uint64_t bits = 0;
        if (!take_uint(bytes, n.opt.big_endian, bits)) {
            bits = n.int_default;
        }
        if (n.type == kind::u32 && n.opt.ipv4) {
            char text[16];
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(bits & 0xFF),
                          static_cast<unsigned>((bits >> 8) & 0xFF),
                          static_cast<unsigned>((bits >> 16) & 0xFF),
                          static_cast<unsigned>((bits >> 24) & 0xFF));
            lua_pushstring(L_, text);
            return;
        }
        // Masking keeps only the field's width, which matters for defaults stored with all 64
        // bits.
        if (bytes < 8) {
            bits &= (std::uint64_t{1} << (8 * bytes)) - 1;
        }
        if (is_signed(n.type)) {
            // Sign-extends by flipping and then subtracting the top bit. Example for sint8 bits
            // 0xFF: the sign is 0x80, 0xFF ^ 0x80 is 0x7F, and 0x7F - 0x80 wraps to the bits of
            // -1.
            const std::uint64_t sign = std::uint64_t{1} << (8 * bytes - 1);
            const auto value = static_cast<std::int64_t>((bits ^ sign) - sign);
            lua_pushnumber(L_, static_cast<lua_Number>(value));
        } else {
            lua_pushnumber(L_, static_cast<lua_Number>(bits));
        }
    }

    // Unlike integers, a string cut short by the end of the input is an error and has no default.
    int read_string(const node& n) {
        std::uint64_t length = n.opt.assume_length;
        if (length == 0) {
            if (!take_uint(4, n.opt.big_endian, length)) {
                return error::binary_decode_invalid_string;
            }
            if (length > limit(n, kMaxStringSize)) {
                return error::binary_decode_invalid_string_size;
            }
        }
        // A length larger than what is left fails without reading and marks the input as used up.
        if (size_ - pos_ < length) {
            pos_ = size_;
            return error::binary_decode_invalid_string;
        }
        const char* bytes = data_ + pos_;
        pos_ += length;
        if (!n.opt.hex) {
            lua_pushlstring(L_, bytes, length);
            return error::none;
        }
        std::string text;
        // The hex text has two characters per byte.
        zu::detail::append_hex(text, reinterpret_cast<const unsigned char*>(bytes),
                               static_cast<std::size_t>(length));
        lua_pushlstring(L_, text.data(), text.size());
        return error::none;
    }

    lua_State* L_;
    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::uint64_t budget_;
};

// The name and table arguments of "register" and "encode", or an error number.
int name_and_table(lua_State* L, std::string& name) {
    if (lua_gettop(L) != 2) {
        return error::arg_count;
    }
    if (lua_type(L, 1) != LUA_TSTRING || lua_type(L, 2) != LUA_TTABLE) {
        return error::invalid_arg;
    }
    name = lua_tostring(L, 1);
    return error::none;
}

// Returns one number, the error code, error::none included, rather than using push_error and
// push_success as encode and decode do.
int method_register(lua_State* L) {
    std::string name;
    int code = name_and_table(L, name);
    if (code == error::none) {
        code = register_template(L, name, 2);
    }
    lua_pushnumber(L, code);
    return 1;
}

// On success the encoded bytes are pushed before push_success is called.
int method_encode(lua_State* L) {
    std::string name;
    int code = name_and_table(L, name);
    if (code != error::none) {
        return push_error(L, code);
    }
    std::string out;
    code = encode(L, name, 2, out);
    if (code != error::none) {
        return push_error(L, code);
    }
    lua_pushlstring(L, out.data(), out.size());
    return push_success(L);
}

// Takes the template name and the byte string; on success the decoded value is already on the
// stack when push_success is called.
int method_decode(lua_State* L) {
    if (lua_gettop(L) != 2) {
        return push_error(L, error::arg_count);
    }
    if (lua_type(L, 1) != LUA_TSTRING || lua_type(L, 2) != LUA_TSTRING) {
        return push_error(L, error::invalid_arg);
    }
    std::size_t size = 0;
    const char* data = lua_tolstring(L, 2, &size);
    // data points into the Lua string at index 2, which stays on the stack for the whole decode.
    const int code = decode(L, lua_tostring(L, 1), data, size);
    if (code != error::none) {
        return push_error(L, code);
    }
    return push_success(L);
}

struct binary_tag {};

// The all-null entry ends the table.
const ZULRT_METHOD kBinaryMethods[] = {
    {"encode", method_encode, nullptr},
    {"decode", method_decode, nullptr},
    {"register", method_register, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

// Refuses a name already in use before parsing, and stores the tree only after a full parse, so a
// failed register leaves the registry as it was. The root must be a list or struct and starts with
// no inherited byte order.
int register_template(lua_State* L, const std::string& name, int index) {
    if (find_template(name) != nullptr) {
        return error::binary_register_template_id_already_exist;
    }
    if (index < 0) {
        index = lua_gettop(L) + index + 1;
    }
    auto top = std::make_unique<node>();
    schema_parser parser(L);
    const int code = parser.parse(index, false, true, *top);
    if (code != error::none) {
        return code;
    }
    registry().emplace(name, std::move(top));
    return error::none;
}

// Looks up the template and appends the value at index to out; after an error, out may hold a
// partial record.
int encode(lua_State* L, const std::string& name, int index, std::string& out) {
    const node* top = find_template(name);
    if (top == nullptr) {
        return error::binary_encode_template_not_find;
    }
    if (index < 0) {
        index = lua_gettop(L) + index + 1;
    }
    encoder writer(L);
    return writer.write(*top, index, out);
}

// Pushes one decoded value on success and nothing on failure.
int decode(lua_State* L, const std::string& name, const char* data, std::size_t size) {
    const node* top = find_template(name);
    if (top == nullptr) {
        return error::binary_decode_template_not_find;
    }
    decoder reader(L, data, size);
    return reader.read(*top);
}

// Reports the byte order of the root and, for a struct with at least three members, that of the
// third member. orders is reset first so unset fields keep their defaults. Returns false when the
// name is unknown.
bool template_byte_orders(const std::string& name, byte_orders& orders) {
    const node* top = find_template(name);
    if (top == nullptr) {
        return false;
    }
    orders = byte_orders();
    orders.top_is_list = top->type == kind::list;
    orders.top_big_endian = top->opt.big_endian;
    if (top->type == kind::structure && top->members.size() >= 3) {
        orders.has_third_member = true;
        orders.third_big_endian = top->members[2]->opt.big_endian;
    }
    return true;
}

}  // namespace yop::binary

namespace yop {

// Registers the three methods under "yop.encoding.binary" through the module helper, with this
// file's tag type.
long register_binary(ZULRT_ENV env) {
    return register_module(env, module_instance<binary::binary_tag>, "yop.encoding.binary",
                           binary::kBinaryMethods);
}

}  // namespace yop
