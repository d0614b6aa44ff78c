// Owners of operating-system handles: one template, parameterised by a traits type that names
// the handle type, its "no handle" value and its close function. Used wherever a scope owns a
// kernel handle, file, find handle, registry key, module or library handle (a zip archive, say).
#pragma once

#include <utility>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace platform {

// Traits shape: struct T { using pointer = ...; static pointer invalid(); static void
// close(pointer); };
template <class Traits>
class unique_any {
  public:
    using pointer = typename Traits::pointer;

    unique_any() noexcept : value_(Traits::invalid()) {}
    explicit unique_any(pointer value) noexcept : value_(value) {}
    ~unique_any() { reset(); }

    unique_any(unique_any&& other) noexcept : value_(other.release()) {}
    unique_any& operator=(unique_any&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    unique_any(const unique_any&) = delete;
    unique_any& operator=(const unique_any&) = delete;

    pointer get() const noexcept { return value_; }
    bool valid() const noexcept { return value_ != Traits::invalid(); }
    explicit operator bool() const noexcept { return valid(); }

    // Gives up ownership without closing.
    pointer release() noexcept { return std::exchange(value_, Traits::invalid()); }

    // Closes what is held (if anything) and takes `value`.
    void reset(pointer value = Traits::invalid()) noexcept {
        const pointer old = std::exchange(value_, value);
        if (old != Traits::invalid()) {
            Traits::close(old);
        }
    }

    // Closes what is held and gives the address to fill, for out-parameter APIs.
    pointer* put() noexcept {
        reset();
        return &value_;
    }

  private:
    pointer value_;
};

// Kernel objects (events, mutexes, threads, processes, mappings): "no handle" is null.
struct kernel_handle_traits {
    using pointer = HANDLE;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer h) noexcept { CloseHandle(h); }
};

// Files from CreateFileW: "no handle" is INVALID_HANDLE_VALUE.
struct file_handle_traits {
    using pointer = HANDLE;
    static pointer invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(pointer h) noexcept { CloseHandle(h); }
};

// Listings from FindFirstFileW.
struct find_handle_traits {
    using pointer = HANDLE;
    static pointer invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(pointer h) noexcept { FindClose(h); }
};

struct registry_key_traits {
    using pointer = HKEY;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer key) noexcept { RegCloseKey(key); }
};

struct module_traits {
    using pointer = HMODULE;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer module) noexcept { FreeLibrary(module); }
};

using unique_handle = unique_any<kernel_handle_traits>;
using unique_file = unique_any<file_handle_traits>;
using unique_find = unique_any<find_handle_traits>;
using unique_hkey = unique_any<registry_key_traits>;
using unique_module = unique_any<module_traits>;

}  // namespace platform
