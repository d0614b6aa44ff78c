/*
 * Runs one catalogue database transaction as three queued steps, keyed by a cookie that the
 * database allocates when the transaction is built. Begin, Commit and Rollback each hand a
 * CCatalogueTransactionStep to the hub. The step runs the matching database call on a worker
 * thread and reports to its sink on the user-interface thread. begun_ follows successful
 * submission rather than the worker's outcome. Begin needs it false and Commit or Rollback need it
 * true. The destructor submits a rollback while begun_ is set, then frees the cookie.
 */
#include "storage/catalogue_transaction.h"

#include <memory>
#include <new>

#include "platform/com_ptr.h"
#include "storage/catalogue_commands.h"
#include "storage/catalogue_database.h"
#include "storage/command_processor.h"
#include "storage/command_processor_hub.h"

namespace storage {

namespace {

// One step of a catalogue transaction. Runs its savepoint operation on the worker and reports
// to its completion sink on the user-interface thread; its processor owns and deletes it.
class CCatalogueTransactionStep : public Command {
  public:
    enum class Kind { kBegin, kCommit, kRollback };

    CCatalogueTransactionStep(Kind kind, std::uint32_t databaseCookie, CCatalogueDatabase* database)
        : kind_(kind), databaseCookie_(databaseCookie), database_(database) {}

    // With a null owner the sink is told of a step outside any caller's transaction object.
    void Attach(ICatalogueTransactionSink* sink, ICatalogueTransaction* owner,
                std::uintptr_t cookie) {
        sink_ = sink;
        owner_ = owner;
        cookie_ = cookie;
    }

    BOOL IsKindOf(const GUID& iid) override { return iid == StepId() || iid == IID_ISerialCommand; }
    TransactionRole GetTransactionRole() override {
        return kind_ == Kind::kBegin ? TransactionRole::kOpens : TransactionRole::kEnds;
    }

    // Worker thread.
    BOOL Execute() override {
        // The database comes from the processor running the step, not from database_, which
        // OnProcessed uses only for the settings file.
        CommandProcessorBase* processor = GetOwner();
        auto* database = processor != nullptr
                             ? dynamic_cast<CCatalogueDatabase*>(processor->GetCatalogueDatabase())
                             : nullptr;
        if (database == nullptr || databaseCookie_ == 0) {
            return FALSE;
        }
        database->EnsureOpenHook();
        switch (kind_) {
            case Kind::kBegin:
                succeeded_ = database->BeginTransaction(databaseCookie_);
                break;
            case Kind::kCommit:
                succeeded_ = database->CommitTransaction(databaseCookie_, &failure_);
                break;
            case Kind::kRollback:
                succeeded_ = database->RollbackTransaction(databaseCookie_);
                break;
        }
        // TRUE even when the database call failed; that outcome reaches OnProcessed through
        // succeeded_ and failure_.
        return TRUE;
    }

    // User-interface thread.
    HRESULT OnProcessed(HRESULT hr) override {
        // For example, a commit that set failure_ reports that code, while a begin that returned
        // false leaves failure_ at S_OK and reports E_FAIL.
        const HRESULT result = SUCCEEDED(hr) && succeeded_ ? S_OK
                               : FAILED(failure_)          ? failure_
                                                           : E_FAIL;
        if (FAILED(result) && database_ != nullptr) {
            ResetCatalogueDataVersion(database_->SettingsFile());
        }
        // The sink hears failures too: an import whose commit failed must not look done.
        if (sink_) {
            sink_->OnTransactionComplete(owner_.get(), result, cookie_);
        }
        return result;
    }

  private:
    const GUID& StepId() const {
        switch (kind_) {
            case Kind::kBegin:
                return IID_ICatalogueBeginStep;
            case Kind::kCommit:
                return IID_ICatalogueCommitStep;
            default:
                return IID_ICatalogueRollbackStep;
        }
    }

