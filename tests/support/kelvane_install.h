// Test support: an installed copy of Kelvane.exe inside a temporary machine folder (hard links
// of the build's program folder), a test package in its Uar folder, and the program started
// through CreateProcessW. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace kelvane_test {

namespace fs = std::filesystem;

// A running or finished Kelvane.exe.
class Process {
  public:
    Process() = default;
    explicit Process(const PROCESS_INFORMATION& info) : info_(info) {}
    Process(Process&& other) noexcept : info_(other.info_) { other.info_ = {}; }
    Process& operator=(Process&& other) noexcept {
        std::swap(info_, other.info_);
        return *this;
    }
    ~Process() {
        if (info_.hProcess != nullptr) {
            if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) {
                TerminateProcess(info_.hProcess, 99);
            }
            CloseHandle(info_.hProcess);
            CloseHandle(info_.hThread);
        }
    }
    bool Started() const { return info_.hProcess != nullptr; }
    DWORD Id() const { return info_.dwProcessId; }
    // Ends the process at once (SIGKILL on the host).
    void Kill() {
        if (Started()) {
            TerminateProcess(info_.hProcess, 99);
        }
    }
    // The exit code, or -1 when it did not end within the time-out.
    long Wait(DWORD milliseconds = 30000) {
        if (!Started() || WaitForSingleObject(info_.hProcess, milliseconds) != WAIT_OBJECT_0) {
            return -1;
        }
        DWORD code = 0;
        GetExitCodeProcess(info_.hProcess, &code);
        return static_cast<long>(code);
    }

  private:
    PROCESS_INFORMATION info_{};
};

class KelvaneInstall {
  public:
    // Installs under <drive folder>/<folder>/Program with the package's onload.lua; the drive
    // folder is drive C of the machine unless given.
    explicit KelvaneInstall(const platform::testing::ScopedMachine& machine,
                            const std::string& onload, std::string driveFolder = std::string(),
                            const std::wstring& driveLetter = L"C:")
        : machine_(machine) {
        if (driveFolder.empty()) {
            driveFolder = machine.DriveC();
        }
        const fs::path root = fs::path(driveFolder) / "Program Files" / "Velmora";
        const fs::path program = root / "Program";
        fs::create_directories(program);
        for (const auto& entry : fs::directory_iterator(VELMORA_PROGRAM_DIR)) {
            if (!entry.is_regular_file()) {
                continue;
            }
            const fs::path target = program / entry.path().filename();
            if (fs::exists(target)) {
                continue;  // a second install on the same machine keeps the program in place
            }
            std::error_code ec;
            fs::create_hard_link(entry.path(), target, ec);
            if (ec) {
                fs::copy_file(entry.path(), target);
            }
        }
        fs::create_directories(root / "Uar" / "Kelvane");
        std::ofstream(root / "Uar" / "Kelvane" / "onload.lua") << onload;
        exe_ = driveLetter + L"\\Program Files\\Velmora\\Program\\Kelvane.exe";
        output_ = machine.Folder() + "/output.txt";
        setenv("VELMORA_TEST_OUT", output_.c_str(), 1);
    }

    // Starts the program with the arguments (the text after the program token).
    Process Start(const std::wstring& arguments) const {
        std::wstring commandLine = L"\"" + exe_ + L"\"";
        if (!arguments.empty()) {
            commandLine += L" " + arguments;
        }
        PROCESS_INFORMATION info{};
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            nullptr, &startup, &info)) {
            ADD_FAILURE() << "cannot start Kelvane.exe, error " << GetLastError();
            return Process();
        }
        return Process(info);
    }
    long Run(const std::wstring& arguments) const { return Start(arguments).Wait(); }

    // What the packages wrote to the file named by VELMORA_TEST_OUT.
    std::string Output() const {
        std::ifstream file(output_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // Waits until the output holds the text.
    bool WaitForOutput(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (Output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // poll
        }
        return true;
    }
    const std::string& MachineFolder() const { return machine_.Folder(); }

  private:
    const platform::testing::ScopedMachine& machine_;
    std::wstring exe_;
    std::string output_;
};

// Lua text of a package: `out(text)` appends a line to the test's output file.
inline std::string Package(const std::string& body) {
    return "local function out(text)\n"
           "  local f = io.open(os.getenv('VELMORA_TEST_OUT'), 'a')\n"
           "  f:write(text, '\\n') f:close()\n"
           "end\n"
           "local app = ZUGetObject('Velmora.Software.App')\n" +
           body;
}

}  // namespace kelvane_test
