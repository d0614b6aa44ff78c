// The download manager's task database "TaskDb.dat": its statement table (63 statements,
// ids 0 to 62), template variables and table definitions, the database object, and the
// opening step that binds SQLite, opens the file, checks its schema over "Module" and maps
// tables kept under versioned names. Opened on the thread that initialises the manager; its
// statements then run on the task-database queue's worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"
#include "platform/types.h"
#include "storage/command.h"
#include "storage/database.h"
#include "storage/record_set.h"
#include "storage/schema_helper.h"
#include "storage/store_inspection.h"
#include "storage/write_journal.h"

namespace download {

// Statements, ended by {-1, null, 0}.
extern const storage::StatementEntry kTaskDbStatements[];
inline constexpr std::uint32_t kTaskDbStatementCount = 68;
// The 16 template variables, ended by an entry without a name.
extern const storage::TemplateVariable kTaskDbTemplateVariables[];
// TaskBase, Category, CategoryView, P2spTask and the version-only CategoryViewTaskOrderData,
// ended by {null, -1, -1}.
extern const storage::TableDescriptor kTaskDbTables[];

inline constexpr const wchar_t kTaskDbFileName[] = L"TaskDb.dat";
// Success code of the opening (and of the manager's Initialize): the file was damaged, kept
// aside, and the tasks start from a new, empty database.
inline constexpr HRESULT kTaskDbRenewed = static_cast<HRESULT>(0x04000040u);
// Success code of the opening (and of the manager's Initialize): the file cannot be written
// (its read-only attribute is set); its tasks are read, and committing a new task fails.
inline constexpr HRESULT kTaskDbReadOnly = static_cast<HRESULT>(0x04000041u);
// The failure of a write, a Commit or a shut-down whose writes a read-only task database
// refused (kTaskDbReadOnly at the open, or found so later).
inline constexpr HRESULT kTaskDbNotWritable = E_ACCESSDENIED;
inline constexpr const wchar_t kTaskDbVersionTable[] = L"Module";
// How long a statement of the manager's connection waits for a lock another connection or
// process holds on the file, and the answer of the opening (and of Initialize) when the file
// stays locked past it.
inline constexpr int kTaskDbBusyWaitMs = 5000;
inline constexpr char kTaskDbBusyWaitPragma[] = "PRAGMA busy_timeout = 5000";
inline constexpr HRESULT kTaskDbBusy = static_cast<HRESULT>(0x80070021u);  // lock violation

// Whether the statement of `id` writes (it reads no rows).
bool IsTaskDbWrite(std::uint32_t id);
// A failure of a write whose cause may pass: a lock held elsewhere past the busy wait, a
// file or journal that cannot be written, a full disk, a read or write fault, no memory.
bool IsPassingWriteFailure(HRESULT failure);

// The task database. Its schema is checked while it is opened, so the open hook has
// nothing left to do.
class TaskDatabase : public storage::Database {
  public:
    TaskDatabase() = default;
    ~TaskDatabase() override = default;

    int OnOpen() override { return 1; }

    // Runs the statement of the command's type id: 1 on success, 0 on failure (also for an
    // id without a statement). A run that finds the file damaged keeps it aside, starts a new
    // one with the rows that can still be read, and runs the command again there.
    int ExecuteCommand(storage::RecordSet* command);

    // Any thread: the file cannot be written: every write fails.
    bool ReadOnly() const { return readOnly_.load(); }
    void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
    // The store file, asked whether it can be written before a write is taken and when one is
    // refused.
    void SetStorePath(const std::wstring& path) { storeCheck_.SetPath(path); }
    // Any thread: whether a write may be taken now: S_OK, or kTaskDbNotWritable when the file
    // was opened read-only or the store itself can no longer be written (its attribute,
    // another owner, a read-only mount or folder, a journal that cannot be written: see
    // storage::CheckOpenStoreWritable); the database is read-only from then on. The store is
    // asked again only when its answer may have changed (storage::OpenStoreCheck): a call costs
    // a few looks at the store's names, whatever the number of tasks.
    HRESULT CheckWritable();
    // Whether a write that failed with `failure` is kept to run again: a passing failure
    // (IsPassingWriteFailure), unless the store itself cannot be written, which no wait
    // mends: the database is read-only from then on, and the write is lost with
    // kTaskDbNotWritable (NoteLostWrite).
    bool KeepsWriteFailure(HRESULT failure);
    // Any thread: whether the store's disk has room for a write (storage::CheckStoreSpace):
    // S_OK, or the disk-full failure, which passes once room is made.
    // `bytes`: about what the write's values take (WriteBytes).
    HRESULT CheckSpace(std::size_t bytes = 0) const;
    // About how many bytes the values of `batch`'s record sets take in the file.
    static std::size_t WriteBytes(const storage::CommandBatch& batch);
    // Any thread: whether a write of about `bytes` may be taken now: CheckWritable, then
    // CheckSpace. S_OK or the first failure. (Writes kept back by a passing failure do not
    // refuse it: it waits behind them.)
    HRESULT CheckWrite(std::size_t bytes);
    // The file's path, for a renewal while it runs; empty when it may not be renewed.
    void SetPath(const std::wstring& path) { path_ = path; }
    // A load or write found the file damaged and it was renewed.
    bool Renewed() const { return renewed_; }

