/*
 * Guards a catalogue build with an exclusive lock on the first byte of a lock file in the given
 * folder. Acquire drops any lock this object already holds, opens or creates the file, and polls
 * until the lock is taken or the wait runs out. The open handle in file_ is the lock itself, and
 * Release unlocks it and closes it.
 */
#include "storage/catalogue_build_lock.h"

#include <algorithm>

namespace storage {

namespace {

constexpr DWORD kLockRetryMs = 50;

}  // namespace

DWORD CatalogueBuildLock::Acquire(const std::wstring& folder, DWORD waitMs) {
    Release();
    std::wstring path = folder;
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') {
        path += L'\\';
    }
    path += kCatalogueBuildLockName;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return WAIT_FAILED;
    }
    const ULONGLONG until = GetTickCount64() + waitMs;
    while (!LockFile(file, 0, 0, 1, 0)) {
        const ULONGLONG now = GetTickCount64();
        // Only ERROR_LOCK_VIOLATION, meaning the byte is still locked through another handle, is
        // worth retrying; any other error ends at once with WAIT_FAILED.
        if (GetLastError() != ERROR_LOCK_VIOLATION || now >= until) {
            const DWORD answer =
                GetLastError() == ERROR_LOCK_VIOLATION ? WAIT_TIMEOUT : WAIT_FAILED;
            CloseHandle(file);
            return answer;
        }
        // The sleep never runs past the deadline: with 20 ms left it sleeps 20 ms, not 50.
        Sleep(static_cast<DWORD>(std::min<ULONGLONG>(kLockRetryMs, until - now)));
    }
    file_ = file;
    return WAIT_OBJECT_0;
}

void CatalogueBuildLock::Release() noexcept {
    if (file_ != nullptr) {
        UnlockFile(file_, 0, 0, 1, 0);
        CloseHandle(file_);
        file_ = nullptr;
    }
}

}  // namespace storage
