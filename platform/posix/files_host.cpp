// The file functions' view of host entries: paths, information, what stands at a name (the one
// answer for every replace, delete and attribute change), and the copy of a host file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/posix/internal/atomic_file.h"
#include "platform/posix/internal/files.h"
#include "platform/posix/internal/host_files.h"
#include "platform/utf.h"

namespace platform::detail {

EntryAtName InspectName(const std::string& host) {
    EntryAtName entry;
    if (lstat(host.c_str(), &entry.own) != 0) {
        entry.error = errno == ENOENT || errno == ENOTDIR ? 0 : errno;
        return entry;
    }
    return InspectName(host, entry.own);
}

EntryAtName InspectName(const std::string& host, const struct stat& own) {
    EntryAtName entry;
    entry.own = own;
    entry.named = own;
    entry.link = S_ISLNK(own.st_mode);
    if (entry.link && stat(host.c_str(), &entry.named) != 0) {
        // A link to nothing is a name alone; a loop or an unreadable target is not a file.
        entry.standing = errno == ENOENT ? Standing::kNothing : Standing::kOther;
        return entry;
    }
    entry.standing = S_ISREG(entry.named.st_mode)   ? Standing::kFile
                     : S_ISDIR(entry.named.st_mode) ? Standing::kFolder
                                                    : Standing::kOther;
    entry.readOnly = entry.standing == Standing::kFile && (entry.named.st_mode & S_IWUSR) == 0;
    return entry;
}

int ReplaceRefusal(const EntryAtName& entry) {
    if (entry.error != 0) {
        return entry.error;
    }
    switch (entry.standing) {
        case Standing::kFolder:
            return EISDIR;
        case Standing::kOther:
            return EACCES;
        default:
            return 0;
    }
}

bool MayTakeName(const EntryAtName& entry) {
    if (ReplaceRefusal(entry) != 0) {
        return false;
    }
    // A link goes by itself, whatever its target's flag; a file only when it may be written.
    return entry.link || (entry.standing == Standing::kFile && !entry.readOnly);
}

int CheckReplaceTarget(const std::string& host) {
    return ReplaceRefusal(InspectName(host));
}

bool HostPath(LPCWSTR path, std::string& host) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return ToHostPath(path, host);
}

bool StatInfo(const std::string& host, HostInfo& info, bool follow) {
    struct statx sx;
    const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (statx(AT_FDCWD, host.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return false;
    }
    FillInfo(sx, info);
    return true;
}

bool StatInfo(int fd, HostInfo& info) {
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return false;
    }
    FillInfo(sx, info);
    return true;
}

bool EntryInfo(const std::string& host, HostInfo& info, bool ownWhenDangling) {
    if (!StatInfo(host, info, false)) {
        return false;
    }
    if (S_ISLNK(info.mode)) {
        HostInfo target;
        if (StatInfo(host, target, true)) {
            info = target;
        } else if (!ownWhenDangling) {
            return false;
        }
        info.link = true;
    }
    return true;
}

