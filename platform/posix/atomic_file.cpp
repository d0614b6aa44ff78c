#include "platform/posix/internal/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "platform/machine.h"
#include "platform/posix/internal/file_faults.h"
#include "platform/posix/internal/files.h"

namespace platform::detail {

FileLock::FileLock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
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
    std::snprintf(name, sizeof name, "/file-%016zx.lock", std::hash<std::string>{}(hostPath));
    return RuntimeFolder() + name;
}

int ReplaceFileAtomically(const std::string& path, std::string_view bytes, struct stat* written) {
    // Nothing is made beside a name that is not replaced anyway.
    if (const int refused = CheckReplaceTarget(path); refused != 0) {
        return refused;
    }
    std::string temp = path + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    struct stat old {};
    fchmod(fd, stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
    int error = 0;
    if (const DWORD fault = TakeFileFault(FileOperation::Write, path); fault != 0) {
        error = ErrnoForFileFault(fault);
    }
    for (std::size_t done = 0; error == 0 && done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    struct stat st {};
    if (error == 0) {
        if (const DWORD fault = TakeFileFault(FileOperation::Flush, path); fault != 0) {
            error = ErrnoForFileFault(fault);
        } else if (fsync(fd) != 0 || fstat(fd, &st) != 0) {
            error = errno;
        }
    }
    close(fd);
    if (error == 0) {
        if (const DWORD fault = TakeFileFault(FileOperation::Move, path); fault != 0) {
            error = ErrnoForFileFault(fault);
        } else if (const int refused = CheckReplaceTarget(path); refused != 0) {
            error = refused;  // a FIFO, a device or a folder stays as it is
        } else if (rename(temp.c_str(), path.c_str()) != 0) {
            error = errno;
        }
    }
    if (error != 0) {
        unlink(temp.c_str());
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
    if (error == 0 && status != nullptr) {
        *status = st;
    }
    return error;
}

}  // namespace platform::detail

namespace platform {

bool ReadMachineFile(const std::string& hostPath, std::string& bytes, std::size_t limit) {
    if (const int error = detail::ReadWholeFile(hostPath, bytes, nullptr, limit); error != 0) {
        bytes.clear();
        errno = error;
        return false;
    }
    return true;
}

}  // namespace platform
