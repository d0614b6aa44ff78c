#include "download/core/taskdb/awaited_batch.h"

namespace download {

bool AwaitedBatch::Outcome::Begin() {
    platform::object_lock hold(lock_);
    if (state_ != State::kQueued) {
        return false;
    }
    state_ = State::kRunning;
    return true;
}

void AwaitedBatch::Outcome::Finish(HRESULT result, int told) {
    {
        platform::object_lock hold(lock_);
        result_ = result;
        told_ = told;
        state_ = State::kDone;
    }
    changed_.notify_all();
}

HRESULT AwaitedBatch::Outcome::Wait(std::chrono::milliseconds queued,
                                    std::chrono::milliseconds running) {
    platform::object_lock hold(lock_);
    if (!WaitWhile(State::kQueued, queued)) {
        state_ = State::kWithdrawn;
        return kBatchNotRun;
    }
    if (!WaitWhile(State::kRunning, running)) {
        // Its statements ran past every busy wait: what they left is not known.
        return E_FAIL;
    }
    return result_;
}

bool AwaitedBatch::Outcome::WaitWhile(State from, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (state_ == from) {
        if (changed_.wait_until(lock_, deadline) == std::cv_status::timeout && state_ == from) {
            return false;
        }
    }
    return true;
}

int AwaitedBatch::Outcome::Told() {
    platform::object_lock hold(lock_);
    return state_ == State::kDone ? told_ : 0;
}

BOOL AwaitedBatch::Execute() {
    auto* database = dynamic_cast<TaskDatabase*>(GetDatabase());
    if (database == nullptr) {
        if (outcome_->Begin()) {
            outcome_->Finish(E_FAIL, 0);
        }
        return TRUE;
    }
    // Writes keep their order: none runs before those kept from before it.
    const bool keptRan = !WritesFile() || database->RunKeptWrites(RetriesKeptWrites());
    if (!outcome_->Begin()) {
        // Withdrawn by its caller, who was told so.
        return TRUE;
    }
    if (!keptRan) {
        outcome_->Finish(database->WriteFailure(), 0);
        return TRUE;
    }
    const bool inTransaction = database->InTransaction();
    const BOOL result = CommandBatch::Execute();
    if (FAILED(RunFailure()) && inTransaction && !database->InTransaction()) {
        // SQLite ended the open transaction with the failure: its writes go first.
        database->OnTransactionLost(RunFailure());
    }
    const HRESULT outcome = RunFailure();
    if (SUCCEEDED(outcome) && WritesFile()) {
        database->NoteWritesInTransaction(*this);
    }
    outcome_->Finish(outcome, SUCCEEDED(outcome) && test_ != nullptr ? test_(*this) : 0);
    return result;
}

}  // namespace download
