// Known folders over the machine folder's layout, returned as Windows paths.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "platform/machine.h"
#include "platform/shell.h"

namespace {

enum class Base { User, Public, ProgramData, Drive };

// One table row, matched by SHGetKnownFolderPath through id and by SHGetFolderPathW through csidl;
// the path is the base root plus rest.
struct KnownFolder {
    const GUID* id;
    int csidl;  // -1 when there is none
    Base base;
    const wchar_t* rest;  // below the base
};

// Only the StartMenu row uses this constant; the Programs and Startup rows spell the same prefix
// out in full, so changing it here alone would split them apart.
constexpr wchar_t kStartMenu[] = L"AppData\\Roaming\\Microsoft\\Windows\\Start Menu";

// Both lookups scan rows in order and return the first match, so FOLDERID_Desktop, listed twice,
// resolves through the CSIDL_DESKTOP row; both Desktop rows give the same path. EnsureProfile
// creates the folder of every row, Windows and System included.
const KnownFolder kFolders[] = {
    {&FOLDERID_Desktop, CSIDL_DESKTOP, Base::User, L"Desktop"},
    {&FOLDERID_Desktop, CSIDL_DESKTOPDIRECTORY, Base::User, L"Desktop"},
    {&FOLDERID_Documents, CSIDL_PERSONAL, Base::User, L"Documents"},
    {&FOLDERID_Downloads, -1, Base::User, L"Downloads"},
    {&FOLDERID_Profile, CSIDL_PROFILE, Base::User, L""},
    {&FOLDERID_RoamingAppData, CSIDL_APPDATA, Base::User, L"AppData\\Roaming"},
    {&FOLDERID_LocalAppData, CSIDL_LOCAL_APPDATA, Base::User, L"AppData\\Local"},
    {&FOLDERID_LocalAppDataLow, -1, Base::User, L"AppData\\LocalLow"},
    {&FOLDERID_StartMenu, CSIDL_STARTMENU, Base::User, kStartMenu},
    {&FOLDERID_Programs, CSIDL_PROGRAMS, Base::User,
     L"AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
    {&FOLDERID_Startup, CSIDL_STARTUP, Base::User,
     L"AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
    {&FOLDERID_Public, -1, Base::Public, L""},
    {&FOLDERID_PublicDesktop, CSIDL_COMMON_DESKTOPDIRECTORY, Base::Public, L"Desktop"},
    {&FOLDERID_PublicDocuments, CSIDL_COMMON_DOCUMENTS, Base::Public, L"Documents"},
    {&FOLDERID_ProgramData, CSIDL_COMMON_APPDATA, Base::ProgramData, L""},
    {&FOLDERID_CommonStartMenu, CSIDL_COMMON_STARTMENU, Base::ProgramData,
     L"Microsoft\\Windows\\Start Menu"},
    {&FOLDERID_CommonPrograms, CSIDL_COMMON_PROGRAMS, Base::ProgramData,
     L"Microsoft\\Windows\\Start Menu\\Programs"},
    {&FOLDERID_CommonStartup, CSIDL_COMMON_STARTUP, Base::ProgramData,
     L"Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
    {&FOLDERID_ProgramFiles, CSIDL_PROGRAM_FILES, Base::Drive, L"Program Files"},
    {&FOLDERID_ProgramFilesX86, CSIDL_PROGRAM_FILESX86, Base::Drive, L"Program Files (x86)"},
    {&FOLDERID_Windows, CSIDL_WINDOWS, Base::Drive, L"windows"},
    {&FOLDERID_System, CSIDL_SYSTEM, Base::Drive, L"windows\\system32"},
};

std::wstring WindowsPath(const KnownFolder& folder) {
    std::wstring path;
    switch (folder.base) {
        case Base::User:
            path = L"C:\\users\\" + platform::MachineUserName();
            break;
        case Base::Public:
            path = L"C:\\users\\Public";
            break;
        case Base::ProgramData:
            path = L"C:\\ProgramData";
            break;
        case Base::Drive:
            path = L"C:";
            break;
    }
    if (folder.rest[0] != L'\0') {
        path += L"\\";
        path += folder.rest;
    }
    return path;
}

// True only when the path maps to a host path and stat finds a directory there. A failed mapping,
// a missing entry or a plain file all give false; stat follows symlinks, so a link to a directory
// counts.
bool IsDirectory(const std::wstring& windowsPath) {
    std::string host;
    struct stat st;
    return platform::ToHostPath(windowsPath.c_str(), host) && stat(host.c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

// Errors from create_directories are swallowed in ec. The outcome is judged afterwards by
// IsDirectory, so a folder that already exists is a success and a file standing in the way is a
// failure.
bool CreateFolder(const std::wstring& windowsPath) {
    std::string host;
    if (!platform::ToHostPath(windowsPath.c_str(), host)) {
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(host, ec);
    return IsDirectory(windowsPath);
}

// A machine's profile has its standard folders, as an installed Windows has: made once per
// machine folder and process, so a folder removed later stays missing.
void EnsureProfile() {
    static std::mutex lock;
    // Machine folders whose profile has already been set up in this process; lock guards it.
    static std::set<std::string> done;
    const std::string machine = platform::MachineFolder();
    {
        std::lock_guard<std::mutex> guard(lock);
        // insert reports false for a machine already listed, so later calls return at once. The
        // name is recorded before any folder is made, and CreateFolder failures are not retried on
        // later calls.
        if (!done.insert(machine).second) {
            return;
        }
    }
    for (const auto& folder : kFolders) {
        CreateFolder(WindowsPath(folder));
    }
}

const KnownFolder* FindById(REFKNOWNFOLDERID id) {
    for (const auto& folder : kFolders) {
        if (*folder.id == id) {
            return &folder;
        }
    }
    return nullptr;
}

const KnownFolder* FindByCsidl(int csidl) {
    for (const auto& folder : kFolders) {
        if (folder.csidl == csidl) {
            return &folder;
        }
    }
    return nullptr;
}

// Path of a folder, created or verified as the flags say.
HRESULT Resolve(const KnownFolder& folder, bool create, bool verify, std::wstring& path) {
    // Runs on every lookup so the profile folders exist before the requested one is built or
    // checked.
    EnsureProfile();
    path = WindowsPath(folder);
    // create takes precedence over verify: with both set, CreateFolder makes the folder and
    // confirms it through IsDirectory, while verify alone only checks.
    if (create) {
        if (!CreateFolder(path)) {
            return E_ACCESSDENIED;
        }
    } else if (verify && !IsDirectory(path)) {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    return S_OK;
}

}  // namespace

extern "C" {

// KF_FLAG_CREATE makes the folder, and it is checked unless KF_FLAG_DONT_VERIFY is given. On S_OK
// the caller owns a CoTaskMemAlloc string; on every failure after the null check *ppszPath stays
// null.
HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE, PWSTR* ppszPath) {
    if (ppszPath == nullptr) {
        return E_INVALIDARG;
    }
    *ppszPath = nullptr;
    const KnownFolder* folder = FindById(rfid);
    if (folder == nullptr) {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    std::wstring path;
    HRESULT hr = Resolve(*folder, (dwFlags & KF_FLAG_CREATE) != 0,
                         (dwFlags & KF_FLAG_DONT_VERIFY) == 0, path);
    if (FAILED(hr)) {
        return hr;
    }
    // The byte count includes the terminator, so the memcpy below copies the NUL as well.
    const std::size_t bytes = (path.size() + 1) * sizeof(wchar_t);
    *ppszPath = static_cast<PWSTR>(CoTaskMemAlloc(bytes));
    if (*ppszPath == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::memcpy(*ppszPath, path.c_str(), bytes);
    return S_OK;
}

// Bits outside CSIDL_FLAG_MASK pick the row, and bits inside it carry CSIDL_FLAG_CREATE and
// CSIDL_FLAG_DONT_VERIFY. An unknown folder gives E_INVALIDARG, and any Resolve failure collapses
// to E_FAIL.
HRESULT WINAPI SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR pszPath) {
    if (pszPath == nullptr) {
        return E_INVALIDARG;
    }
    // The buffer is emptied first, so every failure below leaves an empty string.
    pszPath[0] = L'\0';
    const KnownFolder* folder = FindByCsidl(csidl & ~CSIDL_FLAG_MASK);
    if (folder == nullptr) {
        return E_INVALIDARG;
    }
    std::wstring path;
    HRESULT hr = Resolve(*folder, (csidl & CSIDL_FLAG_CREATE) != 0,
                         (csidl & CSIDL_FLAG_DONT_VERIFY) == 0, path);
    if (FAILED(hr)) {
        return E_FAIL;
    }
    // The path and its NUL must fit in MAX_PATH characters; a path of exactly MAX_PATH characters
    // would need MAX_PATH + 1.
    if (path.size() >= MAX_PATH) {
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
    std::wcscpy(pszPath, path.c_str());
    return S_OK;
}

BOOL WINAPI SHGetSpecialFolderPathW(HWND hwnd, LPWSTR pszPath, int csidl, BOOL fCreate) {
    // fCreate is folded into csidl as CSIDL_FLAG_CREATE, and the result is TRUE only for S_OK.
    return SHGetFolderPathW(hwnd, csidl | (fCreate ? CSIDL_FLAG_CREATE : 0), nullptr,
                            SHGFP_TYPE_CURRENT, pszPath) == S_OK;
}

HRESULT WINAPI SHGetSpecialFolderLocation(HWND hwnd, int csidl, PIDLIST_ABSOLUTE* ppidl) {
    if (ppidl == nullptr) {
        return E_INVALIDARG;
    }
    *ppidl = nullptr;
    // This buffer has MAX_PATH characters, the same bound SHGetFolderPathW enforces before
    // copying.
    wchar_t path[MAX_PATH];
    HRESULT hr = SHGetFolderPathW(hwnd, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
    if (FAILED(hr)) {
        return hr;
    }
    *ppidl = ILCreateFromPathW(path);
    return *ppidl != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // extern "C"
