// The graphics objects behind GDI handles, shared by the drawing and icon sources of the layer.
// Every function here expects the caller to hold Lock().
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gdi.h"

namespace platform::gdi {

enum class Kind { Bitmap, Pen, Brush, Font, Dc, Icon };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
    bool stock = false;
};

struct Dc;

// Pixels are 32-bit words 0xAARRGGBB (blue, green, red, alpha in memory). A monochrome bitmap
// keeps 0 or 0x00FFFFFF per pixel. A bottom-up DIB section keeps its rows bottom first.
struct Bitmap : Object {
    Bitmap() : Object(Kind::Bitmap) {}
    int width = 0;
    int height = 0;
    int bitsPixel = 32;
    bool dibSection = false;
    bool topDown = true;
    std::vector<std::uint32_t> pixels;
    Dc* selectedIn = nullptr;

    std::uint32_t* Row(int y) {
        return pixels.data() + static_cast<std::size_t>(topDown ? y : height - 1 - y) * width;
    }
    std::uint32_t& At(int x, int y) { return Row(y)[x]; }
};

struct Pen : Object {
    Pen() : Object(Kind::Pen) {}
    COLORREF color = 0;
    bool null = false;
};

struct Brush : Object {
    Brush() : Object(Kind::Brush) {}
    COLORREF color = 0;
    bool null = false;
};

// The built-in bitmap font: 5 x 7 glyphs of printable ASCII, scaled.
struct Font : Object {
    Font() : Object(Kind::Font) {}
    int scale = 1;
    int advance = 6;
    int height = 13;
    int glyphTop = 3;
};

struct Dc : Object {
    Dc() : Object(Kind::Dc) {}
    bool screen = false;
    Bitmap* bitmap = nullptr;
    Pen* pen = nullptr;
    Brush* brush = nullptr;
    Font* font = nullptr;
    COLORREF bkColor = 0x00FFFFFF;
    COLORREF textColor = 0;
    int bkMode = OPAQUE;
};

// An icon keeps its own copies of its colour (32-bit) and mask (1-bit) bitmaps.
struct Icon : Object {
    Icon() : Object(Kind::Icon) {}
    std::unique_ptr<Bitmap> color;
    std::unique_ptr<Bitmap> mask;
    bool shared = false;  // from LoadIconW or LR_SHARED: DestroyIcon leaves it
};

std::recursive_mutex& Lock();

// Adds an object to the live set and gives its handle.
void* Register(Object* object);
// Removes and frees a live object.
void Unregister(Object* object);
// The live object of the kind behind a handle, or null.
Object* Find(const void* handle, Kind kind);
template <typename T>
T* As(const void* handle, Kind kind) {
    return static_cast<T*>(Find(handle, kind));
}

// A zeroed bitmap, or null for a size that is not positive or too large.
std::unique_ptr<Bitmap> NewBitmap(int width, int height, int bitsPixel);
std::unique_ptr<Bitmap> CopyBitmap(Bitmap& source);

// Icons from decoded images (pixels top-down 0xAARRGGBB; hasAlpha: the alpha bytes count,
// otherwise opaque where the mask says so).
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    std::vector<std::uint8_t> mask;  // 1 = transparent, one byte per pixel
    bool hasAlpha = false;
};
HICON IconFromImage(const Image& image, bool shared);

}  // namespace platform::gdi
