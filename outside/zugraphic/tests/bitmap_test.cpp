/*
 * Checks the bitmap calls of the graphics library. A format-0 bitmap of 3 by 2 pixels is
 * zero-filled, lays rows out top first at 4 bytes a pixel, refuses coordinates outside it and
 * counts references up and down. Creation refuses other formats, sides that are not positive and
 * sides too large.
 */
#include <gtest/gtest.h>

#include "zugraphic.h"

namespace {

TEST(BitmapTest, CountedBitmapWithWritablePixels) {
    ZU_GRAPHIC_PARAM param;
    ASSERT_EQ(ZU_PrepareGraphicParam(&param), 0);
    param.renderer = 0;
    EXPECT_EQ(ZU_InitGraphicLib(&param), 0);

    ZU_BITMAP bitmap = ZU_CreateBitmap(0, 3, 2);
    ASSERT_NE(bitmap, nullptr);
    BYTE* first = ZU_GetBitmapBuffer(bitmap, 0, 0);
    ASSERT_NE(first, nullptr);
    // Pixel (2, 1) in a 3-wide bitmap lies (1 * 3 + 2) * 4 = 20 bytes after pixel (0, 0).
    EXPECT_EQ(ZU_GetBitmapBuffer(bitmap, 2, 1), first + (1 * 3 + 2) * 4);
    EXPECT_EQ(first[23], 0);
    first[23] = 0xFF;  // the last byte of the last row is writable
    EXPECT_EQ(ZU_GetBitmapBuffer(bitmap, 3, 0), nullptr);
    EXPECT_EQ(ZU_GetBitmapBuffer(bitmap, 0, -1), nullptr);

    EXPECT_EQ(ZU_AddRefBitmap(bitmap), 2);
    EXPECT_EQ(ZU_ReleaseBitmap(bitmap), 1);
    EXPECT_EQ(ZU_ReleaseBitmap(bitmap), 0);  // freed: the sanitizer sees any later use
}

TEST(BitmapTest, RefusesOtherFormatsAndEmptySizes) {
    EXPECT_EQ(ZU_CreateBitmap(1, 4, 4), nullptr);
    EXPECT_EQ(ZU_CreateBitmap(0, 0, 4), nullptr);
    EXPECT_EQ(ZU_CreateBitmap(0, 4, -1), nullptr);
    EXPECT_EQ(ZU_CreateBitmap(0, 1 << 20, 1 << 20), nullptr);
}

}  // namespace
