// Direct3D 8 screen reading: the screen is the picture "screen.bmp" in the machine folder (an
// uncompressed 24- or 32-bit bitmap file), read afresh for every display-mode query and
// front-buffer copy; without the file it is a black 1024 x 768 screen.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/d3d8.h"
#include "platform/machine.h"
#include "platform/posix/internal/files.h"

namespace {

// Size reported when no screen picture exists; its pixels are opaque black.
constexpr UINT kDefaultWidth = 1024;
constexpr UINT kDefaultHeight = 768;
// Largest side accepted for a picture or a surface, which bounds a pixel buffer at 16384 x 16384
// words.
constexpr std::int32_t kMaxSide = 16384;

// The screen's pixels, top row first, as 0xAARRGGBB words.
struct Screen {
    UINT width = 0;
    UINT height = 0;
    // Empty when only the size was asked for.
    std::vector<std::uint32_t> pixels;
};

// Little-endian reads from a byte buffer. The top byte is widened first, so shifting it into bit
// 31 stays unsigned.
std::uint32_t Read32(const unsigned char* b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t Read16(const unsigned char* b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The file header and the start of the bitmap header: every field read.
constexpr std::size_t kHeaderBytes = 54;

// Reads `size` bytes at `offset`; false when the file holds fewer.
bool ReadAt(int fd, unsigned char* into, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = pread(fd, into, size, offset);
        // A read cut short by a signal is retried at the same offset.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes means the file ended before `size` bytes were read.
        if (n <= 0) {
            return false;
        }
        into += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// Parses an open bitmap file: the header is read first, and every size and offset it declares
// is checked against the file's size before the pixel rows (only when asked for) are read.
bool ParseBitmap(int fd, bool withPixels, Screen& screen) {
    struct stat st {};
    unsigned char header[kHeaderBytes];
    if (fstat(fd, &st) != 0 || !ReadAt(fd, header, sizeof header, 0) || header[0] != 'B' ||
        header[1] != 'M') {
        return false;
    }
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    const std::uint32_t dataOffset = Read32(header, 10);
    const std::uint32_t headerSize = Read32(header, 14);
    // The bitmap header must be at least the 40-byte base form and must fit in the file after the
    // 14-byte file header. The 54 bytes already read ensure the subtraction does not wrap.
    if (headerSize < 40 || headerSize > fileSize - 14) {
        return false;
    }
    const auto width = static_cast<std::int32_t>(Read32(header, 18));
    const auto rawHeight = static_cast<std::int32_t>(Read32(header, 22));
    const std::uint16_t bits = Read16(header, 28);
    const std::uint32_t compression = Read32(header, 30);
    // A negative height marks rows stored top first. INT32_MIN is refused because negating it does
    // not fit.
    const bool topDown = rawHeight < 0;
    if (rawHeight == INT32_MIN) {
        return false;
    }
    const std::int32_t height = topDown ? -rawHeight : rawHeight;
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        return false;
    }
    // Uncompressed, or 32-bit with bit fields (read as the usual B, G, R, X order).
    if ((bits != 24 && bits != 32) || !(compression == 0 || (compression == 3 && bits == 32))) {
        return false;
    }
    // Rows are padded to 4 bytes: width 3 at 24 bits is 9 bytes, rounded up to 12, and at 32 bits
    // it is already 12.
    const std::size_t stride = (static_cast<std::size_t>(width) * bits / 8 + 3) & ~std::size_t{3};
    // dataOffset is checked first so fileSize - dataOffset cannot wrap. The product fits because
    // height is at most 16384 and stride at most 65536.
    if (dataOffset > fileSize || stride * height > fileSize - dataOffset) {
        return false;
    }
    screen.width = static_cast<UINT>(width);
    screen.height = static_cast<UINT>(height);
    if (!withPixels) {
        return true;
    }
    std::vector<unsigned char> rows(stride * height);
    if (!ReadAt(fd, rows.data(), rows.size(), static_cast<off_t>(dataOffset))) {
        return false;  // the file shrank since its size was taken
    }
    screen.pixels.assign(static_cast<std::size_t>(width) * height, 0);
    // Bytes per pixel, 3 or 4; at 32 bits the fourth byte is skipped.
    const std::size_t step = bits / 8;
    for (std::int32_t row = 0; row < height; ++row) {
        // Bottom-up files store the last screen row first: with height 768, screen row 0 comes
        // from file row 767.
        const std::int32_t fileRow = topDown ? row : height - 1 - row;
        const unsigned char* src = rows.data() + stride * fileRow;
        std::uint32_t* dst = screen.pixels.data() + static_cast<std::size_t>(row) * width;
        for (std::int32_t x = 0; x < width; ++x, src += step) {
            // File order is blue, green, red; the result is forced opaque.
            dst[x] = 0xFF000000u | (static_cast<std::uint32_t>(src[2]) << 16) |
                     (static_cast<std::uint32_t>(src[1]) << 8) | src[0];
        }
    }
    return true;
}

// Reads the screen; false when the picture is there but cannot be read as one (or is not a
// regular file: a FIFO or a device is never waited on).
bool ReadScreen(bool withPixels, Screen& screen) {
    // Only a missing file (ENOENT) gives the default black screen. Any other open failure fails
    // the read.
    const int fd = platform::detail::OpenFileContent(platform::MachineFolder() + "/screen.bmp");
    if (fd < 0) {
        if (errno != ENOENT) {
            return false;
        }
        screen.width = kDefaultWidth;
        screen.height = kDefaultHeight;
        if (withPixels) {
            screen.pixels.assign(static_cast<std::size_t>(kDefaultWidth) * kDefaultHeight,
                                 0xFF000000u);
        }
        return true;
    }
    const bool read = ParseBitmap(fd, withPixels, screen);
    close(fd);
    return read;
}

// Reads only the picture's header for the size. The refresh rate is fixed at 60 and the format at
// X8R8G8B8, whatever the picture's bit depth.
HRESULT DisplayMode(D3DDISPLAYMODE* mode) {
    if (mode == nullptr) {
        return D3DERR_INVALIDCALL;
    }
    Screen screen;
    if (!ReadScreen(false, screen)) {
        return D3DERR_NOTAVAILABLE;
    }
    mode->Width = screen.width;
    mode->Height = screen.height;
    mode->RefreshRate = 60;
    mode->Format = D3DFMT_X8R8G8B8;
    return D3D_OK;
}

// Reference counting shared by the three object kinds; they answer IUnknown only.
template <class Interface>
class RefCounted : public Interface {
  public:
    virtual ~RefCounted() = default;
    // Only IUnknown is answered, and a successful query adds a reference that the caller releases.
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (riid != IID_IUnknown) {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *object = static_cast<IUnknown*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    // Returns the count after the decrement. The object deletes itself when the count reaches
    // zero, so it must not be touched after that.
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --refs_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

  private:
    // Starts at 1: the creating call hands that reference to its caller.
    std::atomic<ULONG> refs_{1};
};

// An in-memory surface of width * height 32-bit words, zeroed at creation. GetFrontBuffer fills it
// and CopyRects copies between such surfaces.
class Surface final : public RefCounted<IDirect3DSurface8> {
  public:
    Surface(UINT width, UINT height)
        : width(width), height(height), pixels(static_cast<std::size_t>(width) * height, 0) {}

    // Gives a pointer to the rectangle's top-left word with the pitch of a full row, so callers
    // step between rows by Pitch bytes. A second lock before UnlockRect is refused, as is a
    // rectangle outside the surface; the flags are ignored.
    STDMETHODIMP LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD) override {
        if (locked == nullptr || locked_) {
            return D3DERR_INVALIDCALL;
        }
        RECT whole{0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
        const RECT& r = rect != nullptr ? *rect : whole;
        if (!Inside(r)) {
            return D3DERR_INVALIDCALL;
        }
        locked->Pitch = static_cast<INT>(width * 4);
        locked->pBits = pixels.data() + static_cast<std::size_t>(r.top) * width + r.left;
        locked_ = true;
        return D3D_OK;
    }
    STDMETHODIMP UnlockRect() override {
        if (!locked_) {
            return D3DERR_INVALIDCALL;
        }
        locked_ = false;
        return D3D_OK;
    }

    // Half-open and non-empty: on a 4 x 4 surface {0,0,4,4} fits, but {2,0,2,1} (zero width) and
    // {0,0,5,1} do not.
    bool Inside(const RECT& r) const {
        return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom &&
               r.right <= static_cast<LONG>(width) && r.bottom <= static_cast<LONG>(height);
    }

    const UINT width;
    const UINT height;
    std::vector<std::uint32_t> pixels;

  private:
    bool locked_ = false;
};

class Device final : public RefCounted<IDirect3DDevice8> {
  public:
    STDMETHODIMP GetDisplayMode(D3DDISPLAYMODE* mode) override { return DisplayMode(mode); }

    // Only the two 32-bit formats with each side in 1..16384 are accepted. The output is nulled
    // first, so every failure leaves it null.
    STDMETHODIMP CreateImageSurface(UINT width, UINT height, D3DFORMAT format,
                                    IDirect3DSurface8** surface) override {
        if (surface == nullptr) {
            return D3DERR_INVALIDCALL;
        }
        *surface = nullptr;
        if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
            (format != D3DFMT_A8R8G8B8 && format != D3DFMT_X8R8G8B8)) {
            return D3DERR_INVALIDCALL;
        }
        *surface = new Surface(width, height);
        return D3D_OK;
    }

    // Copies each rectangle from source to destination at the matching point, or at the same
    // position when points is null. With no rectangles the whole source is copied and count is
    // ignored. The two surfaces must differ. Each rectangle is checked just before its rows are
    // copied, so an error leaves earlier rectangles already copied.
    STDMETHODIMP CopyRects(IDirect3DSurface8* source, const RECT* rects, UINT count,
                           IDirect3DSurface8* destination, const POINT* points) override {
        auto* src = dynamic_cast<Surface*>(source);
        auto* dst = dynamic_cast<Surface*>(destination);
        if (src == nullptr || dst == nullptr || src == dst) {
            return D3DERR_INVALIDCALL;
        }
        const RECT whole{0, 0, static_cast<LONG>(src->width), static_cast<LONG>(src->height)};
        const UINT n = rects != nullptr ? count : 1;
        for (UINT i = 0; i < n; ++i) {
            const RECT& r = rects != nullptr ? rects[i] : whole;
            const POINT at = points != nullptr ? points[i] : POINT{r.left, r.top};
            // The target has the source rectangle's size: source {10,20,30,25} at point (0,0)
            // gives {0,0,20,5}.
            const RECT target{at.x, at.y, at.x + (r.right - r.left), at.y + (r.bottom - r.top)};
            if (!src->Inside(r) || !dst->Inside(target)) {
                return D3DERR_INVALIDCALL;
            }
            for (LONG row = 0; row < r.bottom - r.top; ++row) {
                std::memcpy(
                    dst->pixels.data() + (static_cast<std::size_t>(at.y + row) * dst->width) + at.x,
                    src->pixels.data() + (static_cast<std::size_t>(r.top + row) * src->width) +
                        r.left,
                    static_cast<std::size_t>(r.right - r.left) * 4);
            }
        }
        return D3D_OK;
    }

    // Reads the whole picture and replaces the surface's pixels with it. The surface must match
    // the screen's size exactly.
    STDMETHODIMP GetFrontBuffer(IDirect3DSurface8* destination) override {
        auto* dst = dynamic_cast<Surface*>(destination);
        if (dst == nullptr) {
            return D3DERR_INVALIDCALL;
        }
        Screen screen;
        if (!ReadScreen(true, screen)) {
            return D3DERR_NOTAVAILABLE;
        }
        if (screen.width != dst->width || screen.height != dst->height) {
            return D3DERR_INVALIDCALL;
        }
        dst->pixels = std::move(screen.pixels);
        return D3D_OK;
    }
};

class Direct3D final : public RefCounted<IDirect3D8> {
  public:
    STDMETHODIMP GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode) override {
        if (adapter != D3DADAPTER_DEFAULT) {
            return D3DERR_INVALIDCALL;
        }
        return DisplayMode(mode);
    }

    // HAL and REF device types are both accepted on the default adapter, and the window and
    // behavior flags are ignored. Only windowed parameters get a device.
    STDMETHODIMP CreateDevice(UINT adapter, D3DDEVTYPE type, HWND, DWORD,
                              D3DPRESENT_PARAMETERS* parameters,
                              IDirect3DDevice8** device) override {
        if (device == nullptr) {
            return D3DERR_INVALIDCALL;
        }
        *device = nullptr;
        if (adapter != D3DADAPTER_DEFAULT || parameters == nullptr ||
            (type != D3DDEVTYPE_HAL && type != D3DDEVTYPE_REF)) {
            return D3DERR_INVALIDCALL;
        }
        if (!parameters->Windowed) {
            return D3DERR_NOTAVAILABLE;  // no full-screen mode on this desktop
        }
        *device = new Device;
        return D3D_OK;
    }
};

}  // namespace

// Returns null unless the caller passes the same D3D_SDK_VERSION. The new object carries one
// reference.
extern "C" IDirect3D8* WINAPI Direct3DCreate8(UINT SDKVersion) {
    if (SDKVersion != D3D_SDK_VERSION) {
        return nullptr;
    }
    return new Direct3D;
}
