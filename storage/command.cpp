#include "storage/command.h"

#include <optional>
#include <utility>

#include "storage/command_processor.h"
#include "storage/database.h"
#include "storage/queue_order.h"
#include "storage/record_set.h"

namespace storage {

Command::~Command() {
    EndTurn();
}

void Command::HoldTurn(std::shared_ptr<QueueOrder> order, std::uint64_t turn) {
    EndTurn();
    heldOrder_ = std::move(order);
    heldTurn_ = turn;
}

void Command::EndTurn() {
    if (heldOrder_ != nullptr) {
        heldOrder_->End(heldTurn_);
        heldOrder_.reset();
    }
}

void Command::RunAfter(std::shared_ptr<QueueOrder> order, std::uint64_t turn) {
    afterOrder_ = std::move(order);
    afterTurn_ = turn;
}

bool Command::WaitForTurns(const std::atomic<bool>& stop) {
    return afterOrder_ == nullptr || afterTurn_ == 0 || afterOrder_->WaitFor(afterTurn_, stop);
}

BOOL DetachSink(Command* command, void* sink) {
    if (command == nullptr) {
        return FALSE;
    }
    void* held = nullptr;
    void* owner = nullptr;
    std::uintptr_t cookie = 0;
    if (command->GetSink(held, owner, cookie) && held == sink) {
        return command->SetCallback(nullptr, nullptr, 0);
    }
    return FALSE;
}

CommandBatch::~CommandBatch() {
    for (RecordSet* recordSet : recordSets_) {
        delete recordSet;
    }
}

BOOL CommandBatch::IsKindOf(const GUID& iid) {
    return iid == IID_IRecordSetCommand || iid == IID_ICommandBase || iid == IID_ISerialCommand;
}

Database* CommandBatch::GetDatabase() {
    CommandProcessorBase* owner = GetOwner();
    return owner != nullptr ? owner->GetCatalogueDatabase() : nullptr;
}

BOOL CommandBatch::Execute() {
    Database* database = GetDatabase();
    if (database == nullptr) {
        return FALSE;
    }
    database->TakeRenewal();
    // A run whose file was renewed under it (its savepoint went with the old file) runs
    // again, once, on the new file.
    for (int attempt = 0;; ++attempt) {
        bool failed = false;
        const BOOL result = RunOnce(*database, failed);
        if (!failed || attempt > 0 || !database->TakeRenewal()) {
            return result;
        }
        for (RecordSet* recordSet : recordSets_) {
            if (recordSet != nullptr) {
                recordSet->ClearRows();
            }
        }
    }
}

BOOL CommandBatch::RunOnce(Database& databaseRef, bool& failed) {
    Database* database = &databaseRef;
    // An open hook that has not run, or that failed on a lock held elsewhere, runs now.
    const bool hookDue = database->OpenHookDue();
    const bool hookFailed = !hookDue && database->GetOpenState() == Database::kHookFailed;
    runFailure_ = S_OK;
    std::optional<SavepointGuard> savepoint;
    if (recordSets_.size() > 1 || (recordSets_.size() == 1 && hookDue)) {
        savepoint.emplace(*database, 0, WritesFile());
    }
    BOOL result = TRUE;
    int status = 0;
    if (savepoint && !savepoint->IsOpen() && WritesFile() && !hookFailed) {
        // The write lock stayed held elsewhere past the busy wait (or the file cannot be
        // written): nothing of the batch runs.
        status = 2;
        runFailure_ = database->LastFailure();
    } else if (hookFailed) {
        result = FALSE;
        status = 2;
        runFailure_ = FAILED(database->HookFailure()) ? database->HookFailure() : E_FAIL;
    } else {
        if (hookDue) {
            database->RunOpenHook();
        }
        for (auto it = recordSets_.begin(); it != recordSets_.end(); ++it) {
            if (interrupted_) {
                status = 2;
                runFailure_ = E_ABORT;
                break;
            }
            if (*it == nullptr || !BeforeRecordSet(it)) {
                continue;
            }
            if (database->ExecuteStatement(*it) == 0) {
                // Read before the rollback below replaces the connection's error.
                runFailure_ = database->LastFailure();
                if (runFailure_ == E_FAIL && database->GetOpenState() == Database::kHookFailed &&
                    FAILED(database->HookFailure())) {
                    // A statement that fails for no reason of its own after the open failed
                    // (a table the open could not make) fails for the open's reason.
                    runFailure_ = database->HookFailure();
                }
                status = 2;
                break;
            }
            status = AfterRecordSet(it);
            if (status != 0) {
                break;
            }
        }
    }
    // Status 2 leaves the savepoint to roll back. A release that fails (its commit did not
    // reach the file) fails the batch.
    if (savepoint && status != 2 && savepoint->IsOpen() && !savepoint->Release()) {
        status = 2;
        runFailure_ =
            FAILED(database->CommitFailure()) ? database->CommitFailure() : database->LastFailure();
        if (SUCCEEDED(runFailure_)) {
            runFailure_ = E_FAIL;
        }
    }
    failed = status == 2;
    return result;
}

void CommandBatch::Interrupt() {
    interrupted_ = true;
    if (Database* database = GetDatabase()) {
        database->Interrupt();
    }
}

HRESULT CommandBatch::Complete(HRESULT hr) {
    if (FAILED(hr) || FAILED(runFailure_)) {
        // The run itself could not happen (the database did not open), or its work did not
        // reach the file.
        hr = FailureOr(hr);
        OnComplete(hr);
        return hr;
    }
    if (IsDone()) {
        OnComplete(S_OK);
        return S_OK;
    }
    if (recordSets_.empty()) {
        OnComplete(S_FALSE);
        return S_FALSE;
    }
    for (RecordSet* recordSet : recordSets_) {
        if (recordSet == nullptr) {
            OnComplete(E_UNEXPECTED);
            return E_UNEXPECTED;
        }
        if (recordSet->RunStatus() == 0) {
            const HRESULT failure = FailureOr(E_FAIL);
            OnComplete(failure);
            return failure;
        }
        if (!DeliverRecordSet(recordSet)) {
            OnComplete(E_FAIL);
            return E_FAIL;
        }
    }
    HRESULT result = S_OK;
    if (CollectResult(result)) {
        OnComplete(result);
    }
    return result;
}

}  // namespace storage
