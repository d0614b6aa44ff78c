// "yop.velmora.shub.encoding": packet framing over the binary records.
#include "utility/lua/yop_packet.h"

#include <cstdint>
#include <string>

#include "utility/aes.h"
#include "utility/http_message.h"
#include "utility/lua/yop_binary.h"
#include "utility/lua/yop_errors.h"
#include "utility/lua/yop_module.h"
#include "utility/lua/yop_zlib.h"
#include "utility/md5.h"

namespace yop::packet {
namespace {

// Reads the four bytes at `at` as one unsigned number in either byte order: the bytes 01 02 03 04
// give 0x01020304 big-endian and 0x04030201 little-endian. The caller makes sure at + 4 lies
// inside the string.
std::uint32_t get_u32(const std::string& bytes, std::size_t at, bool big_endian) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t shift = 8 * (big_endian ? 3 - i : i);
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << shift;
    }
    return value;
}

// Writes in the same layout get_u32 reads, so put_u32(b, at, get_u32(b, at, true), false) turns a
// big-endian field into a little-endian one, as encode does for the length.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value, bool big_endian) {
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t shift = 8 * (big_endian ? 3 - i : i);
        bytes[at + i] = static_cast<char>((value >> shift) & 0xFF);
    }
}

// The two-byte flag at kFlagOffset; callers have already made sure the packet holds kHeaderSize
// bytes, and only 0 and kCompressed get past them.
unsigned get_flag(const std::string& bytes, bool big_endian) {
    const auto first = static_cast<unsigned char>(bytes[kFlagOffset]);
    const auto second = static_cast<unsigned char>(bytes[kFlagOffset + 1]);
    return big_endian ? (first << 8) | second : first | (second << 8);
}

// The length field counts the bytes after the clear header.
void set_length(std::string& bytes, bool big_endian) {
    // Example: a 52-byte packet stores 40. It is rewritten after every step that changes the size.
    put_u32(bytes, kLengthOffset, static_cast<std::uint32_t>(bytes.size() - kClearSize),
            big_endian);
}

// AES-128 with the MD5 of the first 8 bytes, the first 12 bytes kept in clear.
bool run_cipher(std::string& bytes, bool encrypt) {
    // The key digest covers only bytes 0 to 7, which lie inside the 12 clear bytes, so decoding
    // can rebuild the same key before anything is decrypted.
    unsigned char key[zu::crypto::md5_digest_size];
    zu::crypto::md5_digest(bytes.data(), 8, key);
    zu::crypto::aes cipher;
    if (cipher.set_key(key, 128) != 0) {
        return false;
    }
    std::string out;
    // The first kClearSize bytes pass through unchanged; the rest may change size, which is why
    // each caller rewrites the length afterwards.
    const bool done = encrypt ? cipher.encrypt_string(bytes, kClearSize, out)
                              : cipher.decrypt_string(bytes, kClearSize, out);
    if (!done) {
        return false;
    }
    // bytes is replaced only when the cipher succeeded; on failure it keeps what it held.
    bytes.swap(out);
    return true;
}

// Where the flag's byte order comes from; false for a struct template of fewer than three
// members, which has no flag field of its own.
bool flag_byte_order(const binary::byte_orders& orders, bool& big_endian) {
    // A list template takes its flag little-endian; otherwise the flag follows the third member's
    // byte order.
    if (orders.top_is_list) {
        big_endian = false;
        return true;
    }
    big_endian = orders.third_big_endian;
    return orders.has_third_member;
}

}  // namespace

// Builds the record with the template, then in this order: rewrites the length little-endian,
// compresses the body after the 20-byte header when the flag asks for it, encrypts everything
// after the 12 clear bytes and puts HTTP headers in front. decode undoes these steps in reverse
// order.
int encode(lua_State* L, const std::string& name, int index, const packet_options& options,
           std::string& out) {
    std::string bytes;
    int code = binary::encode(L, name, index, bytes);
    if (code != error::none) {
        return code;
    }
    binary::byte_orders orders;
    bool flag_big_endian = false;
    // A record shorter than the header, an unknown template or a template with no flag field is
    // refused before any header field is read.
    if (bytes.size() < kHeaderSize || !binary::template_byte_orders(name, orders) ||
        !flag_byte_order(orders, flag_big_endian)) {
        return error::velmora_shub_encoding_encode_invalid_protocol_format;
    }
    // The length on the wire is always little-endian, whatever byte order the template wrote it
    // in.
    if (orders.top_big_endian) {
        put_u32(bytes, kLengthOffset, get_u32(bytes, kLengthOffset, true), false);
    }
    const unsigned flag = get_flag(bytes, flag_big_endian);
    if (flag != 0 && flag != kCompressed) {
        return error::velmora_shub_encoding_encode_invalid_compress_flag;
    }
    if (flag == kCompressed) {
        std::string body;
        code = zlib::compress(bytes.data() + kHeaderSize, bytes.size() - kHeaderSize, body);
        if (code != error::none) {
            return code;
        }
        // The 20-byte header stays; only the body after it is replaced by its compressed form.
        bytes.resize(kHeaderSize);
        bytes += body;
        set_length(bytes, false);
    }
    if (!options.no_encrypt) {
        if (!run_cipher(bytes, true)) {
            return error::velmora_shub_encoding_encode_encrypt;
        }
        set_length(bytes, false);
    }
    if (!options.no_http) {
        zu::win32::net::http_headers headers;
        // Content-Length is the size of the finished binary packet, taken before the header text
        // is inserted in front of it.
        zu::win32::net::set_header(headers, "Content-Length", std::to_string(bytes.size()));
        zu::win32::net::set_header(headers, "Content-Type", "application/octet-stream");
        zu::win32::net::set_header(headers, "Connection", "Close");
        bytes.insert(0, zu::win32::net::headers_to_text(headers));
    }
    out.swap(bytes);
    return error::none;
}