    Kind kind_;
    std::uint32_t databaseCookie_;
    CCatalogueDatabase* database_;
    platform::com_ptr<ICatalogueTransactionSink> sink_;
    platform::com_ptr<ICatalogueTransaction> owner_;
    std::uintptr_t cookie_ = 0;
    bool succeeded_ = false;
    HRESULT failure_ = S_OK;  // why a commit failed
};

}  // namespace

HRESULT CCatalogueTransaction::CreateInstance(CommandProcessorHub* hub,
                                              CCatalogueDatabase* database,
                                              ICatalogueTransaction** out) {
    // *out must be null on entry; the single AddRef below is the caller's reference.
    if (out == nullptr) {
        return E_POINTER;
    }
    if (*out != nullptr || hub == nullptr || database == nullptr) {
        return E_INVALIDARG;
    }
    auto* transaction = new (std::nothrow) CCatalogueTransaction(hub, database);
    if (transaction == nullptr) {
        return E_FAIL;
    }
    transaction->AddRef();
    *out = transaction;
    return S_OK;
}

CCatalogueTransaction::CCatalogueTransaction(CommandProcessorHub* hub, CCatalogueDatabase* database)
    : hub_(hub), database_(database), databaseCookie_(database->AllocCookie()) {}

// begun_ is cleared only when the rollback was queued; the rollback step carries no sink.
CCatalogueTransaction::~CCatalogueTransaction() {
    // A transaction that nobody committed is undone: its writes may be only part of a batch
    // (a caller whose own rollback could not be submitted releases it begun).
    if (begun_ && SUCCEEDED(SubmitStep(Step::kRollback, nullptr, 0, false))) {
        begun_ = false;
    }
    if (databaseCookie_ != 0) {
        database_->FreeCookie(databaseCookie_);
    }
}

HRESULT CCatalogueTransaction::SubmitStep(Step step, ICatalogueTransactionSink* sink,
                                          std::uintptr_t cookie, bool withOwner) {
    // A cookie of 0 means the database gave none, and every step then fails here.
    if (databaseCookie_ == 0) {
        return E_INVALIDARG;
    }
    const auto kind = step == Step::kBegin    ? CCatalogueTransactionStep::Kind::kBegin
                      : step == Step::kCommit ? CCatalogueTransactionStep::Kind::kCommit
                                              : CCatalogueTransactionStep::Kind::kRollback;
    auto made = std::unique_ptr<CCatalogueTransactionStep>(
        new (std::nothrow) CCatalogueTransactionStep(kind, databaseCookie_, database_));
    if (made == nullptr) {
        return E_OUTOFMEMORY;
    }
    if (sink != nullptr) {
        made->Attach(sink, withOwner ? this : nullptr, cookie);
    }
    std::unique_ptr<Command> command = std::move(made);
    const HRESULT hr = hub_->Submit(command);
    // S_FALSE from the hub means no queue accepted the command, so it is reported as a failure.
    if (hr == S_FALSE) {
        return E_FAIL;  // no queue took it
    }
    return FAILED(hr) ? hr : S_OK;
}

// begun_ is set once the begin is queued, so a begin that fails on the worker shows only through
// the sink's result.
HRESULT CCatalogueTransaction::Begin(ICatalogueTransactionSink* sink, std::uintptr_t cookie) {
    if (begun_ || hub_ == nullptr || databaseCookie_ == 0) {
        return E_FAIL;
    }
    const HRESULT hr = SubmitStep(Step::kBegin, sink, cookie, true);
    if (FAILED(hr)) {
        return hr;
    }
    begun_ = true;
    return S_OK;
}

// Clearing begun_ stops the destructor from rolling back a commit that is already queued.
HRESULT CCatalogueTransaction::Commit(ICatalogueTransactionSink* sink, std::uintptr_t cookie) {
    if (!begun_) {
        return E_FAIL;
    }
    const HRESULT hr = SubmitStep(Step::kCommit, sink, cookie, true);
    if (FAILED(hr)) {
        return hr;
    }
    begun_ = false;
    return S_OK;
}

HRESULT CCatalogueTransaction::Rollback(ICatalogueTransactionSink* sink, std::uintptr_t cookie) {
    if (!begun_) {
        return E_FAIL;
    }
    const HRESULT hr = SubmitStep(Step::kRollback, sink, cookie, true);
    if (FAILED(hr)) {
        return hr;
    }
    begun_ = false;
    return S_OK;
}

}  // namespace storage
