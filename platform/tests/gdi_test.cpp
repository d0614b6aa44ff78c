// Graphics: DIB bits at every depth, icon files of every image kind, drawing icons and the
// shell's file-type icons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/testing/pe_builder.h"
#include "platform/testing/scoped_machine.h"
#include "platform/unique_gdi.h"
#include "platform/win32.h"

namespace {

// Appends the low 16 bits of v little-endian, low byte first: 0x1234 becomes 0x34, 0x12; any
// higher bits are dropped.
void Put16(std::vector<BYTE>& out, unsigned v) {
    out.push_back(static_cast<BYTE>(v));
    out.push_back(static_cast<BYTE>(v >> 8));
}
// Writes four little-endian bytes as two halves, low half first, so 40 becomes 28 00 00 00.
void Put32(std::vector<BYTE>& out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// An 8 x 8 BMP icon image: every pixel the colour (palette entry 1 up to 8 bits) but the
// top-left one, which is black and transparent by the mask (and by its alpha at 32 bits).
std::vector<BYTE> BmpImage(int bits, std::uint32_t rgb) {
    std::vector<BYTE> out;
    // BITMAPINFOHEADER size. The loader reads the rest of the header by this count.
    Put32(out, 40);
    Put32(out, 8);
    // The height is twice the width because an icon image stacks the colour rows and the AND mask
    // rows in one bitmap.
    Put32(out, 16);
    Put16(out, 1);
    Put16(out, static_cast<unsigned>(bits));
    // Six zero dwords: BI_RGB compression, image size, both resolutions, and colours used and
    // important. A zero colours-used means the full 2^bits table follows.
    for (int i = 0; i < 6; ++i) {
        Put32(out, 0);
    }
    // Up to 8 bits the pixels are palette indices. Entry 1 holds the colour and every other entry
    // is black, so pixels left at index 0 are black.
    if (bits <= 8) {
        for (int i = 0; i < (1 << bits); ++i) {
            Put32(out, i == 1 ? rgb : 0);
        }
    }
    // Rows are padded to whole dwords. For 8 pixels this gives 4 bytes at 1 and 4 bits, 8 at 8
    // bits, 24 at 24 bits and 32 at 32 bits.
    const int stride = ((8 * bits + 31) / 32) * 4;
    // Rows are written bottom first, so row 7 is the top row of the image and row 7, x 0 is its
    // top-left pixel.
    for (int row = 0; row < 8; ++row) {
        std::vector<BYTE> line(static_cast<std::size_t>(stride), 0);
        for (int x = 0; x < 8; ++x) {
            if (row == 7 && x == 0) {
                continue;  // the transparent pixel is black (alpha 0)
            }
            switch (bits) {
                case 24:
                    // Stored in B, G, R order. With rgb 0x00FF0000 the bytes are 00, 00, FF, which
                    // is red.
                    line[3 * x] = rgb & 0xFF;
                    line[3 * x + 1] = rgb >> 8 & 0xFF;
                    line[3 * x + 2] = rgb >> 16 & 0xFF;
                    break;
                case 32:
                    // Copies rgb in host byte order and then forces alpha opaque, so only the
                    // skipped pixel keeps alpha 0.
                    std::memcpy(&line[4 * x], &rgb, 4);
                    line[4 * x + 3] = 0xFF;
                    break;
                default:
                    // Puts palette index 1 into the pixel's bits, most significant bits first. At
                    // 4 bits, x 3 lands in byte 1 with shift 8-4-4 = 0, the low nibble. At 1 bit,
                    // x 0 is bit 0x80 of byte 0.
                    line[x * bits / 8] |= static_cast<BYTE>(1 << (8 - bits - (x * bits) % 8));
            }
        }
        out.insert(out.end(), line.begin(), line.end());
    }
    // Each mask row is 8 one-bit pixels padded to a dword. Put32 writes 0x80 as the first byte, so
    // only the leftmost pixel of the top row has mask bit 1 and lets the background through.
    for (int row = 0; row < 8; ++row) {  // bottom row first: the last row is the top
        Put32(out, row == 7 ? 0x80 : 0);
    }
    return out;
}

// Builds an .ico file whose directory gives every image the same side, so images can differ only
// by content and depth.
std::vector<BYTE> IcoFile(const std::vector<std::vector<BYTE>>& images, int side) {
    std::vector<BYTE> out;
    // Reserved word 0, then type 1 for icons, then the image count.
    Put16(out, 0);
    Put16(out, 1);
    Put16(out, static_cast<unsigned>(images.size()));
    // Image data starts after the 6-byte header and one 16-byte entry per image. With two images
    // of N bytes each, the offsets are 38 and 38 + N.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (const auto& image : images) {
        // Width and height are single bytes, so side is truncated to its low 8 bits.
        out.push_back(static_cast<BYTE>(side));
        out.push_back(static_cast<BYTE>(side));
        // Colour count, reserved, planes and bit count are all zero here, so a loader has to take
        // the depth from each image's own header.
        Put16(out, 0);
        Put32(out, 0);
        Put32(out, static_cast<std::uint32_t>(image.size()));
        Put32(out, offset);
        offset += static_cast<std::uint32_t>(image.size());
    }
    for (const auto& image : images) {
        out.insert(out.end(), image.begin(), image.end());
    }
    return out;
}

// The icon drawn on a grey 32-bit surface: its pixels, top row first.
std::vector<std::uint32_t> DrawOnGrey(HICON icon, int size) {
    // The DIB section has alpha-less grey written into it before drawing. Pixels the icon mask
    // leaves transparent therefore read back as 0x808080.
    platform::screen_dc screen;
    platform::unique_dc dc(CreateCompatibleDC(screen.get()));
    BITMAPINFO info = {};
    // A negative height makes the section top-down, so index 0 is the top-left pixel and index y *
    // size + x is pixel (x, y).
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), size, -size, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    platform::unique_bitmap surface(
        CreateDIBSection(screen.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    std::vector<std::uint32_t> out;
    {
        // The surface is selected only for the drawing and is deselected when the block ends,
        // before the pixels are copied out.
        platform::scoped_select selected(dc.get(), surface.get());
        std::fill_n(static_cast<std::uint32_t*>(bits), size * size, 0x00808080u);
        // If drawing fails the vector comes back empty. Callers then fail their size assertion
        // instead of reading stale grey.
        if (!DrawIconEx(dc.get(), 0, 0, icon, size, size, 0, nullptr, DI_NORMAL)) {
            return out;
        }
    }
    // Each dword reads as 0xAARRGGBB, so callers mask with 0x00FFFFFF to compare plain RGB.
    out.assign(static_cast<std::uint32_t*>(bits), static_cast<std::uint32_t*>(bits) + size * size);
    return out;
}

// The colours of the 3 x 2 test bitmap, top row first.
constexpr std::uint32_t kPalette[] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF};
// Indices into kPalette for each pixel; row 0 is the top row.
constexpr int kPattern[2][3] = {{2, 3, 4}, {1, 0, 2}};

// The expected colour of pixel (x, y) of TestDib at a depth (fewer colours at 1 bit).
std::uint32_t TestColour(int bits, int x, int y) {
    // A 1-bit table has only two entries, so indices wrap modulo 2: index 2 gives black, 3 gives
    // white and 4 gives black. Otherwise modulo 5 leaves the index unchanged.
    return kPalette[kPattern[y][x] % (bits == 1 ? 2 : 5)];
}

// A 3 x 2 DIB: header, palette (up to 8 bits) and bits, bottom row first unless topDown.
std::vector<BYTE> TestDib(int bits, bool topDown) {
    std::vector<BYTE> out;
    // Header size, width 3, then height 2. The height is stored as -2 for a top-down DIB.
    Put32(out, 40);
    Put32(out, 3);
    Put32(out, topDown ? static_cast<std::uint32_t>(-2) : 2);
    Put16(out, 1);
    Put16(out, static_cast<unsigned>(bits));
    // Same six zero fields as the icon header: uncompressed, with the full colour table implied.
    for (int i = 0; i < 6; ++i) {
        Put32(out, 0);
    }
    if (bits <= 8) {
        // Each 0x00RRGGBB written little-endian lands as blue, green, red, 0, which is RGBQUAD
        // order. The table is padded with black beyond the five colours.
        for (int i = 0; i < (1 << bits); ++i) {
            Put32(out, i < 5 ? kPalette[i] : 0);
        }
    }
    // Rows of 3 pixels padded to a dword: 4 bytes up to 8 bits, and 12 bytes at 24 and 32 bits.
    const int stride = ((3 * bits + 31) / 32) * 4;
    for (int i = 0; i < 2; ++i) {
        // Stored row i is the top row y = i when top-down and the bottom row y = 1 - i otherwise,
        // so both layouts describe the same picture.
        const int y = topDown ? i : 1 - i;
        std::vector<BYTE> line(static_cast<std::size_t>(stride), 0);
        for (int x = 0; x < 3; ++x) {
            const std::uint32_t rgb = TestColour(bits, x, y);
            // The same wrapped index that TestColour uses, so the palette entry and the expected
            // colour agree.
            const int index = kPattern[y][x] % (bits == 1 ? 2 : 5);
            switch (bits) {
                case 24:
                    line[3 * x] = rgb & 0xFF;
                    line[3 * x + 1] = rgb >> 8 & 0xFF;
                    line[3 * x + 2] = rgb >> 16 & 0xFF;
                    break;
                case 32:
                    // The 32-bit case leaves the high byte of rgb, which is zero, as the fourth
                    // byte.
                    std::memcpy(&line[4 * x], &rgb, 4);
                    break;
                default:
                    // Packs the index most significant bits first. At 4 bits the top row {2, 3, 4}
                    // becomes bytes 0x23, 0x40 and then padding.
                    line[x * bits / 8] |= static_cast<BYTE>(index << (8 - bits - (x * bits) % 8));
            }
        }
        out.insert(out.end(), line.begin(), line.end());
    }
    return out;
}

// A .bmp file around TestDib.
std::vector<BYTE> TestBmpFile(int bits, bool topDown) {
    const std::vector<BYTE> dib = TestDib(bits, topDown);
    // Bits start after the 14-byte file header, the 40-byte info header and 4 bytes per colour
    // entry. At 8 bits that is 14 + 40 + 1024 = 1078.
    const std::uint32_t bitsAt = 14 + 40 + (bits <= 8 ? 4u << bits : 0u);
    std::vector<BYTE> out = {'B', 'M'};
    // The file size field: the file header plus the DIB.
    Put32(out, static_cast<std::uint32_t>(14 + dib.size()));
    // Two reserved words, both zero.
    Put32(out, 0);
    Put32(out, bitsAt);
    out.insert(out.end(), dib.begin(), dib.end());
    return out;
}

// A bitmap's pixels as 32-bit top-down RGB, without alpha.
std::vector<std::uint32_t> ReadPixels(HBITMAP bitmap, int width, int height) {
    platform::screen_dc screen;
    BITMAPINFO info = {};
    // Asks for top-down 32-bit rows, so the result lines up with TestPixels whatever the bitmap's
    // own format.
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * height);
    // GetDIBits returns the number of scan lines copied. Anything short of the full height empties
    // the result, and the result then compares unequal to any expected picture.
    if (GetDIBits(screen.get(), bitmap, 0, static_cast<UINT>(height), out.data(), &info,
                  DIB_RGB_COLORS) != height) {
        out.clear();
    }
    for (auto& pixel : out) {
        // Drops the fourth byte so only RGB is compared.
        pixel &= 0x00FFFFFF;
    }
    return out;
}

