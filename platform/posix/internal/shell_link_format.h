// The .lnk file format: reading and writing the parts the layer keeps (header, link info with
// local base path and network name, string data). The target id list and extra data blocks are
// skipped when reading and not written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform::detail {

// Link flags the layer reads and writes.
constexpr DWORD kHasLinkTargetIdList = 0x00000001;
constexpr DWORD kHasLinkInfo = 0x00000002;
constexpr DWORD kHasName = 0x00000004;
constexpr DWORD kHasRelativePath = 0x00000008;
constexpr DWORD kHasWorkingDir = 0x00000010;
constexpr DWORD kHasArguments = 0x00000020;
constexpr DWORD kHasIconLocation = 0x00000040;
constexpr DWORD kIsUnicode = 0x00000080;

struct ShellLinkData {
    DWORD fileAttributes = 0;
    FILETIME creationTime = {0, 0};
    FILETIME accessTime = {0, 0};
    FILETIME writeTime = {0, 0};
    DWORD fileSize = 0;
    int iconIndex = 0;
    DWORD showCommand = 1;
    WORD hotKey = 0;

    // Link info: a local path, or a network share with the path below it.
    std::wstring localBasePath;
    std::wstring netName;
    std::wstring commonPathSuffix;

    std::wstring name;  // description
    std::wstring relativePath;
    std::wstring workingDir;
    std::wstring arguments;
    std::wstring iconLocation;
};

// Reads a .lnk file's bytes; false when they are not a shell link or are cut short. Never reads
// outside [data, data + size).
bool ParseShellLink(const std::uint8_t* data, std::size_t size, ShellLinkData& link);

// The .lnk bytes for a link (always the Unicode form).
std::vector<std::uint8_t> SerializeShellLink(const ShellLinkData& link);

// The target path the link info gives (local base path and suffix, or share and suffix).
std::wstring LinkInfoTarget(const ShellLinkData& link);

// Splits a target path into the link info fields ("\\server\share\rest" becomes a network
// name and a suffix, anything else a local base path).
void SetLinkInfoTarget(ShellLinkData& link, const std::wstring& path);

}  // namespace platform::detail
