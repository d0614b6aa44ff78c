// A file of the machine's drives read with pread, as a ByteSource.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/posix/internal/files.h"
#include "platform/posix/internal/version_resource.h"

namespace platform::detail {

// A file read with pread; closed with the object.
class FileSource final : public ByteSource {
  public:
    ~FileSource() override {
        if (fd_ >= 0)
            close(fd_);
    }
    // Opens a Windows path; false with the Windows error set.
    bool Open(LPCWSTR windowsPath) {
        std::string host;
        // A null path is refused with ERROR_INVALID_PARAMETER; a path that does not convert
        // returns without setting any error here.
        if (windowsPath == nullptr || !platform::ToHostPath(windowsPath, host)) {
            if (windowsPath == nullptr)
                SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        fd_ = OpenFileContent(host);
        struct stat st;
        // errno comes from whichever call failed. OpenFileContent's EISDIR and EACCES land in
        // ERROR_ACCESS_DENIED. If fstat fails, fd_ stays open until the destructor closes it.
        if (fd_ < 0 || fstat(fd_, &st) != 0) {
            switch (errno) {
                case ENOENT:
                    SetLastError(ERROR_FILE_NOT_FOUND);
                    break;
                case ENOTDIR:
                    SetLastError(ERROR_PATH_NOT_FOUND);
                    break;
                default:
                    SetLastError(ERROR_ACCESS_DENIED);
                    break;
            }
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        // The size is taken once here, so Read never reaches bytes added after Open.
        size_ = static_cast<std::uint64_t>(st.st_size);
        return true;
    }
    std::uint64_t Size() const override { return size_; }
    bool Read(std::uint64_t offset, void* out, std::size_t size) const override {
        // Testing offset first keeps the subtraction from wrapping. With size_ 100, offset 90 and
        // size 20, 10 < 20 refuses the read.
        if (offset > size_ || size_ - offset < size)
            return false;
        auto* p = static_cast<char*>(out);
        while (size > 0) {
            // pread may return fewer bytes than asked, so the loop advances and asks again.
            const ssize_t n = pread(fd_, p, size, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            // A return of 0 means the file ended early, having shrunk since Open.
            if (n <= 0)
                return false;
            p += n;
            offset += static_cast<std::uint64_t>(n);
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

  private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace platform::detail
