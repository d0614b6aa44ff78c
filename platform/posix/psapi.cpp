// Process status helpers: the program file of a process opened by handle.
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/posix/internal/handles.h"
#include "platform/posix/internal/process.h"
#include "platform/process.h"
#include "platform/psapi.h"

using namespace platform::detail;

// Only the main program file of a process can be named: it is read from the /proc/<pid>/exe link,
// and any non-null module handle is refused.
extern "C" DWORD WINAPI GetModuleFileNameExW(HANDLE hProcess, HMODULE hModule, LPWSTR lpFilename,
                                             DWORD nSize) {
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (hModule != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);  // other modules of another process are not listed
        return 0;
    }
    pid_t pid = 0;
    if (hProcess == GetCurrentProcess()) {
        pid = getpid();
    } else {
        auto process = LookupHandleAs<ProcessObject>(hProcess);
        if (!process) {
            return 0;
        }
        pid = process->pid;
    }
    char target[4096];
    // readlink does not terminate its result, so at most sizeof target - 1 bytes are read, which
    // leaves room for the NUL written below.
    const ssize_t n =
        readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    target[n] = 0;
    const std::wstring path = platform::FromHostPath(target);
    if (path.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    // Copies at most nSize - 1 characters and always terminates. For a 10-character path and nSize
    // 5, four characters are copied, 4 is returned and the last error becomes
    // ERROR_INSUFFICIENT_BUFFER.
    const DWORD copied = path.size() < nSize ? static_cast<DWORD>(path.size()) : nSize - 1;
    std::wmemcpy(lpFilename, path.c_str(), copied);
    lpFilename[copied] = 0;
    if (copied < path.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
    }
    return copied;
}

// Takes the full path from GetModuleFileNameExW, keeps the part after the last '/' or '\\', and
// truncates to nSize - 1 characters without setting ERROR_INSUFFICIENT_BUFFER.
extern "C" DWORD WINAPI GetModuleBaseNameW(HANDLE hProcess, HMODULE hModule, LPWSTR lpBaseName,
                                           DWORD nSize) {
    if (lpBaseName == nullptr || nSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    wchar_t path[4096];
    const DWORD length = GetModuleFileNameExW(hProcess, hModule, path, 4096);
    if (length == 0) {
        return 0;
    }
    const std::wstring full(path, length);
    const std::size_t slash = full.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? full : full.substr(slash + 1);
    const DWORD copied = name.size() < nSize ? static_cast<DWORD>(name.size()) : nSize - 1;
    std::wmemcpy(lpBaseName, name.c_str(), copied);
    lpBaseName[copied] = 0;
    return copied;
}