// The expected pixels in the same top-row-first, left-to-right order that ReadPixels returns.
std::vector<std::uint32_t> TestPixels(int bits) {
    std::vector<std::uint32_t> out;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            out.push_back(TestColour(bits, x, y));
        }
    }
    return out;
}

class GdiTest : public ::testing::Test {
  protected:
    // Writes the bytes under the machine's C: drive folder on the host, replacing any earlier file
    // of that name. Returns the path as code inside the machine names it.
    std::wstring Write(const char* name, const std::vector<BYTE>& bytes) {
        std::ofstream(machine_.DriveC() + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        // Widens each char on its own, so names must be plain ASCII.
        return std::wstring(L"C:\\") + std::wstring(name, name + std::strlen(name));
    }
    // Every test gets its own machine through this fixture member.
    platform::testing::ScopedMachine machine_;
};

TEST_F(GdiTest, IconFilesOfEveryBmpDepthLoadWithTheirMask) {
    // Each depth rewrites the same depth.ico with one red 8 x 8 image.
    for (const int bits : {1, 4, 8, 24, 32}) {
        SCOPED_TRACE(bits);
        const std::wstring path = Write("depth.ico", IcoFile({BmpImage(bits, 0x00FF0000)}, 8));
        platform::unique_icon icon(static_cast<HICON>(
            LoadImageW(nullptr, path.c_str(), IMAGE_ICON, 8, 8, LR_LOADFROMFILE)));
        ASSERT_TRUE(icon);
        const std::vector<std::uint32_t> pixels = DrawOnGrey(icon.get(), 8);
        ASSERT_EQ(pixels.size(), 64u);
        // Index 0 is the top-left pixel, the one BmpImage masks out, so the grey background shows.
        EXPECT_EQ(pixels[0] & 0x00FFFFFF, 0x00808080u);  // transparent corner
        // Index 9 is pixel (1, 1), an opaque pixel in the icon colour.
        EXPECT_EQ(pixels[9] & 0x00FFFFFF, 0x00FF0000u);
    }
    // The image nearest the size is chosen and scaled.
    const std::wstring path =
        Write("two.ico", IcoFile({BmpImage(24, 0x000000FF), BmpImage(24, 0x0000FF00)}, 8));
    platform::unique_icon icon(
        static_cast<HICON>(LoadImageW(nullptr, path.c_str(), IMAGE_ICON, 16, 16, LR_LOADFROMFILE)));
    ASSERT_TRUE(icon);
    // Index 16 * 8 + 8 is the centre pixel (8, 8), inside the scaled-up colour area.
    EXPECT_EQ(DrawOnGrey(icon.get(), 16)[16 * 8 + 8] & 0x00FFFFFF, 0x000000FFu);
}

TEST_F(GdiTest, DamagedIconFilesFail) {
    std::vector<BYTE> truncated = IcoFile({BmpImage(8, 0xFF)}, 8);
    // Cutting 40 bytes removes the whole 32-byte mask and part of the colour rows, so the
    // directory's size runs past the end of the file.
    truncated.resize(truncated.size() - 40);
    for (const auto& bytes :
         {truncated, std::vector<BYTE>{0, 0, 1, 0, 0, 0}, std::vector<BYTE>{}}) {
        const std::wstring path = Write("bad.ico", bytes);
        EXPECT_EQ(LoadImageW(nullptr, path.c_str(), IMAGE_ICON, 8, 8, LR_LOADFROMFILE), nullptr);
    }
    EXPECT_EQ(LoadImageW(nullptr, L"C:\\none.ico", IMAGE_ICON, 8, 8, LR_LOADFROMFILE), nullptr);
    // A missing file must also leave ERROR_FILE_NOT_FOUND as the last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(GdiTest, DibBitsAtLowDepthsUseTheNearestPaletteColour) {
    platform::screen_dc screen;
    // A 2 x 1 screen-format bitmap. Only pixel 1 is painted below.
    platform::unique_bitmap bitmap(CreateCompatibleBitmap(screen.get(), 2, 1));
    platform::unique_dc dc(CreateCompatibleDC(screen.get()));
    {
        platform::scoped_select selected(dc.get(), bitmap.get());
        // A red that is not pure, so the test checks a nearest-colour match instead of an exact
        // one.
        platform::unique_brush red(CreateSolidBrush(RGB(250, 10, 10)));
        platform::scoped_select brush(dc.get(), red.get());
        // The null pen keeps the rectangle to its brush fill, so no outline colour mixes in.
        platform::scoped_select pen(dc.get(), GetStockObject(NULL_PEN));
        ASSERT_TRUE(Rectangle(dc.get(), 1, 0, 2, 1));
    }
    // Room for a 256-entry colour table, enough for 8 bits. GetDIBits fills the table it chooses
    // for the depth.
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colours[256];
    } info = {};
    for (const int bits : {1, 4, 8}) {
        info.header = {
            sizeof(BITMAPINFOHEADER), 2, 1, 1, static_cast<WORD>(bits), BI_RGB, 0, 0, 0, 0, 0};
        // Two pixels at up to 8 bits fit in one dword-padded row of 4 bytes.
        BYTE row[4] = {};
        ASSERT_EQ(GetDIBits(screen.get(), bitmap.get(), 0, 1, row,
                            reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS),
                  1);
        // Extracts pixel 1's index. At 8 bits it is byte 1. Otherwise it is packed most
        // significant bits first: at 1 bit, shift 6 and mask 1; at 4 bits, shift 0 and mask 0xF,
        // the low nibble.
        const int second = bits == 8 ? row[1] : (row[0] >> (8 - 2 * bits)) & ((1 << bits) - 1);
        const RGBQUAD c = info.colours[second];
        if (bits == 1) {
            EXPECT_EQ(c.rgbRed, 0);  // dark red is nearer black
        } else {
            // With 16 or 256 entries the table is expected to hold pure red, and that is the
            // nearest match.
            EXPECT_EQ(c.rgbRed, 255) << bits;
            EXPECT_EQ(c.rgbGreen, 0) << bits;
        }
    }
}

