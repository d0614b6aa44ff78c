// The process-wide shell object: the object behind "Velmora.Software.OSShell" and the one
// native code calls for shell operations. Built on first use, destroyed at exit. It is also the
// icon renderer: a canvas that turns icons into engine bitmaps with alpha.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "host/shell/shell_util.h"
#include "platform/unique_gdi.h"
#include "platform/win32.h"
#include "utility/multithread.h"
#include "zugraphic.h"

struct DrawingSurface;

// A 32-bit top-down drawing surface turned into an engine bitmap after each drawing.
class CMemoryCanvas {
  public:
    virtual ~CMemoryCanvas();
    CMemoryCanvas();
    CMemoryCanvas(const CMemoryCanvas&) = delete;
    CMemoryCanvas& operator=(const CMemoryCanvas&) = delete;

    // Draws width x height pixels from the top-left corner of the cleared canvas.
    virtual void Draw(int width, int height) = 0;

    int SetSize(int width, int height);
    // Draws at width x height (clipped to the canvas, which grows to the request) and hands out
    // an engine bitmap holding one reference. 0 on success, 1 on failure.
    int ToEngineBitmap(int width, int height, ZU_BITMAP* bitmap);
    // Frees the context and the pixels; 0.
    int Reset();

  protected:
    // The surface's context and its first pixel row (rows are Stride() bytes apart); only while
    // ToEngineBitmap draws.
    HDC Dc() const;
    BYTE* Pixels() const;
    std::size_t Stride() const;

  private:
    std::unique_ptr<DrawingSurface> surface_;  // made on first use, grown on demand
    int width_ = 0;
    int height_ = 0;
};

class CIconRenderer : public CMemoryCanvas, public ShellUtil {
  public:
    static CIconRenderer* GetInstance();

    // The icon as an engine bitmap of its own size. The icon stays the caller's.
    HRESULT Render(HICON icon, ZU_BITMAP* bitmap);
    // Draws the held icon on black and on white and keeps its alpha.
    void Draw(int width, int height) override;
    // The shell's icon of the path's type (the file need not exist); 0, or 1 for none.
    int GetFileIcon(const wchar_t* path, bool large, HICON* icon);
    // 0 with the bitmap; 1 on failure; E_FAIL for a null out pointer.
    HRESULT GetBitmapFromFile(const wchar_t* path, bool large, ZU_BITMAP* bitmap);

  private:
    CIconRenderer();

    zu::win32::multithread::critical_section lock_;
    HICON icon_ = nullptr;
};

// A 32-bit top-down DIB section of width x height selected into a new context compatible with
// a device context. The members are null when it could not be made.
struct DrawingSurface {
    DrawingSurface(HDC compatibleWith, int width, int height);
    ~DrawingSurface();
    DrawingSurface(const DrawingSurface&) = delete;
    DrawingSurface& operator=(const DrawingSurface&) = delete;
    bool ok() const { return pixels != nullptr; }

    platform::unique_dc dc;
    platform::unique_bitmap bitmap;
    HGDIOBJ previous = nullptr;
    BYTE* pixels = nullptr;
    int width = 0;
    int height = 0;
};

// Draws the text in the font at (x, y) onto the target, blending the colour (0x00BBGGRR) by the
// text's coverage; the scratch surface (same size) is overwritten.
bool DrawTextOnBitmap(DrawingSurface& target, DrawingSurface& scratch, HFONT font, COLORREF color,
                      const wchar_t* text, int x, int y);

// The program's icon 128 at size x size with the number on a badge in its top-right corner
// (numbers below 1: no badge). Null on failure; the caller destroys the icon.
HICON CreateBadgedIcon(int size, int number, HFONT font);

// Writes the icons into one .ico file at a bit depth (0 keeps each bitmap's own; 1, 4, 8, 16,
// 24, 32) and deletes this writer's earlier icon files (names of digits and ".ico") in the same
// folder.
bool WriteIconFile(const HICON* icons, int count, const wchar_t* path, int bitDepth);

// The GDI bitmap's pixels as an engine bitmap with one reference, or null.
ZU_BITMAP CopyBitmapToEngineBitmap(HBITMAP bitmap);
