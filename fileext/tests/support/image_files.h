// Test support: picture files of one colour (or with transparent parts) in each format the
// opener reads.
#pragma once

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32.h"

// The platform's INT32 stands; the JPEG library's headers do not need their own.
#define XMD_H
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace image_files {

struct Colour {
    std::uint8_t red, green, blue;
};

// A JPEG of width x height at `quality` (in several scans when `progressive`); fill(row, y)
// writes the RGB bytes of each row.
template <class Fill>
std::vector<std::uint8_t> JpegOf(int width, int height, int quality, Fill fill,
                                 bool progressive = false) {
    jpeg_compress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (progressive) {
        jpeg_simple_progression(&info);
    }
    jpeg_start_compress(&info, TRUE);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
    while (info.next_scanline < info.image_height) {
        fill(row.data(), static_cast<int>(info.next_scanline));
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&info, &pointer, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<std::uint8_t> bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

inline std::vector<std::uint8_t> Jpeg(int width, int height, Colour colour,
                                      bool progressive = false) {
    return JpegOf(
        width, height, 95,
        [&](std::uint8_t* row, int) {
            for (int x = 0; x < width; ++x) {
                row[x * 3] = colour.red;
                row[x * 3 + 1] = colour.green;
                row[x * 3 + 2] = colour.blue;
            }
        },
        progressive);
}

// The JPEG with the size in its frame header changed: its data still holds the old picture.
inline std::vector<std::uint8_t> JpegClaiming(std::vector<std::uint8_t> jpeg, int width,
                                              int height) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height & 0xFF);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width & 0xFF);
            break;
        }
    }
    return jpeg;
}

// The bitmap file with other header fields: its size, depth and compression.
inline std::vector<std::uint8_t> BmpClaiming(std::vector<std::uint8_t> bmp, std::int32_t width,
                                             std::int32_t height, std::uint16_t bits = 24,
                                             std::uint32_t compression = 0) {
    const auto put = [&](std::size_t at, std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bmp[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    put(18, static_cast<std::uint32_t>(width), 4);
    put(22, static_cast<std::uint32_t>(height), 4);
    put(28, bits, 2);
    put(30, compression, 4);
    return bmp;
}

// A PNG whose pixels left of `opaqueWidth` have the colour and the others are transparent.
inline std::vector<std::uint8_t> Png(int width, int height, Colour colour, int opaqueWidth = -1) {
    if (opaqueWidth < 0) {
        opaqueWidth = width;
    }
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = colour.red;
            p[1] = colour.green;
            p[2] = colour.blue;
            p[3] = x < opaqueWidth ? 255 : 0;
        }
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::vector<std::uint8_t> bytes(size);
    png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr);
    bytes.resize(size);
    return bytes;
}

inline void WritePngToVector(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// A PNG of width x height in 8-bit RGBA, optionally interlaced, written row by row (fill(row, y)
// writes the RGBA bytes of each row), so that a large picture costs only its file.
template <class Fill>
std::vector<std::uint8_t> PngOf(int width, int height, bool interlaced, Fill fill) {
    std::vector<std::uint8_t> bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &bytes, WritePngToVector, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
    const int passes = interlaced ? png_set_interlace_handling(png) : 1;
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < height; ++y) {
            fill(row.data(), y);
            png_write_row(png, row.data());
        }
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

// A PNG of one colour throughout (its row is filled once).
inline std::vector<std::uint8_t> PngFilled(int width, int height, Colour colour, bool interlaced) {
    bool filled = false;
    return PngOf(width, height, interlaced, [&](std::uint8_t* row, int) {
        if (filled) {
            return;
        }
        filled = true;
        for (int x = 0; x < width; ++x) {
            row[x * 4] = colour.red;
            row[x * 4 + 1] = colour.green;
            row[x * 4 + 2] = colour.blue;
            row[x * 4 + 3] = 255;
        }
    });
}

inline int WriteToVector(GifFileType* gif, const GifByteType* data, int length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
    out->insert(out->end(), data, data + length);
    return length;
}

// One frame of a GIF: its place on the screen and the colour index of all its pixels (0 is the
// screen's colour, 1 black).
struct GifFrame {
    int left, top, width, height;
    int index = 0;
    bool interlaced = false;
};

// A GIF of a width x height screen whose colour 0 is `colour`, with the frames in order.
inline std::vector<std::uint8_t> GifOf(int width, int height, Colour colour,
                                       const std::vector<GifFrame>& frames) {
    std::vector<std::uint8_t> bytes;
    int error = 0;
    GifFileType* gif = EGifOpen(&bytes, WriteToVector, &error);
    GifColorType colours[2] = {{colour.red, colour.green, colour.blue}, {0, 0, 0}};
    ColorMapObject* map = GifMakeMapObject(2, colours);
    EGifPutScreenDesc(gif, width, height, 1, 0, map);
    for (const GifFrame& frame : frames) {
        EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlaced,
                         nullptr);
        std::vector<GifPixelType> row(static_cast<std::size_t>(frame.width),
                                      static_cast<GifPixelType>(frame.index));
        for (int y = 0; y < frame.height; ++y) {
            EGifPutLine(gif, row.data(), frame.width);
        }
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return bytes;
}

inline std::vector<std::uint8_t> Gif(int width, int height, Colour colour,
                                     bool interlaced = false) {
    return GifOf(width, height, colour, {{0, 0, width, height, 0, interlaced}});
}

// An uncompressed 24-bit bitmap file.
inline std::vector<std::uint8_t> Bmp(int width, int height, Colour colour) {
    const int stride = (width * 3 + 3) / 4 * 4;
    const std::uint32_t dataSize = static_cast<std::uint32_t>(stride) * height;
    std::vector<std::uint8_t> bytes(54 + dataSize, 0);
    const auto put32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put32(2, static_cast<std::uint32_t>(bytes.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(width));
    put32(22, static_cast<std::uint32_t>(height));
    bytes[26] = 1;
    bytes[28] = 24;
    put32(34, dataSize);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &bytes[54 + static_cast<std::size_t>(y) * stride + x * 3];
            p[0] = colour.blue;
            p[1] = colour.green;
            p[2] = colour.red;
        }
    }
    return bytes;
}

