// Graphics library of the user-interface engine: reference-counted 32-bit bitmaps in memory.
// Nothing reaches a screen. Thread-safe reference counts.
#pragma once

#include "platform/types.h"

#define ZUGRAPHIC_API extern "C" __attribute__((visibility("default")))

typedef struct ZU_BITMAP_* ZU_BITMAP;

// Start-up parameters; the first field selects the renderer (0 = software).
struct ZU_GRAPHIC_PARAM {
    DWORD renderer;
    DWORD reserved[7];
};

ZUGRAPHIC_API long ZU_PrepareGraphicParam(ZU_GRAPHIC_PARAM* param);
ZUGRAPHIC_API long ZU_InitGraphicLib(const ZU_GRAPHIC_PARAM* param);
ZUGRAPHIC_API long ZU_SetFreeTypeEnabled(long enabled);

// Format 0: 32 bits per pixel (blue, green, red, alpha), rows top first, all zero at first.
// Returns a bitmap with a count of 1, or null for another format or a size that is not
// positive.
ZUGRAPHIC_API ZU_BITMAP ZU_CreateBitmap(long format, long width, long height);
// Raise and lower the count; each returns the new count (0: the bitmap was freed).
ZUGRAPHIC_API long ZU_AddRefBitmap(ZU_BITMAP bitmap);
ZUGRAPHIC_API long ZU_ReleaseBitmap(ZU_BITMAP bitmap);
// Address of pixel (x, y); null outside the bitmap.
ZUGRAPHIC_API BYTE* ZU_GetBitmapBuffer(ZU_BITMAP bitmap, long x, long y);
// Width and height; false for a null bitmap.
ZUGRAPHIC_API BOOL ZU_GetBitmapSize(ZU_BITMAP bitmap, long* width, long* height);

// Pictures, textures, painting and blending.
typedef struct ZU_TEXTURE_* ZU_TEXTURE;

// How painting mixes colours: alphaMode 0 copies, 1 blends source over target with the
// source's alpha scaled by `alpha` (255 = as it is).
struct ZU_GRAPHIC_HINT {
    DWORD quality;
    DWORD alphaMode;
    BYTE alpha;
    BYTE reserved[3];
};

// A PNG file (Windows path) of at most 1024 pixels a side as a format-0 bitmap with a count of
// 1, or null.
ZUGRAPHIC_API ZU_BITMAP ZU_LoadBitmapFromFile(const wchar_t* path);
// A texture of a kind (2: the bitmap stretched over the area it is painted on; other kinds are
// not made), with a count of 1; null for another kind.
ZUGRAPHIC_API ZU_TEXTURE ZU_CreateTexture(long kind);
// Gives the texture its bitmap (the texture holds a reference; null lets it go). 0 = done.
ZUGRAPHIC_API long ZU_SetTextureBitmap(ZU_TEXTURE texture, ZU_BITMAP bitmap);
// The texture's area in its user's coordinates (left, top, right, bottom). 0 = done.
ZUGRAPHIC_API long ZU_SetTextureRect(ZU_TEXTURE texture, long left, long top, long right,
                                     long bottom);
// Paints the texture onto the target from its top-left corner over the width and height of the
// texture's area (clipped to the target), with the hint (null: the default). 0 = done.
ZUGRAPHIC_API long ZU_PaintTexture(ZU_TEXTURE texture, ZU_BITMAP target,
                                   const ZU_GRAPHIC_HINT* hint);
// Lowers the texture's count; the last release frees it and its bitmap reference.
ZUGRAPHIC_API long ZU_ReleaseTexture(ZU_TEXTURE texture);
// Copies the bitmap into 32-bit pixels (rows top first, `stride` bytes apart) of width x height
// at (x, y), clipped. 0 = done.
ZUGRAPHIC_API long ZU_PaintBitmap(ZU_BITMAP bitmap, BYTE* pixels, long width, long height,
                                  long stride, long x, long y);
// Blends the source over the target at (x, y), clipped: source-over with the source's alpha
// (colours not premultiplied). 0 = done.
ZUGRAPHIC_API long ZU_Blend(ZU_BITMAP target, long x, long y, ZU_BITMAP source);
// The default hint: quality 0, alphaMode 0, alpha 255. Callers copy it and change fields.
ZUGRAPHIC_API const ZU_GRAPHIC_HINT* ZU_DefaultGraphicHint();
