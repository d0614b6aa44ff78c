// Thumbnails of picture files and the Lua object "Velmora.Galdren.ThumbImageCreater".
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "fileext/thumb_image.h"
#include "luabridge/testing/lua_fixture.h"
#include "platform/testing/scoped_machine.h"
#include "support/image_files.h"
#include "zuue.h"

namespace {

using image_files::Colour;

// The JPEG with comment segments of `total` bytes behind its start marker, so that its frame
// header (and size) stands that far into the file.
std::vector<std::uint8_t> WithComments(std::vector<std::uint8_t> jpeg, std::size_t total) {
    std::vector<std::uint8_t> comments;
    while (comments.size() < total) {
        const std::size_t length = 60000;  // a segment's length field counts itself
        comments.insert(comments.end(), {0xFF, 0xFE, static_cast<std::uint8_t>(length >> 8),
                                         static_cast<std::uint8_t>(length & 0xFF)});
        comments.insert(comments.end(), length - 2, 'c');
    }
    jpeg.insert(jpeg.begin() + 2, comments.begin(), comments.end());
    return jpeg;
}

// The JPEG cut four bytes into its scan data, with no end marker.
std::vector<std::uint8_t> CutShort(std::vector<std::uint8_t> jpeg) {
    for (std::size_t i = 2; i + 3 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
            jpeg.resize(std::min(jpeg.size(), i + 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]) + 4));
            break;
        }
    }
    return jpeg;
}

TEST(ThumbImageTest, ThumbnailSizes) {
    const struct {
        long imageWidth, imageHeight, boxWidth, boxHeight;
        bool ok;
        long width, height;
    } cases[] = {
        {800, 600, 100, 100, true, 100, 75},
        {50, 20, 100, 100, true, 100, 40},
        {300, 900, 100, 100, true, 33, 100},
        {100, 100, 200, 200, true, 200, 200},
        // The side that limits is the box's; the other is rounded.
        {1000, 1000, 48, 48, true, 48, 48},
        {1024, 768, 120, 90, true, 120, 90},
        {4000, 3000, 48, 48, true, 48, 36},
        {300, 200, 100, 100, true, 100, 67},
        {1000, 10, 100, LONG_MAX, true, 100, 1},
        {10, 1000, LONG_MAX, 100, true, 1, 100},
        {10, 1000, LONG_MAX, LONG_MAX, false, 0, 0},
        {800, 600, 0, 100, false, 0, 0},
        {800, 600, 100, -5, false, 0, 0},
        {0, 600, 100, 100, false, 0, 0},
        // A side is at least one pixel.
        {1000, 1, 10, 10, true, 10, 1},
        {20, 4000, 100, 100, true, 1, 100},
        {10, 10, 20000, 20000, false, 0, 0},
        // Never above the pixel budget, however large the box.
        {16, 16, 16384, 16384, true, 2048, 2048},
        {16384, 16384, 16384, 16384, true, 2048, 2048},
        {16384, 4096, 16384, 16384, true, 4096, 1024},
    };
    for (const auto& c : cases) {
        long width = -1;
        long height = -1;
        EXPECT_EQ(ThumbImageCreater::ThumbSize(c.imageWidth, c.imageHeight, c.boxWidth, c.boxHeight,
                                               width, height),
                  c.ok)
            << c.imageWidth << "x" << c.imageHeight << " in " << c.boxWidth << "x" << c.boxHeight;
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
}

class ThumbFilesTest : public ::testing::Test {
  protected:
    std::wstring Save(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        image_files::Save(machine_.DriveC() + "/" + name, bytes);
        return L"C:\\" + std::wstring(name.begin(), name.end());
    }
    // Every pixel of the bitmap within `tolerance` of the colour (alpha 255).
    static void ExpectColour(ZU_BITMAP bitmap, Colour colour, int tolerance, const char* what) {
        long width = 0;
        long height = 0;
        ASSERT_TRUE(ZU_GetBitmapSize(bitmap, &width, &height));
        int worst = 0;
        for (long y = 0; y < height; ++y) {
            const BYTE* p = ZU_GetBitmapBuffer(bitmap, 0, y);
            for (long x = 0; x < width; ++x, p += 4) {
                worst =
                    std::max({worst, std::abs(p[0] - colour.blue), std::abs(p[1] - colour.green),
                              std::abs(p[2] - colour.red), 255 - p[3]});
            }
        }
        EXPECT_LE(worst, tolerance) << what;
    }

    platform::testing::ScopedMachine machine_;
    ThumbImageCreater creater_;
};

TEST_F(ThumbFilesTest, EachFormatScalesToTheBoxInItsColour) {
    const Colour colour{200, 120, 40};
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } files[] = {
        {"a.jpg", image_files::Jpeg(800, 600, colour)},
        {"notes.jpg", WithComments(image_files::Jpeg(800, 600, colour), 100000)},
        {"a.png", image_files::Png(800, 600, colour)},
        {"a.gif", image_files::Gif(800, 600, colour)},
        {"a.bmp", image_files::Bmp(800, 600, colour)},
        {"interlaced.png", image_files::PngFilled(800, 600, colour, true)},
        {"interlaced.gif", image_files::Gif(800, 600, colour, true)},
        {"large.png", image_files::PngFilled(4000, 3000, colour, false)},
        {"small.png", image_files::Png(50, 20, colour)},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        const std::wstring path = Save(file.name, file.bytes);
        long width = 0;
        long height = 0;
        ASSERT_EQ(creater_.GetImageSize(path.c_str(), &width, &height), S_OK);
        ZU_BITMAP bitmap = nullptr;
        long thumbWidth = 0;
        long thumbHeight = 0;
        ASSERT_EQ(creater_.GetThumb(path.c_str(), 100, 100, &bitmap, &thumbWidth, &thumbHeight),
                  S_OK);
        ASSERT_NE(bitmap, nullptr);
        if (width == 800 || width == 4000) {
            EXPECT_EQ(height, width * 3 / 4);
            EXPECT_EQ(thumbWidth, 100);
            EXPECT_EQ(thumbHeight, 75);
        } else {
            EXPECT_EQ(thumbWidth, 100);
            EXPECT_EQ(thumbHeight, 40);
        }
        long bitmapWidth = 0;
        long bitmapHeight = 0;
        ZU_GetBitmapSize(bitmap, &bitmapWidth, &bitmapHeight);
        EXPECT_EQ(bitmapWidth, thumbWidth);
        EXPECT_EQ(bitmapHeight, thumbHeight);
        ExpectColour(bitmap, colour, 2, file.name);
        EXPECT_EQ(ZU_ReleaseBitmap(bitmap), 0);  // the caller held the only reference
    }
}