// A CMYK JPEG of one colour: with the Adobe marker the inks are stored inverted (as most
// files have them), without it as they are; `ycck` stores them as YCCK.
inline std::vector<std::uint8_t> CmykJpeg(int width, int height, Colour colour, bool adobe,
                                          bool ycck = false) {
    jpeg_compress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, ycck ? JCS_YCCK : JCS_CMYK);
    info.write_Adobe_marker = adobe ? TRUE : FALSE;
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    // No black ink: cyan, magenta and yellow are what red, green and blue lack.
    const std::uint8_t ink[4] = {
        static_cast<std::uint8_t>(adobe ? colour.red : 255 - colour.red),
        static_cast<std::uint8_t>(adobe ? colour.green : 255 - colour.green),
        static_cast<std::uint8_t>(adobe ? colour.blue : 255 - colour.blue),
        static_cast<std::uint8_t>(adobe ? 255 : 0)};
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
    for (int x = 0; x < width; ++x) {
        std::copy(ink, ink + 4, &row[static_cast<std::size_t>(x) * 4]);
    }
    while (info.next_scanline < info.image_height) {
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&info, &pointer, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<std::uint8_t> bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

// A bitmap file of 16 (5-6-5) or 32 bits (8-8-8 with alpha `alpha`) with colour masks, its
// header `headerSize` bytes (40: the three masks follow it; 56, 108, 124 hold them, with the
// alpha mask).
inline std::vector<std::uint8_t> BitfieldsBmp(int width, int height, int bits, Colour colour,
                                              std::uint32_t headerSize, std::uint8_t alpha = 255) {
    const std::size_t masksAfter = headerSize == 40 ? 12 : 0;
    const std::size_t bitsAt = 14 + headerSize + masksAfter;
    const int stride = (width * bits / 8 + 3) / 4 * 4;
    std::vector<std::uint8_t> bytes(bitsAt + static_cast<std::size_t>(stride) * height, 0);
    const auto put = [&](std::size_t at, std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put(2, static_cast<std::uint32_t>(bytes.size()), 4);
    put(10, static_cast<std::uint32_t>(bitsAt), 4);
    put(14, headerSize, 4);
    put(18, static_cast<std::uint32_t>(width), 4);
    put(22, static_cast<std::uint32_t>(height), 4);
    put(26, 1, 2);
    put(28, static_cast<std::uint32_t>(bits), 2);
    put(30, 3, 4);  // bit fields
    const std::uint32_t masks[4] = {
        bits == 32 ? 0x00FF0000u : 0xF800u, bits == 32 ? 0x0000FF00u : 0x07E0u,
        bits == 32 ? 0x000000FFu : 0x001Fu, bits == 32 && headerSize >= 56 ? 0xFF000000u : 0u};
    for (int i = 0; i < (headerSize >= 56 ? 4 : 3); ++i) {
        put(14 + 40 + 4 * i, masks[i], 4);
    }
    const std::uint32_t pixel =
        bits == 32 ? static_cast<std::uint32_t>(alpha) << 24 | colour.red << 16 |
                         colour.green << 8 | colour.blue
                   : static_cast<std::uint32_t>((colour.red >> 3) << 11 | (colour.green >> 2) << 5 |
                                                colour.blue >> 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            put(bitsAt + static_cast<std::size_t>(y) * stride +
                    static_cast<std::size_t>(x) * bits / 8,
                pixel, bits / 8);
        }
    }
    return bytes;
}

// A 1 x 1 PNG whose chunk of the type, behind its header, declares `length` bytes but holds a
// few.
inline std::vector<std::uint8_t> PngDeclaringChunk(const char* type, std::uint32_t length) {
    std::vector<std::uint8_t> png = Png(1, 1, {1, 2, 3});
    const std::size_t afterHeader = 8 + 25;
    std::vector<std::uint8_t> chunk = {
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), {'k', 0, 0, 'x', 'y', 'z', 0, 0});
    png.resize(afterHeader);
    png.insert(png.end(), chunk.begin(), chunk.end());
    return png;
}

