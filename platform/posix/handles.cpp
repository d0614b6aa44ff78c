/*
 * Keeps a process-wide table that maps opaque HANDLE values to shared objects, guarded by one
 * mutex. AddHandle gives each object a fresh value. LookupHandle returns a shared reference that
 * keeps the object alive after the lock is released. RemoveHandle drops the table's reference, and
 * CloseHandle is the C entry point over it, reporting ERROR_INVALID_HANDLE for values the table
 * does not hold.
 */
#include "platform/posix/internal/handles.h"

#include <unordered_map>

#include "platform/files.h"
#include "platform/posix/internal/mutex.h"

namespace platform::detail {
namespace {
struct HandleTableState {
    Mutex lock;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects GUARDED_BY(lock);
    std::uintptr_t next GUARDED_BY(lock) = 0x100;
};

HandleTableState& State() {
    static auto* state = new HandleTableState;  // lives to process exit, past static destructors
    return *state;
}
}  // namespace

HANDLE AddHandle(std::shared_ptr<Object> object) {
    auto& s = State();
    MutexLock guard(s.lock);
    std::uintptr_t value = s.next;
    // Values start at 0x100 and step by 4, giving 0x100, 0x104, 0x108 and so on; a removed value
    // is not taken back into the counter.
    s.next += 4;
    s.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> LookupHandle(HANDLE handle) {
    auto& s = State();
    MutexLock guard(s.lock);
    auto it = s.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == s.objects.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE handle) {
    std::shared_ptr<Object> released;  // destroyed outside the table's lock
    auto& s = State();
    MutexLock guard(s.lock);
    auto it = s.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == s.objects.end()) {
        return false;
    }
    // Locals are destroyed in reverse order, so guard unlocks before released drops what may be
    // the last reference and runs the object's destructor.
    released = std::move(it->second);
    s.objects.erase(it);
    return true;
}

}  // namespace platform::detail

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
    // The current process's and thread's pseudo handles close without effect, as on Windows.
    const auto value = reinterpret_cast<LONG_PTR>(hObject);
    if (value == -1 || value == -2) {
        return TRUE;
    }
    if (!platform::detail::RemoveHandle(hObject)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
