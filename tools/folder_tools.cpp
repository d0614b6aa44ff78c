// Folder exports: the roaming folder, the downloader's install folder, the product's data
// folder, the browser's data folder, the operating-system test and folder clearing.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "product/company.h"
#include "tools/halvex.h"
#include "tools/halvex_names.h"
#include "utility/sha1.h"

namespace halvex {

// Loads shell32 at run time and looks up SHGetKnownFolderPath by name, so an empty string means
// the library, the function or the folder was not found. The returned path is freed with
// CoTaskMemFree on every path out, including a failed call that left it null.
std::wstring known_folder(REFKNOWNFOLDERID id) {
    using KnownFolderFn = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
    platform::unique_module shell(LoadLibraryW(L"shell32.dll"));
    if (!shell) {
        return {};
    }
    auto function =
        reinterpret_cast<KnownFolderFn>(GetProcAddress(shell.get(), "SHGetKnownFolderPath"));
    if (function == nullptr) {
        return {};
    }
    PWSTR path = nullptr;
    std::wstring folder;
    if (SUCCEEDED(function(id, 0, nullptr, &path)) && path != nullptr) {
        folder = path;
    }
    CoTaskMemFree(path);
    return folder;
}

namespace {

// The longest Windows path, in characters.
constexpr std::size_t kLongestPath = 32767;

constexpr wchar_t kDownloaderKey[] =
    L"SOFTWARE\\" VELMORA_COMPANY_FOLDER L"\\GaldrenOem\\galdren_backwnd";
constexpr char kDownloaderKeyA[] =
    "SOFTWARE\\" VELMORA_COMPANY_NAME "\\GaldrenOem\\galdren_backwnd";

// The path without its last two components, as PathRemoveFileSpecW leaves it.
std::wstring without_two_components(const wchar_t* path) {
    // The copy gets an extra terminator, and both calls cut the text in place. Building the result
    // from c_str() then stops at the first null. For example, "C:\A\B\x.exe" becomes "C:\A\B" and
    // then "C:\A".
    std::wstring buffer(path);
    buffer.push_back(0);
    PathRemoveFileSpecW(buffer.data());
    PathRemoveFileSpecW(buffer.data());
    return buffer.c_str();
}

std::string without_two_components(const char* path) {
    std::string buffer(path);
    buffer.push_back(0);
    PathRemoveFileSpecA(buffer.data());
    PathRemoveFileSpecA(buffer.data());
    return buffer.c_str();
}

// The text of a string value of at most 512 bytes, or false.
bool read_install_value(std::wstring& text) {
    // The buffer holds 257 characters, but only 256 characters' worth of bytes are offered. The
    // last element therefore stays zero even when the stored value has no terminator, and wcsnlen
    // never reads past it.
    wchar_t data[256 + 1] = {};
    DWORD type = 0;
    DWORD bytes = 256 * sizeof(wchar_t);
    if (SHGetValueW(HKEY_LOCAL_MACHINE, kDownloaderKey, L"instdir", &type, data, &bytes) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    text.assign(data, wcsnlen(data, 256));
    return true;
}

}  // namespace
}  // namespace halvex

using namespace halvex;

// Returns the length without the terminator, or 0 on failure. A folder of exactly `size`
// characters is refused because the terminator would not fit: with size 10, a 10-character folder
// gives 0.
HALVEX_API int GetRoamingAppDataPathW(wchar_t* buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        return 0;
    }
    const std::wstring folder = known_folder(FOLDERID_RoamingAppData);
    if (folder.empty() || folder.size() >= static_cast<std::size_t>(size)) {
        return 0;
    }
    copy_bounded(folder, buffer, static_cast<std::size_t>(size));
    return static_cast<int>(folder.size());
}

// Gets the path through the wide export, then converts it to the ANSI code page. The count
// returned is the number of ANSI bytes, and 0 is returned when copy_bounded reports that the text
// did not fit.
HALVEX_API int GetRoamingAppDataPathA(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        return 0;
    }
    wchar_t wide[MAX_PATH] = {};
    if (GetRoamingAppDataPathW(wide, MAX_PATH) == 0) {
        return 0;
    }
    const std::string folder = wide_to_ansi(wide);
    if (folder.empty() || !copy_bounded(folder, buffer, static_cast<std::size_t>(size))) {
        return 0;
    }
    return static_cast<int>(folder.size());
}

