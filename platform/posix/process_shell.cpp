// The process snapshot (CreateToolhelp32Snapshot) and ShellExecuteW / ShellExecuteExW.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cwctype>
#include <sstream>

#include "platform/machine.h"
#include "platform/posix/internal/host_process.h"
#include "platform/posix/internal/spawn.h"
#include "platform/process.h"
#include "platform/utf.h"

namespace platform::detail {
namespace {

// Entries are filled once when the snapshot is created, so later process changes are not
// reflected. next is the read cursor, reset by Process32FirstW.
class SnapshotObject : public Object {
  public:
    std::vector<PROCESSENTRY32W> entries;
    std::size_t next = 0;
};

// Reads one process's entry from /proc; false when it went away meanwhile, or when it is a
// process of the layer on another machine (another machine folder): as on Windows, a snapshot
// lists the processes of its own machine, so that nothing here reaches another machine's.
bool ReadProcess(pid_t pid, const FolderIdentity& machine, PROCESSENTRY32W& entry) {
    HostProcess process;
    if (!ReadHostProcess(pid, process)) {
        return false;
    }
    std::string name = process.name;
    // Held as long so it can be compared with, and replaced by, a creator id taken from the
    // environment.
    long parent = process.parent;
    const long threads = process.threads;

    // The executable's full base name; the 15-character command name only when the link
    // cannot be read (kernel threads, other users' processes).
    char target[PATH_MAX];
    // readlink does not terminate its output, so n is used as the length below.
    const ssize_t n =
        readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string path(target, static_cast<std::size_t>(n));
        // The host appends " (deleted)" to the link of an executable whose file was removed. For
        // example, "/usr/bin/app (deleted)" yields "app".
        const std::string deleted = " (deleted)";
        if (path.size() > deleted.size() &&
            path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
            path.resize(path.size() - deleted.size());
        }
        // When there is no slash, rfind returns npos and npos + 1 wraps to 0, so the whole path is
        // used.
        name = path.substr(path.rfind('/') + 1);
    }

    // Windows keeps the creator's id after the creator ended; the host hands the orphan to
    // another parent, so the creator named last in the chain the layer gives each process is
    // used instead, unless that very process (its id and its start time) still runs: an id the
    // host gave again to another process is no sign that the creator runs.
    const std::string prefix = std::string(kCreatorsVariable) + "=";
    MachineOfProcess ofMachine;
    // Every variable is fed to ofMachine, and the callback always returns true, so the whole
    // environment is read before the machine test.
    ForEachEnvironmentEntry(pid, [&](std::string_view variable) {
        ofMachine.See(variable);
        if (variable.starts_with(prefix)) {
            const auto chain = ParseCreatorChain(std::string(variable.substr(prefix.size())));
            if (!chain.empty()) {
                const ProcessIdentity& creator = chain.back();
                // For example, the chain "100.5,200.7" names creator 200 started at 7. If the host
                // parent differs and process 200 with start time 7 no longer runs, the reported
                // parent becomes 200.
                if (static_cast<long>(creator.id) != parent && !IsProcessRunning(creator)) {
                    parent = static_cast<long>(creator.id);
                }
            }
        }
        return true;
    });
    // Runs only after the environment is read, because the machine settings come from it.
    if (!ofMachine.Of(pid, machine)) {
        return false;
    }

