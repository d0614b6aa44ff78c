// Test support: starts tests/support/channel_peer.cpp as a second process and reads what it
// reported.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/win32.h"

namespace zu::testing {

// A started peer process; Finish waits for it and gives its exit code.
class PeerProcess {
  public:
    explicit PeerProcess(const std::wstring& arguments) {
        wchar_t program[MAX_PATH];
        const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
        std::wstring path(program, length);
        path = path.substr(0, path.rfind(L'\\')) + L"\\channel_peer.exe";
        std::wstring command_line = L"\"" + path + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started_ = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                                  CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info_) != FALSE;
        EXPECT_TRUE(started_) << GetLastError();
    }
    ~PeerProcess() { Finish(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    DWORD Finish() {
        if (started_) {
            EXPECT_EQ(WaitForSingleObject(info_.hProcess, 30000), WAIT_OBJECT_0);
            GetExitCodeProcess(info_.hProcess, &code_);
            CloseHandle(info_.hProcess);
            CloseHandle(info_.hThread);
            started_ = false;
        }
        return code_;
    }

  private:
    PROCESS_INFORMATION info_{};
    bool started_ = false;
    DWORD code_ = 0xFFFFFFFF;
};

// The first line of a report file.
inline std::string ReadReport(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace zu::testing
