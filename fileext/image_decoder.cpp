#include "image_decoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/png_chunks.h"
#include "platform/unique_gdi.h"
#include "platform/win32.h"

// The platform's INT32 stands; the JPEG library's headers do not need their own.
#define XMD_H
#include <gif_lib.h>
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

namespace {

// The most pixels a decoder produces for one picture: larger pictures (a JPEG after its DCT
// scaling) are refused, so that a small file cannot cost seconds of decoding.
constexpr std::uint64_t kMaxSourcePixels = 1ull << 26;
// A JPEG's own size may be larger: it is decoded at a reduced DCT scale.
constexpr std::uint64_t kMaxJpegPixels = 1ull << 28;
// A JPEG of several scans (progressive) keeps the coefficients of the whole picture whatever
// its DCT scale, 2 bytes a sample: at most this many (a 40-megapixel photo in 4:2:0, or 20
// megapixels in full colour resolution or CMYK, fit). Its header tells what they need, so a
// larger one is refused before anything is decoded, and has no size.
constexpr std::uint64_t kMaxJpegCoefficientBytes = 128ull << 20;
// What libjpeg may allocate for one picture, its working rows beside those coefficients: its
// own memory manager refuses more.
constexpr long kMaxJpegMemory = 160L << 20;
// Each scan of a JPEG passes over the blocks of its components again, and a scan of blocks
// without detail takes a few bytes (or bits), so a small file could otherwise hold hundreds of
// scans of a large picture and cost minutes. Ordinary progressive files have about ten scans
// (the usual scripts 6 to 18); no encoder writes more than a few dozen, so more than this is
// refused.
constexpr int kMaxJpegScans = 100;
// The blocks all the scans together pass over: this many, plus a number for each byte of the
// file. The first part lets the largest picture the coefficient bound admits (a million
// blocks) take 16 passes on average, more than ordinary scripts need (about 6), however few
// bytes its file has; larger files may take more, up to the scan limit.
constexpr std::uint64_t kJpegBaseBlockPasses = 1ull << 24;
constexpr std::uint64_t kJpegBlockPassesPerByte = 16;
// A bitmap file as the platform's loader takes it: a Windows information header of at least 40
// bytes, uncompressed (or 16 and 32 bits with colour masks; run-length coded files are not
// read), at most this many pixels, and this many a side.
constexpr std::int64_t kMaxBmpPixels = std::int64_t{4096} * 4096;
constexpr std::int32_t kMaxBmpSide = 1 << 14;
constexpr long kMaxFileBytes = 512L * 1024 * 1024;
// The largest whole factor the reduction takes per side, so that the sums of one reduced pixel
// (at most (2 * 256)^2 source pixels of at most 255) fit in 32 bits.
constexpr std::uint32_t kMaxFactor = 256;

enum class Kind { kUnknown, kJpeg, kPng, kGif, kBmp };

Kind KindOf(const std::uint8_t* data, std::size_t size) {
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
        return Kind::kJpeg;
    }
    if (size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) {
        return Kind::kPng;
    }
    if (size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0)) {
        return Kind::kGif;
    }
    if (size >= 2 && data[0] == 'B' && data[1] == 'M') {
        return Kind::kBmp;
    }
    return Kind::kUnknown;
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// The first `limit` bytes of the file (all of it when limit is 0).
bool ReadFileBytes(const std::wstring& path, std::vector<std::uint8_t>& bytes, long limit = 0) {
    std::unique_ptr<FILE, FileCloser> file(_wfopen(path.c_str(), L"rb"));
    if (!file) {
        return false;
    }
    bytes.clear();
    // Room for the whole file (or the limit) at once, so that reading it copies it only once.
    if (std::fseek(file.get(), 0, SEEK_END) == 0) {
        const long length = std::ftell(file.get());
        if (limit == 0 && length > kMaxFileBytes) {
            return false;
        }
        if (length > 0) {
            bytes.reserve(static_cast<std::size_t>(limit > 0 && limit < length ? limit : length));
        }
    }
    std::rewind(file.get());
    std::uint8_t buffer[65536];
    for (;;) {
        std::size_t want = sizeof buffer;
        if (limit > 0) {
            const std::size_t left = static_cast<std::size_t>(limit) - bytes.size();
            want = left < want ? left : want;
        }
        const std::size_t read = want == 0 ? 0 : std::fread(buffer, 1, want, file.get());
        bytes.insert(bytes.end(), buffer, buffer + read);
        if (read < want || want == 0) {
            break;
        }
        if (bytes.size() > static_cast<std::size_t>(kMaxFileBytes)) {
            return false;
        }
    }
    return std::ferror(file.get()) == 0;
}

