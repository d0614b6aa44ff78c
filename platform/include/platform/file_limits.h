// The limits the host puts on the files this process writes.
#pragma once

namespace platform {

// The size a file this process writes may reach: a write that would take a file past it fails
// with ERROR_FILE_TOO_LARGE. ~0 when the host sets no limit. Asked of the host at each call (the
// process may change it at any time); no file is touched.
unsigned long long LargestFileSize();

}  // namespace platform
