// Icons: making, drawing and loading them (from .ico files and from modules), and the shell's
// icon of a file type.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "platform/errors.h"
#include "platform/posix/internal/file_source.h"
#include "platform/posix/internal/icon_sources.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace platform::gdi {

// Builds a 32-bit colour bitmap and a 1-bit mask bitmap of the image's size and registers them as
// one icon. A pixel is transparent when its alpha byte is 0 (images with alpha) or when its mask
// byte is non-zero (images without). A set mask pixel (0x00FFFFFF) marks transparency, which is
// the test DrawIconEx applies.
HICON IconFromImage(const Image& image, bool shared) {
    auto color = NewBitmap(image.width, image.height, 32);
    auto mask = NewBitmap(image.width, image.height, 1);
    // If the image's pixel count differs from width × height, the copy below would run past one of
    // the buffers, so nothing is made.
    if (!color || !mask || image.pixels.size() != color->pixels.size()) {
        return nullptr;
    }
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        const bool transparent = image.hasAlpha ? (image.pixels[i] >> 24) == 0
                                                : (i < image.mask.size() && image.mask[i] != 0);
        // Without alpha, the top byte is cleared, so HasAlpha later finds no alpha and DrawIconEx
        // takes the mask path for this icon.
        color->pixels[i] = image.hasAlpha ? image.pixels[i] : (image.pixels[i] & 0x00FFFFFF);
        mask->pixels[i] = transparent ? 0x00FFFFFF : 0;
    }
    auto* icon = new Icon;
    icon->color = std::move(color);
    icon->mask = std::move(mask);
    // A shared icon survives DestroyIcon. The SharedIcons cache relies on this to hand out the
    // same handle again.
    icon->shared = shared;
    return static_cast<HICON>(Register(icon));
}

}  // namespace platform::gdi

using namespace platform::gdi;
namespace detail = platform::detail;

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// True when a 32-bit bitmap has at least one non-zero alpha byte. A bitmap whose alpha is all zero
// is drawn through its mask instead.
bool HasAlpha(const Bitmap& color) {
    return color.bitsPixel == 32 && std::any_of(color.pixels.begin(), color.pixels.end(),
                                                [](std::uint32_t p) { return (p >> 24) != 0; });
}

// The layer's own icons, drawn at any size: a program window and a document page.
Image OwnIcon(bool program, int size) {
    Image image;
    image.width = image.height = size;
    image.hasAlpha = true;
    // Every pixel starts transparent (colour 0, mask 1). `put` clears the mask only where it
    // draws, and it drops points outside the square.
    image.pixels.assign(static_cast<std::size_t>(size) * size, 0);
    image.mask.assign(image.pixels.size(), 1);
    auto put = [&](int x, int y, std::uint32_t argb) {
        if (x >= 0 && y >= 0 && x < size && y < size) {
            image.pixels[static_cast<std::size_t>(y) * size + x] = argb;
            image.mask[static_cast<std::size_t>(y) * size + x] = 0;
        }
    };
    // Unit of the drawing, at least 1. At size 32, m = 2; the program frame then spans x 2..29 and
    // y 4..27, with a blue title bar on rows 5..9 inside a dark edge.
    const int m = std::max(1, size / 16);
    if (program) {
        const int top = 2 * m, bottom = size - 2 * m, bar = top + 3 * m;
        for (int y = top; y < bottom; ++y) {
            for (int x = m; x < size - m; ++x) {
                const bool edge = y == top || y == bottom - 1 || x == m || x == size - m - 1;
                put(x, y, edge ? 0xFF203050 : (y < bar ? 0xFF3070D0 : 0xFFF4F6FA));
            }
        }
    } else {
        // At size 32: left 6, right 26, top 2, bottom 30, fold 8. The page is 20 pixels wide with
        // a corner cut at x ≥ 19 on the first row.
        const int left = 3 * m, right = size - 3 * m, top = m, bottom = size - m, fold = 4 * m;
        for (int y = top; y < bottom; ++y) {
            for (int x = left; x < right; ++x) {
                // Skips the triangle right of the diagonal through (right − fold, top). At y = 2
                // that is x > 18. Pixels on the diagonal itself are drawn as edge.
                if (x - (right - fold) > y - top) {
                    continue;  // the folded corner
                }
                const bool edge = y == top || y == bottom - 1 || x == left || x == right - 1 ||
                                  x - (right - fold) == y - top;
                // Text lines every 3m rows below the fold, inset from both sides. At size 32 they
                // fall on y = 14, 20 and 26, for x from 9 to 21.
                const bool line =
                    (y - top) % (3 * m) == 0 && y > top + fold && x > left + m && x < right - 2 * m;
                put(x, y, edge ? 0xFF707880 : (line ? 0xFFA0A8B0 : 0xFFFFFFFF));
            }
        }
    }
    return image;
}