TEST_F(GdiTest, FileTypeIconsFollowTheClassDefaultIcon) {
    const std::wstring ico = Write("kind.ico", IcoFile({BmpImage(24, 0x0000FF00)}, 8));
    HKEY key = nullptr;
    // Maps the .kind extension to a class name through the key's default value.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L".kind", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const wchar_t klass[] = L"Kind.File";
    // sizeof the array counts the terminating null, which REG_SZ data includes.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(klass), sizeof klass);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"Kind.File\\DefaultIcon", 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // A quoted path followed by icon index 0, the form a DefaultIcon value takes.
    const std::wstring location = L"\"" + ico + L"\",0";
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(location.c_str()),
                   static_cast<DWORD>((location.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);

    SHFILEINFOW info = {};
    // With SHGFI_USEFILEATTRIBUTES the path on D: is never opened, so only the extension matters.
    const UINT flags = SHGFI_ICON | SHGFI_USEFILEATTRIBUTES | SHGFI_SYSICONINDEX;
    ASSERT_NE(SHGetFileInfoW(L"D:\\x\\file.kind", FILE_ATTRIBUTE_NORMAL, &info, sizeof info, flags),
              0u);
    // Takes ownership of the returned icon so it is destroyed at scope end.
    platform::unique_icon kind(info.hIcon);
    // Centre pixel of a 32 x 32 draw. Green shows that the class's 8 x 8 icon was used and scaled.
    EXPECT_EQ(DrawOnGrey(kind.get(), 32)[32 * 16 + 16] & 0x00FFFFFF, 0x0000FF00u);

    // Without a class: the layer's own icons, at the asked size.
    for (const wchar_t* name : {L"a.exe", L"b.txt"}) {
        // Neither .exe nor .txt has a class registered here, and SHGFI_SMALLICON asks for the
        // small size.
        ASSERT_NE(SHGetFileInfoW(name, FILE_ATTRIBUTE_NORMAL, &info, sizeof info,
                                 flags | SHGFI_SMALLICON),
                  0u);
        platform::unique_icon own(info.hIcon);
        ICONINFO parts = {};
        // GetIconInfo hands back copies of both bitmaps, which the caller must delete. Both are
        // wrapped for that reason, even though only the colour bitmap is measured.
        ASSERT_TRUE(GetIconInfo(own.get(), &parts));
        platform::unique_bitmap colour(parts.hbmColor), mask(parts.hbmMask);
        BITMAP bm = {};
        GetObjectW(colour.get(), sizeof bm, &bm);
        // The small size is expected to be 16 pixels wide.
        EXPECT_EQ(bm.bmWidth, 16);
    }
    // Without SHGFI_USEFILEATTRIBUTES the file must exist.
    EXPECT_EQ(SHGetFileInfoW(L"C:\\none.txt", 0, &info, sizeof info, SHGFI_ICON), 0u);
}

// A module's resource section with one 8 x 8 image per colour (RT_ICON 1, 2, ...) and icon groups
// stored in the order given, each showing one image; a group is named by text when `name` is set.
struct ModuleGroup {
    // When set, the group is named by this ASCII text and id is ignored.
    const char* name;  // null: numbered
    // Group number, used only when name is null.
    std::uint32_t id;
    // Which colour's image the group shows. This is also that image's RT_ICON id, so it must be
    // between 1 and the number of colours.
    int image;  // 1-based
};

std::vector<BYTE> ModuleWithGroups(const std::vector<std::uint32_t>& colours,
                                   const std::vector<ModuleGroup>& groups) {
    // The raw resource section. Every offset below is relative to its start.
    std::vector<BYTE> r;
    // Writes size little-endian bytes at offset at, growing r with zeros when the write runs past
    // its end. Later fields can therefore be patched into space already reserved.
    auto put = [&r](std::size_t at, std::uint32_t value, int size) {
        if (r.size() < at + size) {
            r.resize(at + size, 0);
        }
        for (int i = 0; i < size; ++i) {
            r[at + i] = static_cast<BYTE>(value >> (8 * i));
        }
    };
    auto reserve = [&r](std::size_t bytes) {
        // Rounds the current end up to a multiple of 4 and appends zeroed space. With a size of 22
        // it returns 24 and the new size is 24 + bytes.
        const std::size_t at = (r.size() + 3) & ~std::size_t{3};
        r.resize(at + bytes, 0);
        return static_cast<std::uint32_t>(at);
    };
    // The high bit marks a name field as a string offset and a target field as a subdirectory
    // offset.
    constexpr std::uint32_t kSub = 0x80000000u;
    // A directory of entries (name field, target), counted as named or numbered.
    auto directory = [&](const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
        // A 16-byte directory header followed by 8-byte entries, written in the order given.
        // Nothing sorts them here.
        const std::uint32_t at = reserve(16 + 8 * entries.size());
        unsigned named = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Entries whose name field has the high bit set count as named. The header stores the
            // named count at offset 12 and the numbered count at offset 14.
            named += (entries[i].first & kSub) != 0;
            put(at + 16 + 8 * i, entries[i].first, 4);
            put(at + 20 + 8 * i, entries[i].second, 4);
        }
        put(at + 12, named, 2);
        put(at + 14, static_cast<std::uint32_t>(entries.size()) - named, 2);
        return at;
    };
    // One language of data: its data entry behind its language folder.
    auto resource = [&](const std::vector<BYTE>& data) {
        // The data bytes come first, then a 16-byte data entry that points back at them. The code
        // page and reserved fields stay zero.
        const std::uint32_t bytes = reserve(data.size());
        std::copy(data.begin(), data.end(), r.begin() + bytes);
        const std::uint32_t entry = reserve(16);
        // Data entries hold an RVA, so the section's base RVA is added to the offset within r.
        put(entry, platform::testing::kPeResourceRva + bytes, 4);
        put(entry + 4, static_cast<std::uint32_t>(data.size()), 4);
        // A language level with one entry, 0x409. Its offset is marked as a subdirectory so a
        // name-level entry can point at it.
        return directory({{0x409, entry}}) | kSub;
    };
    // Reserved first so the root directory sits at offset 0 of the section. Its header and two
    // 8-byte entries are written once both type directories exist.
    const std::uint32_t root = reserve(16 + 16);  // two types, filled last
    std::vector<std::pair<std::uint32_t, std::uint32_t>> images, groupEntries;
    std::vector<std::uint32_t> imageBytes;
    for (std::size_t i = 0; i < colours.size(); ++i) {
        const std::vector<BYTE> image = BmpImage(24, colours[i]);
        imageBytes.push_back(static_cast<std::uint32_t>(image.size()));
        // Image i becomes RT_ICON id i + 1, which is the number ModuleGroup::image refers to.
        images.emplace_back(static_cast<std::uint32_t>(i + 1), resource(image));
    }
    for (const ModuleGroup& g : groups) {
        // A 6-byte group header and one 14-byte entry. Type 1 and count 1 go in the header. The
        // entry holds width and height 8, 1 plane, 24 bits, the image's byte size at 14 and its
        // RT_ICON id at 18.
        std::vector<BYTE> dir(6 + 14, 0);
        dir[2] = 1;
        dir[4] = 1;
        dir[6] = 8;
        dir[7] = 8;
        dir[10] = 1;
        dir[12] = 24;
        const std::uint32_t size = imageBytes[static_cast<std::size_t>(g.image - 1)];
        // The size is copied in host byte order, as the other fields are little-endian.
        std::memcpy(&dir[14], &size, 4);
        dir[18] = static_cast<BYTE>(g.image);
        std::uint32_t name = g.id;
        if (g.name != nullptr) {
            const std::size_t length = std::strlen(g.name);
            // A resource string: a 16-bit length and then UTF-16 units. Each ASCII byte is widened
            // to one unit.
            name = reserve(2 + 2 * length);
            put(name, static_cast<std::uint32_t>(length), 2);
            for (std::size_t i = 0; i < length; ++i) {
                put(name + 2 + 2 * i, static_cast<unsigned char>(g.name[i]), 2);
            }
            name |= kSub;
        }
        groupEntries.emplace_back(name, resource(dir));
    }
    const std::uint32_t imageDirectory = directory(images);
    // Entries stored as given, named or not; the reader puts them in Windows' order.
    const std::uint32_t groupDirectory = directory(groupEntries);
    // The root has no named types and two numbered ones.
    put(root + 14, 2, 2);
    // Type 3, RT_ICON, leads to the image directory.
    put(root + 16, 3, 4);
    put(root + 20, imageDirectory | kSub, 4);
    // Type 14, RT_GROUP_ICON, leads to the group directory.
    put(root + 24, 14, 4);
    put(root + 28, groupDirectory | kSub, 4);
    return platform::testing::BuildPeWithResources(r);
}

