// Test support: makes writes, moves (renames) or flushes of files under a folder fail, so a test
// can check that a caller keeps the old file whole and reports the failure.
#pragma once

#include <string>

#include "platform/types.h"

namespace platform::testing {

enum class FileOperation { Write, Move, Flush };

// For its lifetime, the next `count` operations of the kind on files under `folder` fail with
// `error` (ERROR_DISK_FULL, ERROR_ACCESS_DENIED, ...) in every thread. The folder is a host path
// ("/...") or a Windows path; it must exist when given as a Windows path.
class ScopedFileFaults {
  public:
    ScopedFileFaults(const std::wstring& folder, FileOperation operation, int count, DWORD error);
    ScopedFileFaults(const std::string& hostFolder, FileOperation operation, int count,
                     DWORD error);
    ~ScopedFileFaults();
    ScopedFileFaults(const ScopedFileFaults&) = delete;
    ScopedFileFaults& operator=(const ScopedFileFaults&) = delete;

    // How many of the chosen failures have not happened yet.
    int Left() const;

  private:
    std::string folder_;
    FileOperation operation_;
};

}  // namespace platform::testing
