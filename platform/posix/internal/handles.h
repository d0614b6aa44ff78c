// The process's table of kernel-object handles. Every HANDLE the layer gives out (files, find
// handles, events, threads, processes, mappings, ...) names an Object held here.
#pragma once

#include <memory>

#include "platform/types.h"

namespace platform::detail {

// A kernel object behind a HANDLE. Derived classes add their own state; the object lives while
// any handle (or other owner) holds it.
class Object {
  public:
    virtual ~Object() = default;
};

// Registers an object and returns its new handle (never null nor INVALID_HANDLE_VALUE).
HANDLE AddHandle(std::shared_ptr<Object> object);

// The object a handle names, or null (last error untouched).
std::shared_ptr<Object> LookupHandle(HANDLE handle);

// The object a handle names when it has type T; sets ERROR_INVALID_HANDLE and returns null
// otherwise.
template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle);

// Removes a handle; false when it named nothing.
bool RemoveHandle(HANDLE handle);

}  // namespace platform::detail

#include "platform/errors.h"

template <typename T>
std::shared_ptr<T> platform::detail::LookupHandleAs(HANDLE handle) {
    auto typed = std::dynamic_pointer_cast<T>(LookupHandle(handle));
    if (!typed) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return typed;
}
