// The catalogue database `Software.dat`: its constant statement table, template variables
// and table descriptors, the `CCatalogueDatabase` whose open hook checks the schema and
// resolves the stored table names, the open step that keys and registers the file, and the
// `ConfigurationStore` binding. Opened on the user-interface thread; its statements and open
// hook then run on the serial command processor's worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"
#include "storage/catalogue_build_lock.h"
#include "storage/catalogue_statement_ids.h"
#include "storage/database.h"
#include "storage/schema_helper.h"

namespace storage {

// {statement id; SQL text with "$:table$" names; result columns (0: no rows)}.
using CatalogueStatementEntry = StatementEntry;

// The 55 catalogue statements (ids 0 to 54), ended by an entry without text.
extern const CatalogueStatementEntry kCatalogueStatements[];
inline constexpr std::uint32_t kCatalogueStatementCount = 55;
// "TRUE", "FALSE", "S_OK", "MOCK_VALUE"; ended by an entry without a name.
extern const TemplateVariable kCatalogueTemplateVariables[];
// The eight catalogue tables in descriptor order; ended by a descriptor without a name.
extern const TableDescriptor kCatalogueTables[];

// Name of the schema-version table of the catalogue.
inline constexpr const wchar_t kCatalogueVersionTable[] = L"Module";
// File name of the catalogue in the data folder.
inline constexpr const wchar_t kCatalogueFileName[] = L"Software.dat";
// Settings that hold the catalogue key in config.ini of the Profiles folder; the key is the
// value the file has always been keyed with unless the settings give another.
inline constexpr const wchar_t kCatalogueKeySection[] = L"Catalogue";
inline constexpr const wchar_t kCatalogueKeyName[] = L"Key";
inline constexpr const wchar_t kCatalogueKeyDefault[] = L"{C4D19E27-5A3B-4e8d-9F06-71B2A8E3D45C}";

// What stands at a catalogue file's path: which file (volume and file index), its size and
// its last write. Two stamps are equal while nothing was put there or written meanwhile.
struct CatalogueFileStamp {
    bool exists = false;
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    std::uint64_t size = 0;
    std::uint64_t written = 0;  // the last write, in FILETIME units
    bool operator==(const CatalogueFileStamp&) const = default;
    // Whether both name the same file, whatever was written into it.
    bool SameFile(const CatalogueFileStamp& other) const {
        return exists && other.exists && volume == other.volume && indexHigh == other.indexHigh &&
               indexLow == other.indexLow;
    }
};
// The stamp of `path` now (not `exists` when nothing stands there). Any thread.
CatalogueFileStamp StampCatalogueFile(const std::wstring& path);

// The catalogue's database: its open hook runs the schema check over kCatalogueTables with
// the "Module" version table and fills the table-name map.
class CCatalogueDatabase : public Database {
  public:
    CCatalogueDatabase() = default;
    ~CCatalogueDatabase() override = default;

    // Returns a value above 0 on success; the name map is filled either way.
    int OnOpen() override;

    // Whether the open hook found the catalogue's schema failing: the catalogue must be
    // imported whole again.
    bool NeedsInitialisation() const { return GetOpenState() == kHookFailed; }

    // Whether the open hook made a table of another shape anew without the rows it held (the
    // stored data versions are then cleared): until an update commits into it, the catalogue
    // is not built and its reads fail with kCatalogueNotBuilt. Any thread.
    bool EmptiedBySchemaCheck() const { return emptied_.load(); }

