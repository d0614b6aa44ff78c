/*
 * Arms a fault in the shared detail layer for one operation kind and folder while the object
 * lives. The wide-path constructor turns the folder into a host path and delegates. The stored
 * pair goes to SetFileFault at construction, and the same pair goes to ClearFileFault and
 * FileFaultsLeft later.
 */
#include "platform/testing/file_faults.h"

#include <stdexcept>

#include "platform/machine.h"
#include "platform/posix/internal/file_faults.h"

namespace platform::testing {
namespace {

// Flush has no return in its case, and any value outside the enum also falls through to the final
// return, so both map to Flush.
detail::FileOperation ToDetail(FileOperation operation) {
    switch (operation) {
        case FileOperation::Write:
            return detail::FileOperation::Write;
        case FileOperation::Move:
            return detail::FileOperation::Move;
        case FileOperation::Flush:
            break;
    }
    return detail::FileOperation::Flush;
}

// Throws std::invalid_argument when ToHostPath gives no host path, so the delegating constructor
// never reaches SetFileFault.
std::string HostFolder(const std::wstring& folder) {
    std::string host;
    if (!ToHostPath(folder.c_str(), host)) {
        throw std::invalid_argument("ScopedFileFaults: the folder has no host path");
    }
    return host;
}

}  // namespace

ScopedFileFaults::ScopedFileFaults(const std::wstring& folder, FileOperation operation, int count,
                                   DWORD error)
    : ScopedFileFaults(HostFolder(folder), operation, count, error) {}

ScopedFileFaults::ScopedFileFaults(const std::string& hostFolder, FileOperation operation,
                                   int count, DWORD error)
    : folder_(hostFolder), operation_(operation) {
    detail::SetFileFault(ToDetail(operation_), folder_, count, error);
}

ScopedFileFaults::~ScopedFileFaults() {
    detail::ClearFileFault(ToDetail(operation_), folder_);
}

int ScopedFileFaults::Left() const {
    return detail::FileFaultsLeft(ToDetail(operation_), folder_);
}

}  // namespace platform::testing
