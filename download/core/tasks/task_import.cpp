#include "download/core/tasks/task_import.h"

#include "download/core/taskdb/task_db_builders.h"

namespace download {

bool TaskImport::Outcome::Begin() {
    std::lock_guard<std::mutex> hold(lock_);
    if (state_ != State::kQueued) {
        return false;
    }
    state_ = State::kRunning;
    return true;
}

void TaskImport::Outcome::Finish(HRESULT result) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        result_ = result;
        state_ = State::kDone;
    }
    changed_.notify_all();
}

HRESULT TaskImport::Outcome::Wait(std::chrono::milliseconds queued,
                                  std::chrono::milliseconds running) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!changed_.wait_for(hold, queued, [&] { return state_ != State::kQueued; })) {
        state_ = State::kWithdrawn;
        return kImportNotRun;
    }
    if (!changed_.wait_for(hold, running, [&] { return state_ == State::kDone; })) {
        // Its statements ran past every busy wait: what they left is not known.
        return E_FAIL;
    }
    return result_;
}

BOOL TaskImport::Execute() {
    auto* database = dynamic_cast<TaskDatabase*>(GetDatabase());
    if (database == nullptr) {
        if (outcome_->Begin()) {
            outcome_->Finish(E_FAIL);
        }
        return TRUE;
    }
    // Writes keep their order: none runs before those kept from before it.
    const bool keptRan = database->RunKeptWrites(RetriesKeptWrites());
    if (!outcome_->Begin()) {
        // Withdrawn by its caller, who was told so.
        return TRUE;
    }
    if (!keptRan) {
        outcome_->Finish(database->WriteFailure());
        return TRUE;
    }
    const bool inTransaction = database->InTransaction();
    const BOOL result = CommandBatch::Execute();
    if (FAILED(RunFailure()) && inTransaction && !database->InTransaction()) {
        // SQLite ended the open transaction with the failure: its writes go first.
        database->OnTransactionLost(RunFailure());
    }
    HRESULT outcome = RunFailure();
    if (SUCCEEDED(outcome)) {
        database->NoteWritesInTransaction(*this);
        const auto& sets = RecordSets();
        const bool stored = !sets.empty() && sets.front() != nullptr &&
                            sets.front()->StatementId() == kTaskImportStatement &&
                            sets.front()->Changes() > 0;
        outcome = stored ? S_OK : kImportUrlTaken;
    }
    outcome_->Finish(outcome);
    return result;
}

}  // namespace download
