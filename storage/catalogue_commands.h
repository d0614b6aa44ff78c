// The catalogue commands: one class per read statement of `Software.dat` (and the delete of
// a software row), each a `CommandBatch` whose `Prepare` binds the statement's parameters and
// whose rows become records for a result sink or stores of the software manager. Built and
// prepared on the user-interface thread, run on the serial processor's worker, and handed
// back (rows, completion) on the user-interface thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com_ptr.h"
#include "storage/catalogue_records.h"
#include "storage/catalogue_result_sink.h"
#include "storage/catalogue_statement_ids.h"
#include "storage/command.h"
#include "storage/record_set.h"

namespace storage {

class CCatalogueDatabase;

// Rows per page of the list queries.
inline constexpr int kCataloguePageSize = 50;
// The longest search text (characters) that the searches, the suggestions and the name
// look-up take; a longer one is refused with E_INVALIDARG before any statement, since its
// pattern could pass SQLite's pattern limit and fail as if the catalogue were damaged.
inline constexpr std::size_t kMaxSearchTextLength = 4096;

// A score above 9.9 by more than 0.01 reads as 9.9.
double ClampCatalogueScore(double score);
// Whether the lists leave out the 64-bit exclusions; GetNativeSystemInfo unless overridden.
bool CatalogueSystemIs64Bit();
// Tests: -1 restores the system's answer, 0 or 1 fixes it.
void SetCatalogueSystemIs64BitForTesting(int value);

// Writes [DBDataVersion] Version = "0" to `settingsFile` (nothing without a path).
void ResetCatalogueDataVersion(const std::wstring& settingsFile);

// Base of every catalogue command: the class identifier, the kind test, the free tag value,
// the catalogue statement helpers and the completion rule (a negative result resets the
// stored catalogue version and reports the failure).
class CCatalogueDbCommand : public CommandBatch {
  public:
    BOOL IsKindOf(const GUID& iid) override;
    BOOL Execute() override;
    virtual const GUID& GetClassId() const = 0;

    std::uint32_t GetTag() const { return tag_; }
    void SetTag(std::uint32_t tag) { tag_ = tag; }
    // The manager that the direct commands fill; the registered one by default.
    void SetManager(ICatalogueManager* manager) { manager_ = manager; }
    ICatalogueManager* Manager() const { return manager_; }

  protected:
    CCatalogueDbCommand();

    // Appends a new record set of `statementId`; null only when it cannot be made.
    RecordSet* AddStatement(std::uint32_t statementId);
    // Appends statement `statementId` with `values` (std::int32_t or std::wstring) bound as
    // its parameters 0, 1, ...; E_OUTOFMEMORY when it cannot be made.
    template <typename... Values>
    HRESULT PrepareStatement(std::uint32_t statementId, const Values&... values) {
        RecordSet* statement = AddStatement(statementId);
        if (statement == nullptr) {
            return E_OUTOFMEMORY;
        }
        std::size_t index = 0;
        (statement->Parameters().Set(index++, Variant(values)), ...);
        return S_OK;
    }

    BOOL DeliverRecordSet(RecordSet* recordSet) final { return ProcessResult(recordSet); }
    void OnComplete(HRESULT hr) override;

    // The rows of one statement: true goes on, false fails the command.
    virtual BOOL ProcessResult(RecordSet* recordSet) = 0;
    // hr >= 0.
    virtual void OnSucceeded(HRESULT /*hr*/) {}
    // hr < 0, after the stored catalogue version was reset: tells the manager.
    virtual void OnFailed(HRESULT hr);
    // Writes mark the open catalogue transaction failed when one of their statements fails.
    virtual bool Writes() const { return false; }
    // The statement id the failure is reported with.
    std::uint32_t FirstStatementId() const;
    CCatalogueDatabase* CatalogueDatabase();

  private:
    // The batch on the file that stands at the catalogue's path now.
    BOOL ExecuteOnCurrentFile();

