/*
 * Installs an SQLite file system that wraps the default one, so tests can make a named database
 * and its journal fail to open or fail to write. A plan parsed from a setting string is kept under
 * a mutex for opens, and its kind and budget are mirrored into atomics that writes read without
 * the lock. FaultOpen matches each opened file's name against the plan: it may turn the open
 * read-only or refuse it, and it wraps matching files in FaultFile so that FaultWrite can fail
 * writes against a byte budget they share. Registration happens once, and SetPlan resets the
 * counters each time a plan is set, so a new plan counts from zero.
 */
#include "storage/fault_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace storage {

namespace {

// kNone plays no fault; with a non-empty name the named files are still wrapped when they open.
enum class FaultKind { kNone, kReadOnly, kNoJournal, kFull, kIoError, kTooLarge };

struct FaultPlan {
    FaultKind kind = FaultKind::kNone;
    std::string name;
    // -1: every write fails while the plan holds.
    long long budget = 0;
};

// The plan is read under the lock when a file opens; a write reads the kind and budget.
std::mutex g_planLock;
// Only FaultOpen reads it, and it copies the whole plan under g_planLock.
FaultPlan g_plan;
// Copies of the plan's kind and budget, so FaultWrite never takes the lock; SetPlan stores g_kind
// after the others.
std::atomic<FaultKind> g_kind{FaultKind::kNone};
std::atomic<long long> g_budget{0};
// The default file system found at registration; every call the shim does not replace goes to it.
sqlite3_vfs* g_real = nullptr;
// A copy of *g_real with its own name, a larger file size and FaultOpen; SQLite keeps a pointer to
// a registered file system, so it lives in static storage.
sqlite3_vfs g_shim;
// Bytes offered to wrapped files since the last plan, summed over database and journal together,
// with the failing write included.
std::atomic<long long> g_written{0};
// Set by the first write past the budget, so only that one write fails until the next plan.
std::atomic<bool> g_fired{false};

// Splits 'kind:name[:bytes]'. For example 'full:cat.db:4096' gives kFull, name 'cat.db' and budget
// 4096; 'full:cat.db' gives budget -1; text without a colon gives the empty kNone plan.
FaultPlan ParsePlan(const char* text) {
    FaultPlan plan;
    const std::string setting = text != nullptr ? text : "";
    const std::size_t colon = setting.find(':');
    if (colon == std::string::npos) {
        return plan;
    }
    const std::string kind = setting.substr(0, colon);
    std::string rest = setting.substr(colon + 1);
    if (kind == "full" || kind == "ioerr" || kind == "toolarge") {
        // The last colon ends the name, and only the text after it is read as the byte count;
        // atoll gives 0 for text that is no number.
        const std::size_t last = rest.rfind(':');
        if (last == std::string::npos) {
            plan.budget = -1;
        } else {
            plan.budget = std::atoll(rest.c_str() + last + 1);
            rest.resize(last);
        }
        plan.kind = kind == "full"    ? FaultKind::kFull
                    : kind == "ioerr" ? FaultKind::kIoError
                                      : FaultKind::kTooLarge;
    } else if (kind == "readonly") {
        plan.kind = FaultKind::kReadOnly;
    } else if (kind == "nojournal") {
        plan.kind = FaultKind::kNoJournal;
    }
    // Another kind keeps the name: its files are wrapped and nothing fails.
    plan.name = rest;
    // With no name nothing can be matched, so no kind holds.
    if (plan.name.empty()) {
        plan.kind = FaultKind::kNone;
    }
    return plan;
}

// Byte-wise, case-sensitive suffix test; a text shorter than the suffix never matches.
bool EndsWith(const char* text, const std::string& end) {
    const std::size_t length = std::strlen(text);
    return length >= end.size() &&
           std::memcmp(text + length - end.size(), end.data(), end.size()) == 0;
}

// A file the plan plays its fault on: our header, then the real file.
struct FaultFile {
    // Must come first, so the sqlite3_file pointer SQLite hands in can be cast back to FaultFile.
    sqlite3_file base;
    // Points just past this struct, into the same block that the enlarged szOsFile reserved.
    sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* file) {
    return reinterpret_cast<FaultFile*>(file)->real;
}

// The real file may have no methods when its open failed; then there is nothing to close.
int FaultClose(sqlite3_file* f) {
    sqlite3_file* real = Real(f);
    return real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
}
int FaultRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
}
// With budget 4096 and 4096-byte writes, the first write brings the count to 4096 and passes, the
// second reaches 8192 and fails, and later writes pass again because g_fired stays set. A budget
// below zero fails every write and counts nothing.
int FaultWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    const FaultKind kind = g_kind.load();
    if (kind == FaultKind::kFull || kind == FaultKind::kIoError || kind == FaultKind::kTooLarge) {
        const long long budget = g_budget.load();
        if (budget < 0 ||
            (g_written.fetch_add(amount) + amount > budget && !g_fired.exchange(true))) {
            // The system's error of the write, as the file system tells it.
            errno = kind == FaultKind::kTooLarge ? EFBIG : EIO;
            // kFull reports SQLITE_FULL; kIoError and kTooLarge both report SQLITE_IOERR_WRITE and
            // differ only in errno.
            return kind == FaultKind::kFull ? SQLITE_FULL : SQLITE_IOERR_WRITE;
        }
    }
    return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
}
int FaultTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return Real(f)->pMethods->xTruncate(Real(f), size);
}
int FaultSync(sqlite3_file* f, int flags) {
    return Real(f)->pMethods->xSync(Real(f), flags);
}
int FaultFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return Real(f)->pMethods->xFileSize(Real(f), size);
}
int FaultLock(sqlite3_file* f, int level) {
    return Real(f)->pMethods->xLock(Real(f), level);
}
int FaultUnlock(sqlite3_file* f, int level) {
    return Real(f)->pMethods->xUnlock(Real(f), level);
}
int FaultCheckReservedLock(sqlite3_file* f, int* out) {
    return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FaultFileControl(sqlite3_file* f, int op, void* arg) {
    return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int FaultSectorSize(sqlite3_file* f) {
    return Real(f)->pMethods->xSectorSize(Real(f));
}
int FaultDeviceCharacteristics(sqlite3_file* f) {
    return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}

// Journal mode PERSIST uses no shared memory and no memory map: the version-1 methods.
const sqlite3_io_methods kFaultMethods = {
    1,
    FaultClose,
    FaultRead,
    FaultWrite,
    FaultTruncate,
    FaultSync,
    FaultFileSize,
    FaultLock,
    FaultUnlock,
    FaultCheckReservedLock,
    FaultFileControl,
    FaultSectorSize,
    FaultDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The plan is copied under the lock, so a concurrent SetPlan cannot change it halfway through the
// match.
int FaultOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    FaultPlan plan;
    {
        const std::lock_guard<std::mutex> hold(g_planLock);
        plan = g_plan;
    }
    const bool named = name != nullptr && !plan.name.empty();
    // A file counts only when SQLite's flags mark it as the main database or main journal and its
    // name ends with the plan's name: 'cat.db' matches 'C:\data\cat.db' and, with '-journal'
    // added, that file's journal.
    const bool isMain = named && (flags & SQLITE_OPEN_MAIN_DB) != 0 && EndsWith(name, plan.name);
    const bool isJournal =
        named && (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0 && EndsWith(name, plan.name + "-journal");
    switch (plan.kind) {
        case FaultKind::kReadOnly:
            if (isMain) {
                // Read-write and create are dropped and read-only is set, as for a database file
                // without write permission.
                flags =
                    (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
            }
            break;
        case FaultKind::kNoJournal:
            if (isJournal) {
                // With pMethods cleared, SQLite has no file to close after the failed open.
                file->pMethods = nullptr;
                return SQLITE_CANTOPEN;
            }
            break;
        case FaultKind::kFull:
        case FaultKind::kIoError:
        case FaultKind::kTooLarge:
            break;
        case FaultKind::kNone:
            break;
    }
    // The named files are wrapped whatever the plan, so that a plan set while they are open
    // reaches their writes.
    if (isMain || isJournal) {
        // szOsFile reserved sizeof(FaultFile) plus the real file's size, so the real file lives
        // right after the header.
        auto* shim = reinterpret_cast<FaultFile*>(file);
        shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
        // Stays null until the real open succeeds, so SQLite never calls FaultClose on a file that
        // did not open.
        shim->base.pMethods = nullptr;
        const int rc = g_real->xOpen(g_real, name, shim->real, flags, outFlags);
        if (rc == SQLITE_OK) {
            shim->base.pMethods = &kFaultMethods;
        }
        return rc;
    }
    // Any other file is the real file system's own, in the same place.
    return g_real->xOpen(g_real, name, file, flags, outFlags);
}

}  // namespace

namespace {

// Resets the count and the fired flag with each plan and stores g_kind last, so a write that sees
// the new kind also sees its budget and a zero count.
void SetPlan(const FaultPlan& plan) {
    const std::lock_guard<std::mutex> hold(g_planLock);
    g_plan = plan;
    g_budget = plan.budget;
    g_written = 0;
    g_fired = false;
    g_kind = plan.kind;
}

// Registers the shim once; false when SQLite has no default file system.
bool RegisterShim() {
    // Kept across calls: a failed registration is not tried again.
    static bool registered = false;
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_initialize();
        // Null asks SQLite for its current default file system.
        g_real = sqlite3_vfs_find(nullptr);
        if (g_real == nullptr) {
            return;
        }
        g_shim = *g_real;
        g_shim.zName = "velmora-fault";
        // Room for the FaultFile header plus the real file behind it.
        g_shim.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_real->szOsFile;
        g_shim.xOpen = &FaultOpen;
        // The 1 makes the shim the default, so each later open that names no file system goes
        // through FaultOpen.
        registered = sqlite3_vfs_register(&g_shim, 1) == SQLITE_OK;
    });
    return registered;
}

}  // namespace

void InstallStorageFaultSeam() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A plan without a kind, including one of an unknown kind, leaves SQLite untouched.
        const FaultPlan plan = ParsePlan(std::getenv("VELMORA_STORAGE_FAULT"));
        if (plan.kind == FaultKind::kNone) {
            return;
        }
        SetPlan(plan);
        RegisterShim();
    });
}

bool SetStorageFault(const char* plan) {
    // Runs the setting's one-time install first, so a later call of it cannot overwrite the plan
    // set below.
    InstallStorageFaultSeam();
    if (!RegisterShim()) {
        return false;
    }
    // A null or empty plan parses to kNone with no name: later opens are not wrapped, and writes
    // to wrapped files stop failing.
    SetPlan(ParsePlan(plan));
    return true;
}

}  // namespace storage