bool SizeAllowed(std::uint64_t width, std::uint64_t height, std::uint64_t limit) {
    return width > 0 && height > 0 && width * height <= limit;
}

std::uint32_t Read32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t Read16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Reduces a picture by whole factors while its rows arrive, in any order: each reduced pixel
// is the average of the source pixels it covers (colours composed over black), and the reduced
// picture is still at least the wanted size. Only the reduced picture is held, so a picture
// costs a small multiple of its thumbnail, whatever its own size.
class Reducer {
  public:
    // Throws std::bad_alloc when the sums cannot be held.
    void Start(int width, int height, int wantedWidth, int wantedHeight) {
        width_ = static_cast<std::uint32_t>(width);
        height_ = static_cast<std::uint32_t>(height);
        factorX_ = Factor(width_, wantedWidth);
        factorY_ = Factor(height_, wantedHeight);
        reducedWidth_ = width_ / factorX_;
        reducedHeight_ = height_ / factorY_;
        const std::size_t pixels = static_cast<std::size_t>(reducedWidth_) * reducedHeight_;
        // Nothing to reduce: the pixels go straight into the picture (uncovered ones black).
        direct_ = factorX_ == 1 && factorY_ == 1;
        if (direct_) {
            pixels_.assign(pixels * 4, 0);
        } else {
            sums_.assign(pixels * 3, 0);
        }
    }

    // `count` pixels (blue, green, red, alpha) of row y, the first at column x, then every
    // `step` columns; pixels outside the picture are left out.
    void AddRow(std::int64_t y, std::int64_t x, const std::uint8_t* pixels, std::int64_t count,
                std::int64_t step = 1) {
        if (y < 0 || y >= height_) {
            return;
        }
        if (direct_) {
            std::uint8_t* row = &pixels_[static_cast<std::size_t>(y) * width_ * 4];
            for (std::int64_t i = 0; i < count; ++i, x += step, pixels += 4) {
                if (x >= width_) {
                    break;
                }
                if (x >= 0) {
                    std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
                    const std::uint32_t alpha = pixels[3];
                    p[0] = static_cast<std::uint8_t>((pixels[0] * alpha + 127) / 255);
                    p[1] = static_cast<std::uint8_t>((pixels[1] * alpha + 127) / 255);
                    p[2] = static_cast<std::uint8_t>((pixels[2] * alpha + 127) / 255);
                    p[3] = 255;
                }
            }
            return;
        }
        const std::uint32_t reducedY =
            std::min(static_cast<std::uint32_t>(y) / factorY_, reducedHeight_ - 1);
        std::uint32_t* row = &sums_[static_cast<std::size_t>(reducedY) * reducedWidth_ * 3];
        for (std::int64_t i = 0; i < count; ++i, x += step, pixels += 4) {
            if (x < 0) {
                continue;
            }
            if (x >= width_) {
                break;
            }
            const std::uint32_t reducedX =
                std::min(static_cast<std::uint32_t>(x) / factorX_, reducedWidth_ - 1);
            std::uint32_t* sum = row + static_cast<std::size_t>(reducedX) * 3;
            const std::uint32_t alpha = pixels[3];
            sum[0] += (pixels[0] * alpha + 127) / 255;
            sum[1] += (pixels[1] * alpha + 127) / 255;
            sum[2] += (pixels[2] * alpha + 127) / 255;
        }
    }

