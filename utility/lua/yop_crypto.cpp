// "yop.crypto.md4", "sha1", "md5", "base64" and "aes": digests and HMACs in upper-case hex,
// base64 and AES in ECB with padding. Stateless.
#include <cstddef>
#include <string>

#include "utility/aes.h"
#include "utility/base64.h"
#include "utility/detail/ascii.h"
#include "utility/lua/yop_errors.h"
#include "utility/lua/yop_module.h"
#include "utility/md4.h"
#include "utility/md5.h"
#include "utility/sha1.h"

namespace yop {
namespace {

// Checks that the call has exactly `count` arguments, all strings; 0 or the error number.
int string_arguments(lua_State* L, int count) {
    // The count must match exactly, so an extra trailing argument such as a stray nil is refused
    // with arg_count before any type is checked.
    if (lua_gettop(L) != count) {
        return error::arg_count;
    }
    for (int i = 1; i <= count; ++i) {
        // lua_type is strict here: a number argument is refused with invalid_arg even though Lua
        // could convert it to a string.
        if (lua_type(L, i) != LUA_TSTRING) {
            return error::invalid_arg;
        }
    }
    return error::none;
}

std::string arg_bytes(lua_State* L, int index) {
    std::size_t size = 0;
    // The length comes from Lua rather than from a zero terminator, so embedded zero bytes reach
    // the digest or cipher intact.
    const char* data = lua_tolstring(L, index, &size);
    return std::string(data, size);
}

int push_hex(lua_State* L, const unsigned char* digest, std::size_t size) {
    std::string text;
    // append_hex writes two digits per byte, so a 16-byte MD5 digest becomes 32 characters and a
    // 20-byte SHA-1 digest becomes 40.
    zu::detail::append_hex(text, digest, size);
    lua_pushlstring(L, text.data(), text.size());
    return push_success(L);
}

// One digest family of the utility library.
template <class Context, std::size_t Size, void (*Init)(Context*),
          void (*Update)(Context*, const void*, std::size_t),
          void (*Final)(Context*, unsigned char*),
          void (*HmacInit)(Context*, const void*, std::size_t),
          void (*HmacFinal)(Context*, unsigned char*)>
struct digest {
    // The digest of the text, the empty text included (init and final alone).
    static int hash_string(lua_State* L) {
        const int code = string_arguments(L, 1);
        if (code != error::none) {
            return push_error(L, code);
        }
        const std::string text = arg_bytes(L, 1);
        // The context lives on this call's stack frame only, so separate calls share no hashing
        // state.
        Context context;
        Init(&context);
        Update(&context, text.data(), text.size());
        // Size is the family's digest-size template argument, so the buffer is exactly as large as
        // what Final writes.
        unsigned char out[Size];
        Final(&context, out);
        return push_hex(L, out, Size);
    }

    // The standard HMAC, also for an empty key or text: the keyed start refuses an empty key,
    // and one zero byte pads to the same key block.
    static int hmac_hash_string(lua_State* L) {
        const int code = string_arguments(L, 2);
        if (code != error::none) {
            return push_error(L, code);
        }
        std::string key = arg_bytes(L, 1);
        const std::string text = arg_bytes(L, 2);
        if (key.empty()) {
            key.assign(1, '\0');
        }
        Context context;
        // HmacInit takes the key (at least one byte after the substitution above), and Update then
        // feeds the message exactly as in the plain digest.
        HmacInit(&context, key.data(), key.size());
        Update(&context, text.data(), text.size());
        unsigned char out[Size];
        HmacFinal(&context, out);
        return push_hex(L, out, Size);
    }

