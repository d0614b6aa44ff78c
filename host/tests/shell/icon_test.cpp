// Icons as engine bitmaps, the icon file writer and the badged shortcut icon.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "host/shell/icon_renderer.h"
#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/unique_gdi.h"
#include "platform/win32.h"
#include "utility/filesystem.h"

namespace {

namespace fs = std::filesystem;

// An icon of 16 x 16 whose left half is the colour with the alpha and whose right half is
// transparent.
HICON HalfIcon(std::uint32_t rgb, BYTE alpha) {
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 16;
    // A negative height makes the DIB top-down, so row 0 of the pixel buffer is the top row and
    // pixel (x, y) sits at index y * 16 + x.
    info.bmiHeader.biHeight = -16;
    info.bmiHeader.biPlanes = 1;
    // At 32 bits a pixel is one uint32 with alpha in the top byte.
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    platform::screen_dc screen;
    platform::unique_bitmap colour(
        CreateDIBSection(screen.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    // bits points into the DIB's own memory, which is valid only while `colour` holds the bitmap.
    auto* pixels = static_cast<std::uint32_t*>(bits);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 8; ++x) {
            // The alpha goes into the top byte above the colour: 0x00C86420 with alpha 128 gives
            // 0x80C86420.
            pixels[y * 16 + x] = rgb | static_cast<std::uint32_t>(alpha) << 24;
        }
    }
    platform::unique_bitmap mask(CreateBitmap(16, 16, 1, 1, nullptr));
    // CreateIconIndirect copies both bitmaps, so the two unique_bitmap wrappers can free theirs
    // when this function returns.
    ICONINFO iconInfo = {TRUE, 0, 0, mask.get(), colour.get()};
    return CreateIconIndirect(&iconInfo);
}

std::vector<std::uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // Little-endian read; the top byte is widened to uint32 before its 24-bit shift so a value of
    // 0x80 or more does not shift into the sign of an int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// The pixels of an icon drawn on black, top row first.
std::vector<std::uint32_t> Pixels(HICON icon, int size) {
    ZU_BITMAP bitmap = nullptr;
    std::vector<std::uint32_t> out;
    // A failed render gives an empty vector, which the callers' size assertions report.
    if (CIconRenderer::GetInstance()->Render(icon, &bitmap) != 0) {
        return out;
    }
    long width = 0, height = 0;
    ZU_GetBitmapSize(bitmap, &width, &height);
    // A bitmap of any other size than asked also gives an empty vector, so a size check in the
    // caller covers both failures.
    if (width == size && height == size) {
        out.resize(static_cast<std::size_t>(size) * size);
        // Four bytes per pixel, size * size pixels copied from the buffer's start at (0, 0).
        std::memcpy(out.data(), ZU_GetBitmapBuffer(bitmap, 0, 0), out.size() * 4);
    }
    ZU_ReleaseBitmap(bitmap);
    return out;
}

class IconTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets its own icons folder on the machine's drive C, plus that folder's Windows
        // path ending in a backslash, which the writer calls take.
        folder_ = fs::path(machine_.DriveC()) / "icons";
        fs::create_directories(folder_);
        windowsFolder_ = platform::FromHostPath(folder_.string()) + L"\\";
        std::string exeDir;
        ASSERT_TRUE(platform::ToHostPath(
            zu::filesystem::path_utility::get_current_exe_dir().c_str(), exeDir));
        badge_ = fs::path(exeDir) / "bkgofnumber.png";
        // The badge picture sits beside the executable, which outlives each test, so it is removed
        // here and in TearDown so that every test starts without it.
        fs::remove(badge_);
    }
    void TearDown() override { fs::remove(badge_); }

    void PutBadgePicture() {
        fs::copy_file(fs::path(VELMORA_PROGRAM_DIR) / "bkgofnumber.png", badge_,
                      fs::copy_options::overwrite_existing);
    }

    platform::testing::ScopedMachine machine_;
    fs::path folder_;
    std::wstring windowsFolder_;
    fs::path badge_;
};

TEST_F(IconTest, RenderRecoversAlphaFromBlackAndWhite) {
    // Full, half and low alpha: each must come back through Render within 1 of the value drawn.
    for (const BYTE alpha : {BYTE{255}, BYTE{128}, BYTE{40}}) {
        platform::unique_icon icon(HalfIcon(0x00C86420, alpha));
        const std::vector<std::uint32_t> pixels = Pixels(icon.get(), 16);
        ASSERT_EQ(pixels.size(), 256u);
        // Pixel (3, 5) lies in the left, coloured half; pixel (12, 5) lies in the right half and
        // must stay fully transparent.
        const int covered = static_cast<int>(pixels[5 * 16 + 3] >> 24);
        EXPECT_NEAR(covered, alpha, 1) << int{alpha};
        EXPECT_EQ(pixels[5 * 16 + 12] >> 24, 0u);
        if (alpha == 255) {
            // The colour channels are compared only for the opaque icon.
            EXPECT_EQ(pixels[0] & 0x00FFFFFF, 0x00C86420u);
        }
    }
    // A null icon with a null out-pointer is refused with E_FAIL.
    EXPECT_EQ(CIconRenderer::GetInstance()->Render(nullptr, nullptr), E_FAIL);
}

