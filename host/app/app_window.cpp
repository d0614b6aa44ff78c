#include "app/app_window.h"

#include "app/command_line.h"

UINT HandOverMessage() {
    static const UINT message = RegisterWindowMessageW(kHandOverMessage);
    return message;
}

CAppWindow* CAppWindow::GetInstance() {
    static CAppWindow instance;
    return &instance;
}

CAppWindow::CAppWindow() : m_sharedMemory(kHandOverBlockName) {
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
    m_window = CreateWindowExW(0, kAppWindowClass, kAppWindowTitle, WS_POPUP, 0, 0, 0, 0,
                               HWND_MESSAGE, nullptr, instance, nullptr);
}

CAppWindow::~CAppWindow() {
    if (m_window != nullptr && IsWindow(m_window)) {
        DestroyWindow(m_window);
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
    CSoftwareApp::ParseCommandLine(commandLine, m_commandLine);
}

std::wstring CAppWindow::GetCmdLineValue(const std::wstring& name) const {
    const auto it = m_commandLine.find(name);
    return it == m_commandLine.end() ? std::wstring() : it->second;
}

unsigned CAppWindow::AttachListener(CLuaAppNotifyCallback* callback) {
    const unsigned cookie = m_nextCookie++;
    m_listeners.push_back({cookie, std::unique_ptr<CLuaAppNotifyCallback>(callback)});
    return cookie;
}

bool CAppWindow::DetachListener(unsigned cookie) {
    for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
        if (it->cookie == cookie) {
            m_listeners.erase(it);
            return true;
        }
    }
    return false;
}

void CAppWindow::OnHandOver() {
    std::wstring text;
    if (m_sharedMemory.TakeText(text)) {
        ParseCommandLine(text.c_str());
    }
    // A listener may detach itself (or attach another) while being told: walk by cookie.
    std::vector<unsigned> cookies;
    for (const Listener& listener : m_listeners) {
        cookies.push_back(listener.cookie);
    }
    for (unsigned cookie : cookies) {
        for (Listener& listener : m_listeners) {
            if (listener.cookie == cookie) {
                listener.callback->Call(1);
                break;
            }
        }
    }
}

int HandOverToRunningInstance(const wchar_t* commandLine) {
    // The window is a message-only window of the running instance.
    const HWND window = FindWindowExW(HWND_MESSAGE, nullptr, kAppWindowClass, kAppWindowTitle);
    if (window == nullptr) {
        return -1;
    }
    int slot = -1;
    if (commandLine != nullptr && commandLine[0] != 0) {
        CSharedMemory block(kHandOverBlockName);
        block.Create();
        slot = block.WriteSlot(commandLine);
    }
    PostMessageW(window, HandOverMessage(), 0, 0);
    return slot;
}