// A module's icon by index counts its icon groups as Windows does: those named by text first,
// then the numbered ones by number, however the file stores them; a negative index names a
// numbered group by its number.
TEST_F(GdiTest, ModuleIconsByIndexCountNamedGroupsFirst) {
    constexpr std::uint32_t kRed = 0x00FF0000, kGreen = 0x0000FF00, kBlue = 0x000000FF,
                            kYellow = 0x00FFFF00;
    // Images 1 to 4 in this order, so a group's image number picks its colour.
    const std::vector<std::uint32_t> colours = {kRed, kGreen, kBlue, kYellow};
    struct Case {
        const char* what;
        std::vector<ModuleGroup> groups;
        std::vector<std::pair<int, std::uint32_t>> icons;  // index, colour (0: no icon)
    };
    // Case two: the group named "0" is named, so index 0 is red, and then ids 1, 2 and 3 follow,
    // while -1 and -3 pick ids 1 and 3. Case three: MAIN comes first (yellow), then id 2 (green)
    // and id 7 (blue), whatever the stored order. Case one has no second group and no id 1.
    const Case cases[] = {
        {"one named group", {{"IDI_ICON1", 0, 2}}, {{0, kGreen}, {1, 0}, {-1, 0}}},
        {"a group named 0 before numbered ones",
         {{"0", 0, 1}, {nullptr, 1, 2}, {nullptr, 2, 3}, {nullptr, 3, 4}},
         {{0, kRed}, {1, kGreen}, {2, kBlue}, {3, kYellow}, {-1, kGreen}, {-3, kYellow}}},
        {"numbered groups stored out of order, a named one last",
         {{nullptr, 7, 3}, {nullptr, 2, 2}, {"MAIN", 0, 4}},
         {{0, kYellow}, {1, kGreen}, {2, kBlue}, {-7, kBlue}}},
    };
    HKEY key = nullptr;
    // Maps .grp to Grp.File once. Each lookup below changes only the class's DefaultIcon.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L".grp", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const wchar_t klass[] = L"Grp.File";
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(klass), sizeof klass);
    RegCloseKey(key);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case rewrites the same groups.dll with its own group layout.
        const std::wstring module = Write("groups.dll", ModuleWithGroups(colours, c.groups));
        for (const auto& [index, colour] : c.icons) {
            SCOPED_TRACE(index);
            ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"Grp.File\\DefaultIcon", 0, nullptr, 0,
                                      KEY_WRITE, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            // An unquoted module path, a comma and the signed index.
            const std::wstring location = module + L"," + std::to_wstring(index);
            RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(location.c_str()),
                           static_cast<DWORD>((location.size() + 1) * sizeof(wchar_t)));
            RegCloseKey(key);
            SHFILEINFOW info = {};
            ASSERT_NE(SHGetFileInfoW(L"D:\\x\\file.grp", FILE_ATTRIBUTE_NORMAL, &info, sizeof info,
                                     SHGFI_ICON | SHGFI_USEFILEATTRIBUTES),
                      0u);
            platform::unique_icon icon(info.hIcon);
            // Centre pixel of a 32 x 32 draw.
            const std::uint32_t drawn = DrawOnGrey(icon.get(), 32)[32 * 16 + 16] & 0x00FFFFFF;
            if (colour != 0) {
                EXPECT_EQ(drawn, colour);
            } else {
                // No such group: the layer's own document icon, none of the module's colours.
                EXPECT_TRUE(std::find(colours.begin(), colours.end(), drawn) == colours.end());
            }
        }
    }
}

