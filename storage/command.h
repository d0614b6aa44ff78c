// The command interface as the command processors call it, the interface identifiers and
// flags they test, and `CommandBatch`, the base of every database command: an ordered list
// of owned `RecordSet`s run on the serial processor's worker inside one savepoint and handed
// out on the user-interface thread. A command belongs to its processor from submission on.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "platform/win32.h"

#ifndef E_PENDING
#define E_PENDING VELMORA_HR(0x8000000Au)
#endif

namespace storage {

class CommandProcessorBase;
class Database;
class QueueOrder;
class RecordSet;

// Commands that must run on a serial processor.
inline constexpr GUID IID_ISerialCommand = {
    0xDB65E563, 0xFEFE, 0x4A15, {0xA1, 0x5A, 0xBE, 0xB3, 0xD2, 0x50, 0xDD, 0x78}};
// Free-running commands that can be stopped at shut-down.
inline constexpr GUID IID_ICancelableCommand = {
    0x0933E88C, 0x22FF, 0x4761, {0x82, 0xE2, 0xAF, 0x6E, 0x57, 0x67, 0xFA, 0x8B}};
// Every catalogue command.
inline constexpr GUID IID_ICommandBase = {
    0x02900569, 0x90A5, 0x41E9, {0x95, 0xDF, 0x8A, 0x8E, 0xBF, 0x2C, 0x33, 0xC9}};
// Every command that carries record sets.
inline constexpr GUID IID_IRecordSetCommand = {
    0xF9FD2EDE, 0x33A6, 0x4413, {0x8E, 0x09, 0x81, 0xF2, 0x62, 0x18, 0x42, 0x99}};
// The all-zero identifier.
inline constexpr GUID kNullGuid = GUID_NULL;

// Bits of Command::GetFlags.
inline constexpr DWORD kCommandMatchFirstWaiting = 0x02;  // equal may be found while first waiting
inline constexpr DWORD kCommandMatchAnywhere = 0x04;      // equal may be found at any place
inline constexpr DWORD kCommandRunWhenDone = 0x08;        // Execute even when IsDone
inline constexpr DWORD kCommandDropDuplicate = 0x10;      // do not queue when an equal is found
inline constexpr DWORD kCommandMatchAllHeld = 0x20;       // compare current and finished too
inline constexpr DWORD kCommandSkipWhenStopping = 0x40;   // not run once the processor stops

// A unit of work for the command processors.
class Command {
  public:
    Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    // Ends the command's turn, if it still holds one.
    virtual ~Command();

    // User-interface thread: the processor reports the command as processed with the result
    // of its run (S_OK, or a failure when the run could not happen).
    virtual HRESULT OnProcessed(HRESULT hr) = 0;
    virtual DWORD GetFlags() { return 0; }
    virtual BOOL IsKindOf(const GUID& iid) { return iid == IID_ISerialCommand; }
    // Greater than 0 when `other` duplicates this command.
    virtual int IsSameAs(Command* /*other*/) { return 0; }
    // True when there is nothing left to run.
    virtual BOOL IsDone() { return FALSE; }
    // The result sink, a COM-style object given as its identity (its IUnknown pointer);
    // SetCallback(nullptr, nullptr, 0) detaches it.
    virtual BOOL SetCallback(void* /*sink*/, void* /*owner*/, std::uintptr_t /*cookie*/) {
        return FALSE;
    }
    virtual BOOL GetSink(void*& /*sink*/, void*& /*owner*/, std::uintptr_t& /*cookie*/) {
        return FALSE;
    }
    // Serial processor, worker thread: runs the command; false when it could not run.
    virtual BOOL Execute() { return TRUE; }
    // Free processor, user-interface thread: starts the command.
    virtual HRESULT Start() { return E_NOTIMPL; }
    // Commands that answer IID_ICancelableCommand: asked to stop at shut-down.
    virtual void Cancel() {}
    // Serial processor, user-interface thread, while the worker runs Execute and the stop
    // wait is over: cuts short what Execute blocks on, so that it ends by its usual path.
    // May be called more than once.
    virtual void Interrupt() {}
    virtual int GetPriority() { return priority_; }
    virtual void SetPriority(int priority) { priority_ = priority; }
    // Where the command stands to a transaction on its connection: the step that opens one,
    // the step that ends one (commit or rollback), or neither. A serial queue lets no command
    // overtake a step, nor a command submitted while a transaction was open, so nothing runs
    // between the steps of a transaction but what was submitted between them.
    enum class TransactionRole { kNone, kOpens, kEnds };
    virtual TransactionRole GetTransactionRole() { return TransactionRole::kNone; }
    // Work its owner already answered for (a write): a queue that drains at stop runs it
    // however long the stop takes, where it drops the rest once its stop wait is over.
    virtual bool MustRunAtStop() { return false; }
    // Serial processor, worker: the database whose writes the command may run inside a group
    // of writes committed together (Database::BeginWriteGroup); null: it runs on its own.
    virtual Database* WriteGroupDatabase() { return nullptr; }
    // Worker, after the command ran inside a group of writes and before it is handed back: the
    // group ended; `failure` S_OK when what ran inside it reached the file.
    virtual void OnWriteGroupEnded(HRESULT /*failure*/) {}

