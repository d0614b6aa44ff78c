// GetFileInformationByHandle, GetFileInformationByHandleEx and SHCreateDirectory.
#include <sys/stat.h>

#include "platform/posix/internal/files.h"
#include "platform/win32.h"

// Takes the sizes, link count, device and inode from fstat, and the three times from GetFileTime
// on the same handle, so they agree with that call. Attributes are limited to directory, archive
// and read-only.
extern "C" BOOL WINAPI GetFileInformationByHandle(HANDLE hFile,
                                                  LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
    auto file = platform::detail::LookupHandleAs<platform::detail::File>(hFile);
    if (!file) {
        return FALSE;
    }
    // The handle is checked before the output pointer, so a bad handle is reported ahead of a null
    // buffer.
    if (lpFileInformation == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    struct stat status {};
    if (fstat(file->Fd(), &status) != 0) {
        SetLastError(platform::detail::Win32ErrorFromErrno(errno));
        return FALSE;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileTime(hFile, &info.ftCreationTime, &info.ftLastAccessTime, &info.ftLastWriteTime)) {
        return FALSE;
    }
    if (S_ISDIR(status.st_mode)) {
        info.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    } else {
        // Files report the archive bit; read-only is the owner's missing write bit.
        info.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
        if ((status.st_mode & S_IWUSR) == 0) {
            info.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
        }
    }
    // Split into two 32-bit halves. For example, 5 GiB (0x140000000) gives a high part of 1 and a
    // low part of 0x40000000.
    const auto size = static_cast<ULONGLONG>(status.st_size);
    info.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
    // The host device number and inode are each truncated to 32-bit fields, with the inode split
    // high and low like the size.
    info.dwVolumeSerialNumber = static_cast<DWORD>(status.st_dev);
    info.nNumberOfLinks = static_cast<DWORD>(status.st_nlink);
    const auto index = static_cast<ULONGLONG>(status.st_ino);
    info.nFileIndexHigh = static_cast<DWORD>(index >> 32);
    info.nFileIndexLow = static_cast<DWORD>(index & 0xFFFFFFFF);
    *lpFileInformation = info;
    return TRUE;
}

// Only FileBasicInfo is answered. Every other class fails with ERROR_INVALID_PARAMETER before the
// buffer is looked at.
extern "C" BOOL WINAPI GetFileInformationByHandleEx(HANDLE hFile,
                                                    FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                                    LPVOID lpFileInformation, DWORD dwBufferSize) {
    if (FileInformationClass != FileBasicInfo) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpFileInformation == nullptr || dwBufferSize < sizeof(FILE_BASIC_INFO)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    // The plain query supplies the times and attributes. The handle is looked up again below only
    // to get the change time, which BY_HANDLE_FILE_INFORMATION has no field for.
    BY_HANDLE_FILE_INFORMATION plain{};
    if (!GetFileInformationByHandle(hFile, &plain)) {
        return FALSE;
    }
    auto file = platform::detail::LookupHandleAs<platform::detail::File>(hFile);
    struct stat status {};
    if (!file || fstat(file->Fd(), &status) != 0) {
        SetLastError(file ? platform::detail::Win32ErrorFromErrno(errno) : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Packs a FILETIME's two halves into one 64-bit count of 100-nanosecond ticks.
    const auto ticks = [](const FILETIME& time) {
        LARGE_INTEGER value{};
        value.QuadPart = static_cast<LONGLONG>((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) |
                                               time.dwLowDateTime);
        return value;
    };
    FILE_BASIC_INFO info{};
    info.CreationTime = ticks(plain.ftCreationTime);
    info.LastAccessTime = ticks(plain.ftLastAccessTime);
    info.LastWriteTime = ticks(plain.ftLastWriteTime);
    // ChangeTime is the host's inode change time (st_ctim), converted the same way as the other
    // times.
    info.ChangeTime = ticks(platform::detail::FileTimeFromTimespec(status.st_ctim));
    info.FileAttributes = plain.dwFileAttributes;
    *static_cast<FILE_BASIC_INFO*>(lpFileInformation) = info;
    return TRUE;
}

// The shell's single-folder creation export (ordinal 165): the folder tree, no security.
extern "C" int WINAPI SHCreateDirectory(HWND hwnd, LPCWSTR pszPath) {
    // Creates the folder tree through the Ex form with no security attributes.
    return SHCreateDirectoryExW(hwnd, pszPath, nullptr);
}
