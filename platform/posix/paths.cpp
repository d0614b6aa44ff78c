// Path functions of the process: full paths, the current directory, the temp folder and temp
// file names, drives and disk space.
#include <dirent.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <cwctype>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/posix/internal/files.h"
#include "platform/posix/internal/host_files.h"
#include "platform/utf.h"

namespace {

// Copies a result with the usual convention: the length without the terminator when it fits,
// otherwise the size needed with it.
DWORD CopyOut(const std::wstring& text, LPWSTR buffer, DWORD size) {
    // Sizes count wide characters. Example: for "C:\a" (4 characters), size 4 writes nothing and
    // returns 5; size 5 copies all 5 and returns 4. A null buffer always gets the size needed.
    if (buffer == nullptr || size < text.size() + 1) {
        return static_cast<DWORD>(text.size() + 1);
    }
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}

std::wstring CurrentDirectory() {
    std::error_code ec;
    // If the working directory cannot be read, the host root "/" is converted instead.
    const auto cwd = std::filesystem::current_path(ec);
    return platform::FromHostPath(ec ? std::string("/") : cwd.string());
}

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// The absolute, normalised form of a Windows path, without touching the disk.
std::wstring FullPath(const std::wstring& input) {
    // Paths with the "\\?\" or "\\.\" prefix are returned exactly as given: no slash conversion
    // and no normalisation.
    if (input.rfind(L"\\\\?\\", 0) == 0 || input.rfind(L"\\\\.\\", 0) == 0) {
        return input;
    }
    std::wstring path = input;
    for (auto& c : path) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    std::wstring root;
    std::wstring rest;
    if (path.rfind(L"\\\\", 0) == 0) {
        // \\server\share is the root of a network path.
        std::size_t server = path.find(L'\\', 2);
        // If no separator follows the server or the share, the whole path becomes the root and
        // rest stays empty. Example: "\\srv\sh\a\..\b" gives root "\\srv\sh" and rest "\a\..\b",
        // which ends up as "\\srv\sh\b".
        std::size_t share = server == std::wstring::npos ? server : path.find(L'\\', server + 1);
        root = path.substr(0, share);
        rest = share == std::wstring::npos ? L"" : path.substr(share);
    } else if (path.size() >= 2 && path[1] == L':' && std::iswalpha(path[0])) {
        root = path.substr(0, 2);
        root[0] = static_cast<wchar_t>(std::towupper(root[0]));
        rest = path.substr(2);
        // Example, with current directory "C:\work": "c:x" gives root "C:" and rest "\work\x".
        // "D:x" gives "\x", so the result is "D:\x".
        if (rest.empty() || rest[0] != L'\\') {
            // Relative to the drive's current directory: ours when it is on that drive.
            const std::wstring cwd = CurrentDirectory();
            rest = (cwd.size() >= 2 && static_cast<wchar_t>(std::towupper(cwd[0])) == root[0]
                        ? cwd.substr(2)
                        : L"") +
                   L"\\" + rest;
        }
    } else {
        // A path without a drive takes the current drive. With current directory "C:\work", "a\b"
        // becomes "C:\work\a\b" and "\a" becomes "C:\a".
        const std::wstring cwd = CurrentDirectory();
        root = cwd.substr(0, 2);
        rest = (path.empty() || path[0] != L'\\' ? cwd.substr(2) + L"\\" : L"") + path;
    }
    const bool trailing = !rest.empty() && rest.back() == L'\\';
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    // Using <= makes the text after the last separator, or an empty rest, count as one final
    // component.
    while (start <= rest.size()) {
        std::size_t end = rest.find(L'\\', start);
        if (end == std::wstring::npos) {
            end = rest.size();
        }
        std::wstring part = rest.substr(start, end - start);
        if (part != L"." && part != L"..") {
            // Trailing dots and blanks are trimmed from every component except "." and "..". So
            // "a. " becomes "a", and "..." becomes empty and is dropped.
            while (!part.empty() && (part.back() == L'.' || part.back() == L' ')) {
                part.pop_back();
            }
        }
        if (part == L"..") {
            // ".." never climbs above the root. Empty components from doubled separators are
            // dropped.
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != L".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::wstring full = root + L"\\";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        full += (i ? L"\\" : L"") + parts[i];
    }
    // The root always ends in a separator. A trailing one on the input is kept only when
    // components remain after normalisation.
    if (trailing && !parts.empty()) {
        full += L"\\";
    }
    return full;
}

// Drive letters present in the machine folder: its dosdevices links, and C: and Z:.
DWORD DriveMask() {
    // C: and Z: are always present. A "d:" or "D:" entry adds bit 3, so the mask becomes 0x4 |
    // 0x2000000 | 0x8 = 0x200000C.
    DWORD mask = (1u << ('c' - 'a')) | (1u << ('z' - 'a'));
    const std::string folder = platform::MachineFolder() + "/dosdevices";
    if (DIR* dir = opendir(folder.c_str())) {
        // cppcheck-suppress readdirCalled ; one stream per call, and readdir_r is deprecated
        while (const dirent* entry = readdir(dir)) {
            const char* n = entry->d_name;
            if (std::strlen(n) == 2 && n[1] == ':' &&
                std::isalpha(static_cast<unsigned char>(n[0]))) {
                mask |= 1u << (std::tolower(static_cast<unsigned char>(n[0])) - 'a');
            }
        }
        closedir(dir);
    }
    return mask;
}

}  // namespace

extern "C" DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                                         LPWSTR* lpFilePart) {
    if (lpFileName == nullptr || lpFileName[0] == 0) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    const std::wstring full = FullPath(lpFileName);
    const DWORD result = CopyOut(full, lpBuffer, nBufferLength);
    // The file part is set only when the whole path was copied. It points into the caller's buffer
    // just after the last backslash, and it is null when the path ends in a separator.
    if (lpFilePart != nullptr && result == full.size()) {
        const std::size_t sep = full.find_last_of(L'\\');
        *lpFilePart =
            sep == std::wstring::npos || sep + 1 == full.size() ? nullptr : lpBuffer + sep + 1;
    }
    return result;
}

