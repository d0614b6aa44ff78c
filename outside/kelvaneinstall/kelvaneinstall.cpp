// Stand-in of the installer helper program: runs the install and uninstall commands that the
// main program hands it and reports each one to the main program's operation window.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bug_fix_install.h"
#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "utility/base64.h"
#include "utility/process_tree.h"
#include "utility/text.h"

namespace {

constexpr wchar_t kMutexName[] = L"{100A6EE3-715F-4a82-850D-194AD88DCF18}";
constexpr wchar_t kClassName[] = L"kelvane_installsoftware_wnd_application_class_name";
constexpr wchar_t kTitle[] = L"kelvane_installsoftware_wnd_application_title_name";
constexpr UINT kCommandFileMessage = WM_USER + 100;
constexpr UINT kResultMessage = WM_USER + 1001;
constexpr UINT kEndMessage = WM_USER + 101;
constexpr UINT_PTR kIdleTimer = 1;
constexpr std::size_t kMaxCommandFile = 64 * 1024;
// dwData of a command that a second copy forwards (a patch hand-over's is its length, < 1024).
constexpr ULONG_PTR kForwardedCommand = 0x10001;
constexpr DWORD kForwardWaitMs = 10000;
constexpr int kForwardAttempts = 3;

std::mutex g_logLock;
// Held while a setup starts with its hand-over's mark in this program's environment.
std::mutex g_startLock;
// The variable naming the hand-over (its "-hwnd") in the environment of the setup started for
// it; what the setup starts inherits it, so the hand-over's processes are told from others.
constexpr wchar_t kHandOverVariable[] = L"VELMORA_KELVANEINSTALL_HANDOVER";
// The variable naming the version the setup was started for: a later operation of the version
// knows the setups of this one as another's, whoever asks.
constexpr wchar_t kVersionVariable[] = L"VELMORA_SOFTOP_VERSION";
// The same for the program (the software id) the version belongs to, when the command names one.
constexpr wchar_t kProgramVariable[] = L"VELMORA_SOFTOP_PROGRAM";

std::wstring FromAnsi(const std::string& bytes) {
    std::wstring wide;
    zu::text::ansi_to_utf16(bytes.data(), bytes.size(), wide);
    return wide;
}

void Log(const std::wstring& line) {
    std::lock_guard<std::mutex> guard(g_logLock);
    wchar_t folder[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, folder);
    const std::wstring path = std::wstring(folder) + L"KelvaneInstall.log";
    std::string text;
    zu::text::utf16_to_utf8(line.c_str(), line.size(), text);
    if (FILE* file = _wfopen(path.c_str(), L"ab")) {
        std::fprintf(file, "%s\n", text.c_str());
        std::fclose(file);
    }
}

bool Silent() {
    const char* value = std::getenv("VELMORA_KELVANEINSTALL_SILENT");
    return value != nullptr && value[0] == '1';
}

DWORD IdleMs() {
    const char* value = std::getenv("VELMORA_KELVANEINSTALL_IDLE_MS");
    return value != nullptr && *value != '\0' ? static_cast<DWORD>(std::strtoul(value, nullptr, 10))
                                              : 10000;
}

struct Command {
    HWND window = nullptr;
    int type = 0;
    long softverid = 0;
    long softwareid = 0;
    std::wstring name;
    std::wstring cmdline;
};

// Reads "<switch><value>" at `pos` up to the next switch; false when the switch is not there.
bool ReadSwitch(const std::wstring& text, std::size_t& pos, const wchar_t* name,
                const wchar_t* next, std::wstring& value) {
    const std::wstring key = name;
    if (text.compare(pos, key.size(), key) != 0) {
        return false;
    }
    pos += key.size();
    const std::size_t end = text.find(next, pos);
    if (end == std::wstring::npos) {
        return false;
    }
    value = text.substr(pos, end - pos);
    pos = end + 1;  // past the blank
    return true;
}

// The switches in their fixed order; the display name runs to the last " -cmdline:", so text
// in a display name that looks like a switch changes nothing.
bool ParseCommand(const std::wstring& line, Command& command) {
    std::size_t pos = line.find(L"-operatetype:installsoft ");
    if (pos == std::wstring::npos) {
        return false;
    }
    pos += wcslen(L"-operatetype:installsoft ");
    std::wstring hwnd, type, softverid, softwareid;
    if (!ReadSwitch(line, pos, L"-hwnd:", L" ", hwnd) ||
        !ReadSwitch(line, pos, L"-type:", L" ", type) ||
        !ReadSwitch(line, pos, L"-softverid:", L" ", softverid) ||
        !ReadSwitch(line, pos, L"-softwareid:", L" ", softwareid)) {
        return false;
    }
    const std::wstring nameKey = L"-displayname:";
    const std::size_t cmdKey = line.rfind(L" -cmdline:");
    if (line.compare(pos, nameKey.size(), nameKey) != 0 || cmdKey == std::wstring::npos ||
        cmdKey < pos + nameKey.size()) {
        return false;
    }
    command.name = line.substr(pos + nameKey.size(), cmdKey - pos - nameKey.size());
    std::wstring encoded = line.substr(cmdKey + wcslen(L" -cmdline:"));
    while (!encoded.empty() && (encoded.back() == L' ' || encoded.back() == L'\r' ||
                                encoded.back() == L'\n' || encoded.back() == L'"')) {
        encoded.pop_back();
    }
    std::string narrow, bytes;
    zu::text::utf16_to_utf8(encoded.c_str(), encoded.size(), narrow);
    if (!zu::crypto::base64::decode_string(narrow, bytes)) {
        return false;
    }
    command.cmdline = FromAnsi(bytes);
    command.window =
        reinterpret_cast<HWND>(static_cast<INT_PTR>(wcstol(hwnd.c_str(), nullptr, 10)));
    command.type = static_cast<int>(wcstol(type.c_str(), nullptr, 10));
    command.softverid = wcstol(softverid.c_str(), nullptr, 10);
    command.softwareid = wcstol(softwareid.c_str(), nullptr, 10);
    return !command.cmdline.empty();
}

void Reply(const Command& command, int status) {
    Log(L"status " + std::to_wstring(status) + L" softverid " + std::to_wstring(command.softverid) +
        (Silent() ? L" (silent)" : L""));
    if (!Silent()) {
        PostMessageW(command.window, kResultMessage, static_cast<WPARAM>(status),
                     static_cast<LPARAM>(command.softverid));
    }
}

// A setup may leave its work to a child (a bootstrapper, an uninstaller that removes through a
// copy of itself), whatever code it ends with: its children are followed until they all
// ended, whatever the machine shows meanwhile (a child may still take the work back). `known`
// holds the setup and the processes seen below it while it ran; those that a child started
// through a process that ended before anyone looked are found too.
void FollowSetup(zu::process::Tree& known) {
    for (;;) {
        std::vector<platform::unique_handle> running = zu::process::RunningDescendants(known, 60);
        if (running.empty()) {
            return;
        }
        std::vector<HANDLE> handles;
        for (const auto& process : running) {
            handles.push_back(process.get());
        }
        Log(L"waiting for " + std::to_wstring(handles.size()) + L" child processes");
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, 100);
    }
}

