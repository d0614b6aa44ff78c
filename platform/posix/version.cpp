// GetFileVersionInfoSizeW, GetFileVersionInfoW and VerQueryValueW over files on the machine's
// drives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/posix/internal/file_source.h"
#include "platform/posix/internal/version_resource.h"
#include "platform/version.h"

namespace {

using platform::detail::FileSource;

// The raw version block of a file; false with the last error set.
bool ReadBlock(LPCWSTR file, std::vector<std::uint8_t>& block) {
    FileSource source;
    if (!source.Open(file)) {
        return false;
    }
    DWORD error = 0;
    // ExtractVersionBlock reads an ELF section when the file starts with the ELF magic and
    // otherwise parses it as PE, reporting its failure code through `error` rather than setting it
    // itself.
    if (!platform::detail::ExtractVersionBlock(source, block, error)) {
        SetLastError(error);
        return false;
    }
    // A block shorter than 6 bytes or whose root node does not parse sizes to 0, so it counts as
    // no version resource.
    if (platform::detail::VersionBufferSize(block) == 0) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle != nullptr) {
        *lpdwHandle = 0;
    }
    // The size covers the raw block padded to 8 bytes, an 8-byte header, then a wide-character
    // copy: a 100-byte block needs 104 + 8 + 54 wide characters.
    std::vector<std::uint8_t> block;
    if (!ReadBlock(lptstrFilename, block)) {
        return 0;
    }
    return static_cast<DWORD>(platform::detail::VersionBufferSize(block));
}

BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    if (lpData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::uint8_t> block;
    if (!ReadBlock(lptstrFilename, block)) {
        return FALSE;
    }
    // FillVersionBuffer zeroes and writes exactly this size, so this check keeps it inside lpData.
    if (dwLen < platform::detail::VersionBufferSize(block)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    platform::detail::FillVersionBuffer(block, lpData);
    return TRUE;
}

BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
    UINT length = 0;
    void* value = nullptr;
    // This only succeeds on a buffer filled by GetFileVersionInfoW, whose header it checks. Text
    // values point into the wide copy and are counted in characters.
    if (!platform::detail::QueryVersionValue(pBlock, lpSubBlock, &value, &length)) {
        // On failure lplpBuffer is left as it was.
        if (puLen != nullptr)
            *puLen = 0;
        return FALSE;
    }
    if (lplpBuffer != nullptr)
        *lplpBuffer = value;
    if (puLen != nullptr)
        *puLen = length;
    return TRUE;
}

}  // extern "C"