    // The reduced picture, opaque; throws std::bad_alloc when it cannot be held.
    void Finish(DecodedImage& image) {
        image.width = static_cast<int>(reducedWidth_);
        image.height = static_cast<int>(reducedHeight_);
        if (direct_) {
            image.pixels = std::move(pixels_);
            return;
        }
        image.pixels.resize(static_cast<std::size_t>(reducedWidth_) * reducedHeight_ * 4);
        std::uint8_t* out = image.pixels.data();
        const std::uint32_t* sum = sums_.data();
        for (std::uint32_t y = 0; y < reducedHeight_; ++y) {
            const std::uint32_t rows = Cover(y, factorY_, reducedHeight_, height_);
            for (std::uint32_t x = 0; x < reducedWidth_; ++x, sum += 3, out += 4) {
                const std::uint32_t count = rows * Cover(x, factorX_, reducedWidth_, width_);
                out[0] = static_cast<std::uint8_t>((sum[0] + count / 2) / count);
                out[1] = static_cast<std::uint8_t>((sum[1] + count / 2) / count);
                out[2] = static_cast<std::uint8_t>((sum[2] + count / 2) / count);
                out[3] = 255;
            }
        }
        sums_ = {};
    }

  private:
    static std::uint32_t Factor(std::uint32_t size, int wanted) {
        const std::uint32_t factor = wanted > 0 ? size / static_cast<std::uint32_t>(wanted) : 1;
        return std::clamp<std::uint32_t>(factor, 1, kMaxFactor);
    }
    // How many source lines the reduced line covers: the last one takes the remainder.
    static std::uint32_t Cover(std::uint32_t index, std::uint32_t factor, std::uint32_t reduced,
                               std::uint32_t size) {
        return index + 1 < reduced ? factor : size - index * factor;
    }

    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t factorX_ = 1;
    std::uint32_t factorY_ = 1;
    std::uint32_t reducedWidth_ = 0;
    std::uint32_t reducedHeight_ = 0;
    bool direct_ = false;
    decltype(DecodedImage::pixels) pixels_;
    std::vector<std::uint32_t> sums_;
};

// JPEG

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void JpegErrorExit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}
// Warnings are not shown; a warning about damaged or missing data fails the decode, as libjpeg
// would otherwise make up the rest of the picture (grey for a file cut short).
void JpegWarning(j_common_ptr info, int level) {
    if (level >= 0) {
        return;  // trace messages
    }
    switch (info->err->msg_code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_EXTRANEOUS_DATA:
        case JWRN_MUST_RESYNC:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_NOT_SEQUENTIAL:
        case JWRN_BOGUS_PROGRESSION:
            std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
        default:
            break;
    }
}

// Counts the scans of a picture as the library reaches them, and the blocks they pass over:
// past either bound the decode fails before the scan is decoded.
struct JpegProgress {
    jpeg_progress_mgr manager;
    int scan = 0;
    std::uint64_t blockPasses = 0;
    std::uint64_t budget = 0;
};

void JpegMonitor(j_common_ptr common) {
    auto* info = reinterpret_cast<j_decompress_ptr>(common);
    auto* progress = reinterpret_cast<JpegProgress*>(info->progress);
    if (info->input_scan_number == progress->scan) {
        return;
    }
    progress->scan = info->input_scan_number;
    for (int i = 0; i < info->comps_in_scan; ++i) {
        const jpeg_component_info* component = info->cur_comp_info[i];
        progress->blockPasses +=
            static_cast<std::uint64_t>(component->width_in_blocks) * component->height_in_blocks;
    }
    if (progress->scan > kMaxJpegScans || progress->blockPasses > progress->budget) {
        std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
    }
}