TEST_F(GdiTest, BitmapFilesOfEveryDepthLoadAsScreenBitmaps) {
    for (const int bits : {1, 4, 8, 16, 24, 32}) {
        if (bits == 16) {
            continue;  // 5-5-5 cannot hold the pattern's pure colours exactly
        }
        for (const bool topDown : {false, true}) {
            SCOPED_TRACE(::testing::Message() << bits << " bits, top-down " << topDown);
            const std::wstring path = Write("menu.bmp", TestBmpFile(bits, topDown));
            // A size of 0 x 0 keeps the file's own size.
            platform::unique_bitmap bitmap(static_cast<HBITMAP>(
                LoadImageW(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE)));
            ASSERT_TRUE(bitmap);
            BITMAP info = {};
            ASSERT_EQ(GetObjectW(bitmap.get(), sizeof(info), &info),
                      static_cast<int>(sizeof(info)));
            EXPECT_EQ(info.bmWidth, 3);
            EXPECT_EQ(info.bmHeight, 2);
            // Every file depth is expected to load as a 32-bit screen-format bitmap.
            EXPECT_EQ(info.bmBitsPixel, 32);
            // At 1 bit the expected colours are the wrapped black-and-white ones.
            EXPECT_EQ(ReadPixels(bitmap.get(), 3, 2), TestPixels(bits));
        }
    }
    // A size scales the image (nearest pixel).
    const std::wstring path = Write("menu.bmp", TestBmpFile(24, false));
    // 6 x 4 from 3 x 2 doubles each pixel both ways. Pixels 0 and 1 both come from source (0, 0),
    // which is red. Pixel 2 comes from (1, 0), which is green. Pixel 23 is (5, 3) and comes from
    // (2, 1), which is red.
    platform::unique_bitmap scaled(static_cast<HBITMAP>(
        LoadImageW(nullptr, path.c_str(), IMAGE_BITMAP, 6, 4, LR_LOADFROMFILE)));
    ASSERT_TRUE(scaled);
    const std::vector<std::uint32_t> pixels = ReadPixels(scaled.get(), 6, 4);
    ASSERT_EQ(pixels.size(), 24u);
    EXPECT_EQ(pixels[0], 0xFF0000u);
    EXPECT_EQ(pixels[1], 0xFF0000u);
    EXPECT_EQ(pixels[2], 0x00FF00u);
    EXPECT_EQ(pixels[23], 0xFF0000u);
}