TEST_F(IconTest, FileIconsBecomeBitmapsOfTheShellSize) {
    ZU_BITMAP bitmap = nullptr;
    CIconRenderer* renderer = CIconRenderer::GetInstance();
    for (const bool large : {true, false}) {
        // The file need not exist: a missing path still gives a bitmap, 32 pixels square when
        // `large` is set and 16 otherwise.
        ASSERT_EQ(renderer->GetBitmapFromFile(L"C:\\missing\\readme.txt", large, &bitmap), 0);
        long width = 0, height = 0;
        ZU_GetBitmapSize(bitmap, &width, &height);
        EXPECT_EQ(width, large ? 32 : 16);
        EXPECT_EQ(height, width);
        ZU_ReleaseBitmap(bitmap);
    }
    // A null out-pointer is refused with E_FAIL.
    EXPECT_EQ(renderer->GetBitmapFromFile(L"a.exe", true, nullptr), E_FAIL);
}

TEST_F(IconTest, WriterKeepsTheFormatAtEveryDepthAndOnlyItsOwnFiles) {
    platform::unique_icon big(HalfIcon(0x00FF0000, 255));
    // Icon resource 128 of the test executable, loaded at 16 x 16.
    platform::unique_icon small(static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(128), IMAGE_ICON, 16, 16, 0)));
    ASSERT_TRUE(small);
    const HICON icons[2] = {big.get(), small.get()};
    // Other files of the folder, and a subfolder, stay; earlier files of the writer go.
    std::ofstream(folder_ / "notes.txt") << "keep";
    std::ofstream(folder_ / "app.ico") << "keep";
    fs::create_directories(folder_ / "sub");
    // A name of the writer's own pattern that is not a file is not the writer's: it stays.
    ASSERT_EQ(mkfifo((folder_ / "7.ico").c_str(), 0600), 0);

    struct Case {
        int depth;
        int written;  // bit count in the file
        std::size_t palette;
    };
    // Depth 0 is written as 32 bits; depths 1, 4 and 8 carry palettes of 2, 16 and 256 entries;
    // 16, 24 and 32 bits carry none.
    for (const Case c : {Case{0, 32, 0}, Case{1, 1, 2}, Case{4, 4, 16}, Case{8, 8, 256},
                         Case{16, 16, 0}, Case{24, 24, 0}, Case{32, 32, 0}}) {
        SCOPED_TRACE(c.depth);
        // This earlier file is made again each round and must be gone after every write.
        std::ofstream(folder_ / "2020115959.ico") << "earlier";
        const std::wstring path = windowsFolder_ + L"20241231235959.ico";
        ASSERT_TRUE(WriteIconFile(icons, 2, path.c_str(), c.depth));
        const std::vector<std::uint8_t> file = ReadFile(folder_ / "20241231235959.ico");
        ASSERT_GE(file.size(), 38u);
        // The icon directory header: reserved word 0, type 1 for icons, then the count of 2
        // images.
        EXPECT_EQ(file[0] | file[1] << 8, 0);
        EXPECT_EQ(file[2] | file[3] << 8, 1);
        EXPECT_EQ(file[4] | file[5] << 8, 2);
        // The first image starts after the 6-byte header and two 16-byte directory entries, at
        // offset 38.
        std::size_t expectedOffset = 6 + 2 * 16;
        for (int i = 0; i < 2; ++i) {
            const std::size_t e = 6 + 16 * i;
            EXPECT_EQ(file[e], 16);
            EXPECT_EQ(file[e + 1], 16);
            EXPECT_EQ(file[e + 2], c.written);  // planes x bit count
            // The reserved byte, then the 32-bit word at e + 4, must both be zero.
            EXPECT_EQ(file[e + 3], 0);
            EXPECT_EQ(Le32(file, e + 4), 0u);
            // Each colour row is padded to whole 32-bit words: at 1 bit a 16-pixel row takes (16 +
            // 31) / 32 = 1 word, 4 bytes, 64 for 16 rows; at 24 bits it takes 12 words, 48 bytes,
            // 768 in all.
            const std::size_t colour = ((c.written * 16 + 31) / 32) * 4 * 16;
            // A 40-byte BITMAPINFOHEADER, 4 bytes per palette entry, the colour rows and a 1-bit
            // mask of 4 bytes per row for 16 rows; at depth 8 that is 40 + 1024 + 256 + 64 = 1384.
            const std::size_t size = 40 + 4 * c.palette + colour + 4 * 16;
            EXPECT_EQ(Le32(file, e + 8), size);
            EXPECT_EQ(Le32(file, e + 12), expectedOffset);
            // The image's header: width, doubled height, one plane, the bit count.
            ASSERT_GE(file.size(), expectedOffset + 40);
            EXPECT_EQ(Le32(file, expectedOffset + 4), 16u);
            // The stored height is doubled, 32, because the colour rows and the mask rows are
            // counted together.
            EXPECT_EQ(Le32(file, expectedOffset + 8), 32u);
            EXPECT_EQ(file[expectedOffset + 14], c.written);
            expectedOffset += size;
        }
        // The file ends exactly after the second image, with no bytes left over.
        EXPECT_EQ(file.size(), expectedOffset);
        for (const int size : {16, 32}) {
            // The system loader must accept the written file both at its own 16 pixels and scaled
            // to 32.
            platform::unique_icon loaded(static_cast<HICON>(
                LoadImageW(nullptr, path.c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE)));
            EXPECT_TRUE(loaded) << size;
        }
        EXPECT_FALSE(fs::exists(folder_ / "2020115959.ico"));
        EXPECT_TRUE(fs::exists(folder_ / "notes.txt"));
        EXPECT_TRUE(fs::exists(folder_ / "app.ico"));
        EXPECT_TRUE(fs::is_directory(folder_ / "sub"));
        EXPECT_TRUE(fs::is_fifo(folder_ / "7.ico"));
    }
    const std::wstring refused = windowsFolder_ + L"2.ico";
    // Depth 2 is not one of the written depths: the call fails and creates no file.
    EXPECT_FALSE(WriteIconFile(icons, 2, refused.c_str(), 2));
    EXPECT_FALSE(fs::exists(folder_ / "2.ico"));
    // A null icon array or a null path is refused as well.
    EXPECT_FALSE(WriteIconFile(nullptr, 2, refused.c_str(), 32));
    EXPECT_FALSE(WriteIconFile(icons, 2, nullptr, 32));
}