// What the coefficients of the whole picture take, as the library lays them out for a file of
// several scans (whole blocks of each component's sampling).
std::uint64_t JpegCoefficientBytes(const jpeg_decompress_struct& info) {
    std::uint64_t bytes = 0;
    for (int i = 0; i < info.num_components; ++i) {
        const jpeg_component_info& component = info.comp_info[i];
        const auto roundUp = [](std::uint64_t value, std::uint64_t step) {
            return (value + step - 1) / step * step;
        };
        bytes += roundUp(component.width_in_blocks,
                         static_cast<std::uint64_t>(component.h_samp_factor)) *
                 roundUp(component.height_in_blocks,
                         static_cast<std::uint64_t>(component.v_samp_factor)) *
                 sizeof(JBLOCK);
    }
    return bytes;
}

// CMYK pixels to blue, green, red and alpha 255, in place. Files with the Adobe marker (most
// CMYK files) store the inks inverted: 255 is no ink.
void CmykToBgra(std::uint8_t* pixels, int count, bool inverted) {
    for (int i = 0; i < count; ++i, pixels += 4) {
        std::uint32_t c = pixels[0], m = pixels[1], y = pixels[2], k = pixels[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        pixels[0] = static_cast<std::uint8_t>((y * k + 127) / 255);
        pixels[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        pixels[2] = static_cast<std::uint8_t>((c * k + 127) / 255);
        pixels[3] = 255;
    }
}

// Runs in a frame of its own; the reducer and the row were made by the caller, so nothing with
// a destructor lives across the jump. A null reducer reads the header only (up to the first
// scan): its size, and whether the decoder takes the picture by its size and the memory its
// coefficients need.
DecodeResult DecodeJpeg(const std::uint8_t* data, std::size_t size, int wantedWidth,
                        int wantedHeight, Reducer* reducer, std::vector<std::uint8_t>* row,
                        int& width, int& height) {
    jpeg_decompress_struct info;
    JpegError error;
    JpegProgress progress{};
    progress.manager.progress_monitor = JpegMonitor;
    progress.budget = kJpegBaseBlockPasses + kJpegBlockPassesPerByte * size;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JpegErrorExit;
    error.manager.emit_message = JpegWarning;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return DecodeResult::kFailed;
    }
    jpeg_create_decompress(&info);
    info.mem->max_memory_to_use = kMaxJpegMemory;
    info.progress = &progress.manager;
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    width = static_cast<int>(info.image_width);
    height = static_cast<int>(info.image_height);
    if (!SizeAllowed(info.image_width, info.image_height, kMaxJpegPixels) ||
        (jpeg_has_multiple_scans(&info) && JpegCoefficientBytes(info) > kMaxJpegCoefficientBytes)) {
        jpeg_destroy_decompress(&info);
        return DecodeResult::kFailed;
    }
    if (reducer == nullptr) {
        jpeg_destroy_decompress(&info);
        return DecodeResult::kOk;
    }
    // The smallest DCT scale whose output still covers the wanted size, and at most as many
    // pixels as any decoder produces.
    unsigned int denominator = 1;
    while (denominator < 8 &&
           ((info.image_width / (denominator * 2) >= static_cast<unsigned>(wantedWidth) &&
             info.image_height / (denominator * 2) >= static_cast<unsigned>(wantedHeight)) ||
            !SizeAllowed(info.image_width / denominator, info.image_height / denominator,
                         kMaxSourcePixels))) {
        denominator *= 2;
    }
    info.scale_num = 1;
    info.scale_denom = denominator;
    // CMYK (and YCCK, which the library turns into CMYK) cannot come out as BGRA: it comes out
    // as CMYK and is converted row by row.
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;  // alpha 255 in the fourth byte
    info.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&info);
    const int outWidth = static_cast<int>(info.output_width);
    const int outHeight = static_cast<int>(info.output_height);
    try {
        reducer->Start(outWidth, outHeight, wantedWidth, wantedHeight);
        row->resize(static_cast<std::size_t>(outWidth) * 4);
    } catch (const std::bad_alloc&) {
        jpeg_destroy_decompress(&info);
        return DecodeResult::kOutOfMemory;
    }
    while (info.output_scanline < info.output_height) {
        const int y = static_cast<int>(info.output_scanline);
        JSAMPROW target = row->data();
        jpeg_read_scanlines(&info, &target, 1);
        if (cmyk) {
            CmykToBgra(row->data(), outWidth, info.saw_Adobe_marker != 0);
        }
        reducer->AddRow(y, 0, row->data(), outWidth);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return DecodeResult::kOk;
}

// PNG

// Rows are read one at a time (each pass of an interlaced picture on its own) into the
// reducer. Runs in a frame of its own, like the JPEG decoder; a null reducer reads the header
// only.
DecodeResult DecodePng(const std::uint8_t* data, std::size_t size, int wantedWidth,
                       int wantedHeight, Reducer* reducer, std::vector<std::uint8_t>* row,
                       int& width, int& height) {
    platform::PngMemoryReader reader(data, size);
    if (reader.status() != platform::PngMemoryReader::Status::kOpen) {
        return reader.status() == platform::PngMemoryReader::Status::kNoMemory
                   ? DecodeResult::kOutOfMemory
                   : DecodeResult::kFailed;
    }
    png_structp png = reader.png();
    png_infop info = reader.info();
    if (setjmp(png_jmpbuf(png)) != 0) {
        return DecodeResult::kFailed;
    }
    png_read_info(png, info);
    const png_uint_32 fullWidth = png_get_image_width(png, info);
    const png_uint_32 fullHeight = png_get_image_height(png, info);
    width = static_cast<int>(fullWidth);
    height = static_cast<int>(fullHeight);
    if (reducer == nullptr || !SizeAllowed(fullWidth, fullHeight, kMaxSourcePixels)) {
        return reducer == nullptr && SizeAllowed(fullWidth, fullHeight, kMaxSourcePixels)
                   ? DecodeResult::kOk
                   : DecodeResult::kFailed;
    }
    // Every colour type as 8-bit blue, green, red, alpha.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    const bool interlaced = png_get_interlace_type(png, info) == PNG_INTERLACE_ADAM7;
    png_read_update_info(png, info);
    try {
        reducer->Start(width, height, wantedWidth, wantedHeight);
        row->resize(std::max<std::size_t>(png_get_rowbytes(png, info),
                                          static_cast<std::size_t>(fullWidth) * 4));
    } catch (const std::bad_alloc&) {
        return DecodeResult::kOutOfMemory;
    }
    for (int pass = 0; pass < (interlaced ? 7 : 1); ++pass) {
        std::int64_t x = 0, xStep = 1, y = 0, yStep = 1, columns = fullWidth;
        if (interlaced) {
            columns = PNG_PASS_COLS(fullWidth, pass);
            if (columns == 0 || PNG_PASS_ROWS(fullHeight, pass) == 0) {
                continue;  // the library skips an empty pass too
            }
            x = PNG_PASS_START_COL(pass);
            xStep = PNG_PASS_COL_OFFSET(pass);
            y = PNG_PASS_START_ROW(pass);
            yStep = PNG_PASS_ROW_OFFSET(pass);
        }
        for (; y < fullHeight; y += yStep) {
            png_read_row(png, row->data(), nullptr);
            reducer->AddRow(y, x, row->data(), columns, xStep);
        }
    }
    return DecodeResult::kOk;
}

// GIF

struct GifSource {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
};

int ReadGif(GifFileType* gif, GifByteType* buffer, int length) {
    auto* source = static_cast<GifSource*>(gif->UserData);
    const std::size_t left = source->size - source->offset;
    const std::size_t count =
        length < 0
            ? 0
            : (static_cast<std::size_t>(length) < left ? static_cast<std::size_t>(length) : left);
    std::memcpy(buffer, source->data + source->offset, count);
    source->offset += count;
    return static_cast<int>(count);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// The first frame on the logical screen: the file is read up to that frame's descriptor, its
// size is checked, then its rows are decoded one at a time into the reducer; later frames are
// never read. Pixels outside the frame and transparent ones stay black. A null reducer reads up
// to the descriptor only.
DecodeResult DecodeGif(const std::uint8_t* data, std::size_t size, int wantedWidth,
                       int wantedHeight, Reducer* reducer, int& width, int& height) {
    GifSource source{data, size, 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, ReadGif, &error));
    if (!gif) {
        return DecodeResult::kFailed;
    }
    GraphicsControlBlock control{};
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) != GIF_OK) {
            return DecodeResult::kFailed;
        }
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* extension = nullptr;
            if (DGifGetExtension(gif.get(), &code, &extension) != GIF_OK) {
                return DecodeResult::kFailed;
            }
            if (code == GRAPHICS_EXT_FUNC_CODE && extension != nullptr && extension[0] >= 4) {
                DGifExtensionToGCB(extension[0], extension + 1, &control);
            }
            while (extension != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &extension) != GIF_OK) {
                    return DecodeResult::kFailed;
                }
            }
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            break;
        } else {
            return DecodeResult::kFailed;  // the end, or a record no GIF has: no frame
        }
    }
    if (DGifGetImageDesc(gif.get()) != GIF_OK) {
        return DecodeResult::kFailed;
    }
    const GifImageDesc desc = gif->Image;
    const ColorMapObject* colours = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    width = gif->SWidth;
    height = gif->SHeight;
    if (width <= 0 || height <= 0 || desc.Width <= 0 || desc.Height <= 0 || colours == nullptr) {
        return DecodeResult::kFailed;
    }
    // The frame's own size decides what decoding it costs, whatever the screen says.
    if (!SizeAllowed(static_cast<std::uint64_t>(desc.Width),
                     static_cast<std::uint64_t>(desc.Height), kMaxSourcePixels)) {
        return DecodeResult::kFailed;
    }
    if (reducer == nullptr) {
        return DecodeResult::kOk;
    }
    std::vector<GifPixelType> indexes;
    std::vector<std::uint8_t> row;
    try {
        reducer->Start(width, height, wantedWidth, wantedHeight);
        indexes.resize(static_cast<std::size_t>(desc.Width));
        row.resize(static_cast<std::size_t>(desc.Width) * 4);
    } catch (const std::bad_alloc&) {
        return DecodeResult::kOutOfMemory;
    }
    // An interlaced frame stores its rows in four passes.
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < (desc.Interlace ? 4 : 1); ++pass) {
        const int step = desc.Interlace ? kStep[pass] : 1;
        for (int y = desc.Interlace ? kStart[pass] : 0; y < desc.Height; y += step) {
            if (DGifGetLine(gif.get(), indexes.data(), desc.Width) != GIF_OK) {
                return DecodeResult::kFailed;
            }
            for (int x = 0; x < desc.Width; ++x) {
                const int index = indexes[static_cast<std::size_t>(x)];
                std::uint8_t* p = &row[static_cast<std::size_t>(x) * 4];
                if (index == control.TransparentColor || index >= colours->ColorCount) {
                    p[0] = p[1] = p[2] = p[3] = 0;
                    continue;
                }
                const GifColorType& c = colours->Colors[index];
                p[0] = c.Blue;
                p[1] = c.Green;
                p[2] = c.Red;
                p[3] = 255;
            }
            reducer->AddRow(static_cast<std::int64_t>(desc.Top) + y, desc.Left, row.data(),
                            desc.Width);
        }
    }
    return DecodeResult::kOk;
}

