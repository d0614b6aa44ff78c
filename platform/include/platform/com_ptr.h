// Owner of one reference to a COM-style interface: AddRef on copy, Release when it lets go.
#pragma once

#include <utility>

#include "platform/com.h"

namespace platform {

template <class T>
class com_ptr {
  public:
    com_ptr() noexcept = default;
    // Takes a new reference to `p`.
    com_ptr(T* p) noexcept : ptr_(p) {  // NOLINT(google-explicit-constructor): like a raw pointer
        if (ptr_ != nullptr) {
            ptr_->AddRef();
        }
    }
    com_ptr(const com_ptr& other) noexcept : com_ptr(other.ptr_) {}
    com_ptr(com_ptr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    com_ptr& operator=(com_ptr other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~com_ptr() { reset(); }

    // Takes over a reference the caller already owns (a factory's out value, say).
    static com_ptr adopt(T* p) noexcept {
        com_ptr result;
        result.ptr_ = p;
        return result;
    }

    T* get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Gives the reference to the caller without releasing it.
    T* detach() noexcept { return std::exchange(ptr_, nullptr); }

    void reset() noexcept {
        if (T* old = std::exchange(ptr_, nullptr)) {
            old->Release();
        }
    }

    // Releases what is held and gives the address to fill, for out-parameter calls.
    T** put() noexcept {
        reset();
        return &ptr_;
    }
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }

    // Asks the held object for interface `iid`; `out` holds the answer's reference.
    template <class U>
    HRESULT query(REFIID iid, com_ptr<U>& out) const noexcept {
        if (ptr_ == nullptr) {
            out.reset();
            return E_POINTER;
        }
        return ptr_->QueryInterface(iid, out.put_void());
    }

  private:
    T* ptr_ = nullptr;
};

}  // namespace platform
