// Screen capture of Halvex.dll: the screen is the machine's picture; the capture path is
// checked below the bitmap, and the export for its refusals and its result.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/machine.h"
#include "platform/unique_gdi.h"
#include "tools/screen_capture.h"
#include "tools/tests/support/halvex_library.h"

using namespace halvex_test;

namespace {

// The test picture's colour at (x, y), y counted from the top.
std::uint32_t Colour(int x, int y) {
    // Red is x*16, green is y*16 and blue is 0x5A on an opaque alpha: (2,1) gives 0xFF20105A.
    return 0xFF000000u | (x * 0x10) << 16 | (y * 0x10) << 8 | 0x5A;
}

// Little-endian, as the bitmap file format stores its fields.
void Put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// A bitmap file of the test picture.
std::string Picture(int width, int height, int bits, bool topDown) {
    // Rows are padded to four bytes: a width of 5 at 24 bits is 15 bytes, padded to 16; at 32 bits
    // it is 20.
    const int stride = (width * bits / 8 + 3) & ~3;
    std::string file = "BM";
    // The 54-byte header is the 14-byte file header plus the 40-byte info header; the pixel data
    // follows it.
    Put32(file, 54 + stride * height);
    Put32(file, 0);
    Put32(file, 54);
    Put32(file, 40);
    Put32(file, static_cast<std::uint32_t>(width));
    // A negative height marks rows stored top row first.
    Put32(file, static_cast<std::uint32_t>(topDown ? -height : height));
    Put16(file, 1);
    Put16(file, static_cast<std::uint16_t>(bits));
    // Compression, image size, both resolutions, colours used and colours important are all zero.
    for (int i = 0; i < 6; ++i)
        Put32(file, 0);
    for (int row = 0; row < height; ++row) {
        // A bottom-up file writes the picture's bottom row first.
        const int y = topDown ? row : height - 1 - row;
        std::string line;
        for (int x = 0; x < width; ++x) {
            const std::uint32_t c = Colour(x, y);
            // Bytes go in blue, green, red order; at 32 bits the fourth byte is written as 0.
            line.push_back(static_cast<char>(c & 0xFF));
            line.push_back(static_cast<char>((c >> 8) & 0xFF));
            line.push_back(static_cast<char>((c >> 16) & 0xFF));
            if (bits == 32)
                line.push_back(0);
        }
        line.resize(static_cast<std::size_t>(stride), '\0');
        file += line;
    }
    return file;
}

class HalvexCapture : public ::testing::Test {
  protected:
    // Releasing the device after each test keeps one test's device from carrying into the next.
    void TearDown() override { halvex::d3d_uninit(); }
    void SetScreen(const std::string& bytes) {
        // The machine's screen shows the bitmap file written here.
        ASSERT_TRUE(WriteHostFile(platform::MachineFolder() + "/screen.bmp", bytes));
    }
    platform::testing::ScopedMachine machine_;
};

TEST_F(HalvexCapture, CapturesTheScreenBottomRowFirst) {
    struct Case {
        int bits;
        bool topDown;
        RECT wanted;
        bool whole;
        RECT expected;
    } cases[] = {
        {32, false, {}, true, {0, 0, 5, 3}},
        {24, true, {}, true, {0, 0, 5, 3}},
        {24, false, {1, 1, 3, 3}, false, {1, 1, 3, 3}},
        {32, true, {-4, 1, 50, 40}, false, {0, 1, 5, 3}},  // clamped to the screen
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.bits << " bits, wanted " << c.wanted.left << "," << c.wanted.top << ","
                     << c.wanted.right << "," << c.wanted.bottom);
        SetScreen(Picture(5, 3, c.bits, c.topDown));
        halvex::captured_screen shot;
        ASSERT_TRUE(halvex::capture_screen(c.whole ? nullptr : &c.wanted, shot));
        EXPECT_EQ(shot.rect.left, c.expected.left);
        EXPECT_EQ(shot.rect.top, c.expected.top);
        EXPECT_EQ(shot.rect.right, c.expected.right);
        EXPECT_EQ(shot.rect.bottom, c.expected.bottom);
        const LONG width = c.expected.right - c.expected.left;
        const LONG height = c.expected.bottom - c.expected.top;
        ASSERT_EQ(shot.width, width);
        ASSERT_EQ(shot.height, height);
        ASSERT_EQ(shot.pixels.size(), static_cast<std::size_t>(width * height));
        for (LONG row = 0; row < height; ++row) {
            for (LONG x = 0; x < width; ++x) {
                // Output row 0 is the bottom screen row: for expected {0,1,5,3}, height 2, row 0
                // reads screen row 2 and row 1 reads screen row 1.
                const int screenY = c.expected.top + (height - 1 - row);
                EXPECT_EQ(shot.pixels[row * width + x], Colour(c.expected.left + x, screenY))
                    << "row " << row << " x " << x;
            }
        }
    }
}

