// Device contexts, bitmaps, pens, brushes and drawing over in-memory pixels.
#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "platform/errors.h"
#include "platform/posix/internal/gdi_objects.h"
#include "platform/posix/internal/icon_sources.h"
#include "platform/process.h"

namespace platform::gdi {
namespace {

constexpr int kMaxSide = 1 << 14;
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

std::unordered_set<const void*>& Live() {
    static auto* live = new std::unordered_set<const void*>;
    return *live;
}

template <typename T>
T* Stock(T* object) {
    object->stock = true;
    Register(object);
    return object;
}

struct Stocks {
    Brush* white;
    Brush* black;
    Brush* nullBrush;
    Pen* whitePen;
    Pen* blackPen;
    Pen* nullPen;
    Font* system;
    Font* gui;
    Bitmap* defaultBitmap;  // what a new memory context holds: 1 x 1 monochrome
    Dc* screen;
};

Stocks& TheStocks() {
    static Stocks* stocks = [] {
        auto* s = new Stocks;
        s->white = Stock(new Brush);
        s->white->color = 0x00FFFFFF;
        s->black = Stock(new Brush);
        s->nullBrush = Stock(new Brush);
        s->nullBrush->null = true;
        s->whitePen = Stock(new Pen);
        s->whitePen->color = 0x00FFFFFF;
        s->blackPen = Stock(new Pen);
        s->nullPen = Stock(new Pen);
        s->nullPen->null = true;
        s->system = Stock(new Font);
        s->system->scale = 2;
        s->system->advance = 12;
        s->system->height = 16;
        s->system->glyphTop = 1;
        s->gui = Stock(new Font);
        s->defaultBitmap = Stock(NewBitmap(1, 1, 1).release());
        s->screen = Stock(new Dc);
        s->screen->screen = true;
        s->screen->pen = s->blackPen;
        s->screen->brush = s->white;
        s->screen->font = s->system;
        return s;
    }();
    return *stocks;
}

// A pixel as GDI writes it on a 32-bit surface: the colour with alpha 0.
std::uint32_t Pixel(COLORREF color) {
    return static_cast<std::uint32_t>(GetRValue(color)) << 16 |
           static_cast<std::uint32_t>(GetGValue(color)) << 8 | GetBValue(color);
}

// A colour as the bitmap keeps it (monochrome: the background colour is white, all else black).
std::uint32_t ForBitmap(const Bitmap& bitmap, COLORREF color, COLORREF background) {
    if (bitmap.bitsPixel == 1) {
        return (color & 0x00FFFFFF) == (background & 0x00FFFFFF) ? 0x00FFFFFF : 0;
    }
    return Pixel(color);
}

void Fill(Bitmap& bitmap, int left, int top, int right, int bottom, std::uint32_t value) {
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, bitmap.width);
    bottom = std::min(bottom, bitmap.height);
    for (int y = top; y < bottom; ++y) {
        std::uint32_t* row = bitmap.Row(y);
        std::fill(row + std::max(left, 0), row + std::max(right, left), value);
    }
}

void Put(Bitmap& bitmap, int x, int y, std::uint32_t value) {
    if (x >= 0 && y >= 0 && x < bitmap.width && y < bitmap.height) {
        bitmap.At(x, y) = value;
    }
}

Dc* FindDc(HDC hdc) {
    return As<Dc>(hdc, Kind::Dc);
}

// The 5 x 7 glyphs of ' ' to '~', one byte per column, bit 0 the top row.
constexpr std::uint8_t kGlyphs[95][5] = {
    {0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x5F, 0x00, 0x00}, {0x00, 0x07, 0x00, 0x07, 0x00},
    {0x14, 0x7F, 0x14, 0x7F, 0x14}, {0x24, 0x2A, 0x7F, 0x2A, 0x12}, {0x23, 0x13, 0x08, 0x64, 0x62},
    {0x36, 0x49, 0x55, 0x22, 0x50}, {0x00, 0x05, 0x03, 0x00, 0x00}, {0x00, 0x1C, 0x22, 0x41, 0x00},
    {0x00, 0x41, 0x22, 0x1C, 0x00}, {0x08, 0x2A, 0x1C, 0x2A, 0x08}, {0x08, 0x08, 0x3E, 0x08, 0x08},
    {0x00, 0x50, 0x30, 0x00, 0x00}, {0x08, 0x08, 0x08, 0x08, 0x08}, {0x00, 0x60, 0x60, 0x00, 0x00},
    {0x20, 0x10, 0x08, 0x04, 0x02}, {0x3E, 0x51, 0x49, 0x45, 0x3E}, {0x00, 0x42, 0x7F, 0x40, 0x00},
    {0x42, 0x61, 0x51, 0x49, 0x46}, {0x21, 0x41, 0x45, 0x4B, 0x31}, {0x18, 0x14, 0x12, 0x7F, 0x10},
    {0x27, 0x45, 0x45, 0x45, 0x39}, {0x3C, 0x4A, 0x49, 0x49, 0x30}, {0x01, 0x71, 0x09, 0x05, 0x03},
    {0x36, 0x49, 0x49, 0x49, 0x36}, {0x06, 0x49, 0x49, 0x29, 0x1E}, {0x00, 0x36, 0x36, 0x00, 0x00},
    {0x00, 0x56, 0x36, 0x00, 0x00}, {0x00, 0x08, 0x14, 0x22, 0x41}, {0x14, 0x14, 0x14, 0x14, 0x14},
    {0x41, 0x22, 0x14, 0x08, 0x00}, {0x02, 0x01, 0x51, 0x09, 0x06}, {0x32, 0x49, 0x79, 0x41, 0x3E},
    {0x7E, 0x11, 0x11, 0x11, 0x7E}, {0x7F, 0x49, 0x49, 0x49, 0x36}, {0x3E, 0x41, 0x41, 0x41, 0x22},
    {0x7F, 0x41, 0x41, 0x22, 0x1C}, {0x7F, 0x49, 0x49, 0x49, 0x41}, {0x7F, 0x09, 0x09, 0x01, 0x01},
    {0x3E, 0x41, 0x41, 0x51, 0x32}, {0x7F, 0x08, 0x08, 0x08, 0x7F}, {0x00, 0x41, 0x7F, 0x41, 0x00},
    {0x20, 0x40, 0x41, 0x3F, 0x01}, {0x7F, 0x08, 0x14, 0x22, 0x41}, {0x7F, 0x40, 0x40, 0x40, 0x40},
    {0x7F, 0x02, 0x04, 0x02, 0x7F}, {0x7F, 0x04, 0x08, 0x10, 0x7F}, {0x3E, 0x41, 0x41, 0x41, 0x3E},
    {0x7F, 0x09, 0x09, 0x09, 0x06}, {0x3E, 0x41, 0x51, 0x21, 0x5E}, {0x7F, 0x09, 0x19, 0x29, 0x46},
    {0x46, 0x49, 0x49, 0x49, 0x31}, {0x01, 0x01, 0x7F, 0x01, 0x01}, {0x3F, 0x40, 0x40, 0x40, 0x3F},
    {0x1F, 0x20, 0x40, 0x20, 0x1F}, {0x7F, 0x20, 0x18, 0x20, 0x7F}, {0x63, 0x14, 0x08, 0x14, 0x63},
    {0x03, 0x04, 0x78, 0x04, 0x03}, {0x61, 0x51, 0x49, 0x45, 0x43}, {0x00, 0x00, 0x7F, 0x41, 0x41},
    {0x02, 0x04, 0x08, 0x10, 0x20}, {0x41, 0x41, 0x7F, 0x00, 0x00}, {0x04, 0x02, 0x01, 0x02, 0x04},
    {0x40, 0x40, 0x40, 0x40, 0x40}, {0x00, 0x01, 0x02, 0x04, 0x00}, {0x20, 0x54, 0x54, 0x54, 0x78},
    {0x7F, 0x48, 0x44, 0x44, 0x38}, {0x38, 0x44, 0x44, 0x44, 0x20}, {0x38, 0x44, 0x44, 0x48, 0x7F},
    {0x38, 0x54, 0x54, 0x54, 0x18}, {0x08, 0x7E, 0x09, 0x01, 0x02}, {0x08, 0x14, 0x54, 0x54, 0x3C},
    {0x7F, 0x08, 0x04, 0x04, 0x78}, {0x00, 0x44, 0x7D, 0x40, 0x00}, {0x20, 0x40, 0x44, 0x3D, 0x00},
    {0x00, 0x7F, 0x10, 0x28, 0x44}, {0x00, 0x41, 0x7F, 0x40, 0x00}, {0x7C, 0x04, 0x18, 0x04, 0x78},
    {0x7C, 0x08, 0x04, 0x04, 0x78}, {0x38, 0x44, 0x44, 0x44, 0x38}, {0x7C, 0x14, 0x14, 0x14, 0x08},
    {0x08, 0x14, 0x14, 0x18, 0x7C}, {0x7C, 0x08, 0x04, 0x04, 0x08}, {0x48, 0x54, 0x54, 0x54, 0x20},
    {0x04, 0x3F, 0x44, 0x40, 0x20}, {0x3C, 0x40, 0x40, 0x20, 0x7C}, {0x1C, 0x20, 0x40, 0x20, 0x1C},
    {0x3C, 0x40, 0x30, 0x40, 0x3C}, {0x44, 0x28, 0x10, 0x28, 0x44}, {0x0C, 0x50, 0x50, 0x50, 0x3C},
    {0x44, 0x64, 0x54, 0x4C, 0x44}, {0x00, 0x08, 0x36, 0x41, 0x00}, {0x00, 0x00, 0x7F, 0x00, 0x00},
    {0x00, 0x41, 0x36, 0x08, 0x00}, {0x08, 0x08, 0x2A, 0x1C, 0x08},
};

const std::uint8_t* Glyph(wchar_t c) {
    if (c < L' ' || c > L'~') {
        c = L'?';
    }
    return kGlyphs[c - L' '];
}

// Text in the context's font at (x, y), the reference point being the top left of the cell.
void DrawText(Dc& dc, int x, int y, const wchar_t* text, int count) {
    Bitmap* target = dc.bitmap;
    const Font& font = *dc.font;
    if (dc.screen || target == nullptr) {
        return;
    }
    const std::uint32_t ink = ForBitmap(*target, dc.textColor, dc.bkColor);
    if (dc.bkMode == OPAQUE) {
        Fill(*target, x, y, x + font.advance * count, y + font.height,
             ForBitmap(*target, dc.bkColor, dc.bkColor));
    }
    for (int i = 0; i < count; ++i) {
        const std::uint8_t* glyph = Glyph(text[i]);
        const int left = x + i * font.advance;
        for (int column = 0; column < 5; ++column) {
            for (int row = 0; row < 7; ++row) {
                if ((glyph[column] >> row & 1) == 0) {
                    continue;
                }
                for (int sy = 0; sy < font.scale; ++sy) {
                    for (int sx = 0; sx < font.scale; ++sx) {
                        Put(*target, left + column * font.scale + sx,
                            y + font.glyphTop + row * font.scale + sy, ink);
                    }
                }
            }
        }
    }
}

// Palettes of GetDIBits: black and white; the 16 basic colours; and 16 basic colours, 216
// colours of a 6-level cube and 24 greys.
std::vector<RGBQUAD> Palette(int bits) {
    std::vector<RGBQUAD> palette;
    auto add = [&](int r, int g, int b) {
        palette.push_back({static_cast<BYTE>(b), static_cast<BYTE>(g), static_cast<BYTE>(r), 0});
    };
    if (bits == 1) {
        add(0, 0, 0);
        add(255, 255, 255);
        return palette;
    }
    static const int kBasic[16][3] = {
        {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
        {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
        {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
        {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
    };
    for (const auto& c : kBasic) {
        add(c[0], c[1], c[2]);
    }
    if (bits == 4) {
        return palette;
    }
    for (int r = 0; r < 6; ++r) {
        for (int g = 0; g < 6; ++g) {
            for (int b = 0; b < 6; ++b) {
                add(r * 51, g * 51, b * 51);
            }
        }
    }
    for (int i = 0; i < 24; ++i) {
        const int v = 8 + i * 10;
        add(v, v, v);
    }
    return palette;
}

int Nearest(const std::vector<RGBQUAD>& palette, std::uint32_t pixel) {
    const int r = pixel >> 16 & 0xFF, g = pixel >> 8 & 0xFF, b = pixel & 0xFF;
    int best = 0;
    int bestDistance = 1 << 30;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        const int dr = r - palette[i].rgbRed, dg = g - palette[i].rgbGreen,
                  db = b - palette[i].rgbBlue;
        const int distance = dr * dr + dg * dg + db * db;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = static_cast<int>(i);
        }
    }
    return best;
}

DWORD StrideOf(int width, int bits) {
    return static_cast<DWORD>(((static_cast<long long>(width) * bits + 31) / 32) * 4);
}

}  // namespace

std::recursive_mutex& Lock() {
    static auto* mutex = new std::recursive_mutex;
    return *mutex;
}

void* Register(Object* object) {
    Live().insert(object);
    return object;
}

void Unregister(Object* object) {
    Live().erase(object);
    delete object;
}

Object* Find(const void* handle, Kind kind) {
    if (handle == nullptr || Live().count(handle) == 0) {
        return nullptr;
    }
    auto* object = static_cast<Object*>(const_cast<void*>(handle));
    return object->kind == kind ? object : nullptr;
}

std::unique_ptr<Bitmap> NewBitmap(int width, int height, int bitsPixel) {
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        return nullptr;
    }
    auto bitmap = std::make_unique<Bitmap>();
    bitmap->width = width;
    bitmap->height = height;
    bitmap->bitsPixel = bitsPixel;
    bitmap->pixels.assign(static_cast<std::size_t>(width) * height, 0);
    return bitmap;
}

std::unique_ptr<Bitmap> CopyBitmap(Bitmap& source) {
    auto copy = NewBitmap(source.width, source.height, source.bitsPixel);
    if (copy) {
        for (int y = 0; y < source.height; ++y) {
            std::memcpy(copy->Row(y), source.Row(y), sizeof(std::uint32_t) * source.width);
        }
    }
    return copy;
}

}  // namespace platform::gdi

