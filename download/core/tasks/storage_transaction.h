// The storage transaction of the task database: `Begin`, `Commit` and `Rollback` submit
// commands that open, release or roll back the transaction's savepoint on the task-database
// queue, in order with the writes they frame; they return before the database work is done.
// The object lives on the user-interface thread; its commands run on the queue's worker.
#pragma once

#include <cstdint>
#include <memory>

#include "download/core/base/tessary_interfaces.h"
#include "download/core/taskdb/command_hub.h"
#include "download/core/taskdb/task_database.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"

namespace download {

// What a transaction command does with its savepoint.
enum class TransactionStep { kBegin, kCommit, kRollback };

// One savepoint step on the task-database queue.
class TransactionCommand final : public storage::Command {
  public:
    static constexpr GUID kBeginClassId = {
        0xE3637A0A, 0x05BC, 0x4D79, {0xAB, 0x95, 0xAF, 0x2E, 0x8A, 0x74, 0xB1, 0x32}};
    static constexpr GUID kCommitClassId = {
        0xF311143B, 0x0E45, 0x41CB, {0xB3, 0xFC, 0xCE, 0x17, 0xC1, 0x7D, 0x10, 0x6B}};
    static constexpr GUID kRollbackClassId = {
        0x5FA58FC0, 0x607B, 0x43CB, {0xBC, 0x0E, 0xD9, 0x7C, 0x19, 0x3A, 0xE3, 0x7F}};

    // A command of `step` for transaction `handle`; E_INVALIDARG (out null) for handle 0.
    static HRESULT Create(TransactionStep step, std::uint32_t handle,
                          std::unique_ptr<TransactionCommand>& out);

    explicit TransactionCommand(TransactionStep step) : step_(step) {}

    // 0 is refused with E_INVALIDARG.
    HRESULT SetHandle(std::uint32_t handle);
    std::uint32_t Handle() const { return handle_; }
    TransactionStep Step() const { return step_; }
    const GUID& ClassId() const;

    BOOL IsKindOf(const GUID& iid) override;
    HRESULT OnProcessed(HRESULT /*hr*/) override { return S_OK; }
    // Worker thread: the savepoint step on the task database, after the writes kept from
    // before it. The begin takes the write lock at once (a write transaction); a commit that
    // does not reach the file keeps the writes that ran inside it to run again.
    BOOL Execute() override;
    // Every step runs at shut-down: it frames writes the caller was answered for.
    bool MustRunAtStop() override { return true; }

  private:
    TransactionStep step_;
    std::uint32_t handle_ = 1;
};

class CStorageTransaction final : public platform::com_object<IStorageTransaction> {
  public:
    // E_INVALIDARG for a null or filled out pointer or a missing hub or database; E_FAIL when
    // the object cannot be made. `keeper` (the manager) is held as long as the transaction,
    // so that its hub and database outlive it.
    static HRESULT Create(CommandHub* hub, TaskDatabase* database, IUnknown* keeper,
                          IStorageTransaction** out);

    STDMETHODIMP Begin() override;
    STDMETHODIMP IsBegun() override;
    STDMETHODIMP Commit() override;
    // Takes back what was written since Begin, when none of it is a row that a live object or
    // a download stands behind (only imports were written, and no stored task became a live
    // object): S_OK. Otherwise kRollbackRefused, and the transaction stays begun.
    STDMETHODIMP Rollback() override;

  private:
    CStorageTransaction(CommandHub* hub, TaskDatabase* database, IUnknown* keeper);
    ~CStorageTransaction() override;

    HRESULT Submit(TransactionStep step);
    // Begun, in the manager's session that is still open: the shut-down of a session ends
    // every transaction begun in it.
    bool Open() const;

    CommandHub* hub_;
    TaskDatabase* database_;
    platform::com_ptr<IUnknown> keeper_;
    std::uint32_t handle_ = 0;
    bool begun_ = false;
    std::uint64_t session_ = 0;  // the database's session when it was begun
    // The hub's count of live changes when it was begun (CommandHub::LiveChanges).
    std::uint64_t liveAtBegin_ = 0;
    // The database's session when the transaction was made: once it has ended, the
    // transaction answers E_FAIL.
    std::uint64_t madeIn_ = 0;
};

}  // namespace download
