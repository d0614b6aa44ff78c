/*
 * Binds SQLite's 26 entry points at run time from the library that LibraryPath names, looking each
 * one up by its name in kEntryPoints. Load and Unload both hold one process-wide critical section.
 * Load assigns the pointers only after every lookup succeeded, then sets loaded_ with release
 * order, which the acquire read in IsLoaded pairs with. The module handle is kept in g_library
 * after the first complete binding, so a Load after Unload skips LoadLibraryW.
 */
#include "download/core/taskdb/sqlite_api.h"

#include <type_traits>
#include <vector>

#include "platform/scoped_lock.h"
#include "platform/win32.h"

namespace download {
namespace {

// A function-local static is built on first use, so the lock exists before any Load or Unload
// takes it.
platform::critical_section_object& LoadLock() {
    static platform::critical_section_object lock;
    return lock;
}

// The library stays loaded once it gave all entry points, so Unload followed by Load binds
// it again.
HMODULE g_library = nullptr;

}  // namespace

// This order must match the take calls in Load: the i-th address found goes into the i-th pointer
// taken.
const char* const SqliteApi::kEntryPoints[26] = {
    "sqlite3_open16",       "sqlite3_next_stmt",     "sqlite3_finalize",
    "sqlite3_close",        "sqlite3_errmsg16",      "sqlite3_exec",
    "sqlite3_reset",        "sqlite3_changes",       "sqlite3_prepare16_v2",
    "sqlite3_bind_int",     "sqlite3_bind_int64",    "sqlite3_bind_double",
    "sqlite3_bind_text16",  "sqlite3_bind_blob",     "sqlite3_bind_null",
    "sqlite3_step",         "sqlite3_column_name16", "sqlite3_column_decltype16",
    "sqlite3_column_type",  "sqlite3_column_text16", "sqlite3_column_int",
    "sqlite3_column_int64", "sqlite3_column_double", "sqlite3_column_bytes",
    "sqlite3_column_blob",  "sqlite3_column_count",
};

SqliteApi& SqliteApi::Instance() {
    static SqliteApi api;
    return api;
}

std::wstring SqliteApi::LibraryPath() const {
    std::vector<wchar_t> buffer(MAX_PATH * 4);
    // A path that PathCombineW cannot build comes back empty, and Load then loads nothing.
    if (!libraryFolder_.empty()) {
        if (PathCombineW(buffer.data(), libraryFolder_.c_str(), L"sqlite3.dll") == nullptr) {
            return {};
        }
        return buffer.data();
    }
    wchar_t program[MAX_PATH * 2] = {};
    const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH * 2);
    // A result equal to the buffer size means the program's name was cut short, so no path is
    // given.
    if (length == 0 || length >= MAX_PATH * 2) {
        return {};
    }
    // The ".." drops the program's file name: "C:\Prog\main.exe" becomes "C:\Prog\sqlite3.dll".
    if (PathCombineW(buffer.data(), program, L"..\\sqlite3.dll") == nullptr) {
        return {};
    }
    return buffer.data();
}

void SqliteApi::Load() {
    const platform::object_lock hold(LoadLock());
    if (IsLoaded()) {
        return;
    }
    HMODULE library = g_library;
    if (library == nullptr) {
        const std::wstring path = LibraryPath();
        if (path.empty()) {
            return;
        }
        library = LoadLibraryW(path.c_str());
        if (library == nullptr) {
            return;
        }
    }
    // The addresses are gathered first, so a lookup that fails leaves every pointer as it was.
    FARPROC found[26] = {};
    for (int i = 0; i < 26; ++i) {
        found[i] = GetProcAddress(library, kEntryPoints[i]);
        if (found[i] == nullptr) {
            // Not the library looked for: the next load looks again.
            return;
        }
    }
    g_library = library;
    // The casts are between function-pointer types only.
    int i = 0;
    // Each call takes the next address and advances i, so the calls below follow kEntryPoints'
    // order.
    const auto take = [&](auto& slot) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(found[i++]);
    };
    take(open16);
    take(next_stmt);
    take(finalize);
    take(close);
    take(errmsg16);
    take(exec);
    take(reset);
    take(changes);
    take(prepare16_v2);
    take(bind_int);
    take(bind_int64);
    take(bind_double);
    take(bind_text16);
    take(bind_blob);
    take(bind_null);
    take(step);
    take(column_name16);
    take(column_decltype16);
    take(column_type);
    take(column_text16);
    take(column_int);
    take(column_int64);
    take(column_double);
    take(column_bytes);
    take(column_blob);
    take(column_count);
    // Set last, so a thread that sees IsLoaded true also sees all 26 pointers assigned.
    loaded_.store(true, std::memory_order_release);
}

void SqliteApi::Unload() {
    const platform::object_lock hold(LoadLock());
    // The flag goes false before the pointers are cleared, and g_library keeps the module handle
    // for the next Load.
    loaded_.store(false, std::memory_order_release);
    Clear();
}

void SqliteApi::Clear() {
    open16 = nullptr;
    next_stmt = nullptr;
    finalize = nullptr;
    close = nullptr;
    errmsg16 = nullptr;
    exec = nullptr;
    reset = nullptr;
    changes = nullptr;
    prepare16_v2 = nullptr;
    bind_int = nullptr;
    bind_int64 = nullptr;
    bind_double = nullptr;
    bind_text16 = nullptr;
    bind_blob = nullptr;
    bind_null = nullptr;
    step = nullptr;
    column_name16 = nullptr;
    column_decltype16 = nullptr;
    column_type = nullptr;
    column_text16 = nullptr;
    column_int = nullptr;
    column_int64 = nullptr;
    column_double = nullptr;
    column_bytes = nullptr;
    column_blob = nullptr;
    column_count = nullptr;
}

}  // namespace download
