// "yop.encoding.bencoding" and the bencoding codec of both dialects.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utility/lua/yop_codec.h"
#include "utility/lua/yop_errors.h"
#include "utility/lua/yop_module.h"

namespace yop::encoding {

// The output matches "%.14g": to_chars in general form with precision 14 keeps at most 14
// significant digits, so 0.1 gives "0.1" and 1e14 gives "1e+14".
std::string number_text(lua_Number number) {
    // The same text as "%.14g" (to_chars with a precision follows printf), without the
    // locale and format parsing.
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::general, 14);
    // Infinity, NaN and a to_chars failure go through snprintf, which gives the C library's
    // spelling of those values.
    if (result.ec != std::errc() || !std::isfinite(number)) {
        const int length = std::snprintf(buffer, sizeof buffer, "%.14g", number);
        // A negative snprintf result yields an empty string instead of a negative size.
        return std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
    }
    return std::string(buffer, result.ptr);
}

namespace bencoding {
namespace {

// The standard dialect has no boolean type, so true and false travel as these exact strings. The
// decoder turns exactly these strings back into booleans, so a Lua string equal to one of them
// comes back as a boolean.
constexpr char kTrue[] = "yop.true";
constexpr char kFalse[] = "yop.false";
// Integers of the standard dialect lie strictly inside this bound; others are written as text.
constexpr lua_Number kIntegerBound = 100000000000000.0;

// Turns a relative stack index into an absolute one, so it keeps naming the same slot after more
// values are pushed. Positive indices and pseudo-indices (LUA_REGISTRYINDEX and below) pass
// through unchanged. With 5 values on the stack, -1 becomes 5.
int absolute(lua_State* L, int index) {
    return index > 0 || index <= LUA_REGISTRYINDEX ? index : lua_gettop(L) + index + 1;
}

// Writes the standard string form, decimal length then colon then raw bytes, so "abc" becomes
// "3:abc"; zero bytes are copied as they are.
void append_string(std::string& out, const char* data, std::size_t length) {
    out += std::to_string(length);
    out += ':';
    out.append(data, length);
}

// A string of the typed dialect: the tag byte, then the bytes.
void append_tagged(std::string& out, char tag, const char* data, std::size_t length) {
    // The length counts the tag byte too, so 'ab' tagged 's' is written "3:sab".
    out += std::to_string(length + 1);
    out += ':';
    out += tag;
    out.append(data, length);
}

// The number as "%f" without a trailing ".000000", when that reads back as the same number;
// otherwise the shortest text that does.
std::string typed_number_text(lua_Number number) {
    // 400 bytes holds "%f" of any finite double, whose integer part can run to 309 digits, plus
    // the six decimals.
    char buffer[400];
    int length = std::snprintf(buffer, sizeof buffer, "%f", number);
    std::string text(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
    constexpr char kZeroFraction[] = ".000000";
    constexpr std::size_t kZeroFractionLength = sizeof kZeroFraction - 1;
    // 2.0 prints "2.000000" and is cut to "2". 0.5 keeps "0.500000", since that already reads back
    // as 0.5.
    if (text.size() > kZeroFractionLength &&
        text.compare(text.size() - kZeroFractionLength, kZeroFractionLength, kZeroFraction) == 0) {
        text.resize(text.size() - kZeroFractionLength);
    }
    // NaN never compares equal to itself, so its %f text is kept directly; "inf" reads back as
    // infinity and is kept too. 1e-07 prints "0.000000", is cut to "0" and reads back as 0, so it
    // falls through to the loop.
    if (std::isnan(number) || std::strtod(text.c_str(), nullptr) == number) {
        return text;
    }
    // 17 significant digits always identify a double, so the loop ends with a text that reads back
    // as the number; 1e-07 stops at precision 1 as "1e-07".
    for (int precision = 1; precision <= 17; ++precision) {
        length = std::snprintf(buffer, sizeof buffer, "%.*g", precision, number);
        if (std::strtod(buffer, nullptr) == number) {
            break;
        }
    }
    return std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// Writes one Lua value, and through tables everything below it, by appending to out_, which it
// never clears. The dialect decides how each type is spelled.
class encoder {
  public:
    encoder(lua_State* L, dialect kind, std::string& out) : L_(L), kind_(kind), out_(out) {}

    // The index is made absolute first because tables push keys and values on top of it; depth
    // counts the enclosing tables.
    int value(int index, int depth) {
        index = absolute(L_, index);
        switch (lua_type(L_, index)) {
            case LUA_TNIL:
                // nil appends nothing: in the typed dialect that counts as success, in the
                // standard dialect it is an error.
                return kind_ == dialect::typed ? error::none : error::invalid_value_type;
            case LUA_TBOOLEAN:
                if (kind_ == dialect::typed) {
                    // Typed booleans are one tagged byte, so true is "1:t"; standard booleans are
                    // the marker strings.
                    out_ += lua_toboolean(L_, index) ? "1:t" : "1:f";
                } else if (lua_toboolean(L_, index)) {
                    append_string(out_, kTrue, sizeof kTrue - 1);
                } else {
                    append_string(out_, kFalse, sizeof kFalse - 1);
                }
                return error::none;
            case LUA_TNUMBER:
                number(lua_tonumber(L_, index));
                return error::none;
            case LUA_TSTRING: {
                std::size_t length = 0;
                const char* data = lua_tolstring(L_, index, &length);
                if (kind_ == dialect::typed) {
                    append_tagged(out_, 's', data, length);
                } else {
                    append_string(out_, data, length);
                }
                return error::none;
            }
            case LUA_TTABLE:
                // Nesting stops at error::max_depth. Each level needs room for the key and value
                // lua_next pushes, so lua_checkstack must succeed before going deeper.
                if (depth >= error::max_depth || !lua_checkstack(L_, 4)) {
                    return error::invalid_value_type;
                }
                return kind_ == dialect::typed ? typed_table(index, depth + 1)
                                               : standard_table(index, depth + 1);
            default:
                return error::invalid_value_type;
        }
    }

  private:
    // Typed numbers are always tagged text, so 3 becomes "2:n3". Standard numbers become "i3e"
    // when whole and inside the bound. 2.5 becomes the string "3:2.5" and 1e15 becomes "5:1e+15".
    // 1e-07 has no '.' in its text but is not whole, so it becomes "5:1e-07".
    void number(lua_Number n) {
        if (kind_ == dialect::typed) {
            const std::string text = typed_number_text(n);
            append_tagged(out_, 'n', text.data(), text.size());
            return;
        }
        const std::string text = number_text(n);
        // Only a whole number in range is an integer: 1e-07 prints without a "." too.
        if (text.find('.') == std::string::npos && std::trunc(n) == n && n > -kIntegerBound &&
            n < kIntegerBound) {
            out_ += 'i';
            // Inside the bound the value fits int64 exactly, so the cast cannot overflow.
            out_ += std::to_string(static_cast<std::int64_t>(n));
            out_ += 'e';
            return;
        }
        append_string(out_, text.data(), text.size());
    }

    // Key type errors of a list (every key must be the next index).
    int list_key(int key_index, lua_Number expected) {
        // A string key means a list holding a string key (mixed keys), and any other non-number is
        // a bad key. A number must equal the running index, which follows lua_next's order, so {1,
        // 2, [4] = 4} fails when 4 arrives where 3 was expected.
        const int type = lua_type(L_, key_index);
        if (type == LUA_TSTRING) {
            return error::key_type_mixed;
        }
        if (type != LUA_TNUMBER) {
            return error::invalid_key_type;
        }
        return lua_tonumber(L_, key_index) == expected ? error::none : error::invalid_list_index;
    }

    // The first key from lua_next decides the form: a number key makes a list and must be 1,
    // anything else makes a dictionary. An empty table is written as an empty dictionary, "de".
    int standard_table(int index, int depth) {
        lua_pushnil(L_);
        if (lua_next(L_, index) == 0) {
            out_ += "de";
            return error::none;
        }
        const bool list = lua_type(L_, -2) == LUA_TNUMBER;
        if (list && lua_tonumber(L_, -2) != 1) {
            // Key and value are popped so the stack is as it was on entry.
            lua_pop(L_, 2);
            return error::invalid_list_index;
        }
        out_ += list ? 'l' : 'd';
        lua_Number expected = 1;
        // Each turn has the key at -2 and the value at -1; popping only the value leaves the key
        // for the next lua_next.
        do {
            int code = error::none;
            if (list) {
                code = list_key(-2, expected);
                expected += 1;
            } else if (lua_type(L_, -2) == LUA_TSTRING) {
                std::size_t length = 0;
                // Only a key that is already a string is read with lua_tolstring, so the key
                // lua_next needs is never converted in place. Keys are written in traversal order,
                // not sorted.
                const char* key = lua_tolstring(L_, -2, &length);
                append_string(out_, key, length);
            } else {
                // A number key in a dictionary is a mixed-key error; booleans, tables and other
                // types are invalid keys.
                code = lua_type(L_, -2) == LUA_TNUMBER ? error::key_type_mixed
                                                       : error::invalid_key_type;
            }
            if (code == error::none) {
                code = value(-1, depth);
            }
            if (code != error::none) {
                lua_pop(L_, 2);
                return code;
            }
            lua_pop(L_, 1);
        } while (lua_next(L_, index) != 0);
        out_ += 'e';
        return error::none;
    }

    // Unlike the standard form, the whole table is scanned first. It is a list only if every key,
    // in lua_next order, is 1, 2, 3 and so on, and an empty table counts as a list ("le").
    // Otherwise keys are written as typed values too, so {x = 1} becomes "d2:sx2:n1e".
    int typed_table(int index, int depth) {
        bool list = true;
        lua_Number expected = 1;
        lua_pushnil(L_);
        while (lua_next(L_, index) != 0) {
            // Only keys matter in this pass, so each value is popped at once.
            lua_pop(L_, 1);
            if (list && (lua_type(L_, -1) != LUA_TNUMBER || lua_tonumber(L_, -1) != expected)) {
                list = false;
            }
            expected += 1;
        }
        out_ += list ? 'l' : 'd';
        lua_pushnil(L_);
        while (lua_next(L_, index) != 0) {
            int code = error::none;
            if (!list) {
                const int type = lua_type(L_, -2);
                // Keys may be numbers or strings; value() writes them without converting the key
                // on the stack.
                code = type == LUA_TNUMBER || type == LUA_TSTRING ? value(-2, depth)
                                                                  : error::invalid_key_type;
            }
            if (code == error::none) {
                code = value(-1, depth);
            }
            if (code != error::none) {
                lua_pop(L_, 2);
                return code;
            }
            lua_pop(L_, 1);
        }
        out_ += 'e';
        return error::none;
    }

    // The encoder holds a reference to the caller's string and appends to it directly.
    lua_State* L_;
    dialect kind_;
    std::string& out_;
};

// Reads values from a byte range it does not own, which must stay valid while decoding. Every read
// checks against size_, so the text needs no terminator.
class decoder {
  public:
    decoder(lua_State* L, const char* data, std::size_t size, dialect kind)
        : L_(L), data_(data), size_(size), kind_(kind) {}

    // Decodes one value at pos and pushes it. at_end() tells whether a failure came from
    // running into the end of the text.
    int value(std::size_t& pos, int depth) {
        // at_end_ is reset for each value and set only by the read that ran out. Containers check
        // it right after a failed child, before any further read.
        at_end_ = false;
        if (pos >= size_) {
            at_end_ = true;
            return error::invalid_text;
        }
        const char c = data_[pos];
        if (c >= '0' && c <= '9') {
            return string(pos);
        }
        // A leading digit starts a string. 'i' is an integer only in the standard dialect, so the
        // typed dialect refuses it with invalid_text.
        if (c == 'i' && kind_ == dialect::standard) {
            return integer(pos);
        }
        if (c == 'l') {
            return list(pos, depth);
        }
        if (c == 'd') {
            return dict(pos, depth);
        }
        return error::invalid_text;
    }

  private:
    // Reads the decimal length up to ':', then that many bytes. "3:abcX" at 0 reads length 3,
    // pushes "abc" and leaves pos at 5. Leading zeros in the length are accepted.
    int string(std::size_t& pos) {
        std::size_t length = 0;
        std::size_t at = pos;
        for (;; ++at) {
            if (at >= size_) {
                at_end_ = true;
                return error::bencoding_invalid_str;
            }
            const char c = data_[at];
            if (c == ':') {
                break;
            }
            if (c < '0' || c > '9') {
                return error::bencoding_invalid_str;
            }
            // A length beyond the text fails below; stop growing before it could overflow.
            if (length <= size_) {
                length = length * 10 + static_cast<std::size_t>(c - '0');
            }
        }
        ++at;
        // at is at most size_ here, because the ':' lay inside the text, so size_ - at cannot
        // wrap.
        if (length > size_ - at) {
            at_end_ = true;
            return error::bencoding_invalid_str;
        }
        const char* bytes = data_ + at;
        const std::size_t next = at + length;
        int code =
            kind_ == dialect::typed ? push_typed(bytes, length) : push_standard(bytes, length);
        // pos moves only on success, so a failed read leaves the caller's position where it was.
        if (code == error::none) {
            pos = next;
        }
        return code;
    }

    // Only the exact marker texts become booleans; every other string, zero bytes included, is
    // pushed as is.
    int push_standard(const char* bytes, std::size_t length) {
        const std::string_view text(bytes, length);
        if (text == kTrue || text == kFalse) {
            lua_pushboolean(L_, text == kTrue ? 1 : 0);
        } else {
            lua_pushlstring(L_, bytes, length);
        }
        return error::none;
    }

    // The first byte is the type tag: 't' and 'f' are booleans, 's' is a string of the remaining
    // bytes and 'n' is a number. An empty string or any other tag is a prefix error.
    int push_typed(const char* bytes, std::size_t length) {
        if (length == 0) {
            return error::bencoding_invalid_prefix;
        }
        switch (bytes[0]) {
            case 't':
                lua_pushboolean(L_, 1);
                return error::none;
            case 'f':
                lua_pushboolean(L_, 0);
                return error::none;
            case 's':
                lua_pushlstring(L_, bytes + 1, length - 1);
                return error::none;
            case 'n': {
                // "1:n", with nothing after the tag, reads as 0.
                if (length == 1) {
                    lua_pushnumber(L_, 0);
                    return error::none;
                }
                const std::string text(bytes + 1, length - 1);
                char* end = nullptr;
                const double number = std::strtod(text.c_str(), &end);
                // strtod reads from the first byte, and the number is refused only when nothing at
                // the start parses. Texts such as "inf" and "nan" give infinity and NaN.
                if (end == text.c_str()) {
                    return error::bencoding_invalid_int;
                }
                lua_pushnumber(L_, number);
                return error::none;
            }
            default:
                return error::bencoding_invalid_prefix;
        }
    }

    // Scans from after 'i' to 'e', allowing only digits and signs, then lets strtoll judge the
    // whole text. "i-42e" gives -42, while "ie", "i1-2e" and values past 64 bits are refused; on
    // success pos moves past the 'e'.
    int integer(std::size_t& pos) {
        std::size_t at = pos + 1;
        const std::size_t start = at;
        for (;; ++at) {
            if (at >= size_) {
                at_end_ = true;
                return error::bencoding_invalid_int;
            }
            const char c = data_[at];
            if (c == 'e') {
                break;
            }
            if ((c < '0' || c > '9') && c != '+' && c != '-') {
                return error::bencoding_invalid_int;
            }
        }
        const std::string text(data_ + start, at - start);
        char* end = nullptr;
        // errno is cleared first because strtoll reports overflow only by setting it to ERANGE.
        errno = 0;
        const long long number = std::strtoll(text.c_str(), &end, 10);
        // The whole text must be the number ("1-2" is no integer) and fit 64 bits.
        if (end == text.c_str() || end != text.c_str() + text.size() || errno == ERANGE) {
            return error::bencoding_invalid_int;
        }
        lua_pushnumber(L_, static_cast<lua_Number>(number));
        pos = at + 1;
        return error::none;
    }

    // Pushes a new table and stores each element under 1, 2, 3 with lua_rawseti, which pops the
    // element. On failure the table is popped, so nothing stays on the stack.
    int list(std::size_t& pos, int depth) {
        if (depth >= error::max_depth || !lua_checkstack(L_, 4)) {
            return error::bencoding_invalid_list;
        }
        std::size_t at = pos + 1;
        lua_newtable(L_);
        for (int index = 1;; ++index) {
            if (at >= size_) {
                lua_pop(L_, 1);
                at_end_ = true;
                return error::bencoding_invalid_list;
            }
            if (data_[at] == 'e') {
                break;
            }
            const int code = value(at, depth + 1);
            if (code != error::none) {
                lua_pop(L_, 1);
                // A child that ran into the end of the text is reported as this list's error. The
                // flag stays set on the way out, so text cut short inside nested containers
                // reports the outermost one: "ld3:abc" ends with invalid_list, not invalid_dict.
                if (at_end_) {
                    return error::bencoding_invalid_list;
                }
                return code;
            }
            lua_rawseti(L_, -2, index);
        }
        pos = at + 1;
        return error::none;
    }

    // Reads key and value pairs until 'e'. A key can be any decoded value, whether string, number,
    // boolean or table, and a repeated key keeps its last value.
    int dict(std::size_t& pos, int depth) {
        if (depth >= error::max_depth || !lua_checkstack(L_, 4)) {
            return error::bencoding_invalid_dict;
        }
        std::size_t at = pos + 1;
        lua_newtable(L_);
        for (;;) {
            if (at >= size_) {
                lua_pop(L_, 1);
                at_end_ = true;
                return error::bencoding_invalid_dict;
            }
            if (data_[at] == 'e') {
                break;
            }
            int code = value(at, depth + 1);
            if (code != error::none) {
                lua_pop(L_, 1);
                // Any key failure, truncation included, is reported as a bad key.
                return error::bencoding_invalid_dict_key;
            }
            // A table cannot take a NaN key.
            if (lua_type(L_, -1) == LUA_TNUMBER && std::isnan(lua_tonumber(L_, -1))) {
                // Pops the key and the table.
                lua_pop(L_, 2);
                return error::bencoding_invalid_dict_key;
            }
            code = value(at, depth + 1);
            if (code != error::none) {
                lua_pop(L_, 2);
                if (at_end_) {
                    return error::bencoding_invalid_dict;
                }
                return code;
            }
            // lua_rawset pops the key and value, leaving the table on top for the next pair.
            lua_rawset(L_, -3);
        }
        pos = at + 1;
        return error::none;
    }

    lua_State* L_;
    const char* data_;
    std::size_t size_;
    dialect kind_;
    // Set when a read failed because the text ended; list and dict read it after a failed child.
    bool at_end_ = false;
};

}  // namespace

// Encodes the value at index and restores the stack top whatever the result. On failure, out keeps
// whatever was appended before the error.
int encode(lua_State* L, int index, dialect kind, std::string& out) {
    const int top = lua_gettop(L);
    const int code = encoder(L, kind, out).value(index, 0);
    lua_settop(L, top);
    return code;
}

// Decodes one value starting at pos and pushes it. On success pos moves past the value; on failure
// the stack is restored and pos is untouched. Bytes after the value are left for the caller.
int decode(lua_State* L, const char* data, std::size_t size, std::size_t& pos, dialect kind) {
    // At least four free slots are needed before the decoder pushes anything.
    if (!lua_checkstack(L, 4)) {
        return error::invalid_text;
    }
    const int top = lua_gettop(L);
    std::size_t at = pos;
    const int code = decoder(L, data, size, kind).value(at, 0);
    if (code != error::none) {
        lua_settop(L, top);
        return code;
    }
    pos = at;
    return error::none;
}

}  // namespace bencoding
}  // namespace yop::encoding

namespace yop {
namespace {

namespace bencoding = encoding::bencoding;

struct bencoding_tag {};

// Encodes argument 1 in the standard dialect.
int bencoding_encode(lua_State* L) {
    return encode_table_method(L, [](lua_State* L, std::string& text) {
        return bencoding::encode(L, 1, bencoding::dialect::standard, text);
    });
}

// One value and nothing after it.
int bencoding_decode(lua_State* L) {
    return decode_text_method(L, [](lua_State* L, const char* data, std::size_t size) {
        std::size_t pos = 0;
        const int code = bencoding::decode(L, data, size, pos, bencoding::dialect::standard);
        if (code != error::none) {
            return code;
        }
        // Trailing bytes refuse the whole text and the decoded value is popped: "i1ex" stops after
        // 3 of its 4 bytes.
        if (pos != size) {
            lua_pop(L, 1);
            return error::bencoding_redundancy_chars;
        }
        return error::none;
    });
}

// The method table ends with an all-null entry.
const ZULRT_METHOD kBencodingMethods[] = {
    {"encode", bencoding_encode, nullptr},
    {"decode", bencoding_decode, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

// Entry point that registers encode and decode for Lua under the module's name.
long register_bencoding(ZULRT_ENV env) {
    return register_module(env, module_instance<bencoding_tag>, "yop.encoding.bencoding",
                           kBencodingMethods);
}

}  // namespace yop
