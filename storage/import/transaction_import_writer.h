// The catalogue writes of one imported list through a catalogue transaction: Begin, one write
// command per record submitted to the command hub, then Commit with a completion sink that
// reports the finished import. Used on the software manager's window thread; the commands run
// on the serial processor's worker.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "storage/catalogue_transaction.h"
#include "storage/import/catalogue_import.h"

namespace storage {

// The completion sink of a commit, as asked for by its id.
struct ICatalogueCommitSink : ICatalogueTransactionSink {
  protected:
    ~ICatalogueCommitSink() = default;
};

}  // namespace storage

VELMORA_DECLARE_IID(storage::ICatalogueCommitSink, storage::IID_ICatalogueCommitSink);

namespace storage {

class CCatalogueDatabase;
class CommandProcessorHub;
class CCatalogueWriteCommand;
class Command;

// Completion sink of an import's commit: holds the request cookie, the file name and its row
// count and hands them with the commit's result (a failure included) to `notify`.
class CImportCommitSink final : public platform::com_object<ICatalogueCommitSink> {
  public:
    using Notify = std::function<void(HRESULT hr, DWORD cookie, const std::wstring& fileName,
                                      std::size_t rows)>;
    // One reference, the caller's.
    static CImportCommitSink* Create(Notify notify, DWORD cookie, std::wstring fileName,
                                     std::size_t rows);

    HRESULT OnTransactionComplete(ICatalogueTransaction* owner, HRESULT hr,
                                  std::uintptr_t cookie) override;

  private:
    CImportCommitSink(Notify notify, DWORD cookie, std::wstring fileName, std::size_t rows);
    ~CImportCommitSink() override = default;

    Notify notify_;
    DWORD cookie_;
    std::wstring fileName_;
    std::size_t rows_;
};

// Records of one kind and action go into shared write commands of up to kRowsPerCommand
// statements each, run in record order: one command per row would overrun the serial queue's
// 65,536 waiting commands on a complete catalogue.
class CTransactionImportWriter final : public ICatalogueImportWriter {
  public:
    static constexpr int kRowsPerCommand = 256;

    CTransactionImportWriter(CommandProcessorHub* hub, CCatalogueDatabase* database,
                             CImportCommitSink::Notify notify);
    // Releases the transaction (a still open one is committed by it, as it always is).
    ~CTransactionImportWriter() override;
    CTransactionImportWriter(const CTransactionImportWriter&) = delete;
    CTransactionImportWriter& operator=(const CTransactionImportWriter&) = delete;

    HRESULT Begin() override;
    HRESULT InsertSoftware(CatalogueSoftwareRecord&& r) override;
    HRESULT DeleteSoftware(int softwareId) override;
    HRESULT UpdateSoftwareMark(SoftwareMarkRecord&& r) override;
    HRESULT InsertSoftwareExpression(SoftwareExpressionRecord&& r) override;
    HRESULT DeleteSoftwareExpression(int id) override;
    HRESULT InsertSoftverExpression(SoftverExpressionRecord&& r) override;
    HRESULT DeleteSoftverExpression(int id) override;
    HRESULT InsertSoftwareVersion(SoftwareVersionRecord&& r) override;
    HRESULT DeleteSoftwareVersion(int id) override;
    HRESULT InsertSoftallCategory(SoftallCategoryRecord&& r) override;
    HRESULT DeleteSoftallCategory(int id) override;
    HRESULT InsertMustInstallCategory(MustInstallCategoryRecord&& r) override;
    HRESULT DeleteMustInstallCategory(int id) override;
    HRESULT InsertMustInstallSoftware(MustInstallSoftwareRecord&& r) override;
    HRESULT DeleteMustInstallSoftware(int id) override;
    // Commit and Rollback end the transaction: the next Begin starts another.
    HRESULT Commit(DWORD cookie, const std::wstring& fileName, std::size_t rows) override;
    HRESULT Rollback() override;

  private:
    // Appends a statement to the pending command of type T (a new one when the pending
    // command is of another type or full) with `build`.
    template <typename T, typename Build>
    HRESULT Add(Build build);
    // The row of a record, or the delete of a row by id, with the record kind's write.
    template <typename Record>
    HRESULT WriteRecord(Record&& r);
    template <typename Record>
    HRESULT DeleteRow(int id);
    // Submits the pending command; it is the hub's then.
    HRESULT Flush();
    HRESULT SubmitCommand(std::unique_ptr<Command> command);

    CommandProcessorHub* hub_;
    CCatalogueDatabase* database_;
    CImportCommitSink::Notify notify_;
    platform::com_ptr<ICatalogueTransaction> transaction_;
    std::unique_ptr<CCatalogueWriteCommand> pending_;
    int pendingRows_ = 0;
};

}  // namespace storage
