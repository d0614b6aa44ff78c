#include "image_decoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/unique_gdi.h"
#include "platform/win32.h"

// The platform's INT32 stands; the JPEG library's headers do not need their own.
#define XMD_H
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

namespace {

// A picture of more pixels than this is refused (1 GB of decoded pixels).
constexpr std::uint64_t kMaxPixels = 1ull << 28;
constexpr long kMaxFileBytes = 512L * 1024 * 1024;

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

bool SizeAllowed(std::uint64_t width, std::uint64_t height) {
    return width > 0 && height > 0 && width * height <= kMaxPixels;
}

std::uint32_t Read32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t Read16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Read32Big(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// ---- JPEG ----

struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void JpegErrorExit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}
void JpegSilence(j_common_ptr, int) {}

// Runs in a frame of its own that holds nothing with a destructor across the jump.
DecodeResult DecodeJpeg(const std::uint8_t* data, std::size_t size, int wantedWidth,
                        int wantedHeight, bool headerOnly, DecodedImage* image, int& width,
                        int& height) {
    jpeg_decompress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = JpegErrorExit;
    error.manager.emit_message = JpegSilence;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return DecodeResult::kFailed;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    width = static_cast<int>(info.image_width);
    height = static_cast<int>(info.image_height);
    if (headerOnly || image == nullptr) {
        jpeg_destroy_decompress(&info);
        return DecodeResult::kOk;
    }
    if (!SizeAllowed(info.image_width, info.image_height)) {
        jpeg_destroy_decompress(&info);
        return DecodeResult::kFailed;
    }
    // The smallest DCT scale whose output still covers the wanted size.
    unsigned int denominator = 1;
    while (denominator < 8 &&
           info.image_width / (denominator * 2) >= static_cast<unsigned>(wantedWidth) &&
           info.image_height / (denominator * 2) >= static_cast<unsigned>(wantedHeight)) {
        denominator *= 2;
    }
    info.scale_num = 1;
    info.scale_denom = denominator;
    info.out_color_space = JCS_EXT_BGRA;
    info.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&info);
    const std::size_t outWidth = info.output_width;
    const std::size_t outHeight = info.output_height;
    try {
        image->pixels.resize(outWidth * outHeight * 4);  // every row is decoded into
    } catch (const std::bad_alloc&) {
        jpeg_destroy_decompress(&info);
        return DecodeResult::kOutOfMemory;
    }
    std::uint8_t* pixels = image->pixels.data();
    while (info.output_scanline < info.output_height) {
        JSAMPROW target = pixels + static_cast<std::size_t>(info.output_scanline) * outWidth * 4;
        jpeg_read_scanlines(&info, &target, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    // The extended colour space writes alpha 255 into each pixel's fourth byte.
    image->width = static_cast<int>(outWidth);
    image->height = static_cast<int>(outHeight);
    return DecodeResult::kOk;
}

// ---- PNG ----

DecodeResult DecodePng(const std::uint8_t* data, std::size_t size, DecodedImage& image) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, data, size)) {
        return DecodeResult::kFailed;
    }
    if (!SizeAllowed(png.width, png.height)) {
        png_image_free(&png);
        return DecodeResult::kFailed;
    }
    png.format = PNG_FORMAT_BGRA;
    try {
        image.pixels.resize(PNG_IMAGE_SIZE(png));  // every row is decoded into
    } catch (const std::bad_alloc&) {
        png_image_free(&png);
        return DecodeResult::kOutOfMemory;
    }
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
        png_image_free(&png);
        return DecodeResult::kFailed;
    }
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    return DecodeResult::kOk;
}

// ---- GIF ----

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