    // Registration list that ends with an all-null entry; each digest family gets its own list
    // through its template instantiation.
    static constexpr ZULRT_METHOD methods[] = {
        {"hash_string", hash_string, nullptr},
        {"hmac_hash_string", hmac_hash_string, nullptr},
        {nullptr, nullptr, nullptr},
    };
};

using md4 = digest<zu::crypto::md4_context, zu::crypto::md4_digest_size, zu::crypto::md4_init,
                   zu::crypto::md4_update, zu::crypto::md4_final, zu::crypto::hmac_md4_init,
                   zu::crypto::hmac_md4_final>;
using md5 = digest<zu::crypto::md5_context, zu::crypto::md5_digest_size, zu::crypto::md5_init,
                   zu::crypto::md5_update, zu::crypto::md5_final, zu::crypto::hmac_md5_init,
                   zu::crypto::hmac_md5_final>;
using sha1 = digest<zu::crypto::sha1_context, zu::crypto::sha1_digest_size, zu::crypto::sha1_init,
                    zu::crypto::sha1_update, zu::crypto::sha1_final, zu::crypto::hmac_sha1_init,
                    zu::crypto::hmac_sha1_final>;

int base64_encode(lua_State* L) {
    const int code = string_arguments(L, 1);
    if (code != error::none) {
        return push_error(L, code);
    }
    const std::string bytes = arg_bytes(L, 1);
    std::string text;
    // An empty input skips the library call and yields an empty string with success, so only a
    // non-empty input can fail with base64_encode.
    if (!bytes.empty() && !zu::crypto::base64::encode_string(bytes, text)) {
        return push_error(L, error::base64_encode);
    }
    lua_pushlstring(L, text.data(), text.size());
    return push_success(L);
}

int base64_decode(lua_State* L) {
    const int code = string_arguments(L, 1);
    if (code != error::none) {
        return push_error(L, code);
    }
    const std::string text = arg_bytes(L, 1);
    std::string bytes;
    // Decoding follows the same rule: "" gives "" without calling the library, and malformed
    // non-empty text gives base64_decode.
    if (!text.empty() && !zu::crypto::base64::decode_string(text, bytes)) {
        return push_error(L, error::base64_decode);
    }
    lua_pushlstring(L, bytes.data(), bytes.size());
    return push_success(L);
}

// A character code written as a decimal string; a text that is no number reads as 0.
int base64_is_char(lua_State* L) {
    const int code = string_arguments(L, 1);
    if (code != error::none) {
        return push_error(L, code);
    }
    // Lua converts the string argument, so "65" becomes 65, and that number is tested as a
    // character code.
    const lua_Integer value = lua_tointeger(L, 1);
    lua_pushboolean(L, zu::crypto::base64::is_base64_char(static_cast<wchar_t>(value)) ? 1 : 0);
    return push_success(L);
}

// Both AES methods: key and text, a key of 16, 24 or 32 bytes.
template <bool Encrypt>
int aes_run(lua_State* L) {
    const int code = string_arguments(L, 2);
    if (code != error::none) {
        return push_error(L, code);
    }
    const std::string key = arg_bytes(L, 1);
    const std::string text = arg_bytes(L, 2);
    // This check runs before set_key so the error names the key length; 16, 24 and 32 bytes become
    // 128, 192 and 256 bits below.
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
        return push_error(L, error::aes_invalid_key_length);
    }
    // Only decryption needs whole blocks, because encryption pads. With AES's 16-byte block, a
    // 20-byte ciphertext is refused, while a plaintext of any length is accepted.
    if (!Encrypt && text.size() % zu::crypto::aes_block_size != 0) {
        return push_error(L, error::aes_invalid_decrypt_data_length);
    }
    zu::crypto::aes cipher;
    std::string out;
    if (cipher.set_key(reinterpret_cast<const unsigned char*>(key.data()),
                       static_cast<int>(key.size() * 8)) != 0) {
        return push_error(L, error::aes_invalid_key_length);
    }
    // Encrypt is a compile-time constant, so each instantiation calls only one direction; any
    // failure of that call is reported as invalid_text.
    const bool done =
        Encrypt ? cipher.encrypt_string(text, 0, out) : cipher.decrypt_string(text, 0, out);
    if (!done) {
        return push_error(L, error::invalid_text);
    }
    lua_pushlstring(L, out.data(), out.size());
    return push_success(L);
}

// The method list of "yop.crypto.base64", ended by an all-null entry.
const ZULRT_METHOD kBase64Methods[] = {
    {"encode", base64_encode, nullptr},
    {"decode", base64_decode, nullptr},
    {"is_base64_char", base64_is_char, nullptr},
    {nullptr, nullptr, nullptr},
};

const ZULRT_METHOD kAesMethods[] = {
    {"encrypt", aes_run<true>, nullptr},
    {"decrypt", aes_run<false>, nullptr},
    {nullptr, nullptr, nullptr},
};

// Distinct empty types, so that each module gets its own module_instance instantiation.
struct md4_tag {};
struct md5_tag {};
struct sha1_tag {};
struct base64_tag {};
struct aes_tag {};

}  // namespace

// Each register function binds a module name to its method list and returns whatever
// register_module returns.
long register_aes(ZULRT_ENV env) {
    return register_module(env, module_instance<aes_tag>, "yop.crypto.aes", kAesMethods);
}

long register_md5(ZULRT_ENV env) {
    return register_module(env, module_instance<md5_tag>, "yop.crypto.md5", md5::methods);
}

long register_base64(ZULRT_ENV env) {
    return register_module(env, module_instance<base64_tag>, "yop.crypto.base64", kBase64Methods);
}

long register_sha1(ZULRT_ENV env) {
    return register_module(env, module_instance<sha1_tag>, "yop.crypto.sha1", sha1::methods);
}

long register_md4(ZULRT_ENV env) {
    return register_module(env, module_instance<md4_tag>, "yop.crypto.md4", md4::methods);
}

}  // namespace yop
