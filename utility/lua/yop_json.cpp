// "yop.encoding.json" and its codec: a hand-written encoder and a single-pass decoder over the
// text.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "utility/detail/ascii.h"
#include "utility/lua/yop_codec.h"
#include "utility/lua/yop_errors.h"
#include "utility/lua/yop_module.h"

namespace yop::encoding::json {
namespace {

// Turns a relative index into an absolute one, because the encoder pushes keys and values and a
// negative index would then point elsewhere. Positive indices and pseudo-indices pass unchanged.
int absolute(lua_State* L, int index) {
    return index > 0 || index <= LUA_REGISTRYINDEX ? index : lua_gettop(L) + index + 1;
}

// Bytes that a JSON string cannot hold as they are: the quote, the backslash and the
// control bytes (zero included).
constexpr bool needs_escape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

// run marks the start of the bytes not yet copied, so plain spans are appended in one piece and
// only escaped bytes are handled one at a time. Bytes of 0x80 and above are copied unchanged.
void append_escaped(std::string& out, const char* data, std::size_t length) {
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (!needs_escape(c)) {
            continue;
        }
        out.append(data + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                const char escape[] = {'\\',
                                       'u',
                                       '0',
                                       '0',
                                       zu::detail::hex_upper[c >> 4],
                                       zu::detail::hex_upper[c & 0xF]};
                out.append(escape, sizeof escape);
                break;
            }
        }
    }
    // Copies the tail after the last escaped byte, or the whole text when nothing needed escaping.
    out.append(data + run, length - run);
    out += '"';
}

// The text Lua gives the number; whole numbers of up to 14 digits print the same as integers.
void append_number(std::string& out, lua_Number number) {
    constexpr lua_Number kExact = 100000000000000.0;
    // Negative zero is left to number_text so it keeps its sign. For example, 3.0 prints as 3,
    // while 1e14 is outside the range and prints as 1e+14.
    if (number > -kExact && number < kExact && std::trunc(number) == number &&
        !(number == 0 && std::signbit(number))) {
        // Twenty-four bytes hold any int64 in decimal with its sign, and the range check keeps the
        // value far below that limit.
        char buffer[24];
        const auto result =
            std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(number));
        out.append(buffer, result.ptr);
        return;
    }
    out += number_text(number);
}

// Writes one Lua value as JSON into out; tables recurse through table, which carries the depth
// along.
class encoder {
  public:
    encoder(lua_State* L, std::string& out) : L_(L), out_(out) {}

    int value(int index, int depth) {
        index = absolute(L_, index);
        switch (lua_type(L_, index)) {
            case LUA_TBOOLEAN:
                out_ += lua_toboolean(L_, index) ? "true" : "false";
                return error::none;
            case LUA_TNUMBER:
                append_number(out_, lua_tonumber(L_, index));
                return error::none;
            case LUA_TSTRING: {
                std::size_t length = 0;
                const char* data = lua_tolstring(L_, index, &length);
                append_escaped(out_, data, length);
                return error::none;
            }
            case LUA_TTABLE:
                // Each nesting level pushes a key and a value, so stack space is checked per
                // level; a table that is too deep, or with no stack room left, is refused as
                // invalid_value_type.
                if (depth >= error::max_depth || !lua_checkstack(L_, 4)) {
                    return error::invalid_value_type;
                }
                return table(index, depth + 1);
            default:
                return error::invalid_value_type;
        }
    }