TEST_F(GdiTest, DamagedOrUnsupportedBitmapFilesFail) {
    const std::vector<BYTE> good = TestBmpFile(8, false);
    // Drops the last byte of the pixel data.
    std::vector<BYTE> truncated(good.begin(), good.end() - 1);
    std::vector<BYTE> badMagic = good;
    badMagic[0] = 'X';
    std::vector<BYTE> compressed = good;
    // biCompression is at offset 16 of the info header, after the 14-byte file header.
    compressed[14 + 16] = 1;  // BI_RLE8
    std::vector<BYTE> offsetPastEnd = good;
    // The bits offset becomes 0xFFFF, beyond the end of this 8-bit file.
    offsetPastEnd[10] = 0xFF;
    offsetPastEnd[11] = 0xFF;
    std::vector<BYTE> zeroHeight = good;
    // biHeight is at offset 8 of the info header.
    std::memset(&zeroHeight[14 + 8], 0, 4);
    for (const auto& bytes : {truncated, badMagic, compressed, offsetPastEnd, zeroHeight}) {
        const std::wstring path = Write("bad.bmp", bytes);
        EXPECT_EQ(LoadImageW(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE), nullptr);
    }
    EXPECT_EQ(LoadImageW(nullptr, L"C:\none.bmp", IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE), nullptr);
    const std::wstring path = Write("menu.bmp", good);
    // Without LR_LOADFROMFILE the path is taken as a resource name in a null module, and that load
    // is expected to fail.
    EXPECT_EQ(LoadImageW(nullptr, path.c_str(), IMAGE_BITMAP, 0, 0, 0),
              nullptr);  // not a file load
}

