// Opening the catalogue file: its key and busy wait from the profile folder, the check of what
// the file holds, a damaged file kept aside, and a file still being written left to settle.
#include <sqlite3.h>

#include <cstdlib>
#include <cwchar>
#include <map>
#include <set>
#include <vector>

#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "storage/catalogue_database.h"
#include "storage/connection.h"
#include "storage/damaged_file.h"
#include "storage/sqlite_text.h"
#include "storage/store_inspection.h"
#include "storage/store_key.h"

namespace storage {

namespace {

std::wstring Combine(const std::wstring& folder, const wchar_t* file) {
    std::vector<wchar_t> buffer(folder.size() + std::wcslen(file) + 2 + MAX_PATH);
    if (PathCombineW(buffer.data(), folder.c_str(), file) == nullptr) {
        return {};
    }
    return buffer.data();
}

// config.ini "DBDataVersion" "Version" = 0: the next catalogue update imports everything.
void ResetStoredCatalogueVersion(const std::wstring& profilesDir) {
    const std::wstring settings = Combine(profilesDir, L"config.ini");
    if (!settings.empty()) {
        WritePrivateProfileStringW(L"DBDataVersion", L"Version", L"0", settings.c_str());
    }
}

}  // namespace

std::string ReadCatalogueKey(const std::wstring& profilesDir) {
    const std::wstring settings = Combine(profilesDir, L"config.ini");
    if (settings.empty()) {
        return platform::WideToUtf8(kCatalogueKeyDefault);
    }
    std::vector<wchar_t> buffer(1024);
    for (;;) {
        const DWORD length = GetPrivateProfileStringW(
            kCatalogueKeySection, kCatalogueKeyName, kCatalogueKeyDefault, buffer.data(),
            static_cast<DWORD>(buffer.size()), settings.c_str());
        if (length + 1 < buffer.size() || buffer.size() >= 65536) {
            return platform::WideToUtf8(std::wstring_view(buffer.data(), length));
        }
        buffer.resize(buffer.size() * 4);
    }
}

DWORD ReadCatalogueBusyWait(const std::wstring& profilesDir) {
    const std::wstring settings = Combine(profilesDir, L"config.ini");
    if (settings.empty()) {
        return kCatalogueBusyWaitMs;
    }
    const UINT value =
        GetPrivateProfileIntW(kCatalogueKeySection, L"BusyWaitMs",
                              static_cast<INT>(kCatalogueBusyWaitMs), settings.c_str());
    return static_cast<DWORD>(value);
}

namespace {

// config.ini [Catalogue] CheckMaxMB: files up to this size are read whole at open.
std::uint64_t ReadCheckCap(const std::wstring& profilesDir) {
    const std::wstring settings = Combine(profilesDir, L"config.ini");
    const std::uint64_t defaultMb = kCatalogueCheckedBytes >> 20;
    if (settings.empty()) {
        return kCatalogueCheckedBytes;
    }
    const UINT mb = GetPrivateProfileIntW(kCatalogueKeySection, L"CheckMaxMB",
                                          static_cast<INT>(defaultMb), settings.c_str());
    return static_cast<std::uint64_t>(mb) << 20;
}

// The first column of the first row of `sql` as text; the SQLite result of the run.
int FirstText(sqlite3* handle, const char* sql, std::string& text) {
    text.clear();
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const unsigned char* value = sqlite3_column_text(stmt, 0);
            text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
            rc = SQLITE_OK;
        } else if (rc == SQLITE_DONE) {
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(stmt);
    return rc;
}

// A file that no longer answers as a catalogue is moved aside with its journals under a
// name of its own (".damaged", ".damaged-2", ...); the name it got, or "" when it could not
// be moved.
std::wstring MoveAside(const std::wstring& path) {
    std::wstring kept;
    KeepDamagedFile(path, KeepAside::kMove, kept);
    return kept;
}

}  // namespace

int CheckCatalogueFile(sqlite3* handle, std::uint64_t fileSize, bool& built,
                       std::uint64_t checkedBytes) {
    built = false;
    std::string tables;
    int rc = FirstText(handle, "SELECT count(*) FROM sqlite_master WHERE type='table'", tables);
    if (rc != SQLITE_OK) {
        return rc;
    }
    const bool anyTable = std::atoll(tables.c_str()) > 0;
    // Built only when every table of the catalogue stands, under its name or its versioned
    // copy's: a file with other tables, or with some of ours, holds no catalogue yet.
    built = anyTable;
    for (const TableDescriptor* table = kCatalogueTables; built && table->name != nullptr;
         ++table) {
        const std::string name = platform::WideToUtf8(table->name);
        const std::string copy = name + std::to_string(table->version);
        std::string found;
        const std::string sql =
            "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('" + name + "','" +
            copy + "')";
        rc = FirstText(handle, sql.c_str(), found);
        if (rc != SQLITE_OK) {
            return rc;
        }
        built = std::atoll(found.c_str()) > 0;
    }
    if (!anyTable || fileSize > checkedBytes) {
        return SQLITE_OK;
    }
    // Every page is read once: damage anywhere is found now, not in the middle of a query.
    std::string verdict;
    rc = FirstText(handle, "PRAGMA quick_check(1)", verdict);
    if (rc != SQLITE_OK) {
        return rc;
    }
    return verdict == "ok" ? SQLITE_OK : SQLITE_CORRUPT;
}

bool CatalogueTablesFit(sqlite3* handle) {
    // Loading the version table may drop a damaged one: whatever it does is rolled back.
    Connection connection(handle);
    const bool inside = connection.Exec(L"SAVEPOINT CatalogueFit");
    bool fits = false;
    {
        SchemaManager schema(kCatalogueTables, handle, false, kCatalogueVersionTable);
        schema.SetWritesMustFit(true);
        fits = schema.ColumnsFit();
    }
    if (inside) {
        connection.Exec(L"ROLLBACK TO CatalogueFit");
        connection.Exec(L"RELEASE CatalogueFit");
    }
    return fits;
}

namespace {

// The files judged damaged and not yet confirmed: which file, and when it was first judged.
struct DamageJudgement {
    CatalogueFileStamp stamp;
    ULONGLONG judgedAt = 0;
};
struct DamageJudgements {
    platform::critical_section_object lock;
    std::map<std::wstring, DamageJudgement> byPath GUARDED_BY(lock);
    DWORD confirmMs GUARDED_BY(lock) = kCatalogueDamageConfirmMs;
};
DamageJudgements& Judgements() {
    static DamageJudgements judgements;
    return judgements;
}

}  // namespace

bool ConfirmsDamage(const std::wstring& path, const CatalogueFileStamp& stamp) {
    DamageJudgements& judgements = Judgements();
    platform::object_lock hold(judgements.lock);
    const ULONGLONG now = GetTickCount64();
    const auto found = judgements.byPath.find(path);
    if (found == judgements.byPath.end() || !(found->second.stamp == stamp)) {
        judgements.byPath[path] = {stamp, now};
        return false;
    }
    if (now - found->second.judgedAt < judgements.confirmMs) {
        return false;
    }
    judgements.byPath.erase(found);
    return true;
}

bool DamageJudgementDue(const std::wstring& path, const CatalogueFileStamp& stamp) {
    DamageJudgements& judgements = Judgements();
    platform::object_lock hold(judgements.lock);
    const auto found = judgements.byPath.find(path);
    if (found == judgements.byPath.end()) {
        return false;
    }
    return !(found->second.stamp == stamp) ||
           GetTickCount64() - found->second.judgedAt >= judgements.confirmMs;
}

void SetCatalogueDamageConfirmMs(DWORD ms) {
    DamageJudgements& judgements = Judgements();
    platform::object_lock hold(judgements.lock);
    judgements.confirmMs = ms;
}

namespace {

// Forgets an earlier judgement of damage at `path`: the file there opened well.
void ForgetDamage(const std::wstring& path) {
    DamageJudgements& judgements = Judgements();
    platform::object_lock hold(judgements.lock);
    judgements.byPath.erase(path);
}

// Whether a file last written at `written` (FILETIME units) was written within the settle time.
bool WrittenLately(std::uint64_t written) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks =
        static_cast<std::uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
    constexpr std::uint64_t kTicksPerMs = 10000;
    return ticks >= written && ticks - written < kCatalogueSettleMs * kTicksPerMs;
}

// One try of OpenCatalogue.
CatalogueOpenResult OpenCatalogueOnce(const std::wstring& dataDir, const std::wstring& profilesDir,
                                      CCatalogueDatabase& database, ConfigurationStore* store,
                                      bool waitForLock) {
    CatalogueOpenResult result;
    result.path = Combine(dataDir, kCatalogueFileName);
    const CatalogueFileStamp before = StampCatalogueFile(result.path);
    const auto fail = [&](int rc, bool resetVersion) {
        result.sqliteResult = rc;
        result.failure = StorageFailure(rc);
        if (resetVersion) {
            ResetStoredCatalogueVersion(profilesDir);
        }
        return result;
    };
    const StoreInspection inspection =
        result.path.empty() ? StoreInspection{} : InspectStore(result.path);
    if (inspection.state == StoreState::kNotAFile) {
        // No catalogue can stand in a folder, a pipe or a device; the build mode moves it aside.
        return fail(SQLITE_CANTOPEN, true);
    }
    if (inspection.state == StoreState::kUnreadable) {
        // A catalogue that cannot be read now (a right refused on it, its folder or its journal)
        // is no damaged one: the file and the stored version stay as they are, and the caller
        // hears why.
        result.sqliteResult = SQLITE_CANTOPEN;
        result.failure = inspection.cause;
        return result;
    }
    sqlite3* handle = nullptr;
    const int opened =
        result.path.empty() ? SQLITE_CANTOPEN : OpenDatabaseFile(result.path.c_str(), &handle);
    if (opened != SQLITE_OK) {
        sqlite3_close(handle);
        return fail(opened, true);
    }
    // A lock held elsewhere (a build, another program) is waited for, but not for ever.
    const int busyWait = static_cast<int>(ReadCatalogueBusyWait(profilesDir));
    sqlite3_busy_timeout(handle, waitForLock ? busyWait : 0);
    const std::string key = ReadCatalogueKey(profilesDir);
    KeyConnection(handle, key.data(), static_cast<int>(key.size()));
    bool built = false;
    const int checked = CheckCatalogueFile(handle, before.size, built, ReadCheckCap(profilesDir));
    // A verdict holds only for a file that stayed the same while it was read: one written
    // meanwhile (a copy under way) is judged once it has settled. A file the open made is ours.
    const CatalogueFileStamp after = StampCatalogueFile(result.path);
    const bool changed = before.exists ? !(after == before) : after.size != 0;
    const bool unreadable = (checked & 0xFF) == SQLITE_CORRUPT || (checked & 0xFF) == SQLITE_NOTADB;
    if (changed || (unreadable && WrittenLately(after.written))) {
        sqlite3_close(handle);
        result.sqliteResult = checked;
        result.failure = kCatalogueChanging;
        return result;
    }
    if (checked != SQLITE_OK) {
        sqlite3_close(handle);
        // A lock held elsewhere is no damage: the file and the stored version stay as they are.
        if (IsLockCode(checked)) {
            return fail(checked, false);
        }
        if ((checked & 0xFF) == SQLITE_CORRUPT && ConfirmsDamage(result.path, after)) {
            // Damaged, and found so again a while after the first judgement, unchanged: kept
            // aside, so that the next start finds no catalogue rather than the same damage, and
            // the build mode writes a new one. Until then it stays where it is.
            result.keptAs = MoveAside(result.path);
        }
        return fail(checked, true);
    }
    if (!built) {
        // Empty, or holding no table: never built. The open hook makes the tables, so that an
        // update can fill them.
        result.notBuilt = true;
        ResetStoredCatalogueVersion(profilesDir);
    }
    ForgetDamage(result.path);
    sqlite3_busy_timeout(handle, busyWait);
    result.sqliteResult = SQLITE_OK;
    database.SetSettingsFile(Combine(profilesDir, L"config.ini"));
    database.Open(handle, true, kCatalogueStatements, kCatalogueTemplateVariables);
    database.NoteOpened(result.path, dataDir, profilesDir, result.notBuilt);
    if (store != nullptr) {
        store->SetParams(&database, kCatalogueSelectConfiguration, kCatalogueInsertConfiguration,
                         kCatalogueUpdateConfiguration);
    }
    result.opened = true;
    return result;
}

}  // namespace

