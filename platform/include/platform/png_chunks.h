// PNG files as every reader of the system takes them. The PNG library reserves (and clears) a
// chunk's declared length before it reads it, and keeps the text it inflates, so a file of a
// few bytes could otherwise cost gigabytes: a chunk that declares more bytes than the file
// holds marks a damaged file, and a reader keeps only what a picture needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct png_struct_def;
struct png_info_def;

namespace platform {

// True when the chunks of the PNG in data[0, size) before its image data fit in it: each
// one's declared length lies within the bytes that follow its header. The walk stops at the
// image data (the library streams it and fails on its own where it is cut short; the readers
// here stop at the picture's last row, never reading the chunks behind it) and at the end of
// the bytes. False for a chunk that runs past the bytes, or when the bytes are not a PNG.
bool PngChunksFit(const std::uint8_t* data, std::size_t size);

// The chunks a reader of pictures keeps: the header, palette, transparency and image data.
// `SkipOtherPngChunks` sets a libpng reader (a png_structp, before png_read_info) to skip every
// other chunk (text, suggested palettes, colour profiles) as it reads it, never holding or
// inflating it.
void SkipOtherPngChunks(void* png);

// A libpng reader over a PNG in memory, as every reader of pictures opens one: the chunks must
// fit the bytes (`PngChunksFit`), the other chunks are skipped (`SkipOtherPngChunks`), a read
// past the bytes is an error, warnings are dropped, and an error jumps to the reader's
// png_jmpbuf, which the caller sets (in its own frame) before its first call into the library.
// The bytes outlive the reader. One thread.
class PngMemoryReader {
  public:
    enum class Status { kOpen, kDamaged, kNoMemory };

    PngMemoryReader(const std::uint8_t* data, std::size_t size);
    ~PngMemoryReader();
    PngMemoryReader(const PngMemoryReader&) = delete;
    PngMemoryReader& operator=(const PngMemoryReader&) = delete;

    // kDamaged when the bytes are not a PNG or a chunk runs past them; kNoMemory when the
    // library could not make its reader. Only an open reader has a png and info.
    Status status() const { return status_; }
    png_struct_def* png() const { return png_; }
    png_info_def* info() const { return info_; }

  private:
    static void Read(png_struct_def* png, std::uint8_t* out, std::size_t length);

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    png_struct_def* png_ = nullptr;
    png_info_def* info_ = nullptr;
    Status status_ = Status::kDamaged;
};

// The whole picture of a PNG in memory as 8-bit blue, green, red, alpha (not premultiplied;
// 0xAARRGGBB words), rows top first; the file's colour chunks are not applied. False for a
// damaged file, one whose chunks do not fit (above), one of a side above maxSide, or one whose
// pixels cannot be held.
bool DecodePngPixels(const std::uint8_t* data, std::size_t size, std::uint32_t maxSide,
                     std::vector<std::uint32_t>& pixels, std::uint32_t& width,
                     std::uint32_t& height);

}  // namespace platform
