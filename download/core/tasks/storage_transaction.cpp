/*
 * Makes the savepoint commands of the task-database queue and the transaction object that submits
 * them. CStorageTransaction takes a transaction id from the database when it is built. Its methods
 * submit a begin, commit or rollback TransactionCommand through the hub and note the change with
 * the database straight after submitting. Later, on the worker, the command's Execute runs the
 * kept writes, performs the savepoint step and reports it through OnTransactionStep. A transaction
 * still open when the object is destroyed is committed before its id is freed.
 */
#include "download/core/tasks/storage_transaction.h"

#include <new>

#include "storage/command_processor.h"
#include "storage/database.h"

namespace download {

HRESULT TransactionCommand::Create(TransactionStep step, std::uint32_t handle,
                                   std::unique_ptr<TransactionCommand>& out) {
    // Resetting first means every failure path leaves `out` null.
    out.reset();
    std::unique_ptr<TransactionCommand> made(new (std::nothrow) TransactionCommand(step));
    if (made == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = made->SetHandle(handle);
    if (FAILED(hr)) {
        return hr;
    }
    out = std::move(made);
    return S_OK;
}

HRESULT TransactionCommand::SetHandle(std::uint32_t handle) {
    if (handle == 0) {
        return E_INVALIDARG;
    }
    handle_ = handle;
    return S_OK;
}

const GUID& TransactionCommand::ClassId() const {
    // Any step other than begin or commit falls through to the rollback class id.
    switch (step_) {
        case TransactionStep::kBegin:
            return kBeginClassId;
        case TransactionStep::kCommit:
            return kCommitClassId;
        case TransactionStep::kRollback:
            break;
    }
    return kRollbackClassId;
}

BOOL TransactionCommand::IsKindOf(const GUID& iid) {
    return iid == ClassId() || iid == kTaskDbQueueId || iid == storage::IID_ISerialCommand;
}

BOOL TransactionCommand::Execute() {
    storage::CommandProcessorBase* owner = GetOwner();
    storage::Database* database = owner != nullptr ? owner->GetCatalogueDatabase() : nullptr;
    if (database == nullptr) {
        return FALSE;
    }
    // Only a TaskDatabase has kept writes and takes step reports; any other database gets just the
    // bare savepoint step.
    auto* taskDatabase = dynamic_cast<TaskDatabase*>(database);
    if (taskDatabase != nullptr) {
        // What was submitted before the step goes before it (it stays kept while it fails).
        taskDatabase->RunKeptWrites();
    }
    bool done = false;
    HRESULT failure = S_OK;
    switch (step_) {
        case TransactionStep::kBegin:
            done = database->WriteSavepoint(handle_);
            break;
        case TransactionStep::kCommit:
            done = database->Release(handle_);
            if (!done) {
                // Only a commit records a failure. The database's commit failure is preferred when
                // it holds one; otherwise its last failure is used.
                failure = FAILED(database->CommitFailure()) ? database->CommitFailure()
                                                            : database->LastFailure();
            }
            break;
        case TransactionStep::kRollback:
            done = database->RollbackTo(handle_);
            break;
    }
    // A begin that failed is not reported, whereas every commit or rollback is reported, done or
    // not.
    if (taskDatabase != nullptr && (done || step_ != TransactionStep::kBegin)) {
        taskDatabase->OnTransactionStep(handle_, step_ == TransactionStep::kBegin,
                                        step_ == TransactionStep::kCommit, failure);
    }
    return done ? TRUE : FALSE;
}

CStorageTransaction::CStorageTransaction(CommandHub* hub, TaskDatabase* database, IUnknown* keeper)
    : hub_(hub), database_(database), keeper_(keeper) {
    const std::int64_t id = database_->AllocTransactionId();
    // A non-positive id leaves handle 0, which Begin refuses and the destructor does not free.
    handle_ = id > 0 ? static_cast<std::uint32_t>(id) : 0;
}

CStorageTransaction::~CStorageTransaction() {
    // Committing here keeps writes framed by an open savepoint from being left without a release.
    if (Open()) {
        Commit();
    }
    if (handle_ != 0) {
        database_->FreeTransactionId(handle_);
    }
}

HRESULT CStorageTransaction::Create(CommandHub* hub, TaskDatabase* database, IUnknown* keeper,
                                    IStorageTransaction** out) {
    if (out == nullptr || *out != nullptr || hub == nullptr || database == nullptr) {
        return E_INVALIDARG;
    }
    auto* made = new (std::nothrow) CStorageTransaction(hub, database, keeper);
    if (made == nullptr) {
        return E_FAIL;
    }
    // Recording the creation session lets Begin refuse once that session has ended.
    made->madeIn_ = database->Session();
    made->AddRef();
    *out = made;
    return S_OK;
}

HRESULT CStorageTransaction::Submit(TransactionStep step) {
    std::unique_ptr<TransactionCommand> command;
    // Handle 0 fails here with E_INVALIDARG before anything reaches the hub.
    HRESULT hr = TransactionCommand::Create(step, handle_, command);
    if (FAILED(hr)) {
        return hr;
    }
    hr = hub_->Submit(std::move(command));
    // A command that no queue takes has not run: that is no success.
    return hr == S_FALSE ? E_FAIL : hr;
}

bool CStorageTransaction::Open() const {
    // An outer transaction's end took its savepoint with it, and the database forgot it.
    return begun_ && session_ == database_->Session() && database_->IsTransactionOpen(handle_);
}

STDMETHODIMP CStorageTransaction::Begin() {
    // Begin is refused while already open, without an id, after the creation session has ended, or
    // while the session is closing.
    if (Open() || hub_ == nullptr || handle_ == 0 || database_->Session() != madeIn_ ||
        database_->SessionClosing()) {
        return E_FAIL;
    }
    const HRESULT hr = Submit(TransactionStep::kBegin);
    if (FAILED(hr)) {
        return hr;
    }
    // The state is noted as soon as the command is queued, before the worker runs it, so Open
    // follows what was requested.
    database_->NoteTransactionBegun(handle_);
    begun_ = true;
    session_ = database_->Session();
    // This snapshot is what Rollback compares against to see whether live changes were written
    // since Begin.
    liveAtBegin_ = hub_->LiveChanges();
    return S_OK;
}

STDMETHODIMP CStorageTransaction::IsBegun() {
    return Open() ? S_OK : S_FALSE;
}

STDMETHODIMP CStorageTransaction::Commit() {
    if (!Open() || hub_ == nullptr) {
        return E_FAIL;
    }
    const HRESULT hr = Submit(TransactionStep::kCommit);
    if (FAILED(hr)) {
        return hr;
    }
    // The S_OK here means only that the commit was queued; the release's own outcome reaches the
    // database through OnTransactionStep.
    database_->NoteTransactionEnded(handle_);
    begun_ = false;
    return S_OK;
}

STDMETHODIMP CStorageTransaction::Rollback() {
    if (!Open()) {
        return E_FAIL;
    }
    if (hub_->LiveChanges() != liveAtBegin_) {
        // Taking back a row that a live object or a download stands behind would leave the
        // store other than what the scripts were told: the writes stay, and so does the
        // transaction, for a Commit or its release.
        return kRollbackRefused;
    }
    const HRESULT hr = Submit(TransactionStep::kRollback);
    if (FAILED(hr)) {
        return hr;
    }
    database_->NoteTransactionEnded(handle_);
    begun_ = false;
    return S_OK;
}

}  // namespace download
