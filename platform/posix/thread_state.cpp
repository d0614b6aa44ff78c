/*
 * Keeps per-thread state: the last-error code, starting at 0, and the ThreadWaiter used by waits,
 * created on the thread's first use.
 */
#include "platform/errors.h"
#include "platform/posix/internal/waiter.h"

namespace {
thread_local DWORD t_lastError = 0;
}

extern "C" DWORD WINAPI GetLastError() {
    return t_lastError;
}

extern "C" void WINAPI SetLastError(DWORD dwErrCode) {
    t_lastError = dwErrCode;
}

namespace platform::detail {
ThreadWaiter& CurrentThreadWaiter() {
    thread_local ThreadWaiter waiter;
    return waiter;
}
}  // namespace platform::detail