// The images of an .ico file.
bool ReadIconFile(LPCWSTR path, std::vector<detail::IconEntry>& entries) {
    detail::FileSource source;
    if (!source.Open(path)) {
        return false;
    }
    // Caps the file at 16 MiB before a buffer of its whole size is allocated.
    if (source.Size() > (16u << 20)) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    // The file is read whole and parsed from memory. A short read or bad data both report
    // ERROR_INVALID_DATA.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(source.Size()));
    if (!source.Read(0, bytes.data(), bytes.size()) ||
        !detail::ParseIconFile(bytes.data(), bytes.size(), entries)) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    return true;
}

// A bitmap of the screen's format from a .bmp file, at cx x cy when they are not 0.
HBITMAP BitmapFromFile(LPCWSTR path, int cx, int cy) {
    // 80 MiB cap on the .bmp file, checked before the whole file is allocated and read.
    constexpr std::uint64_t kMaxBitmapFile = 80u << 20;
    detail::FileSource source;
    if (!source.Open(path)) {
        return nullptr;
    }
    if (source.Size() > kMaxBitmapFile) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(source.Size()));
    Image image;
    if (!source.Read(0, bytes.data(), bytes.size()) ||
        !detail::DecodeBmpFile(bytes.data(), bytes.size(), image)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    // A zero or negative side keeps the decoded side. For example, cx = 64, cy = 0 on a 100×50
    // bitmap gives 64×50.
    image = detail::ScaleImage(image, cx > 0 ? cx : image.width, cy > 0 ? cy : image.height);
    auto bitmap = NewBitmap(image.width, image.height, 32);
    // The scaled pixels are moved into the bitmap as they are. A size mismatch is refused rather
    // than copied.
    if (!bitmap || bitmap->pixels.size() != image.pixels.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bitmap->pixels = std::move(image.pixels);
    return static_cast<HBITMAP>(Register(bitmap.release()));
}

// The icon groups of a module file.
bool ReadModuleGroups(LPCWSTR path, std::vector<detail::IconGroup>& groups) {
    detail::FileSource source;
    if (!source.Open(path)) {
        return false;
    }
    // Any failure to find or parse icon groups in the module is reported as a missing resource
    // type.
    if (!detail::ReadIconGroups(source, groups)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return false;
    }
    return true;
}

// The icon of the entry closest to cx x cy, made at that size (0: the image's own size).
HICON IconFromEntries(const std::vector<detail::IconEntry>& entries, int cx, int cy, bool shared) {
    // The entry is chosen for the requested size first. A missing entry and an undecodable one
    // both fail with ERROR_INVALID_DATA.
    const detail::IconEntry* entry = detail::ChooseIconEntry(entries, cx, cy);
    Image image;
    if (entry == nullptr || !detail::DecodeIconImage(entry->Data(), entry->size, image)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    // A zero or negative side means the chosen image's own side, so no scaling happens along it.
    if (cx <= 0) {
        cx = image.width;
    }
    if (cy <= 0) {
        cy = image.height;
    }
    return IconFromImage(detail::ScaleImage(image, cx, cy), shared);
}

std::wstring ModulePath(HINSTANCE module) {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    // GetModuleFileNameW returns MAX_PATH when it truncates. A truncated or failed path becomes
    // empty, and LoadImageW treats an empty path as a bad handle.
    return length == 0 || length >= MAX_PATH ? std::wstring() : std::wstring(path, length);
}

// A resource name: a number, or "#number".
bool ResourceId(LPCWSTR name, std::uint32_t& id) {
    if (name == nullptr) {
        return false;
    }
    // A pointer value below 0x10000 (MAKEINTRESOURCE) carries the id itself.
    if (IS_INTRESOURCE(name)) {
        id = static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(name));
        return true;
    }
    // Only "#" followed by at least one digit is read. "#" alone and names without '#' are
    // refused.
    if (name[0] != L'#' || name[1] == 0) {
        return false;
    }
    id = 0;
    for (const wchar_t* p = name + 1; *p; ++p) {
        // The bound is checked before each digit, which keeps the multiplication within 32 bits.
        // For example, "#101" gives 101, and any non-digit refuses the whole name.
        if (*p < L'0' || *p > L'9' || id > 0xFFFF) {
            return false;
        }
        id = id * 10 + static_cast<std::uint32_t>(*p - L'0');
    }
    return true;
}

// Icon of a module: a group by id (index < 0: id = -index) or by position.
HICON ModuleIcon(const std::wstring& path, bool byId, std::uint32_t which, int cx, int cy,
                 bool shared) {
    std::vector<detail::IconGroup> groups;
    if (!ReadModuleGroups(path.c_str(), groups)) {
        return nullptr;
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // By id, only unnamed groups with that id match. By position, `which` is the group's index
        // in file order.
        if (byId ? !groups[i].named && groups[i].id == which : i == which) {
            return IconFromEntries(groups[i].entries, cx, cy, shared);
        }
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

// Cache of shared icons keyed by module path, id and requested size. It is allocated once and
// never deleted, so it is never destroyed at exit. Callers use it under Lock().
std::map<std::tuple<std::wstring, std::uint32_t, int, int>, HICON>& SharedIcons() {
    static auto* icons = new std::map<std::tuple<std::wstring, std::uint32_t, int, int>, HICON>;
    return *icons;
}

// Default value of a key under HKEY_CLASSES_ROOT, or empty when the key is missing, unreadable or
// not a string.
std::wstring QueryDefault(const std::wstring& subkey) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, subkey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return std::wstring();
    }
    wchar_t value[MAX_PATH * 2] = {};
    // One character is held back from the zeroed buffer, so the value read is always
    // null-terminated.
    DWORD type = 0, size = sizeof value - sizeof(wchar_t);
    const LSTATUS status =
        RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return std::wstring();
    }
    std::wstring text(value);
    if (type == REG_EXPAND_SZ) {
        wchar_t expanded[MAX_PATH * 2] = {};
        const DWORD n = ExpandEnvironmentStringsW(text.c_str(), expanded, MAX_PATH * 2);
        // The returned count includes the terminator. A count larger than the buffer means it was
        // too small, and the unexpanded text is kept instead.
        if (n > 0 && n <= MAX_PATH * 2) {
            text = expanded;
        }
    }
    return text;
}