// BMP (through the platform's bitmap loader)

DecodeResult DecodeBmp(const std::wstring& path, DecodedImage& image) {
    platform::unique_bitmap bitmap(static_cast<HBITMAP>(
        LoadImageW(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE)));
    if (!bitmap) {
        return DecodeResult::kFailed;
    }
    BITMAP info{};
    if (GetObjectW(bitmap.get(), sizeof info, &info) == 0 || info.bmWidth <= 0 ||
        info.bmHeight <= 0) {
        return DecodeResult::kFailed;
    }
    BITMAPINFO header{};
    header.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    header.bmiHeader.biWidth = info.bmWidth;
    header.bmiHeader.biHeight = -info.bmHeight;
    header.bmiHeader.biPlanes = 1;
    header.bmiHeader.biBitCount = 32;
    header.bmiHeader.biCompression = BI_RGB;
    try {
        image.pixels.assign(static_cast<std::size_t>(info.bmWidth) * info.bmHeight * 4, 0);
    } catch (const std::bad_alloc&) {
        return DecodeResult::kOutOfMemory;
    }
    platform::screen_dc screen;
    if (GetDIBits(screen.get(), bitmap.get(), 0, static_cast<UINT>(info.bmHeight),
                  image.pixels.data(), &header, DIB_RGB_COLORS) == 0) {
        return DecodeResult::kFailed;
    }
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
        image.pixels[i] = 255;  // a bitmap file's pixels are opaque
    }
    image.width = info.bmWidth;
    image.height = info.bmHeight;
    return DecodeResult::kOk;
}

