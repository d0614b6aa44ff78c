// The Lua method Ungzip of "Velmora.Marrowby.gzip" on arbitrary bytes, against zlib inflating
// the same raw deflate data (header and trailer skipped): a whole stream gives its bytes, a
// damaged or unfinished one -1, one that expands more than 50 times -2. Gzip of the same bytes
// comes back through Ungzip unchanged (as its ANSI bytes), unless it shrank more than 50 times.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fileext/gzip_codec.h"
#include "utility/text.h"
#include "zulrt.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct Lua {
    Lua() {
        env = ZULRT_GetEnv(nullptr);
        runtime = ZULRT_GetRuntime(env, nullptr);
        L = ZULRT_GetLuaState(runtime);
        CLuaMarrowbyGzip::Register(env);
        luaL_dostring(L, "gz = ZUGetObject('Velmora.Marrowby.gzip')");
    }
    ~Lua() {
        ZULRT_ReleaseRunTime(runtime);
        ZULRT_ReleaseEnv(env);
    }
    // gz:<method>(bytes, #bytes): the first result and the bytes (when there are two results).
    double Call(const char* method, const std::string& bytes, std::string& out) {
        lua_settop(L, 0);
        lua_getglobal(L, "gz");
        lua_getfield(L, -1, method);
        lua_pushvalue(L, 1);
        lua_pushlstring(L, bytes.data(), bytes.size());
        lua_pushnumber(L, static_cast<lua_Number>(bytes.size()));
        Check(lua_pcall(L, 3, LUA_MULTRET, 0) == 0);
        const int results = lua_gettop(L) - 1;
        Check(results == 1 || results == 2);
        const double first = lua_tonumber(L, 2);
        out.clear();
        if (results == 2) {
            std::size_t length = 0;
            const char* text = lua_tolstring(L, 3, &length);
            Check(text != nullptr);
            out.assign(text, length);
        }
        lua_settop(L, 0);
        return first;
    }
    ZULRT_ENV env = nullptr;
    ZULRT_RUNTIME runtime = nullptr;
    lua_State* L = nullptr;
};

// zlib on the deflate data between header and trailer, into room for 50 times the input and
// one byte more: the bytes and Z_STREAM_END, or what stopped it.
int Inflate(const std::string& member, std::string& out) {
    z_stream stream{};
    Check(inflateInit2(&stream, -15) == Z_OK);
    out.assign(50 * member.size() + 1, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()) + 10);
    stream.avail_in = static_cast<uInt>(member.size() - 18);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) {
        return 0;
    }
    static Lua lua;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string out;
    const double result = lua.Call("Ungzip", bytes, out);
    if (size < 18) {
        Check(result == GzipCodec::kZlibError && out.empty());
    } else {
        std::string expected;
        const int inflated = Inflate(bytes, expected);
        if (inflated == Z_STREAM_END && expected.size() <= 50 * size && !expected.empty()) {
            Check(result == static_cast<double>(expected.size()) && out == expected);
        } else if (inflated == Z_STREAM_END && expected.empty()) {
            Check(result == 0 && out.empty());
        } else if (expected.size() > 50 * size) {
            Check(result == GzipCodec::kOutputTooSmall && out.empty());
        } else {
            Check(result == GzipCodec::kZlibError && out.empty());
        }
    }

    // The input as UTF-8 text: what Gzip compresses (its ANSI bytes) comes back.
    std::string packed;
    const double packedLength = lua.Call("Gzip", bytes, packed);
    Check(packedLength > 0 && packedLength == static_cast<double>(packed.size()));
    std::wstring wide;
    zu::text::utf8_to_utf16(bytes.data(), bytes.size(), wide);
    std::string ansi;
    zu::text::utf16_to_ansi(wide.data(), wide.size(), ansi);
    std::string back;
    const double backLength = lua.Call("Ungzip", packed, back);
    if (ansi.empty()) {
        Check(backLength == 0 && back.empty());
    } else if (ansi.size() > 50 * packed.size()) {
        Check(backLength == GzipCodec::kOutputTooSmall && back.empty());
    } else {
        Check(backLength == static_cast<double>(ansi.size()) && back == ansi);
    }
    return 0;
}
