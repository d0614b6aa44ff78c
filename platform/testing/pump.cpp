#include "platform/testing/pump.h"

#include "platform/win32.h"

namespace platform::testing {

bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A timer bounds each wait in GetMessageW, so the deadline is kept without busy waiting.
    const UINT_PTR timer = SetTimer(nullptr, 0, 20, nullptr);
    bool held = condition();
    while (!held && std::chrono::steady_clock::now() < deadline) {
        MSG msg;
        if (!GetMessageW(&msg, nullptr, 0, 0)) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (!(msg.hwnd == nullptr && msg.message == WM_TIMER && msg.wParam == timer)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        held = condition();
    }
    KillTimer(nullptr, timer);
    return held || condition();
}

}  // namespace platform::testing
