// Owners of graphics handles: icons, GDI objects, memory device contexts, the screen's device
// context, and an object selected into a device context for a scope.
#pragma once

#include "platform/gdi.h"
#include "platform/unique_handle.h"

namespace platform {

struct icon_traits {
    using pointer = HICON;
    static pointer invalid() { return nullptr; }
    static void close(pointer icon) { DestroyIcon(icon); }
};
using unique_icon = unique_any<icon_traits>;

template <class T>
struct gdi_object_traits {
    using pointer = T;
    static pointer invalid() { return nullptr; }
    static void close(pointer object) { DeleteObject(object); }
};
using unique_bitmap = unique_any<gdi_object_traits<HBITMAP>>;
using unique_brush = unique_any<gdi_object_traits<HBRUSH>>;
using unique_pen = unique_any<gdi_object_traits<HPEN>>;

struct dc_traits {
    using pointer = HDC;
    static pointer invalid() { return nullptr; }
    static void close(pointer dc) { DeleteDC(dc); }
};
using unique_dc = unique_any<dc_traits>;

// The screen's device context for a scope.
class screen_dc {
  public:
    screen_dc() : dc_(GetDC(nullptr)) {}
    ~screen_dc() {
        if (dc_ != nullptr) {
            ReleaseDC(nullptr, dc_);
        }
    }
    screen_dc(const screen_dc&) = delete;
    screen_dc& operator=(const screen_dc&) = delete;
    HDC get() const { return dc_; }

  private:
    HDC dc_;
};

// Selects an object into a device context and selects the previous one back at the end of the
// scope. ok() is false when the selection failed.
class scoped_select {
  public:
    scoped_select(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
    ~scoped_select() {
        if (previous_ != nullptr && previous_ != HGDI_ERROR) {
            SelectObject(dc_, previous_);
        }
    }
    scoped_select(const scoped_select&) = delete;
    scoped_select& operator=(const scoped_select&) = delete;
    bool ok() const { return previous_ != nullptr && previous_ != HGDI_ERROR; }

  private:
    HDC dc_;
    HGDIOBJ previous_;
};

}  // namespace platform
