// Graphics: DIB bits at every depth, icon files of every image kind, drawing icons and the
// shell's file-type icons.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/unique_gdi.h"
#include "platform/win32.h"
#include "testing/scoped_machine.h"

namespace {

void Put16(std::vector<BYTE>& out, unsigned v) {
    out.push_back(static_cast<BYTE>(v));
    out.push_back(static_cast<BYTE>(v >> 8));
}
void Put32(std::vector<BYTE>& out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// An 8 x 8 BMP icon image: every pixel the colour (palette entry 1 up to 8 bits) but the
// top-left one, which is black and transparent by the mask (and by its alpha at 32 bits).
std::vector<BYTE> BmpImage(int bits, std::uint32_t rgb) {
    std::vector<BYTE> out;
    Put32(out, 40);
    Put32(out, 8);
    Put32(out, 16);
    Put16(out, 1);
    Put16(out, static_cast<unsigned>(bits));
    for (int i = 0; i < 6; ++i) {
        Put32(out, 0);
    }
    if (bits <= 8) {
        for (int i = 0; i < (1 << bits); ++i) {
            Put32(out, i == 1 ? rgb : 0);
        }
    }
    const int stride = ((8 * bits + 31) / 32) * 4;
    for (int row = 0; row < 8; ++row) {
        std::vector<BYTE> line(static_cast<std::size_t>(stride), 0);
        for (int x = 0; x < 8; ++x) {
            if (row == 7 && x == 0) {
                continue;  // the transparent pixel is black (alpha 0)
            }
            switch (bits) {
                case 24:
                    line[3 * x] = rgb & 0xFF;
                    line[3 * x + 1] = rgb >> 8 & 0xFF;
                    line[3 * x + 2] = rgb >> 16 & 0xFF;
                    break;
                case 32:
                    std::memcpy(&line[4 * x], &rgb, 4);
                    line[4 * x + 3] = 0xFF;
                    break;
                default:
                    line[x * bits / 8] |= static_cast<BYTE>(1 << (8 - bits - (x * bits) % 8));
            }
        }
        out.insert(out.end(), line.begin(), line.end());
    }
    for (int row = 0; row < 8; ++row) {  // bottom row first: the last row is the top
        Put32(out, row == 7 ? 0x80 : 0);
    }
    return out;
}

std::vector<BYTE> IcoFile(const std::vector<std::vector<BYTE>>& images, int side) {
    std::vector<BYTE> out;
    Put16(out, 0);
    Put16(out, 1);
    Put16(out, static_cast<unsigned>(images.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (const auto& image : images) {
        out.push_back(static_cast<BYTE>(side));
        out.push_back(static_cast<BYTE>(side));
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
    platform::screen_dc screen;
    platform::unique_dc dc(CreateCompatibleDC(screen.get()));
    BITMAPINFO info = {};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), size, -size, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    platform::unique_bitmap surface(
        CreateDIBSection(screen.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    std::vector<std::uint32_t> out;
    {
        platform::scoped_select selected(dc.get(), surface.get());
        std::fill_n(static_cast<std::uint32_t*>(bits), size * size, 0x00808080u);
        if (!DrawIconEx(dc.get(), 0, 0, icon, size, size, 0, nullptr, DI_NORMAL)) {
            return out;
        }
    }
    out.assign(static_cast<std::uint32_t*>(bits), static_cast<std::uint32_t*>(bits) + size * size);
    return out;
}

class GdiTest : public ::testing::Test {
  protected:
    std::wstring Write(const char* name, const std::vector<BYTE>& bytes) {
        std::ofstream(machine_.DriveC() + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return std::wstring(L"C:\\") + std::wstring(name, name + std::strlen(name));
    }
    platform::testing::ScopedMachine machine_;
};

TEST_F(GdiTest, IconFilesOfEveryBmpDepthLoadWithTheirMask) {
    for (const int bits : {1, 4, 8, 24, 32}) {
        SCOPED_TRACE(bits);
        const std::wstring path = Write("depth.ico", IcoFile({BmpImage(bits, 0x00FF0000)}, 8));
        platform::unique_icon icon(static_cast<HICON>(
            LoadImageW(nullptr, path.c_str(), IMAGE_ICON, 8, 8, LR_LOADFROMFILE)));
        ASSERT_TRUE(icon);
        const std::vector<std::uint32_t> pixels = DrawOnGrey(icon.get(), 8);
        ASSERT_EQ(pixels.size(), 64u);
        EXPECT_EQ(pixels[0] & 0x00FFFFFF, 0x00808080u);  // transparent corner
        EXPECT_EQ(pixels[9] & 0x00FFFFFF, 0x00FF0000u);
    }
    // The image nearest the size is chosen and scaled.
    const std::wstring path =
        Write("two.ico", IcoFile({BmpImage(24, 0x000000FF), BmpImage(24, 0x0000FF00)}, 8));
    platform::unique_icon icon(
        static_cast<HICON>(LoadImageW(nullptr, path.c_str(), IMAGE_ICON, 16, 16, LR_LOADFROMFILE)));
    ASSERT_TRUE(icon);
    EXPECT_EQ(DrawOnGrey(icon.get(), 16)[16 * 8 + 8] & 0x00FFFFFF, 0x000000FFu);
}

TEST_F(GdiTest, DamagedIconFilesFail) {
    std::vector<BYTE> truncated = IcoFile({BmpImage(8, 0xFF)}, 8);
    truncated.resize(truncated.size() - 40);
    for (const auto& bytes :
         {truncated, std::vector<BYTE>{0, 0, 1, 0, 0, 0}, std::vector<BYTE>{}}) {
        const std::wstring path = Write("bad.ico", bytes);
        EXPECT_EQ(LoadImageW(nullptr, path.c_str(), IMAGE_ICON, 8, 8, LR_LOADFROMFILE), nullptr);
    }
    EXPECT_EQ(LoadImageW(nullptr, L"C:\\none.ico", IMAGE_ICON, 8, 8, LR_LOADFROMFILE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(GdiTest, DibBitsAtLowDepthsUseTheNearestPaletteColour) {
    platform::screen_dc screen;
    platform::unique_bitmap bitmap(CreateCompatibleBitmap(screen.get(), 2, 1));
    platform::unique_dc dc(CreateCompatibleDC(screen.get()));
    {
        platform::scoped_select selected(dc.get(), bitmap.get());
        platform::unique_brush red(CreateSolidBrush(RGB(250, 10, 10)));
        platform::scoped_select brush(dc.get(), red.get());
        platform::scoped_select pen(dc.get(), GetStockObject(NULL_PEN));
        ASSERT_TRUE(Rectangle(dc.get(), 1, 0, 2, 1));
    }
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colours[256];
    } info = {};
    for (const int bits : {1, 4, 8}) {
        info.header = {
            sizeof(BITMAPINFOHEADER), 2, 1, 1, static_cast<WORD>(bits), BI_RGB, 0, 0, 0, 0, 0};
        BYTE row[4] = {};
        ASSERT_EQ(GetDIBits(screen.get(), bitmap.get(), 0, 1, row,
                            reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS),
                  1);
        const int second = bits == 8 ? row[1] : (row[0] >> (8 - 2 * bits)) & ((1 << bits) - 1);
        const RGBQUAD c = info.colours[second];
        if (bits == 1) {
            EXPECT_EQ(c.rgbRed, 0);  // dark red is nearer black
        } else {
            EXPECT_EQ(c.rgbRed, 255) << bits;
            EXPECT_EQ(c.rgbGreen, 0) << bits;
        }
    }
}

TEST_F(GdiTest, FileTypeIconsFollowTheClassDefaultIcon) {
    const std::wstring ico = Write("kind.ico", IcoFile({BmpImage(24, 0x0000FF00)}, 8));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L".kind", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const wchar_t klass[] = L"Kind.File";
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(klass), sizeof klass);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"Kind.File\\DefaultIcon", 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring location = L"\"" + ico + L"\",0";
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(location.c_str()),
                   static_cast<DWORD>((location.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);

    SHFILEINFOW info = {};
    const UINT flags = SHGFI_ICON | SHGFI_USEFILEATTRIBUTES | SHGFI_SYSICONINDEX;
    ASSERT_NE(SHGetFileInfoW(L"D:\\x\\file.kind", FILE_ATTRIBUTE_NORMAL, &info, sizeof info, flags),
              0u);
    platform::unique_icon kind(info.hIcon);
    EXPECT_EQ(DrawOnGrey(kind.get(), 32)[32 * 16 + 16] & 0x00FFFFFF, 0x0000FF00u);

    // Without a class: the layer's own icons, at the asked size.
    for (const wchar_t* name : {L"a.exe", L"b.txt"}) {
        ASSERT_NE(SHGetFileInfoW(name, FILE_ATTRIBUTE_NORMAL, &info, sizeof info,
                                 flags | SHGFI_SMALLICON),
                  0u);
        platform::unique_icon own(info.hIcon);
        ICONINFO parts = {};
        ASSERT_TRUE(GetIconInfo(own.get(), &parts));
        platform::unique_bitmap colour(parts.hbmColor), mask(parts.hbmMask);
        BITMAP bm = {};
        GetObjectW(colour.get(), sizeof bm, &bm);
        EXPECT_EQ(bm.bmWidth, 16);
    }
    // Without SHGFI_USEFILEATTRIBUTES the file must exist.
    EXPECT_EQ(SHGetFileInfoW(L"C:\\none.txt", 0, &info, sizeof info, SHGFI_ICON), 0u);
}

}  // namespace