// Exit codes of a setup that installed: 0, and a restart pending (3010) or started (1641).
bool Installed(DWORD code) {
    return code == 0 || code == ERROR_SUCCESS_REBOOT_REQUIRED ||
           code == ERROR_SUCCESS_REBOOT_INITIATED;
}

void Run(Command command) {
    Reply(command, 2);
    platform::unique_handle process;
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> guard(g_startLock);
        const std::wstring mark =
            std::to_wstring(static_cast<long>(reinterpret_cast<INT_PTR>(command.window)));
        SetEnvironmentVariableW(kHandOverVariable, mark.c_str());
        SetEnvironmentVariableW(kVersionVariable, std::to_wstring(command.softverid).c_str());
        SetEnvironmentVariableW(kProgramVariable, command.softwareid != 0
                                                      ? std::to_wstring(command.softwareid).c_str()
                                                      : nullptr);
        // A setup marked to run as administrator is started with "runas", as the main program
        // does when it runs one itself.
        process = zu::process::StartSetup(command.cmdline, 0);
        error = GetLastError();
        SetEnvironmentVariableW(kHandOverVariable, nullptr);
        SetEnvironmentVariableW(kVersionVariable, nullptr);
        SetEnvironmentVariableW(kProgramVariable, nullptr);
    }
    if (!process) {
        Log(L"cannot start, error " + std::to_wstring(error));
        Reply(command, 4);
        return;
    }
    // The processes below the setup are looked for while it runs: a child that starts the one
    // doing the work and ends at once still leads to it.
    zu::process::Tree known(process.get());
    do {
        zu::process::RunningDescendants(known, 60);
    } while (WaitForSingleObject(process.get(), 100) == WAIT_TIMEOUT);
    DWORD code = 1;
    GetExitCodeProcess(process.get(), &code);
    Log(L"exit code " + std::to_wstring(code) +
        (code != 0 && Installed(code) ? L" (restart pending)" : L""));
    // A failing code is the setup's word too: a child may still do the work.
    FollowSetup(known);
    Reply(command, Installed(code) ? 3 : 4);
}

