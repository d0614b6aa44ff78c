// A SQLite database of the storage layer: one connection handle, one statement object per
// entry of a constant statement table (run by id for a `RecordSet`), the table-name map
// and template variables that statement texts are expanded with, savepoints, and a table
// of cookies. Reports through results; never throws. The catalogue and the download
// manager's task database each derive their own database and give their own statement
// table, template variables and open hook. Statements run on one worker thread at a time;
// cookies may be drawn from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"
#include "platform/win32.h"
#include "utility/handle_table.h"

struct sqlite3;

namespace storage {

class ReadConnection;
class RecordSet;

// The failure a SQLite result code stands for, as its caller is told: a lock held elsewhere
// (ERROR_LOCK_VIOLATION), a read-only file (ERROR_WRITE_PROTECT), damage (ERROR_FILE_CORRUPT),
// no database at all (ERROR_BAD_FORMAT), a full disk (ERROR_DISK_FULL), a read or write error
// (ERROR_READ_FAULT, ERROR_WRITE_FAULT), a file that cannot be opened (ERROR_OPEN_FAILED), an
// interrupted statement (E_ABORT), no memory (E_OUTOFMEMORY); E_FAIL for anything else.
HRESULT StorageFailure(int sqliteCode);
inline constexpr HRESULT kStorageLocked = HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION);
inline constexpr HRESULT kStorageReadOnly = HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT);
inline constexpr HRESULT kStorageCorrupt = HRESULT_FROM_WIN32(1392L);  // ERROR_FILE_CORRUPT
inline constexpr HRESULT kStorageNotADatabase = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
inline constexpr HRESULT kStorageDiskFull = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
inline constexpr HRESULT kStorageReadFault = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
inline constexpr HRESULT kStorageWriteFault = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
// A write the system refused because the file would pass the size a file may have: no wait
// mends it.
inline constexpr HRESULT kStorageFileTooLarge = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
inline constexpr HRESULT kStorageCannotOpen = HRESULT_FROM_WIN32(ERROR_OPEN_FAILED);
// The open file was moved or deleted since it was opened (another file may stand at its name
// now): what is written to it reaches no store anyone opens.
inline constexpr HRESULT kStorageMoved = HRESULT_FROM_WIN32(ERROR_FILE_INVALID);

// One entry of a statement table: {id, SQL text, result columns}. Result columns 0: a
// statement that returns no rows; n > 0: the first n columns of every row are read; -1:
// every column of the statement is read. A table ends with an entry whose text is null
// (its id, -1 or 0xFFFFFFFF, is not used).
struct StatementEntry {
    std::int64_t id;
    const wchar_t* sql;
    std::int32_t resultColumns;
};

// Value of a template variable: kind 0 holds `number`, any other kind `text`.
union TemplateValue {
    std::int64_t number;
    const wchar_t* text;
};

// {name, kind, value}; a table ends with an entry whose name is null.
struct TemplateVariable {
    const wchar_t* name;
    std::int32_t kind;
    TemplateValue value;
};

// A statement object of a database: runs its statement for a record set and returns
// nonzero on success.
class StatementObject {
  public:
    virtual ~StatementObject() = default;
    virtual int Run(RecordSet* recordSet) = 0;
};

class Database {
  public:
    // Open states.
    static constexpr int kHookNotRun = 0;
    static constexpr int kHookSucceeded = 1;
    static constexpr int kHookFailed = 2;

    Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    virtual ~Database();

    // Open hook, run once on first use (RunOpenHook); nonzero on success.
    virtual int OnOpen() { return 1; }

    // Takes the connection handle (closed by Close when `ownsHandle`), sets journal mode
    // PERSIST and makes one statement object per entry of `statements`.
    bool Open(sqlite3* handle, bool ownsHandle, const StatementEntry* statements,
              const TemplateVariable* variables);
    // Runs the statement object of the record set's statement id: 0 for an unknown id;
    // a first failure while the open hook has not run runs the hook and tries once more. A
    // failure under which the store renewed its file (Renew) runs the statement again on the
    // new file, with the rows read so far dropped; inside a transaction, which went with the
    // old file, it fails and TakeRenewal tells the caller to run its work again.
    int ExecuteStatement(RecordSet* recordSet);
    // Whether a statement renewed the file since the last call.
    bool TakeRenewal() {
        const bool renewed = renewal_;
        renewal_ = false;
        return renewed;
    }
    int RunOpenHook();
    // Runs the open hook when it is due (OpenHookDue); the open state afterwards.
    int EnsureOpenHook();
    // Whether the next use runs the open hook: it has not run, or it failed on a lock held
    // elsewhere, which may be gone by now (the hook then waits for it again, a bounded time).
    bool OpenHookDue() const {
        return openState_ == kHookNotRun ||
               (openState_ == kHookFailed && hookFailure_ == kStorageLocked);
    }
    int GetOpenState() const { return openState_; }
    // Why the open hook failed (StorageFailure of the connection's last error then); S_OK
    // while it has not failed.
    HRESULT HookFailure() const { return hookFailure_; }
    // StorageFailure of the connection's last error code (E_FAIL without a connection).
    HRESULT LastFailure() const;
    std::size_t StatementCount() const { return statements_.size(); }

