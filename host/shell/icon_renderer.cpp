/*
 * Turns icons into engine bitmaps and builds .ico files. CMemoryCanvas keeps one growing 32-bit
 * DIB surface; ToEngineBitmap clears it, calls the virtual Draw and copies the drawn rows into a
 * new engine bitmap. CIconRenderer, a single instance guarded by a critical section, draws the
 * held icon on black and on white to recover per-pixel alpha. For shortcut icons, CreateBadgedIcon
 * paints a numbered badge over the program icon. WriteIcons reads each icon's colour and mask bits
 * back as bottom-up DIBs, lays them out in the ICO format in a temporary file, moves it into place
 * and deletes this writer's earlier icon files.
 */
#include "host/shell/icon_renderer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "utility/filesystem.h"
#include "utility/text.h"

namespace {

using Lock = zu::win32::multithread::scoped_lock<zu::win32::multithread::critical_section>;
// Resource id of the program icon, loaded by CreateBadgedIcon and CreateShortCutIcon.
constexpr int kProgramIcon = 128;

// The header of a 32-bit top-down DIB of width x height.
BITMAPINFO TopDown32(int width, int height) {
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    // A negative height puts the top row first in memory, which is what the row loops in this file
    // assume.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    return info;
}

bool BitmapSize(HBITMAP bitmap, int& width, int& height) {
    BITMAP bm = {};
    // GetObjectW reports how many bytes it filled. Anything other than a whole BITMAP, or a
    // non-positive size, is a failure and leaves width and height unchanged.
    if (GetObjectW(bitmap, sizeof bm, &bm) != sizeof bm || bm.bmWidth <= 0 || bm.bmHeight <= 0) {
        return false;
    }
    width = bm.bmWidth;
    height = bm.bmHeight;
    return true;
}

// An engine bitmap owned for a scope.
class EngineBitmap {
  public:
    explicit EngineBitmap(ZU_BITMAP bitmap = nullptr) : bitmap_(bitmap) {}
    // Releases whatever the object still holds at scope end, so every early return in the callers
    // gives the engine bitmap back; release() hands it out instead.
    ~EngineBitmap() { ZU_ReleaseBitmap(bitmap_); }
    EngineBitmap(const EngineBitmap&) = delete;
    EngineBitmap& operator=(const EngineBitmap&) = delete;
    ZU_BITMAP get() const { return bitmap_; }
    ZU_BITMAP release() { return std::exchange(bitmap_, nullptr); }

  private:
    ZU_BITMAP bitmap_;
};

class EngineTexture {
  public:
    explicit EngineTexture(ZU_TEXTURE texture) : texture_(texture) {}
    ~EngineTexture() { ZU_ReleaseTexture(texture_); }
    EngineTexture(const EngineTexture&) = delete;
    EngineTexture& operator=(const EngineTexture&) = delete;
    ZU_TEXTURE get() const { return texture_; }

