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