// The icon that the DefaultIcon of the extension's class names: "path[,index]" of an .ico file
// or a module with icons. Null when there is none.
HICON ClassIcon(const std::wstring& extension, int size) {
    if (extension.empty()) {
        return nullptr;
    }
    // The extension's default value names the class, for example ".txt" → class. The class's
    // DefaultIcon key then gives the location.
    const std::wstring progId = QueryDefault(extension);
    if (progId.empty()) {
        return nullptr;
    }
    std::wstring location = QueryDefault(progId + L"\\DefaultIcon");
    if (location.empty()) {
        return nullptr;
    }
    int index = 0;
    // Quoted form: `"C:\a b\x.exe",-101` gives path `C:\a b\x.exe` and index −101. Without a
    // closing quote, everything after the opening quote is the path and the index stays 0.
    if (location.front() == L'"') {
        const std::size_t close = location.find(L'"', 1);
        const std::wstring rest = close == std::wstring::npos ? L"" : location.substr(close + 1);
        location = location.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
        const std::size_t comma = rest.find(L',');
        if (comma != std::wstring::npos) {
            index = static_cast<int>(std::wcstol(rest.c_str() + comma + 1, nullptr, 10));
        }
    } else {
        // Unquoted form: the last comma separates the index, so `C:\x\app.dll,3` gives index 3
        // with the path cut before the comma.
        const std::size_t comma = location.rfind(L',');
        if (comma != std::wstring::npos) {
            index = static_cast<int>(std::wcstol(location.c_str() + comma + 1, nullptr, 10));
            location.resize(comma);
        }
    }
    // A '%' left in the path is a variable that was not expanded, so no file is tried.
    if (location.empty() || location.find(L'%') != std::wstring::npos) {
        return nullptr;
    }
    const wchar_t* dot = std::wcsrchr(location.c_str(), L'.');
    // An .ico file (extension matched without case) is read directly, and the index is ignored.
    if (dot != nullptr && _wcsicmp(dot, L".ico") == 0) {
        std::vector<detail::IconEntry> entries;
        return ReadIconFile(location.c_str(), entries) ? IconFromEntries(entries, size, size, false)
                                                       : nullptr;
    }
    // A negative index names a resource id: −101 looks up group id 101. A non-negative index is a
    // position among the module's groups.
    return index < 0
               ? ModuleIcon(location, true, static_cast<std::uint32_t>(-index), size, size, false)
               : ModuleIcon(location, false, static_cast<std::uint32_t>(index), size, size, false);
}

}  // namespace

