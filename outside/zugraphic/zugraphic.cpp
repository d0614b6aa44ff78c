// Graphics library stand-in: bitmaps in memory.
#include "zugraphic.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/png_chunks.h"

// Pixels hold width * height * 4 bytes, rows top first. The count starts at 1, so the creator owns
// one reference, and the bitmap is deleted when ZU_ReleaseBitmap brings it to 0.
struct ZU_BITMAP_ {
    std::atomic<long> refs{1};
    long width = 0;
    long height = 0;
    std::vector<BYTE> pixels;
};

namespace {
// With each side at most 2^15, the largest buffer is 2^15 * 2^15 * 4 = 2^32 bytes, computed in
// size_t; a side of 1 << 20 is refused.
constexpr long kMaxSide = 1 << 15;  // keeps width * height * 4 far from overflow
// The pictures loaded from files serve the icon renderer: icon-sized, as the platform's icon
// readers take them. A file of a few kilobytes can declare a picture of gigabytes.
constexpr std::uint32_t kMaxLoadedSide = 1024;
}  // namespace

// Every field is zeroed and the renderer set to 1, so a caller wanting the software renderer sets
// it to 0 afterwards, as the test does.
ZUGRAPHIC_API long ZU_PrepareGraphicParam(ZU_GRAPHIC_PARAM* param) {
    if (param == nullptr) {
        return 1;
    }
    std::memset(param, 0, sizeof *param);
    param->renderer = 1;
    return 0;
}

// Only a null parameter fails; the renderer field is not looked at.
ZUGRAPHIC_API long ZU_InitGraphicLib(const ZU_GRAPHIC_PARAM* param) {
    return param ? 0 : 1;
}

ZUGRAPHIC_API long ZU_SetFreeTypeEnabled(long) {
    return 0;
}

// A 3 by 2 request gives 24 zero bytes.
ZUGRAPHIC_API ZU_BITMAP ZU_CreateBitmap(long format, long width, long height) {
    if (format != 0 || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        return nullptr;
    }
    auto* bitmap = new ZU_BITMAP_;
    bitmap->width = width;
    bitmap->height = height;
    bitmap->pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
    return bitmap;
}

// The atomic pre-increment yields the new count; a null bitmap gives 0.
ZUGRAPHIC_API long ZU_AddRefBitmap(ZU_BITMAP bitmap) {
    return bitmap ? ++bitmap->refs : 0;
}

ZUGRAPHIC_API long ZU_ReleaseBitmap(ZU_BITMAP bitmap) {
    if (bitmap == nullptr) {
        return 0;
    }
    // The decremented value is taken from the atomic operation itself rather than read again, so
    // only the one caller that reaches 0 deletes.
    const long left = --bitmap->refs;
    if (left == 0) {
        delete bitmap;
    }
    return left;
}

ZUGRAPHIC_API BYTE* ZU_GetBitmapBuffer(ZU_BITMAP bitmap, long x, long y) {
    if (bitmap == nullptr || x < 0 || y < 0 || x >= bitmap->width || y >= bitmap->height) {
        return nullptr;
    }
    return bitmap->pixels.data() + (static_cast<std::size_t>(y) * bitmap->width + x) * 4;
}

ZUGRAPHIC_API BOOL ZU_GetBitmapSize(ZU_BITMAP bitmap, long* width, long* height) {
    if (bitmap == nullptr) {
        return FALSE;
    }
    if (width) {
        *width = bitmap->width;
    }
    if (height) {
        *height = bitmap->height;
    }
    return TRUE;
}

// Pictures, textures, painting

struct ZU_TEXTURE_ {
    std::atomic<long> refs{1};
    long kind = 0;
    ZU_BITMAP bitmap = nullptr;
    long left = 0, top = 0, right = 0, bottom = 0;
};

namespace {

// Source over target, neither premultiplied; `scale` multiplies the source's alpha (255 = 1).
void Over(BYTE* target, const BYTE* source, unsigned scale) {
    // The scaled source alpha and the target alpha give the result alpha. With source alpha 255,
    // scale 128 and target alpha 255: sa = 128 and outA = 128 + 255 * 127 / 255 = 255. Each colour
    // is then (s * 128 + t * 127) / 255.
    const unsigned sa = source[3] * scale / 255;
    const unsigned da = target[3];
    const unsigned outA = sa + da * (255 - sa) / 255;
    // Both pixels fully transparent: the result is all zero, and the division by outA below is
    // never reached with 0.
    if (outA == 0) {
        std::memset(target, 0, 4);
        return;
    }
    for (int c = 0; c < 3; ++c) {
        const unsigned value = (source[c] * sa + target[c] * da * (255 - sa) / 255) / outA;
        // Integer rounding can push the weighted sum past 255, so it is clamped.
        target[c] = static_cast<BYTE>(std::min(value, 255u));
    }
    target[3] = static_cast<BYTE>(outA);
}

}  // namespace

ZUGRAPHIC_API ZU_BITMAP ZU_LoadBitmapFromFile(const wchar_t* path) {
    if (path == nullptr) {
        return nullptr;
    }
    FILE* file = _wfopen(path, L"rb");
    if (file == nullptr) {
        return nullptr;
    }
    std::vector<BYTE> bytes;
    BYTE chunk[65536];
    std::size_t n = 0;
    // Reading stops at end of file or once 64 MiB are held. A longer file leaves feof unset, so
    // readAll is false and it is refused.
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0 && bytes.size() < (64u << 20)) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    const bool readAll = std::ferror(file) == 0 && std::feof(file) != 0;
    std::fclose(file);
    if (!readAll) {
        return nullptr;
    }
    // The platform's PNG reader: chunks bounded by the file, only the picture's own kept.
    std::vector<std::uint32_t> pixels;
    std::uint32_t width = 0, height = 0;
    // The side limit goes to the decoder along with the bytes.
    if (!platform::DecodePngPixels(bytes.data(), bytes.size(), kMaxLoadedSide, pixels, width,
                                   height)) {
        return nullptr;
    }
    // A zero width or height from the decoder is refused here and gives null.
    ZU_BITMAP bitmap = ZU_CreateBitmap(0, static_cast<long>(width), static_cast<long>(height));
    if (bitmap == nullptr) {
        return nullptr;
    }
    // The decoded 32-bit values are copied over the new bitmap's zero bytes.
    std::memcpy(bitmap->pixels.data(), pixels.data(), pixels.size() * 4);
    return bitmap;
}