// The first frame on the logical screen; pixels outside it and transparent ones stay black.
DecodeResult DecodeGif(const std::uint8_t* data, std::size_t size, DecodedImage& image) {
    GifSource source{data, size, 0};
    int error = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, ReadGif, &error));
    if (!gif || DGifSlurp(gif.get()) != GIF_OK || gif->ImageCount < 1) {
        return DecodeResult::kFailed;
    }
    const int width = gif->SWidth;
    const int height = gif->SHeight;
    if (!SizeAllowed(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))) {
        return DecodeResult::kFailed;
    }
    const SavedImage& frame = gif->SavedImages[0];
    const ColorMapObject* colours =
        frame.ImageDesc.ColorMap != nullptr ? frame.ImageDesc.ColorMap : gif->SColorMap;
    if (colours == nullptr || frame.RasterBits == nullptr) {
        return DecodeResult::kFailed;
    }
    GraphicsControlBlock control{};
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif.get(), 0, &control);
    try {
        image.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
    } catch (const std::bad_alloc&) {
        return DecodeResult::kOutOfMemory;
    }
    const GifImageDesc& desc = frame.ImageDesc;
    for (int y = 0; y < desc.Height; ++y) {
        const int ty = desc.Top + y;
        if (ty < 0 || ty >= height) {
            continue;
        }
        for (int x = 0; x < desc.Width; ++x) {
            const int tx = desc.Left + x;
            if (tx < 0 || tx >= width) {
                continue;
            }
            const int index = frame.RasterBits[static_cast<std::size_t>(y) * desc.Width + x];
            if (index == control.TransparentColor || index >= colours->ColorCount) {
                continue;
            }
            const GifColorType& c = colours->Colors[index];
            std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(ty) * width + tx) * 4];
            p[0] = c.Blue;
            p[1] = c.Green;
            p[2] = c.Red;
            p[3] = 255;
        }
    }
    image.width = width;
    image.height = height;
    return DecodeResult::kOk;
}

// ---- BMP (through the platform's bitmap loader) ----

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

bool HeaderSize(const std::vector<std::uint8_t>& bytes, int& width, int& height) {
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    switch (KindOf(data, size)) {
        case Kind::kJpeg:
            return DecodeJpeg(data, size, 0, 0, true, nullptr, width, height) == DecodeResult::kOk;
        case Kind::kPng:
            if (size < 24) {
                return false;
            }
            width = static_cast<int>(Read32Big(data + 16));
            height = static_cast<int>(Read32Big(data + 20));
            return width > 0 && height > 0;
        case Kind::kGif:
            if (size < 10) {
                return false;
            }
            width = Read16(data + 6);
            height = Read16(data + 8);
            return true;
        case Kind::kBmp: {
            if (size < 26) {
                return false;
            }
            const std::uint32_t infoSize = Read32(data + 14);
            if (infoSize == 12) {
                width = Read16(data + 18);
                height = Read16(data + 20);
            } else {
                width = static_cast<std::int32_t>(Read32(data + 18));
                const auto h = static_cast<std::int32_t>(Read32(data + 22));
                height = h == INT32_MIN ? 0 : (h < 0 ? -h : h);
            }
            return width > 0 && height > 0;
        }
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
    // A JPEG's size may stand behind long metadata: when the first bytes do not hold it, read
    // the whole file for it.
    bool found = HeaderSize(bytes, width, height);
    if (!found && bytes.size() == static_cast<std::size_t>(kPrefix) &&
        KindOf(bytes.data(), bytes.size()) == Kind::kJpeg) {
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
    DecodeResult result = DecodeResult::kFailed;
    switch (KindOf(bytes.data(), bytes.size())) {
        case Kind::kJpeg:
            return DecodeJpeg(bytes.data(), bytes.size(), wantedWidth, wantedHeight, false, &image,
                              width, height);
        case Kind::kPng:
            result = DecodePng(bytes.data(), bytes.size(), image);
            break;
        case Kind::kGif:
            result = DecodeGif(bytes.data(), bytes.size(), image);
            break;
        case Kind::kBmp:
        case Kind::kUnknown:
            return DecodeResult::kFailed;
    }
    if (result == DecodeResult::kOk) {
        width = image.width;
        height = image.height;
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
