// Thumbnails of picture files: a picture scaled to fit a box, keeping its aspect ratio, drawn
// on a black canvas and handed out as a bitmap of the graphics library; and a picture's size.
// The Lua global object "Velmora.Galdren.ThumbImageCreater" is made over it. Main thread only.
#pragma once

#include <string>

#include "platform/unique_gdi.h"
#include "platform/win32.h"
#include "zugraphic.h"
#include "zulrt.h"

class ThumbImageCreater {
  public:
    // A thumbnail side may not exceed this many pixels.
    static constexpr long kMaxSide = 16384;
    // Nor may a thumbnail hold more pixels than this (16 MB of bitmap).
    static constexpr long kMaxPixels = 2048L * 2048;

    ThumbImageCreater();
    ~ThumbImageCreater();
    ThumbImageCreater(const ThumbImageCreater&) = delete;
    ThumbImageCreater& operator=(const ThumbImageCreater&) = delete;

    // The picture at path scaled into a width x height box. S_OK with one bitmap reference for
    // the caller and the thumbnail's size; E_FAIL for a missing or undecodable picture, a box
    // side of 0 or less, or a thumbnail side of 0 or above kMaxSide; E_OUTOFMEMORY when the
    // pixels cannot be held. The outs are cleared first.
    HRESULT GetThumb(const wchar_t* path, long width, long height, ZU_BITMAP* bitmap,
                     long* thumbWidth, long* thumbHeight);
    // S_OK with the picture's size (0, 0 for a file that is not a readable picture).
    HRESULT GetImageSize(const wchar_t* path, long* width, long* height);

    // The thumbnail's size for a W x H picture in a w x h box: the side that limits equals the
    // box's, the other keeps the proportions (rounded, at least 1); within kMaxPixels, the
    // largest of those proportions. False when it cannot be made.
    static bool ThumbSize(long imageWidth, long imageHeight, long boxWidth, long boxHeight,
                          long& width, long& height);

    long CanvasWidth() const { return canvasWidth_; }
    long CanvasHeight() const { return canvasHeight_; }

  private:
    bool EnsureCanvas(long width, long height);

    platform::unique_dc dc_;
    platform::unique_bitmap canvas_;
    HGDIOBJ previous_ = nullptr;  // the context's own bitmap, selected back at the end
    BYTE* bits_ = nullptr;
    long canvasWidth_ = 0;
    long canvasHeight_ = 0;
};

class CLuaGaldrenThumbImageCreater {
  public:
    static constexpr const char* kObjectName = "Velmora.Galdren.ThumbImageCreater";
    static constexpr const char* kClassName = "Velmora.Galdren.ThumbImageCreater.Class";

    // Registers the object; 0 for a null environment.
    static long Register(ZULRT_ENV env);
};