ZUGRAPHIC_API ZU_TEXTURE ZU_CreateTexture(long kind) {
    if (kind != 2) {
        return nullptr;
    }
    auto* texture = new ZU_TEXTURE_;
    texture->kind = kind;
    return texture;
}

ZUGRAPHIC_API long ZU_SetTextureBitmap(ZU_TEXTURE texture, ZU_BITMAP bitmap) {
    if (texture == nullptr) {
        return 1;
    }
    // The new bitmap is referenced before the old one is released. When the same bitmap is set
    // again and the texture held its only reference, releasing first would free it before it was
    // stored.
    ZU_AddRefBitmap(bitmap);
    ZU_ReleaseBitmap(texture->bitmap);
    texture->bitmap = bitmap;
    return 0;
}

ZUGRAPHIC_API long ZU_SetTextureRect(ZU_TEXTURE texture, long left, long top, long right,
                                     long bottom) {
    // An area of zero width or height is accepted. Painting it touches no pixel, since the loops
    // that divide by its size never run.
    if (texture == nullptr || right < left || bottom < top) {
        return 1;
    }
    texture->left = left;
    texture->top = top;
    texture->right = right;
    texture->bottom = bottom;
    return 0;
}

ZUGRAPHIC_API long ZU_PaintTexture(ZU_TEXTURE texture, ZU_BITMAP target,
                                   const ZU_GRAPHIC_HINT* hint) {
    if (texture == nullptr || target == nullptr || texture->bitmap == nullptr) {
        return 1;
    }
    const ZU_GRAPHIC_HINT& h = hint ? *hint : *ZU_DefaultGraphicHint();
    // The painted area starts at the target's top-left and is clipped to the target's size.
    const long width = std::min(texture->right - texture->left, target->width);
    const long height = std::min(texture->bottom - texture->top, target->height);
    const ZU_BITMAP source = texture->bitmap;
    for (long y = 0; y < height; ++y) {
        // Nearest-neighbour stretch: with an area 100 wide and a source 50 wide, x = 99 maps to 99
        // * 50 / 100 = 49. As x stays below the area's width, sx stays inside the source.
        const long sy = y * source->height / (texture->bottom - texture->top);
        for (long x = 0; x < width; ++x) {
            const long sx = x * source->width / (texture->right - texture->left);
            const BYTE* from = ZU_GetBitmapBuffer(source, sx, sy);
            BYTE* to = ZU_GetBitmapBuffer(target, x, y);
            // Only alphaMode 1 blends; every other mode copies the source pixel as it is.
            if (h.alphaMode == 1) {
                Over(to, from, h.alpha);
            } else {
                std::memcpy(to, from, 4);
            }
        }
    }
    return 0;
}

ZUGRAPHIC_API long ZU_ReleaseTexture(ZU_TEXTURE texture) {
    if (texture == nullptr) {
        return 0;
    }
    const long left = --texture->refs;
    if (left == 0) {
        // The last release also drops the texture's bitmap reference; a null bitmap is ignored by
        // ZU_ReleaseBitmap.
        ZU_ReleaseBitmap(texture->bitmap);
        delete texture;
    }
    return left;
}

ZUGRAPHIC_API long ZU_PaintBitmap(ZU_BITMAP bitmap, BYTE* pixels, long width, long height,
                                  long stride, long x, long y) {
    // Each target row must be at least width * 4 bytes long. The bitmap may be placed at negative
    // or far coordinates; rows and columns falling outside the target are skipped one by one.
    if (bitmap == nullptr || pixels == nullptr || width <= 0 || height <= 0 || stride < width * 4) {
        return 1;
    }
    for (long row = 0; row < bitmap->height; ++row) {
        const long ty = y + row;
        if (ty < 0 || ty >= height) {
            continue;
        }
        for (long column = 0; column < bitmap->width; ++column) {
            const long tx = x + column;
            if (tx >= 0 && tx < width) {
                std::memcpy(pixels + ty * stride + tx * 4, ZU_GetBitmapBuffer(bitmap, column, row),
                            4);
            }
        }
    }
    return 0;
}

ZUGRAPHIC_API long ZU_Blend(ZU_BITMAP target, long x, long y, ZU_BITMAP source) {
    if (target == nullptr || source == nullptr) {
        return 1;
    }
    for (long row = 0; row < source->height; ++row) {
        for (long column = 0; column < source->width; ++column) {
            // A target pixel outside the target returns null and is skipped, which clips the
            // blend; the source lookup is always inside.
            if (BYTE* to = ZU_GetBitmapBuffer(target, x + column, y + row)) {
                Over(to, ZU_GetBitmapBuffer(source, column, row), 255);
            }
        }
    }
    return 0;
}

ZUGRAPHIC_API const ZU_GRAPHIC_HINT* ZU_DefaultGraphicHint() {
    // A function-local static, so the returned pointer stays valid for the rest of the program.
    static const ZU_GRAPHIC_HINT hint = {0, 0, 255, {0, 0, 0}};
    return &hint;
}
