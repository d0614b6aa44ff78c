// What the catalogue commands report to: `ICatalogueResultSink`, the result sink that the
// software manager's query holders implement (every call passes the command's two context
// values first), and `ICatalogueManager`, the software manager's side that the commands
// without a sink fill. Both are called on the user-interface thread, when the command
// processor hands the finished command back.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com.h"
#include "storage/catalogue_records.h"

namespace storage {

using SinkContext = std::uintptr_t;

// Result sink of the catalogue queries. Each query calls the methods its class names; the
// defaults ignore the call so a holder implements only what its query sends.
struct ICatalogueResultSink : IUnknown {
    // Record sinks: one call per produced record, then OnComplete.
    virtual void OnRecord(SinkContext, SinkContext, const SoftallCategoryRow&) {}
    virtual void OnRecord(SinkContext, SinkContext, const MustInstallCategoryRow&) {}
    virtual void OnRecord(SinkContext, SinkContext, const MustInstallSoftwareRow&) {}
    virtual void OnRecord(SinkContext, SinkContext, const SoftwareListRow&) {}
    virtual void OnRecord(SinkContext, SinkContext, const SearchSuggestRow&) {}
    // Completion of a query (S_OK, or S_FALSE when the command had nothing to run).
    virtual void OnComplete(SinkContext, SinkContext, HRESULT) {}
    // The query failed (negative result): the stored catalogue version was reset and no
    // other call follows for this request.
    virtual void OnFailure(SinkContext, SinkContext, HRESULT) {}

    // Single results.
    virtual void OnDbVersion(SinkContext, SinkContext, int /*dbVersion*/, int /*dataVersion*/) {}
    // 1 when the rules found the software installed, else 0.
    virtual void OnInstalled(SinkContext, SinkContext, int /*installed*/) {}
    // Statement 29: the best newer version (0 when none) and the asked previous version id.
    virtual void OnUpdateVersion(SinkContext, SinkContext, int /*softverId*/, int /*key*/) {}
    // Statements 30 and 31: status 0 with the details, or 1 and null when nothing qualifies.
    virtual void OnSoftwareDetail(SinkContext, SinkContext, int /*status*/,
                                  const SoftwareDetailRow* /*detail*/) {}
    // Statement 39: one previous-version id per row.
    virtual void OnPreviousVersion(SinkContext, SinkContext, int /*preverId*/) {}
    virtual void OnSoftwareMark(SinkContext, SinkContext, int /*praise*/, int /*medium*/,
                                int /*criticize*/, double /*score*/) {}
    // Statement 42: the top version's id (0 when none) and text.
    virtual void OnTopVersion(SinkContext, SinkContext, int /*softverId*/,
                              const std::wstring& /*version*/) {}
    // Statement 50 after its records: the text that was searched for.
    virtual void OnSearchSuggestComplete(SinkContext, SinkContext, const std::wstring& /*text*/) {}
    // Statement 50 failed: the text that was searched for and the failure; OnFailure unless
    // the sink answers with the text.
    virtual void OnSearchSuggestFailure(SinkContext context1, SinkContext context2,
                                        const std::wstring& /*text*/, HRESULT hr) {
        OnFailure(context1, context2, hr);
    }
    // Statement 51: (1, id) for exactly one match, otherwise (row count, 0).
    virtual void OnSoftwareIds(SinkContext, SinkContext, int /*count*/, int /*softwareId*/) {}

  protected:
    ~ICatalogueResultSink() = default;
};

// The software manager as the commands without a sink reach it.
class ICatalogueManager {
  public:
    virtual void ClearCategoryCache() {}
    virtual void OnSoftwareRulesForVersion(const SoftwareExpList&, int /*softverId*/,
                                           int /*mode*/) {}
    virtual void OnInstalledListReady(const SoftwareRecordList&, int /*softwareId*/) {}
    // 0 when the rules find the software (or version) installed.
    virtual int EvaluateSoftwareRules(const SoftwareExpList&, int /*softwareId*/) { return 1; }
    virtual int EvaluateVersionRules(const SoftwareRecordList&, int /*softverId*/) { return 1; }
    virtual void StoreVersionRules(const SoftwareRecordList&, int /*softverId*/) {}
    // Statement 15: found 0 comes with an empty row.
    virtual void RegisterCommandSinks(int /*found*/, const SoftwareInfoRow&) {}
    virtual void RegisterCommandSinksWithVersion(const SoftwareWithVersionRow&) {}
    virtual void StartWorkerThreads() {}
    virtual void StartDetectThread() {}
    // The stores that the load-everything commands fill.
    virtual SoftwareExpList* SoftwareRules() { return nullptr; }
    virtual SoftwareRecordList* VersionRules() { return nullptr; }
    virtual void InsertVersionToSoftware(int /*softverId*/, int /*softwareId*/) {}
    // The version -> software map was read whole (hr >= 0) or its read failed.
    virtual void OnVersionToSoftwareRead(HRESULT /*hr*/) {}
    virtual void InsertCategoryCount(int /*categoryId*/, int /*count*/) {}
    // A command of the manager's own (no sink) failed with `hr`; the stored catalogue
    // version was reset already.
    virtual void OnCatalogueCommandFailed(std::uint32_t /*statementId*/, HRESULT /*hr*/) {}

  protected:
    ~ICatalogueManager() = default;
};

// The process-wide software manager that new catalogue commands report to (null until the
// manager registers itself).
ICatalogueManager* GetCatalogueManager();
void SetCatalogueManager(ICatalogueManager* manager);

}  // namespace storage
