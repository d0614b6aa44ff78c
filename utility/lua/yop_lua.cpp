/*
 * Prepares the Lua environment. It runs a fixed utility chunk, then a generated chunk that
 * publishes the error codes and the profiles folder, and then registers each native module. The
 * shared helpers return Lua results as (nil, code) on failure or (value, 0) on success.
 * encode_table_method and decode_text_method wrap a codec function with the argument checks for
 * that convention.
 */
#include "utility/lua/yop_lua.h"

#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>

#include "utility/filesystem.h"
#include "utility/lua/yop_errors.h"
#include "utility/lua/yop_module.h"
#include "utility/lua/yop_utility_chunk.h"
#include "utility/text.h"

namespace yop {
namespace {

// Lets unique_chunk release the chunk when it leaves scope, so a chunk that has run is still
// freed.
struct chunk_release {
    void operator()(ZULRT_CHUNK chunk) const { ZULRT_ReleaseChunk(chunk); }
};
using unique_chunk = std::unique_ptr<std::remove_pointer_t<ZULRT_CHUNK>, chunk_release>;

// Compiles and runs a chunk of Lua text; one that cannot be created is skipped, errors while
// it runs are reported by the runtime.
void run_chunk(ZULRT_RUNTIME runtime, const wchar_t* name, const std::string& text) {
    if (runtime == nullptr) {
        return;
    }
    ZULRT_CHUNK raw = nullptr;
    // A nonzero status and a null chunk both count as failure, so nothing is run or released.
    if (ZULRT_CreateChunk(name, text.data(), static_cast<long>(text.size()), &raw) != 0 ||
        raw == nullptr) {
        return;
    }
    const unique_chunk chunk(raw);
    ZULRT_RunChunk(runtime, chunk.get());
}

// The error table and the profiles folder: a provider object's folder when there is one,
// else the fallback. The folder is published under both its literal name and the namespace.
std::string error_chunk_text() {
    std::string text = "yop.error_code = {} ";
    // Each table entry with name n and code c adds "yop.error_code.n = c " to the text.
    for (std::size_t i = 0; i < error::error_table_size; ++i) {
        text += "yop.error_code.";
        text += error::error_table[i].name;
        text += " = ";
        text += std::to_string(error::error_table[i].code);
        text += ' ';
    }
    text +=
        " local profiles local provider = ZUGetObject('Velmora.Galdren.Path') if provider then "
        "profiles = provider:GetProfilesPath() end ";
    // The provider's folder wins; the fallback is spliced in as a quoted Lua literal, so
    // backslashes or quotes in it cannot break the chunk.
    text += " local profiles_path = profiles or " + lua_quoted(fallback_profiles_path()) + " ";
    text += " ZUSetGlobal('yop.error_code', yop.error_code) ";
    text += " ZUSetGlobal('yop.profiles_path', profiles_path) ";
    // rawset stores the field on the yop table directly, bypassing any metamethods on it.
    text += " rawset(yop, 'profiles_path', profiles_path) ";
    return text;
}

}  // namespace

std::string lua_quoted(const std::string& bytes) {
    std::string out = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            // The longest escape, "\255", takes four characters plus the terminator, so eight
            // bytes suffice.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03u", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string fallback_profiles_path() {
    const std::wstring folder = zu::filesystem::path_utility::get_common_appdata_dir();
    // Returning here keeps utf8.back() below from running on an empty string.
    if (folder.empty()) {
        return std::string();
    }
    std::string utf8;
    zu::text::utf16_to_utf8(folder.data(), folder.size(), utf8);
    for (char& c : utf8) {
        if (c == '\\') {
            c = '/';
        }
    }
    // For example, C:\ProgramData becomes C:/ProgramData/YOP/.
    if (utf8.back() != '/') {
        utf8 += '/';
    }
    return utf8 + "YOP/";
}

long register_module(ZULRT_ENV env, ZULRT_GLOBAL_ACCESSOR accessor, const char* name,
                     const ZULRT_METHOD* methods) {
    // Returns 3 on a null environment, the same code register_local_disk returns.
    if (env == nullptr) {
        return 3;
    }
    const std::string class_name = std::string(name) + ".class";
    return ZULRT_RegisterGlobalObj(env,
                                   {accessor, nullptr, name, class_name.c_str(), methods, nullptr});
}

int push_error(lua_State* L, int code) {
    lua_pushnil(L);
    lua_pushnumber(L, code);
    return 2;
}

// Pushes only the 0, so the caller must already have pushed the value, making the two results
// (value, 0).
int push_success(lua_State* L) {
    lua_pushnumber(L, error::none);
    return 2;
}

int encode_table_method(lua_State* L, int (*encode)(lua_State* L, std::string& text)) {
    if (lua_gettop(L) != 1) {
        return push_error(L, error::arg_count);
    }
    if (lua_type(L, 1) != LUA_TTABLE) {
        return push_error(L, error::invalid_arg);
    }
    std::string text;
    // On failure encode is expected to have pushed nothing, since push_error then adds its own two
    // values.
    const int code = encode(L, text);
    if (code != error::none) {
        return push_error(L, code);
    }
    lua_pushlstring(L, text.data(), text.size());
    return push_success(L);
}

int decode_text_method(lua_State* L,
                       int (*decode)(lua_State* L, const char* data, std::size_t size)) {
    if (lua_gettop(L) != 1) {
        return push_error(L, error::arg_count);
    }
    if (lua_type(L, 1) != LUA_TSTRING) {
        return push_error(L, error::invalid_arg);
    }
    std::size_t size = 0;
    const char* data = lua_tolstring(L, 1, &size);
    // On success decode must leave exactly its one result on the stack, because push_success adds
    // only the code after it.
    const int code = decode(L, data, size);
    if (code != error::none) {
        return push_error(L, code);
    }
    return push_success(L);
}

}  // namespace yop

void RegisterYopLuaObjects(ZULRT_ENV env, ZULRT_RUNTIME runtime) {
    // The utility chunk runs before the error chunk, and both run before any module is registered.
    yop::run_chunk(runtime, L"yop.lua.utility.implement", yop::kUtilityChunk);
    yop::run_chunk(runtime, L"yop.error_code.implement", yop::error_chunk_text());
    yop::register_json(env);
    yop::register_bencoding(env);
    yop::register_binary(env);
    yop::register_local_disk(env);
    yop::register_zlib(env);
    yop::register_packet_encoding(env);
    yop::register_text_utf8(env);
    yop::register_text_gbk(env);
    yop::register_text_transcode(env);
    yop::register_aes(env);
    yop::register_md5(env);
    yop::register_base64(env);
    yop::register_sha1(env);
    yop::register_md4(env);
}
