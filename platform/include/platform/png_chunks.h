// PNG files as every reader of the system takes them: a chunk that declares more bytes than
// the file holds is damaged. The PNG library reserves (and clears) a chunk's declared length
// before it reads it, so a file of a few bytes could otherwise cost gigabytes; with this check,
// what a chunk costs is bounded by the file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// True when the chunks of the PNG in data[0, size) fit in it: walking from the signature to the
// end chunk, every chunk's declared length lies within the bytes that follow its header. The
// walk stops at image data that runs past the bytes (the library streams image data, and fails
// on its own where it is cut short) and at the end of the bytes. False for a chunk that runs
// past the bytes, or when the bytes are not a PNG.
bool PngChunksFit(const std::uint8_t* data, std::size_t size);

}  // namespace platform
