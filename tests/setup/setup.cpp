// A setup program of the install tests: installs itself as the program file of one catalogue
// version (with its uninstall entry), or removes both; switches make it slow, failing,
// restart-asking, self-deleting or leave its work to a child.
//   /gate:<name>   first writes C:\Gates\<name>.running (holding its process id and a line
//                  end), then waits for C:\Gates\<name>
//   /child         starts a copy of itself with the other switches and exits 0 at once (with
//                  /exit:<n>, n)
//   /middle        starts a middle process and exits 0 a second later; the middle starts a copy
//                  of the setup with the other switches and ends at once (before the exit checks
//                  of a sanitizer build), so that it lives between two looks of a follower
//   /hostmiddle    starts a middle process (a shell) with the host's posix_spawn, not through
//                  the platform, waits for it and exits 0 (with /exit:<n>, n); the middle starts
//                  a copy of the setup with the other switches in the background and ends at once;
//                  with /after:<g>, the setup ends once that copy waits at gate <g>
//   /fail          installs nothing and exits 1603
//   /break         removes the program file and the uninstall entry, then exits 1603 (a repair
//                  that failed half-way)
//   /code:<n>      installs and ends with ExitProcess(n)
//   /selfdelete    deletes its own file before it ends
//   /uninstall     removes the program file and the uninstall entry
//   /restore:<g>   with /uninstall: then waits at gate <g> and installs again, exiting 0 (an
//                  uninstall whose work is taken back)
//   /rollback:<g>  installs, waits at gate <g>, then removes both and exits 1603 (a setup that
//                  rolls back)
//   /launch:<g>    installs, then starts the installed program with "/run /gate:<g>"
//   /run           the installed program: waits at its gate and ends with 0, changing nothing
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace {

const std::wstring kUninstallKey =
    std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + SETUP_NAME;

std::wstring Folder(const std::wstring& path) {
    return path.substr(0, path.find_last_of(L'\\'));
}

std::wstring Self() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return self;
}

// The value of "/<name>:" in the command line, or "" when absent.
std::wstring Switch(const std::wstring& line, const std::wstring& name) {
    const std::size_t at = line.find(L"/" + name + L":");
    if (at == std::wstring::npos) {
        return L"";
    }
    const std::size_t start = at + name.size() + 2;
    return line.substr(start, line.find(L' ', start) - start);
}

bool SetText(HKEY key, const wchar_t* name, const std::wstring& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
}

void Gate(const std::wstring& name) {
    CreateDirectoryW(L"C:\\Gates", nullptr);
    const std::wstring gate = L"C:\\Gates\\" + name;
    platform::unique_file running(CreateFileW((gate + L".running").c_str(), GENERIC_WRITE, 0,
                                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                              nullptr));
    // The process id, so that the test can tell when the process waiting here has ended.
    const std::string id = std::to_string(GetCurrentProcessId()) + "\n";
    DWORD written = 0;
    WriteFile(running.get(), id.data(), static_cast<DWORD>(id.size()), &written, nullptr);
    running.reset();
    for (int waited = 0; waited < 120000 && !PathFileExistsW(gate.c_str()); waited += 20) {
        Sleep(20);
    }
}

bool Install() {
    const std::wstring target = SETUP_FILE;
    platform::unique_hkey key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, key.put(), nullptr) != ERROR_SUCCESS ||
        !SetText(key.get(), L"DisplayName", SETUP_NAME) ||
        !SetText(key.get(), L"DisplayVersion", SETUP_VERSION) ||
        !SetText(key.get(), L"UninstallString", L"\"" + target + L"\" /uninstall")) {
        return false;
    }
    SHCreateDirectoryExW(nullptr, Folder(target).c_str(), nullptr);
    const std::wstring part = target + L".part";
    return CopyFileW(Self().c_str(), part.c_str(), FALSE) &&
           MoveFileExW(part.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
}

bool Remove() {
    DeleteFileW(SETUP_FILE);
    const LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kUninstallKey.c_str());
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