    // Worker thread, before a command batch and outside a transaction: when the file at the
    // catalogue's path is no longer the one open (another device or inode: the build mode
    // put a new one in its place, a file was copied or renamed there), or, while the open one
    // holds no catalogue (EmptiedBySchemaCheck), anything was written into it by another, the
    // catalogue is opened again from its path (as OpenCatalogue does; a new file not built
    // reads as EmptiedBySchemaCheck). S_OK when the open file is the one at the path, or the
    // new one opened; kCatalogueMoved when no file stands at the path any more (the open one
    // was moved or deleted); else why the new file cannot be opened (kCatalogueChanging for
    // one still being written; the catalogue stays closed, and the next batch tries again).
    HRESULT ReopenIfReplaced();
    // Set by OpenCatalogue: where the file lies, which file it opened there, and whether it
    // holds no catalogue yet (read as EmptiedBySchemaCheck until an update writes rows).
    void NoteOpened(std::wstring path, std::wstring dataDir, std::wstring profilesDir,
                    bool notBuilt);
    // Worker thread, after a batch of our own wrote into the open file: what it wrote is no
    // change by another.
    void NoteOwnWrite();
    // Set by OpenCatalogue when the file could not be opened: where it lies, why (`failure`),
    // and what stood there when it was judged. The catalogue stays closed; the next batch on
    // the worker opens it again once that is due (OpenRetryDue), at once when the damaged file
    // was just kept aside (`keptAside`: the next open finds none and makes a new one).
    void NoteOpenFailed(std::wstring path, std::wstring dataDir, std::wstring profilesDir,
                        HRESULT failure, bool keptAside);
    // Any thread: S_OK while the catalogue is open, else why its last open failed
    // (E_UNEXPECTED before any open).
    HRESULT OpenFailure() const;
    // Any thread, while the last open failed: whether the next batch opens the file again
    // (`now` the stamp of what stands at its path): a lock held elsewhere or a file still being
    // written may be over; another file stands there (or none), or it was written, since it was
    // judged; or a judgement of damage is due again (DamageJudgementDue). Otherwise the batch
    // fails at once with OpenFailure.
    bool OpenRetryDue(const CatalogueFileStamp& now) const;

    // Worker thread: holds the catalogue's build lock (storage/catalogue_build_lock.h) for a
    // write, so that the database-build start mode never puts a new file in place while the
    // write goes into the one open, waiting for a build under way within the busy wait. S_OK
    // when held (also when the lock file cannot be made at all: the write then meets the
    // folder's own refusal), kStorageLocked while a build holds it past the wait. Calls nest;
    // each is ended by ReleaseBuildLock.
    HRESULT HoldBuildLock();
    void ReleaseBuildLock();

    // config.ini of the Profiles folder, where a failed catalogue command resets the stored
    // catalogue version; set by OpenCatalogue.
    // Set again by a reopen on the worker with the same value, which then stays untouched.
    void SetSettingsFile(std::wstring path) {
        if (settingsFile_ != path) {
            settingsFile_ = std::move(path);
        }
    }
    const std::wstring& SettingsFile() const { return settingsFile_; }

    // Write transactions, run on the worker in queue order. Begin opens savepoint
    // "Transaction<number>"; a write that fails while transactions are open marks them
    // failed (with the write's reason); Commit releases the savepoint, or rolls it back and
    // returns false when a write inside it failed or SQLite itself rolled it back (a full
    // disk or an I/O error can end the whole transaction), giving the reason in `why`;
    // Rollback rolls it back and releases it.
    bool BeginTransaction(std::uint32_t number);
    void MarkOpenTransactionsFailed(HRESULT why = E_FAIL);
    bool CommitTransaction(std::uint32_t number, HRESULT* why = nullptr);
    bool RollbackTransaction(std::uint32_t number);
    bool InTransaction() const { return !transactions_.empty(); }
    // Any thread, once the program closes: the write transactions open now or begun later are
    // given up. A statement running inside one is cut short within a few thousand SQLite steps
    // (the connection's progress handler), the writes still queued for it fail at once, its
    // commit rolls it back and answers E_ABORT, and no transaction begins any more. Writes
    // outside a transaction still run.
    void AbandonTransactions() { abandoned_.store(true); }
    // While transactions are open: S_OK when writes may still go into them, else why not (a
    // write inside failed, or SQLite ended the transaction, so a write now would be committed
    // on its own).
    HRESULT OpenTransactionFailure() const;
    // Between a transaction's refused begin and its commit or rollback: why its writes fail
    // (they belong to it, and outside it they would be committed one by one); S_OK otherwise.
    HRESULT RefusedTransactionFailure() const { return refusedOpen_ ? failedBegin_.second : S_OK; }

  protected:
    // A commit into a file no longer at the catalogue's path (another put in its place by a
    // build, a copy, a rename or a restore; or moved away) is refused: kStorageMoved, or
    // kCatalogueMoved when nothing stands there. Its rows reach no catalogue anyone opens, and
    // the file it went with (a backup, a copy kept aside) is left as it was.
    HRESULT CommitRefusal() override;

