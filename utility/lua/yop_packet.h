// The packets of "yop.velmora.shub.encoding": a binary record (yop_binary.h) with a fixed
// header, an optional zlib body, AES-128 after the first 12 bytes and an optional HTTP header
// block. The AES key is the MD5 of the packet's first 8 bytes, which travel in clear: it keeps
// the format the query service speaks and protects nothing, so a decoded packet is
// unauthenticated outside data. Thread of the Lua state only.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <string>

namespace yop::packet {

struct packet_options {
    bool no_http = false;
    bool no_encrypt = false;
};

// Smallest record that is a packet, and the offsets of its header fields.
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kLengthOffset = 8;
inline constexpr std::size_t kClearSize = 12;
inline constexpr std::size_t kFlagOffset = 16;
inline constexpr unsigned kCompressed = 256;

// The packet of the table at index written with the named template (replaces out).
int encode(lua_State* L, const std::string& name, int index, const packet_options& options,
           std::string& out);
// Takes a packet apart and pushes the table the named template reads from it; nothing is
// pushed on an error.
int decode(lua_State* L, const std::string& name, const char* data, std::size_t size,
           const packet_options& options);

}  // namespace yop::packet
