// The catalogue writes of one imported list through a catalogue transaction: Begin, one write
// command per record submitted to the command hub, then Commit with a completion sink that
// reports the finished import. Used on the software manager's window thread; the commands run
// on the serial processor's worker.
#pragma once

#include <functional>
#include <string>

#include "storage/catalogue_transaction.h"
#include "storage/import/catalogue_import.h"

namespace storage {

class CCatalogueDatabase;
class CommandProcessorHub;
class CCatalogueWriteCommand;

// Completion sink of an import's commit: holds the request cookie and the file name and hands
// them with the commit's result (a failure included) to `notify`.
class CImportCommitSink final : public ICatalogueTransactionSink {
  public:
    using Notify = std::function<void(HRESULT hr, DWORD cookie, const std::wstring& fileName)>;
    // One reference, the caller's.
    static CImportCommitSink* Create(Notify notify, DWORD cookie, std::wstring fileName);

    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT OnTransactionComplete(ICatalogueTransaction* owner, HRESULT hr,
                                  std::uintptr_t cookie) override;

  private:
    CImportCommitSink(Notify notify, DWORD cookie, std::wstring fileName);
    ~CImportCommitSink() = default;

    LONG references_ = 1;
    Notify notify_;
    DWORD cookie_;
    std::wstring fileName_;
};

class CTransactionImportWriter final : public ICatalogueImportWriter {
  public:
    CTransactionImportWriter(CommandProcessorHub* hub, CCatalogueDatabase* database,
                             CImportCommitSink::Notify notify);
    // Releases the transaction (a still open one is committed by it, as it always is).
    ~CTransactionImportWriter() override;
    CTransactionImportWriter(const CTransactionImportWriter&) = delete;
    CTransactionImportWriter& operator=(const CTransactionImportWriter&) = delete;

    HRESULT Begin() override;
    HRESULT InsertSoftware(const CatalogueSoftwareRecord& r) override;
    HRESULT DeleteSoftware(int softwareId) override;
    HRESULT UpdateSoftwareMark(const SoftwareMarkRecord& r) override;
    HRESULT InsertSoftwareExpression(const SoftwareExpressionRecord& r) override;
    HRESULT DeleteSoftwareExpression(int id) override;
    HRESULT InsertSoftverExpression(const SoftverExpressionRecord& r) override;
    HRESULT DeleteSoftverExpression(int id) override;
    HRESULT InsertSoftwareVersion(const SoftwareVersionRecord& r) override;
    HRESULT DeleteSoftwareVersion(int id) override;
    HRESULT InsertSoftallCategory(const SoftallCategoryRecord& r) override;
    HRESULT DeleteSoftallCategory(int id) override;
    HRESULT InsertMustInstallCategory(const MustInstallCategoryRecord& r) override;
    HRESULT DeleteMustInstallCategory(int id) override;
    HRESULT InsertMustInstallSoftware(const MustInstallSoftwareRecord& r) override;
    HRESULT DeleteMustInstallSoftware(int id) override;
    HRESULT Commit(DWORD cookie, const std::wstring& fileName) override;
    HRESULT Rollback() override;

  private:
    // Builds a command of type T with `build` and submits it; the command is the hub's then.
    template <typename T, typename Build>
    HRESULT Submit(Build build);

    CommandProcessorHub* hub_;
    CCatalogueDatabase* database_;
    CImportCommitSink::Notify notify_;
    ICatalogueTransaction* transaction_ = nullptr;
};

}  // namespace storage