using namespace platform::gdi;

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;
}

extern "C" {

HDC WINAPI GetDC(HWND) {
    Guard guard(Lock());
    return reinterpret_cast<HDC>(TheStocks().screen);
}

int WINAPI ReleaseDC(HWND, HDC hDC) {
    Guard guard(Lock());
    return FindDc(hDC) != nullptr ? 1 : 0;
}

HDC WINAPI CreateCompatibleDC(HDC hdc) {
    Guard guard(Lock());
    if (hdc != nullptr && FindDc(hdc) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    Stocks& stocks = TheStocks();
    auto* dc = new Dc;
    dc->bitmap = stocks.defaultBitmap;
    dc->pen = stocks.blackPen;
    dc->brush = stocks.white;
    dc->font = stocks.system;
    return static_cast<HDC>(Register(dc));
}

BOOL WINAPI DeleteDC(HDC hdc) {
    Guard guard(Lock());
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || dc->stock) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (dc->bitmap != nullptr && dc->bitmap->selectedIn == dc) {
        dc->bitmap->selectedIn = nullptr;
    }
    Unregister(dc);
    return TRUE;
}

int WINAPI GetDeviceCaps(HDC hdc, int index) {
    Guard guard(Lock());
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        return 0;
    }
    switch (index) {
        case BITSPIXEL:
            return dc->screen ? 32 : dc->bitmap->bitsPixel;
        case PLANES:
            return 1;
        case HORZRES:
            return kScreenWidth;
        case VERTRES:
            return kScreenHeight;
        default:
            return 0;
    }
}