TEST_F(GdiTest, DibitmapTakesTheContextsFormatAndTheBits) {
    platform::screen_dc screen;
    for (const int bits : {1, 4, 8, 24, 32}) {
        for (const bool topDown : {false, true}) {
            SCOPED_TRACE(::testing::Message() << bits << " bits, top-down " << topDown);
            const std::vector<BYTE> dib = TestDib(bits, topDown);
            // The header and the colour table come first in TestDib's bytes, so its start is a
            // BITMAPINFO.
            const auto* info = reinterpret_cast<const BITMAPINFO*>(dib.data());
            // Pixels follow the 40-byte header and, up to 8 bits, 4 bytes per colour entry.
            const BYTE* pixels = dib.data() + 40 + (bits <= 8 ? 4u << bits : 0u);
            platform::unique_bitmap bitmap(CreateDIBitmap(screen.get(), &info->bmiHeader, CBM_INIT,
                                                          pixels, info, DIB_RGB_COLORS));
            ASSERT_TRUE(bitmap);
            BITMAP object = {};
            ASSERT_NE(GetObjectW(bitmap.get(), sizeof(object), &object), 0);
            // A screen DC gives a screen-format 32-bit bitmap whatever the DIB's depth.
            EXPECT_EQ(object.bmBitsPixel, 32);
            EXPECT_EQ(ReadPixels(bitmap.get(), 3, 2), TestPixels(bits));
        }
    }
    const std::vector<BYTE> dib = TestDib(24, false);
    const auto* info = reinterpret_cast<const BITMAPINFO*>(dib.data());
    // At 24 bits there is no colour table, so the bits follow the header directly.
    const BYTE* pixels = dib.data() + 40;

    // A fresh memory context holds a monochrome bitmap: the bitmap is monochrome too.
    platform::unique_dc memory(CreateCompatibleDC(screen.get()));
    platform::unique_bitmap mono(
        CreateDIBitmap(memory.get(), &info->bmiHeader, CBM_INIT, pixels, info, DIB_RGB_COLORS));
    ASSERT_TRUE(mono);
    BITMAP object = {};
    ASSERT_NE(GetObjectW(mono.get(), sizeof(object), &object), 0);
    EXPECT_EQ(object.bmBitsPixel, 1);

    // Without CBM_INIT the bits are not read.
    platform::unique_bitmap blank(
        CreateDIBitmap(screen.get(), &info->bmiHeader, 0, nullptr, nullptr, DIB_RGB_COLORS));
    ASSERT_TRUE(blank);
    // An uninitialised bitmap is expected to read back all black.
    EXPECT_EQ(ReadPixels(blank.get(), 3, 2), std::vector<std::uint32_t>(6, 0));

    // CBM_INIT with no bits is expected to fail.
    EXPECT_EQ(
        CreateDIBitmap(screen.get(), &info->bmiHeader, CBM_INIT, nullptr, info, DIB_RGB_COLORS),
        nullptr);
    // Usage value 1 with this RGB colour table is expected to fail.
    EXPECT_EQ(CreateDIBitmap(screen.get(), &info->bmiHeader, CBM_INIT, pixels, info, 1), nullptr);
    EXPECT_EQ(CreateDIBitmap(screen.get(), nullptr, 0, nullptr, nullptr, DIB_RGB_COLORS), nullptr);
    BITMAPINFO compressed = *info;
    // The header passed is uncompressed, but the info that describes the bits claims compression
    // 1. The call is expected to fail on that info.
    compressed.bmiHeader.biCompression = 1;
    EXPECT_EQ(CreateDIBitmap(screen.get(), &info->bmiHeader, CBM_INIT, pixels, &compressed,
                             DIB_RGB_COLORS),
              nullptr);
}