namespace {

CatalogueOpenResult OpenOrWait(const std::wstring& dataDir, const std::wstring& profilesDir,
                               CCatalogueDatabase& database, ConfigurationStore* store,
                               bool waitForLock, bool waitWhileWritten) {
    CatalogueOpenResult result =
        OpenCatalogueOnce(dataDir, profilesDir, database, store, waitForLock);
    if (!waitForLock || !waitWhileWritten || result.failure != kCatalogueChanging) {
        return result;
    }
    // A file still being written is waited for, its settle time and the busy wait at most:
    // once it stays the same and has settled, it is opened and judged again.
    constexpr DWORD kPollMs = 50;
    const ULONGLONG until =
        GetTickCount64() + kCatalogueSettleMs + ReadCatalogueBusyWait(profilesDir);
    CatalogueFileStamp last = StampCatalogueFile(result.path);
    while (result.failure == kCatalogueChanging && GetTickCount64() < until) {
        Sleep(kPollMs);
        const CatalogueFileStamp now = StampCatalogueFile(result.path);
        if (now == last && !WrittenLately(now.written)) {
            result = OpenCatalogueOnce(dataDir, profilesDir, database, store, waitForLock);
        }
        last = now;
    }
    return result;
}

}  // namespace

CatalogueOpenResult OpenCatalogue(const std::wstring& dataDir, const std::wstring& profilesDir,
                                  CCatalogueDatabase& database, ConfigurationStore* store,
                                  bool waitForLock, bool waitWhileWritten) {
    CatalogueOpenResult result =
        OpenOrWait(dataDir, profilesDir, database, store, waitForLock, waitWhileWritten);
    if (!result.opened) {
        database.NoteOpenFailed(result.path, dataDir, profilesDir,
                                FAILED(result.failure) ? result.failure : E_FAIL,
                                !result.keptAs.empty());
    }
    return result;
}

}  // namespace storage