  private:
    // The schema check over kCatalogueTables in one savepoint; false with the SQLite result
    // it stopped at in `failedCode`, the tables stored as versioned copies in `versioned`.
    bool CheckSchema(int& failedCode, std::set<std::wstring>& versioned);
    // After a schema check that failed with `failedCode`: true when it failed only because
    // the file cannot be written and every table stands, with the tables stored as versioned
    // copies in `versioned`.
    bool ReadableAsItStands(int failedCode, std::set<std::wstring>& versioned);

    // The last transaction whose begin failed to open the file again, and why.
    std::pair<std::uint32_t, HRESULT> failedBegin_{0, S_OK};
    // Set from a refused begin until that transaction's commit or rollback arrives.
    bool refusedOpen_ = false;
    struct OpenTransaction {
        std::uint32_t number;
        HRESULT failure;  // S_OK while every write inside succeeded
    };
    // Takes the entry of `number` (and those opened after it) off the list; false when it
    // is not open. `failure` is the first failure of a write inside it (S_OK when none).
    bool CloseTransaction(std::uint32_t number, HRESULT& failure);
    // After the outermost transaction ended: the build lock it held is released.
    void EndOfTransaction();

    std::wstring settingsFile_;
    std::vector<OpenTransaction> transactions_;
    std::atomic<bool> emptied_{false};
    std::atomic<bool> abandoned_{false};
    // The connection's progress handler: cuts a statement short inside an abandoned
    // transaction.
    static int OnProgress(void* self);
    // Rows changed on the connection when the outermost transaction began: its commit makes
    // an emptied catalogue a built one only when it wrote rows.
    long long changesAtBegin_ = 0;
    std::wstring dataDir_;
    std::wstring profilesDir_;
    std::wstring path_;
    CatalogueFileStamp opened_;
    // The answer of the last open and what stood at the path when it was judged.
    mutable platform::critical_section_object openLock_;
    HRESULT openFailure_ GUARDED_BY(openLock_) = E_UNEXPECTED;
    CatalogueFileStamp judged_ GUARDED_BY(openLock_);
    std::wstring judgedPath_ GUARDED_BY(openLock_);
    bool keptAside_ GUARDED_BY(openLock_) = false;
    CatalogueBuildLock buildLock_;
    int buildLockHolds_ = 0;
    DWORD busyWaitMs_ = 0;
};

// Binding of the settings rows of the catalogue's `Configuration` table.
class ConfigurationStore {
  public:
    // False without change when already bound or without a database.
    bool SetParams(Database* database, std::uint32_t selectAllId, std::uint32_t insertId,
                   std::uint32_t updateId);

    bool IsBound() const { return bound_; }
    Database* GetDatabase() const { return database_; }
    std::uint32_t SelectAllId() const { return selectAllId_; }
    std::uint32_t InsertId() const { return insertId_; }
    std::uint32_t UpdateId() const { return updateId_; }

