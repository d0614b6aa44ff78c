// The IUnknown part of a COM-style object: a thread-safe reference count that deletes the
// object when it reaches zero, and QueryInterface over the listed interfaces (each tied to its
// id with VELMORA_DECLARE_IID) and IUnknown, which the first one answers.
//
//   class Thing final : public platform::com_object<IThing, IOther> { ... };
//
// A new object starts with no reference: its creator takes the first one with AddRef (or by
// handing it to a com_ptr).
#pragma once

#include <atomic>
#include <type_traits>

#include "platform/com.h"

namespace platform {

template <class First, class... Rest>
class com_object : public First, public Rest... {
    static_assert(std::is_base_of_v<IUnknown, First> && (std::is_base_of_v<IUnknown, Rest> && ...),
                  "com_object lists interfaces derived from IUnknown");

  public:
    com_object(const com_object&) = delete;
    com_object& operator=(const com_object&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (riid == IID_IUnknown) {
            *object = static_cast<IUnknown*>(static_cast<First*>(this));
        } else {
            (void)(Match<First>(riid, object) || ... || Match<Rest>(riid, object));
        }
        if (*object == nullptr) {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override {
        return references_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            delete this;
        }
        return left;
    }

  protected:
    com_object() = default;
    virtual ~com_object() = default;

  private:
    template <class Interface>
    bool Match(REFIID riid, void** object) {
        if (riid != VELMORA_UUIDOF(Interface)) {
            return false;
        }
        *object = static_cast<Interface*>(this);
        return true;
    }

    std::atomic<ULONG> references_{0};
};

}  // namespace platform
