// Starting the kernel helper program (kernel_helper.cpp, built beside the tests) from a test.
#pragma once

#include <string>

#include "platform/machine.h"
#include "platform/win32.h"

namespace platform::testing {

// The folder of the running test program, as a Windows path.
inline std::wstring ProgramFolder() {
    wchar_t program[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    const std::wstring path(program, length);
    return path.substr(0, path.rfind(L'\\'));
}

// The helper program, as a Windows path and as a host path.
inline std::wstring KernelHelperPath() {
    return ProgramFolder() + L"\\velmora-kernel-helper.exe";
}

inline std::string KernelHelperHostPath() {
    std::string host;
    platform::ToHostPath(KernelHelperPath().c_str(), host);
    return host;
}

// Starts the helper with the given arguments; the information is empty (and the last error
// set) when it could not start.
inline PROCESS_INFORMATION StartKernelHelper(const std::wstring& arguments) {
    std::wstring commandLine = L"\"" + KernelHelperPath() + L"\" " + arguments;
    PROCESS_INFORMATION info{};
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                   nullptr, &startup, &info);
    return info;
}

}  // namespace platform::testing
