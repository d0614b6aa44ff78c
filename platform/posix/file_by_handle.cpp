// Renames and deletes of the file a handle holds open (SetFileInformationByHandle), and the
// delete of a file opened with FILE_FLAG_DELETE_ON_CLOSE. The host has no rename or delete by
// descriptor: the name the file has now is moved to a fresh name beside it, which is then known
// to hold the file by its identity before anything else is done with it. Another file found
// there (put at the name meanwhile) goes back to its name untouched.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>

#include "platform/files.h"
#include "platform/posix/internal/file_faults.h"
#include "platform/posix/internal/files.h"
#include "platform/posix/internal/host_files.h"

namespace platform::detail {

namespace {

constexpr int kAttempts = 8;

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The host path the open file has now; empty when it has none left (deleted).
std::string NameNow(int fd, const std::string& opened) {
    struct stat own {};
    if (fstat(fd, &own) != 0 || own.st_nlink == 0) {
        return {};
    }
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string name(PATH_MAX, '\0');
    const ssize_t length = readlink(link.c_str(), name.data(), name.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= name.size()) {
        return opened;
    }
    name.resize(static_cast<std::size_t>(length));
    return name;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
    int result = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
        struct stat there {};
        if (lstat(to.c_str(), &there) == 0) {
            errno = EEXIST;
            return -1;
        }
        result = rename(from.c_str(), to.c_str());  // the file system cannot refuse by itself
    }
    return result;
}

// Another's file taken aside goes back to its name (when a third was put there meanwhile, it
// stays under the name beside it).
void PutBack(const std::string& aside, const std::string& name) {
    const int error = errno;
    RenameNoReplace(aside, name);
    errno = error;
}

// Moves what lies at `name` to a fresh name beside it, when that is the file open as `fd`:
// true with `aside` set. False with errno set: EAGAIN when another file lies at the name (it
// stays where it is), else the host's error.
bool TakeAside(int fd, const std::string& name, std::string& aside) {
    static std::atomic<unsigned> counter{0};
    struct stat own {};
    if (fstat(fd, &own) != 0) {
        return false;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        aside = ParentOf(name) + "/.~" + std::to_string(getpid()) + "-" +
                std::to_string(counter.fetch_add(1)) + ".aside";
        if (RenameNoReplace(name, aside) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return false;
        }
        struct stat there {};
        if (lstat(aside.c_str(), &there) == 0 && SameFile(there, own)) {
            return true;
        }
        PutBack(aside, name);
        errno = EAGAIN;
        return false;
    }
    errno = EEXIST;
    return false;
}

}  // namespace

bool DeleteOpenFile(int fd, const std::string& opened) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string name = NameNow(fd, opened);
        if (name.empty()) {
            return true;
        }
        std::string aside;
        if (TakeAside(fd, name, aside)) {
            return unlink(aside.c_str()) == 0;
        }
        if (errno != EAGAIN && errno != ENOENT) {
            return false;
        }
        // The file has another name now, or another file stood at the one read: read it again.
    }
    errno = EBUSY;
    return false;
}

bool RenameOpenFile(int fd, const std::string& opened, const std::string& to, bool replace) {
    struct stat own {};
    if (fstat(fd, &own) != 0) {
        return false;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::string name = NameNow(fd, opened);
        if (name.empty()) {
            errno = ENOENT;
            return false;
        }
        if (name == to) {
            return true;
        }
        std::string aside;
        if (!TakeAside(fd, name, aside)) {
            if (errno != EAGAIN && errno != ENOENT) {
                return false;
            }
            continue;
        }
        const int result = replace ? rename(aside.c_str(), to.c_str()) : RenameNoReplace(aside, to);
        if (result == 0) {
            return true;
        }
        PutBack(aside, name);
        return false;
    }
    errno = EBUSY;
    return false;
}

}  // namespace platform::detail

using platform::detail::File;

extern "C" BOOL WINAPI SetFileInformationByHandle(HANDLE hFile,
                                                  FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                                  LPVOID lpFileInformation, DWORD dwBufferSize) {
    auto file = platform::detail::LookupHandleAs<File>(hFile);
    if (!file) {
        return FALSE;
    }
    if (lpFileInformation == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    struct stat own {};
    if (file->IsPipe() || fstat(file->Fd(), &own) != 0 || !S_ISREG(own.st_mode)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (FileInformationClass == FileDispositionInfo) {
        if (dwBufferSize < sizeof(FILE_DISPOSITION_INFO)) {
            SetLastError(ERROR_BAD_LENGTH);
            return FALSE;
        }
        if (static_cast<const FILE_DISPOSITION_INFO*>(lpFileInformation)->DeleteFile == 0) {
            return TRUE;
        }
        // A read-only file is not deleted, as by DeleteFileW.
        if ((own.st_mode & S_IWUSR) == 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (!platform::detail::DeleteOpenFile(file->Fd(), file->HostPath())) {
            SetLastError(errno == EBUSY ? static_cast<DWORD>(ERROR_SHARING_VIOLATION)
                                        : platform::detail::Win32ErrorFromErrno(errno));
            return FALSE;
        }
        return TRUE;
    }
    if (FileInformationClass != FileRenameInfo) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* rename = static_cast<const FILE_RENAME_INFO*>(lpFileInformation);
    if (dwBufferSize < offsetof(FILE_RENAME_INFO, FileName) ||
        rename->FileNameLength % sizeof(WCHAR) != 0 ||
        dwBufferSize < offsetof(FILE_RENAME_INFO, FileName) + rename->FileNameLength) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    if (rename->RootDirectory != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring name(rename->FileName, rename->FileNameLength / sizeof(WCHAR));
    std::string to;
    if (!platform::detail::HostPath(name.c_str(), to)) {
        return FALSE;
    }
    if (DWORD fault = platform::detail::TakeFileFault(platform::detail::FileOperation::Move, to);
        fault != 0 || (fault = platform::detail::TakeFileFault(
                           platform::detail::FileOperation::Move, file->HostPath())) != 0) {
        SetLastError(fault);
        return FALSE;
    }
    const bool replace = rename->ReplaceIfExists != 0;
    struct stat there {};
    if (lstat(to.c_str(), &there) == 0 &&
        !(there.st_dev == own.st_dev && there.st_ino == own.st_ino)) {
        if (!replace) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        // Only a file is replaced: a folder, a FIFO, a device or a link to one stays.
        if (!platform::detail::MayTakeName(platform::detail::InspectName(to))) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    if (!platform::detail::RenameOpenFile(file->Fd(), file->HostPath(), to, replace)) {
        const int error = errno;
        SetLastError(error == EEXIST  ? static_cast<DWORD>(ERROR_ALREADY_EXISTS)
                     : error == EBUSY ? static_cast<DWORD>(ERROR_SHARING_VIOLATION)
                     : error == EXDEV ? static_cast<DWORD>(ERROR_NOT_SAME_DEVICE)
                                      : platform::detail::Win32ErrorForPath(error, to));
        return FALSE;
    }
    return TRUE;
}
