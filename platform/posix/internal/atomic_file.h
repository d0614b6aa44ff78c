// Whole-file helpers shared by the layer's writers: an exclusive lock file, and the one way a
// file is written in place of another (a temporary file beside the target, flush, rename) or
// put at a name only when nothing stands there (temporary file, flush, link).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::detail {

// Holds an exclusive flock on a lock file for its lifetime (any thread or process).
class FileLock {
  public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Lock file in the runtime folder for a host file.
std::string LockPathFor(const std::string& hostPath);

// A new file beside a target, under a name made for it alone: it is created exclusively, so
// nothing planted at a name another process could guess (a link, a file, a FIFO) is opened,
// written through or replaced. The file is removed when this goes, unless it was placed.
class TemporaryFile {
  public:
    // `pattern` is the temporary name ending in "XXXXXX" (by default "<target>.XXXXXX").
    explicit TemporaryFile(std::string target, std::string pattern = {});
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // 0, or the errno of the creation.
    int Error() const { return error_; }
    // The open file (-1 when it could not be made or once closed).
    int Fd() const { return fd_; }
    // Writes all of `bytes`: 0 or the errno of the failure.
    int Write(std::string_view bytes);
    // Flushes to the disk when `sync`, and closes: 0 or the errno of the failure; `status`,
    // when given, gets the file's status.
    int Close(bool sync, struct stat* status = nullptr);
    // Renames the closed file over the target (whatever stands there): 0 or the errno.
    int Replace();
    // Links the closed file at the target unless something stands there (EEXIST): 0 or errno.
    int PlaceNew();

  private:
    std::string target_;
    std::string name_;  // empty once placed or when it could not be made
    int fd_ = -1;
    int error_ = 0;
};

// Puts a new file holding `bytes` at `path` (permissions `mode`) unless something stands
// there: 0, EEXIST when something does (it is kept), or the errno of the failure.
int WriteNewFile(const std::string& path, std::string_view bytes, mode_t mode);

// Replaces `path` with `bytes`: the old file's permissions are kept (0644 for a new file).
// Returns 0 or the errno of the failure; `written`, when given, gets the new file's status.
// Without `flush` the bytes are not forced to the disk first (a file of the runtime folder,
// which does not outlive the machine's run).
int ReplaceFileAtomically(const std::string& path, std::string_view bytes,
                          struct stat* written = nullptr, bool flush = true);

// Reads a whole file of at most `limit` bytes (EFBIG for a larger one, or one that grows past
// it while it is read). Returns 0 or the errno of the failure; `status`, when given, gets the
// status of the file that was read.
int ReadWholeFile(const std::string& path, std::string& bytes, struct stat* status = nullptr,
                  std::size_t limit = SIZE_MAX);

// The largest profile file read or written: a larger one is refused (a sparse file of
// gigabytes would hold the caller's thread for as long as it takes to read it).
constexpr std::size_t kMaxProfileBytes = std::size_t{32} << 20;

// The largest registry hive file read: a larger one is refused as unreadable.
constexpr std::size_t kMaxHiveBytes = std::size_t{32} << 20;

}  // namespace platform::detail