// The size of a bitmap file the platform's loader takes; false for one it refuses by its
// header.
bool BmpHeaderSize(const std::uint8_t* data, std::size_t size, int& width, int& height) {
    if (size < 14 + 40) {
        return false;
    }
    const std::uint32_t infoSize = Read32(data + 14);
    const auto w = static_cast<std::int32_t>(Read32(data + 18));
    const auto h = static_cast<std::int32_t>(Read32(data + 22));
    const std::uint16_t bits = Read16(data + 28);
    const std::uint32_t compression = Read32(data + 30);
    constexpr std::uint32_t kBitFields = 3;  // 16 or 32 bits with colour masks
    if (infoSize < 40 || w <= 0 || w > kMaxBmpSide || h == 0 || h < -kMaxBmpSide ||
        h > kMaxBmpSide || std::int64_t{w} * (h < 0 ? -h : h) > kMaxBmpPixels ||
        (compression != 0 && !(compression == kBitFields && (bits == 16 || bits == 32))) ||
        (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)) {
        return false;
    }
    width = w;
    height = h < 0 ? -h : h;
    return true;
}

// The picture's size as its decoder reads it when it opens the picture (a GIF up to its first
// frame); false for a picture its decoder refuses.
bool HeaderSize(const std::vector<std::uint8_t>& bytes, int& width, int& height) {
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    switch (KindOf(data, size)) {
        case Kind::kJpeg:
            return DecodeJpeg(data, size, 0, 0, nullptr, nullptr, width, height) ==
                   DecodeResult::kOk;
        case Kind::kPng:
            return DecodePng(data, size, 0, 0, nullptr, nullptr, width, height) ==
                   DecodeResult::kOk;
        case Kind::kGif:
            return DecodeGif(data, size, 0, 0, nullptr, width, height) == DecodeResult::kOk;
        case Kind::kBmp:
            return BmpHeaderSize(data, size, width, height);
        case Kind::kUnknown:
            break;
    }
    return false;
}

}  // namespace

