// Decodes arbitrary bytes as JSON and as bencoding in both dialects into Lua values: no crash,
// no read outside the input, nesting bounded. A value that decodes is encoded again (which may
// refuse it: decoders accept holes and key types that the encoders do not write).
#include <lua.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "utility/lua/yop_codec.h"

namespace {

struct state_close {
    void operator()(lua_State* L) const { lua_close(L); }
};

lua_State* fuzz_state() {
    static const std::unique_ptr<lua_State, state_close> state(luaL_newstate());
    return state.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace bencoding = yop::encoding::bencoding;
    lua_State* L = fuzz_state();
    // An exact-size copy, so that a read past the input is caught.
    const std::unique_ptr<char[]> bytes(new char[size == 0 ? 1 : size]);
    std::copy(data, data + size, bytes.get());

    if (yop::encoding::json::decode(L, bytes.get(), size) == 0) {
        std::string text;
        yop::encoding::json::encode(L, -1, text);
    }
    lua_settop(L, 0);
    for (const auto kind : {bencoding::dialect::standard, bencoding::dialect::typed}) {
        std::size_t pos = 0;
        if (bencoding::decode(L, bytes.get(), size, pos, kind) == 0) {
            if (pos > size) {
                __builtin_trap();
            }
            std::string text;
            bencoding::encode(L, -1, kind, text);
        }
        lua_settop(L, 0);
    }
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
