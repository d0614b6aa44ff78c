// "yop.compress.zlib" over compress2 and uncompress.
#include "utility/lua/yop_zlib.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "utility/lua/yop_errors.h"
#include "utility/lua/yop_module.h"

namespace yop::zlib {
namespace {

std::atomic<std::size_t> g_max_output{kDefaultMaxOutput};

// At most this many rounds, each with twice the buffer of the one before.
constexpr int kMaxAttempts = 1024;

}  // namespace

std::size_t max_output() {
    return g_max_output.load();
}
void set_max_output(std::size_t bytes) {
    g_max_output.store(bytes);
}

int compress(const char* data, std::size_t size, std::string& out) {
    // Twice the bound, so the buffer never has to grow; left uninitialised, as zlib writes it.
    const std::size_t capacity =
        2 * static_cast<std::size_t>(compressBound(static_cast<uLong>(size)));
    const std::unique_ptr<Bytef[]> buffer(new (std::nothrow) Bytef[capacity]);
    if (buffer == nullptr) {
        return error::no_memory;
    }
    uLongf produced = static_cast<uLongf>(capacity);
    if (compress2(buffer.get(), &produced, reinterpret_cast<const Bytef*>(data),
                  static_cast<uLong>(size), Z_DEFAULT_COMPRESSION) != Z_OK) {
        return error::zlib_compress;
    }
    try {
        out.assign(reinterpret_cast<const char*>(buffer.get()), produced);
    } catch (const std::bad_alloc&) {
        return error::no_memory;
    }
    return error::none;
}

int decompress(const char* data, std::size_t size, std::string& out) {
    if (size == 0) {
        return error::zlib_decompress;
    }
    // One inflate pass into a buffer that starts at three times the input and doubles when
    // full, up to the cap: the result of retrying uncompress with a doubled buffer, without
    // starting the stream over each time.
    const std::size_t cap = std::max<std::size_t>(max_output(), 1);
    std::size_t capacity = size <= cap / 3 ? 3 * size : cap;
    std::unique_ptr<Bytef[]> buffer(new (std::nothrow) Bytef[capacity]);
    if (buffer == nullptr) {
        return error::no_memory;
    }
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return error::no_memory;
    }
    const std::unique_ptr<z_stream, int (*)(z_streamp)> owner(&stream, inflateEnd);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uInt>(size);
    std::size_t produced = 0;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        stream.next_out = buffer.get() + produced;
        stream.avail_out = static_cast<uInt>(capacity - produced);
        const int result = inflate(&stream, Z_NO_FLUSH);
        produced = capacity - stream.avail_out;
        if (result == Z_STREAM_END) {
            try {
                out.assign(reinterpret_cast<const char*>(buffer.get()), produced);
            } catch (const std::bad_alloc&) {
                return error::no_memory;
            }
            return error::none;
        }
        // More output needs room; anything else (a damaged or cut stream) is refused, and so is
        // a stream that needs more room than the cap allows.
        const bool full = (result == Z_OK || result == Z_BUF_ERROR) && stream.avail_out == 0;
        if (!full || capacity >= cap) {
            return error::zlib_decompress;
        }
        const std::size_t grown = capacity <= cap / 2 ? 2 * capacity : cap;
        std::unique_ptr<Bytef[]> larger(new (std::nothrow) Bytef[grown]);
        if (larger == nullptr) {
            return error::no_memory;
        }
        std::memcpy(larger.get(), buffer.get(), produced);
        buffer = std::move(larger);
        capacity = grown;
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
