// Helpers of the file functions: host paths, file information and copying.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "platform/files.h"

namespace platform::detail {

// What the file functions need to know of a host file.
struct HostInfo {
    mode_t mode = 0;
    unsigned long long size = 0;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    FILETIME creation{};
    FILETIME lastAccess{};
    FILETIME lastWrite{};
    timespec hostAccess{};  // full host precision, for copies
    timespec hostWrite{};
    bool link = false;  // the path is a symbolic link (the rest describes its target)
};

// ToHostPath with a null path refused (ERROR_INVALID_PARAMETER).
bool HostPath(LPCWSTR path, std::string& host);

// Information on a host path (following links when `follow`) or an open descriptor; false with
// errno set when it cannot be read.
bool StatInfo(const std::string& host, HostInfo& info, bool follow);
bool StatInfo(int fd, HostInfo& info);
void FillInfo(const struct statx& sx, HostInfo& info);
// Information as Windows reports a directory entry: a symbolic link's target marked as a link,
// or, where `ownWhenDangling`, the link's own when its target is missing.
bool EntryInfo(const std::string& host, HostInfo& info, bool ownWhenDangling);

// Windows attributes: folder, read-only (a file without the owner's write bit), archive, and
// reparse point for a symbolic link.
DWORD AttributesOf(const HostInfo& info);
bool IsReadOnlyFile(const HostInfo& info);

// Whether the entry at `host` (described by `info`) may go: a regular file, or a link to one
// (the link goes, never what it names); not read-only. A folder, a FIFO, a device node, a
// socket, a link to one of them, or a link loop is refused, whatever its name.
bool IsDeletableFile(const std::string& host, const HostInfo& info);

// The last component of a Windows path as written.
std::string LiteralLastComponent(LPCWSTR path);
std::string ParentOf(const std::string& host);

// Copies a host file with CopyFileW's rules; sets the last error on failure.
bool CopyHostFile(const std::string& from, const std::string& to, bool failIfExists);

}  // namespace platform::detail