// Strips the HTTP block, checks the length, decrypts, decompresses, then hands the record to the
// template with its length field in the template's own byte order.
int decode(lua_State* L, const std::string& name, const char* data, std::size_t size,
           const packet_options& options) {
    std::string bytes(data, size);
    if (!options.no_http) {
        const std::size_t end = bytes.find("\r\n\r\n");
        // The block must end with a blank line and hold a space before it: "HTTP/1.1 200
        // OK\r\n\r\nDATA" passes, while a block with no space at all, where find gives npos, is
        // refused.
        if (end == std::string::npos || bytes.find(' ') > end) {
            return error::velmora_shub_encoding_decode_invalid_http_header;
        }
        bytes.erase(0, end + 4);
    }
    if (bytes.size() < kClearSize ||
        std::uint64_t{get_u32(bytes, kLengthOffset, false)} + kClearSize != bytes.size()) {
        return error::velmora_shub_encoding_decode_invalid_data_size;
    }
    binary::byte_orders orders;
    // The template is looked up before decryption, so an unknown name fails without running the
    // cipher.
    if (!binary::template_byte_orders(name, orders)) {
        return error::binary_decode_template_not_find;
    }
    bool flag_big_endian = false;
    if (!flag_byte_order(orders, flag_big_endian)) {
        return error::velmora_shub_encoding_encode_invalid_protocol_format;
    }
    if (!options.no_encrypt) {
        if (!run_cipher(bytes, false)) {
            return error::velmora_shub_encoding_decode_decrypt;
        }
        // Decryption can change the size, so the length is recomputed little-endian before the
        // header size is checked again.
        set_length(bytes, false);
    }
    // Only 12 bytes were checked so far; the flag at offset 16 needs the full 20-byte header.
    if (bytes.size() < kHeaderSize) {
        return error::velmora_shub_encoding_decode_invalid_data_size;
    }
    const unsigned flag = get_flag(bytes, flag_big_endian);
    if (flag != 0 && flag != kCompressed) {
        return error::velmora_shub_encoding_decode_invalid_compress_flag;
    }
    if (flag == kCompressed) {
        std::string body;
        const int code =
            zlib::decompress(bytes.data() + kHeaderSize, bytes.size() - kHeaderSize, body);
        if (code != error::none) {
            return code;
        }
        bytes.resize(kHeaderSize);
        bytes += body;
    }
    // binary::decode gets the length field in the template's byte order, matching the now
    // decompressed size.
    set_length(bytes, orders.top_big_endian);
    return binary::decode(L, name, bytes.data(), bytes.size());
}

namespace {

// The options table at index: only "no_http" and "no_encrypt", read as truth values.
int read_options(lua_State* L, int index, packet_options& options) {
    // No options table leaves both options false: HTTP headers and encryption are both used.
    if (lua_isnoneornil(L, index)) {
        return error::none;
    }
    if (lua_type(L, index) != LUA_TTABLE) {
        return error::invalid_arg;
    }
    lua_pushnil(L);
    // Every key must be "no_http" or "no_encrypt"; any other key, a number key included, stops the
    // walk with an error. A value counts as false only when it is nil or false.
    while (lua_next(L, index) != 0) {
        const bool flag = lua_toboolean(L, -1) != 0;
        const bool is_name = lua_type(L, -2) == LUA_TSTRING;
        const std::string key = is_name ? lua_tostring(L, -2) : std::string();
        // Pops only the value and keeps the key for lua_next; the error path pops the key as well
        // so the stack is back as it was.
        lua_pop(L, 1);
        if (key == "no_http") {
            options.no_http = flag;
        } else if (key == "no_encrypt") {
            options.no_encrypt = flag;
        } else {
            lua_pop(L, 1);
            return error::velmora_shub_encoding_invalid_opt_key;
        }
    }
    return error::none;
}

// The arguments of both methods: name, data of the given Lua type, options.
int read_arguments(lua_State* L, int data_type, packet_options& options) {
    // Two arguments without options or three with them; a third argument of nil is accepted as no
    // options.
    const int count = lua_gettop(L);
    if (count != 2 && count != 3) {
        return error::arg_count;
    }
    if (lua_type(L, 1) != LUA_TSTRING || lua_type(L, 2) != data_type) {
        return error::invalid_arg;
    }
    return read_options(L, 3, options);
}

// The table is argument 2; on success the packet bytes and 0 are returned.
int method_encode(lua_State* L) {
    packet_options options;
    int code = read_arguments(L, LUA_TTABLE, options);
    std::string out;
    if (code == error::none) {
        code = encode(L, lua_tostring(L, 1), 2, options, out);
    }
    if (code != error::none) {
        return push_error(L, code);
    }
    lua_pushlstring(L, out.data(), out.size());
    return push_success(L);
}

// decode pushes the table itself; push_success then adds 0 after it.
int method_decode(lua_State* L) {
    packet_options options;
    int code = read_arguments(L, LUA_TSTRING, options);
    if (code == error::none) {
        std::size_t size = 0;
        const char* data = lua_tolstring(L, 2, &size);
        code = decode(L, lua_tostring(L, 1), data, size, options);
    }
    if (code != error::none) {
        return push_error(L, code);
    }
    return push_success(L);
}

struct packet_tag {};

const ZULRT_METHOD kPacketMethods[] = {
    {"encode", method_encode, nullptr},
    {"decode", method_decode, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace
}  // namespace yop::packet

namespace yop {

long register_packet_encoding(ZULRT_ENV env) {
    return register_module(env, module_instance<packet::packet_tag>, "yop.velmora.shub.encoding",
                           packet::kPacketMethods);
}

}  // namespace yop