HBITMAP WINAPI CreateCompatibleBitmap(HDC hdc, int cx, int cy) {
    Guard guard(Lock());
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto bitmap = NewBitmap(cx, cy, dc->screen ? 32 : dc->bitmap->bitsPixel);
    if (!bitmap) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return static_cast<HBITMAP>(Register(bitmap.release()));
}

HBITMAP WINAPI CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount,
                            const void* lpBits) {
    Guard guard(Lock());
    if (nPlanes != 1 || (nBitCount != 1 && nBitCount != 32)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto bitmap = NewBitmap(nWidth, nHeight, static_cast<int>(nBitCount));
    if (!bitmap) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (lpBits != nullptr) {
        // Rows of whole 16-bit words, top first.
        const auto* bytes = static_cast<const std::uint8_t*>(lpBits);
        const std::size_t stride = ((static_cast<std::size_t>(nWidth) * nBitCount + 15) / 16) * 2;
        for (int y = 0; y < nHeight; ++y) {
            const std::uint8_t* row = bytes + stride * y;
            for (int x = 0; x < nWidth; ++x) {
                if (nBitCount == 1) {
                    bitmap->At(x, y) = (row[x / 8] >> (7 - x % 8) & 1) ? 0x00FFFFFF : 0;
                } else {
                    std::memcpy(&bitmap->At(x, y), row + 4 * x, 4);
                }
            }
        }
    }
    return static_cast<HBITMAP>(Register(bitmap.release()));
}

HBITMAP WINAPI CreateDIBSection(HDC, const BITMAPINFO* pbmi, UINT usage, void** ppvBits,
                                HANDLE hSection, DWORD) {
    Guard guard(Lock());
    if (ppvBits != nullptr) {
        *ppvBits = nullptr;
    }
    if (pbmi == nullptr || usage != DIB_RGB_COLORS || hSection != nullptr ||
        pbmi->bmiHeader.biBitCount != 32 || pbmi->bmiHeader.biCompression != BI_RGB ||
        pbmi->bmiHeader.biHeight == 0 || pbmi->bmiHeader.biHeight == INT32_MIN) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const LONG height = pbmi->bmiHeader.biHeight;
    auto bitmap = NewBitmap(pbmi->bmiHeader.biWidth, height < 0 ? -height : height, 32);
    if (!bitmap) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bitmap->dibSection = true;
    bitmap->topDown = height < 0;
    if (ppvBits != nullptr) {
        *ppvBits = bitmap->pixels.data();
    }
    return static_cast<HBITMAP>(Register(bitmap.release()));
}

HBITMAP WINAPI CreateDIBitmap(HDC hdc, const BITMAPINFOHEADER* pbmih, DWORD flInit,
                              const void* pjBits, const BITMAPINFO* pbmi, UINT iUsage) {
    Guard guard(Lock());
    Dc* dc = hdc != nullptr ? FindDc(hdc) : nullptr;
    if (hdc != nullptr && dc == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (pbmih == nullptr || pbmih->biHeight == INT32_MIN) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The device's format: the screen's 32 bits, a memory context's bitmap's depth, or
    // monochrome without a context.
    const int depth = dc == nullptr ? 1 : (dc->screen ? 32 : dc->bitmap->bitsPixel);
    const LONG height = pbmih->biHeight < 0 ? -pbmih->biHeight : pbmih->biHeight;
    auto bitmap = NewBitmap(pbmih->biWidth, height, depth);
    if (!bitmap) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if ((flInit & CBM_INIT) != 0) {
        if (pjBits == nullptr || pbmi == nullptr || iUsage != DIB_RGB_COLORS) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        const BITMAPINFOHEADER& source = pbmi->bmiHeader;
        const int bits = source.biBitCount;
        const LONG sourceHeight = source.biHeight < 0 ? -source.biHeight : source.biHeight;
        if (source.biSize < sizeof(BITMAPINFOHEADER) || source.biCompression != BI_RGB ||
            (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) ||
            source.biWidth <= 0 || source.biWidth > kMaxSide || source.biHeight == 0 ||
            source.biHeight == INT32_MIN || sourceHeight > kMaxSide) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        std::size_t colours = 0;
        if (bits <= 8) {
            colours = source.biClrUsed != 0 && source.biClrUsed < (1u << bits) ? source.biClrUsed
                                                                               : (1u << bits);
        }
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(source.biWidth) * sourceHeight);
        platform::detail::DecodeRows(static_cast<const std::uint8_t*>(pjBits), source.biWidth,
                                     sourceHeight, bits, source.biHeight < 0,
                                     reinterpret_cast<const std::uint8_t*>(pbmi) + source.biSize,
                                     colours, pixels.data());
        // Rows meet at the DIB's origin: its bottom row for a bottom-up DIB, its top row for a
        // top-down one.
        const int rows = std::min<int>(height, sourceHeight);
        const int columns = std::min<int>(bitmap->width, source.biWidth);
        for (int i = 0; i < rows; ++i) {
            const int from = source.biHeight < 0 ? i : sourceHeight - 1 - i;
            const int to = source.biHeight < 0 ? i : height - 1 - i;
            const std::uint32_t* in =
                pixels.data() + static_cast<std::size_t>(from) * source.biWidth;
            std::uint32_t* out = bitmap->Row(to);
            for (int x = 0; x < columns; ++x) {
                if (depth == 1) {
                    const std::uint32_t p = in[x];
                    const unsigned sum = (p >> 16 & 0xFF) + (p >> 8 & 0xFF) + (p & 0xFF);
                    out[x] = sum >= 384 ? 0x00FFFFFF : 0;
                } else {
                    out[x] = in[x];
                }
            }
        }
    }
    return static_cast<HBITMAP>(Register(bitmap.release()));
}

HPEN WINAPI CreatePen(int iStyle, int, COLORREF color) {
    Guard guard(Lock());
    auto* pen = new Pen;
    pen->color = color;
    pen->null = iStyle == 5;  // PS_NULL
    return static_cast<HPEN>(Register(pen));
}

HBRUSH WINAPI CreateSolidBrush(COLORREF color) {
    Guard guard(Lock());
    auto* brush = new Brush;
    brush->color = color;
    return static_cast<HBRUSH>(Register(brush));
}

HGDIOBJ WINAPI GetStockObject(int i) {
    Guard guard(Lock());
    Stocks& s = TheStocks();
    switch (i) {
        case WHITE_BRUSH:
            return s.white;
        case BLACK_BRUSH:
            return s.black;
        case NULL_BRUSH:
            return s.nullBrush;
        case WHITE_PEN:
            return s.whitePen;
        case BLACK_PEN:
            return s.blackPen;
        case NULL_PEN:
            return s.nullPen;
        case SYSTEM_FONT:
            return s.system;
        case DEFAULT_GUI_FONT:
            return s.gui;
        default:
            return nullptr;
    }
}

HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h) {
    Guard guard(Lock());
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || h == nullptr || Live().count(h) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto* object = static_cast<Object*>(h);
    switch (object->kind) {
        case Kind::Bitmap: {
            auto* bitmap = static_cast<Bitmap*>(object);
            if (dc->screen || (bitmap->selectedIn != nullptr && bitmap->selectedIn != dc)) {
                return nullptr;
            }
            Bitmap* previous = dc->bitmap;
            if (previous != nullptr && previous->selectedIn == dc) {
                previous->selectedIn = nullptr;
            }
            dc->bitmap = bitmap;
            if (!bitmap->stock) {
                bitmap->selectedIn = dc;
            }
            return previous;
        }
        case Kind::Pen:
            return std::exchange(dc->pen, static_cast<Pen*>(object));
        case Kind::Brush:
            return std::exchange(dc->brush, static_cast<Brush*>(object));
        case Kind::Font:
            return std::exchange(dc->font, static_cast<Font*>(object));
        default:
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
    }
}

