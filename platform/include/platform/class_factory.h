// Making COM-style objects for a caller that names the interface it wants, as a module's
// DllGetClassObject and its class factory do:
//
//   return platform::create_com_object<platform::class_factory<Thing>>(riid, object);
//
// Thing is a com_object (com_object.h) with a default constructor; the factory makes a new one
// for each CreateInstance. Both may be used from any thread. A module that counts locks for its
// DllCanUnloadNow names a type with static Lock() and Unlock() as the factory's second argument:
// the factory then holds a lock while it lives, and LockServer takes and gives back more.
#pragma once

#include <new>
#include <utility>

#include "platform/com_object.h"
#include "platform/com_ptr.h"

namespace platform {

// Makes a new T from `args` and answers it as interface `riid` in `*object`: E_POINTER for a
// null `object`, E_OUTOFMEMORY when T cannot be made, or what T's QueryInterface answers (the
// object is gone again when it has no such interface).
template <class T, class... Args>
HRESULT create_com_object(REFIID riid, void** object, Args&&... args) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    const com_ptr<T> made(new (std::nothrow) T(std::forward<Args>(args)...));
    if (!made) {
        return E_OUTOFMEMORY;
    }
    return made->QueryInterface(riid, object);
}

// A module that keeps no count of locks.
struct no_module_lock {
    static void Lock() {}
    static void Unlock() {}
};

// The class factory of T: a new T for each CreateInstance, no aggregation; the module stays
// locked while the factory lives.
template <class T, class Module = no_module_lock>
class class_factory final : public com_object<IClassFactory> {
  public:
    class_factory() { Module::Lock(); }

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        return create_com_object<T>(riid, object);
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        lock ? Module::Lock() : Module::Unlock();
        return S_OK;
    }

  private:
    ~class_factory() override { Module::Unlock(); }
};

}  // namespace platform