extern "C" DWORD WINAPI GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath,
                                         DWORD cchBuffer) {
    if (lpszShortPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // No short or long name conversion is done. An existing path comes back unchanged, and a
    // missing one returns 0.
    if (GetFileAttributesW(lpszShortPath) == INVALID_FILE_ATTRIBUTES) {
        return 0;
    }
    return CopyOut(lpszShortPath, lpszLongPath, cchBuffer);
}

extern "C" DWORD WINAPI GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath,
                                          DWORD cchBuffer) {
    // Short names are the same as long names here.
    return GetLongPathNameW(lpszLongPath, lpszShortPath, cchBuffer);
}

extern "C" DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
    return CopyOut(CurrentDirectory(), lpBuffer, nBufferLength);
}

extern "C" BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName) {
    std::string host;
    if (!platform::detail::HostPath(lpPathName, host)) {
        return FALSE;
    }
    platform::detail::HostInfo info;
    if (!platform::detail::StatInfo(host, info, true)) {
        SetLastError(platform::detail::Win32ErrorForPath(errno, host));
        return FALSE;
    }
    // The path is checked as a directory before chdir, so a file gets ERROR_DIRECTORY rather than
    // whatever chdir's errno would map to.
    if (!S_ISDIR(info.mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    if (chdir(host.c_str()) != 0) {
        SetLastError(platform::detail::Win32ErrorForPath(errno, host));
        return FALSE;
    }
    return TRUE;
}

extern "C" DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
    // The temp folder sits under the machine user's profile. It is created on every call, and a
    // failure to create it is ignored.
    const std::wstring temp =
        L"C:\\users\\" + platform::MachineUserName() + L"\\AppData\\Local\\Temp";
    std::string host;
    if (platform::ToHostPath(temp.c_str(), host)) {
        std::error_code ec;
        std::filesystem::create_directories(host, ec);
    }
    // The folder as it is spelled on disk.
    return CopyOut(platform::FromHostPath(host) + L"\\", lpBuffer, nBufferLength);
}

extern "C" UINT WINAPI GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique,
                                        LPWSTR lpTempFileName) {
    if (lpPathName == nullptr || lpTempFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string host;
    if (!platform::ToHostPath(lpPathName, host)) {
        return 0;
    }
    platform::detail::HostInfo info;
    if (!platform::detail::StatInfo(host, info, true) || !S_ISDIR(info.mode)) {
        SetLastError(ERROR_DIRECTORY);
        return 0;
    }
    // A separator is added when missing, and at most 3 characters of the prefix are used.
    std::wstring base(lpPathName);
    if (!base.empty() && !IsSeparator(base.back())) {
        base += L"\\";
    }
    if (lpPrefixString != nullptr) {
        base += std::wstring(lpPrefixString).substr(0, 3);
    }
    auto nameFor = [&](UINT number) {
        wchar_t hex[8];
        // Only the low 16 bits are used, written as 4 uppercase hex digits. Example: 0x12345 gives
        // "2345.tmp".
        swprintf(hex, 8, L"%04X", number & 0xFFFF);
        return base + hex + L".tmp";
    };
    auto store = [&](const std::wstring& name) {
        if (name.size() >= MAX_PATH) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return false;
        }
        std::wmemcpy(lpTempFileName, name.c_str(), name.size() + 1);
        return true;
    };
    if (uUnique != 0) {
        // With a given number, the name is only composed: no file is created and existence is not
        // checked. The return value is also cut to 16 bits.
        return store(nameFor(uUnique)) ? (uUnique & 0xFFFF) : 0;
    }
    // Numbers are tried from a varying start until a new file can be made.
    const UINT start = static_cast<UINT>(getpid()) ^ static_cast<UINT>(time(nullptr));
    // Up to 65536 numbers are tried, wrapping at 16 bits. Zero is skipped because a zero uUnique
    // means "pick one". Access denied is treated like an existing name and the next number is
    // tried; any other error stops the search.
    for (UINT i = 0; i < 0x10000; ++i) {
        const UINT number = (start + i) & 0xFFFF;
        if (number == 0) {
            continue;
        }
        const std::wstring name = nameFor(number);
        if (name.size() >= MAX_PATH) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return 0;
        }
        HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            // This cannot fail: the length was checked above.
            store(name);
            return number;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ACCESS_DENIED) {
            return 0;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

extern "C" BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName,
                                           PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                           PULARGE_INTEGER lpTotalNumberOfBytes,
                                           PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
    std::string host;
    // A null directory means the current directory.
    if (!platform::ToHostPath(lpDirectoryName != nullptr ? lpDirectoryName : L".", host)) {
        return FALSE;
    }
    struct statvfs vfs;
    if (statvfs(host.c_str(), &vfs) != 0) {
        SetLastError(errno == ENOENT ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND)
                                     : platform::detail::Win32ErrorFromErrno(errno));
        return FALSE;
    }
    // Block counts are in units of f_frsize, with f_bsize used when that is zero. f_bavail counts
    // only the blocks unprivileged callers may use.
    const unsigned long long unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    if (lpFreeBytesAvailableToCaller != nullptr) {
        lpFreeBytesAvailableToCaller->QuadPart = vfs.f_bavail * unit;
    }
    if (lpTotalNumberOfBytes != nullptr) {
        lpTotalNumberOfBytes->QuadPart = vfs.f_blocks * unit;
    }
    if (lpTotalNumberOfFreeBytes != nullptr) {
        lpTotalNumberOfFreeBytes->QuadPart = vfs.f_bfree * unit;
    }
    return TRUE;
}

