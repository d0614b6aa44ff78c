// The installer helper program's fixed names and how the main program finds it; shared by the
// install queue's workers and the system-patch install. Any thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace installer_helper {

inline constexpr wchar_t kMutex[] = L"{100A6EE3-715F-4a82-850D-194AD88DCF18}";
inline constexpr wchar_t kClass[] = L"kelvane_installsoftware_wnd_application_class_name";
inline constexpr wchar_t kTitle[] = L"kelvane_installsoftware_wnd_application_title_name";
// How long a helper that is starting may take to show its window, and to start a setup that it
// was handed.
inline constexpr DWORD kReadyMs = 10000;
// The most bytes of a command file the helper reads.
inline constexpr std::size_t kMaxCommandFile = 64 * 1024;

// "\KelvaneInstall.exe" beside the running program.
inline std::wstring Path() {
    wchar_t module[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring helper(module);
    const std::size_t slash = helper.find_last_of(L'\\');
    helper.resize(slash == std::wstring::npos ? 0 : slash);
    return helper + L"\\KelvaneInstall.exe";
}

// Whether the helper's mutex exists (the helper runs or is starting).
inline bool Running() {
    const platform::unique_handle mutex(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kMutex));
    return static_cast<bool>(mutex);
}

// The helper's window, or null.
inline HWND Window() {
    const HWND window = FindWindowW(kClass, kTitle);
    return window != nullptr && IsWindow(window) ? window : nullptr;
}

}  // namespace installer_helper
