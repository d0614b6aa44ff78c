#include "mutex.h"

namespace zu::win32::multithread {
inline namespace vestibar_copy {

mutex::mutex() : handle_(CreateMutexW(nullptr, FALSE, nullptr)) {}

mutex::mutex(const wchar_t* name) {
    handle_ = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name);
    if (handle_ == nullptr) {
        handle_ = CreateMutexW(nullptr, FALSE, name);
    }
}

mutex::~mutex() {
    if (handle_ != nullptr) {
        CloseHandle(handle_);
    }
}

void mutex::lock() {
    if (handle_ != nullptr) {
        WaitForSingleObject(handle_, INFINITE);
    }
}

void mutex::unlock() {
    if (handle_ != nullptr) {
        ReleaseMutex(handle_);
    }
}

}  // namespace vestibar_copy
}  // namespace zu::win32::multithread