  private:
    Database* database_ = nullptr;
    std::uint32_t selectAllId_ = 0;
    std::uint32_t insertId_ = 0;
    std::uint32_t updateId_ = 0;
    bool bound_ = false;
};

// The catalogue key: config.ini in `profilesDir`, section "Catalogue", key "Key", with the
// built-in value as default. The key is never written to any trace.
std::string ReadCatalogueKey(const std::wstring& profilesDir);

// How long a catalogue statement waits for a lock that another program holds, unless
// config.ini [Catalogue] BusyWaitMs says otherwise.
inline constexpr DWORD kCatalogueBusyWaitMs = 5000;
// config.ini [Catalogue] BusyWaitMs in `profilesDir` (kCatalogueBusyWaitMs when not set).
DWORD ReadCatalogueBusyWait(const std::wstring& profilesDir);
// Files up to this size are read whole at open (an integrity check), so that damage anywhere
// is found then; config.ini [Catalogue] CheckMaxMB gives another size in MiB.
inline constexpr std::uint64_t kCatalogueCheckedBytes = 256ull * 1024 * 1024;
// A catalogue file that holds no table: never built (a missing file is created so).
inline constexpr HRESULT kCatalogueNotBuilt = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
// The catalogue file open while running was moved or deleted from its path, and no file
// stands there now.
inline constexpr HRESULT kCatalogueMoved = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
// The file at the catalogue's path is still being written (a copy under way): it is not
// judged, and the next use opens it again.
inline constexpr HRESULT kCatalogueChanging = HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
// A file that reads as damaged is judged so only once nothing was written into it for this
// long; until then it is taken as a copy still under way.
inline constexpr DWORD kCatalogueSettleMs = 2000;
// A catalogue file judged damaged is moved aside only when a judgement at least this long after
// the first finds the very same file (which file, its size and last write) still damaged: a
// copy that stalled, or one whose writer keeps the times of its source, is never taken for
// damage and kept aside as the only copy of a good catalogue. Until then it stays where it is,
// and what asks for it hears that it is damaged.
inline constexpr DWORD kCatalogueDamageConfirmMs = 60000;
// Whether this judgement of the file `stamp` at `path` as damaged confirms an earlier one, made
// at least kCatalogueDamageConfirmMs before, of the same file unchanged (then forgotten). A
// first judgement, or one of a file that changed since, is noted and answers false. Any thread.
bool ConfirmsDamage(const std::wstring& path, const CatalogueFileStamp& stamp);
// Whether the file `stamp` at `path` is due to be judged again: it was judged damaged and has
// changed since, or the confirming judgement's time has come. False when it was never judged
// damaged. Any thread.
bool DamageJudgementDue(const std::wstring& path, const CatalogueFileStamp& stamp);
// Tests: the time between the judgements (kCatalogueDamageConfirmMs unless set).
void SetCatalogueDamageConfirmMs(DWORD ms);

// What OpenCatalogue leaves behind for its caller.
struct CatalogueOpenResult {
    std::wstring path;       // <dataDir>\Software.dat
    int sqliteResult = 0;    // why it could not be opened (SQLITE_OK when it was)
    HRESULT failure = S_OK;  // the same as its caller is told (StorageFailure)
    bool opened = false;     // the file is open and the statements are registered
    bool notBuilt = false;   // opened, but empty or without the catalogue's tables
    std::wstring keptAs;     // where a damaged file was moved aside
};

// Opens (creating when missing) `Software.dat` in `dataDir`, keys it with the catalogue key
// of `profilesDir`, checks it (CheckCatalogueFile), registers the statement table and
// template variables in `database` and binds `store` (statements 52, 53, 54; may be null).
// Statements wait up to config.ini [Catalogue] BusyWaitMs (kCatalogueBusyWaitMs) for a lock
// held elsewhere. Not opened: a folder in its place, a file that cannot be opened, one that
// is no catalogue or keyed otherwise (SQLITE_NOTADB; left as it is), a damaged one
// (SQLITE_CORRUPT; moved aside to "Software.dat.damaged", or "-2", ...), each with config.ini
// "DBDataVersion" "Version" set to 0; one locked elsewhere past the wait (SQLITE_BUSY; left
// alone, the version kept); one still being written (kCatalogueChanging: it changed while it
// was read, or it reads as damaged or as no catalogue and was written within
// kCatalogueSettleMs; left alone, the version kept); and one that cannot be read now
// (InspectStore: a right refused on it, its folder or its journal, ...; SQLITE_CANTOPEN,
// `failure` the cause, E_ACCESSDENIED for a right; left alone, the version kept). Opened but
// `notBuilt`: a missing or empty file, or one without the catalogue's tables, with the version
// set to 0. The schema check runs later, on first use. `waitForLock` false: a lock held
// elsewhere at the open, or a file still being written, is not waited for (a later try on the
// user-interface thread); true: a lock is waited for within the busy wait, and, unless
// `waitWhileWritten` is false, a file still being written within its settle time and the busy
// wait. The statements
// afterwards still wait as configured.
CatalogueOpenResult OpenCatalogue(const std::wstring& dataDir, const std::wstring& profilesDir,
                                  CCatalogueDatabase& database, ConfigurationStore* store,
                                  bool waitForLock = true, bool waitWhileWritten = true);

// The open check of a keyed catalogue connection: SQLITE_OK, or the SQLite result that
// reading it met (SQLITE_CORRUPT also for damage that the integrity check finds, which runs
// over the whole file when `fileSize` is at most `checkedBytes`). `built` tells whether every
// catalogue table stands in the file (under its name or its versioned name).
int CheckCatalogueFile(sqlite3* handle, std::uint64_t fileSize, bool& built,
                       std::uint64_t checkedBytes = kCatalogueCheckedBytes);

// Reads only: whether every catalogue table of the keyed connection stands with each of its
// columns in a type that stores as defined, so that the open's schema check keeps its rows.
bool CatalogueTablesFit(sqlite3* handle);

}  // namespace storage