extern "C" DWORD WINAPI GetLogicalDrives() {
    return DriveMask();
}

// Each drive appears as "X:\" followed by a terminator. Example: with C and Z, "all" holds 8
// characters, so the return is 8 when it fits and 9 otherwise.
extern "C" DWORD WINAPI GetLogicalDriveStringsW(DWORD nBufferLength, LPWSTR lpBuffer) {
    const DWORD mask = DriveMask();
    std::wstring all;
    for (int i = 0; i < 26; ++i) {
        if ((mask & (1u << i)) != 0) {
            all += static_cast<wchar_t>(L'A' + i);
            all += L":\\";
            all.push_back(L'\0');
        }
    }
    // The strings end with an extra terminator.
    if (lpBuffer == nullptr || nBufferLength < all.size() + 1) {
        return static_cast<DWORD>(all.size() + 1);
    }
    std::wmemcpy(lpBuffer, all.data(), all.size());
    lpBuffer[all.size()] = 0;
    return static_cast<DWORD>(all.size());
}

extern "C" UINT WINAPI GetDriveTypeW(LPCWSTR lpRootPathName) {
    // A null root means the current directory's drive. Only the first three characters are
    // checked, so "D:", "D:\" and "D:\dir" all pass.
    const std::wstring root = lpRootPathName != nullptr ? lpRootPathName : CurrentDirectory();
    if (root.size() < 2 || root[1] != L':' || !std::iswalpha(root[0]) ||
        (root.size() > 2 && !IsSeparator(root[2]))) {
        return DRIVE_NO_ROOT_DIR;
    }
    const int index = std::towlower(root[0]) - L'a';
    if (index < 0 || index >= 26 || (DriveMask() & (1u << index)) == 0) {
        return DRIVE_NO_ROOT_DIR;
    }
    // C: is always reported as fixed, without looking at the host file system.
    if (index == 'c' - 'a') {
        return DRIVE_FIXED;
    }
    std::string host;
    const std::wstring drive = root.substr(0, 2) + L"\\";
    struct statfs fs;
    if (!platform::ToHostPath(drive.c_str(), host) || statfs(host.c_str(), &fs) != 0) {
        return DRIVE_NO_ROOT_DIR;
    }
    if (host == "/") {
        // The host's whole file system is not a disk of this machine: programs that pick a
        // fixed drive for their own data must not write into the host's root.
        return DRIVE_REMOTE;
    }
    switch (static_cast<unsigned long>(fs.f_type)) {
        case 0x6969:      // NFS
        case 0x517B:      // SMB
        case 0xFF534D42:  // CIFS
        case 0xFE534D42:  // SMB2
            return DRIVE_REMOTE;
        case 0x9660:      // ISO 9660
        case 0x15013346:  // UDF
            return DRIVE_CDROM;
        default:
            return DRIVE_FIXED;
    }
}