  private:
    // The first key decides the form: a number key makes an array and a string key makes an
    // object. An empty table has no first key and always encodes as {}.
    int table(int index, int depth) {
        lua_pushnil(L_);
        if (lua_next(L_, index) == 0) {
            out_ += "{}";
            return error::none;
        }
        const int first = lua_type(L_, -2);
        if (first != LUA_TNUMBER && first != LUA_TSTRING) {
            lua_pop(L_, 2);
            return error::invalid_key_type;
        }
        const bool array = first == LUA_TNUMBER;
        out_ += array ? '[' : '{';
        // Array keys must arrive from lua_next as 1, 2, 3 in order. For example, {10, 20} gives
        // [10,20], but a table whose first key is 2 fails with invalid_list_index.
        lua_Number expected = 1;
        bool separator = false;
        do {
            const int type = lua_type(L_, -2);
            int code = error::none;
            if (array) {
                if (type == LUA_TSTRING) {
                    code = error::key_type_mixed;
                } else if (type != LUA_TNUMBER) {
                    code = error::invalid_key_type;
                } else if (lua_tonumber(L_, -2) != expected) {
                    code = error::invalid_list_index;
                }
                expected += 1;
            } else if (type == LUA_TNUMBER) {
                code = error::key_type_mixed;
            } else if (type != LUA_TSTRING) {
                code = error::invalid_key_type;
            }
            if (code == error::none) {
                if (separator) {
                    out_ += ',';
                }
                separator = true;
                if (!array) {
                    std::size_t length = 0;
                    const char* key = lua_tolstring(L_, -2, &length);
                    append_escaped(out_, key, length);
                    out_ += ':';
                }
                // The value is at -1 and its key at -2; the key stays on the stack for the next
                // lua_next call.
                code = value(-1, depth);
            }
            if (code != error::none) {
                // Both the key and the value are still on the stack when an error arises, so both
                // are popped and the iteration stops.
                lua_pop(L_, 2);
                return code;
            }
            // Only the value is popped, because lua_next needs the key to find the following
            // entry.
            lua_pop(L_, 1);
        } while (lua_next(L_, index) != 0);
        out_ += array ? ']' : '}';
        return error::none;
    }

    lua_State* L_;
    std::string& out_;
};

constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// A scalar token ends at a comma, a closer or a blank.
constexpr bool ends_token(char c) {
    return c == ',' || c == ']' || c == '}' || is_blank(c);
}

// Encodes one code point as UTF-8; for example, 0xE9 becomes C3 A9 and 0x1F600 becomes F0 9F 98
// 80.
void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Parses a whole text into nested tables. Each finished value is pushed and then stored into the
// table being filled, and buffer_ is reused for numbers and escaped strings.
class decoder {
  public:
    decoder(lua_State* L, const char* data, std::size_t size) : L_(L), data_(data), size_(size) {}

    int document() {
        std::size_t pos = 0;
        while (pos < size_ && is_blank(data_[pos])) {
            ++pos;
        }
        // The top level must be an array or an object; a bare scalar such as 5 is refused as
        // invalid_text.
        if (pos >= size_ || (data_[pos] != '[' && data_[pos] != '{')) {
            return error::invalid_text;
        }
        const int code = container(pos, 0);
        if (code != error::none) {
            return code;
        }
        // Trailing blanks are allowed. The scan stops at a zero byte, so bytes after one are not
        // checked.
        for (; pos < size_ && data_[pos] != '\0'; ++pos) {
            if (!is_blank(data_[pos])) {
                // The finished table is dropped so that nothing is left pushed when this error is
                // returned.
                lua_pop(L_, 1);
                return error::json_decode_redundancy_chars;
            }
        }
        return error::none;
    }

  private:
    // Parses the container whose opener is at pos and pushes its table; pos ends after its
    // closer. On an error the stack is as it was.
    int container(std::size_t& pos, int depth) {
        // Each level needs room for its table plus a key and a value; past max_depth, or with no
        // stack room left, the text is refused with json_invalid_brackets.
        if (depth >= error::max_depth || !lua_checkstack(L_, 6)) {
            return error::json_invalid_brackets;
        }
        const int top = lua_gettop(L_);
        const int code = fill(pos, depth);
        if (code != error::none) {
            // Drops the partly filled table and any key still waiting, so a failed nested
            // container leaves its parent's stack as it was.
            lua_settop(L_, top);
        }
        return code;
    }