    // "SAVEPOINT Transaction<n>", "RELEASE Transaction<n>", and "ROLLBACK TO
    // Transaction<n>" followed by the release; true on success.
    bool Savepoint(std::uint32_t n);
    // The savepoint of work that writes: outside a transaction it first begins one that takes
    // the write lock at once ("BEGIN IMMEDIATE", which waits out a lock held elsewhere as
    // long as the busy wait allows), as a read transaction that must become a write one
    // later is refused at once, without the wait, while another connection writes. Its
    // release then commits (a commit that fails rolls the whole transaction back and fails
    // the release), and its rollback ends the transaction.
    bool WriteSavepoint(std::uint32_t n);
    // Why the last commit of a transaction that WriteSavepoint began failed (S_OK when it
    // did not): the rollback after it leaves the connection's own error empty.
    HRESULT CommitFailure() const { return commitFailure_; }
    bool Release(std::uint32_t n);
    bool RollbackTo(std::uint32_t n);
    // Commits the connection's open transaction with every savepoint still open in it (true
    // when none is open); a commit that fails rolls it back (CommitFailure tells why).
    bool CommitOpenTransaction();
    // A group of writes committed together: "BEGIN IMMEDIATE" when the connection has no
    // transaction open and its open hook ran; every write savepoint (WriteSavepoint) runs inside
    // it until EndWriteGroup, and none of them commits on its own. False, with nothing begun,
    // when a group or a transaction is open already or the begin failed.
    bool BeginWriteGroup();
    // Whether a group begun is still open: SQLite ends its transaction with some failures (a
    // full disk, an I/O error), and a renewal of the file ends it too.
    bool InWriteGroup() const { return writeGroup_ && groupHandle_ == handle_ && InTransaction(); }
    // Commits the group: S_OK when what ran inside it reached the file, else why it did not
    // (its commit failed and was rolled back, SQLite ended it with a failure, or the file was
    // renewed under it). OnWriteGroupEnded hears the same answer. S_OK without a group.
    HRESULT EndWriteGroup();
    bool BeginSavepoint(std::uint32_t n) { return Savepoint(n); }
    bool ReleaseSavepoint(std::uint32_t n) { return Release(n); }
    bool RollbackSavepoint(std::uint32_t n) { return RollbackTo(n); }

    // Cookie from the cookie table; 0 when the table is full.
    std::uint32_t AllocCookie();
    // False for 0 or a cookie that is not live.
    bool FreeCookie(std::uint32_t cookie);
    // Savepoint numbers for storage transactions, from the same table; -1 when full.
    std::int64_t AllocTransactionId();
    bool FreeTransactionId(std::uint32_t id) { return FreeCookie(id); }

    // Deletes the statement objects and closes an owned handle (finalizing whatever is
    // still prepared on it). The table-name map, cookies and open state stay.
    void Close();
    // Any thread: cuts the statement that runs on the connection short (it fails with
    // SQLITE_INTERRUPT); nothing happens without a running statement. Every open
    // `ReadConnection` to the file is interrupted too, for the rest of its life.
    void Interrupt();
    // Whether the connection is inside a transaction (a BEGIN or a savepoint): what it
    // wrote since is not visible to another connection yet.
    bool InTransaction() const;

    sqlite3* Handle() const { return handle_; }
    bool OwnsHandle() const { return ownsHandle_; }
    const TemplateVariable* TemplateVariables() const { return variables_; }
    // Table name -> name under which the table is stored ("$:name$" in statement texts).
    std::map<std::wstring, std::wstring>& TableNames() { return tableNames_; }
    const std::map<std::wstring, std::wstring>& TableNames() const { return tableNames_; }
    StatementObject* GetStatement(std::uint32_t id) const {
        return id < statements_.size() ? statements_[id].get() : nullptr;
    }

