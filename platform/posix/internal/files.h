// File handles and the mapping of host errors to Windows error codes, shared by the layer's
// areas (pipes and process standard handles are File objects too).
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/posix/internal/handles.h"

namespace platform::detail {

// An open host file descriptor behind a HANDLE. Closing the last handle closes the
// descriptor, and removes the file when it was opened with FILE_FLAG_DELETE_ON_CLOSE.
class File : public Object {
  public:
    // Takes ownership of `fd`. A pipe reports its end as ERROR_BROKEN_PIPE.
    File(int fd, std::string hostPath, bool deleteOnClose = false, bool isPipe = false)
        : fd_(fd), hostPath_(std::move(hostPath)), deleteOnClose_(deleteOnClose), isPipe_(isPipe) {}
    ~File() override;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int Fd() const { return fd_; }
    const std::string& HostPath() const { return hostPath_; }
    bool IsPipe() const { return isPipe_; }

  private:
    int fd_;
    std::string hostPath_;
    bool deleteOnClose_;
    bool isPipe_;
};

// Opens a host file to read its content: never blocks (a FIFO without a writer, a device) and
// gives only regular files. -1 with errno set: EISDIR for a folder, EACCES for any other entry
// that is not a regular file.
int OpenFileContent(const std::string& host);

// Whether a write may put a new file in the place of `host` (by a rename over it), or a delete
// take its name away: 0 when nothing stands there, or a regular file, or a link to
// one or to nothing; EISDIR for a folder or a link to one and EACCES for anything else (a FIFO,
// a device, a socket, a link to one of them, a link loop), which such a write or delete
// leaves as it is.
int CheckReplaceTarget(const std::string& host);

// Deletes, or renames to `to`, the file open as `fd` (opened at `opened`) under the name it has
// now; another file put at that name meanwhile stays as it is. False with errno set (EBUSY when
// the name kept changing hands).
bool DeleteOpenFile(int fd, const std::string& opened);
bool RenameOpenFile(int fd, const std::string& opened, const std::string& to, bool replace);

// The Windows error code for an errno value.
DWORD Win32ErrorFromErrno(int error);

// The Windows error code for an errno value from an operation on `hostPath`: a missing file
// is ERROR_FILE_NOT_FOUND, a missing folder on the way ERROR_PATH_NOT_FOUND.
DWORD Win32ErrorForPath(int error, const std::string& hostPath);

// FILETIME (100 ns units since 1601) for a host time, and back.
FILETIME FileTimeFromTimespec(const timespec& time);
timespec TimespecFromFileTime(const FILETIME& time);

}  // namespace platform::detail