// Always TRUE, even when nothing was written. The value's last component is dropped:
// "D:\Galdren\app.exe" gives "D:\Galdren". A value with no backslash leaves the buffer untouched,
// and up to MAX_PATH characters are written.
HALVEX_API BOOL GetGaldrenInstallDirW(wchar_t* buffer) {
    std::wstring text;
    if (buffer == nullptr || !read_install_value(text)) {
        return TRUE;
    }
    const std::size_t slash = text.rfind(L'\\');
    if (slash != std::wstring::npos) {
        copy_bounded(text.substr(0, slash), buffer, MAX_PATH);
    }
    return TRUE;
}

HALVEX_API BOOL GetGaldrenInstallDirA(char* buffer) {
    if (buffer == nullptr) {
        return TRUE;
    }
    // 513 bytes with 512 offered, so the last byte stays zero and strnlen stays inside the array.
    char data[512 + 1] = {};
    DWORD type = 0;
    DWORD bytes = 512;
    if (SHGetValueA(HKEY_LOCAL_MACHINE, kDownloaderKeyA, "instdir", &type, data, &bytes) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return TRUE;
    }
    const std::string text(data, strnlen(data, 512));
    const std::size_t slash = text.rfind('\\');
    if (slash != std::string::npos) {
        copy_bounded(text.substr(0, slash), buffer, MAX_PATH);
    }
    return TRUE;
}

// The data folder sits two components above `path`, with a trailing backslash. On NT 6 or later,
// when that folder shares its root with the system folder, it moves under Public Documents. For
// example, "C:\Program Files\Kelvane\Kelvane.exe" gives "<Public
// Documents>\<company>\Kelvane\Profiles\Data\".
HALVEX_API BOOL GetZUSoftTaskDBPathW(const wchar_t* path, wchar_t* buffer) {
    if (path == nullptr) {
        return TRUE;
    }
    std::wstring root = without_two_components(path);
    if (root.empty() || root.back() != L'\\') {
        root += L'\\';
    }
    std::wstring base = root;
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    wchar_t system[MAX_PATH] = {};
    if (GetVersionExW(&version) && version.dwMajorVersion > 5 &&
        GetSystemDirectoryW(system, MAX_PATH) > 0 && PathIsSameRootW(root.c_str(), system)) {
        const std::wstring documents = known_folder(FOLDERID_PublicDocuments);
        if (!documents.empty()) {
            base = documents + L"\\" VELMORA_COMPANY_FOLDER L"\\Kelvane\\";
        }
    }
    const std::wstring data = base + L"Profiles\\Data\\";
    // The folder is created before its path is handed back, so a caller can use it at once.
    SHCreateDirectoryExW(nullptr, data.c_str(), nullptr);
    copy_bounded(data, buffer, MAX_PATH);
    return TRUE;
}

HALVEX_API BOOL GetZUSoftTaskDBPathA(const char* path, char* buffer, int size) {
    if (path == nullptr) {
        return TRUE;
    }
    wchar_t wide[MAX_PATH] = {};
    GetZUSoftTaskDBPathW(ansi_to_wide(path).c_str(), wide);
    // An empty first character means the wide call produced nothing, so the buffer is left as it
    // was.
    if (wide[0] != 0 && size > 0) {
        copy_bounded(wide_to_ansi(wide), buffer, static_cast<std::size_t>(size));
    }
    return TRUE;
}

HALVEX_API BOOL GetCorvixUserDataPathA(const char* browserPath, char* buffer, int size,
                                       BOOL create) {
    if (browserPath == nullptr) {
        return TRUE;
    }
    std::string result;
    char roaming[MAX_PATH] = {};
    // On UAC systems, each browser path gets its own roaming folder, named by the uppercase hex
    // SHA-1 of the lowercased path. Paths that differ only in case therefore share a folder, whose
    // name carries 40 hex characters.
    if (IsUACOS() && GetRoamingAppDataPathA(roaming, MAX_PATH) > 0) {
        std::string lowered(browserPath);
        for (char& c : lowered) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        unsigned char digest[zu::crypto::sha1_digest_size] = {};
        zu::crypto::sha1_digest(lowered.data(), lowered.size(), digest);
        char hex[2 * zu::crypto::sha1_digest_size + 1] = {};
        for (std::size_t i = 0; i < zu::crypto::sha1_digest_size; ++i) {
            // Each call writes two digits and a null, and the next pair overwrites that null; the
            // array's final zero ends the text.
            std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
        }
        result = roaming;
        // The roaming path is not empty here, because the A call returned a length above zero.
        if (result.back() != '\\') {
            result += '\\';
        }
        result += std::string("CorvixData(") + hex + ")\\";
    } else {
        // Otherwise the data sits beside the browser, two components up: "C:\B\bin\b.exe" gives
        // "C:\B\CorvixData\".
        result = without_two_components(browserPath) + "\\CorvixData\\";
    }
    if (size > 0) {
        copy_bounded(result, buffer, static_cast<std::size_t>(size));
    }
    // The folder is created only when it does not exist yet; the answer is computed whether or not
    // creation succeeds.
    if (create && GetFileAttributesA(result.c_str()) == INVALID_FILE_ATTRIBUTES) {
        SHCreateDirectoryExA(nullptr, result.c_str(), nullptr);
    }
    return TRUE;
}