class Helper {
  public:
    ~Helper() {
        for (const std::unique_ptr<Worker>& worker : workers_) {
            worker->thread.join();
        }
    }

    void Handle(const std::wstring& line, const std::wstring& source) {
        Log(L"received (" + source + L"): " + line);
        Command command;
        if (!ParseCommand(line, command)) {
            Log(L"not a command");
            return;
        }
        Log(L"displayname: " + command.name);
        Log(L"cmdline: " + command.cmdline);
        Reap();
        ++running_;
        auto worker = std::make_unique<Worker>();
        Worker* self = worker.get();
        worker->thread = std::thread([this, command, self] {
            Run(command);
            --running_;
            self->done = true;
        });
        workers_.push_back(std::move(worker));
        lastWork_ = GetTickCount();
    }

    // Joins the workers whose command ended: each one kept holds its thread's stack.
    void Reap() {
        std::erase_if(workers_, [](const std::unique_ptr<Worker>& worker) {
            if (!worker->done) {
                return false;
            }
            worker->thread.join();
            return true;
        });
    }

    void HandleFile(WPARAM tick) {
        wchar_t folder[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH, folder);
        const std::wstring path =
            std::wstring(folder) + std::to_wstring(static_cast<long>(tick)) + L".tmp";
        platform::unique_file file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            Log(L"no command file " + path);
            return;
        }
        std::string bytes(kMaxCommandFile, '\0');
        DWORD read = 0;
        if (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) {
            Log(L"cannot read " + path);
            return;
        }
        bytes.resize(read);
        Handle(FromAnsi(bytes), L"file " + path);
    }

    bool Idle(DWORD idleMs) const { return running_ == 0 && GetTickCount() - lastWork_ >= idleMs; }

  private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<int> running_{0};
    DWORD lastWork_ = GetTickCount();
};

Helper* g_helper = nullptr;

// A command from a command line, this copy's or one a second copy forwarded.
void HandleLine(const std::wstring& line, const std::wstring& source) {
    // The first switch names the command: text further on (a display name) changes nothing.
    const std::wstring_view operation = L"-operatetype:";
    const std::wstring_view patch = L"-operatetype:installbugfix ";
    const std::size_t at = line.find(operation);
    if (at == std::wstring::npos) {
        return;
    }
    if (line.compare(at, patch.size(), patch) == 0) {
        Log(L"received (" + source + L"): " + line);
        bugfix::HandleCommandLine(line);
    } else {
        g_helper->Handle(line, source);
    }
}

