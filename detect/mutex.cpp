/*
 * Wraps a Win32 kernel mutex handle. Lock and unlock do nothing when no handle was obtained.
 */
#include "mutex.h"

namespace zu::win32::multithread {
inline namespace vestibar_copy {

mutex::mutex() : handle_(CreateMutexW(nullptr, FALSE, nullptr)) {}

// Opening first lets separate processes share one mutex by name; if creation also fails, the
// handle stays empty.
mutex::mutex(const wchar_t* name) : handle_(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name)) {
    if (!handle_) {
        handle_.reset(CreateMutexW(nullptr, FALSE, name));
    }
}

mutex::~mutex() = default;

void mutex::lock() {
    if (handle_) {
        WaitForSingleObject(handle_.get(), INFINITE);
    }
}

void mutex::unlock() {
    if (handle_) {
        ReleaseMutex(handle_.get());
    }
}

}  // namespace vestibar_copy
}  // namespace zu::win32::multithread