    entry = PROCESSENTRY32W{};
    entry.dwSize = sizeof(PROCESSENTRY32W);
    entry.th32ProcessID = static_cast<DWORD>(pid);
    entry.th32ParentProcessID = static_cast<DWORD>(parent);
    entry.cntThreads = static_cast<DWORD>(threads);
    entry.pcPriClassBase = 8;
    std::wstring wide = Utf8ToWide(name);
    // Truncates to MAX_PATH - 1 characters so the zeroed last element remains the terminator.
    wide.resize(std::min<std::size_t>(wide.size(), MAX_PATH - 1));
    std::wcsncpy(entry.szExeFile, wide.c_str(), MAX_PATH - 1);
    return true;
}

BOOL SnapshotEntry(HANDLE hSnapshot, LPPROCESSENTRY32W lppe, bool first) {
    auto snapshot = LookupHandleAs<SnapshotObject>(hSnapshot);
    if (!snapshot) {
        return FALSE;
    }
    // dwSize must cover the whole structure, because the full entry, including dwSize, is copied
    // over it.
    if (lppe == nullptr || lppe->dwSize < sizeof(PROCESSENTRY32W)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    if (first) {
        snapshot->next = 0;
    }
    // next stays at the end, so further Process32NextW calls keep failing until Process32FirstW
    // resets it.
    if (snapshot->next >= snapshot->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *lppe = snapshot->entries[snapshot->next++];
    return TRUE;
}

// ShellExecute

bool IsUrl(const std::wstring& text) {
    const std::size_t colon = text.find(L':');
    if (colon == std::wstring::npos || colon < 2) {
        return false;  // "C:\..." is a path
    }
    for (std::size_t i = 0; i < colon; ++i) {
        const wchar_t c = text[i];
        if (!(std::iswalnum(static_cast<wint_t>(c)) || c == L'+' || c == L'-' || c == L'.')) {
            return false;
        }
    }
    return std::iswalpha(static_cast<wint_t>(text[0])) != 0;
}

std::wstring Lower(std::wstring text) {
    for (auto& c : text) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return text;
}

struct ShellResult {
    // code is handed back as the HINSTANCE. process is kept so ShellExecuteExW can return a handle
    // to it.
    int code = 0;  // > 32 on success, an SE_ERR_ value otherwise
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<ProcessObject> process;
};

ShellResult Failure(int code, DWORD error) {
    ShellResult result;
    result.code = code;
    result.error = error;
    return result;
}

// Hands a document, folder or URL to the desktop's opener.
ShellResult OpenWithDesktop(const std::string& target) {
    // Searches PATH in order for an executable xdg-open and skips empty segments. Without one, the
    // call fails as "no association".
    std::string opener;
    if (const char* path = std::getenv("PATH")) {
        std::istringstream folders(path);
        std::string folder;
        while (std::getline(folders, folder, ':')) {
            if (!folder.empty() && access((folder + "/xdg-open").c_str(), X_OK) == 0) {
                opener = folder + "/xdg-open";
                break;
            }
        }
    }
    if (opener.empty()) {
        return Failure(SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
    }
    ShellResult result;
    result.process = SpawnChild(opener, {"xdg-open", target}, HostEnvironment(), std::string());
    if (!result.process) {
        return Failure(SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
    }
    // Any value above 32 reports success to ShellExecute callers.
    result.code = 42;
    return result;
}

ShellResult RunProgram(const std::wstring& windowsPath, LPCWSTR parameters, LPCWSTR directory) {
    // The program path is quoted so spaces stay within one argument. Parameters are appended
    // verbatim.
    std::wstring commandLine = L"\"" + windowsPath + L"\"";
    if (parameters != nullptr && parameters[0] != L'\0') {
        commandLine += L" ";
        commandLine += parameters;
    }
    PROCESS_INFORMATION info{};
    if (!StartProcess(windowsPath.c_str(), commandLine, nullptr, false, directory, &info)) {
        const DWORD error = GetLastError();
        // Access-denied, file-not-found and directory errors map to their SE_ERR_ codes.
        return Failure(error == ERROR_ACCESS_DENIED    ? SE_ERR_ACCESSDENIED
                       : error == ERROR_FILE_NOT_FOUND ? SE_ERR_FNF
                       : error == ERROR_DIRECTORY      ? SE_ERR_PNF
                                                       : ERROR_BAD_FORMAT,
                       error);
    }
    ShellResult result;
    // The object stays alive through the shared pointer. Both handle-table entries are removed,
    // and ShellExecuteExW adds a fresh handle only when one is asked for.
    result.process = std::dynamic_pointer_cast<ProcessObject>(LookupHandle(info.hProcess));
    RemoveHandle(info.hProcess);
    RemoveHandle(info.hThread);
    result.code = 42;
    return result;
}

// The extension is taken after the last separator. With no extension, the host's execute
// permission decides. Otherwise only ".exe" and ".com" count, case-insensitively: "C:\run.EXE" is
// a program, while "notes.txt" goes to the desktop opener.
bool IsProgram(const std::string& host, const std::wstring& windowsPath) {
    const std::size_t slash = windowsPath.find_last_of(L"\\/");
    const std::size_t dot = windowsPath.rfind(L'.');
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) {
        return access(host.c_str(), X_OK) == 0;  // a host program without an extension
    }
    const std::wstring ext = Lower(windowsPath.substr(dot));
    return ext == L".exe" || ext == L".com";
}

ShellResult ShellOpen(LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory) {
    // A null or empty verb means open. "runas" and "explore" are handled the same way as "open".
    const std::wstring action = Lower(verb ? verb : L"");
    if (!action.empty() && action != L"open" && action != L"runas" && action != L"explore") {
        return Failure(SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
    }
    if (file == nullptr || file[0] == L'\0') {
        return Failure(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
    }
    std::wstring target(file);
    if (IsUrl(target)) {
        return OpenWithDesktop(WideToUtf8(target));
    }
    std::wstring windowsPath = target;
    // A path is relative when it has no drive letter and no leading slash or backslash. Only then
    // is it joined to directory.
    const bool relative =
        !(target.size() >= 2 && target[1] == L':') && target[0] != L'\\' && target[0] != L'/';
    if (relative && directory != nullptr && directory[0] != L'\0') {
        windowsPath = std::wstring(directory) + L"\\" + target;
    }
    std::string host;
    struct stat st;
    // An existing path decides the route: a folder goes to the opener, a program is run, and
    // anything else is opened as a document.
    if (ToHostPath(windowsPath.c_str(), host) && stat(host.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return OpenWithDesktop(host);
        }
        if (IsProgram(host, windowsPath)) {
            return RunProgram(FromHostPath(host), parameters, directory);
        }
        return OpenWithDesktop(host);
    }
    // The original target, not the joined path, is looked up as a program.
    if (FindProgramFile(target, host)) {
        return RunProgram(FromHostPath(host), parameters, directory);
    }
    std::string parent;
    const std::size_t slash = windowsPath.find_last_of(L"\\/");
    // When the containing folder is missing, for example "C:\nope\a.txt" with no "C:\nope", the
    // result is path-not-found. Otherwise it is file-not-found.
    if (slash != std::wstring::npos && (!ToHostPath(windowsPath.substr(0, slash).c_str(), parent) ||
                                        stat(parent.c_str(), &st) != 0)) {
        return Failure(SE_ERR_PNF, ERROR_PATH_NOT_FOUND);
    }
    return Failure(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

extern "C" HANDLE WINAPI CreateToolhelp32Snapshot(DWORD dwFlags, DWORD) {
    // Only TH32CS_SNAPPROCESS fills the snapshot. Other flags give an empty one, and the second
    // argument is ignored.
    auto snapshot = std::make_shared<SnapshotObject>();
    if (dwFlags & TH32CS_SNAPPROCESS) {
        const FolderIdentity machine = IdentityOfFolder(platform::MachineFolder());
        if (DIR* proc = opendir("/proc")) {
            // cppcheck-suppress readdirCalled ; one stream per call, and readdir_r is deprecated
            while (dirent* item = readdir(proc)) {
                if (!std::isdigit(static_cast<unsigned char>(item->d_name[0]))) {
                    continue;
                }
                PROCESSENTRY32W entry;
                // Processes that vanish, or that belong to another machine folder, are left out.
                if (ReadProcess(static_cast<pid_t>(std::atol(item->d_name)), machine, entry)) {
                    snapshot->entries.push_back(entry);
                }
            }
            closedir(proc);
        }
    }
    return AddHandle(snapshot);
}

extern "C" BOOL WINAPI Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
    return SnapshotEntry(hSnapshot, lppe, true);
}

extern "C" BOOL WINAPI Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) {
    return SnapshotEntry(hSnapshot, lppe, false);
}

extern "C" HINSTANCE WINAPI ShellExecuteW(HWND, LPCWSTR lpOperation, LPCWSTR lpFile,
                                          LPCWSTR lpParameters, LPCWSTR lpDirectory, INT) {
    ShellResult result = ShellOpen(lpOperation, lpFile, lpParameters, lpDirectory);
    // Last-error is set only on failure. The code itself is returned cast to HINSTANCE.
    if (result.code <= 32) {
        SetLastError(result.error);
    }
    return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(result.code));
}

extern "C" BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo) {
    // cbSize must equal the structure size exactly.
    if (pExecInfo == nullptr || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ShellResult result = ShellOpen(pExecInfo->lpVerb, pExecInfo->lpFile, pExecInfo->lpParameters,
                                   pExecInfo->lpDirectory);
    pExecInfo->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(result.code));
    // Cleared first so that a failure never leaves a stale handle.
    pExecInfo->hProcess = nullptr;
    if (result.code <= 32) {
        SetLastError(result.error);
        return FALSE;
    }
    // For documents, folders and URLs the handle is to the xdg-open child, not the application it
    // starts.
    if ((pExecInfo->fMask & SEE_MASK_NOCLOSEPROCESS) && result.process) {
        pExecInfo->hProcess = AddHandle(result.process);
    }
    return TRUE;
}
