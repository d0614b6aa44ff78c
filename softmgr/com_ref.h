// Owning reference to a COM-style interface: released when replaced or destroyed. Used on the
// thread of whoever holds it.
#pragma once

#include <utility>

#include "platform/com.h"

template <class T>
class ComRef {
  public:
    ComRef() = default;
    // Takes over the reference that `pointer` carries.
    static ComRef Adopt(T* pointer) {
        ComRef ref;
        ref.pointer_ = pointer;
        return ref;
    }
    ComRef(const ComRef& other) : pointer_(other.pointer_) {
        if (pointer_ != nullptr) {
            pointer_->AddRef();
        }
    }
    ComRef(ComRef&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    ComRef& operator=(ComRef other) noexcept {
        std::swap(pointer_, other.pointer_);
        return *this;
    }
    ~ComRef() { Reset(); }

    void Reset() {
        if (T* old = std::exchange(pointer_, nullptr)) {
            old->Release();
        }
    }
    // Holds what `source` answers for `iid` (null when it answers nothing); the old reference
    // is released.
    void QueryFrom(IUnknown* source, REFIID iid) {
        T* answer = nullptr;
        if (source == nullptr ||
            FAILED(source->QueryInterface(iid, reinterpret_cast<void**>(&answer)))) {
            answer = nullptr;
        }
        Reset();
        pointer_ = answer;
    }
    // Gives the reference away.
    T* Detach() { return std::exchange(pointer_, nullptr); }
    // Out parameter of a factory: releases what is held first.
    T** Receive() {
        Reset();
        return &pointer_;
    }

    T* Get() const { return pointer_; }
    T* operator->() const { return pointer_; }
    explicit operator bool() const { return pointer_ != nullptr; }

  private:
    T* pointer_ = nullptr;
};
