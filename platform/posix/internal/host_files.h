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

// What stands at a name, as every function that replaces, deletes or changes an entry sees it.
// Standing: what the entry is, or for a link what it names (kNothing for a link to nothing,
// kOther for a FIFO, a device, a socket, a link loop or a target that cannot be read).
enum class Standing { kNothing, kFile, kFolder, kOther };
struct EntryAtName {
    int error = 0;  // errno when the entry cannot be read (none when nothing stands there)
    bool link = false;
    Standing standing = Standing::kNothing;
    bool readOnly = false;  // a file (or a link's file) without the owner's write bit
    struct stat own {};     // the entry's own status
    struct stat named {};   // what a link names; the entry's own for any other entry
};
EntryAtName InspectName(const std::string& host);
// The same for an entry whose own status is known (read from a descriptor on it).
EntryAtName InspectName(const std::string& host, const struct stat& own);

// Whether a write may put a new file at the name (by a rename over it): 0 for nothing, a file,
// or a link to one or to nothing; EISDIR for a folder or a link to one; EACCES for anything
// else; the errno when the entry cannot be read.
int ReplaceRefusal(const EntryAtName& entry);

// Whether a delete, or a move over it, may take the name away: a file that may be written, or a
// link to a file or to nothing (the link goes, never what it names). A folder, a FIFO, a device,
// a socket, a link to one of them, or a link loop is refused, whatever its name.
bool MayTakeName(const EntryAtName& entry);
bool IsDeletableFile(const std::string& host);

// The last component of a Windows path as written.
std::string LiteralLastComponent(LPCWSTR path);
std::string ParentOf(const std::string& host);

// Copies a host file with CopyFileW's rules; sets the last error on failure.
bool CopyHostFile(const std::string& from, const std::string& to, bool failIfExists);

}  // namespace platform::detail