bool ReadImageSize(const std::wstring& path, int& width, int& height) {
    width = 0;
    height = 0;
    constexpr long kPrefix = 64 * 1024;
    std::vector<std::uint8_t> bytes;
    if (!ReadFileBytes(path, bytes, kPrefix) || bytes.empty()) {
        return false;
    }
    // The header may stand behind long metadata: when the first bytes do not hold it, read the
    // whole file for it.
    bool found = HeaderSize(bytes, width, height);
    if (!found && bytes.size() == static_cast<std::size_t>(kPrefix)) {
        found = ReadFileBytes(path, bytes) && HeaderSize(bytes, width, height);
    }
    if (!found) {
        width = 0;
        height = 0;
        return false;
    }
    return true;
}

DecodeResult DecodeImageBytes(const std::vector<std::uint8_t>& bytes, int wantedWidth,
                              int wantedHeight, DecodedImage& image, int& width, int& height) {
    image = DecodedImage();
    width = 0;
    height = 0;
    Reducer reducer;
    std::vector<std::uint8_t> row;
    DecodeResult result = DecodeResult::kFailed;
    switch (KindOf(bytes.data(), bytes.size())) {
        case Kind::kJpeg:
            result = DecodeJpeg(bytes.data(), bytes.size(), wantedWidth, wantedHeight, &reducer,
                                &row, width, height);
            break;
        case Kind::kPng:
            result = DecodePng(bytes.data(), bytes.size(), wantedWidth, wantedHeight, &reducer,
                               &row, width, height);
            break;
        case Kind::kGif:
            result = DecodeGif(bytes.data(), bytes.size(), wantedWidth, wantedHeight, &reducer,
                               width, height);
            break;
        case Kind::kBmp:
        case Kind::kUnknown:
            return DecodeResult::kFailed;
    }
    if (result == DecodeResult::kOk) {
        row = {};
        try {
            reducer.Finish(image);
        } catch (const std::bad_alloc&) {
            image = DecodedImage();
            return DecodeResult::kOutOfMemory;
        }
    }
    return result;
}

