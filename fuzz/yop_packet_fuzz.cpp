// Reads arbitrary bytes as binary records of a few templates, as packets (with and without the
// HTTP block and encryption) and as zlib streams: no crash, no read outside the input, and the
// decompression cap holds.
#include <lua.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "utility/lua/yop_binary.h"
#include "utility/lua/yop_packet.h"
#include "utility/lua/yop_zlib.h"

namespace {

struct state_close {
    void operator()(lua_State* L) const { lua_close(L); }
};

constexpr std::size_t kOutputCap = std::size_t{1} << 20;

constexpr const char* kTemplates[] = {
    // A packet layout.
    ("return {type = 'struct', name = 'p', opt = {no_struct_size = true}, member = {"
     "{type = 'uint32', name = 'a'}, {type = 'uint32', name = 'b'}, {type = 'uint32', name = "
     "'len'},"
     "{type = 'uint32', name = 'c'}, {type = 'uint16', name = 'flag'}, {type = 'sint16', name = "
     "'d'},"
     "{type = 'string', name = 's', opt = {hex = true}},"
     "{type = 'list', name = 'l', opt = {max_size = 64}, item = {type = 'uint32', name = 'ip',"
     " opt = {ipv4 = true}}}}}"),
    // Big-endian nesting with sizes, fixed-length strings and 64-bit numbers.
    ("return {type = 'struct', name = 't', opt = {all_big_endian = true, max_size = 65536}, member "
     "="
     "{{type = 'sint64', name = 'n'}, {type = 'string', name = 'k', opt = {assume_length = 3}},"
     "{type = 'list', name = 'rows', opt = {max_size = 256}, item = {type = 'struct', name = 'r',"
     " member = {{type = 'uint64', name = 'u'}, {type = 'string', name = 'v'}}}}}}"),
    // A list of lists.
    ("return {type = 'list', name = 'outer', opt = {max_size = 128}, item = {type = 'list',"
     " name = 'inner', opt = {max_size = 128}, item = {type = 'sint8', name = 'x'}}}"),
};

lua_State* fuzz_state() {
    static const std::unique_ptr<lua_State, state_close> state([] {
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        for (std::size_t i = 0; i < std::size(kTemplates); ++i) {
            if (luaL_dostring(L, kTemplates[i]) != 0 ||
                yop::binary::register_template(L, "fuzz" + std::to_string(i), -1) != 0) {
                __builtin_trap();
            }
            lua_settop(L, 0);
        }
        yop::zlib::set_max_output(kOutputCap);
        return L;
    }());
    return state.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lua_State* L = fuzz_state();
    if (size == 0) {
        return 0;
    }
    // The first byte picks the template and options; an exact-size copy of the rest catches a
    // read past the input.
    const std::uint8_t choice = data[0];
    const std::size_t length = size - 1;
    const std::unique_ptr<char[]> bytes(new char[length == 0 ? 1 : length]);
    std::copy(data + 1, data + size, bytes.get());
    const std::string name = "fuzz" + std::to_string(choice % std::size(kTemplates));

    yop::binary::decode(L, name, bytes.get(), length);
    lua_settop(L, 0);

    yop::packet::packet_options options;
    options.no_http = (choice & 0x10) != 0;
    options.no_encrypt = (choice & 0x20) != 0;
    yop::packet::decode(L, "fuzz0", bytes.get(), length, options);
    lua_settop(L, 0);

    std::string out;
    if (yop::zlib::decompress(bytes.get(), length, out) == 0 && out.size() > kOutputCap) {
        __builtin_trap();
    }
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