// A second copy hands its command to the running one, once that one's window shows; false
// when it did not show in time or did not take the command.
bool Forward(const std::wstring& line) {
    HWND window = nullptr;
    const DWORD begin = GetTickCount();
    while ((window = FindWindowW(kClassName, kTitle)) == nullptr) {
        if (GetTickCount() - begin >= kForwardWaitMs) {
            return false;
        }
        Sleep(20);
    }
    std::string bytes;
    zu::text::utf16_to_ansi(line.c_str(), line.size(), bytes);
    COPYDATASTRUCT data{};
    data.dwData = kForwardedCommand;
    data.cbData = static_cast<DWORD>(bytes.size());
    data.lpData = bytes.data();
    DWORD_PTR taken = 0;
    return SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_BLOCK,
                               kForwardWaitMs, &taken) != 0 &&
           taken == 1;
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kCommandFileMessage) {
        g_helper->HandleFile(wParam);
        return 0;
    }
    if (message == WM_COPYDATA) {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (data != nullptr && data->lpData != nullptr) {
            const std::wstring text =
                FromAnsi(std::string(static_cast<const char*>(data->lpData), data->cbData));
            if (data->dwData == kForwardedCommand) {
                HandleLine(text, L"forwarded");
                return 1;
            }
            Log(L"received (hand-over): " + text);
            // 1: taken; the sender starts a new copy for a patch this one did not take.
            return bugfix::HandleHandOver(text) ? 1 : 0;
        }
        return 0;
    }
    if (message == kEndMessage) {
        Log(L"end of the run");
        bugfix::EndRun();
        return 0;
    }
    if (message == WM_TIMER && wParam == kIdleTimer) {
        g_helper->Reap();
        // The end of a patch run ends the program as soon as nothing else runs.
        const DWORD idleMs = bugfix::RunEnded() ? 0 : IdleMs();
        if (g_helper->Idle(idleMs) && bugfix::Idle()) {
            PostQuitMessage(0);
        }
        return 0;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

int main() {
    const std::wstring line = GetCommandLineW();
    // A second copy forwards its command to the running one; when that one ended meanwhile,
    // this copy becomes the helper.
    platform::unique_handle mutex;
    for (int attempt = 0;; ++attempt) {
        mutex.reset(CreateMutexW(nullptr, FALSE, kMutexName));
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
        mutex.reset();
        Log(L"already running: " + line);
        if (line.find(L"-operatetype:") == std::wstring::npos) {
            return 0;
        }
        if (Forward(line)) {
            Log(L"forwarded");
            return 0;
        }
        if (attempt + 1 >= kForwardAttempts) {
            Log(L"not forwarded");
            return 1;
        }
    }
    Helper helper;
    g_helper = &helper;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &WindowProc;
    windowClass.lpszClassName = kClassName;
    RegisterClassExW(&windowClass);
    const HWND window = CreateWindowExW(0, kClassName, kTitle, WS_OVERLAPPEDWINDOW, 0, 0, 0, 0,
                                        nullptr, nullptr, nullptr, nullptr);
    if (window == nullptr) {
        Log(L"no window");
        return 1;
    }
    SetTimer(window, kIdleTimer, 100, nullptr);
    Log(L"start");
    HandleLine(line, L"command line");
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        DispatchMessageW(&msg);
    }
    // The window goes first: nobody hands a command to a copy that no longer reads them. One
    // handed over before it went is still run; then the next copy may start.
    DestroyWindow(window);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == kCommandFileMessage) {
            helper.HandleFile(msg.wParam);
        }
    }
    mutex.reset();
    bugfix::EndRun();
    bugfix::Join();
    Log(L"end");
    return 0;
}
