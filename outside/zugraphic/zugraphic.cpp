// Graphics library stand-in: bitmaps in memory.
#include "zugraphic.h"

#include <atomic>
#include <cstring>
#include <vector>

struct ZU_BITMAP_ {
    std::atomic<long> refs{1};
    long width = 0;
    long height = 0;
    std::vector<BYTE> pixels;
};

namespace {
constexpr long kMaxSide = 1 << 15;  // keeps width * height * 4 far from overflow
}

ZUGRAPHIC_API long ZU_PrepareGraphicParam(ZU_GRAPHIC_PARAM* param) {
    if (param == nullptr) {
        return 1;
    }
    std::memset(param, 0, sizeof *param);
    param->renderer = 1;
    return 0;
}

ZUGRAPHIC_API long ZU_InitGraphicLib(const ZU_GRAPHIC_PARAM* param) {
    return param ? 0 : 1;
}

ZUGRAPHIC_API long ZU_SetFreeTypeEnabled(long) {
    return 0;
}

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

ZUGRAPHIC_API long ZU_AddRefBitmap(ZU_BITMAP bitmap) {
    return bitmap ? ++bitmap->refs : 0;
}

ZUGRAPHIC_API long ZU_ReleaseBitmap(ZU_BITMAP bitmap) {
    if (bitmap == nullptr) {
        return 0;
    }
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
