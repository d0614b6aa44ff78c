// Test program that stands for the browser and the mini downloader: it shows one window and
// runs its message loop until it is ended (or after a minute, so none is left behind).
// Usage: <program> main | tab | tamsley
//   main     the browser main window
//   tab      a browser tab page window
//   tamsley  a "#32770" window titled "Tamsley"
#include <cstring>

#include "platform/win32.h"

namespace {

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return 10;
    }
    const wchar_t* className = nullptr;
    const wchar_t* title = L"";
    if (std::strcmp(argv[1], "main") == 0) {
        className = L"CorvixMainWnd_F571778B2D27401783760D539A7D5532";
    } else if (std::strcmp(argv[1], "tab") == 0) {
        className = L"TabBrowser_TabPageWindow";
    } else if (std::strcmp(argv[1], "tamsley") == 0) {
        className = L"#32770";
        title = L"Tamsley";
    } else {
        return 11;
    }
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = className;
    if (RegisterClassExW(&wc) == 0) {
        return 12;
    }
    HWND window = CreateWindowExW(0, className, title, 0, 0, 0, 0, 0, nullptr, nullptr,
                                  wc.hInstance, nullptr);
    if (window == nullptr) {
        return 13;
    }
    SetTimer(window, 1, 60000, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageW(&msg);
    }
    return 0;
}
