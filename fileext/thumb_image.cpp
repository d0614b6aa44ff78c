#include "thumb_image.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "image_decoder.h"
#include "luabridge/lua_registration.h"
#include "utility/text.h"

ThumbImageCreater::ThumbImageCreater() {
    platform::screen_dc screen;
    dc_.reset(CreateCompatibleDC(screen.get()));
}

ThumbImageCreater::~ThumbImageCreater() {
    if (dc_ && previous_ != nullptr) {
        SelectObject(dc_.get(), previous_);
    }
}

bool ThumbImageCreater::ThumbSize(long imageWidth, long imageHeight, long boxWidth, long boxHeight,
                                  long& width, long& height) {
    width = 0;
    height = 0;
    // Whole numbers throughout: a picture that fits the box exactly fills it, never a pixel
    // short. A box side beyond 2^31 can only be the side that does not limit (a thumbnail side
    // above kMaxSide fails either way), so it is taken as 2^31 and every product fits 64 bits.
    constexpr std::int64_t kLargest = std::int64_t{1} << 31;
    if (imageWidth <= 0 || imageHeight <= 0 || boxWidth <= 0 || boxHeight <= 0 ||
        imageWidth > kLargest || imageHeight > kLargest) {
        return false;
    }
    const std::int64_t pictureW = imageWidth;
    const std::int64_t pictureH = imageHeight;
    const std::int64_t boxW = std::min<std::int64_t>(boxWidth, kLargest);
    const std::int64_t boxH = std::min<std::int64_t>(boxHeight, kLargest);
    // The side whose ratio to the box is the larger touches the box; the other keeps the
    // picture's proportions, rounded to the nearest pixel, and is at least one pixel: a thin
    // picture is a line, not nothing.
    const bool widthLimits = pictureW * boxH >= pictureH * boxW;
    const std::int64_t touching = widthLimits ? boxW : boxH;
    const std::int64_t along = widthLimits ? pictureW : pictureH;
    const std::int64_t across = widthLimits ? pictureH : pictureW;
    if (touching > kMaxSide) {
        return false;
    }
    const auto acrossFor = [&](std::int64_t side) {
        return std::max<std::int64_t>((2 * across * side + along) / (2 * along), 1);
    };
    std::int64_t side = touching;
    std::int64_t other = acrossFor(side);
    if (other > kMaxSide) {
        return false;
    }
    // Never more pixels than the budget: a small picture in a huge box would otherwise become
    // a huge bitmap. The largest thumbnail of the same proportions within it.
    if (side * other > kMaxPixels) {
        side = std::max<std::int64_t>(
            static_cast<std::int64_t>(
                static_cast<double>(side) *
                std::sqrt(static_cast<double>(kMaxPixels) / static_cast<double>(side * other))),
            1);
        other = acrossFor(side);
        while (side > 1 && side * other > kMaxPixels) {
            other = acrossFor(--side);
        }
    }
    width = static_cast<long>(widthLimits ? side : other);
    height = static_cast<long>(widthLimits ? other : side);
    return true;
}