  private:
    ZU_TEXTURE texture_;
};

// One image of an icon file: the colour header and palette, the colour bits and the mask bits.
struct IconImage {
    int width = 0;
    int height = 0;
    int bitCount = 0;
    std::vector<BYTE> header;  // 40-byte header (height doubled) and palette
    std::vector<BYTE> colour;
    std::vector<BYTE> mask;
    // Bytes this image occupies in the file, which is also the size written in its directory
    // entry.
    std::size_t Size() const { return header.size() + colour.size() + mask.size(); }
};

// Header with room for a 256-colour palette.
struct InfoWithPalette {
    BITMAPINFOHEADER header;
    // 256 entries is the largest palette (8 bits per pixel), so GetDIBits always has room for the
    // palette after the header.
    RGBQUAD colours[256];
};

// Reads one bitmap at a depth (0: its own) as bottom-up DIB bits.
bool ReadBits(HDC dc, HBITMAP bitmap, int depth, InfoWithPalette& info, std::vector<BYTE>& bits) {
    std::memset(&info, 0, sizeof info);
    info.header.biSize = sizeof(BITMAPINFOHEADER);
    int width = 0, height = 0;
    if (!BitmapSize(bitmap, width, height)) {
        return false;
    }
    info.header.biWidth = width;
    info.header.biHeight = height;
    info.header.biPlanes = 1;
    // With depth 0, the first GetDIBits call below gets null bits and a zero bit count, so it
    // fills the header with the bitmap's own format. Any other depth asks for that format.
    info.header.biBitCount = static_cast<WORD>(depth);
    auto* bmi = reinterpret_cast<BITMAPINFO*>(&info);
    if (depth == 0 &&
        GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), nullptr, bmi, DIB_RGB_COLORS) == 0) {
        return false;
    }
    // The second query, with BI_RGB, completes the header and fills the palette for the chosen
    // depth.
    info.header.biCompression = BI_RGB;
    if (GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), nullptr, bmi, DIB_RGB_COLORS) == 0) {
        return false;
    }
    const WORD bitCount = info.header.biBitCount;
    DWORD size = info.header.biSizeImage;
    if (size == 0) {
        // When the system leaves the image size at zero, it is computed with rows padded to 32
        // bits. Example: 48 pixels at 4 bits take (4*48+31)/32 = 6 words, or 24 bytes per row, so
        // a 48-high image needs 1,152 bytes.
        size = static_cast<DWORD>(((bitCount * width + 31) / 32) * 4 * height);
    }
    bits.assign(size, 0);
    // A positive biHeight returns the rows bottom-up, the order an .ico image stores. Success
    // needs all height rows.
    return GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), bits.data(), bmi, DIB_RGB_COLORS) ==
           height;
}

bool ReadIconImage(HDC dc, HICON icon, int depth, IconImage& image) {
    ICONINFO iconInfo = {};
    if (!GetIconInfo(icon, &iconInfo)) {
        return false;
    }
    // GetIconInfo hands back its own copies of both bitmaps; wrapping them here frees them on
    // every return.
    platform::unique_bitmap colour(iconInfo.hbmColor), mask(iconInfo.hbmMask);
    InfoWithPalette colourInfo, maskInfo;
    if (!colour || !mask || !ReadBits(dc, colour.get(), depth, colourInfo, image.colour) ||
        !ReadBits(dc, mask.get(), 1, maskInfo, image.mask)) {
        return false;
    }
    image.width = colourInfo.header.biWidth;
    image.height = colourInfo.header.biHeight;
    image.bitCount = colourInfo.header.biBitCount;
    // Only depths up to 8 carry a palette: 4 bits gives 16 entries, 64 bytes after the 40-byte
    // header, while 16, 24 and 32 bits give none.
    const std::size_t paletteEntries = image.bitCount <= 8 ? (1u << image.bitCount) : 0;
    BITMAPINFOHEADER header = colourInfo.header;
    // The height is doubled because the header of an .ico image describes the colour rows and the
    // mask rows stacked together.
    header.biHeight *= 2;
    header.biPlanes = 1;
    header.biCompression = BI_RGB;
    header.biSizeImage = static_cast<DWORD>(image.colour.size());
    header.biClrUsed = 0;
    header.biClrImportant = 0;
    image.header.resize(sizeof header + paletteEntries * sizeof(RGBQUAD));
    std::memcpy(image.header.data(), &header, sizeof header);
    std::memcpy(image.header.data() + sizeof header, colourInfo.colours,
                paletteEntries * sizeof(RGBQUAD));
    return true;
}