DecodeResult DecodeImage(const std::wstring& path, int wantedWidth, int wantedHeight,
                         DecodedImage& image, int& width, int& height) {
    std::vector<std::uint8_t> bytes;
    try {
        if (!ReadFileBytes(path, bytes)) {
            return DecodeResult::kFailed;
        }
    } catch (const std::bad_alloc&) {
        return DecodeResult::kOutOfMemory;
    }
    if (KindOf(bytes.data(), bytes.size()) == Kind::kBmp) {
        image = DecodedImage();
        width = 0;
        height = 0;
        if (!BmpHeaderSize(bytes.data(), bytes.size(), width, height) ||
            !SizeAllowed(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                         kMaxSourcePixels)) {
            return DecodeResult::kFailed;
        }
        bytes = {};
        const DecodeResult result = DecodeBmp(path, image);
        width = image.width;
        height = image.height;
        return result;
    }
    return DecodeImageBytes(bytes, wantedWidth, wantedHeight, image, width, height);
}

void ScaleImage(const DecodedImage& image, int width, int height, std::uint8_t* target,
                std::size_t stride) {
    const std::size_t sourceWidth = static_cast<std::size_t>(image.width);
    const std::size_t sourceHeight = static_cast<std::size_t>(image.height);
    for (int y = 0; y < height; ++y) {
        std::size_t y0 = static_cast<std::size_t>(y) * sourceHeight / height;
        std::size_t y1 = static_cast<std::size_t>(y + 1) * sourceHeight / height;
        if (y1 <= y0) {
            y1 = y0 + 1;
        }
        std::uint8_t* out = target + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            std::size_t x0 = static_cast<std::size_t>(x) * sourceWidth / width;
            std::size_t x1 = static_cast<std::size_t>(x + 1) * sourceWidth / width;
            if (x1 <= x0) {
                x1 = x0 + 1;
            }
            std::uint64_t sum[3] = {0, 0, 0};
            for (std::size_t sy = y0; sy < y1; ++sy) {
                const std::uint8_t* p = &image.pixels[(sy * sourceWidth + x0) * 4];
                for (std::size_t sx = x0; sx < x1; ++sx, p += 4) {
                    const std::uint64_t alpha = p[3];
                    sum[0] += p[0] * alpha;
                    sum[1] += p[1] * alpha;
                    sum[2] += p[2] * alpha;
                }
            }
            const std::uint64_t count = static_cast<std::uint64_t>((y1 - y0) * (x1 - x0)) * 255;
            out[x * 4 + 0] = static_cast<std::uint8_t>((sum[0] + count / 2) / count);
            out[x * 4 + 1] = static_cast<std::uint8_t>((sum[1] + count / 2) / count);
            out[x * 4 + 2] = static_cast<std::uint8_t>((sum[2] + count / 2) / count);
            out[x * 4 + 3] = 255;
        }
    }
}
