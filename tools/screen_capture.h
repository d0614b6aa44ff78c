// Screen capture through Direct3D 8: the process-wide Direct3D object and device, and the
// capture of a screen rectangle into rows of 32-bit pixels. Any thread; calls are serialised.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win32.h"

namespace halvex {

struct captured_screen {
    RECT rect{};  // the rectangle captured, in screen coordinates
    LONG width = 0;
    LONG height = 0;
    std::vector<std::uint32_t> pixels;  // bottom row first, width x height
};

// Creates the Direct3D object and the device once; false when either cannot be made.
bool d3d_init();
// Releases the device, then the Direct3D object.
void d3d_uninit();
// Captures the wanted rectangle clamped to the screen (the whole screen for null); false when
// the device fails or the clamped rectangle is empty or inverted.
bool capture_screen(const RECT* wanted, captured_screen& out);

}  // namespace halvex
