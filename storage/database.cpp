/*
 * Implements Database. Open installs a commit hook and fills a table of statement objects indexed
 * by entry id. ExecuteStatement runs those objects, runs the open hook lazily, and runs a
 * statement again after a renewal of the file. WriteSavepoint records which savepoint began the
 * transaction, so only that savepoint's release or rollback ends it. A write group instead holds
 * one BEGIN IMMEDIATE across many savepoints. StorageFailure maps SQLite codes to HRESULTs, and
 * the commit hook's refusal is what LastFailure reports for a refused commit.
 */
#include "storage/database.h"

#include <sqlite3.h>

#include <algorithm>

#include "storage/connection.h"
#include "storage/read_connection.h"
#include "storage/record_set.h"
#include "storage/statement_objects.h"

namespace storage {

Database::Database() = default;

Database::~Database() {
    // Close releases only an owned handle, so the pointers are cleared here for a handle that is
    // not owned.
    Close();
    handle_ = nullptr;
    variables_ = nullptr;
}

bool Database::Open(sqlite3* handle, bool ownsHandle, const StatementEntry* statements,
                    const TemplateVariable* variables) {
    handle_ = handle;
    ownsHandle_ = ownsHandle;
    commitRefused_ = S_OK;
    if (handle_ != nullptr) {
        // A nonzero return from OnCommit makes SQLite turn the commit into a rollback.
        sqlite3_commit_hook(handle_, &Database::OnCommit, this);
    }
    Connection(handle_).Exec(L"PRAGMA journal_mode = PERSIST");
    for (const StatementEntry* entry = statements; entry != nullptr && entry->sql != nullptr;
         ++entry) {
        // Skipping these ids keeps every index within the uint32 range that GetStatement takes.
        if (entry->id < 0 || entry->id > 0xFFFFFFFF) {
            continue;
        }
        // The vector grows to the highest id + 1. For ids 0 and 5 the size is 6, and slots 1 to 4
        // stay null, so GetStatement gives null for them. A duplicate id replaces the earlier
        // object.
        if (statements_.size() <= static_cast<std::uint64_t>(entry->id)) {
            statements_.resize(static_cast<std::size_t>(entry->id) + 1);
        }
        statements_[static_cast<std::size_t>(entry->id)] = MakeStatement(*entry);
    }
    variables_ = variables;
    return handle_ != nullptr;
}

std::unique_ptr<StatementObject> Database::MakeStatement(const StatementEntry& entry) {
    if (entry.resultColumns != 0) {
        return std::make_unique<QueryStatement>(*this, entry);
    }
    return std::make_unique<CommandStatement>(*this, entry);
}

int Database::ExecuteStatement(RecordSet* recordSet) {
    if (recordSet == nullptr) {
        return 0;
    }
    StatementObject* statement = GetStatement(recordSet->StatementId());
    if (statement == nullptr) {
        return 0;
    }
    int result = statement->Run(recordSet);
    // The retry follows the hook whether the hook succeeded or failed.
    if (result == 0 && openState_ == kHookNotRun) {
        RunOpenHook();
        result = statement->Run(recordSet);
    }
    if (result != 0) {
        return result;
    }
    // Only the first failure of a group is kept, at the point where the group's transaction is
    // found already ended.
    if (writeGroup_ && SUCCEEDED(groupFailure_) && !InTransaction()) {
        // SQLite ended the group's transaction with this failure.
        groupFailure_ = LastFailure();
    }
    // This is read before Renew, which may replace the file and its statements. For the same
    // reason the statement is fetched again afterwards.
    const bool inTransaction = InTransaction();
    if (!Renew()) {
        return 0;
    }
    renewal_ = true;
    statement = GetStatement(recordSet->StatementId());
    if (inTransaction || statement == nullptr) {
        return 0;
    }
    recordSet->ClearRows();
    return statement->Run(recordSet);
}

int Database::RunOpenHook() {
    // The failure is cleared first so that a NoteOpenFailure call inside OnOpen survives.
    // LastFailure fills it only when the hook gave no reason.
    hookFailure_ = S_OK;
    openState_ = OnOpen() != 0 ? kHookSucceeded : kHookFailed;
    if (openState_ == kHookFailed && SUCCEEDED(hookFailure_)) {
        hookFailure_ = LastFailure();
    }
    return 1;
}

int Database::EnsureOpenHook() {
    if (OpenHookDue()) {
        RunOpenHook();
    }
    return openState_;
}

int Database::OnCommit(void* self) {
    auto* database = static_cast<Database*>(self);
    // The refusal is stored so that LastFailure can report it in place of SQLite's generic
    // commit-hook constraint error.
    database->commitRefused_ = database->CommitRefusal();
    return FAILED(database->commitRefused_) ? 1 : 0;
}

HRESULT Database::LastFailure() const {
    if (handle_ == nullptr) {
        return E_FAIL;
    }
    if (sqlite3_extended_errcode(handle_) == SQLITE_CONSTRAINT_COMMITHOOK &&
        FAILED(commitRefused_)) {
        return commitRefused_;
    }
    const HRESULT failure = StorageFailure(sqlite3_extended_errcode(handle_));
    // A write fault the system tells as a file past its size limit.
    if (failure == kStorageWriteFault &&
        platform::Win32ErrorOfSystemCode(sqlite3_system_errno(handle_)) == ERROR_FILE_TOO_LARGE) {
        return kStorageFileTooLarge;
    }
    return failure;
}

HRESULT StorageFailure(int sqliteCode) {
    // Exact extended codes are matched first, and then the primary code is taken from the low
    // byte. For example, SQLITE_IOERR_WRITE gives a write fault, while SQLITE_IOERR_READ falls
    // through to SQLITE_IOERR and gives a read fault.
    switch (sqliteCode) {
        case SQLITE_IOERR_WRITE:
        case SQLITE_IOERR_FSYNC:
        case SQLITE_IOERR_DIR_FSYNC:
        case SQLITE_IOERR_TRUNCATE:
            return kStorageWriteFault;
        case SQLITE_READONLY_DBMOVED:
            return kStorageMoved;
        default:
            break;
    }
    switch (sqliteCode & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return kStorageLocked;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return kStorageReadOnly;
        case SQLITE_CORRUPT:
            return kStorageCorrupt;
        case SQLITE_NOTADB:
            return kStorageNotADatabase;
        case SQLITE_FULL:
            return kStorageDiskFull;
        case SQLITE_IOERR:
            return kStorageReadFault;
        case SQLITE_CANTOPEN:
            return kStorageCannotOpen;
        case SQLITE_INTERRUPT:
        case SQLITE_ABORT:
            return E_ABORT;
        case SQLITE_NOMEM:
            return E_OUTOFMEMORY;
        default:
            return E_FAIL;
    }
}

bool Database::ExecSavepointText(std::wstring_view verb, std::uint32_t n) {
    // The verb carries its trailing space: "RELEASE " with n = 7 gives "RELEASE Transaction7".
    std::wstring text(verb);
    text += L"Transaction";
    text += std::to_wstring(n);
    return Connection(handle_).Exec(text);
}

bool Database::Savepoint(std::uint32_t n) {
    return ExecSavepointText(L"SAVEPOINT ", n);
}

bool Database::WriteSavepoint(std::uint32_t n) {
    commitFailure_ = S_OK;
    // Inside a transaction that is already open, including a group's, this is only a nested
    // savepoint and takes no ownership.
    if (InTransaction()) {
        return Savepoint(n);
    }
    if (!Connection(handle_).Exec(L"BEGIN IMMEDIATE")) {
        return false;
    }
    if (!Savepoint(n)) {
        // Rolling back leaves no transaction open without an owner to end it.
        Connection(handle_).Exec(L"ROLLBACK");
        return false;
    }
    writeTransactionOwner_ = n;
    return true;
}

bool Database::EndWriteTransaction(std::uint32_t n, bool commit) {
    // A savepoint that did not begin the transaction has nothing to end here.
    if (writeTransactionOwner_ != static_cast<std::int64_t>(n)) {
        return true;
    }
    writeTransactionOwner_ = -1;
    if (!InTransaction()) {
        // SQLite ended it itself (after a full disk or an I/O error).
        if (commit) {
            commitFailure_ = E_FAIL;
        }
        return !commit;
    }
    return EndTransaction(commit);
}

bool Database::EndTransaction(bool commit) {
    if (commit && Connection(handle_).Exec(L"COMMIT")) {
        return true;
    }
    if (commit) {
        // The reason is taken before the ROLLBACK, which leaves the connection's error empty.
        commitFailure_ = LastFailure();
    }
    if (InTransaction()) {
        Connection(handle_).Exec(L"ROLLBACK");
    }
    return !commit;
}

bool Database::Release(std::uint32_t n) {
    if (!ExecSavepointText(L"RELEASE ", n)) {
        // Clearing the owner here means a later savepoint n cannot end a transaction that it did
        // not begin.
        if (!InTransaction() && writeTransactionOwner_ == static_cast<std::int64_t>(n)) {
            // SQLite ended the transaction itself (after a full disk or an I/O error).
            writeTransactionOwner_ = -1;
        }
        return false;
    }
    // RELEASE inside a BEGIN does not commit, so the owner's release commits explicitly.
    return EndWriteTransaction(n, true);
}

bool Database::RollbackTo(std::uint32_t n) {
    if (!ExecSavepointText(L"ROLLBACK TO ", n)) {
        // The transaction may be gone with its savepoint (SQLite rolled it back).
        EndWriteTransaction(n, false);
        return false;
    }
    // ROLLBACK TO leaves the savepoint open, so it is released afterwards.
    if (!ExecSavepointText(L"RELEASE ", n)) {
        return false;
    }
    return EndWriteTransaction(n, false);
}

bool Database::BeginWriteGroup() {
    if (writeGroup_ || handle_ == nullptr || InTransaction() || OpenHookDue()) {
        return false;
    }
    // A group begins only while nobody else holds the file's write lock: with the lock held
    // elsewhere the write runs on its own and waits for it once, as a write outside a group does.
    Connection connection(handle_);
    // The busy wait is set to 0 around the BEGIN, so a lock held elsewhere fails at once; the wait
    // is then restored. A wait of 5000 becomes 0 for the BEGIN and 5000 again after it.
    int busyWait = 0;
    if (!connection.QueryInt(L"PRAGMA busy_timeout", busyWait)) {
        return false;
    }
    sqlite3_busy_timeout(handle_, 0);
    const bool begun = connection.Exec(L"BEGIN IMMEDIATE");
    sqlite3_busy_timeout(handle_, busyWait);
    if (!begun) {
        return false;
    }
    writeGroup_ = true;
    // Comparing this handle with handle_ later shows whether the file was renewed under the group.
    groupHandle_ = handle_;
    groupFailure_ = S_OK;
    return true;
}

HRESULT Database::EndWriteGroup() {
    if (!writeGroup_) {
        return S_OK;
    }
    writeGroup_ = false;
    HRESULT failure = groupFailure_;
    groupFailure_ = S_OK;
    if (groupHandle_ != handle_) {
        // The file was renewed under the group: what ran inside it went with the old file.
        failure = kStorageCorrupt;
    } else if (InTransaction()) {
        commitFailure_ = S_OK;
        // The stale reason is cleared first, and E_FAIL stands in when a failed commit recorded
        // none.
        failure = EndTransaction(true) ? S_OK : FAILED(commitFailure_) ? commitFailure_ : E_FAIL;
    } else if (SUCCEEDED(failure)) {
        // The transaction is gone, yet no failure was recorded for it, so the group still reports
        // failure.
        failure = E_FAIL;
    }
    groupHandle_ = nullptr;
    OnWriteGroupEnded(failure);
    return failure;
}

bool Database::CommitOpenTransaction() {
    commitFailure_ = S_OK;
    // Dropping the owner keeps a later Release of that savepoint from trying to commit.
    writeTransactionOwner_ = -1;
    return !InTransaction() || EndTransaction(true);
}

std::uint32_t Database::AllocCookie() {
    std::uint32_t cookie = 0;
    // A failed Alloc gives 0, which FreeCookie also refuses.
    return cookies_.Alloc(0, cookie) == 0 ? cookie : 0;
}

bool Database::FreeCookie(std::uint32_t cookie) {
    return cookie != 0 && cookies_.Free(cookie) == 0;
}

std::int64_t Database::AllocTransactionId() {
    std::uint32_t id = 0;
    return cookies_.Alloc(0, id) == 0 ? static_cast<std::int64_t>(id) : -1;
}

void Database::Interrupt() {
    if (handle_ != nullptr) {
        sqlite3_interrupt(handle_);
    }
    // The lock is held because AddReader and RemoveReader take the same lock to change this list.
    platform::object_lock hold(readersLock_);
    for (ReadConnection* reader : readers_) {
        reader->Interrupt();
    }
}

bool Database::InTransaction() const {
    return handle_ != nullptr && sqlite3_get_autocommit(handle_) == 0;
}

void Database::AddReader(ReadConnection* reader) {
    platform::object_lock hold(readersLock_);
    readers_.push_back(reader);
}

void Database::RemoveReader(ReadConnection* reader) {
    platform::object_lock hold(readersLock_);
    // Every occurrence of the reader is removed; a reader that is not in the list leaves it
    // unchanged.
    readers_.erase(std::remove(readers_.begin(), readers_.end(), reader), readers_.end());
}

void Database::Close() {
    variables_ = nullptr;
    statements_.clear();
    statements_.shrink_to_fit();
    if (ownsHandle_ && handle_ != nullptr) {
        // Finalizing the remaining statements lets sqlite3_close succeed. If it still fails,
        // sqlite3_close_v2 defers the close until the handle is no longer in use.
        while (sqlite3_stmt* stmt = sqlite3_next_stmt(handle_, nullptr)) {
            sqlite3_finalize(stmt);
        }
        if (sqlite3_close(handle_) != SQLITE_OK) {
            sqlite3_close_v2(handle_);
        }
        handle_ = nullptr;
    }
}

}  // namespace storage