    int fill(std::size_t& pos, int depth) {
        const bool object = data_[pos] == '{';
        const char closer = object ? '}' : ']';
        lua_newtable(L_);
        const int table = lua_gettop(L_);
        bool ready = true;       // a value (or in an object a key) may start here
        bool want_key = object;  // an object's next string is a key
        bool have_key = false;   // a key waits on the stack for its value
        // The array position the next value goes to. It advances on each comma, so a null leaves a
        // hole: [1,null,3] fills keys 1 and 3 only.
        lua_Number index = 1;
        ++pos;
        while (pos < size_) {
            const char c = data_[pos];
            if (is_blank(c)) {
                ++pos;
                continue;
            }
            if (c == ':') {
                if (!object) {
                    return error::json_invalid_array;
                }
                // A colon is accepted only right after a key and before its value.
                if (!have_key || ready) {
                    return error::invalid_text;
                }
                ready = true;
                ++pos;
                continue;
            }
            if (c == ',') {
                if (object) {
                    // A key still waiting for a value is popped, so the stack holds only the table
                    // again.
                    if (have_key) {
                        lua_pop(L_, 1);
                        have_key = false;
                    }
                    want_key = true;
                } else {
                    index += 1;
                }
                ready = true;
                ++pos;
                continue;
            }
            // A closer of the other kind, as in [1}, is refused with json_invalid_string.
            if (c == ']' || c == '}') {
                if (c != closer) {
                    return error::json_invalid_string;
                }
                if (have_key) {
                    lua_pop(L_, 1);
                }
                ++pos;
                return error::none;
            }
            // After a value only a comma or a closer may follow, so two values in a row fail here.
            if (!ready) {
                return error::invalid_text;
            }
            int code = error::none;
            bool stored = true;
            if (c == '"') {
                code = string(pos);
                // A string in key position stays on the stack as the key, and a colon must come
                // next.
                if (code == error::none && want_key) {
                    want_key = false;
                    have_key = true;
                    ready = false;
                    continue;
                }
            } else if (want_key) {
                // Only a string names a member.
                return c == '[' || c == '{' ? error::json_invalid_array : error::invalid_text;
            } else if (c == '[' || c == '{') {
                code = container(pos, depth + 1);
            } else if (c == 't' || c == 'f' || c == 'n') {
                // null pushes nothing and clears stored, so that member or element is left out of
                // the table.
                code = literal(pos, stored);
            } else if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E') {
                // A token that starts with a digit, a sign or an exponent letter goes to strtod,
                // which decides whether it is a number.
                code = number(pos);
            } else {
                return error::invalid_text;
            }
            if (code != error::none) {
                return code;
            }
            ready = false;
            if (object) {
                if (stored) {
                    // The stack holds the table, then the key, then the value; rawset stores the
                    // pair and pops both, so a repeated key keeps its last value.
                    lua_rawset(L_, table);
                } else {
                    lua_pop(L_, 1);
                }
                have_key = false;
            } else if (stored) {
                // The index is pushed and then moved under the value, so rawset sees the key
                // before the value.
                lua_pushnumber(L_, index);
                lua_insert(L_, -2);
                lua_rawset(L_, table);
            }
        }
        // The text ended before this container's closer.
        return error::json_invalid_brackets;
    }

    // The token from pos to the next delimiter; false when the text ends first, inside a
    // container that is still open.
    bool token(std::size_t& pos, std::size_t& start) {
        start = pos;
        while (pos < size_ && !ends_token(data_[pos])) {
            ++pos;
        }
        // Reaching the end without a delimiter means the enclosing container never closed, because
        // the top level is always a container.
        return pos < size_;
    }

    int literal(std::size_t& pos, bool& stored) {
        std::size_t start = 0;
        if (!token(pos, start)) {
            return error::json_invalid_brackets;
        }
        const std::string_view text(data_ + start, pos - start);
        stored = true;
        if (text == "true" || text == "false") {
            lua_pushboolean(L_, text == "true" ? 1 : 0);
        } else if (text == "null") {
            stored = false;
        } else {
            return error::invalid_value_type;
        }
        return error::none;
    }

    int number(std::size_t& pos) {
        std::size_t start = 0;
        if (!token(pos, start)) {
            return error::json_invalid_brackets;
        }
        // The token is copied into buffer_ so strtod sees a terminated string and cannot read past
        // the token.
        buffer_.assign(data_ + start, pos - start);
        char* end = nullptr;
        const double value = std::strtod(buffer_.c_str(), &end);
        // Only a token in which strtod reads nothing at all fails; for example, "e5" gives
        // invalid_value_type.
        if (end == buffer_.c_str()) {
            return error::invalid_value_type;
        }
        lua_pushnumber(L_, value);
        return error::none;
    }

    // Four hexadecimal digits at pos; -1 when they are not there.
    long hex4(std::size_t pos, std::size_t end) const {
        // end is the closing quote, so the four digits must lie inside the string.
        if (end - pos < 4) {
            return -1;
        }
        long code = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const int digit = zu::detail::hex_digit(data_[pos + i]);
            if (digit < 0) {
                return -1;
            }
            code = code * 16 + digit;
        }
        return code;
    }

    int string(std::size_t& pos) {
        const std::size_t start = pos + 1;
        std::size_t end = start;
        bool escaped = false;
        // The first pass finds the closing quote. A backslash skips the next byte, so an escaped
        // quote does not end the string.
        for (;; ++end) {
            if (end >= size_) {
                return error::json_invalid_string;
            }
            const char c = data_[end];
            if (c == '"') {
                break;
            }
            if (c == '\\') {
                escaped = true;
                ++end;
            }
        }
        pos = end + 1;
        // Without escapes the bytes are pushed straight from the input, with no copy into buffer_.
        if (!escaped) {
            lua_pushlstring(L_, data_ + start, end - start);
            return error::none;
        }
        buffer_.clear();
        for (std::size_t i = start; i < end; ++i) {
            const char c = data_[i];
            if (c != '\\') {
                buffer_ += c;
                continue;
            }
            ++i;
            switch (data_[i]) {
                case '"':
                case '\\':
                case '/':
                    buffer_ += data_[i];
                    break;
                case 'b':
                    buffer_ += '\b';
                    break;
                case 'f':
                    buffer_ += '\f';
                    break;
                case 'n':
                    buffer_ += '\n';
                    break;
                case 'r':
                    buffer_ += '\r';
                    break;
                case 't':
                    buffer_ += '\t';
                    break;
                case 'u': {
                    long code = hex4(i + 1, end);
                    if (code < 0) {
                        return error::json_invalid_unicode_code;
                    }
                    // i now sits on the last hex digit, and the loop's increment moves past it.
                    i += 4;
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (end - i < 3 || data_[i + 1] != '\\' || data_[i + 2] != 'u') {
                            return error::json_invalid_unicode_code;
                        }
                        const long low = hex4(i + 3, end);
                        if (low < 0) {
                            return error::json_invalid_unicode_code;
                        }
                        // Skips the backslash, the u and the four digits of the second escape.
                        i += 6;
                        code = (code & 0x3FF) * 0x400 + (low & 0x3FF) + 0x10000;
                    }
                    append_utf8(buffer_, static_cast<std::uint32_t>(code));
                    break;
                }
                // Escapes outside the JSON set, such as \x, are refused.
                default:
                    return error::json_invalid_escape_sequence;
            }
        }
        lua_pushlstring(L_, buffer_.data(), buffer_.size());
        return error::none;
    }

    lua_State* L_;
    const char* data_;
    std::size_t size_;
    std::string buffer_;
};

}  // namespace

