// A kernel handle closed when replaced or destroyed. Owner's thread.
#pragma once

#include <utility>

#include "platform/win32.h"

class OwnedHandle {
  public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    // Moving leaves the source null, so only one owner ever closes the handle.
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            // Closes the handle this object held before taking over the other's.
            Reset(std::exchange(other.handle_, nullptr));
        }
        return *this;
    }
    ~OwnedHandle() { Reset(); }

    void Reset(HANDLE handle = nullptr) {
        // Null and INVALID_HANDLE_VALUE both count as empty, because Win32 calls return one or the
        // other on failure; neither is passed to CloseHandle.
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
        handle_ = handle;
    }
    HANDLE Get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_ = nullptr;
};