// Appends the value little-endian, low byte first, so 0x0102 becomes 02 01. Put32 writes the low
// half, then the high half.
void Put16(std::vector<BYTE>& out, unsigned value) {
    out.push_back(static_cast<BYTE>(value));
    out.push_back(static_cast<BYTE>(value >> 8));
}
void Put32(std::vector<BYTE>& out, std::uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

bool WriteAll(HANDLE file, const std::vector<BYTE>& bytes) {
    DWORD written = 0;
    // An empty vector counts as written without calling WriteFile; a short write counts as
    // failure.
    return bytes.empty() ||
           (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size());
}

// A name this writer gives its files: digits, then ".ico".
bool IsWrittenIconName(const wchar_t* name) {
    const std::size_t length = std::wcslen(name);
    // At least one character must precede the extension, so ".ico" alone does not match. "123.ICO"
    // matches because the comparison ignores case, while "a1.ico" does not.
    if (length <= 4 || _wcsicmp(name + length - 4, L".ico") != 0) {
        return false;
    }
    return std::all_of(name, name + length - 4, [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// Deletes the writer's earlier icon files beside the one just written.
void DeleteEarlierIconFiles(const std::wstring& path) {
    const std::size_t separator = path.find_last_of(L"\\/");
    // The folder keeps its trailing separator, so folder + name rebuilds full paths. A bare file
    // name searches the current folder.
    const std::wstring folder =
        separator == std::wstring::npos ? L"" : path.substr(0, separator + 1);
    const std::wstring own = path.substr(folder.size());
    WIN32_FIND_DATAW data = {};
    platform::unique_find find(FindFirstFileW((folder + L"*.*").c_str(), &data));
    if (!find) {
        return;
    }
    do {
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            IsWrittenIconName(data.cFileName) && _wcsicmp(data.cFileName, own.c_str()) != 0) {
            DeleteFileW((folder + data.cFileName).c_str());
        }
    } while (FindNextFileW(find.get(), &data));
}

}  // namespace

// Canvas

CMemoryCanvas::CMemoryCanvas() = default;

CMemoryCanvas::~CMemoryCanvas() = default;

int CMemoryCanvas::SetSize(int width, int height) {
    width_ = width;
    height_ = height;
    return 0;
}

int CMemoryCanvas::Reset() {
    surface_.reset();
    return 0;
}

HDC CMemoryCanvas::Dc() const {
    // Dc, Pixels and Stride read the surface without checking it, so they are valid only after
    // ToEngineBitmap has made one.
    return surface_->dc.get();
}

BYTE* CMemoryCanvas::Pixels() const {
    return surface_->pixels;
}

std::size_t CMemoryCanvas::Stride() const {
    // The surface may be wider than the request, so rows are the surface's width apart, not the
    // drawn width.
    return static_cast<std::size_t>(surface_->width) * 4;
}

int CMemoryCanvas::ToEngineBitmap(int width, int height, ZU_BITMAP* bitmap) {
    if (bitmap == nullptr || width <= 0 || height <= 0) {
        return 1;
    }
    *bitmap = nullptr;
    // The surface is remade only when a request exceeds it, and then at the largest size seen in
    // each direction. Example: after 64x64, a request for 100x40 builds a 100x64 surface, which
    // later smaller requests reuse.
    if (!surface_ || width > surface_->width || height > surface_->height) {
        Reset();
        width_ = std::max(width_, width);
        height_ = std::max(height_, height);
        platform::screen_dc screen;
        auto surface = std::make_unique<DrawingSurface>(screen.get(), width_, height_);
        // On failure, width_ and height_ keep the grown size and surface_ stays empty, so the next
        // call tries again.
        if (!surface->ok()) {
            return 1;
        }
        surface_ = std::move(surface);
    }
    width = std::min(width, surface_->width);
    height = std::min(height, surface_->height);

    SetBkColor(Dc(), 0);
    const RECT all = {0, 0, surface_->width, surface_->height};
    // ExtTextOutW with ETO_OPAQUE and no text fills the rectangle with the background colour. This
    // clears the whole surface to black with zero alpha before Draw runs.
    ExtTextOutW(Dc(), 0, 0, ETO_OPAQUE, &all, L"", 0, nullptr);
    Draw(width, height);

    EngineBitmap out(ZU_CreateBitmap(0, width, height));
    BYTE* target = out.get() ? ZU_GetBitmapBuffer(out.get(), 0, 0) : nullptr;
    if (target == nullptr) {
        return 1;
    }
    // Rows are copied one at a time because the engine buffer is written at width*4 bytes per row,
    // while the surface's rows are Stride() apart.
    for (int y = 0; y < height; ++y) {
        std::memcpy(target + static_cast<std::size_t>(y) * width * 4,
                    Pixels() + static_cast<std::size_t>(y) * Stride(),
                    static_cast<std::size_t>(width) * 4);
    }
    *bitmap = out.release();
    return 0;
}

// Icon renderer

CIconRenderer::CIconRenderer() {
    // Only records a minimum; the first ToEngineBitmap makes the first surface, at least 64x64.
    SetSize(64, 64);
}

CIconRenderer* CIconRenderer::GetInstance() {
    // A function-local static, built on the first call and destroyed at exit. Every caller shares
    // its canvas and its lock.
    static CIconRenderer instance;
    return &instance;
}

void CIconRenderer::Draw(int width, int height) {
    const HDC dc = Dc();
    {
        platform::scoped_select pen(dc, GetStockObject(BLACK_PEN));
        platform::scoped_select brush(dc, GetStockObject(BLACK_BRUSH));
        // The black pen and brush fill the drawn area with black before the icon is painted over
        // it.
        Rectangle(dc, 0, 0, width, height);
    }
    DrawIconEx(dc, 0, 0, icon_, width, height, 0, nullptr, DI_NORMAL);

    // The icon is drawn a second time on white, in a separate DIB of exactly width x height that
    // is selected into the same context for the scope below.
    const BITMAPINFO info = TopDown32(width, height);
    void* bits = nullptr;
    platform::unique_bitmap white(CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!white) {
        return;
    }
    {
        platform::scoped_select surface(dc, white.get());
        if (!surface.ok()) {
            return;
        }
        platform::scoped_select pen(dc, GetStockObject(WHITE_PEN));
        platform::scoped_select brush(dc, GetStockObject(WHITE_BRUSH));
        Rectangle(dc, 0, 0, width, height);
        DrawIconEx(dc, 0, 0, icon_, width, height, 0, nullptr, DI_NORMAL);
    }
    const auto* onWhite = static_cast<const BYTE*>(bits);
    for (int y = 0; y < height; ++y) {
        BYTE* row = Pixels() + static_cast<std::size_t>(y) * Stride();
        const BYTE* whiteRow = onWhite + static_cast<std::size_t>(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            // Alpha comes from the red channel's difference between the two backgrounds, kept mod
            // 256. An opaque pixel has equal values (100 - 100 - 1 = -1, stored as 255). A clear
            // one goes from 0 on black to 255 on white (0 - 255 - 1 = -256, stored as 0). Half
            // coverage lands near 128.
            row[4 * x + 3] = static_cast<BYTE>(row[4 * x + 2] - whiteRow[4 * x + 2] - 1);
        }
    }
}

HRESULT CIconRenderer::Render(HICON icon, ZU_BITMAP* bitmap) {
    if (icon == nullptr || bitmap == nullptr) {
        return E_FAIL;
    }
    ICONINFO info = {};
    if (!GetIconInfo(icon, &info)) {
        return E_FAIL;
    }
    // The mask is wrapped only so that the copy GetIconInfo made of it is freed.
    platform::unique_bitmap colour(info.hbmColor), mask(info.hbmMask);
    int width = 0, height = 0;
    if (!colour || !BitmapSize(colour.get(), width, height)) {
        return E_FAIL;
    }
    // The lock covers icon_ and the shared surface. Draw reads icon_, which is set only for the
    // length of this call.
    Lock guard(lock_);
    icon_ = icon;
    // ToEngineBitmap's 0 or 1 is returned as the HRESULT.
    const int result = ToEngineBitmap(width, height, bitmap);
    icon_ = nullptr;
    return result;
}

int CIconRenderer::GetFileIcon(const wchar_t* path, bool large, HICON* icon) {
    if (icon == nullptr) {
        return 1;
    }
    *icon = nullptr;
    SHFILEINFOW info = {};
    const UINT flags =
        SHGFI_ICON | SHGFI_SYSICONINDEX | SHGFI_USEFILEATTRIBUTES | (large ? 0 : SHGFI_SMALLICON);
    if (path == nullptr ||
        SHGetFileInfoW(path, FILE_ATTRIBUTE_NORMAL, &info, sizeof info, flags) == 0 ||
        info.hIcon == nullptr) {
        return 1;
    }
    *icon = info.hIcon;
    return 0;
}

HRESULT CIconRenderer::GetBitmapFromFile(const wchar_t* path, bool large, ZU_BITMAP* bitmap) {
    if (bitmap == nullptr) {
        return E_FAIL;
    }
    *bitmap = nullptr;
    HICON raw = nullptr;
    if (GetFileIcon(path, large, &raw) != 0) {
        // A failed lookup gives 1, not E_FAIL; only a null out pointer gives E_FAIL.
        return 1;
    }
    // Owned here so the icon is destroyed once Render has drawn it.
    platform::unique_icon icon(raw);
    return Render(icon.get(), bitmap) == 0 ? 0 : 1;
}

// Surfaces, text, badges

DrawingSurface::DrawingSurface(HDC compatibleWith, int w, int h) {
    const BITMAPINFO info = TopDown32(w, h);
    void* bits = nullptr;
    dc.reset(CreateCompatibleDC(compatibleWith));
    bitmap.reset(CreateDIBSection(compatibleWith, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    // If the context, the DIB section or the selection fails, pixels stays null and ok() is false.
    // The destructor restores only a selection that was actually made.
    if (!dc || !bitmap) {
        return;
    }
    previous = SelectObject(dc.get(), bitmap.get());
    if (previous == nullptr) {
        return;
    }
    pixels = static_cast<BYTE*>(bits);
    width = w;
    height = h;
}

DrawingSurface::~DrawingSurface() {
    if (previous != nullptr) {
        // The earlier object goes back into the context before the members are destroyed (bitmap
        // before dc). A bitmap still selected into a context cannot be deleted.
        SelectObject(dc.get(), previous);
    }
}

bool DrawTextOnBitmap(DrawingSurface& target, DrawingSurface& scratch, HFONT font, COLORREF color,
                      const wchar_t* text, int x, int y) {
    if (!target.ok() || !scratch.ok() || text == nullptr || scratch.width != target.width ||
        scratch.height != target.height) {
        return false;
    }
    // The scratch is cleared to black so that, once white text is drawn on it, each pixel's blue
    // byte is the text's coverage there.
    std::memset(scratch.pixels, 0, static_cast<std::size_t>(scratch.width) * scratch.height * 4);
    {
        platform::scoped_select selected(scratch.dc.get(), font);
        if (!selected.ok()) {
            return false;
        }
        SetBkMode(scratch.dc.get(), TRANSPARENT);
        SetTextColor(scratch.dc.get(), RGB(255, 255, 255));
        if (!TextOutW(scratch.dc.get(), x, y, text, static_cast<int>(std::wcslen(text)))) {
            return false;
        }
    }
    // Ordered blue, green, red to match the byte order of a 32-bit DIB pixel.
    const unsigned channel[3] = {GetBValue(color), GetGValue(color), GetRValue(color)};
    const std::size_t count = static_cast<std::size_t>(target.width) * target.height;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned a = scratch.pixels[4 * i];
        if (a == 0) {
            continue;
        }
        BYTE* pixel = target.pixels + 4 * i;
        for (int c = 0; c < 3; ++c) {
            // Blends by coverage. With a = 128, a channel at 0 and a colour of 255, the result is
            // (0*127 + 128*255)/255 = 128. Alpha rises toward 255 the same way, so text drawn over
            // a transparent area becomes visible.
            pixel[c] = static_cast<BYTE>((pixel[c] * (255 - a) + a * channel[c]) / 255);
        }
        pixel[3] = static_cast<BYTE>((pixel[3] * (255 - a) + a * 255) / 255);
    }
    return true;
}

ZU_BITMAP CopyBitmapToEngineBitmap(HBITMAP bitmap) {
    int width = 0, height = 0;
    if (bitmap == nullptr || !BitmapSize(bitmap, width, height)) {
        return nullptr;
    }
    EngineBitmap out(ZU_CreateBitmap(0, width, height));
    BYTE* target = out.get() ? ZU_GetBitmapBuffer(out.get(), 0, 0) : nullptr;
    if (target == nullptr) {
        return nullptr;
    }
    platform::screen_dc screen;
    // BitBlt into this 32-bit top-down surface converts the source, whatever its format, into
    // unpadded rows, which are then copied as one block.
    DrawingSurface copy(screen.get(), width, height);
    platform::unique_dc source(CreateCompatibleDC(screen.get()));
    if (!copy.ok() || !source) {
        return nullptr;
    }
    {
        // A bitmap can be selected into only one context at a time. If it is held elsewhere, the
        // selection fails and the function returns null.
        platform::scoped_select selected(source.get(), bitmap);
        if (!selected.ok() ||
            !BitBlt(copy.dc.get(), 0, 0, width, height, source.get(), 0, 0, SRCCOPY)) {
            return nullptr;
        }
    }
    std::memcpy(target, copy.pixels, static_cast<std::size_t>(width) * height * 4);
    return out.release();
}

HICON CreateBadgedIcon(int size, int number, HFONT font) {
    wchar_t text[16] = {};
    // Any int fits in 16 characters, sign and terminator included.
    std::swprintf(text, 16, L"%d", number);
    platform::screen_dc screen;
    // first holds the icon being built; second is only the same-sized scratch surface that
    // DrawTextOnBitmap needs.
    DrawingSurface first(screen.get(), size, size);
    DrawingSurface second(screen.get(), size, size);
    if (!first.ok() || !second.ok()) {
        return nullptr;
    }
    platform::unique_icon program(static_cast<HICON>(LoadImageW(
        GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kProgramIcon), IMAGE_ICON, size, size, 0)));
    if (!program ||
        !DrawIconEx(first.dc.get(), 0, 0, program.get(), size, size, 0, nullptr, DI_NORMAL)) {
        return nullptr;
    }
    if (number >= 1) {
        // The surface's bitmap leaves its context while it is copied.
        SelectObject(first.dc.get(), first.previous);
        EngineBitmap icon(CopyBitmapToEngineBitmap(first.bitmap.get()));
        // Selected back so that the text measuring and drawing on first.dc below reach the icon's
        // bitmap.
        SelectObject(first.dc.get(), first.bitmap.get());
        SIZE extent = {};
        {
            platform::scoped_select selected(first.dc.get(), font);
            if (!icon.get() || !selected.ok() ||
                !GetTextExtentPoint32W(first.dc.get(), text, static_cast<int>(std::wcslen(text)),
                                       &extent)) {
                return nullptr;
            }
        }
        // The badge width follows the text but stays between 6 and size - 6 pixels, and its height
        // is at least 12. Example: at size 48, a text 20 wide and 16 high gives w = 20, h = 16.
        const int w = std::max<int>(std::min<int>(extent.cx, size - 6), 6);
        const int h = std::max<int>(extent.cy, 12);
        const std::wstring background =
            zu::filesystem::path_utility::get_current_exe_dir() + L"bkgofnumber.png";
        // The badge background is read from bkgofnumber.png beside the executable. Without it no
        // icon is returned, though the program icon was already drawn.
        EngineBitmap picture(ZU_LoadBitmapFromFile(background.c_str()));
        if (!picture.get()) {
            return nullptr;
        }
        EngineTexture texture(ZU_CreateTexture(2));
        EngineBitmap badge(ZU_CreateBitmap(0, w + 12, h + 3));
        ZU_GRAPHIC_HINT hint = *ZU_DefaultGraphicHint();
        hint.alphaMode = 1;
        hint.alpha = 255;
        // The (w + 12) x (h + 3) badge is painted from the texture and blended onto the engine
        // copy at x = size - w - 12, flush with the right edge (16 in the example above). The
        // result is painted back into first's pixels, whose rows are size * 4 bytes.
        if (!texture.get() || !badge.get() ||
            ZU_SetTextureBitmap(texture.get(), picture.get()) != 0 ||
            ZU_SetTextureRect(texture.get(), size - w - 12, 0, size, h + 3) != 0 ||
            ZU_PaintTexture(texture.get(), badge.get(), &hint) != 0 ||
            ZU_Blend(icon.get(), size - w - 12, 0, badge.get()) != 0 ||
            ZU_PaintBitmap(icon.get(), first.pixels, size, size, size * 4, 0, 0) != 0) {
            return nullptr;
        }
        // The number is drawn in white, 6 pixels into the badge and 1 pixel down.
        if (!DrawTextOnBitmap(first, second, font, RGB(255, 255, 255), text, size - w - 6, 1)) {
            return nullptr;
        }
    }
    platform::unique_bitmap mask(CreateCompatibleBitmap(screen.get(), size, size));
    if (!mask) {
        return nullptr;
    }
    // fIcon is TRUE with a 0,0 hotspot, and the colour bitmap is first's surface, whose alpha
    // bytes carry the transparency. CreateIconIndirect makes its own copies of the bitmaps, so the
    // surfaces and the mask can be freed on return.
    ICONINFO info = {TRUE, 0, 0, mask.get(), first.bitmap.get()};
    return CreateIconIndirect(&info);
}

namespace {

// Writes the file under a fresh name of its own, then moves it to `path`: over what stands
// there when `replace`, else to the first free name of `path`'s digits followed by a number.
// Nothing planted at a name the writer may use takes the write. `written` gets the name.
bool WriteIcons(const HICON* icons, int count, const wchar_t* path, int bitDepth, bool replace,
                std::wstring& written) {
    static const int kDepths[] = {0, 1, 4, 8, 16, 24, 32};
    // 0 keeps each bitmap's own depth; any other value must be a depth GetDIBits can produce. More
    // than 0xFFFF icons would not fit the file's 16-bit count field.
    if (std::find(std::begin(kDepths), std::end(kDepths), bitDepth) == std::end(kDepths) ||
        icons == nullptr || path == nullptr || count <= 0 || count > 0xFFFF) {
        return false;
    }
    const std::wstring target(path);
    const std::size_t separator = target.find_last_of(L"\\/");
    if (separator != std::wstring::npos) {
        // The folder part of the path is created first so the temporary file can be made beside
        // the target.
        zu::filesystem::dir_utility::make_dir_tree(target.substr(0, separator + 1).c_str());
    }
    std::vector<IconImage> images(static_cast<std::size_t>(count));
    {
        // All images are read before anything is written, so a failure here leaves no file behind.
        platform::screen_dc screen;
        for (int i = 0; i < count; ++i) {
            if (!ReadIconImage(screen.get(), icons[i], bitDepth, images[i])) {
                return false;
            }
        }
    }
    std::vector<BYTE> head;
    // The 6-byte file header: a reserved zero, type 1 for icons, then the count.
    Put16(head, 0);
    Put16(head, 1);
    Put16(head, static_cast<unsigned>(count));
    // Image data starts after the header and one 16-byte directory entry per image. With 3 images
    // the first starts at 6 + 48 = 54, and each later offset adds the sizes of the images before
    // it.
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(count);
    for (const IconImage& image : images) {
        // Each size is stored in one byte, so 256 is written as 0, which the format reads as 256.
        head.push_back(static_cast<BYTE>(image.width & 0xFF));
        head.push_back(static_cast<BYTE>(image.height & 0xFF));
        Put16(head, 1u * static_cast<unsigned>(image.bitCount));  // planes x bit count
        Put32(head, 0);
        Put32(head, static_cast<std::uint32_t>(image.Size()));
        Put32(head, offset);
        offset += static_cast<std::uint32_t>(image.Size());
    }
    std::wstring temporary;
    // The temporary file gets a fresh name next to the target; that name comes back through
    // temporary.
    platform::unique_file file(
        zu::filesystem::file_utility::create_temporary_file(target, temporary));
    if (!file) {
        return false;
    }
    bool done = WriteAll(file.get(), head);
    for (const IconImage& image : images) {
        done = done && WriteAll(file.get(), image.header) && WriteAll(file.get(), image.colour) &&
               WriteAll(file.get(), image.mask);
    }
    // Closed before the move so the file is complete and no handle of this code holds it open.
    file.reset();
    if (done && replace) {
        done = MoveFileExW(temporary.c_str(), path, MOVEFILE_REPLACE_EXISTING) != FALSE;
        written = target;
    } else if (done) {
        const std::size_t dot = target.size() - 4;  // the name ends in ".ico"
        done = false;
        // Without replace, the first name that moves without collision is used. For folder\123.ico
        // the tries are 123.ico, 1231.ico, 1232.ico and so on up to 12399.ico. Any error other
        // than the name being taken ends the search at once.
        for (int n = 0; n < 100 && !done; ++n) {
            written =
                n == 0 ? target : target.substr(0, dot) + std::to_wstring(n) + target.substr(dot);
            done = MoveFileExW(temporary.c_str(), written.c_str(), 0) != FALSE;
            const DWORD error = GetLastError();
            if (!done && error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
                break;
            }
        }
    }
    if (!done) {
        DeleteFileW(temporary.c_str());  // a broken file is not left behind
        return false;
    }
    // Earlier files are deleted only after the new one is in place, keeping the name actually
    // written.
    DeleteEarlierIconFiles(written);
    return true;
}

}  // namespace

bool WriteIconFile(const HICON* icons, int count, const wchar_t* path, int bitDepth) {
    std::wstring written;
    // Replaces whatever file stands at path.
    return WriteIcons(icons, count, path, bitDepth, true, written);
}

bool ShellUtil::CreateShortCutIcon(const wchar_t* folder, int number, int bitDepth,
                                   std::string& path) {
    path.clear();
    if (folder == nullptr) {
        return false;
    }
    // The 48- and 32-pixel icons carry the badge, each in a different stock font; the 16-pixel
    // icon is the plain program icon.
    platform::unique_icon large(
        CreateBadgedIcon(48, number, static_cast<HFONT>(GetStockObject(SYSTEM_FONT))));
    if (!large) {
        return false;
    }
    platform::unique_icon medium(
        CreateBadgedIcon(32, number, static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT))));
    if (!medium) {
        return false;
    }
    platform::unique_icon small(static_cast<HICON>(LoadImageW(
        GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kProgramIcon), IMAGE_ICON, 16, 16, 0)));
    if (!small) {
        return false;
    }
    SYSTEMTIME now = {};
    GetSystemTime(&now);
    wchar_t name[64] = {};
    // The name is the UTC time fields printed as decimal digits without padding. It therefore
    // matches IsWrittenIconName, so earlier shortcut icons in the folder are deleted once this one
    // is written.
    std::swprintf(name, 64, L"%d%d%d%d%d%d.ico", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    const std::wstring wanted = std::wstring(folder) + name;
    const HICON icons[3] = {large.get(), medium.get(), small.get()};
    // A name that stands is another's: the icon takes the next free one.
    std::wstring file;
    if (!WriteIcons(icons, 3, wanted.c_str(), bitDepth, false, file)) {
        return false;
    }
    // Returns the name actually written, which may carry an added number, as UTF-8.
    zu::text::utf16_to_utf8(file.c_str(), file.size(), path);
    return true;
}