void FillInfo(const struct statx& sx, HostInfo& info) {
    info.mode = sx.stx_mode;
    info.size = sx.stx_size;
    info.device = (static_cast<unsigned long long>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    info.inode = sx.stx_ino;
    auto toTimespec = [](const statx_timestamp& t) {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(t.tv_sec);
        ts.tv_nsec = static_cast<long>(t.tv_nsec);
        return ts;
    };
    info.hostWrite = toTimespec(sx.stx_mtime);
    info.hostAccess = toTimespec(sx.stx_atime);
    info.lastWrite = FileTimeFromTimespec(info.hostWrite);
    info.lastAccess = FileTimeFromTimespec(toTimespec(sx.stx_atime));
    info.creation = (sx.stx_mask & STATX_BTIME) != 0
                        ? FileTimeFromTimespec(toTimespec(sx.stx_btime))
                        : info.lastWrite;
}

DWORD AttributesOf(const HostInfo& info) {
    const DWORD link = info.link ? FILE_ATTRIBUTE_REPARSE_POINT : 0;
    if (S_ISDIR(info.mode)) {
        return FILE_ATTRIBUTE_DIRECTORY | link;
    }
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE | link;
    if (!S_ISREG(info.mode)) {
        attributes |= FILE_ATTRIBUTE_DEVICE;  // a FIFO, a device, a socket, a dangling link
    }
    if ((info.mode & S_IWUSR) == 0) {
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    return attributes;
}

bool IsReadOnlyFile(const HostInfo& info) {
    return !S_ISDIR(info.mode) && (info.mode & S_IWUSR) == 0;
}

bool IsDeletableFile(const std::string& host) {
    return MayTakeName(InspectName(host));
}

// The last component of a Windows path as written, without the trailing dots and spaces that
// Windows drops.
std::string LiteralLastComponent(LPCWSTR path) {
    std::wstring p(path);
    while (!p.empty() && (p.back() == L'\\' || p.back() == L'/')) {
        p.pop_back();
    }
    const std::size_t sep = p.find_last_of(L"\\/:");
    std::wstring name = sep == std::wstring::npos ? p : p.substr(sep + 1);
    while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) {
        name.pop_back();
    }
    return WideToUtf8(name);
}

std::string ParentOf(const std::string& host) {
    const std::size_t slash = host.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : host.substr(0, slash);
}

bool CopyHostFile(const std::string& from, const std::string& to, bool failIfExists) {
    const int in = OpenFileContent(from);
    if (in < 0) {
        SetLastError(Win32ErrorForPath(errno, from));
        return false;
    }
    HostInfo source;
    if (!StatInfo(in, source) || S_ISDIR(source.mode)) {
        close(in);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (HostInfo existing; StatInfo(to, existing, true)) {
        if (existing.device == source.device && existing.inode == source.inode) {
            close(in);
            SetLastError(ERROR_SHARING_VIOLATION);
            return false;
        }
        if (failIfExists) {
            close(in);
            SetLastError(ERROR_FILE_EXISTS);
            return false;
        }
    }
    // Only a file that may be written is replaced, or a link to one (which goes, its target
    // stays): a folder, a FIFO, a device, a link to one of them or a link loop stays as it is.
    if (const EntryAtName target = InspectName(to);
        !failIfExists && (ReplaceRefusal(target) != 0 || target.readOnly)) {
        close(in);
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // The copy is written beside the target and renamed over it, so the target is either the
    // old file or the whole new one.
    TemporaryFile temp(to, ParentOf(to) + "/.velmora-copy-XXXXXX");
    if (temp.Error() != 0) {
        const int error = temp.Error();
        close(in);
        SetLastError(error == ENOENT ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND)
                                     : Win32ErrorFromErrno(error));
        return false;
    }
    const int out = temp.Fd();
    bool ok = true;
    int error = 0;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n < 0) {
                ok = false;
                error = errno;
            }
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                ok = false;
                error = w < 0 ? errno : ENOSPC;
                break;
            }
            done += w;
        }
        if (!ok) {
            break;
        }
    }
    if (ok) {
        // Windows keeps the attributes and the last write time.
        fchmod(out, source.mode & 07777);
        const timespec times[2] = {source.hostAccess, source.hostWrite};
        futimens(out, times);
    }
    close(in);
    if (const int closed = temp.Close(false); closed != 0 && ok) {
        ok = false;
        error = closed;
    }
    if (ok) {
        error = failIfExists ? temp.PlaceNew() : temp.Replace();
        ok = error == 0;
    }
    if (!ok) {
        SetLastError(error == EEXIST ? static_cast<DWORD>(ERROR_FILE_EXISTS)
                                     : Win32ErrorFromErrno(error));
    }
    return ok;
}

}  // namespace platform::detail
