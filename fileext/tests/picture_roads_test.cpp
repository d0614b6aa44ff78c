// Every road that decodes a picture file: the thumbnail object's size and thumbnails (small and
// large boxes), an icon from an .ico file (the tray icon's, and the one a file type's
// DefaultIcon names) and the graphics library's bitmap. Hostile files cost what their bytes
// allow on each road; the pictures users meet are read on each.
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fileext/thumb_image.h"
#include "platform/testing/scoped_machine.h"
#include "support/image_files.h"

namespace {

using image_files::Colour;

// Peak resident memory: cleared, then read back in kilobytes.
long PeakKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}
long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// What a road made of a file: whether it read a picture, and its size.
struct Outcome {
    bool read = false;
    long width = 0;
    long height = 0;
};

// A chunk of the type and data, with its length and checksum.
std::vector<std::uint8_t> Chunk(const char* type, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> chunk = {
        static_cast<std::uint8_t>(data.size() >> 24), static_cast<std::uint8_t>(data.size() >> 16),
        static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    const auto crc =
        static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4)));
    for (int i = 0; i < 4; ++i) {
        chunk.push_back(static_cast<std::uint8_t>(crc >> (24 - 8 * i)));
    }
    return chunk;
}

// A 4 x 4 picture carrying `count` compressed text chunks of 7 MB each (7 kB in the file).
std::vector<std::uint8_t> PngWithInflatingText(Colour colour, int count) {
    std::vector<std::uint8_t> png = image_files::Png(4, 4, colour);
    const std::string text(7u << 20, 'a');
    uLongf packedSize = compressBound(text.size());
    std::vector<std::uint8_t> packed(packedSize);
    compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(text.data()), text.size(),
              9);
    packed.resize(packedSize);
    std::vector<std::uint8_t> chunks;
    for (int i = 0; i < count; ++i) {
        std::vector<std::uint8_t> data = {'k', static_cast<std::uint8_t>('A' + i % 26), 0, 0};
        data.insert(data.end(), packed.begin(), packed.end());
        const std::vector<std::uint8_t> chunk = Chunk("zTXt", data);
        chunks.insert(chunks.end(), chunk.begin(), chunk.end());
    }
    png.insert(png.begin() + 8 + 25, chunks.begin(), chunks.end());
    return png;
}

enum class Road { kImageSize, kThumbSmall, kThumbLarge, kIconFile, kClassIcon, kEngineBitmap };

const char* Name(Road road) {
    switch (road) {
        case Road::kImageSize:
            return "GetImageSize";
        case Road::kThumbSmall:
            return "thumbnail in 48x48";
        case Road::kThumbLarge:
            return "thumbnail in 16384x16384";
        case Road::kIconFile:
            return "LoadImageW of the .ico";
        case Road::kClassIcon:
            return "SHGetFileInfoW of a type whose DefaultIcon names the .ico";
        case Road::kEngineBitmap:
            return "ZU_LoadBitmapFromFile";
    }
    return "";
}

class PictureRoadsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The file type ".kind" takes its icon from C:\kind.ico.
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L".kind", 0, nullptr, 0, KEY_WRITE, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        const wchar_t klass[] = L"Kind.File";
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(klass), sizeof klass);
        RegCloseKey(key);
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"Kind.File\\DefaultIcon", 0, nullptr, 0,
                                  KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const wchar_t location[] = L"C:\\kind.ico,0";
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(location),
                       sizeof location);
        RegCloseKey(key);
    }

    std::wstring Save(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        image_files::Save(machine_.DriveC() + "/" + name, bytes);
        return L"C:\\" + std::wstring(name.begin(), name.end());
    }

    // Runs the road on the picture (the .ico roads on `ico`).
    Outcome Run(Road road, const std::wstring& picture, const std::wstring& ico) {
        Outcome out;
        switch (road) {
            case Road::kImageSize:
                creater_.GetImageSize(picture.c_str(), &out.width, &out.height);
                out.read = out.width != 0;
                break;
            case Road::kThumbSmall:
            case Road::kThumbLarge: {
                const long box = road == Road::kThumbSmall ? 48 : 16384;
                ZU_BITMAP bitmap = nullptr;
                out.read = creater_.GetThumb(picture.c_str(), box, box, &bitmap, &out.width,
                                             &out.height) == S_OK;
                if (bitmap != nullptr) {
                    colour_ = ZU_GetBitmapBuffer(bitmap, out.width / 2, out.height / 2)[2];
                    ZU_ReleaseBitmap(bitmap);
                }
                break;
            }
            case Road::kIconFile: {
                // As the tray icon loads it.
                platform::unique_icon icon(static_cast<HICON>(
                    LoadImageW(nullptr, ico.c_str(), IMAGE_ICON, 16, 16, LR_LOADFROMFILE)));
                out.read = static_cast<bool>(icon);
                break;
            }
            case Road::kClassIcon: {
                // The shell's icon of the type: the layer's own document icon when the .ico
                // cannot be read, so only what it costs tells.
                image_files::Save(machine_.DriveC() + "/kind.ico", ReadBack(ico));
                SHFILEINFOW info = {};
                SHGetFileInfoW(L"C:\\a.kind", FILE_ATTRIBUTE_NORMAL, &info, sizeof info,
                               SHGFI_ICON | SHGFI_USEFILEATTRIBUTES);
                platform::unique_icon icon(info.hIcon);
                out.read = static_cast<bool>(icon);
                break;
            }
            case Road::kEngineBitmap: {
                ZU_BITMAP bitmap = ZU_LoadBitmapFromFile(picture.c_str());
                out.read = bitmap != nullptr;
                if (bitmap != nullptr) {
                    ZU_GetBitmapSize(bitmap, &out.width, &out.height);
                    ZU_ReleaseBitmap(bitmap);
                }
                break;
            }
        }
        return out;
    }

    std::vector<std::uint8_t> ReadBack(const std::wstring& path) {
        std::ifstream in(machine_.DriveC() + "/" + std::string(path.begin() + 3, path.end()),
                         std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    platform::testing::ScopedMachine machine_;
    ThumbImageCreater creater_;
    int colour_ = -1;  // red of the last thumbnail's middle pixel
};

// Hostile files on every road that takes them: each is refused (or read) without its claims
// costing memory; the peak resident memory of each road may grow by at most 64 MB.
TEST_F(PictureRoadsTest, WhatAPictureCostsIsBoundedByItsFile) {
    const Colour colour{30, 160, 220};
    const std::vector<std::uint8_t> progressive = image_files::Jpeg(64, 48, colour, true);
    // A header claiming 100000 x 100000 pixels over the data of 4 x 4 (its checksum right).
    std::vector<std::uint8_t> hugeHeader = image_files::Png(4, 4, colour);
    for (const std::size_t at : {16, 20}) {
        hugeHeader[at + 1] = 0x01, hugeHeader[at + 2] = 0x86, hugeHeader[at + 3] = 0xA0;
    }
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, hugeHeader.data() + 12, 17));
    for (int i = 0; i < 4; ++i) {
        hugeHeader[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    }
    const std::vector<Road> pictureRoads = {Road::kImageSize, Road::kThumbSmall, Road::kThumbLarge,
                                            Road::kEngineBitmap};
    const std::vector<Road> iconRoads = {Road::kIconFile, Road::kClassIcon};
    const std::vector<Road> allRoads = {Road::kImageSize,    Road::kThumbSmall, Road::kThumbLarge,
                                        Road::kEngineBitmap, Road::kIconFile,   Road::kClassIcon};
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::vector<Road> roads;
        bool read;
    };
    std::vector<Case> cases;
    for (const char* type : {"tEXt", "zTXt", "iTXt", "sPLT"}) {
        // A 2 GB chunk in a picture of a few bytes, alone and held in an .ico.
        const std::vector<std::uint8_t> png = image_files::PngDeclaringChunk(type, 0x7FFFFFF0);
        cases.push_back({std::string(type) + ".png", png, allRoads, false});
        cases.push_back(
            {std::string(type) + ".ico", image_files::IcoHolding(png, 1, 1), iconRoads, false});
    }
    // Text that inflates to far more than the file: skipped, never held.
    const std::vector<std::uint8_t> inflating = PngWithInflatingText(colour, 24);
    cases.push_back({"inflating.png", inflating, pictureRoads, true});
    cases.push_back({"inflating.ico", image_files::IcoHolding(inflating, 4, 4), iconRoads, true});
    cases.push_back({"progressive-bomb.jpg", image_files::JpegClaiming(progressive, 16384, 16384),
                     pictureRoads, false});
    cases.push_back({"baseline-claims.jpg",
                     image_files::JpegClaiming(image_files::Jpeg(64, 48, colour), 65500, 65500),
                     pictureRoads, false});
    // Scans beyond any encoder's script (694 of a 64 x 64 picture, coded arithmetically), and
    // scans of a large picture passing over its blocks far more often than its few bytes allow
    // (97 of 4096 x 4096): the header gives the size, decoding them is refused.
    const std::vector<std::uint8_t> manyScans =
        image_files::GreyJpegInScans(64, 64, 90, image_files::ScanEachBit(63, 10), true);
    cases.push_back({"many-scans.jpg", manyScans, {Road::kImageSize}, true});
    cases.push_back({"many-scans.jpg", manyScans, {Road::kThumbSmall, Road::kThumbLarge}, false});
    const std::vector<std::uint8_t> scanWork =
        image_files::GreyJpegInScans(4096, 4096, 90, image_files::ScanEachBit(48, 1), false);
    cases.push_back({"scan-work.jpg", scanWork, {Road::kImageSize}, true});
    cases.push_back({"scan-work.jpg", scanWork, {Road::kThumbSmall, Road::kThumbLarge}, false});
    cases.push_back({"header-claims.png", hugeHeader, allRoads, false});
    // 4096 x 4096 pixels in a few kilobytes: reduced row by row for a small thumbnail (a large
    // box makes a large thumbnail, whatever the file); beyond the sides of an icon and of the
    // graphics library's bitmaps.
    const std::vector<std::uint8_t> oneBit = image_files::BlackPng1Bit(4096, 4096);
    cases.push_back({"one-bit.png", oneBit, {Road::kImageSize, Road::kThumbSmall}, true});
    cases.push_back({"one-bit.png", oneBit, {Road::kEngineBitmap}, false});
    cases.push_back({"one-bit.ico", image_files::IcoHolding(oneBit, 0, 0), iconRoads, false});
    cases.push_back({"claims.bmp",
                     image_files::BmpClaiming(image_files::Bmp(4, 4, colour), 4096, 4096),
                     {Road::kThumbSmall, Road::kThumbLarge},
                     false});
    // Thin pictures in a large box: read, on a canvas no larger than they are.
    cases.push_back(
        {"wide.png", image_files::PngFilled(16384, 1, colour, false), {Road::kThumbLarge}, true});
    cases.push_back(
        {"tall.png", image_files::PngFilled(1, 16384, colour, false), {Road::kThumbLarge}, true});

    for (const Case& c : cases) {
        const std::wstring path = Save(c.name, c.bytes);
        for (const Road road : c.roads) {
            SCOPED_TRACE(c.name + " on " + Name(road));
            ResetPeak();
            const long before = ResidentKb();
            const Outcome out = Run(road, path, path);
            const long grown = PeakKb() - before;
            EXPECT_LT(grown, 64 * 1024) << "kB";
            if (road != Road::kClassIcon) {
                EXPECT_EQ(out.read, c.read);
            }
            // The canvas fits what it drew.
            if (out.read && road == Road::kThumbLarge) {
                EXPECT_EQ(creater_.CanvasWidth(), out.width);
                EXPECT_EQ(creater_.CanvasHeight(), out.height);
            }
        }
    }
}