    // Writes that failed for a cause that may pass are kept in order and run again before
    // any later write, which waits behind them (kept too) while they still fail; nothing is
    // dropped. The worker thread runs and keeps them (the user-interface thread once the
    // worker has ended).
    // Runs the kept writes in order until one fails: true when none is left. Once a kept
    // write failed on a lock held elsewhere, later writes join them without waiting for the
    // lock again: false at once, until a run with `retry` (the periodic retry, the last one
    // at shut-down) waits for it once more.
    bool RunKeptWrites(bool retry = false);
    // Keeps the statements of `batch` that write, with their arguments, after those kept
    // before; `failure` is what keeps them back.
    void KeepWrites(const storage::CommandBatch& batch, HRESULT failure);
    // Any thread: how many batches of writes are kept, and the failure that keeps them back
    // (S_OK when every write reached the file).
    std::size_t KeptWriteCount() const { return journal_.KeptCount(); }
    HRESULT WriteFailure() const { return journal_.Failure(); }
    // A write that ran inside a transaction still open (a storage transaction's) is held
    // until the transaction ends, so that a commit that fails keeps it to run again.
    void NoteWritesInTransaction(const storage::CommandBatch& batch);
    // A storage transaction's step ran: a begin that opened it marks where its writes start;
    // a commit that ended the connection's transaction forgets them; a rollback forgets the
    // writes submitted inside the transaction (run or kept), while kept writes submitted
    // before it that ran inside it go back to the front of the kept writes; a commit that
    // failed (`failure`) keeps them, ahead of those kept since, and answers the failure
    // through WriteFailure (its first cause). A step of a transaction that never opened, or
    // that was lost before, changes nothing.
    void OnTransactionStep(std::uint32_t handle, bool begin, bool committed, HRESULT failure);
    // Shut-down: storage transactions still begun are committed, as releasing them would. A
    // commit that fails keeps their writes as a failed Commit does (told by WriteFailure):
    // false then. Either way the session ends: no transaction begun in it is open after.
    bool CommitOpenTransactions();
    // Any thread: the session in which storage transactions are begun now.
    std::uint64_t Session() const { return session_.load(); }
    // User-interface thread: the storage transactions of the session still open, in the order
    // they were begun. A savepoint's release or rollback ends every savepoint begun after it:
    // ending `handle` ends those transactions with it.
    void NoteTransactionBegun(std::uint32_t handle);
    void NoteTransactionEnded(std::uint32_t handle);
    bool IsTransactionOpen(std::uint32_t handle) const;
    // User-interface thread: while the session closes, no storage transaction is begun.
    void SetSessionClosing(bool closing) { sessionClosing_ = closing; }
    bool SessionClosing() const { return sessionClosing_; }
    // A write failed and SQLite ended the open transaction with it (a full disk, an I/O
    // error): what ran inside it is kept to run again, ahead of what is kept since.
    void OnTransactionLost(HRESULT failure);
    // Gives up the kept writes (shut-down; traced when there are any) and forgets the failure
    // and the transaction's writes: their count is answered.
    std::size_t DropKeptWrites();

    // Any thread: a write was answered for and will never reach the file (it failed for good
    // on the worker, was cut short, could not be queued or built). Each is counted and traced;
    // the first failure is kept for the answers below. Once the database is read-only, a
    // failure of the store's state (IsPassingWriteFailure) is kept as kTaskDbNotWritable, as
    // a write refused before it ran is.
    void NoteLostWrite(HRESULT failure);
    // The failure of the writes lost since the last call (S_OK when none): the next Commit
    // answers it once.
    HRESULT TakeUntoldLoss() { return untoldLoss_.exchange(S_OK); }
    // The failure of the first write lost since ForgetLostWrites (S_OK when none) and how many
    // were lost: shut-down answers it.
    HRESULT LostFailure() const { return lostFailure_.load(); }
    std::size_t LostWriteCount() const { return lostCount_.load(); }
    // A new session: nothing lost yet.
    void ForgetLostWrites();

