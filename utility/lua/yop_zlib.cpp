// "yop.compress.zlib" over compress2 and uncompress.
#include "utility/lua/yop_zlib.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "utility/lua/yop_errors.h"
#include "utility/lua/yop_module.h"

namespace yop::zlib {
namespace {

std::atomic<std::size_t> g_max_output{kDefaultMaxOutput};

// At most this many tries, each with twice the buffer of the one before.
constexpr int kMaxAttempts = 1024;

// Sizes the buffer; false when the memory cannot be had.
bool resize(std::string& buffer, std::size_t size) {
    try {
        buffer.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

}  // namespace

std::size_t max_output() { return g_max_output.load(); }
void set_max_output(std::size_t bytes) { g_max_output.store(bytes); }

int compress(const char* data, std::size_t size, std::string& out) {
    const uLong bound = compressBound(static_cast<uLong>(size));
    std::string buffer;
    if (!resize(buffer, 2 * static_cast<std::size_t>(bound))) {
        return error::no_memory;
    }
    uLongf produced = static_cast<uLongf>(buffer.size());
    if (compress2(reinterpret_cast<Bytef*>(buffer.data()), &produced,
                  reinterpret_cast<const Bytef*>(data), static_cast<uLong>(size),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
        return error::zlib_compress;
    }
    buffer.resize(produced);
    out.swap(buffer);
    return error::none;
}

int decompress(const char* data, std::size_t size, std::string& out) {
    if (size == 0) {
        return error::zlib_decompress;
    }
    const std::size_t cap = std::max<std::size_t>(max_output(), 1);
    std::size_t capacity = size <= cap / 3 ? 3 * size : cap;
    std::string buffer;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        if (!resize(buffer, capacity)) {
            return error::no_memory;
        }
        uLongf produced = static_cast<uLongf>(buffer.size());
        const int result =
            uncompress(reinterpret_cast<Bytef*>(buffer.data()), &produced,
                       reinterpret_cast<const Bytef*>(data), static_cast<uLong>(size));
        if (result == Z_OK) {
            buffer.resize(produced);
            out.swap(buffer);
            return error::none;
        }
        // A stream that needs more room than the cap allows is refused, not grown without end.
        if (result != Z_BUF_ERROR || capacity >= cap) {
            return error::zlib_decompress;
        }
        capacity = capacity <= cap / 2 ? 2 * capacity : cap;
    }
    return error::zlib_decompress;
}

namespace {

// The one string argument, or an error number.
int bytes_argument(lua_State* L, const char*& data, std::size_t& size) {
    if (lua_gettop(L) != 1) {
        return error::arg_count;
    }
    if (lua_type(L, 1) != LUA_TSTRING) {
        return error::invalid_arg;
    }
    data = lua_tolstring(L, 1, &size);
    return error::none;
}

template <int (*Routine)(const char*, std::size_t, std::string&)>
int lua_routine(lua_State* L) {
    const char* data = nullptr;
    std::size_t size = 0;
    int code = bytes_argument(L, data, size);
    std::string out;
    if (code == error::none) {
        code = Routine(data, size, out);
    }
    if (code != error::none) {
        return push_error(L, code);
    }
    lua_pushlstring(L, out.data(), out.size());
    return push_success(L);
}

struct zlib_tag {};

const ZULRT_METHOD kZlibMethods[] = {
    {"compress", lua_routine<compress>, nullptr},
    {"decompress", lua_routine<decompress>, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace
}  // namespace yop::zlib

namespace yop {

long register_zlib(ZULRT_ENV env) {
    return register_module(env, module_instance<zlib::zlib_tag>, "yop.compress.zlib",
                           zlib::kZlibMethods);
}

}  // namespace yop
