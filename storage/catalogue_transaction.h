// `CCatalogueTransaction`: one batch of catalogue writes in one database transaction. It never
// touches the database itself: Begin, Commit and Rollback each submit a small step command to
// the command hub, so the steps run on the serial processor's worker in queue order with the
// write commands submitted between them. The object and its operations belong to the
// user-interface thread; completion sinks are called there too.
#pragma once

#include <cstdint>

#include "platform/com.h"
#include "platform/com_object.h"
#include "storage/command.h"

namespace storage {

class CCatalogueDatabase;
class CommandProcessorHub;
struct ICatalogueTransaction;

inline constexpr GUID IID_ICatalogueTransaction = {
    0xC0FB9A37, 0x12D0, 0x495F, {0x9E, 0x6B, 0x08, 0x25, 0x15, 0x85, 0x44, 0xBF}};
// Step commands and their completion sinks.
inline constexpr GUID IID_ICatalogueBeginStep = {
    0x8599F358, 0xE665, 0x4275, {0x9A, 0x39, 0x38, 0xA9, 0xD3, 0x0F, 0x24, 0x27}};
inline constexpr GUID IID_ICatalogueCommitStep = {
    0xF1B90588, 0xE632, 0x4A8D, {0xB3, 0x1E, 0x65, 0x47, 0x51, 0xB2, 0x8B, 0x65}};
inline constexpr GUID IID_ICatalogueRollbackStep = {
    0xECF48034, 0xA221, 0x4769, {0x9B, 0x71, 0xBB, 0x9C, 0xDD, 0x44, 0xB8, 0x3F}};
inline constexpr GUID IID_ICatalogueBeginSink = {
    0xC10C519A, 0x1F59, 0x4BC9, {0x8E, 0xA6, 0xB3, 0x0E, 0xB5, 0x12, 0x67, 0x05}};
inline constexpr GUID IID_ICatalogueCommitSink = {
    0xA8CBC958, 0x7AC1, 0x43E0, {0x83, 0xAB, 0xB2, 0x4D, 0x7A, 0x78, 0xE5, 0x16}};
inline constexpr GUID IID_ICatalogueRollbackSink = {
    0xD356F495, 0xC439, 0x4E24, {0x9D, 0x8C, 0x41, 0x11, 0x21, 0x6E, 0x18, 0x01}};

// Completion of a transaction step: (the transaction, the step's result, the caller's
// cookie). A failed step (negative result) has reset the stored catalogue version.
struct ICatalogueTransactionSink : IUnknown {
    virtual HRESULT OnTransactionComplete(ICatalogueTransaction* owner, HRESULT hr,
                                          std::uintptr_t cookie) = 0;

  protected:
    ~ICatalogueTransactionSink() = default;
};

struct ICatalogueTransaction : IUnknown {
    // Each takes an optional sink and a cookie handed back to it. Begin: E_FAIL when already
    // begun; Commit and Rollback: E_FAIL when not begun. The state changes when the step is
    // submitted, not when it has run.
    virtual HRESULT Begin(ICatalogueTransactionSink* sink, std::uintptr_t cookie) = 0;
    // S_OK while a transaction is open, S_FALSE otherwise.
    virtual HRESULT IsBegun() = 0;
    virtual HRESULT Commit(ICatalogueTransactionSink* sink, std::uintptr_t cookie) = 0;
    virtual HRESULT Rollback(ICatalogueTransactionSink* sink, std::uintptr_t cookie) = 0;

  protected:
    ~ICatalogueTransaction() = default;
};

}  // namespace storage

VELMORA_DECLARE_IID(storage::ICatalogueTransaction, storage::IID_ICatalogueTransaction);

namespace storage {

class CCatalogueTransaction final : public platform::com_object<ICatalogueTransaction> {
  public:
    // S_OK with a new object (one reference) in `out`; E_INVALIDARG when `out` already holds
    // an object or `hub` or `database` is null; E_POINTER for a null `out`; E_FAIL when the
    // object cannot be made.
    static HRESULT CreateInstance(CommandProcessorHub* hub, CCatalogueDatabase* database,
                                  ICatalogueTransaction** out);

    HRESULT Begin(ICatalogueTransactionSink* sink, std::uintptr_t cookie) override;
    HRESULT IsBegun() override { return begun_ ? S_OK : S_FALSE; }
    HRESULT Commit(ICatalogueTransactionSink* sink, std::uintptr_t cookie) override;
    HRESULT Rollback(ICatalogueTransactionSink* sink, std::uintptr_t cookie) override;

    std::uint32_t DatabaseCookie() const { return databaseCookie_; }

  private:
    enum class Step { kBegin, kCommit, kRollback };

    CCatalogueTransaction(CommandProcessorHub* hub, CCatalogueDatabase* database);
    // A transaction still begun is committed.
    ~CCatalogueTransaction() override;

    HRESULT SubmitStep(Step step, ICatalogueTransactionSink* sink, std::uintptr_t cookie,
                       bool withOwner);

    CommandProcessorHub* hub_;
    CCatalogueDatabase* database_;
    std::uint32_t databaseCookie_ = 0;
    bool begun_ = false;
};

}  // namespace storage