    ICatalogueManager* manager_;
    std::uint32_t tag_ = 0;
};

// A catalogue command that reports to a result sink: the two context values and the sink
// (held with a reference) that every sink call passes back.
class CCatalogueSinkCommand : public CCatalogueDbCommand {
  public:
    // Attaches `sink` (null detaches) with its context values; the previous sink is released.
    void AttachSink(ICatalogueResultSink* sink, SinkContext context1, SinkContext context2);
    ICatalogueResultSink* Sink() const { return sink_.get(); }
    // The framework's detach (a null sink); attaching goes through AttachSink.
    BOOL SetCallback(void* sink, void* owner, std::uintptr_t cookie) override;
    // The sink as its identity (IUnknown), with the two context values.
    BOOL GetSink(void*& sink, void*& owner, std::uintptr_t& cookie) override;
    SinkContext Context1() const { return context1_; }
    SinkContext Context2() const { return context2_; }

  protected:
    void OnFailed(HRESULT hr) override;
    // Calls `call(sink, context1, context2)` when a sink is attached.
    template <typename Call>
    void ToSink(Call call) {
        if (sink_) {
            call(*sink_.get(), context1_, context2_);
        }
    }
    // Hands one record to the sink's OnRecord.
    template <typename Record>
    void SendRecord(const Record& record) {
        ToSink([&](ICatalogueResultSink& s, SinkContext a, SinkContext b) {
            s.OnRecord(a, b, record);
        });
    }
    // The record sinks' completion.
    void CompleteSink(HRESULT hr) {
        ToSink(
            [&](ICatalogueResultSink& s, SinkContext a, SinkContext b) { s.OnComplete(a, b, hr); });
    }

  private:
    SinkContext context1_ = 0;
    SinkContext context2_ = 0;
    platform::com_ptr<ICatalogueResultSink> sink_;
};

// Statement 0: deletes one software row. Reports nothing and leaves the settings alone.
class CDeleteSoftwareCommand : public CCatalogueDbCommand {
  public:
    HRESULT Prepare(int softwareId);
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet*) override { return TRUE; }
    void OnComplete(HRESULT) override {}
    bool Writes() const override { return true; }
};

// Statement 1: every category; empties the manager's category cache first.
class CSelectSoftallCategoryCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare();
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;
    void OnSucceeded(HRESULT hr) override { CompleteSink(hr); }
};

// Statement 2: the top-level must-install categories.
class CSelectMustInstallCategoryCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare();
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;
    void OnSucceeded(HRESULT hr) override { CompleteSink(hr); }
};

// Statement 3: one page of the software of the must-install sub-categories of a parent.
class CSelectMustInstallSoftwareCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare(int parentId, int page);
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;
    void OnSucceeded(HRESULT hr) override { CompleteSink(hr); }
};

// Statements 4-9: one page of the versions of a category (categoryId >= 0) or of all, in one
// of the orders 0 (priority, downloads, score), 1 (downloads), 2 (score), 3 (as 0).
class CSelectCategorySoftwareCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare(int categoryId, int page, int order);
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;
    void OnSucceeded(HRESULT hr) override { CompleteSink(hr); }
};

// Statement 10: one page of the versions whose software name, panel or summary holds `text`
// (taken literally, whole: a text with a zero inside runs nothing and finds nothing).
class CSelectSoftwareVersionJoinCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare(const std::wstring& text, int page);
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;
    void OnSucceeded(HRESULT hr) override { CompleteSink(hr); }
};

// Statement 11: the rules of the software that owns a version, for the manager.
class CSelectSoftwareExpressionBySoftverIdCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare(int softverId, int mode);
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;

  private:
    int key_ = 0;
    int mode_ = 0;
};

// Statement 12: the rules of every version of a software, for the manager.
class CSelectSoftverExpressionBySoftwareIdCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare(int softwareId);
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;

  private:
    int key_ = 0;
};

