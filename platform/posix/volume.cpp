/*
 * Implements GetVolumeInformationW on a POSIX host by turning a Windows root path into a host path
 * and querying it with statfs and stat. The volume name is the last component of the host path,
 * and the file system name comes from the statfs type number. The serial number is folded from the
 * device number, and the maximum component length comes from f_namelen. Each output is filled only
 * when the caller passes a place for it.
 */
#include "platform/volume.h"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <cwchar>
#include <string>

#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/utf.h"

namespace {
// Any type number not listed here yields L"unknown", so the file system name output is never left
// unset.
const wchar_t* FileSystemName(unsigned long magic) {
    switch (magic) {
        case 0xEF53:
            return L"ext4";
        case 0x01021994:
            return L"tmpfs";
        case 0x9123683E:
            return L"btrfs";
        case 0x58465342:
            return L"xfs";
        case 0x794C7630:
            return L"overlay";
        case 0x6969:
            return L"nfs";
        case 0x4D44:
            return L"vfat";
        case 0x5346544E:
            return L"ntfs";
        case 0x2FC12FC1:
            return L"zfs";
        default:
            return L"unknown";
    }
}

// A null buffer means the caller did not ask for this string, so it counts as success. The size
// includes the terminator: "abc" needs 4, and a size of 3 fails with ERROR_BAD_LENGTH and leaves
// the buffer untouched.
bool CopyOut(const std::wstring& text, LPWSTR buffer, DWORD size) {
    if (buffer == nullptr) {
        return true;
    }
    if (text.size() + 1 > size) {
        SetLastError(ERROR_BAD_LENGTH);
        return false;
    }
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}
}  // namespace

extern "C" BOOL WINAPI GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer,
                                             DWORD nVolumeNameSize, LPDWORD lpVolumeSerialNumber,
                                             LPDWORD lpMaximumComponentLength,
                                             LPDWORD lpFileSystemFlags,
                                             LPWSTR lpFileSystemNameBuffer,
                                             DWORD nFileSystemNameSize) {
    // A null root falls back to L"C:\\".
    std::wstring root = lpRootPathName ? lpRootPathName : L"C:\\";
    // Only a path ending in a separator is a root, so "C:" is rejected here.
    if (root.empty() || (root.back() != L'\\' && root.back() != L'/')) {
        SetLastError(ERROR_DIR_NOT_ROOT);
        return FALSE;
    }
    std::string host;
    if (!platform::ToHostPath(root.c_str(), host)) {
        return FALSE;
    }
    struct statfs fs;
    struct stat st;
    if (statfs(host.c_str(), &fs) != 0 || stat(host.c_str(), &st) != 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // The name is the text after the final '/', or the whole host path when it has no '/'.
    const std::size_t slash = host.find_last_of('/');
    const std::wstring volume =
        platform::Utf8ToWide(slash == std::string::npos ? host : host.substr(slash + 1));
    // The volume name is copied first, so if it fails the file system name buffer is not written.
    if (!CopyOut(volume, lpVolumeNameBuffer, nVolumeNameSize) ||
        !CopyOut(FileSystemName(static_cast<unsigned long>(fs.f_type)), lpFileSystemNameBuffer,
                 nFileSystemNameSize)) {
        return FALSE;
    }
    // High and low halves of st_dev are XORed: 0x100000002 gives 2 ^ 1 = 3.
    if (lpVolumeSerialNumber) {
        *lpVolumeSerialNumber = static_cast<DWORD>(st.st_dev ^ (st.st_dev >> 32));
    }
    if (lpMaximumComponentLength) {
        *lpMaximumComponentLength = static_cast<DWORD>(fs.f_namelen);
    }
    if (lpFileSystemFlags) {
        *lpFileSystemFlags = 0x00000003;  // case-sensitive search, case-preserved names
    }
    return TRUE;
}
