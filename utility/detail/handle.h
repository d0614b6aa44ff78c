// Owns one kernel handle and closes it when it goes. Any thread.
#pragma once

#include <utility>

#include "platform/win32.h"

namespace zu::detail {

class unique_handle {
  public:
    unique_handle() = default;
    explicit unique_handle(HANDLE handle) : handle_(handle) {}
    ~unique_handle() { reset(); }
    unique_handle(const unique_handle&) = delete;
    unique_handle& operator=(const unique_handle&) = delete;
    unique_handle(unique_handle&& other) noexcept : handle_(other.release()) {}
    // Moving out of other leaves it empty, so only this object closes the handle.
    unique_handle& operator=(unique_handle&& other) noexcept {
        // The self check keeps a self-move from closing the handle it would then keep.
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    // Hands the handle back without closing it; the object becomes empty.
    HANDLE release() { return std::exchange(handle_, nullptr); }
    // Closes any held handle before taking the new one; reset() with no argument only closes.
    void reset(HANDLE handle = nullptr) {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
        handle_ = handle;
    }

  private:
    HANDLE handle_ = nullptr;
};

}  // namespace zu::detail