    void SetOwner(CommandProcessorBase* owner) { owner_ = owner; }
    CommandProcessorBase* GetOwner() const { return owner_; }

    // The order between two serial queues (QueueOrder), set by the processor that accepts the
    // command. A command of the earlier queue holds a turn until it has run or is deleted;
    // a command of the later queue runs after every turn up to the one it was given.
    void HoldTurn(std::shared_ptr<QueueOrder> order, std::uint64_t turn);
    void EndTurn();
    void RunAfter(std::shared_ptr<QueueOrder> order, std::uint64_t turn);
    // Worker: waits for the turns it runs after; false when `stop` cut the wait short.
    bool WaitForTurns(const std::atomic<bool>& stop);

  private:
    CommandProcessorBase* owner_ = nullptr;
    int priority_ = 0;
    std::shared_ptr<QueueOrder> heldOrder_;
    std::uint64_t heldTurn_ = 0;
    std::shared_ptr<QueueOrder> afterOrder_;
    std::uint64_t afterTurn_ = 0;
};

// Detaches `sink` from `command` when the command holds that very sink; the result of
// SetCallback, or false.
BOOL DetachSink(Command* command, void* sink);

// A command made of record sets, run in order inside savepoint 0 on the worker thread and
// delivered in order on the user-interface thread.
class CommandBatch : public Command {
  public:
    using RecordSetList = std::list<RecordSet*>;

    CommandBatch() = default;
    // Deletes every record set.
    ~CommandBatch() override;

    HRESULT OnProcessed(HRESULT hr) override { return Complete(hr); }
    BOOL IsKindOf(const GUID& iid) override;
    // Worker thread: 0 only when the database's open hook had already failed. A run that
    // fails because the database renewed its file under it runs again, once.
    BOOL Execute() override;
    // User-interface thread: hands the record sets out and calls OnComplete once.
    HRESULT Complete(HRESULT hr);
    // Interrupts the running statement; the record sets not yet run are skipped, so the run
    // fails and rolls back.
    void Interrupt() override;
    // True for a batch that writes to its file: its savepoint takes the write lock at once
    // (Database::WriteSavepoint) and it runs at a draining stop.
    virtual bool WritesFile() { return false; }
    bool MustRunAtStop() override { return WritesFile(); }
    // A batch that writes, and is no step of a transaction, may run inside a group of writes.
    Database* WriteGroupDatabase() override {
        return WritesFile() && GetTransactionRole() == TransactionRole::kNone ? GetDatabase()
                                                                              : nullptr;
    }
    // A group that did not reach the file fails the batches that ran inside it, as a batch
    // whose own commit failed.
    void OnWriteGroupEnded(HRESULT failure) override {
        if (FAILED(failure) && SUCCEEDED(runFailure_)) {
            runFailure_ = failure;
        }
    }

    // Takes ownership of `recordSet` (null entries are kept and skipped by the run).
    void AddRecordSet(RecordSet* recordSet) { recordSets_.push_back(recordSet); }
    const RecordSetList& RecordSets() const { return recordSets_; }
    // Why the run failed, as the database told it (StorageFailure); S_OK while nothing failed.
    HRESULT RunFailure() const { return runFailure_; }

  private:
    // One run of every record set inside the batch's savepoint; `failed` when one failed.
    BOOL RunOnce(Database& database, bool& failed);

  protected:
    // Worker thread, inside Execute: the reason a run that did not happen failed.
    void SetRunFailure(HRESULT failure) { runFailure_ = failure; }
    // The database the record sets run on; the owner's by default.
    virtual Database* GetDatabase();
    // True to run the record set at `it`.
    virtual BOOL BeforeRecordSet(RecordSetList::iterator& /*it*/) { return TRUE; }
    // 0 goes on; 2 is a failure that rolls back; any other value stops without rollback.
    virtual int AfterRecordSet(RecordSetList::iterator& /*it*/) { return 0; }
    // Hands one record set's rows to the sink; false is a failure.
    virtual BOOL DeliverRecordSet(RecordSet* /*recordSet*/) { return TRUE; }
    // Sets the final result; true when OnComplete is to be called.
    virtual BOOL CollectResult(HRESULT& /*hr*/) { return TRUE; }
    // The command's final notification.
    virtual void OnComplete(HRESULT /*hr*/) {}

  private:
    // The failure a completion reports: the run's own reason when it has one.
    HRESULT FailureOr(HRESULT fallback) const {
        return FAILED(runFailure_) ? runFailure_ : fallback;
    }

    RecordSetList recordSets_;
    std::atomic<bool> interrupted_{false};
    // Written by the worker during Execute, read on the user-interface thread after the
    // processor handed the command back.
    HRESULT runFailure_ = S_OK;
};

}  // namespace storage