  protected:
    bool Renew() override;
    // What ran inside a group of writes reached the file, or is kept to run again, ahead of
    // what was kept since, as the writes of a storage transaction whose commit failed.
    void OnWriteGroupEnded(HRESULT failure) override;

  private:
    // Runs one kept batch (inside a write savepoint when it holds more than one statement):
    // S_OK, or the failure that stopped it.
    HRESULT RunKept(const storage::WriteJournal::Batch& batch);

    std::wstring path_;
    mutable storage::OpenStoreCheck storeCheck_;
    std::atomic<bool> readOnly_{false};
    bool renewed_ = false;
    // The writes kept back and those run inside the open storage transaction. (A front kept
    // write that failed on a lock held elsewhere, not retried since, is told by its failure.)
    storage::WriteJournal journal_{L"TaskDb", &IsTaskDbWrite};
    std::atomic<std::uint64_t> session_{0};
    // User-interface thread: the open storage transactions in their begin order, and the
    // session they were begun in (an ended session's are forgotten).
    std::vector<std::uint32_t> openTransactions_;
    std::uint64_t openTransactionsSession_ = 0;
    bool sessionClosing_ = false;
    std::atomic<std::size_t> lostCount_{0};
    std::atomic<HRESULT> lostFailure_{S_OK};
    std::atomic<HRESULT> untoldLoss_{S_OK};
};

// Answer of the manager's Initialize when another manager, in this process or another one,
// holds the task file and does not let go of it within kTaskDbBusyWaitMs (sharing violation).
inline constexpr HRESULT kTaskDbInUse = static_cast<HRESULT>(0x80070020u);

// One manager at a time per task file: its task ids and category ids are handed out from
// the largest ones read at its start, so a second writer would take the same ones. The lock is
// on the file "TaskDb.dat.lock" beside the task file, so every process that reaches the task
// file, by whatever path or from whatever machine folder, meets it. Held for the manager's
// life; a holder that dies lets go with its process.
class TaskFileLock {
  public:
    TaskFileLock() = default;
    ~TaskFileLock() { Release(); }
    TaskFileLock(const TaskFileLock&) = delete;
    TaskFileLock& operator=(const TaskFileLock&) = delete;

    // Takes the task file in `storageFolder`, waiting up to `waitMs` for another process's
    // manager to let go: S_OK, kTaskDbInUse when it does not (at once when a manager of this
    // process holds it), E_FAIL when the lock cannot be taken. A folder where the lock file
    // cannot be made (read-only, missing) is taken without it: nothing can be written there.
    HRESULT Acquire(const std::wstring& storageFolder, DWORD waitMs = kTaskDbBusyWaitMs);
    // Lets go; nothing when not held.
    void Release();
    bool Held() const { return !key_.empty(); }

  private:
    HANDLE file_ = nullptr;
    std::string key_;
};

// Opens (creating when missing) "TaskDb.dat" in `storageFolder` through the run-time
// binding, registers the statements and variables in `database`, brings the schema up to
// date and fills the table-name map with the tables kept under versioned names. A file that
// SQLite finds damaged (its schema or its data pages), or anything at that name that is not a
// file (a folder), is moved aside (never deleted; a file's journal goes with it), traced, and
// a new file started with the rows that can still be read: kTaskDbRenewed then. A file that
// cannot be written (read-only) is opened for queries only: kTaskDbReadOnly. E_FAIL when
// SQLite is not bound whole, the file does not open, the schema check fails on a sound file
// (a read-only one that needs an upgrade too), or a damaged file cannot be moved (the database
// is closed then). kTaskDbBusy when the file stayed locked by another connection for longer
// than kTaskDbBusyWaitMs. A file that cannot be read now (storage::InspectStore: a right
// refused on it, its folder or its journal, too many open files, no memory, a read error) is
// left as it is and nothing is made; the answer is the failure that kept it from being read
// (for a right refused E_ACCESSDENIED, the failure a refused write gets).
HRESULT OpenTaskDatabase(const std::wstring& storageFolder, TaskDatabase& database);

}  // namespace download
