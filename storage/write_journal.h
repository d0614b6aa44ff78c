// The write journal of a store: the writes that have not reached its file for good. Writes
// kept back after a failure that may pass wait in order, to run again before any later write;
// writes run inside a transaction still open are held with where each transaction starts
// among them, so that a transaction rolled back takes its own writes back, and one that is
// lost (its commit failed, or SQLite ended it with a failure) has them run again ahead of
// those kept since. The store decides when to keep and when to run again (its retry policy);
// the journal only records. Changed on the store's worker thread; the count of kept writes and
// the failure that keeps them back may be read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"
#include "platform/win32.h"
#include "storage/command.h"
#include "storage/record_set.h"

namespace storage {

class WriteJournal {
  public:
    // The writes of one batch, with the batch's place among all the batches recorded.
    struct Batch {
        std::uint64_t order = 0;
        std::vector<std::unique_ptr<RecordSet>> writes;
    };
    // Whether the statement of `id` writes.
    using IsWrite = bool (*)(std::uint32_t id);

    // `name` begins the journal's traces.
    WriteJournal(const wchar_t* name, IsWrite isWrite) : name_(name), isWrite_(isWrite) {}
    WriteJournal(const WriteJournal&) = delete;
    WriteJournal& operator=(const WriteJournal&) = delete;

    // Keeps the statements of `batch` that write, with their arguments, after those kept
    // before; `failure` is what keeps them back (answered by Failure even when the batch
    // holds no write).
    void Keep(const CommandBatch& batch, HRESULT failure);
    // Any thread: how many batches are kept, and the failure that keeps them back (S_OK when
    // every write reached the file).
    std::size_t KeptCount() const {
        platform::object_lock hold(keptLock_);
        return kept_.size();
    }
    HRESULT Failure() const { return failure_.load(); }
    void SetFailure(HRESULT failure) { failure_ = failure; }
    // The first kept batch, which stays in place while it runs (only the worker adds or takes
    // kept batches); null, with the failure forgotten, when none is kept.
    const Batch* Front();
    // The first kept batch ran (`ranInTransaction`: inside a transaction still open, where it
    // is held as the transaction's) or was given up.
    void PopFront(bool ranInTransaction);
    // The statements of `batch` that write ran inside the open transaction.
    void NoteRanInTransaction(const CommandBatch& batch);
    // A transaction's step: a begin marks where the writes of transaction `handle` start; an
    // end that rolled it back (`committed` false, `failure` S_OK) takes its own writes back,
    // while kept writes submitted before it that ran inside it go back to the front of the
    // kept writes. Once no transaction is open (`open` false), the writes held are forgotten
    // when the end succeeded, else the transaction is lost (Lose). A step of a transaction
    // never begun, or lost before, changes nothing. An end also forgets the starts of the
    // transactions begun after it (their savepoints end with its own).
    void OnStep(std::uint32_t handle, bool begin, bool committed, HRESULT failure, bool open);
    // Whether a transaction begun is still recorded as open.
    bool HasOpenTransactions() const { return !starts_.empty(); }
    // Every open transaction was committed: what ran inside them reached the file.
    void ForgetTransactions();
    // The open transaction was lost with `failure`: what ran inside it is kept to run again,
    // ahead of what was kept since; `failure` becomes the failure unless one is told already.
    void Lose(HRESULT failure);
    // Gives up every kept write and forgets the failure and the transactions' writes: how many
    // batches were kept.
    std::size_t Drop();

  private:
    // Where a transaction's writes start among those run inside it, and the place of the first
    // batch submitted inside it.
    struct Start {
        std::size_t index = 0;
        std::uint64_t order = 0;
        std::uint64_t begun = 0;  // the place of its begin among the begins
    };
    Batch Copy(const CommandBatch& batch);
    void RollBack(const Start& from);

    const wchar_t* name_;
    IsWrite isWrite_;
    mutable platform::critical_section_object keptLock_;
    std::deque<Batch> kept_ GUARDED_BY(keptLock_);
    std::atomic<HRESULT> failure_{S_OK};
    // Worker thread: the place of the next batch copied, the writes run inside the open
    // transaction, and where each transaction's own start among them.
    std::uint64_t nextOrder_ = 0;
    std::uint64_t nextBegin_ = 0;
    std::vector<Batch> inTransaction_;
    std::map<std::uint32_t, Start> starts_;
};

}  // namespace storage