TEST_F(GdiTest, GuiResourcesCountLiveObjects) {
    // Baseline counts taken before anything is created, so the checks below measure only this
    // block.
    const DWORD gdi = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    const DWORD user = GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
    {
        platform::screen_dc screen;
        platform::unique_bitmap bitmap(CreateCompatibleBitmap(screen.get(), 4, 4));
        platform::unique_pen pen(CreatePen(0, 1, 0));
        platform::unique_dc dc(CreateCompatibleDC(screen.get()));
        const std::wstring path = Write("one.ico", IcoFile({BmpImage(32, 0x00102030)}, 8));
        platform::unique_icon icon(static_cast<HICON>(
            LoadImageW(nullptr, path.c_str(), IMAGE_ICON, 8, 8, LR_LOADFROMFILE)));
        ASSERT_TRUE(icon);
        // The stock pen is fetched inside the counted block. The expected GDI total of 5 more
        // objects leaves it out.
        GetStockObject(BLACK_PEN);
        // Five more GDI objects and one more USER object while the wrappers are alive.
        EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), gdi + 5);
        EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS), user + 1);
    }
    // When the block ends, the wrappers free everything and both counts return to the baseline.
    EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), gdi);
    EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS), user);
    // A null process handle is expected to report 0.
    EXPECT_EQ(GetGuiResources(nullptr, GR_GDIOBJECTS), 0u);
    // A flag value other than the two kinds is expected to report 0.
    EXPECT_EQ(GetGuiResources(GetCurrentProcess(), 7), 0u);
}

}  // namespace