BOOL WINAPI DeleteObject(HGDIOBJ ho) {
    Guard guard(Lock());
    if (ho == nullptr || Live().count(ho) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto* object = static_cast<Object*>(ho);
    if (object->kind == Kind::Dc || object->kind == Kind::Icon) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (object->stock) {
        return TRUE;
    }
    if (object->kind == Kind::Bitmap && static_cast<Bitmap*>(object)->selectedIn != nullptr) {
        return FALSE;  // still selected into a context
    }
    // A pen, brush or font still selected somewhere is dropped from its contexts first.
    for (const void* handle : Live()) {
        auto* other = static_cast<Object*>(const_cast<void*>(handle));
        if (other->kind != Kind::Dc) {
            continue;
        }
        auto* dc = static_cast<Dc*>(other);
        Stocks& s = TheStocks();
        if (dc->pen == object) {
            dc->pen = s.blackPen;
        }
        if (dc->brush == object) {
            dc->brush = s.white;
        }
        if (dc->font == object) {
            dc->font = s.system;
        }
    }
    Unregister(object);
    return TRUE;
}

int WINAPI GetObjectW(HANDLE h, int c, LPVOID pv) {
    Guard guard(Lock());
    auto* bitmap = As<Bitmap>(h, Kind::Bitmap);
    if (bitmap == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (pv == nullptr) {
        return sizeof(BITMAP);
    }
    if (c < static_cast<int>(sizeof(BITMAP))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    BITMAP bm = {};
    bm.bmWidth = bitmap->width;
    bm.bmHeight = bitmap->height;
    bm.bmPlanes = 1;
    bm.bmBitsPixel = static_cast<WORD>(bitmap->bitsPixel);
    bm.bmWidthBytes = bitmap->dibSection
                          ? bitmap->width * 4
                          : static_cast<LONG>(((bitmap->width * bitmap->bitsPixel + 15) / 16) * 2);
    bm.bmBits = bitmap->dibSection ? bitmap->pixels.data() : nullptr;
    std::memcpy(pv, &bm, sizeof bm);
    return sizeof bm;
}

COLORREF WINAPI SetBkColor(HDC hdc, COLORREF color) {
    Guard guard(Lock());
    Dc* dc = FindDc(hdc);
    return dc ? std::exchange(dc->bkColor, color) : CLR_INVALID;
}

int WINAPI SetBkMode(HDC hdc, int mode) {
    Guard guard(Lock());
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || (mode != TRANSPARENT && mode != OPAQUE)) {
        return 0;
    }
    return std::exchange(dc->bkMode, mode);
}

COLORREF WINAPI SetTextColor(HDC hdc, COLORREF color) {
    Guard guard(Lock());
    Dc* dc = FindDc(hdc);
    return dc ? std::exchange(dc->textColor, color) : CLR_INVALID;
}

BOOL WINAPI Rectangle(HDC hdc, int left, int top, int right, int bottom) {
    Guard guard(Lock());
    Dc* dc = FindDc(hdc);
    if (dc == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (dc->screen) {
        return TRUE;
    }
    Bitmap& target = *dc->bitmap;
    if (left > right) {
        std::swap(left, right);
    }
    if (top > bottom) {
        std::swap(top, bottom);
    }
    if (!dc->brush->null) {
        Fill(target, left, top, right, bottom, ForBitmap(target, dc->brush->color, dc->bkColor));
    }
    if (!dc->pen->null && right > left && bottom > top) {
        const std::uint32_t ink = ForBitmap(target, dc->pen->color, dc->bkColor);
        Fill(target, left, top, right, top + 1, ink);
        Fill(target, left, bottom - 1, right, bottom, ink);
        Fill(target, left, top, left + 1, bottom, ink);
        Fill(target, right - 1, top, right, bottom, ink);
    }
    return TRUE;
}

BOOL WINAPI ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* lprect, LPCWSTR lpString,
                        UINT c, const INT*) {
    Guard guard(Lock());
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || (c > 0 && lpString == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dc->screen) {
        return TRUE;
    }
    if ((options & ETO_OPAQUE) && lprect != nullptr) {
        Fill(*dc->bitmap, lprect->left, lprect->top, lprect->right, lprect->bottom,
             ForBitmap(*dc->bitmap, dc->bkColor, dc->bkColor));
    }
    if (c > 0) {
        const int mode = dc->bkMode;
        if (options & ETO_OPAQUE) {
            dc->bkMode = TRANSPARENT;  // the rectangle already holds the background
        }
        DrawText(*dc, x, y, lpString, static_cast<int>(c));
        dc->bkMode = mode;
    }
    return TRUE;
}

BOOL WINAPI TextOutW(HDC hdc, int x, int y, LPCWSTR lpString, int c) {
    Guard guard(Lock());
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || c < 0 || (c > 0 && lpString == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DrawText(*dc, x, y, lpString, c);
    return TRUE;
}

BOOL WINAPI GetTextExtentPoint32W(HDC hdc, LPCWSTR lpString, int c, SIZE* psizl) {
    Guard guard(Lock());
    Dc* dc = FindDc(hdc);
    if (dc == nullptr || psizl == nullptr || c < 0 || (c > 0 && lpString == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    psizl->cx = dc->font->advance * c;
    psizl->cy = dc->font->height;
    return TRUE;
}

BOOL WINAPI BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop) {
    Guard guard(Lock());
    Dc* dc = FindDc(hdc);
    Dc* source = FindDc(hdcSrc);
    if (dc == nullptr || source == nullptr || rop != SRCCOPY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dc->screen || source->screen) {
        return TRUE;
    }
    Bitmap& to = *dc->bitmap;
    Bitmap& from = *source->bitmap;
    // Monochrome to colour: 0 takes the text colour, 1 the background colour; colour to
    // monochrome: the source's background colour is 1, the rest 0.
    const std::uint32_t zero = Pixel(dc->textColor), one = Pixel(dc->bkColor);
    const std::uint32_t sourceBackground = Pixel(source->bkColor);
    for (int row = 0; row < cy; ++row) {
        const int sy = y1 + row, ty = y + row;
        if (sy < 0 || sy >= from.height || ty < 0 || ty >= to.height) {
            continue;
        }
        for (int column = 0; column < cx; ++column) {
            const int sx = x1 + column, tx = x + column;
            if (sx < 0 || sx >= from.width || tx < 0 || tx >= to.width) {
                continue;
            }
            std::uint32_t value = from.At(sx, sy);
            if (from.bitsPixel == 1 && to.bitsPixel != 1) {
                value = value ? one : zero;
            } else if (from.bitsPixel != 1 && to.bitsPixel == 1) {
                value = (value & 0x00FFFFFF) == sourceBackground ? 0x00FFFFFF : 0;
            }
            to.At(tx, ty) = value;
        }
    }
    return TRUE;
}

int WINAPI GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits,
                     LPBITMAPINFO lpbmi, UINT usage) {
    Guard guard(Lock());
    Bitmap* bitmap = As<Bitmap>(hbm, Kind::Bitmap);
    if (FindDc(hdc) == nullptr || bitmap == nullptr || lpbmi == nullptr ||
        usage != DIB_RGB_COLORS || lpbmi->bmiHeader.biSize < sizeof(BITMAPINFOHEADER)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    BITMAPINFOHEADER& header = lpbmi->bmiHeader;
    if (lpvBits == nullptr && header.biBitCount == 0) {
        // The bitmap's own format, without a colour table.
        header.biWidth = bitmap->width;
        header.biHeight = bitmap->height;
        header.biPlanes = 1;
        header.biBitCount = static_cast<WORD>(bitmap->bitsPixel);
        header.biCompression = BI_RGB;
        header.biSizeImage = StrideOf(bitmap->width, bitmap->bitsPixel) * bitmap->height;
        header.biClrUsed = 0;
        header.biClrImportant = 0;
        return 1;
    }
    const int bits = header.biBitCount;
    if ((bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) ||
        header.biCompression != BI_RGB || header.biWidth != bitmap->width ||
        (header.biHeight != bitmap->height && header.biHeight != -bitmap->height)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const DWORD stride = StrideOf(bitmap->width, bits);
    header.biPlanes = 1;
    header.biSizeImage = stride * bitmap->height;
    std::vector<RGBQUAD> palette;
    if (bits <= 8) {
        palette = Palette(bits);
        std::memcpy(lpbmi->bmiColors, palette.data(), palette.size() * sizeof(RGBQUAD));
        header.biClrUsed = 0;
    }
    if (lpvBits == nullptr) {
        return 1;
    }
    const bool topDown = header.biHeight < 0;
    const UINT height = static_cast<UINT>(bitmap->height);
    if (start >= height) {
        return 0;
    }
    const UINT lines = std::min(cLines, height - start);
    auto* out = static_cast<std::uint8_t*>(lpvBits);
    for (UINT line = 0; line < lines; ++line) {
        // Scan line `start + line` counts from the bottom of a bottom-up DIB.
        const UINT scan = start + line;
        const int y = topDown ? static_cast<int>(scan) : static_cast<int>(height - 1 - scan);
        std::uint8_t* row = out + static_cast<std::size_t>(stride) * line;
        std::memset(row, 0, stride);
        for (int x = 0; x < bitmap->width; ++x) {
            const std::uint32_t pixel = bitmap->At(x, y);
            switch (bits) {
                case 32:
                    std::memcpy(row + 4 * x, &pixel, 4);
                    break;
                case 24:
                    row[3 * x] = pixel & 0xFF;
                    row[3 * x + 1] = pixel >> 8 & 0xFF;
                    row[3 * x + 2] = pixel >> 16 & 0xFF;
                    break;
                case 16: {
                    const unsigned r = pixel >> 19 & 0x1F, g = pixel >> 11 & 0x1F,
                                   b = pixel >> 3 & 0x1F;
                    const unsigned value = r << 10 | g << 5 | b;
                    row[2 * x] = value & 0xFF;
                    row[2 * x + 1] = value >> 8 & 0xFF;
                    break;
                }
                default: {
                    const int index = Nearest(palette, pixel);
                    const int perByte = 8 / bits;
                    const int shift = (perByte - 1 - x % perByte) * bits;
                    row[x / perByte] |= static_cast<std::uint8_t>(index << shift);
                    break;
                }
            }
        }
    }
    return static_cast<int>(lines);
}

DWORD WINAPI GetGuiResources(HANDLE hProcess, DWORD uiFlags) {
    if (hProcess != GetCurrentProcess() && GetProcessId(hProcess) != GetCurrentProcessId()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (uiFlags != GR_GDIOBJECTS && uiFlags != GR_USEROBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Guard guard(Lock());
    DWORD count = 0;
    for (const void* handle : Live()) {
        const auto* object = static_cast<const Object*>(handle);
        if (object->stock) {
            continue;
        }
        if (object->kind == Kind::Icon) {
            // An icon is a window-system object holding two bitmaps.
            const auto* icon = static_cast<const Icon*>(object);
            count += uiFlags == GR_USEROBJECTS ? 1 : (icon->color ? 1 : 0) + (icon->mask ? 1 : 0);
        } else if (uiFlags == GR_GDIOBJECTS) {
            ++count;
        }
    }
    return count;
}

int WINAPI GetSystemMetrics(int nIndex) {
    switch (nIndex) {
        case SM_CXICON:
        case SM_CYICON:
            return 32;
        case SM_CXSMICON:
        case SM_CYSMICON:
            return 16;
        default:
            return 0;
    }
}

}  // extern "C"
