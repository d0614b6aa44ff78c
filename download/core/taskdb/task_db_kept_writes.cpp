// The task database's writes that could not reach the file yet: kept in order and run again
// before any later write, and those run inside a storage transaction, replayed when the
// transaction is lost. Task-database worker thread (any thread where a comment says so).
#include <optional>
#include <vector>

#include "download/core/taskdb/task_database.h"
#include "platform/win32.h"
#include "storage/store_inspection.h"

namespace download {

HRESULT TaskDatabase::CheckWritable() {
    if (ReadOnly()) {
        return kTaskDbNotWritable;
    }
    if (!storePath_.empty() && FAILED(storage::CheckOpenStoreWritable(storePath_))) {
        SetReadOnly(true);
        return kTaskDbNotWritable;
    }
    return S_OK;
}

bool TaskDatabase::KeepsWriteFailure(HRESULT failure) {
    if (!IsPassingWriteFailure(failure)) {
        return false;
    }
    // Whatever SQLite calls the refusal (a journal it cannot open, a write fault on a
    // read-only mount), a store that cannot be written stays so however long writes wait:
    // every write is refused from now on, as at an open that found it so.
    return SUCCEEDED(CheckWritable());
}

HRESULT TaskDatabase::CheckSpace() const {
    return storePath_.empty() ? S_OK : storage::CheckStoreSpace(storePath_);
}

bool IsPassingWriteFailure(HRESULT failure) {
    return failure == storage::kStorageLocked || failure == storage::kStorageReadOnly ||
           failure == storage::kStorageDiskFull || failure == storage::kStorageWriteFault ||
           failure == storage::kStorageReadFault || failure == storage::kStorageCannotOpen ||
           failure == E_OUTOFMEMORY;
}

HRESULT TaskDatabase::RunKept(const WriteBatch& batch) {
    std::optional<storage::SavepointGuard> savepoint;
    if (batch.writes.size() > 1) {
        savepoint.emplace(*this, 0, true);
        if (!savepoint->IsOpen()) {
            return LastFailure();
        }
    }
    for (const auto& recordSet : batch.writes) {
        if (ExecuteStatement(recordSet.get()) == 0) {
            return LastFailure();
        }
    }
    if (savepoint && !savepoint->Release()) {
        return FAILED(CommitFailure()) ? CommitFailure() : LastFailure();
    }
    return S_OK;
}

bool TaskDatabase::RunKeptWrites(bool retry) {
    for (;;) {
        const WriteBatch* front = nullptr;
        {
            platform::object_lock hold(keptLock_);
            if (kept_.empty()) {
                writeFailure_ = S_OK;
                return true;
            }
            if (!retry && writeFailure_.load() == storage::kStorageLocked) {
                // Waited for the lock already: the later writes wait behind it unrun until the
                // next retry.
                return false;
            }
            front = &kept_.front();
        }
        // Only this thread adds or takes kept writes: the front stays while it runs.
        const bool inTransaction = InTransaction();
        const HRESULT hr = RunKept(*front);
        if (FAILED(hr) && KeepsWriteFailure(hr)) {
            writeFailure_ = hr;
            if (inTransaction && !InTransaction()) {
                OnTransactionLost(hr);
            }
            return false;
        }
        if (FAILED(hr)) {
            NoteLostWrite(hr);
        }
        platform::object_lock hold(keptLock_);
        if (SUCCEEDED(hr) && InTransaction()) {
            inTransaction_.push_back(std::move(kept_.front()));
        }
        kept_.pop_front();
    }
}

void TaskDatabase::NoteWritesInTransaction(const storage::CommandBatch& batch) {
    if (InTransaction()) {
        WriteBatch copy = CopyWrites(batch);
        if (!copy.writes.empty()) {
            inTransaction_.push_back(std::move(copy));
        }
    }
}

void TaskDatabase::OnTransactionStep(std::uint32_t handle, bool begin, bool committed,
                                     HRESULT failure) {
    if (begin) {
        transactionStarts_[handle] = {inTransaction_.size(), nextOrder_};
        return;
    }
    const auto start = transactionStarts_.find(handle);
    if (start == transactionStarts_.end()) {
        return;
    }
    const TransactionStart from = start->second;
    transactionStarts_.erase(start);
    if (!committed && SUCCEEDED(failure)) {
        RollBackWrites(from);
    }
    if (InTransaction()) {
        return;
    }
    if (SUCCEEDED(failure)) {
        transactionStarts_.clear();
        inTransaction_.clear();
        return;
    }
    OnTransactionLost(failure);
}

void TaskDatabase::RollBackWrites(const TransactionStart& from) {
    // Kept writes submitted before the transaction that ran inside it were not its own: they
    // go back to the front of the kept writes, in order. Its own writes are taken back, those
    // still kept with them.
    std::vector<WriteBatch> before;
    for (std::size_t i = from.index; i < inTransaction_.size(); ++i) {
        if (inTransaction_[i].order < from.order) {
            before.push_back(std::move(inTransaction_[i]));
        }
    }
    if (from.index < inTransaction_.size()) {
        inTransaction_.resize(from.index);
    }
    platform::object_lock hold(keptLock_);
    std::deque<WriteBatch> kept;
    for (WriteBatch& batch : before) {
        kept.push_back(std::move(batch));
    }
    for (WriteBatch& batch : kept_) {
        if (batch.order < from.order) {
            kept.push_back(std::move(batch));
        }
    }
    kept_.swap(kept);
    if (kept_.empty()) {
        writeFailure_ = S_OK;
    }
}

bool TaskDatabase::CommitOpenTransactions() {
    ++session_;
    if (transactionStarts_.empty()) {
        return true;
    }
    if (CommitOpenTransaction()) {
        transactionStarts_.clear();
        inTransaction_.clear();
        return true;
    }
    OnTransactionLost(FAILED(CommitFailure()) ? CommitFailure() : E_FAIL);
    return false;
}

void TaskDatabase::OnTransactionLost(HRESULT failure) {
    transactionStarts_.clear();
    std::vector<WriteBatch> ran;
    ran.swap(inTransaction_);
    // What ran inside the transaction runs again, before what was kept since (it was
    // submitted first).
    if (SUCCEEDED(writeFailure_.load())) {
        writeFailure_ = failure;
    }
    if (ran.empty()) {
        return;
    }
    OutputDebugStringW(
        L"TaskDb: a storage transaction could not be committed; its writes are kept to run "
        L"again\n");
    platform::object_lock hold(keptLock_);
    for (auto it = ran.rbegin(); it != ran.rend(); ++it) {
        kept_.push_front(std::move(*it));
    }
}

TaskDatabase::WriteBatch TaskDatabase::CopyWrites(const storage::CommandBatch& batch) {
    WriteBatch copy;
    copy.order = nextOrder_++;
    for (const storage::RecordSet* recordSet : batch.RecordSets()) {
        if (recordSet == nullptr || !IsTaskDbWrite(recordSet->StatementId())) {
            continue;
        }
        auto kept = std::make_unique<storage::RecordSet>(recordSet->StatementId());
        const storage::ParameterList& from = recordSet->Parameters();
        for (std::size_t i = 0; i < from.Count(); ++i) {
            if (const storage::Variant* value = from.At(i)) {
                kept->Parameters().Set(i, storage::Variant(*value));
            } else {
                kept->Parameters().EnsureSize(i);
            }
        }
        copy.writes.push_back(std::move(kept));
    }
    return copy;
}

void TaskDatabase::KeepWrites(const storage::CommandBatch& batch, HRESULT failure) {
    WriteBatch copy = CopyWrites(batch);
    writeFailure_ = failure;
    if (copy.writes.empty()) {
        return;
    }
    OutputDebugStringW(L"TaskDb: a write could not reach the file and is kept to run again\n");
    platform::object_lock hold(keptLock_);
    kept_.push_back(std::move(copy));
}

std::size_t TaskDatabase::DropKeptWrites() {
    std::deque<WriteBatch> dropped;
    {
        platform::object_lock hold(keptLock_);
        dropped.swap(kept_);
    }
    writeFailure_ = S_OK;
    inTransaction_.clear();
    transactionStarts_.clear();
    if (!dropped.empty()) {
        OutputDebugStringW((L"TaskDb: " + std::to_wstring(dropped.size()) +
                            L" kept writes could not reach the file and are lost\n")
                               .c_str());
    }
    return dropped.size();
}

void TaskDatabase::NoteLostWrite(HRESULT failure) {
    if (SUCCEEDED(failure)) {
        failure = E_FAIL;
    } else if (ReadOnly() && IsPassingWriteFailure(failure)) {
        failure = kTaskDbNotWritable;
    }
    ++lostCount_;
    HRESULT none = S_OK;
    lostFailure_.compare_exchange_strong(none, failure);
    none = S_OK;
    untoldLoss_.compare_exchange_strong(none, failure);
    OutputDebugStringW(L"TaskDb: a write failed for good and is lost\n");
}

void TaskDatabase::ForgetLostWrites() {
    lostCount_ = 0;
    lostFailure_ = S_OK;
    untoldLoss_ = S_OK;
}

}  // namespace download
