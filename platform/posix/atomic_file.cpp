/*
 * Writes whole files through a uniquely named temporary sibling, which is then renamed over the
 * target or hard-linked as a new name, and reads whole files up to a size limit. A TemporaryFile
 * runs from creation to placement: callers Write, then Close, and only then Replace or PlaceNew,
 * and its destructor unlinks the temporary name if it is still set. ReplaceFileAtomically checks
 * the target before and after writing, and lets TakeFileFault stand in for the write, flush and
 * move steps. Errors come back as errno values, with 0 for success.
 */
#include "platform/posix/internal/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

#include "platform/machine.h"
#include "platform/posix/internal/file_faults.h"
#include "platform/posix/internal/files.h"

namespace platform::detail {

FileLock::FileLock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
        // The exclusive lock is retried after signals and held until the destructor closes the
        // descriptor; if open failed, the object holds no lock.
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::string LockPathFor(const std::string& hostPath) {
    char name[48];
    // The name is the path's hash in 16 hex digits, so the same host path always maps to the same
    // lock file.
    std::snprintf(name, sizeof name, "/file-%016zx.lock", std::hash<std::string>{}(hostPath));
    return RuntimeFolder() + name;
}

TemporaryFile::TemporaryFile(std::string target, std::string pattern)
    : target_(std::move(target)),
      name_(pattern.empty() ? target_ + ".XXXXXX" : std::move(pattern)) {
    // O_CREAT | O_EXCL under a fresh name: never through a link, never over an entry.
    fd_ = mkostemp(name_.data(), O_CLOEXEC);
    // The errno is kept for later calls, and the name is cleared so the destructor unlinks
    // nothing.
    if (fd_ < 0) {
        error_ = errno;
        name_.clear();
    }
}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) {
        close(fd_);
    }
    // The name is still set after a failed write or after PlaceNew; after PlaceNew, unlinking it
    // leaves the file reachable only through the target link.
    if (!name_.empty()) {
        unlink(name_.c_str());
    }
}

int TemporaryFile::Write(std::string_view bytes) {
    if (fd_ < 0) {
        return error_ != 0 ? error_ : EBADF;
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes ends with EIO instead of looping forever.
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int TemporaryFile::Close(bool sync, struct stat* status) {
    if (fd_ < 0) {
        return error_ != 0 ? error_ : EBADF;
    }
    int error = 0;
    if ((sync && fsync(fd_) != 0) || (status != nullptr && fstat(fd_, status) != 0)) {
        error = errno;
    }
    // A close error is reported only when fsync and fstat succeeded; the descriptor counts as
    // closed either way, so Replace or PlaceNew can follow.
    if (close(fd_) != 0 && error == 0) {
        error = errno;
    }
    fd_ = -1;
    return error;
}

int TemporaryFile::Replace() {
    if (name_.empty() || fd_ >= 0) {
        return error_ != 0 ? error_ : EBADF;
    }
    if (rename(name_.c_str(), target_.c_str()) != 0) {
        return errno;
    }
    // The rename moved the file away, so the destructor must not unlink this name.
    name_.clear();
    return 0;
}

int TemporaryFile::PlaceNew() {
    if (name_.empty() || fd_ >= 0) {
        return error_ != 0 ? error_ : EBADF;
    }
    // A link never replaces: whatever stands at the target (even a link to nothing) is kept.
    return link(name_.c_str(), target_.c_str()) == 0 ? 0 : errno;
}

int WriteNewFile(const std::string& path, std::string_view bytes, mode_t mode) {
    TemporaryFile temp(path);
    if (temp.Error() != 0) {
        return temp.Error();
    }
    // mkostemp creates the file as 0600, so the wanted mode is set before any data is written.
    int error = fchmod(temp.Fd(), mode) == 0 ? 0 : errno;
    if (error == 0) {
        error = temp.Write(bytes);
    }
    // Close and its sync run even after an earlier error, but its own error counts only when none
    // came before; the data reach disk before the link makes the file visible.
    if (const int closed = temp.Close(true); error == 0) {
        error = closed;
    }
    return error != 0 ? error : temp.PlaceNew();
}

int ReplaceFileAtomically(const std::string& path, std::string_view bytes, struct stat* written,
                          bool flush) {
    // Nothing is made beside a name that is not replaced anyway.
    if (const int refused = CheckReplaceTarget(path); refused != 0) {
        return refused;
    }
    TemporaryFile temp(path);
    if (temp.Error() != 0) {
        return temp.Error();
    }
    struct stat old {};
    // The new file takes the old one's permission bits, or 0644 when the target cannot be stat'd.
    fchmod(temp.Fd(), stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
    int error = 0;
    // When TakeFileFault returns nonzero for this step, the real write is skipped and its mapped
    // errno is returned; the flush and move steps below work the same way.
    if (const DWORD fault = TakeFileFault(FileOperation::Write, path); fault != 0) {
        error = ErrnoForFileFault(fault);
    } else {
        error = temp.Write(bytes);
    }
    struct stat st {};
    if (error == 0) {
        if (const DWORD fault = TakeFileFault(FileOperation::Flush, path); fault != 0) {
            error = ErrnoForFileFault(fault);
        } else {
            error = temp.Close(flush, &st);
        }
    }
    if (error == 0) {
        if (const DWORD fault = TakeFileFault(FileOperation::Move, path); fault != 0) {
            // The target is checked again just before the rename, since it may have changed after
            // the first check.
            error = ErrnoForFileFault(fault);
        } else if (const int refused = CheckReplaceTarget(path); refused != 0) {
            error = refused;  // a FIFO, a device or a folder stays as it is
        } else {
            error = temp.Replace();
        }
    }
    if (error != 0) {
        return error;
    }
    if (written != nullptr) {
        *written = st;
    }
    return 0;
}

int ReadWholeFile(const std::string& path, std::string& bytes, struct stat* status,
                  std::size_t limit) {
    bytes.clear();
    const int fd = OpenFileContent(path);
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        error = errno;
    } else if (static_cast<std::uint64_t>(st.st_size) > limit) {
        error = EFBIG;
    }
    char buffer[65536];
    while (error == 0) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = errno;
        }
        if (n <= 0) {
            break;
        }
        if (static_cast<std::size_t>(n) > limit - bytes.size()) {
            error = EFBIG;
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    // On error, bytes may hold partial content, and status is left untouched.
    if (error == 0 && status != nullptr) {
        *status = st;
    }
    return error;
}

}  // namespace platform::detail

namespace platform {

bool ReadMachineFile(const std::string& hostPath, std::string& bytes, std::size_t limit) {
    if (const int error = detail::ReadWholeFile(hostPath, bytes, nullptr, limit); error != 0) {
        // On failure, any partial content is dropped and the error is passed on through errno.
        bytes.clear();
        errno = error;
        return false;
    }
    return true;
}

}  // namespace platform
