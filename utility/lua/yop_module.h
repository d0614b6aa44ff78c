// What the yop modules share: their registration as global objects, the (nil, error number)
// result, and each module's register function in the order RegisterYopLuaObjects calls them.
// User-interface thread only.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <string>

#include "zulrt.h"

namespace yop {

// The state of a module: one byte that nothing reads; the tag makes one per module. Built on
// the first call, destroyed at exit.
template <class Tag>
void* module_instance(void*) {
    static char instance = 0;
    return &instance;
}

// Registers the global object `name` of class `name` + ".class". 3 for a null environment,
// otherwise the runtime's registration result.
long register_module(ZULRT_ENV env, ZULRT_GLOBAL_ACCESSOR accessor, const char* name,
                     const ZULRT_METHOD* methods);

// Pushes nil and the error number; returns 2, the count of results.
int push_error(lua_State* L, int code);
// Pushes 0 after the value already on the stack; returns 2.
int push_success(lua_State* L);

// The encode method of a text codec: its one argument, a table, encoded by `encode` (an error
// number of yop_errors.h); pushes the text and 0, or nil and the error number. Returns 2.
int encode_table_method(lua_State* L, int (*encode)(lua_State* L, std::string& text));
// The decode method of a text codec: its one argument, a text, decoded by `decode`, which
// pushes the value (nothing on an error); pushes 0 after it, or nil and the error number.
// Returns 2.
int decode_text_method(lua_State* L,
                       int (*decode)(lua_State* L, const char* data, std::size_t size));

long register_json(ZULRT_ENV env);
long register_bencoding(ZULRT_ENV env);
long register_binary(ZULRT_ENV env);
long register_local_disk(ZULRT_ENV env);
long register_zlib(ZULRT_ENV env);
long register_packet_encoding(ZULRT_ENV env);
long register_text_utf8(ZULRT_ENV env);
long register_text_gbk(ZULRT_ENV env);
long register_text_transcode(ZULRT_ENV env);
long register_aes(ZULRT_ENV env);
long register_md5(ZULRT_ENV env);
long register_base64(ZULRT_ENV env);
long register_sha1(ZULRT_ENV env);
long register_md4(ZULRT_ENV env);

}  // namespace yop
