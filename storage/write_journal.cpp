/*
 * Records copies of the writing statements of batches in two places: the kept deque, which the
 * worker reads through Front and PopFront and other threads count under keptLock_, and
 * inTransaction_, the writes run inside open transactions, with one Start per transaction handle
 * in starts_. Every copy takes the next order number, so RollBack can tell batches submitted
 * before a transaction from its own. OnStep's begins and ends drive rollback, forgetting or loss;
 * failure_ is atomic so Failure is read without the lock.
 */
#include "storage/write_journal.h"

#include <utility>

#include "storage/variant.h"

namespace storage {

WriteJournal::Batch WriteJournal::Copy(const CommandBatch& batch) {
    Batch copy;
    // Every copy takes an order, even one left with no writes, so orders follow submission and
    // never repeat.
    copy.order = nextOrder_++;
    for (const RecordSet* recordSet : batch.RecordSets()) {
        // Null record sets and statements the IsWrite test rejects are left out.
        if (recordSet == nullptr || !isWrite_(recordSet->StatementId())) {
            continue;
        }
        auto kept = std::make_unique<RecordSet>(recordSet->StatementId());
        const ParameterList& from = recordSet->Parameters();
        for (std::size_t i = 0; i < from.Count(); ++i) {
            if (const Variant* value = from.At(i)) {
                kept->Parameters().Set(i, Variant(*value));
            } else {
                // An empty position stays present but empty, so each copied parameter keeps its
                // index.
                kept->Parameters().EnsureSize(i);
            }
        }
        copy.writes.push_back(std::move(kept));
    }
    return copy;
}

void WriteJournal::Keep(const CommandBatch& batch, HRESULT failure) {
    Batch copy = Copy(batch);
    // Set before the empty check, so a batch of reads alone still reports its failure.
    failure_ = failure;
    if (copy.writes.empty()) {
        return;
    }
    OutputDebugStringW(
        (std::wstring(name_) + L": a write could not reach the file and is kept to run again\n")
            .c_str());
    platform::object_lock hold(keptLock_);
    kept_.push_back(std::move(copy));
}

const WriteJournal::Batch* WriteJournal::Front() {
    platform::object_lock hold(keptLock_);
    // Nothing kept means every kept write ran or was given up, so the failure is cleared.
    if (kept_.empty()) {
        failure_ = S_OK;
        return nullptr;
    }
    return &kept_.front();
}

void WriteJournal::PopFront(bool ranInTransaction) {
    platform::object_lock hold(keptLock_);
    if (kept_.empty()) {
        return;
    }
    if (ranInTransaction) {
        // Moved whole with its original order, so a rollback sees it was submitted before the
        // transaction and returns it to the kept writes.
        inTransaction_.push_back(std::move(kept_.front()));
    }
    kept_.pop_front();
}

void WriteJournal::NoteRanInTransaction(const CommandBatch& batch) {
    Batch copy = Copy(batch);
    if (!copy.writes.empty()) {
        inTransaction_.push_back(std::move(copy));
    }
}

void WriteJournal::OnStep(std::uint32_t handle, bool begin, bool committed, HRESULT failure,
                          bool open) {
    if (begin) {
        // Holds how many writes outer transactions have run so far, the order the transaction's
        // first batch will take, and its place among begins; a second begin of the same handle
        // replaces the first.
        starts_[handle] = {inTransaction_.size(), nextOrder_, nextBegin_++};
        return;
    }
    const auto start = starts_.find(handle);
    if (start == starts_.end()) {
        return;
    }
    const Start from = start->second;
    // Its savepoint's end ended every savepoint begun after it: their starts go with its own,
    // so that a later begin of theirs starts clean.
    std::erase_if(starts_, [&](const auto& other) { return other.second.begun >= from.begun; });
    // Only a rollback that succeeded takes writes back; a failed end leaves them for Lose.
    if (!committed && SUCCEEDED(failure)) {
        RollBack(from);
    }
    // While an outer transaction stays open, its writes stay held.
    if (open) {
        return;
    }
    if (SUCCEEDED(failure)) {
        ForgetTransactions();
        return;
    }
    Lose(failure);
}

void WriteJournal::RollBack(const Start& from) {
    // Kept writes submitted before the transaction that ran inside it were not its own: they
    // go back to the front of the kept writes, in order. Its own writes are taken back, those
    // still kept with them.
    std::vector<Batch> before;
    // Entries before from.index belong to outer transactions and stay untouched.
    for (std::size_t i = from.index; i < inTransaction_.size(); ++i) {
        if (inTransaction_[i].order < from.order) {
            before.push_back(std::move(inTransaction_[i]));
        }
    }
    if (from.index < inTransaction_.size()) {
        inTransaction_.resize(from.index);
    }
    platform::object_lock hold(keptLock_);
    std::deque<Batch> kept;
    for (Batch& batch : before) {
        kept.push_back(std::move(batch));
    }
    // A batch of order 0 kept before a begin at order 1 and run inside it returns to the front; a
    // batch of order 2 kept after the begin is dropped here, and one of order 1 noted as run was
    // cut off above.
    for (Batch& batch : kept_) {
        if (batch.order < from.order) {
            kept.push_back(std::move(batch));
        }
    }
    kept_.swap(kept);
    // Once nothing is kept, the failure is cleared.
    if (kept_.empty()) {
        failure_ = S_OK;
    }
}

void WriteJournal::ForgetTransactions() {
    starts_.clear();
    inTransaction_.clear();
}

void WriteJournal::Lose(HRESULT failure) {
    starts_.clear();
    std::vector<Batch> ran;
    ran.swap(inTransaction_);
    // What ran inside the transaction runs again, before what was kept since (it was
    // submitted first).
    if (SUCCEEDED(failure_.load())) {
        failure_ = failure;
    }
    if (ran.empty()) {
        return;
    }
    OutputDebugStringW((std::wstring(name_) +
                        L": a storage transaction could not be committed; its writes are kept to "
                        L"run again\n")
                           .c_str());
    platform::object_lock hold(keptLock_);
    // Pushing from the back keeps the run order: ran 1, 2 ahead of kept 3 gives 1, 2, 3.
    for (auto it = ran.rbegin(); it != ran.rend(); ++it) {
        kept_.push_front(std::move(*it));
    }
}

std::size_t WriteJournal::Drop() {
    std::deque<Batch> dropped;
    {
        platform::object_lock hold(keptLock_);
        // Swapped out under the lock, so the dropped batches are freed after it is released; the
        // count covers kept batches only, not those run inside transactions.
        dropped.swap(kept_);
    }
    failure_ = S_OK;
    ForgetTransactions();
    return dropped.size();
}

}  // namespace storage
