// Process exports: finding the browser, its tab processes and the mini downloader, and ending
// them. Kill loops give up after kKillRounds rounds, so a process that cannot be ended does not
// hold the caller forever.
#include <set>
#include <string>

#include "platform/scoped_lock.h"
#include "tools/halvex.h"
#include "tools/halvex_names.h"

namespace halvex {
namespace {

// Tab page windows already found not to belong to the browser; only grows. Function-local
// objects, so unloading the library frees them.
platform::critical_section_object& examined_lock() {
    // Guards examined_tabs; held only while the set is read or changed.
    static platform::critical_section_object lock;
    return lock;
}
std::set<HWND>& examined_tabs() {
    static std::set<HWND> tabs;
    return tabs;
}

// The program path of a process, or empty.
std::wstring program_path(DWORD processId) {
    // GetModuleFileNameExW needs both query and VM-read access; a process that cannot be opened
    // with them yields an empty path.
    platform::unique_handle process(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
    if (!process) {
        return {};
    }
    wchar_t path[MAX_PATH] = {};
    if (GetModuleFileNameExW(process.get(), nullptr, path, MAX_PATH) == 0) {
        return {};
    }
    return path;
}

std::wstring file_name_of(const std::wstring& path) {
    // Empty when the path has no backslash: "C:\\a\\Corvix.exe" gives "Corvix.exe", while a bare
    // "Corvix.exe" gives "".
    const std::size_t slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(slash + 1);
}

// Terminates a process and waits up to kKillWaitMs for it to end; false when it cannot be
// opened or terminated.
bool terminate_and_wait(DWORD processId) {
    // SYNCHRONIZE is what lets the wait below work. The result is true once termination is
    // requested, even if the process has not ended when the wait times out.
    platform::unique_handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId));
    if (!process || !TerminateProcess(process.get(), 0)) {
        return false;
    }
    WaitForSingleObject(process.get(), kKillWaitMs);
    return true;
}

// The process of a mini downloader window whose program is the mini downloader; 0 for none.
DWORD find_mini_downloader() {
    HWND window = nullptr;
    // Passing the previous window continues the search among top-level windows with this class and
    // title, so every such dialog is tried in turn.
    while ((window = FindWindowExW(nullptr, window, kMiniDownloaderClass, kMiniDownloaderTitle)) !=
           nullptr) {
        DWORD processId = 0;
        GetWindowThreadProcessId(window, &processId);
        // The program check keeps other dialogs with the same title from being taken for the mini
        // downloader.
        if (processId != 0 &&
            _wcsicmp(file_name_of(program_path(processId)).c_str(), kMiniDownloaderProgram) == 0) {
            return processId;
        }
    }
    return 0;
}

void kill_mini_downloaders() {
    // Each round ends at most one process and searches again; the loop stops when none is found or
    // after kKillRounds rounds.
    for (int round = 0; round < kKillRounds; ++round) {
        const DWORD processId = find_mini_downloader();
        if (processId == 0) {
            break;
        }
        terminate_and_wait(processId);
    }
}

// Marks the browser's open-site file, when there is one, before the browser is ended.
void mark_install_killed(DWORD processId) {
    const std::wstring path = program_path(processId);
    if (path.empty()) {
        return;
    }
    wchar_t folder[MAX_PATH] = {};
    // The folder is zero-filled, so an empty first unit is read as no user-data folder; the file
    // name below is appended to it directly.
    GetCorvixUserDataPathW(path.c_str(), folder, MAX_PATH, FALSE);
    if (folder[0] == 0) {
        return;
    }
    const std::wstring file = std::wstring(folder) + L"CurrentOpeningSite.ini";
    // Only a file that already exists is marked; the profile write would otherwise create it.
    if (_waccess(file.c_str(), 0) == 0) {
        WritePrivateProfileStringW(L"Other", L"IsInstallKilled", L"yes", file.c_str());
    }
}

}  // namespace
}  // namespace halvex

using namespace halvex;

HALVEX_API BOOL GetCorvixMainProcessId(DWORD* processId) {
    // Only the first window of the browser's main class is used; *processId is left untouched when
    // there is none.
    HWND window = FindWindowW(kBrowserMainClass, nullptr);
    if (window == nullptr) {
        return FALSE;
    }
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
    if (processId != nullptr) {
        *processId = id;
    }
    return TRUE;
}

HALVEX_API BOOL IsHwndInCorvixChildProcess(HWND window, DWORD* processId, const wchar_t* program) {
    DWORD id = 0;
    // The id is given back before the program check, so the caller has it even on FALSE.
    GetWindowThreadProcessId(window, &id);
    if (processId != nullptr) {
        *processId = id;
    }
    if (program == nullptr) {
        return FALSE;
    }
    const std::wstring path = program_path(id);
    // An unreadable process yields an empty path and is rejected here.
    if (path.find(L'\\') == std::wstring::npos) {
        return FALSE;
    }
    // Exact, case-sensitive comparison of the file name.
    return file_name_of(path) == program ? TRUE : FALSE;
}

