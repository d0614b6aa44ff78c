/*
 * Implements the critical section and the mutex over Win32 primitives. Each critical section
 * constructed re-checks the process-wide try-enter pointer, filling it on first use. try_lock
 * calls through that atomic pointer. The mutex wraps a kernel mutex handle, and lock and unlock do
 * nothing when opening it left the handle null.
 */
#include "utility/multithread.h"

#include <atomic>

namespace zu::win32::multithread {
namespace {
using TryEnterFn = BOOL(WINAPI*)(LPCRITICAL_SECTION);
// The system's try-enter, looked up once; stays null where the system lacks it.
std::atomic<TryEnterFn> g_try_enter{nullptr};

void resolve_try_enter() {
    if (g_try_enter.load() != nullptr) {
        return;
    }
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto fn = kernel
                  ? reinterpret_cast<TryEnterFn>(GetProcAddress(kernel, "TryEnterCriticalSection"))
                  : nullptr;
    // When the name cannot be resolved, the statically imported function is stored instead, so
    // this step does not leave the pointer null.
    g_try_enter.store(fn != nullptr ? fn : &TryEnterCriticalSection);
}
}  // namespace

critical_section::critical_section() {
    InitializeCriticalSection(&section_);
    resolve_try_enter();
}

critical_section::~critical_section() {
    DeleteCriticalSection(&section_);
}

// The analysis sees the object as the lock; the section inside it is its implementation.
void critical_section::lock() NO_THREAD_SAFETY_ANALYSIS {
    EnterCriticalSection(&section_);
}

void critical_section::unlock() NO_THREAD_SAFETY_ANALYSIS {
    LeaveCriticalSection(&section_);
}

bool critical_section::try_lock() NO_THREAD_SAFETY_ANALYSIS {
    TryEnterFn fn = g_try_enter.load();
    return fn != nullptr && fn(&section_) != FALSE;
}

mutex::mutex() : handle_(CreateMutexW(nullptr, FALSE, nullptr)) {}

mutex::mutex(bool open_existing, const wchar_t* name) {
    // A null and an empty name both mean an unnamed mutex, and open_existing is then ignored
    // because an unnamed mutex cannot be opened by name.
    const bool named = name != nullptr && *name != L'\0';
    if (open_existing && named) {
        handle_ = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name);
    } else {
        handle_ = CreateMutexW(nullptr, FALSE, named ? name : nullptr);
    }
}

mutex::~mutex() {
    if (handle_ != nullptr) {
        CloseHandle(handle_);
        handle_ = nullptr;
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

}  // namespace zu::win32::multithread