  protected:
    // Asked on the database's thread as each transaction that wrote is about to commit
    // (COMMIT, the release of the outermost savepoint, a write outside any transaction): a
    // failure turns the commit into a rollback, and the commit fails with that reason
    // (LastFailure). The default lets every commit through.
    virtual HRESULT CommitRefusal() { return S_OK; }
    // A group of writes ended (EndWriteGroup): `failure` S_OK when what ran inside it reached
    // the file.
    virtual void OnWriteGroupEnded(HRESULT /*failure*/) {}
    // Inside OnOpen: why the hook is about to fail (a SQLite result code), when the
    // connection's last error will no longer tell it.
    void NoteOpenFailure(int sqliteCode) { hookFailure_ = StorageFailure(sqliteCode); }
    // After the store opened another file: the open hook runs again on first use.
    void ResetOpenHook() {
        openState_ = kHookNotRun;
        hookFailure_ = S_OK;
    }
    // Called after a statement failed: a store that finds its file damaged puts a new file in
    // its place (statements made again) and answers true. The default renews nothing.
    virtual bool Renew() { return false; }
    // Made for each table entry; the default makes a query or a command statement.
    virtual std::unique_ptr<StatementObject> MakeStatement(const StatementEntry& entry);

  private:
    friend class ReadConnection;

    static int OnCommit(void* self);
    bool ExecSavepointText(std::wstring_view verb, std::uint32_t n);
    // Ends the transaction that WriteSavepoint(n) began, when it began one: COMMIT (on
    // failure ROLLBACK and false) or ROLLBACK.
    bool EndWriteTransaction(std::uint32_t n, bool commit);
    // Ends the connection's open transaction: COMMIT (on failure ROLLBACK and false, with
    // CommitFailure set) or ROLLBACK.
    bool EndTransaction(bool commit);
    void AddReader(ReadConnection* reader);
    void RemoveReader(ReadConnection* reader);

    sqlite3* handle_ = nullptr;
    bool ownsHandle_ = false;
    const TemplateVariable* variables_ = nullptr;
    std::map<std::wstring, std::wstring> tableNames_;
    std::vector<std::unique_ptr<StatementObject>> statements_;
    zu::HandleTable cookies_;
    int openState_ = kHookNotRun;
    HRESULT hookFailure_ = S_OK;
    bool renewal_ = false;
    // The savepoint whose WriteSavepoint began the connection's transaction; -1 when none.
    std::int64_t writeTransactionOwner_ = -1;
    HRESULT commitFailure_ = S_OK;
    // Why CommitRefusal turned the last commit into a rollback (S_OK when it did not).
    HRESULT commitRefused_ = S_OK;
    // The group of writes begun (BeginWriteGroup), the connection it was begun on, and the
    // failure with which SQLite ended its transaction, if it did.
    bool writeGroup_ = false;
    sqlite3* groupHandle_ = nullptr;
    HRESULT groupFailure_ = S_OK;
    platform::critical_section_object readersLock_;
    std::vector<ReadConnection*> readers_ GUARDED_BY(readersLock_);
};

// Savepoint <n> opened on construction and rolled back when the guard goes out of scope,
// unless Release made it part of the enclosing work first.
class SavepointGuard {
  public:
    // `write`: the savepoint of work that writes (Database::WriteSavepoint).
    SavepointGuard(Database& database, std::uint32_t n, bool write = false)
        : database_(database),
          n_(n),
          open_(write ? database.WriteSavepoint(n) : database.Savepoint(n)) {}
    SavepointGuard(const SavepointGuard&) = delete;
    SavepointGuard& operator=(const SavepointGuard&) = delete;
    ~SavepointGuard() {
        if (open_) {
            database_.RollbackTo(n_);
        }
    }

    // Whether the savepoint was opened and is still open.
    bool IsOpen() const { return open_; }
    // Keeps what was done since the savepoint; false when it was not open or the release
    // failed (it is then rolled back at the end of the scope).
    bool Release() {
        if (open_ && database_.Release(n_)) {
            open_ = false;
            return true;
        }
        return false;
    }

  private:
    Database& database_;
    std::uint32_t n_;
    bool open_;
};

}  // namespace storage
