// Whole-buffer zlib compression for "yop.compress.zlib" and the packet layer. Any thread; the
// output cap is process-wide.
#pragma once

#include <cstddef>
#include <string>

namespace yop::zlib {

// The most bytes a decompression may produce unless set otherwise: 64 MiB.
inline constexpr std::size_t kDefaultMaxOutput = std::size_t{64} << 20;

// Compresses at zlib's default level into out (replaced). 0, 27000040 when the buffer cannot be
// had, or 27000102.
int compress(const char* data, std::size_t size, std::string& out);
// Decompresses a zlib stream into out (replaced), growing the buffer from three times the input
// up to the cap. Bytes after the end of the stream are ignored. 0, 27000103 for input that is no
// whole stream or that would pass the cap, or 27000040 when the buffer cannot be had.
int decompress(const char* data, std::size_t size, std::string& out);

// The cap on what one decompression may produce; the setting starts at kDefaultMaxOutput.
std::size_t max_output();
void set_max_output(std::size_t bytes);

}  // namespace yop::zlib