HALVEX_API BOOL GetCorvixUserDataPathW(const wchar_t* browserPath, wchar_t* buffer, int size,
                                       BOOL create) {
    if (browserPath == nullptr) {
        return TRUE;
    }
    // Room for the longest ANSI form of a path of `size` characters; no path is longer than
    // the longest Windows path, whatever size the caller claims.
    const std::size_t chars =
        size > 0 ? std::min(static_cast<std::size_t>(size), kLongestPath) : std::size_t{0};
    // Three bytes per character plus a terminator: size 10 gives 31. The cap keeps the product
    // well inside int for the cast below.
    const std::size_t room = chars * 3 + 1;
    try {
        std::string narrow(room, '\0');
        GetCorvixUserDataPathA(wide_to_ansi(browserPath).c_str(), narrow.data(),
                               static_cast<int>(room), create);
        // When size is 0 or less, room is 1, so the A call writes nothing and nothing is copied
        // back.
        if (narrow[0] != 0 && size > 0) {
            copy_bounded(ansi_to_wide(narrow.c_str()), buffer, static_cast<std::size_t>(size));
        }
    } catch (const std::bad_alloc&) {
        // Nothing is written; no exception leaves the export.
    }
    return TRUE;
}

HALVEX_API BOOL IsUACOS() {
    // -1 means not yet known; 1 or 0 is stored after a successful query. A failed query stores
    // nothing, so the next call tries again.
    static std::atomic<int> cached{-1};
    const int known = cached.load();
    if (known >= 0) {
        return known;
    }
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExW(&version) && !GetVersionExW(&version)) {
        return FALSE;
    }
    const int result =
        version.dwMajorVersion > 5 && version.dwPlatformId == VER_PLATFORM_WIN32_NT ? 1 : 0;
    cached.store(result);
    return result;
}

namespace {

std::string lowered(const char* text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Deletes what the folder holds except entries named `keep`; links are removed, never entered.
void clear_folder(const std::string& folder, const std::string& keep) {
    // A separator is added unless the folder already ends with one, so "C:\T" and "C:\T\" both
    // search "C:\T\*.*".
    const std::string prefix = folder.empty() || folder.back() == '\\' ? folder : folder + "\\";
    WIN32_FIND_DATAA entry{};
    platform::unique_find find(FindFirstFileA((prefix + "*.*").c_str(), &entry));
    if (!find) {
        return;
    }
    do {
        const std::string name = entry.cFileName;
        // Names are compared lowercased against a `keep` that ClearDirA has already lowercased. A
        // matching name is kept at any depth, together with everything inside it, and the folders
        // above it then stay because RemoveDirectoryA fails on a folder that is not empty.
        if (name == "." || name == ".." || lowered(name.c_str()) == keep) {
            continue;
        }
        const std::string path = prefix + name;
        // A link is removed without following it: DeleteFileA handles file links, and a directory
        // link falls through to RemoveDirectoryA.
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            if (!DeleteFileA(path.c_str())) {
                RemoveDirectoryA(path.c_str());
            }
        } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // The contents are cleared depth-first, and only then is the emptied folder removed.
            clear_folder(path, keep);
            RemoveDirectoryA(path.c_str());
        } else {
            DeleteFileA(path.c_str());
        }
    } while (FindNextFileA(find.get(), &entry));
}

}  // namespace

HALVEX_API void ClearDirA(const char* folder, const char* keepName) {
    if (folder == nullptr || *folder == 0) {
        return;
    }
    // A null keepName becomes an empty string, which no real entry name equals, so everything is
    // deleted.
    clear_folder(folder, keepName != nullptr ? lowered(keepName) : std::string());
}
