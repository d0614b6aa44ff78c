/*
 * Registers the "zu." objects of the Lua environment: utility globals over paths, files, disks,
 * folders, URL and galdren links, peer ids, base64, processes and file versions, plus factories
 * whose create_instance makes config, HTTP, AES and MD5 objects. The utility methods read their
 * arguments from stack slot 2 on, leave slot 1 unread, and answer plain values, nil or false
 * rather than (result, error) pairs. AES and MD5 objects are heap objects handed to their Lua
 * userdata on creation and deleted by their __gc method. RegisterZuLuaObjects registers each
 * object class just before the factory that makes its objects.
 */
#include "utility/lua/zu_lua.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "luabridge/lua_registration.h"
#include "platform/win32.h"
#include "utility/aes.h"
#include "utility/base64.h"
#include "utility/detail/ascii.h"
#include "utility/filesystem.h"
#include "utility/lua/lua_args.h"
#include "utility/lua/lua_asyn_http.h"
#include "utility/lua/lua_config.h"
#include "utility/md5.h"
#include "utility/peerid.h"
#include "utility/url.h"
#include "utility/version_utility.h"

namespace {

using zu::lua::narrow_arg;
using zu::lua::push_size;
using zu::lua::push_wide;
using zu::lua::wide_arg;

namespace path_utility = zu::filesystem::path_utility;
namespace file_utility = zu::filesystem::file_utility;
namespace disk_utility = zu::filesystem::disk_utility;
namespace dir_utility = zu::filesystem::dir_utility;

// The state of a global object: one byte that nothing reads; the tag makes one per object.
template <class Tag>
void* global_instance(void*) {
    // A static local per template instance: every tag gets one byte whose address serves as the
    // object's state, and the same tag always gives the same address.
    static char instance = 0;
    return &instance;
}

// The registration result is dropped, and a null environment registers nothing.
void register_global(ZULRT_ENV env, LuaGlobalAccessor accessor, const char* object_name,
                     const char* class_name, const LuaMethodEntry* methods) {
    if (env == nullptr) {
        return;
    }
    RegisterLuaGlobalObject(env, {accessor, nullptr, object_name, class_name, methods, nullptr});
}

void register_class(ZULRT_ENV env, const char* class_name, const LuaMethodEntry* methods) {
    if (env == nullptr) {
        return;
    }
    RegisterLuaClass(env, class_name, methods);
}

int push_bool(lua_State* L, bool value) {
    lua_pushboolean(L, value ? 1 : 0);
    return 1;
}

int push_text(lua_State* L, const std::wstring& text) {
    push_wide(L, text);
    return 1;
}

int push_bytes(lua_State* L, const std::string& bytes) {
    lua_pushlstring(L, bytes.data(), bytes.size());
    return 1;
}

// Methods over one path argument.
template <std::wstring (*F)(const wchar_t*)>
int path_text(lua_State* L) {
    // The path comes from argument 2; the helper gets a pointer into a temporary that lives until
    // the end of the full expression, so the helper must not keep it.
    return push_text(L, F(wide_arg(L, 2).c_str()));
}
template <std::wstring (*F)()>
int no_arg_text(lua_State* L) {
    return push_text(L, F());
}
template <bool (*F)(const wchar_t*)>
int path_bool(lua_State* L) {
    return push_bool(L, F(wide_arg(L, 2).c_str()));
}
template <std::uint64_t (*F)(const wchar_t*)>
int path_size(lua_State* L) {
    // Sizes go to Lua through push_size as 64-bit counts.
    push_size(L, F(wide_arg(L, 2).c_str()));
    return 1;
}

// True when the path names an existing file that is not a folder, from its attributes alone
// (no wildcard search, unlike is_file).
bool is_file_exist(const wchar_t* path) {
    // A null or empty path is no file, without a call to the system.
    if (path == nullptr || *path == L'\0') {
        return false;
    }
    const DWORD attributes = GetFileAttributesW(path);
    // A failed lookup gives INVALID_FILE_ATTRIBUTES and so false, as does any folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

int utilization_ratio(lua_State* L) {
    // The ratio is pushed as a plain Lua number, unlike the size methods.
    lua_pushnumber(L, disk_utility::get_partition_utilization_ratio(wide_arg(L, 2).c_str()));
    return 1;
}

const LuaMethodEntry kPathMethods[] = {
    {"get_file_name", path_text<path_utility::get_file_name>, nullptr},
    {"get_file_main_name", path_text<path_utility::get_file_main_name>, nullptr},
    {"get_file_ext", path_text<path_utility::get_file_ext>, nullptr},
    {"get_path_root", path_text<path_utility::get_path_root>, nullptr},
    {"get_path_dir", path_text<path_utility::get_path_dir>, nullptr},
    {"get_upper_dir", path_text<path_utility::get_upper_dir>, nullptr},
    {"get_current_exe_path", no_arg_text<path_utility::get_current_exe_path>, nullptr},
    {"get_current_exe_dir", no_arg_text<path_utility::get_current_exe_dir>, nullptr},
    {"get_current_module_path", no_arg_text<path_utility::get_current_module_path>, nullptr},
    {"get_current_module_dir", no_arg_text<path_utility::get_current_module_dir>, nullptr},
    {"get_common_appdata_dir", no_arg_text<path_utility::get_common_appdata_dir>, nullptr},
    {"get_appdata_dir", no_arg_text<path_utility::get_appdata_dir>, nullptr},
    {"get_tmpdata_dir", no_arg_text<path_utility::get_tmpdata_dir>, nullptr},
    {nullptr, nullptr, nullptr},
};

const LuaMethodEntry kFileMethods[] = {
    {"is_file", path_bool<file_utility::is_file>, nullptr},
    {"is_file_exist", path_bool<is_file_exist>, nullptr},
    {"get_filesize", path_size<file_utility::get_filesize>, nullptr},
    {nullptr, nullptr, nullptr},
};

const LuaMethodEntry kDiskMethods[] = {
    {"get_partition_capacity", path_size<disk_utility::get_partition_capacity>, nullptr},
    {"get_free_partition_space", path_size<disk_utility::get_free_partition_space>, nullptr},
    {"get_partition_utilization_ratio", utilization_ratio, nullptr},
    {"get_disk_format", path_text<disk_utility::get_disk_format>, nullptr},
    {nullptr, nullptr, nullptr},
};

const LuaMethodEntry kDirMethods[] = {
    {"is_dir", path_bool<dir_utility::is_dir>, nullptr},
    {"is_empty_directory", path_bool<dir_utility::is_empty_directory>, nullptr},
    {"get_current_working_directory", no_arg_text<dir_utility::get_current_working_directory>,
     nullptr},
    {"set_current_working_directory", path_bool<dir_utility::set_current_working_directory>,
     nullptr},
    {"delete_dir", path_bool<dir_utility::delete_dir>, nullptr},
    {"delete_dir_tree", path_bool<dir_utility::delete_dir_tree>, nullptr},
    {"make_dir", path_bool<dir_utility::make_dir>, nullptr},
    {"make_dir_tree", path_bool<dir_utility::make_dir_tree>, nullptr},
    {nullptr, nullptr, nullptr},
};

// URL encoding and galdren links: narrow bytes as they stand.

int url_encode(lua_State* L) {
    const std::string text = narrow_arg(L, 2);
    // Without a third argument, nil included, the kept set is "-_.!~*'()"; a given third argument
    // replaces it entirely.
    const std::string kept = lua_isnoneornil(L, 3) ? "-_.!~*'()" : narrow_arg(L, 3);
    return push_bytes(L, zu::win32::net::url_encode(text.c_str(), kept.c_str()));
}

int url_decode(lua_State* L) {
    return push_bytes(L, zu::win32::net::url_decode(narrow_arg(L, 2).c_str()));
}

const LuaMethodEntry kUrlMethods[] = {
    {"url_encode", url_encode, nullptr},
    {"url_decode", url_decode, nullptr},
    {nullptr, nullptr, nullptr},
};

int is_galdren_url(lua_State* L) {
    return push_bool(L,
                     zu::product::velmora::galdren_url::is_galdren_url(narrow_arg(L, 2).c_str()));
}

int galdren_encode(lua_State* L) {
    return push_bytes(L, zu::product::velmora::galdren_url::encode(narrow_arg(L, 2).c_str()));
}

int galdren_decode(lua_State* L) {
    return push_bytes(L, zu::product::velmora::galdren_url::decode(narrow_arg(L, 2).c_str()));
}

const LuaMethodEntry kGaldrenMethods[] = {
    {"is_galdren_url", is_galdren_url, nullptr},
    {"encode", galdren_encode, nullptr},
    {"decode", galdren_decode, nullptr},
    {nullptr, nullptr, nullptr},
};

int acquire_peer_id(lua_State* L) {
    // lua_tointeger gives 0 for an argument that is no number, and the value is cut to 32 bits.
    const auto edition = static_cast<std::uint32_t>(lua_tointeger(L, 2));
    return push_bytes(L, acquire_peerid(edition, wide_arg(L, 3)));
}

const LuaMethodEntry kPeerIdMethods[] = {
    {"acquire_peerid", acquire_peer_id, nullptr},
    {nullptr, nullptr, nullptr},
};

// Base64 over bytes; nil for absent or failing input.

int base64_encode(lua_State* L) {
    std::string text;
    // Absent input and a failing encoder both give nil; argument 2 is read only when it is
    // present.
    if (lua_isnoneornil(L, 2) || !zu::crypto::base64::encode_string(narrow_arg(L, 2), text)) {
        lua_pushnil(L);
        return 1;
    }
    return push_bytes(L, text);
}

int base64_decode(lua_State* L) {
    std::string bytes;
    if (lua_isnoneornil(L, 2) || !zu::crypto::base64::decode_string(narrow_arg(L, 2), bytes)) {
        lua_pushnil(L);
        return 1;
    }
    return push_bytes(L, bytes);
}

int is_base64(lua_State* L) {
    // Tests one character given by its code, not a string; an argument that is no number is tested
    // as code 0.
    return push_bool(L,
                     zu::crypto::base64::is_base64_char(static_cast<wchar_t>(lua_tointeger(L, 2))));
}

const LuaMethodEntry kBase64Methods[] = {
    {"encode", base64_encode, nullptr},
    {"decode", base64_decode, nullptr},
    {"is_base64", is_base64, nullptr},
    {nullptr, nullptr, nullptr},
};

int is_process_exist(lua_State* L) {
    return push_bool(L, zu::win32::is_process_running(wide_arg(L, 2).c_str()));
}

const LuaMethodEntry kShellMethods[] = {
    {"is_process_exist", is_process_exist, nullptr},
    {nullptr, nullptr, nullptr},
};

int get_file_version(lua_State* L) {
    std::uint16_t parts[4] = {};
    // Always four results: the four version parts in order on success, four nils when they cannot
    // be read.
    if (!zu::win32::version_utility::get_file_version_numbers(wide_arg(L, 2).c_str(), parts[0],
                                                              parts[1], parts[2], parts[3])) {
        for (int i = 0; i < 4; ++i) {
            lua_pushnil(L);
        }
        return 4;
    }
    for (std::uint16_t part : parts) {
        lua_pushinteger(L, part);
    }
    return 4;
}

int compare_version(lua_State* L) {
    int result = 0;
    // One result: the comparison value from compare_version, or nil when it fails.
    if (!zu::win32::version_utility::compare_version(wide_arg(L, 2).c_str(), wide_arg(L, 3).c_str(),
                                                     result)) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushinteger(L, result);
    return 1;
}

const LuaMethodEntry kVersionMethods[] = {
    {"get_file_version", get_file_version, nullptr},
    {"compare_version", compare_version, nullptr},
    {nullptr, nullptr, nullptr},
};

// MD5: a one-pass digest in lower-case hexadecimal.

constexpr char kMd5Class[] = "zu.crypto.md5";

int md5_hash_string(lua_State* L) {
    // The object is checked to be an MD5 instance, but its state is not used: each call digests
    // its argument in one pass, so calls never accumulate.
    auto* context = LuaTestSelf<zu::crypto::md5_context>(L, kMd5Class);
    if (context == nullptr || lua_isnoneornil(L, 2)) {
        lua_pushnil(L);
        return 1;
    }
    const std::string data = narrow_arg(L, 2);
    unsigned char digest[zu::crypto::md5_digest_size];
    if (data.empty()) {
        // The one-pass digest writes nothing for empty data; that digest is a fresh state's.
        zu::crypto::md5_context empty;
        zu::crypto::md5_init(&empty);
        zu::crypto::md5_final(&empty, digest);
    } else {
        zu::crypto::md5_digest(data.data(), data.size(), digest);
    }
    std::string text;
    // The 16 digest bytes become 32 lower-case hexadecimal characters.
    zu::detail::append_hex(text, digest, sizeof digest, zu::detail::hex_lower);
    return push_bytes(L, text);
}

int md5_collect(lua_State* L) {
    // The userdata's pointer is cleared before the delete, so the Lua object no longer refers to
    // the freed context.
    if (auto* context = LuaTestSelf<zu::crypto::md5_context>(L, kMd5Class)) {
        *static_cast<void**>(lua_touserdata(L, 1)) = nullptr;
        delete context;
    }
    return 0;
}

const LuaMethodEntry kMd5Methods[] = {
    {"hash_string", md5_hash_string, nullptr},
    {"__gc", md5_collect, nullptr},
    {nullptr, nullptr, nullptr},
};

int md5_create_instance(lua_State* L) {
    // An allocation failure leaves a null context, which is still pushed; md5_init runs only on a
    // real one.
    std::unique_ptr<zu::crypto::md5_context> context(new (std::nothrow) zu::crypto::md5_context);
    if (context) {
        zu::crypto::md5_init(context.get());
    }
    // A result of 0 means the Lua object now holds the context, so the unique_ptr lets it go;
    // otherwise the context is freed on return. Either way one value is reported.
    if (ZULRT_PushZUObject(L, kMd5Class, context.get()) == 0) {
        context.release();
    }
    return 1;
}

// AES with a plain prefix.

constexpr char kAesClass[] = "zu.crypto.aes";

int aes_set_key(lua_State* L) {
    auto* cipher = LuaTestSelf<zu::crypto::aes>(L, kAesClass);
    if (cipher == nullptr || lua_isnoneornil(L, 2)) {
        // Every path of set_key returns no values to the script.
        return 0;
    }
    const std::string key = narrow_arg(L, 2);
    // bits is the key size: 128 needs at least 16 bytes of key text, so a 10-byte key is refused,
    // as is a size of 0 or below.
    const lua_Integer bits = lua_tointeger(L, 3);
    // A key text shorter than the size asks for is refused: only its own bytes are read.
    if (bits <= 0 || static_cast<std::size_t>(bits / 8) > key.size()) {
        return 0;
    }
    cipher->set_key(reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(bits));
    return 0;
}

template <bool Encrypt>
int aes_run(lua_State* L) {
    auto* cipher = LuaTestSelf<zu::crypto::aes>(L, kAesClass);
    if (cipher == nullptr || lua_isnoneornil(L, 2)) {
        lua_pushnil(L);
        return 1;
    }
    const std::string data = narrow_arg(L, 2);
    // The prefix is the count of leading bytes kept in clear; a negative prefix gives nil without
    // calling the cipher.
    const lua_Integer prefix = lua_tointeger(L, 3);
    std::string output;
    const bool done =
        prefix >= 0 &&
        (Encrypt ? cipher->encrypt_string(data, static_cast<std::size_t>(prefix), output)
                 : cipher->decrypt_string(data, static_cast<std::size_t>(prefix), output));
    if (!done) {
        lua_pushnil(L);
        return 1;
    }
    return push_bytes(L, output);
}

int aes_collect(lua_State* L) {
    // Clears the userdata's pointer before the delete, as md5_collect does.
    if (auto* cipher = LuaTestSelf<zu::crypto::aes>(L, kAesClass)) {
        *static_cast<void**>(lua_touserdata(L, 1)) = nullptr;
        delete cipher;
    }
    return 0;
}

const LuaMethodEntry kAesMethods[] = {
    {"set_key", aes_set_key, nullptr},    {"encrypt", aes_run<true>, nullptr},
    {"decrypt", aes_run<false>, nullptr}, {"__gc", aes_collect, nullptr},
    {nullptr, nullptr, nullptr},
};

int aes_create_instance(lua_State* L) {
    // Creation follows md5_create_instance without an init step: a 0 result hands the cipher to
    // the Lua object.
    std::unique_ptr<zu::crypto::aes> cipher(new (std::nothrow) zu::crypto::aes());
    if (ZULRT_PushZUObject(L, kAesClass, cipher.get()) == 0) {
        cipher.release();
    }
    return 1;
}

// Factories.

template <lua_CFunction Create>
constexpr LuaMethodEntry kFactory[] = {
    {"create_instance", Create, nullptr},
    {nullptr, nullptr, nullptr},
};

// The tags stay incomplete; each one only selects its own global_instance, and kFactory likewise
// gives each create function its own one-method table.
struct config_factory_tag;
struct dir_tag;
struct disk_tag;
struct file_tag;
struct path_tag;
struct peerid_tag;
struct galdren_tag;
struct http_factory_tag;
struct http_file_factory_tag;
struct version_tag;
struct shell_tag;
struct aes_factory_tag;
struct base64_tag;
struct md5_factory_tag;
struct url_tag;

}  // namespace

void RegisterZuLuaObjects(ZULRT_ENV env) {
    // A null environment registers nothing; each step below also checks it.
    if (env == nullptr) {
        return;
    }
    register_class(env, zu::lua::kConfigClass, zu::lua::kConfigMethods);
    register_global(env, global_instance<config_factory_tag>, "zu.config.config.factory",
                    "zu.config.config.factory.class", kFactory<zu::lua::config_create_instance>);
    register_global(env, global_instance<dir_tag>, "zu.filesystem.dir_utility",
                    "zu.filesystem.dir_utility.class", kDirMethods);
    register_global(env, global_instance<disk_tag>, "zu.filesystem.disk_utility",
                    "zu.filesystem.disk_utility.class", kDiskMethods);
    register_global(env, global_instance<file_tag>, "zu.filesystem.file_utility",
                    "zu.filesystem.file_utility.class", kFileMethods);
    // The path utilities answer under two names through one accessor: one instance.
    register_global(env, global_instance<path_tag>, "zu.filesystem.path_utility",
                    "zu.filesystem.path_utility.class", kPathMethods);
    register_global(env, global_instance<path_tag>, "zu.pathsystem.path_utility",
                    "zu.pathsystem.path_utility.class", kPathMethods);
    register_global(env, global_instance<peerid_tag>, "zu.product.velmora.peerid",
                    "zu.product.velmora.peerid.class", kPeerIdMethods);
    register_global(env, global_instance<galdren_tag>, "zu.product.velmora.galdren_url",
                    "zu.product.velmora.galdren_url.class", kGaldrenMethods);
    register_class(env, zu::lua::kAsynHttpClass, zu::lua::kAsynHttpMethods);
    register_global(env, global_instance<http_factory_tag>, "zu.win32.net.asyn_http.factory",
                    "zu.win32.net.asyn_http.factory.class",
                    kFactory<zu::lua::asyn_http_create_instance>);
    register_class(env, zu::lua::kAsynHttpFileClass, zu::lua::kAsynHttpFileMethods);
    register_global(env, global_instance<http_file_factory_tag>,
                    "zu.win32.net.asyn_http_file.factory",
                    "zu.win32.net.asyn_http_file.factory.class",
                    kFactory<zu::lua::asyn_http_file_create_instance>);
    register_global(env, global_instance<version_tag>, "zu.win32.version_utility",
                    "zu.win32.version_utility.class", kVersionMethods);
    register_global(env, global_instance<shell_tag>, "zu.win32.shell_utility",
                    "zu.win32.shell_utility.class", kShellMethods);
    // kAesClass and kMd5Class are the same names the create functions push their objects with, so
    // their methods and __gc apply to those objects.
    register_class(env, kAesClass, kAesMethods);
    register_global(env, global_instance<aes_factory_tag>, "zu.crypto.aes.factory",
                    "zu.crypto.aes.factory.class", kFactory<aes_create_instance>);
    register_global(env, global_instance<base64_tag>, "zu.crypto.base64", "zu.crypto.base64.class",
                    kBase64Methods);
    register_class(env, kMd5Class, kMd5Methods);
    register_global(env, global_instance<md5_factory_tag>, "zu.crypto.md5.factory",
                    "zu.crypto.md5.factory.class", kFactory<md5_create_instance>);
    register_global(env, global_instance<url_tag>, "zu.win32.net.url_utility",
                    "zu.win32.net.url_utility.class", kUrlMethods);
}
