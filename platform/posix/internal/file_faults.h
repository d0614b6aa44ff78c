// A seam for tests: the layer asks it before each write, move (rename) and flush of a host file,
// and fails the operation with the error a test chose for files under a folder. Set through
// platform::testing::ScopedFileFaults (platform/testing/file_faults.h); off, it costs one
// atomic load.
#pragma once

#include <string>

#include "platform/types.h"

namespace platform::detail {

enum class FileOperation { Write, Move, Flush };

// The Windows error to fail an operation on `hostPath` with (one of the chosen count used up),
// or 0 to go ahead. Any thread.
DWORD TakeFileFault(FileOperation operation, const std::string& hostPath);

// The errno for an injected error, for helpers that report errno values.
int ErrnoForFileFault(DWORD error);

// Makes the next `count` operations of the kind on files under `hostFolder` fail with `error`;
// replaces an earlier setting for the same folder and kind.
void SetFileFault(FileOperation operation, const std::string& hostFolder, int count, DWORD error);
// How many of the chosen failures for the folder and kind are still to come.
int FileFaultsLeft(FileOperation operation, const std::string& hostFolder);
void ClearFileFault(FileOperation operation, const std::string& hostFolder);

}  // namespace platform::detail