bool ThumbImageCreater::EnsureCanvas(long width, long height) {
    if (!dc_) {
        return false;
    }
    // The canvas fits what it draws: a large thumbnail's canvas is not kept for later ones.
    if (canvas_ && width == canvasWidth_ && height == canvasHeight_) {
        return true;
    }
    const long newWidth = width;
    const long newHeight = height;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = newWidth;
    info.bmiHeader.biHeight = -newHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    platform::unique_bitmap canvas(
        CreateDIBSection(dc_.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!canvas || bits == nullptr) {
        return false;
    }
    const HGDIOBJ old = SelectObject(dc_.get(), canvas.get());
    if (old == nullptr || old == HGDI_ERROR) {
        return false;
    }
    if (previous_ == nullptr) {
        previous_ = old;  // the context's own bitmap; an earlier canvas is simply replaced
    }
    canvas_ = std::move(canvas);
    bits_ = static_cast<BYTE*>(bits);
    canvasWidth_ = newWidth;
    canvasHeight_ = newHeight;
    return true;
}

HRESULT ThumbImageCreater::GetThumb(const wchar_t* path, long width, long height, ZU_BITMAP* bitmap,
                                    long* thumbWidth, long* thumbHeight) {
    if (bitmap != nullptr) {
        *bitmap = nullptr;
    }
    if (thumbWidth != nullptr) {
        *thumbWidth = 0;
    }
    if (thumbHeight != nullptr) {
        *thumbHeight = 0;
    }
    if (path == nullptr || bitmap == nullptr || width <= 0 || height <= 0) {
        return E_FAIL;
    }
    int imageWidth = 0;
    int imageHeight = 0;
    if (!ReadImageSize(path, imageWidth, imageHeight)) {
        return E_FAIL;
    }
    long w = 0;
    long h = 0;
    if (!ThumbSize(imageWidth, imageHeight, width, height, w, h)) {
        return E_FAIL;
    }
    DecodedImage image;
    int fullWidth = 0;
    int fullHeight = 0;
    switch (
        DecodeImage(path, static_cast<int>(w), static_cast<int>(h), image, fullWidth, fullHeight)) {
        case DecodeResult::kOk:
            break;
        case DecodeResult::kOutOfMemory:
            return E_OUTOFMEMORY;
        case DecodeResult::kFailed:
            return E_FAIL;
    }
    if (image.width <= 0 || image.height <= 0) {
        return E_FAIL;
    }
    if (!EnsureCanvas(w, h)) {
        return E_OUTOFMEMORY;
    }
    // The whole canvas black, then the picture at (0, 0) in the thumbnail's size.
    const RECT whole = {0, 0, static_cast<LONG>(canvasWidth_), static_cast<LONG>(canvasHeight_)};
    SetBkColor(dc_.get(), RGB(0, 0, 0));
    ExtTextOutW(dc_.get(), 0, 0, ETO_OPAQUE, &whole, nullptr, 0, nullptr);
    const std::size_t stride = static_cast<std::size_t>(canvasWidth_) * 4;
    ScaleImage(image, static_cast<int>(w), static_cast<int>(h), bits_, stride);

    ZU_BITMAP created = ZU_CreateBitmap(0, w, h);
    if (created == nullptr) {
        return E_OUTOFMEMORY;
    }
    BYTE* target = ZU_GetBitmapBuffer(created, 0, 0);
    if (target == nullptr) {
        ZU_ReleaseBitmap(created);
        return E_FAIL;
    }
    for (long row = 0; row < h; ++row) {
        std::memcpy(target + static_cast<std::size_t>(row) * w * 4,
                    bits_ + static_cast<std::size_t>(row) * stride,
                    static_cast<std::size_t>(w) * 4);
    }
    // One reference for the caller (the creator's own is handed over).
    *bitmap = created;
    if (thumbWidth != nullptr) {
        *thumbWidth = w;
    }
    if (thumbHeight != nullptr) {
        *thumbHeight = h;
    }
    return S_OK;
}

HRESULT ThumbImageCreater::GetImageSize(const wchar_t* path, long* width, long* height) {
    int w = 0;
    int h = 0;
    if (path != nullptr) {
        ReadImageSize(path, w, h);
    }
    if (width != nullptr) {
        *width = w;
    }
    if (height != nullptr) {
        *height = h;
    }
    return S_OK;
}

namespace {

struct ThumbPlaceholder {};

bool HasSelf(lua_State* L) {
    return LuaTestSelf(L, CLuaGaldrenThumbImageCreater::kClassName) != nullptr;
}

std::wstring CheckWide(lua_State* L, int index) {
    std::size_t length = 0;
    const char* text = luaL_checklstring(L, index, &length);
    std::wstring wide;
    zu::text::utf8_to_utf16(text, length, wide);
    return wide;
}

int GetThumbFromFilePath(lua_State* L) {
    if (!HasSelf(L)) {
        return 0;
    }
    static ThumbImageCreater creater;
    const lua_Integer width = lua_tointeger(L, 2);
    const lua_Integer height = lua_tointeger(L, 3);
    const std::wstring path = CheckWide(L, 4);
    ZU_BITMAP bitmap = nullptr;
    long thumbWidth = 0;
    long thumbHeight = 0;
    const HRESULT result =
        creater.GetThumb(path.c_str(), static_cast<long>(width), static_cast<long>(height), &bitmap,
                         &thumbWidth, &thumbHeight);
    lua_pushinteger(L, result);
    if (result != S_OK || bitmap == nullptr) {
        lua_pushnil(L);
        lua_pushinteger(L, 0);
        lua_pushinteger(L, 0);
        return 4;
    }
    // The Lua object holds the bitmap's reference from here on.
    if (ZULRT_PushZUObject(L, "Velmora.ZUGraphic.Bitmap", bitmap) != 0) {
        ZU_ReleaseBitmap(bitmap);
    }
    lua_pushinteger(L, thumbWidth);
    lua_pushinteger(L, thumbHeight);
    return 4;
}

int GetImageSize(lua_State* L) {
    if (!HasSelf(L)) {
        return 0;
    }
    static ThumbImageCreater creater;
    const std::wstring path = CheckWide(L, 2);
    long width = 0;
    long height = 0;
    const HRESULT result = creater.GetImageSize(path.c_str(), &width, &height);
    lua_pushinteger(L, result);
    lua_pushinteger(L, width);
    lua_pushinteger(L, height);
    return 3;
}

const LuaMethodEntry kMethods[] = {
    {"GetThumbFromFilePath", GetThumbFromFilePath, nullptr},
    {"GetImageSize", GetImageSize, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

long CLuaGaldrenThumbImageCreater::Register(ZULRT_ENV env) {
    if (env == nullptr) {
        return 0;
    }
    RegisterLuaGlobalObject(env, {&LuaGlobalInstance<ThumbPlaceholder>, nullptr, kObjectName,
                                  kClassName, kMethods, nullptr});
    return 0;
}