// The images of a written shortcut icon file, in file order, drawn on black.
std::vector<std::vector<std::uint32_t>> Images(const std::wstring& path) {
    std::vector<std::vector<std::uint32_t>> images;
    // Loaded at 48, 32 and 16 pixels in that order; a failed load gives an empty vector, which the
    // size assertions report.
    for (const int size : {48, 32, 16}) {
        platform::unique_icon icon(static_cast<HICON>(
            LoadImageW(nullptr, path.c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE)));
        images.push_back(icon ? Pixels(icon.get(), size) : std::vector<std::uint32_t>());
    }
    return images;
}

// The paths here are ASCII.
std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

TEST_F(IconTest, ShortcutIconCarriesTheNumberOnlyInTheBadgeCorner) {
    std::string path;
    // A nonzero number needs the badge picture, which is not there yet, so the call fails and
    // leaves `path` empty.
    EXPECT_FALSE(
        CIconRenderer::GetInstance()->CreateShortCutIcon(windowsFolder_.c_str(), 7, 32, path));
    EXPECT_TRUE(path.empty());

    // Without a badge no picture is needed.
    ASSERT_TRUE(
        CIconRenderer::GetInstance()->CreateShortCutIcon(windowsFolder_.c_str(), 0, 32, path));
    const auto plain = Images(Wide(path));

    PutBadgePicture();
    ASSERT_TRUE(
        CIconRenderer::GetInstance()->CreateShortCutIcon(windowsFolder_.c_str(), 7, 32, path));
    const auto badged = Images(Wide(path));
    ASSERT_EQ(plain.size(), 3u);
    ASSERT_EQ(badged.size(), 3u);
    const int sizes[3] = {48, 32, 16};
    for (int i = 0; i < 3; ++i) {
        const int size = sizes[i];
        ASSERT_EQ(plain[i].size(), static_cast<std::size_t>(size * size)) << size;
        ASSERT_EQ(badged[i].size(), plain[i].size()) << size;
        int inCorner = 0, outside = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                // Only pixels that differ from the unbadged image are counted.
                if (plain[i][y * size + x] == badged[i][y * size + x]) {
                    continue;
                }
                // The badge is at most 30 pixels wide (the widest "7") and 19 high.
                (x >= size - 30 && y < 20 ? inCorner : outside)++;
            }
        }
        // The badge changes no pixel outside the corner; the 16-pixel image is not changed at all,
        // while the larger two change more than 20 pixels each.
        EXPECT_EQ(outside, 0) << size;
        if (size == 16) {
            EXPECT_EQ(inCorner, 0);
        } else {
            EXPECT_GT(inCorner, 20) << size;
        }
    }
    // The folder holds only the newest file of the writer.
    int icoFiles = 0;
    // Only .ico files are counted, so the unbadged icon written first must have been removed when
    // the badged one was written.
    for (const auto& entry : fs::directory_iterator(folder_)) {
        icoFiles += entry.path().extension() == ".ico" ? 1 : 0;
    }
    EXPECT_EQ(icoFiles, 1);
}