TEST_F(ThumbFilesTest, CanvasFitsEachThumbnailAndUncoveredPixelsAreBlack) {
    const std::wstring square = Save("square.png", image_files::Png(50, 50, {255, 255, 255}));
    const std::wstring tall = Save("tall.png", image_files::Png(10, 30, {255, 255, 255}));
    const struct {
        const std::wstring* path;
        long width, height, canvasWidth, canvasHeight;
    } steps[] = {
        {&square, 100, 100, 100, 100},
        {&square, 200, 200, 200, 200},
        {&tall, 100, 300, 100, 300},
        {&square, 50, 50, 50, 50},  // a large canvas is not kept
    };
    for (const auto& step : steps) {
        ZU_BITMAP bitmap = nullptr;
        long width = 0;
        long height = 0;
        ASSERT_EQ(creater_.GetThumb(step.path->c_str(), step.width, step.height, &bitmap, &width,
                                    &height),
                  S_OK);
        EXPECT_EQ(creater_.CanvasWidth(), step.canvasWidth);
        EXPECT_EQ(creater_.CanvasHeight(), step.canvasHeight);
        ZU_ReleaseBitmap(bitmap);
    }
    // Parts the picture leaves uncovered are black: the right half of a picture whose right
    // half is transparent, and the left half of a GIF screen whose first frame stands right of
    // it (and reaches past the screen).
    const struct {
        std::wstring path;
        long box, width, height;
        POINT left, right;
        const char* leftPixel;
        const char* rightPixel;
    } cases[] = {
        {Save("half.png", image_files::Png(40, 20, {255, 0, 0}, 20)),
         80,
         80,
         40,
         {10, 20},
         {70, 20},
         "\0\0\xff\xff",
         "\0\0\0\xff"},
        {Save("offset.gif", image_files::GifOf(40, 20, {250, 10, 10}, {{20, 0, 40, 20, 0, true}})),
         40,
         40,
         20,
         {5, 10},
         {35, 10},
         "\0\0\0\xff",
         "\x0a\x0a\xfa\xff"},
    };
    for (const auto& c : cases) {
        ZU_BITMAP bitmap = nullptr;
        long width = 0;
        long height = 0;
        ASSERT_EQ(creater_.GetThumb(c.path.c_str(), c.box, c.box, &bitmap, &width, &height), S_OK);
        ASSERT_EQ(width, c.width);
        ASSERT_EQ(height, c.height);
        const BYTE* left = ZU_GetBitmapBuffer(bitmap, c.left.x, c.left.y);
        const BYTE* right = ZU_GetBitmapBuffer(bitmap, c.right.x, c.right.y);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(left), 4), std::string(c.leftPixel, 4));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(right), 4),
                  std::string(c.rightPixel, 4));
        ZU_ReleaseBitmap(bitmap);
    }
}

