#include "host/app/app_window.h"

#include <algorithm>
#include <cwchar>

#include "product/command_line.h"

UINT HandOverMessage() {
    static const UINT message = RegisterWindowMessageW(kHandOverMessage);
    return message;
}

CAppWindow* CAppWindow::GetInstance() {
    static CAppWindow instance;
    return &instance;
}

CAppWindow::CAppWindow() : sharedMemory_(kHandOverBlockName) {
    // The block exists before the window that writers wait for: a writer that ends at once
    // must not take the only reference to its text with it.
    sharedMemory_.Create();
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.style = 0x0001 | 0x0002 | 0x0008;  // CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS
    wc.lpfnWndProc = &CAppWindow::WindowProc;
    wc.hInstance = instance;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(5 + 1));  // COLOR_WINDOW + 1
    wc.lpszClassName = kAppWindowClass;
    RegisterClassExW(&wc);
    HandOverMessage();
    window_ = CreateWindowExW(0, kAppWindowClass, kAppWindowTitle, WS_POPUP, 0, 0, 0, 0,
                              HWND_MESSAGE, nullptr, instance, nullptr);
}

CAppWindow::~CAppWindow() {
    if (window_ != nullptr && IsWindow(window_)) {
        DestroyWindow(window_);
    }
}

LRESULT CALLBACK CAppWindow::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == HandOverMessage() && message != 0) {
        GetInstance()->OnHandOver();
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

void CAppWindow::ParseCommandLine(const wchar_t* commandLine) {
    CSoftwareApp::ParseCommandLine(commandLine, commandLine_);
}

std::wstring CAppWindow::GetCmdLineValue(const std::wstring& name) const {
    const auto it = commandLine_.find(name);
    return it == commandLine_.end() ? std::wstring() : it->second;
}

unsigned CAppWindow::AttachListener(CLuaAppNotifyCallback* callback) {
    const unsigned cookie = nextCookie_++;
    listeners_.push_back({cookie, std::shared_ptr<CLuaAppNotifyCallback>(callback)});
    return cookie;
}

bool CAppWindow::DetachListener(unsigned cookie) {
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
        if (it->cookie == cookie) {
            listeners_.erase(it);
            return true;
        }
    }
    return false;
}

void CAppWindow::OnHandOver() {
    std::wstring text;
    if (sharedMemory_.TakeText(text)) {
        ParseCommandLine(text.c_str());
    }
    // A listener may detach itself or others (or attach another) while being told: each is
    // held for its call, and one detached meanwhile is not called any more.
    std::vector<Listener> listeners = listeners_;
    for (const Listener& listener : listeners) {
        const bool attached =
            std::any_of(listeners_.begin(), listeners_.end(),
                        [&](const Listener& held) { return held.cookie == listener.cookie; });
        if (attached) {
            listener.callback->Call(1);
        }
    }
}

DWORD HandOverWaitMs() {
    wchar_t value[32] = {};
    const DWORD length = GetEnvironmentVariableW(L"VELMORA_HANDOVER_WAIT_MS", value, 32);
    if (length == 0 || length >= 32) {
        return kHandOverWaitMs;
    }
    wchar_t* end = nullptr;
    const unsigned long parsed = std::wcstoul(value, &end, 10);
    return end != value && *end == 0 && parsed <= 600000 ? static_cast<DWORD>(parsed)
                                                         : kHandOverWaitMs;
}

namespace {

// How often a second instance looks again for the window or a free slot.
constexpr DWORD kHandOverPollMs = 20;

HWND FindRunningInstanceWindow() {
    // The window is a message-only window of the running instance.
    return FindWindowExW(HWND_MESSAGE, nullptr, kAppWindowClass, kAppWindowTitle);
}

}  // namespace

HandOverResult HandOverToRunningInstance(const wchar_t* commandLine, DWORD waitMs) {
    // The running instance may not have made its window yet.
    DWORD start = GetTickCount();
    HWND window = FindRunningInstanceWindow();
    while (window == nullptr) {
        if (GetTickCount() - start >= waitMs) {
            return HandOverResult::kNoWindow;
        }
        Sleep(kHandOverPollMs);
        window = FindRunningInstanceWindow();
    }
    HandOverResult result = HandOverResult::kHandedOver;
    if (commandLine != nullptr && commandLine[0] != 0) {
        CSharedMemory block(kHandOverBlockName);
        block.Create();
        // The running instance frees one slot per message it handles.
        start = GetTickCount();
        while (block.WriteSlot(commandLine) < 0) {
            if (!block.WasFull()) {
                result = HandOverResult::kTextNotStored;
                break;
            }
            if (GetTickCount() - start >= waitMs) {
                return HandOverResult::kBlockFull;
            }
            Sleep(kHandOverPollMs);
        }
    }
    if (!PostMessageW(window, HandOverMessage(), 0, 0)) {
        return HandOverResult::kNoWindow;
    }
    return result;
}