// Statement 13: the rules of a software, evaluated by the manager; the sink hears whether
// the software is installed.
class CSelectSoftwareExpressionBySoftwareIdCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare(int softwareId);
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;

  private:
    int key_ = 0;
};

// Statement 14: the catalogue's db_version and dbdata_version; (0, 0) without a row.
class CSelectDbVersionCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare();
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;
};

// Statement 15: one version's information, for the manager.
class CSelectSoftwareInfoBySoftverIdCommand : public CCatalogueDbCommand {
  public:
    HRESULT Prepare(int softverId);
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;
};

// Statement 16: every version rule into the manager's store; then the detection starts.
class CSelectAllSoftverExpressionCommand : public CCatalogueDbCommand {
  public:
    HRESULT Prepare();
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;
    void OnSucceeded(HRESULT hr) override;
};

// Statement 17: every software rule into the manager's store; then its workers start.
class CSelectAllSoftwareExpressionCommand : public CCatalogueDbCommand {
  public:
    HRESULT Prepare();
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;
    void OnSucceeded(HRESULT hr) override;
};

// Statement 23: the version -> software map of the manager, which hears when it was read.
class CSelectSoftverIdToSoftwareIdCommand : public CCatalogueDbCommand {
  public:
    HRESULT Prepare();
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;
    void OnSucceeded(HRESULT hr) override;
    void OnFailed(HRESULT hr) override;
};

// Statement 28: the category -> listed software count map of the manager.
class CSelectCategorySoftwareNumCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare();
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;
    void OnSucceeded(HRESULT hr) override { CompleteSink(hr); }
};

// Statement 29: the newest downloadable version whose previous version is `preverId`.
class CSelectSoftverByPreverIdCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare(int preverId);
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;
    void OnSucceeded(HRESULT hr) override { CompleteSink(hr); }

  private:
    int key_ = 0;
};

// Statement 30: the details of one version.
class CSelectSoftwareUpdateDetailCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare(int softverId);
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;
};

// Statement 31: the details of a software's newest downloadable version that the system
// may install.
class CSelectSoftwareVersionsBySoftwareIdCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare(int softwareId);
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;

  private:
    int key_ = 0;
};

// Statement 38: the rules of one version; mode 0 evaluates them (the sink hears whether the
// version is installed), any other mode stores them with the manager.
class CSelectSoftverExpressionBySoftverIdCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare(int softverId, int mode);
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;

  private:
    int key_ = 0;
    int mode_ = 0;
};

// Statement 39: the previous version of a version.
class CSelectSoftverPreviousVersionCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare(int softverId);
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;
    void OnSucceeded(HRESULT hr) override { CompleteSink(hr); }
};

// Statement 40: the rating of a software; (0, 0, 0, 5.0) when it is unknown.
class CSelectSoftwareMarkCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare(int softwareId);
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;
};

// Statement 41: a software's detection columns with its top version, for the manager.
class CSelectSoftwareWithVersionCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare(int softwareId);
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;

  private:
    int key_ = 0;
};

// Statement 42: a software's top downloadable version.
class CSelectSoftwareVersionListCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare(int softwareId);
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;
};

// Statement 50: up to 10 software names that start with `text` (taken literally).
class CSelectSearchSuggestCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare(const std::wstring& text);
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;
    void OnSucceeded(HRESULT hr) override;
    void OnFailed(HRESULT hr) override;

  private:
    std::wstring searchText_;
};

// Statement 51: the software whose name is `name` (taken literally; case folded as LIKE does).
class CSelectSoftwareIdsByNameCommand : public CCatalogueSinkCommand {
  public:
    HRESULT Prepare(const std::wstring& name);
    const GUID& GetClassId() const override;

  protected:
    BOOL ProcessResult(RecordSet* recordSet) override;
    void OnSucceeded(HRESULT hr) override;
};

}  // namespace storage