TEST_F(ThumbFilesTest, FailuresClearTheResults) {
    const std::wstring broken = Save("broken.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J'});
    const std::wstring text = Save("text.png", {'h', 'e', 'l', 'l', 'o'});
    const std::wstring good = Save("good.gif", image_files::Gif(30, 30, {1, 2, 3}));
    const struct {
        const std::wstring path;
        long width, height;
    } cases[] = {
        {broken, 100, 100}, {text, 100, 100}, {L"C:\\missing.png", 100, 100},
        {good, 0, 100},     {good, 100, -1},  {good, 20000, 20000},
    };
    for (const auto& c : cases) {
        ZU_BITMAP bitmap = reinterpret_cast<ZU_BITMAP>(1);
        long width = 7;
        long height = 7;
        EXPECT_EQ(creater_.GetThumb(c.path.c_str(), c.width, c.height, &bitmap, &width, &height),
                  E_FAIL);
        EXPECT_EQ(bitmap, nullptr);
        EXPECT_EQ(width, 0);
        EXPECT_EQ(height, 0);
    }
    // Damaged files report no size, whatever their first bytes claim.
    std::vector<std::uint8_t> badCrc = image_files::Png(30, 30, {1, 2, 3});
    badCrc[29] ^= 0xFF;  // the header chunk's checksum
    const std::vector<std::uint8_t> gifHeaderOnly = {'G',  'I',  'F',  '8',  '9',  'a', 0xFF,
                                                     0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00};
    std::vector<std::uint8_t> gifNoFrame = image_files::Gif(30, 30, {1, 2, 3});
    gifNoFrame.resize(13 + 6);  // the screen and its colours, nothing more
    for (const std::wstring& path :
         {broken, text, Save("crc.png", badCrc), Save("header.gif", gifHeaderOnly),
          Save("noframe.gif", gifNoFrame)}) {
        long width = 7;
        long height = 7;
        EXPECT_EQ(creater_.GetImageSize(path.c_str(), &width, &height), S_OK);
        EXPECT_EQ(width, 0);
        EXPECT_EQ(height, 0);
    }
}

// Pictures whose few bytes decode into far more pixels than their thumbnail needs: each is
// refused before it is decoded, or decoded from its first frame only. What they cost in memory
// is measured by the opener's benchmark.
TEST_F(ThumbFilesTest, PictureBombs) {
    const Colour colour{30, 160, 220};
    // A first frame of the screen's size, then a frame of 2048 x 2048 cut short: never read.
    std::vector<std::uint8_t> laterFrame =
        image_files::GifOf(48, 48, colour, {{0, 0, 48, 48, 0}, {0, 0, 2048, 2048, 1}});
    laterFrame.resize(laterFrame.size() - 64);
    // A frame whose descriptor claims 8193 x 8193 on a 48 x 48 screen.
    std::vector<std::uint8_t> hugeFrame = image_files::GifOf(48, 48, colour, {{0, 0, 1, 1, 0}});
    const std::size_t descriptor = 13 + 6;  // after the header, the screen and two colours
    ASSERT_EQ(hugeFrame[descriptor], 0x2C);
    for (const std::size_t at : {descriptor + 5, descriptor + 7}) {
        hugeFrame[at] = 8193 & 0xFF;
        hugeFrame[at + 1] = 8193 >> 8;
    }
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        HRESULT result;
    } cases[] = {
        {"later-frame.gif", laterFrame, S_OK},
        {"huge-frame.gif", hugeFrame, E_FAIL},
        {"over-bound.png", image_files::PngFilled(8193, 8193, colour, false), E_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = Save(c.name, c.bytes);
        ZU_BITMAP bitmap = nullptr;
        long width = 0;
        long height = 0;
        ASSERT_EQ(creater_.GetThumb(path.c_str(), 48, 48, &bitmap, &width, &height), c.result);
        if (c.result == S_OK) {
            EXPECT_EQ(width, 48);
            EXPECT_EQ(height, 48);
            ExpectColour(bitmap, colour, 0, c.name);
            ZU_ReleaseBitmap(bitmap);
        }
    }
}

// What the decoder refuses by its header has no size either: a thumbnail fails and the size is
// 0 x 0, whatever the header claims. A picture within the bounds gives both; one whose data is
// damaged past its header has the header's size and no thumbnail.
TEST_F(ThumbFilesTest, RefusedPicturesHaveNoSize) {
    const Colour colour{30, 160, 220};
    const std::vector<std::uint8_t> progressive = image_files::Jpeg(64, 48, colour, true);
    const std::vector<std::uint8_t> baseline = image_files::Jpeg(64, 48, colour);
    std::vector<std::uint8_t> hugeFrame = image_files::GifOf(48, 48, colour, {{0, 0, 1, 1, 0}});
    const std::size_t descriptor = 13 + 6;
    for (const std::size_t at : {descriptor + 5, descriptor + 7}) {
        hugeFrame[at] = 8193 & 0xFF;
        hugeFrame[at + 1] = 8193 >> 8;
    }
    const std::vector<std::uint8_t> bmp = image_files::Bmp(4, 4, colour);
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        long width, height;  // 0 x 0: refused
        bool decodes;
    } cases[] = {
        {"progressive.jpg", progressive, 64, 48, true},
        // Several scans keep coefficients of the whole picture: more than the decoder may hold.
        {"progressive-bomb.jpg", image_files::JpegClaiming(progressive, 16384, 16384), 0, 0, false},
        {"baseline-over.jpg", image_files::JpegClaiming(baseline, 65500, 65500), 0, 0, false},
        // Data cut short is damaged data, not a grey rest of the picture; the size comes from
        // the header alone.
        {"cut.jpg", CutShort(baseline), 64, 48, false},
        {"cut-huge.jpg", CutShort(image_files::JpegClaiming(baseline, 16384, 16384)), 16384, 16384,
         false},
        {"huge-frame.gif", hugeFrame, 0, 0, false},
        {"over-bound.png", image_files::PngFilled(8193, 8193, colour, false), 0, 0, false},
        {"bmp.bmp", bmp, 4, 4, true},
        {"tall.bmp", image_files::BmpClaiming(bmp, 8192, 2147483647), 0, 0, false},
        {"wide.bmp", image_files::BmpClaiming(bmp, 16385, 4), 0, 0, false},
        {"pixels.bmp", image_files::BmpClaiming(bmp, 4097, 4097), 0, 0, false},
        {"packed.bmp", image_files::BmpClaiming(bmp, 4, 4, 24, 1), 0, 0, false},
        {"depth.bmp", image_files::BmpClaiming(bmp, 4, 4, 2), 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = Save(c.name, c.bytes);
        long width = 7;
        long height = 7;
        EXPECT_EQ(creater_.GetImageSize(path.c_str(), &width, &height), S_OK);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        ZU_BITMAP bitmap = nullptr;
        EXPECT_EQ(creater_.GetThumb(path.c_str(), 48, 48, &bitmap, &width, &height),
                  c.decodes ? S_OK : E_FAIL);
        if (bitmap != nullptr) {
            ExpectColour(bitmap, colour, 8, c.name);
            ZU_ReleaseBitmap(bitmap);
        }
    }
}

class ThumbLuaTest : public LuaFixture {
  protected:
    void SetUp() override {
        LuaFixture::SetUp();
        ZUUE_InitLoader(0);  // the bitmap class
        CLuaGaldrenThumbImageCreater::Register(env_);
        ASSERT_TRUE(Run("t = ZUGetObject('Velmora.Galdren.ThumbImageCreater')"));
    }
    void TearDown() override {
        ZUUE_UninitLoader();
        LuaFixture::TearDown();
    }
    platform::testing::ScopedMachine machine_;
};

TEST_F(ThumbLuaTest, ResultsReachLua) {
    image_files::Save(machine_.DriveC() + "/p.jpg", image_files::Jpeg(800, 600, {9, 9, 9}));
    image_files::Save(machine_.DriveC() + "/bad.png", {'x'});
    ASSERT_TRUE(Run(R"(
        local code, bitmap, w, h = t:GetThumbFromFilePath(100, 100, 'C:\\p.jpg')
        local bw, bh = bitmap:GetSize()
        local c2, b2, w2, h2 = t:GetThumbFromFilePath(100, 100, 'C:\\bad.png')
        local s = {t:GetImageSize('C:\\p.jpg')}
        local s2 = {t:GetImageSize('C:\\bad.png')}
        result = table.concat({code, w, h, bw, bh, c2, tostring(b2), w2, h2,
                               s[1], s[2], s[3], s2[1], s2[2], s2[3],
                               select('#', t.GetImageSize(nil, 'C:\\p.jpg'))}, ',')
    )"));
    EXPECT_EQ(GlobalText("result"), "0,100,75,100,75," + std::to_string(static_cast<long>(E_FAIL)) +
                                        ",nil,0,0,0,800,600,0,0,0,0");
}

}  // namespace