// The pictures users meet, on each road that reads their kind: their size and colour.
TEST_F(PictureRoadsTest, PicturesAsUsersMeetThemAreRead) {
    const Colour colour{200, 120, 40};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        long width, height;            // the picture's
        long thumbWidth, thumbHeight;  // in 48 x 48
        int tolerance;
    };
    const Case cases[] = {
        {"cmyk-adobe.jpg", image_files::CmykJpeg(64, 48, colour, true), 64, 48, 48, 36, 6},
        {"cmyk-plain.jpg", image_files::CmykJpeg(64, 48, colour, false), 64, 48, 48, 36, 6},
        {"ycck.jpg", image_files::CmykJpeg(64, 48, colour, true, true), 64, 48, 48, 36, 6},
        {"progressive-photo.jpg", image_files::Jpeg(3000, 2000, colour, true), 3000, 2000, 48, 32,
         4},
        {"v5-32.bmp", image_files::BitfieldsBmp(40, 20, 32, colour, 124, 128), 40, 20, 48, 24, 0},
        {"v4-32.bmp", image_files::BitfieldsBmp(40, 20, 32, colour, 108), 40, 20, 48, 24, 0},
        {"v5-565.bmp", image_files::BitfieldsBmp(40, 20, 16, colour, 124), 40, 20, 48, 24, 8},
        {"masks-565.bmp", image_files::BitfieldsBmp(40, 20, 16, colour, 40), 40, 20, 48, 24, 8},
        {"thin.png", image_files::PngFilled(20, 4000, colour, false), 20, 4000, 1, 48, 2},
        {"text.png", image_files::PngWithText(image_files::Png(40, 30, colour)), 40, 30, 48, 36, 2},
        // A picture of the box's proportions fills it, not a pixel short.
        {"square.png", image_files::PngFilled(1000, 1000, colour, false), 1000, 1000, 48, 48, 2},
        {"photo.jpg", image_files::Jpeg(4000, 3000, colour), 4000, 3000, 48, 36, 4},
        // Wide and few pixels.
        {"wide.bmp", image_files::Bmp(5000, 10, colour), 5000, 10, 48, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = Save(c.name, c.bytes);
        Outcome size = Run(Road::kImageSize, path, path);
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
        colour_ = -1;
        Outcome thumb = Run(Road::kThumbSmall, path, path);
        EXPECT_TRUE(thumb.read);
        EXPECT_EQ(thumb.width, c.thumbWidth);
        EXPECT_EQ(thumb.height, c.thumbHeight);
        EXPECT_NEAR(colour_, colour.red, c.tolerance);
    }
    // PNG pictures also make the graphics library's bitmaps and, in an .ico, icons.
    const std::vector<std::uint8_t> png =
        image_files::PngWithText(image_files::Png(32, 32, colour));
    const std::wstring file = Save("text.png", png);
    const std::wstring ico = Save("png.ico", image_files::IcoHolding(png, 32, 32));
    EXPECT_TRUE(Run(Road::kEngineBitmap, file, ico).read);
    EXPECT_TRUE(Run(Road::kIconFile, file, ico).read);
}

// A size no image can take is refused, not attempted.
TEST_F(PictureRoadsTest, ImpossibleSizesAreRefused) {
    const Colour colour{1, 2, 3};
    const std::wstring ico =
        Save("png.ico", image_files::IcoHolding(image_files::Png(32, 32, colour), 32, 32));
    const std::wstring bmp = Save("a.bmp", image_files::Bmp(8, 8, colour));
    for (const int side : {INT_MAX, 4097}) {
        EXPECT_EQ(LoadImageW(nullptr, ico.c_str(), IMAGE_ICON, side, side, LR_LOADFROMFILE),
                  nullptr);
        EXPECT_EQ(LoadImageW(nullptr, ico.c_str(), IMAGE_ICON, 16, side, LR_LOADFROMFILE), nullptr);
        EXPECT_EQ(LoadImageW(nullptr, bmp.c_str(), IMAGE_BITMAP, side, 16, LR_LOADFROMFILE),
                  nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    platform::unique_icon icon(static_cast<HICON>(
        LoadImageW(nullptr, ico.c_str(), IMAGE_ICON, 256, 256, LR_LOADFROMFILE)));
    EXPECT_TRUE(icon);
}

}  // namespace