// Starts the installed program, which runs on until its gate opens.
bool Launch(const std::wstring& gate) {
    std::wstring line = L"\"" + std::wstring(SETUP_FILE) + L"\" /run /gate:" + gate;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

// Starts the setup's line without the switch `name`; false when it cannot start.
bool StartWithout(const std::wstring& line, const std::wstring& name, const std::wstring& add) {
    std::wstring rest = line;
    rest.erase(rest.find(name), name.size());
    rest += add;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, rest.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

// Starts a copy of the setup through a middle that the host's own call starts (a shell, not a
// program of this platform): the switches of `line` (after the program), `name` left out. The
// middle starts the copy in the background and ends at once; it is waited for. False when it
// cannot start.
bool StartBehindHostMiddle(const std::wstring& line, const std::wstring& name) {
    char program[PATH_MAX] = {};
    if (readlink("/proc/self/exe", program, sizeof program - 1) <= 0) {
        return false;
    }
    std::wstring rest = line.substr(line.find(L" /"));
    rest.erase(rest.find(name), name.size());
    std::vector<std::string> args = {"sh", "-c", "\"$0\" \"$@\" &", program};
    for (std::size_t at = 0; at < rest.size();) {
        const std::size_t end = std::min(rest.find(L' ', at), rest.size());
        if (end > at) {
            const std::wstring arg = rest.substr(at, end - at);
            args.emplace_back(arg.begin(), arg.end());  // the switches are ASCII
        }
        at = end + 1;
    }
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t middle = 0;
    if (posix_spawn(&middle, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    return waitpid(middle, &status, 0) == middle;
}

}  // namespace

int main() {
    const std::wstring line = GetCommandLineW();
    if (line.find(L" /midway") != std::wstring::npos) {
        const bool started = StartWithout(line, L" /midway", L"");
        TerminateProcess(GetCurrentProcess(), started ? 0 : 4);
    }
    if (line.find(L" /hostmiddle") != std::wstring::npos) {
        if (!StartBehindHostMiddle(line, L" /hostmiddle")) {
            return 4;
        }
        if (const std::wstring gate = Switch(line, L"after"); !gate.empty()) {
            const std::wstring running = L"C:\\Gates\\" + gate + L".running";
            for (int waited = 0; waited < 120000 && !PathFileExistsW(running.c_str());
                 waited += 20) {
                Sleep(20);
            }
        }
        return static_cast<int>(std::wcstoul(Switch(line, L"exit").c_str(), nullptr, 10));
    }
    if (line.find(L" /child") != std::wstring::npos) {
        if (!StartWithout(line, L" /child", L"")) {
            return 4;
        }
        return static_cast<int>(std::wcstoul(Switch(line, L"exit").c_str(), nullptr, 10));
    }
    if (line.find(L" /middle") != std::wstring::npos) {
        if (!StartWithout(line, L" /middle", L" /midway")) {
            return 4;
        }
        Sleep(1000);
        return 0;
    }
    if (const std::wstring gate = Switch(line, L"gate"); !gate.empty()) {
        Gate(gate);
    }
    if (line.find(L" /run") != std::wstring::npos) {
        return 0;
    }
    DWORD code = 0;
    if (line.find(L" /fail") != std::wstring::npos) {
        code = 1603;
    } else if (line.find(L" /break") != std::wstring::npos) {
        Remove();
        code = 1603;
    } else if (line.find(L" /uninstall") != std::wstring::npos) {
        code = Remove() ? 0 : 3;
        if (const std::wstring gate = Switch(line, L"restore"); !gate.empty()) {
            Gate(gate);
            code = Install() ? 0 : 2;
        }
    } else if (const std::wstring gate = Switch(line, L"rollback"); !gate.empty()) {
        Install();
        Gate(gate);
        Remove();
        code = 1603;
    } else if (const std::wstring gate = Switch(line, L"launch"); !gate.empty()) {
        code = Install() && Launch(gate) ? 0 : 2;
    } else {
        code = Install()
                   ? static_cast<DWORD>(std::wcstoul(Switch(line, L"code").c_str(), nullptr, 10))
                   : 2;
    }
    if (line.find(L" /selfdelete") != std::wstring::npos) {
        DeleteFileW(Self().c_str());
    }
    ExitProcess(code);
}
