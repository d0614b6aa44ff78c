// Pelinor.dll: the installer's plug-in with three operations for the installer script: whether
// the main program runs, ending a process by its file name, and starting a program as the
// logged-on user at medium integrity. Called by the installer on its one thread.
#include <memory>
#include <string>

#include "installer/pelinor/plugin_stack.h"
#include "platform/unique_handle.h"
#include "platform/win32.h"

#define PELINOR_API extern "C" __attribute__((visibility("default")))

namespace {

// The main program's single-instance mutex.
constexpr wchar_t kMainMutexName[] = L"{B0771D4E-6E0C-40b4-B5A2-AE097CF4CF22}";
constexpr char kMediumIntegritySid[] = "S-1-16-8192";
constexpr DWORD kMutexQueryState = 0x0001;

struct local_memory_traits {
    using pointer = void*;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer memory) noexcept { LocalFree(memory); }
};
using unique_local = platform::unique_any<local_memory_traits>;

// A zero-filled buffer of the installer's string size.
std::unique_ptr<char[]> StringBuffer() {
    const int size = PluginStringSize();
    return std::make_unique<char[]>(static_cast<std::size_t>(size > 0 ? size : 1));
}

// Lower case in the ANSI code page.
std::string Lower(const char* text) {
    std::string lower(text);
    CharLowerBuffA(lower.data(), static_cast<DWORD>(lower.size()));
    return lower;
}

// Ends the first process (in snapshot order) whose executable file name equals `name`, ignoring
// case. The name is the file name only, so a path never matches.
bool EndFirstProcessNamed(const char* name) {
    platform::unique_file snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return false;
    }
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    if (!Process32First(snapshot.get(), &entry)) {
        return false;
    }
    const std::string wanted = Lower(name);
    do {
        if (Lower(entry.szExeFile) != wanted) {
            continue;
        }
        // The first match only, whether or not it can be ended.
        platform::unique_handle process(OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
        return process && TerminateProcess(process.get(), 0);
    } while (Process32Next(snapshot.get(), &entry));
    return false;
}

// A primary copy of the caller's token labelled medium integrity; empty when a step fails.
platform::unique_handle MediumIntegrityToken() {
    constexpr DWORD kAccess =
        TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT;
    platform::unique_handle caller;
    if (!OpenThreadToken(GetCurrentThread(), kAccess, TRUE, caller.put()) &&
        !OpenProcessToken(GetCurrentProcess(), kAccess, caller.put())) {
        return {};
    }
    platform::unique_handle primary;
    if (!DuplicateTokenEx(caller.get(), MAXIMUM_ALLOWED, nullptr, SecurityAnonymous, TokenPrimary,
                          primary.put())) {
        return {};
    }
    unique_local sid;
    if (!ConvertStringSidToSidA(kMediumIntegritySid, sid.put())) {
        return {};
    }
    TOKEN_MANDATORY_LABEL label{};
    label.Label.Sid = sid.get();
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    if (!SetTokenInformation(primary.get(), TokenIntegrityLevel, &label,
                             sizeof(label) + GetLengthSid(sid.get()))) {
        return {};
    }
    return primary;
}

bool HasIntegrityLevels() {
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    return GetVersionExW(&version) && version.dwMajorVersion >= 6;
}

bool Start(const platform::unique_handle& token, std::string commandLine) {
    STARTUPINFOA startup{};
    GetStartupInfoA(&startup);
    PROCESS_INFORMATION info{};
    const BOOL started =
        token
            ? CreateProcessAsUserA(token.get(), nullptr, commandLine.data(), nullptr, nullptr,
                                   FALSE, NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &info)
            : CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                             NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &info);
    if (!started) {
        return false;
    }
    platform::unique_handle process(info.hProcess);
    platform::unique_handle thread(info.hThread);
    return true;
}

}  // namespace

// Pushes "1" when the main program's single-instance mutex exists, else "0".
PELINOR_API void IsSoftwareRunning(HWND, int stringSize, char* variables,
                                   PluginStackEntry** stackTop) {
    PluginBegin(stringSize, variables, stackTop);
    platform::unique_handle mutex(OpenMutexW(kMutexQueryState, FALSE, kMainMutexName));
    PluginPushInt(mutex ? 1 : 0);
}

// Pops a file name and ends the first process of that name: pushes "1" when one was ended,
// "0" otherwise, nothing when the stack was empty.
PELINOR_API void KillProcess(HWND, int stringSize, char* variables, PluginStackEntry** stackTop) {
    PluginBegin(stringSize, variables, stackTop);
    auto name = StringBuffer();
    if (PluginPopString(name.get()) != 0) {
        return;
    }
    PluginPushInt(EndFirstProcessNamed(name.get()) ? 1 : 0);
}

// Pops a program path and its parameters and starts the program at medium integrity. Where a
// token step fails on a Windows with integrity levels nothing starts (the program would run
// with the installer's elevated rights); below version 6 it starts normally.
PELINOR_API void StartAsUser(HWND, int stringSize, char* variables, PluginStackEntry** stackTop) {
    PluginBegin(stringSize, variables, stackTop);
    auto path = StringBuffer();
    if (PluginPopString(path.get()) != 0) {
        return;
    }
    auto parameters = StringBuffer();
    PluginPopString(parameters.get());

    // A path with blanks would otherwise start whatever its first word names.
    std::string commandLine = path.get();
    if (commandLine.empty() || commandLine.front() != '"') {
        commandLine = "\"" + commandLine + "\"";
    }
    commandLine += " ";
    commandLine += parameters.get();

    const platform::unique_handle token = MediumIntegrityToken();
    if (!token && HasIntegrityLevels()) {
        OutputDebugStringA(
            ("Pelinor: no medium-integrity token; not starting " + commandLine).c_str());
        return;
    }
    if (!Start(token, commandLine)) {
        OutputDebugStringA(("Pelinor: could not start " + commandLine).c_str());
    }
}