// The PNG with a tEXt chunk (a key and its text) behind its header chunk.
inline std::vector<std::uint8_t> PngWithText(std::vector<std::uint8_t> png) {
    const std::string data = std::string("Comment") + '\0' + "made by a test";
    std::vector<std::uint8_t> chunk = {0,   0,   0,   static_cast<std::uint8_t>(data.size()),
                                       't', 'E', 'X', 't'};
    chunk.insert(chunk.end(), data.begin(), data.end());
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(crc32(0, nullptr, 0), chunk.data() + 4, static_cast<uInt>(chunk.size() - 4)));
    chunk.insert(chunk.end(),
                 {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                  static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
    png.insert(png.begin() + 8 + 25, chunk.begin(), chunk.end());
    return png;
}

// An .ico file holding one image (a PNG or an icon BMP) of the size given in its directory.
inline std::vector<std::uint8_t> IcoHolding(const std::vector<std::uint8_t>& image, int width,
                                            int height) {
    std::vector<std::uint8_t> bytes = {0, 0, 1, 0, 1, 0};
    const auto size = static_cast<std::uint32_t>(image.size());
    const std::uint8_t entry[16] = {static_cast<std::uint8_t>(width & 0xFF),
                                    static_cast<std::uint8_t>(height & 0xFF),
                                    0,
                                    0,
                                    1,
                                    0,
                                    32,
                                    0,
                                    static_cast<std::uint8_t>(size),
                                    static_cast<std::uint8_t>(size >> 8),
                                    static_cast<std::uint8_t>(size >> 16),
                                    static_cast<std::uint8_t>(size >> 24),
                                    22,
                                    0,
                                    0,
                                    0};
    bytes.insert(bytes.end(), entry, entry + 16);
    bytes.insert(bytes.end(), image.begin(), image.end());
    return bytes;
}

// One scan of a grey JPEG: its band of coefficients and the bit positions it codes.
struct JpegScan {
    int ss, se, ah, al;
};

// A grey JPEG of one shade written in the scans given (progressive when a scan codes a band),
// coded arithmetically when `arithmetic`.
inline std::vector<std::uint8_t> GreyJpegInScans(int width, int height, std::uint8_t shade,
                                                 const std::vector<JpegScan>& scans,
                                                 bool arithmetic) {
    jpeg_compress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 1;
    info.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    info.arith_code = arithmetic ? TRUE : FALSE;
    std::vector<jpeg_scan_info> script(scans.size());
    for (std::size_t i = 0; i < scans.size(); ++i) {
        script[i].comps_in_scan = 1;
        script[i].component_index[0] = 0;
        script[i].Ss = scans[i].ss;
        script[i].Se = scans[i].se;
        script[i].Ah = scans[i].ah;
        script[i].Al = scans[i].al;
    }
    info.scan_info = script.data();
    info.num_scans = static_cast<int>(script.size());
    jpeg_start_compress(&info, TRUE);
    const std::vector<std::uint8_t> row(static_cast<std::size_t>(width), shade);
    while (info.next_scanline < info.image_height) {
        JSAMPROW pointer = const_cast<std::uint8_t*>(row.data());
        jpeg_write_scanlines(&info, &pointer, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<std::uint8_t> bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

// A progressive script: the DC scan, then each of the first `coefficients` AC coefficients in a
// scan of its own at bit `bits`, refined one bit a scan down to bit 0 (1 + coefficients x
// (bits + 1) scans).
inline std::vector<JpegScan> ScanEachBit(int coefficients, int bits) {
    std::vector<JpegScan> scans = {{0, 0, 0, 0}};
    for (int k = 1; k <= coefficients; ++k) {
        scans.push_back({k, k, 0, bits});
        for (int bit = bits - 1; bit >= 0; --bit) {
            scans.push_back({k, k, bit + 1, bit});
        }
    }
    return scans;
}

// A grey PNG of 1 bit a pixel, all black: a few bytes a million pixels.
inline std::vector<std::uint8_t> BlackPng1Bit(int width, int height) {
    std::vector<std::uint8_t> bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &bytes, WritePngToVector, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 1,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    const std::vector<std::uint8_t> row((static_cast<std::size_t>(width) + 7) / 8, 0);
    for (int y = 0; y < height; ++y) {
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

inline void Save(const std::string& hostPath, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(hostPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

}  // namespace image_files
