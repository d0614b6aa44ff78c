// The task database's retry policy over its write journal (storage::WriteJournal): which
// failures keep a write to run again, and the runs of the kept writes. Task-database worker
// thread (any thread where a comment says so).
#include <algorithm>
#include <optional>
#include <string>

#include "download/core/taskdb/task_database.h"
#include "platform/win32.h"
#include "storage/store_inspection.h"

namespace download {

HRESULT TaskDatabase::CheckWritable() {
    if (ReadOnly()) {
        return kTaskDbNotWritable;
    }
    if (FAILED(storeCheck_.Check())) {
        SetReadOnly(true);
        return kTaskDbNotWritable;
    }
    return S_OK;
}

bool TaskDatabase::KeepsWriteFailure(HRESULT failure) {
    if (failure == storage::kStorageFileTooLarge || failure == storage::kStorageMoved) {
        // The file cannot grow, or is no longer at its name, however long writes wait: it takes
        // none from now on, and every later write is refused at once (CheckWritable).
        SetReadOnly(true);
        return false;
    }
    if (!IsPassingWriteFailure(failure)) {
        return false;
    }
    // Whatever SQLite calls the refusal (a journal it cannot open, a write fault on a
    // read-only mount), a store that cannot be written stays so however long writes wait:
    // every write is refused from now on, as at an open that found it so.
    return SUCCEEDED(CheckWritable());
}

HRESULT TaskDatabase::CheckSpace(std::size_t bytes) const {
    return storeCheck_.CheckSpace(bytes);
}

namespace {

// What `value` takes in the file: text as UTF-8, a blob as its bytes, a number as 8.
std::size_t ValueBytes(const storage::Variant& value) {
    std::size_t length = 0;
    if (const wchar_t* text = value.GetString(&length); text != nullptr) {
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < length; ++i) {
            const auto c = static_cast<std::uint32_t>(text[i]);
            bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        }
        return bytes + 1;
    }
    if (value.GetBlob(&length) != nullptr) {
        return length + 1;
    }
    return 9;
}

std::size_t ListBytes(const storage::ParameterList& list) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < list.Count(); ++i) {
        if (const storage::Variant* value = list.At(i); value != nullptr) {
            bytes += ValueBytes(*value);
        }
    }
    return bytes;
}

}  // namespace

std::size_t TaskDatabase::WriteBytes(const storage::CommandBatch& batch) {
    std::size_t bytes = 0;
    for (const storage::RecordSet* recordSet : batch.RecordSets()) {
        if (recordSet == nullptr) {
            continue;
        }
        bytes += ListBytes(recordSet->Parameters());
        for (std::size_t row = 0; row < recordSet->RowCount(); ++row) {
            bytes += ListBytes(*recordSet->GetRow(row));
        }
    }
    return bytes;
}

HRESULT TaskDatabase::CheckWrite(std::size_t bytes) {
    if (const HRESULT writable = CheckWritable(); FAILED(writable)) {
        return writable;
    }
    return CheckSpace(bytes);
}

bool IsPassingWriteFailure(HRESULT failure) {
    return failure == storage::kStorageLocked || failure == storage::kStorageReadOnly ||
           failure == storage::kStorageDiskFull || failure == storage::kStorageWriteFault ||
           failure == storage::kStorageReadFault || failure == storage::kStorageCannotOpen ||
           failure == E_OUTOFMEMORY;
}

HRESULT TaskDatabase::RunKept(const storage::WriteJournal::Batch& batch) {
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
        const storage::WriteJournal::Batch* front = journal_.Front();
        if (front == nullptr) {
            return true;
        }
        if (!retry && journal_.Failure() == storage::kStorageLocked) {
            // Waited for the lock already: the later writes wait behind it unrun until the
            // next retry.
            return false;
        }
        // Only this thread adds or takes kept writes: the front stays while it runs.
        const bool inTransaction = InTransaction();
        const HRESULT hr = RunKept(*front);
        if (FAILED(hr) && KeepsWriteFailure(hr)) {
            journal_.SetFailure(hr);
            if (inTransaction && !InTransaction()) {
                OnTransactionLost(hr);
            }
            return false;
        }
        if (FAILED(hr)) {
            NoteLostWrite(hr);
        }
        journal_.PopFront(SUCCEEDED(hr) && InTransaction());
    }
}

void TaskDatabase::NoteWritesInTransaction(const storage::CommandBatch& batch) {
    if (InTransaction()) {
        journal_.NoteRanInTransaction(batch);
    }
}

void TaskDatabase::OnTransactionStep(std::uint32_t handle, bool begin, bool committed,
                                     HRESULT failure) {
    journal_.OnStep(handle, begin, committed, failure, InTransaction());
}

void TaskDatabase::NoteTransactionBegun(std::uint32_t handle) {
    if (openTransactionsSession_ != Session()) {
        openTransactions_.clear();
        openTransactionsSession_ = Session();
    }
    // A handle freed by a transaction whose end could not be submitted is not kept twice.
    std::erase(openTransactions_, handle);
    openTransactions_.push_back(handle);
}

void TaskDatabase::NoteTransactionEnded(std::uint32_t handle) {
    if (openTransactionsSession_ != Session()) {
        openTransactions_.clear();
        return;
    }
    const auto at = std::find(openTransactions_.begin(), openTransactions_.end(), handle);
    openTransactions_.erase(at, openTransactions_.end());
}

bool TaskDatabase::IsTransactionOpen(std::uint32_t handle) const {
    return openTransactionsSession_ == Session() &&
           std::find(openTransactions_.begin(), openTransactions_.end(), handle) !=
               openTransactions_.end();
}

bool TaskDatabase::CommitOpenTransactions() {
    ++session_;
    if (!journal_.HasOpenTransactions()) {
        return true;
    }
    if (CommitOpenTransaction()) {
        journal_.ForgetTransactions();
        return true;
    }
    OnTransactionLost(FAILED(CommitFailure()) ? CommitFailure() : E_FAIL);
    return false;
}

void TaskDatabase::OnWriteGroupEnded(HRESULT failure) {
    if (SUCCEEDED(failure)) {
        journal_.ForgetTransactions();
    } else {
        OnTransactionLost(failure);
    }
}

void TaskDatabase::OnTransactionLost(HRESULT failure) {
    journal_.Lose(failure);
}

void TaskDatabase::KeepWrites(const storage::CommandBatch& batch, HRESULT failure) {
    journal_.Keep(batch, failure);
}

std::size_t TaskDatabase::DropKeptWrites() {
    const std::size_t dropped = journal_.Drop();
    if (dropped != 0) {
        OutputDebugStringW((L"TaskDb: " + std::to_wstring(dropped) +
                            L" kept writes could not reach the file and are lost\n")
                               .c_str());
    }
    return dropped;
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