HALVEX_API BOOL GetCorvixChildProcessId(DWORD* processId) {
    HWND window = nullptr;
    // Windows already found not to be the browser's are skipped; the lock is held only around the
    // set, not during the process look-up.
    while ((window = FindWindowExW(nullptr, window, kBrowserTabClass, nullptr)) != nullptr) {
        {
            platform::object_lock guard(examined_lock());
            if (examined_tabs().count(window) != 0) {
                // Leaving the inner block releases the lock before the next window is searched
                // for.
                continue;
            }
        }
        DWORD id = 0;
        if (IsHwndInCorvixChildProcess(window, &id, kBrowserProgram)) {
            if (processId != nullptr) {
                *processId = id;
            }
            return TRUE;
        }
        platform::object_lock guard(examined_lock());
        // A non-browser window is remembered so later calls skip it without opening its process.
        examined_tabs().insert(window);
    }
    return FALSE;
}

HALVEX_API BOOL GetTamsleyProcessId(DWORD* processId) {
    HWND window = FindWindowW(kMiniDownloaderClass, kMiniDownloaderTitle);
    if (window == nullptr) {
        return FALSE;
    }
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
    if (processId != nullptr) {
        *processId = id;
    }
    return TRUE;
}

HALVEX_API void KillTamsleyProcess() {
    kill_mini_downloaders();
}

HALVEX_API BOOL KillProcessByProcessId(DWORD processId) {
    // Unlike terminate_and_wait, no wait for the process to end.
    platform::unique_handle process(OpenProcess(PROCESS_TERMINATE, FALSE, processId));
    if (!process) {
        return FALSE;
    }
    return TerminateProcess(process.get(), 0) ? TRUE : FALSE;
}

HALVEX_API BOOL IsProcessExist(const wchar_t* program) {
    if (program == nullptr) {
        return FALSE;
    }
    platform::unique_handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    // Both a null handle and INVALID_HANDLE_VALUE count as failure.
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (lstrcmpiW(entry.szExeFile, program) == 0 &&
            FindWindowW(kBrowserMainClass, nullptr) != nullptr) {
            return TRUE;
        }
    }
    return FALSE;
}

HALVEX_API void KillProcess(const wchar_t* program) {
    if (program == nullptr) {
        return;
    }
    platform::unique_handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) {
        return;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (lstrcmpiW(entry.szExeFile, program) == 0) {
            // Every process with the name is terminated, one after another.
            KillProcessByProcessId(entry.th32ProcessID);
        }
    }
}

HALVEX_API int KillAllCorvixProcesses() {
    bool browserKilled = false;
    // Up to kKillRounds rounds while any of the three programs is found, as IsProcessExist judges
    // it.
    for (int round = 0; round < kKillRounds &&
                        (IsProcessExist(kBrowserProgram) || IsProcessExist(kBrowserRepairProgram) ||
                         IsProcessExist(kMiniDownloaderProgram));
         ++round) {
        DWORD processId = 0;
        // The main window keeps being found until its process ends, so this repeats; the open-site
        // file is marked before termination, while the process path can still be read.
        for (int i = 0; i < kKillRounds && GetCorvixMainProcessId(&processId); ++i) {
            mark_install_killed(processId);
            if (terminate_and_wait(processId)) {
                browserKilled = true;
            }
        }
        // Then the tab processes, found through their tab page windows, one per pass.
        for (int i = 0; i < kKillRounds && GetCorvixChildProcessId(&processId); ++i) {
            terminate_and_wait(processId);
        }
        kill_mini_downloaders();
        KillProcess(kBrowserRepairProgram);
        // A pause lets ended processes go before the programs are checked again.
        Sleep(kKillWaitMs);
    }
    wchar_t roaming[MAX_PATH] = {};
    // 0 when no main browser process was terminated, IsUACOS is false, or no roaming folder path
    // comes back.
    if (!browserKilled || !IsUACOS() || GetRoamingAppDataPathW(roaming, MAX_PATH) == 0) {
        return 0;
    }
    // For a roaming folder R, the file is R\CorvixData\LastOpen.
    const std::wstring file = std::wstring(roaming) + L"\\CorvixData\\LastOpen";
    if (_waccess(file.c_str(), 0) != 0) {
        return -1;
    }
    // 51 units including the terminator; when the key is missing, the default section name is
    // used.
    wchar_t section[51] = {};
    GetPrivateProfileStringW(L"SECTIONINFO", L"THELASTSECTION", L"SectionInstallInfo", section, 51,
                             file.c_str());
    // Returns the profile write's own result, nonzero on success.
    return WritePrivateProfileStringW(section, L"AppForcedToClose", L"yes", file.c_str());
}