// The shortcut icon's name for the system time `seconds` from now.
std::string ShortcutIconName(int seconds) {
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100-nanosecond units, so one second is 10,000,000 of them; seconds = 5 adds
    // 50,000,000 to the current time.
    const std::int64_t at =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                                  now.dwLowDateTime) +
        seconds * 10000000LL;
    // The shifted time is split back into the two 32-bit halves of the FILETIME.
    now.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(at) & 0xFFFFFFFFu);
    now.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(at) >> 32);
    SYSTEMTIME t = {};
    FileTimeToSystemTime(&now, &t);
    char name[64] = {};
    // The fields are joined without zero padding, so a field below 10 adds a single digit to the
    // name.
    std::snprintf(name, sizeof name, "%d%d%d%d%d%d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    return name;
}

// Links and files planted at every name a writer may use never take its write: the victim a
// link names is unchanged, and the icon lands at the name the writer reports, as a file.
TEST_F(IconTest, PlantedEntriesAtTheWritersNamesNeverTakeTheWrite) {
    platform::unique_icon big(HalfIcon(0x00FF0000, 255));
    const HICON icons[1] = {big.get()};
    struct Case {
        const char* name;
        bool shortcut;  // else the given name is written
    };
    for (const Case c : {Case{"given name", false}, Case{"shortcut name", true}}) {
        SCOPED_TRACE(c.name);
        // The folder is rebuilt for each case so that nothing planted in one case is there in the
        // next.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        std::ofstream(folder_ / "victim.txt") << "victim's";
        std::string written;
        if (c.shortcut) {
            // The name of each second the call may take: a link at it, a file at its next.
            for (int s = -1; s <= 5; ++s) {
                // Seconds from -1 to 5 cover the clock reading on either side of the call; at each
                // name the plain name is a link to the victim and the name with suffix 1 is a
                // file.
                const std::string stem = ShortcutIconName(s);
                fs::create_symlink(folder_ / "victim.txt", folder_ / (stem + ".ico"));
                std::ofstream(folder_ / (stem + "1.ico")) << "planted";
            }
            ASSERT_TRUE(CIconRenderer::GetInstance()->CreateShortCutIcon(windowsFolder_.c_str(), 0,
                                                                         32, written));
            // With the plain and the suffix-1 names taken, the name the call reports must end in
            // suffix 2.
            EXPECT_EQ(written.substr(written.size() - 5), "2.ico");
        } else {
            // The given name itself is a link to the victim; the write has to land at that name as
            // a file and leave the victim untouched.
            fs::create_symlink(folder_ / "victim.txt", folder_ / "20241231235959.ico");
            written = folder_.string() + "/20241231235959.ico";
            const std::wstring path = windowsFolder_ + L"20241231235959.ico";
            ASSERT_TRUE(WriteIconFile(icons, 1, path.c_str(), 32));
        }
        std::string host = written;
        if (c.shortcut) {
            // The shortcut call reports a Windows path, which is turned into a host path before it
            // is opened.
            ASSERT_TRUE(platform::ToHostPath(Wide(written).c_str(), host));
        }
        EXPECT_FALSE(fs::is_symlink(host));
        const std::vector<std::uint8_t> file = ReadFile(host);
        ASSERT_GE(file.size(), 6u);
        // Bytes 2 and 3 hold the icon type 1, so the file at the reported name is an icon file.
        EXPECT_EQ(file[2] | file[3] << 8, 1);
        // The victim keeps exactly its eight bytes.
        EXPECT_EQ(ReadFile(folder_ / "victim.txt"),
                  std::vector<std::uint8_t>({'v', 'i', 'c', 't', 'i', 'm', '\'', 's'}));
        for (const auto& entry : fs::directory_iterator(folder_)) {
            // Any other entry left in the folder fails this check.
            EXPECT_TRUE(entry.path().extension() == ".ico" ||
                        entry.path() == folder_ / "victim.txt")
                << entry.path();  // no temporary file left behind
        }
    }
}

}  // namespace
