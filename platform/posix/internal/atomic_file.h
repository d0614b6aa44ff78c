// Whole-file helpers shared by the registry and the profile files: an exclusive lock file and
// an atomic replace (temporary file beside the target, flush, rename).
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

// Replaces `path` with `bytes`: the old file's permissions are kept (0644 for a new file).
// Returns 0 or the errno of the failure; `written`, when given, gets the new file's status.
int ReplaceFileAtomically(const std::string& path, std::string_view bytes,
                          struct stat* written = nullptr);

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