extern "C" {

HICON WINAPI CreateIconIndirect(PICONINFO piconinfo) {
    Guard guard(Lock());
    if (piconinfo == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Both bitmaps are copied into new 32-bit and 1-bit bitmaps. The caller's bitmaps are left as
    // they were and remain the caller's.
    Bitmap* color = As<Bitmap>(piconinfo->hbmColor, Kind::Bitmap);
    Bitmap* mask = As<Bitmap>(piconinfo->hbmMask, Kind::Bitmap);
    // Monochrome icons (a mask of double height without a colour bitmap) are not made.
    if (color == nullptr || mask == nullptr || mask->width != color->width ||
        mask->height != color->height) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* icon = new Icon;
    icon->color = NewBitmap(color->width, color->height, 32);
    icon->mask = NewBitmap(color->width, color->height, 1);
    for (int y = 0; y < color->height; ++y) {
        for (int x = 0; x < color->width; ++x) {
            const std::uint32_t c = color->At(x, y);
            // A 1-bit colour bitmap becomes white where set and black elsewhere.
            icon->color->At(x, y) = color->bitsPixel == 1 ? (c ? 0x00FFFFFF : 0) : c;
            // A colour mask counts light pixels as set.
            const std::uint32_t m = mask->At(x, y);
            // A mask pixel counts as set when the sum of its channels exceeds 381. For example,
            // 0x808080 sums to 384 and is set, while 0x7F7F7F sums to 381 and is not.
            const int sum = static_cast<int>((m >> 16 & 0xFF) + (m >> 8 & 0xFF) + (m & 0xFF));
            icon->mask->At(x, y) = sum > 3 * 127 ? 0x00FFFFFF : 0;
        }
    }
    return static_cast<HICON>(Register(icon));
}

// Hands out new copies of both bitmaps, registered as bitmaps of their own. The hotspot is always
// the icon's centre.
BOOL WINAPI GetIconInfo(HICON hIcon, PICONINFO piconinfo) {
    Guard guard(Lock());
    Icon* icon = As<Icon>(hIcon, Kind::Icon);
    if (icon == nullptr || piconinfo == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    piconinfo->fIcon = TRUE;
    piconinfo->xHotspot = static_cast<DWORD>(icon->color->width / 2);
    piconinfo->yHotspot = static_cast<DWORD>(icon->color->height / 2);
    piconinfo->hbmColor = static_cast<HBITMAP>(Register(CopyBitmap(*icon->color).release()));
    piconinfo->hbmMask = static_cast<HBITMAP>(Register(CopyBitmap(*icon->mask).release()));
    return TRUE;
}

BOOL WINAPI DestroyIcon(HICON hIcon) {
    Guard guard(Lock());
    Icon* icon = As<Icon>(hIcon, Kind::Icon);
    if (icon == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Shared icons stay registered so that handles held in SharedIcons stay valid. TRUE is still
    // returned for them.
    if (!icon->shared) {
        Unregister(icon);
    }
    return TRUE;
}

BOOL WINAPI DrawIconEx(HDC hdc, int xLeft, int yTop, HICON hIcon, int cxWidth, int cyWidth, UINT,
                       HBRUSH, UINT diFlags) {
    Guard guard(Lock());
    Icon* icon = As<Icon>(hIcon, Kind::Icon);
    Dc* dc = As<Dc>(hdc, Kind::Dc);
    if (icon == nullptr || dc == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Nothing is drawn on a screen DC or when neither DI_IMAGE nor DI_MASK is set, yet the call
    // still reports success.
    if (dc->screen || (diFlags & DI_NORMAL) == 0) {
        return TRUE;
    }
    Bitmap& target = *dc->bitmap;
    const Bitmap& color = *icon->color;
    const Bitmap& mask = *icon->mask;
    const int cx = cxWidth > 0 ? cxWidth : color.width;
    const int cy = cyWidth > 0 ? cyWidth : color.height;
    // Alpha blending is used only when both DI_IMAGE and DI_MASK are set and the colour bitmap
    // carries any alpha. Otherwise the mask and image steps below apply.
    const bool alpha = HasAlpha(color) && (diFlags & DI_NORMAL) == DI_NORMAL;
    for (int y = 0; y < cy; ++y) {
        const int ty = yTop + y;
        if (ty < 0 || ty >= target.height) {
            continue;
        }
        // Nearest-neighbour scaling, computed in 64 bits to avoid overflow. For example, a
        // 32-pixel icon drawn at 48 maps y = 47 to row 47·32/48 = 31.
        const int sy = static_cast<int>(static_cast<long long>(y) * color.height / cy);
        for (int x = 0; x < cx; ++x) {
            const int tx = xLeft + x;
            if (tx < 0 || tx >= target.width) {
                continue;
            }
            const int sx = static_cast<int>(static_cast<long long>(x) * color.width / cx);
            const std::uint32_t s = const_cast<Bitmap&>(color).At(sx, sy);
            std::uint32_t& d = target.At(tx, ty);
            if (alpha) {
                // Source over, the icon's colours not premultiplied.
                const unsigned a = s >> 24, ia = 255 - a;
                std::uint32_t out = 0;
                for (int shift = 0; shift < 24; shift += 8) {
                    const unsigned sc = s >> shift & 0xFF, dc8 = d >> shift & 0xFF;
                    // The +127 rounds to nearest. With a = 128, source 255 and destination 0:
                    // (255·128 + 127)/255 = 128.
                    out |= ((sc * a + dc8 * ia + 127) / 255) << shift;
                }
                const unsigned da = d >> 24;
                // Resulting alpha is a + da·(255 − a)/255, so an opaque source always gives 255.
                out |= (a + (da * ia + 127) / 255) << 24;
                d = out;
                continue;
            }
            const bool transparent = const_cast<Bitmap&>(mask).At(sx, sy) != 0;
            // DI_MASK alone blacks out opaque pixels and keeps transparent ones. With DI_IMAGE as
            // well, the colour is then XORed on, which leaves the destination unchanged wherever
            // the colour is black. DI_IMAGE alone copies the colour over every pixel.
            if (diFlags & DI_MASK) {
                d = transparent ? d : 0;
            }
            if (diFlags & DI_IMAGE) {
                d = (diFlags & DI_MASK) ? (d ^ s) : s;
            }
        }
    }
    return TRUE;
}

HANDLE WINAPI LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad) {
    Guard guard(Lock());
    // An image is made at the size asked: a size no bitmap can take is refused.
    if (cx > detail::kMaxBitmapSide || cy > detail::kMaxBitmapSide) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Bitmaps are handled before the icon checks. The requested size, or zeros for the file's own
    // size, passes to BitmapFromFile.
    if (type == IMAGE_BITMAP && name != nullptr) {
        // Bitmaps come from files only; modules carry no bitmap resources here.
        if ((fuLoad & LR_LOADFROMFILE) == 0 || IS_INTRESOURCE(name)) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        return BitmapFromFile(name, cx, cy);
    }
    if (type != IMAGE_ICON || name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Only zero sides are replaced by the system icon size. Other values are kept as given.
    if (fuLoad & LR_DEFAULTSIZE) {
        cx = cx == 0 ? GetSystemMetrics(SM_CXICON) : cx;
        cy = cy == 0 ? GetSystemMetrics(SM_CYICON) : cy;
    }
    // Icons loaded from a file are never shared or cached, so each call makes a new handle.
    if (fuLoad & LR_LOADFROMFILE) {
        std::vector<detail::IconEntry> entries;
        if (IS_INTRESOURCE(name) || !ReadIconFile(name, entries)) {
            return nullptr;
        }
        return IconFromEntries(entries, cx, cy, false);
    }
    std::uint32_t id = 0;
    if (hInst == nullptr || !ResourceId(name, id)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    const std::wstring path = ModulePath(hInst);
    if (path.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A zero size is cached under its own key, separate from the same icon requested at its real
    // size.
    const bool shared = (fuLoad & LR_SHARED) != 0;
    if (shared) {
        auto found = SharedIcons().find({path, id, cx, cy});
        if (found != SharedIcons().end()) {
            return found->second;
        }
    }
    // Names resolve only by id (a number or "#number"), never by position or by string name.
    HICON icon = ModuleIcon(path, true, id, cx, cy, shared);
    if (icon != nullptr && shared) {
        SharedIcons()[{path, id, cx, cy}] = icon;
    }
    return icon;
}

HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
    Guard guard(Lock());
    constexpr ULONG_PTR kApplication = 32512;  // IDI_APPLICATION
    if (hInstance == nullptr) {
        // Without a module, only IDI_APPLICATION is served. It is drawn once from the layer's own
        // program icon, marked shared, and cached under an empty path.
        if (lpIconName != MAKEINTRESOURCEW(kApplication)) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        auto found = SharedIcons().find({L"", kApplication, 32, 32});
        if (found != SharedIcons().end()) {
            return found->second;
        }
        HICON icon = IconFromImage(OwnIcon(true, 32), true);
        SharedIcons()[{L"", kApplication, 32, 32}] = icon;
        return icon;
    }
    // Module icons go through the shared cache at 32×32, so repeated calls return the same handle.
    return static_cast<HICON>(LoadImageW(hInstance, lpIconName, IMAGE_ICON, 32, 32, LR_SHARED));
}

DWORD_PTR WINAPI SHGetFileInfoW(LPCWSTR pszPath, DWORD, SHFILEINFOW* psfi, UINT cbFileInfo,
                                UINT uFlags) {
    if (pszPath == nullptr || psfi == nullptr || cbFileInfo < sizeof(SHFILEINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::memset(psfi, 0, sizeof *psfi);
    // Unless SHGFI_USEFILEATTRIBUTES is set, the path must exist. A missing file returns 0 with
    // psfi zeroed.
    if (!(uFlags & SHGFI_USEFILEATTRIBUTES) &&
        GetFileAttributesW(pszPath) == INVALID_FILE_ATTRIBUTES) {
        return 0;
    }
    const int size = GetSystemMetrics((uFlags & SHGFI_SMALLICON) ? SM_CXSMICON : SM_CXICON);
    // Only backslashes separate folders. A dot in a folder name is therefore not an extension:
    // "C:\d.x\readme" has none.
    const wchar_t* name = std::wcsrchr(pszPath, L'\\');
    name = name ? name + 1 : pszPath;
    const wchar_t* dot = std::wcsrchr(name, L'.');
    const std::wstring extension = dot ? dot : L"";
    const bool program = _wcsicmp(extension.c_str(), L".exe") == 0;
    psfi->iIcon = program ? 2 : 0;  // the shell's image list: 0 document, 2 program
    if (!(uFlags & SHGFI_ICON)) {
        // Without SHGFI_ICON, only the index is filled in. The call returns 1 when the index was
        // asked for.
        return (uFlags & SHGFI_SYSICONINDEX) ? 1 : 0;
    }
    // The lock is taken only for the registry lookup and icon making, after the path checks.
    Guard guard(Lock());
    HICON icon = ClassIcon(extension, size);
    if (icon == nullptr) {
        // When the class names no usable icon, the layer's own program or document icon is made at
        // the requested size, unshared, so DestroyIcon frees it.
        icon = IconFromImage(OwnIcon(program, size), false);
    }
    psfi->hIcon = icon;
    return icon != nullptr ? 1 : 0;
}

}  // extern "C"