int encode(lua_State* L, int index, std::string& out) {
    // The stack top is restored on every path, so the encoder leaves nothing pushed.
    const int top = lua_gettop(L);
    const int code = encoder(L, out).value(index, 0);
    lua_settop(L, top);
    return code;
}

int decode(lua_State* L, const char* data, std::size_t size) {
    // Makes room for the top table and a key and value before the decoder runs.
    if (!lua_checkstack(L, 6)) {
        return error::invalid_text;
    }
    return decoder(L, data, size).document();
}

}  // namespace yop::encoding::json

namespace yop {
namespace {

// Selects a separate module_instance for the JSON module.
struct json_tag {};

int json_encode(lua_State* L) {
    // Encodes the argument at index 1 into the text that the helper supplies.
    return encode_table_method(
        L, [](lua_State* L, std::string& text) { return encoding::json::encode(L, 1, text); });
}

int json_decode(lua_State* L) {
    return decode_text_method(L, encoding::json::decode);
}

const ZULRT_METHOD kJsonMethods[] = {
    {"encode", json_encode, nullptr},
    {"decode", json_decode, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

// Binds "yop.encoding.json" to its encode and decode methods.
long register_json(ZULRT_ENV env) {
    return register_module(env, module_instance<json_tag>, "yop.encoding.json", kJsonMethods);
}

}  // namespace yop