TEST_F(HalvexCapture, RefusesEmptyRectanglesAndUnreadablePictures) {
    SetScreen(Picture(5, 3, 32, false));
    const RECT refused[] = {
        {3, 2, 1, 1},      // inverted
        {2, 1, 2, 3},      // empty
        {10, 10, 20, 20},  // wholly off the screen: negative size after clamping
        {-9, -9, -1, -1},
    };
    for (const RECT& r : refused) {
        halvex::captured_screen shot;
        EXPECT_FALSE(halvex::capture_screen(&r, shot)) << r.left << "," << r.top;
    }
    // A file that is not a readable picture makes the capture fail.
    SetScreen("BM not a picture");
    halvex::captured_screen shot;
    EXPECT_FALSE(halvex::capture_screen(nullptr, shot));
}

TEST_F(HalvexCapture, WithoutAPictureTheScreenIsBlack) {
    halvex::captured_screen shot;
    ASSERT_TRUE(halvex::capture_screen(nullptr, shot));
    // With no picture file, the screen reads as 1024 by 768 opaque black.
    EXPECT_EQ(shot.width, 1024);
    EXPECT_EQ(shot.height, 768);
    EXPECT_EQ(shot.pixels.front(), 0xFF000000u);
    EXPECT_EQ(shot.pixels.back(), 0xFF000000u);
}

TEST_F(HalvexCapture, ExportMakesTheBitmapOrReturnsNull) {
    HalvexLibrary library;
    ASSERT_TRUE(library.Loaded());
    SetScreen(Picture(5, 3, 32, false));
    auto init = library.Get<BOOL (*)()>("D3DInit");
    auto uninit = library.Get<void (*)()>("D3DUninit");
    auto capture = library.Get<HBITMAP (*)(const RECT*, RECT*)>("D3DCreateScreenBitmap");
    EXPECT_EQ(init(), 1);
    // A second init reuses the existing device and still succeeds.
    EXPECT_EQ(init(), 1);
    const RECT inverted{4, 2, 1, 1};
    RECT out{7, 7, 7, 7};
    EXPECT_EQ(capture(&inverted, &out), nullptr);
    // A refused capture leaves the caller's rectangle unchanged.
    EXPECT_EQ(out.left, 7);

    // The bitmap needs the screen device context's graphics functions.
    HMODULE gdi = GetModuleHandleW(L"gdi32.dll");
    // When the graphics functions are missing, the export must return null.
    const bool graphics = gdi != nullptr && GetProcAddress(gdi, "CreateDIBitmap") != nullptr;
    // {1,-3,40,2} clamps to {1,0,5,2}, giving a 4x2 bitmap.
    const RECT wanted{1, -3, 40, 2};
    HBITMAP bitmap = capture(&wanted, &out);
    if (graphics) {
        platform::unique_bitmap owned(bitmap);
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(out.left, 1);
        EXPECT_EQ(out.top, 0);
        EXPECT_EQ(out.right, 5);
        EXPECT_EQ(out.bottom, 2);
        // A 32-bit bitmap of the screen's format holding the captured pixels.
        BITMAP object{};
        ASSERT_EQ(GetObjectW(bitmap, sizeof(object), &object), static_cast<int>(sizeof(object)));
        EXPECT_EQ(object.bmWidth, 4);
        EXPECT_EQ(object.bmHeight, 2);
        EXPECT_EQ(object.bmBitsPixel, 32);
        platform::screen_dc screen;
        BITMAPINFO info{};
        // The negative height asks GetDIBits for top-down rows, so pixels[y*4+x] is screen row y.
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), 4, -2, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        std::uint32_t pixels[8] = {};
        ASSERT_EQ(GetDIBits(screen.get(), bitmap, 0, 2, pixels, &info, DIB_RGB_COLORS), 2);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 4; ++x) {
                // Alpha is masked off, so only colour is compared; column x of the bitmap is
                // screen column 1+x.
                EXPECT_EQ(pixels[y * 4 + x] & 0x00FFFFFF, Colour(1 + x, y) & 0x00FFFFFF)
                    << x << "," << y;
            }
        }
    } else {
        EXPECT_EQ(bitmap, nullptr);
    }
    uninit();
    // A second uninit finds both pointers already released.
    uninit();
}

}  // namespace
