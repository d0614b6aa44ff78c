/*
 * Decodes a PNG held in memory into 32-bit pixels, 8 bits each in blue, green, red and alpha
 * order, using libpng. Before libpng is involved, PngChunksFit walks the chunk headers and rejects
 * data whose declared chunk lengths run past the bytes present. PngMemoryReader then owns the
 * libpng read and info structs and feeds them from the buffer through a callback that advances a
 * cursor. DecodePngPixels reads the header and sets transforms, checks the size against maxSide,
 * allocates, then reads rows. Each libpng phase runs in its own setjmp frame, because errors leave
 * through a longjmp.
 */
#include "platform/png_chunks.h"

#include <png.h>

#include <cstring>
#include <new>

namespace platform {

// Returns true once the first IDAT or IEND header is reached, or when fewer than 8 bytes follow
// the last complete chunk. Example: size 33 with a 13-byte first chunk gives left 17, then 17 - 13
// = 4 for the CRC, so at becomes 33 and the loop ends with true.
bool PngChunksFit(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kSignature = 8;
    constexpr std::size_t kHeader = 8;  // length and type
    constexpr std::size_t kCrc = 4;
    if (data == nullptr || size < kSignature ||
        std::memcmp(data, "\x89PNG\r\n\x1a\n", kSignature) != 0) {
        return false;
    }
    std::size_t at = kSignature;
    while (size - at >= kHeader) {
        const std::uint32_t length = static_cast<std::uint32_t>(data[at]) << 24 |
                                     static_cast<std::uint32_t>(data[at + 1]) << 16 |
                                     static_cast<std::uint32_t>(data[at + 2]) << 8 | data[at + 3];
        const std::uint8_t* type = data + at + 4;
        // The library streams image data (and fails on its own where it is cut short), and the
        // readers stop at the picture's last row: what follows is never read.
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) {
            return true;
        }
        const std::size_t left = size - at - kHeader;
        // length is compared with left before subtracting, so the subtraction cannot wrap.
        if (length > left || left - length < kCrc) {
            return false;
        }
        at += kHeader + length + kCrc;
    }
    return true;
}

void SkipOtherPngChunks(void* png) {
    // A negative count: every chunk but IHDR, PLTE, tRNS, IDAT and IEND.
    png_set_keep_unknown_chunks(static_cast<png_structp>(png), PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
}

namespace {

// Fail longjmps to the setjmp in ReadHeader or ReadRows. Warn drops every warning.
void Fail(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void Warn(png_structp, png_const_charp) {}

}  // namespace

PngMemoryReader::PngMemoryReader(const std::uint8_t* data, std::size_t size)
    : data_(data), size_(size) {
    // A chunk longer than the bytes would be reserved whole before it is read.
    if (!PngChunksFit(data, size)) {
        return;
    }
    // A failed chunk check has already returned above, leaving the initial status. From here, any
    // early return reports no memory.
    status_ = Status::kNoMemory;
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Warn);
    info_ = png_ != nullptr ? png_create_info_struct(png_) : nullptr;
    if (info_ == nullptr) {
        png_destroy_read_struct(&png_, nullptr, nullptr);
        png_ = nullptr;
        return;
    }
    // The reader itself is the I/O pointer, so it must stay at this address while png_ is in use.
    png_set_read_fn(png_, this, Read);
    SkipOtherPngChunks(png_);
    status_ = Status::kOpen;
}

PngMemoryReader::~PngMemoryReader() {
    if (png_ != nullptr) {
        png_destroy_read_struct(&png_, &info_, nullptr);
    }
}

void PngMemoryReader::Read(png_structp png, png_bytep out, png_size_t length) {
    auto* reader = static_cast<PngMemoryReader*>(png_get_io_ptr(png));
    // Reading past the end raises a libpng error, which jumps through Fail. So Read may only run
    // inside a frame that called setjmp.
    if (length > reader->size_ - reader->at_) {
        png_error(png, "truncated");
    }
    std::memcpy(out, reader->data_ + reader->at_, length);
    reader->at_ += length;
}

namespace {

// Each step runs in a frame of its own with nothing that has a destructor, as libpng's errors
// jump out of it.
bool ReadHeader(png_structp png, png_infop info, std::uint32_t& width, std::uint32_t& height) {
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_read_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    // These transforms turn every colour type and depth into 8-bit BGRA, with an opaque filler
    // added when the image has no alpha. The row-size check then confirms 4 bytes per pixel: width
    // 10 must give 40.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return png_get_rowbytes(png, info) == static_cast<std::size_t>(width) * 4;
}

bool ReadRows(png_structp png, std::uint32_t* pixels, std::uint32_t width, std::uint32_t height,
              int passes) {
    if (setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    // For interlaced images, every row is read in each pass, and libpng updates the rows in place,
    // so the last pass leaves the full picture.
    for (int pass = 0; pass < passes; ++pass) {
        for (std::uint32_t y = 0; y < height; ++y) {
            png_read_row(png, reinterpret_cast<png_bytep>(pixels + std::size_t{y} * width),
                         nullptr);
        }
    }
    return true;
}

}  // namespace

bool DecodePngPixels(const std::uint8_t* data, std::size_t size, std::uint32_t maxSide,
                     std::vector<std::uint32_t>& pixels, std::uint32_t& width,
                     std::uint32_t& height) {
    width = height = 0;
    pixels.clear();
    PngMemoryReader reader(data, size);
    if (reader.status() != PngMemoryReader::Status::kOpen) {
        return false;
    }
    png_structp png = reader.png();
    png_infop info = reader.info();
    std::uint32_t w = 0, h = 0;
    // Zero or oversized sides are rejected before allocating, so maxSide bounds the w * h
    // allocation.
    bool ok = ReadHeader(png, info, w, h) && w > 0 && h > 0 && w <= maxSide && h <= maxSide;
    if (ok) {
        try {
            pixels.assign(std::size_t{w} * h, 0);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    const int passes = png_get_interlace_type(png, info) == PNG_INTERLACE_ADAM7 ? 7 : 1;
    // A header or allocation failure skips ReadRows through the short-circuit.
    ok = ok && ReadRows(png, pixels.data(), w, h, passes);
    if (!ok) {
        // On any failure the outputs stay empty and zero.
        pixels.clear();
        return false;
    }
    width = w;
    height = h;
    return true;
}

}  // namespace platform
