#include "storage/fault_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace storage {

namespace {

enum class FaultKind { kNone, kReadOnly, kNoJournal, kFull, kIoError };

struct FaultPlan {
    FaultKind kind = FaultKind::kNone;
    std::string name;
    long long budget = 0;
};

FaultPlan g_plan;
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_shim;
std::atomic<long long> g_written{0};
std::atomic<bool> g_fired{false};

FaultPlan ParsePlan(const char* text) {
    FaultPlan plan;
    const std::string setting = text != nullptr ? text : "";
    const std::size_t colon = setting.find(':');
    if (colon == std::string::npos) {
        return plan;
    }
    const std::string kind = setting.substr(0, colon);
    std::string rest = setting.substr(colon + 1);
    if (kind == "full" || kind == "ioerr") {
        const std::size_t last = rest.rfind(':');
        if (last == std::string::npos) {
            return plan;
        }
        plan.budget = std::atoll(rest.c_str() + last + 1);
        rest.resize(last);
        plan.kind = kind == "full" ? FaultKind::kFull : FaultKind::kIoError;
    } else if (kind == "readonly") {
        plan.kind = FaultKind::kReadOnly;
    } else if (kind == "nojournal") {
        plan.kind = FaultKind::kNoJournal;
    }
    plan.name = rest;
    if (plan.name.empty()) {
        plan.kind = FaultKind::kNone;
    }
    return plan;
}

bool EndsWith(const char* text, const std::string& end) {
    const std::size_t length = std::strlen(text);
    return length >= end.size() &&
           std::memcmp(text + length - end.size(), end.data(), end.size()) == 0;
}

// A file the plan plays its fault on: our header, then the real file.
struct FaultFile {
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* file) {
    return reinterpret_cast<FaultFile*>(file)->real;
}

int FaultClose(sqlite3_file* f) {
    sqlite3_file* real = Real(f);
    return real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
}
int FaultRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
}
int FaultWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    if (g_written.fetch_add(amount) + amount > g_plan.budget && !g_fired.exchange(true)) {
        return g_plan.kind == FaultKind::kFull ? SQLITE_FULL : SQLITE_IOERR_WRITE;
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

int FaultOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    const bool named = name != nullptr;
    const bool isMain = named && (flags & SQLITE_OPEN_MAIN_DB) != 0 && EndsWith(name, g_plan.name);
    const bool isJournal = named && (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0 &&
                           EndsWith(name, g_plan.name + "-journal");
    switch (g_plan.kind) {
        case FaultKind::kReadOnly:
            if (isMain) {
                flags =
                    (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
            }
            break;
        case FaultKind::kNoJournal:
            if (isJournal) {
                file->pMethods = nullptr;
                return SQLITE_CANTOPEN;
            }
            break;
        case FaultKind::kFull:
        case FaultKind::kIoError:
            if (isMain || isJournal) {
                auto* shim = reinterpret_cast<FaultFile*>(file);
                shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
                shim->base.pMethods = nullptr;
                const int rc = g_real->xOpen(g_real, name, shim->real, flags, outFlags);
                if (rc == SQLITE_OK) {
                    shim->base.pMethods = &kFaultMethods;
                }
                return rc;
            }
            break;
        case FaultKind::kNone:
            break;
    }
    // Any other file is the real file system's own, in the same place.
    return g_real->xOpen(g_real, name, file, flags, outFlags);
}

}  // namespace

void InstallStorageFaultSeam() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_plan = ParsePlan(std::getenv("VELMORA_STORAGE_FAULT"));
        if (g_plan.kind == FaultKind::kNone) {
            return;
        }
        sqlite3_initialize();
        g_real = sqlite3_vfs_find(nullptr);
        if (g_real == nullptr) {
            return;
        }
        g_shim = *g_real;
        g_shim.zName = "velmora-fault";
        g_shim.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_real->szOsFile;
        g_shim.xOpen = &FaultOpen;
        sqlite3_vfs_register(&g_shim, 1);
    });
}

}  // namespace storage
