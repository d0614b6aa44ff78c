// Whole-file locks between handles (LockFile, UnlockFile) on the host's flock.
#include <sys/file.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/posix/internal/files.h"

using platform::detail::File;

namespace {

// Retries while flock is interrupted. Because callers pass LOCK_NB, a lock already held through
// another open of the file fails at once, as ERROR_LOCK_VIOLATION.
BOOL Flock(HANDLE hFile, int operation) {
    auto file = platform::detail::LookupHandleAs<File>(hFile);
    if (!file) {
        return FALSE;
    }
    int result = 0;
    do {
        result = flock(file->Fd(), operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        SetLastError(errno == EWOULDBLOCK ? ERROR_LOCK_VIOLATION
                                          : platform::detail::Win32ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

}  // namespace

// The offset and length arguments are ignored, and the whole file is locked exclusively without
// waiting.
extern "C" BOOL WINAPI LockFile(HANDLE hFile, DWORD /*dwFileOffsetLow*/, DWORD /*dwFileOffsetHigh*/,
                                DWORD /*nNumberOfBytesToLockLow*/,
                                DWORD /*nNumberOfBytesToLockHigh*/) {
    return Flock(hFile, LOCK_EX | LOCK_NB);
}

extern "C" BOOL WINAPI UnlockFile(HANDLE hFile, DWORD /*dwFileOffsetLow*/,
                                  DWORD /*dwFileOffsetHigh*/, DWORD /*nNumberOfBytesToUnlockLow*/,
                                  DWORD /*nNumberOfBytesToUnlockHigh*/) {
    // Releases whatever flock lock this descriptor holds, whatever range is passed.
    return Flock(hFile, LOCK_UN);
}
