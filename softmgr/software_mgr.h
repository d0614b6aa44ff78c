// `CSoftwareMgr`, the process-wide catalogue data manager: it owns the catalogue database,
// the command processors that run catalogue statements on their worker, the hidden message
// window on which results and requests arrive, the stores that catalogue commands fill and
// the Lua event tables of its events. Created and started by the first GetInstance, stopped
// by its exit step. Everything runs on the user-interface thread except the import workers
// and the serial processor's worker, which reach it by posting to its window; install
// workers read the version rows through FindLocalSoftware and post requests for them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lua/lua_event_table.h"
#include "softmgr/catalogue_records.h"
#include "softmgr/owned_handle.h"
#include "softmgr/software_mgr_interface.h"
#include "storage/catalogue_database.h"
#include "storage/catalogue_result_sink.h"
#include "storage/command_processor_hub.h"
#include "storage/import/catalogue_import.h"
#include "storage/message_window.h"
#include "utility/multithread.h"

// Requests and reports that arrive at the manager's window.
inline constexpr UINT kSoftMgrLoadSoftwareExpBySoftverId = WM_USER + 100;
inline constexpr UINT kSoftMgrLoadSoftverExpBySoftwareId = WM_USER + 101;
inline constexpr UINT kSoftMgrQuerySoftwareInfoBySoftverId = WM_USER + 102;
inline constexpr UINT kSoftMgrQuerySoftwareInfo = WM_USER + 103;
inline constexpr UINT kSoftMgrUpdateSoftware = WM_USER + 104;
inline constexpr UINT kSoftMgrUpdateSoftwareFrequent = WM_USER + 105;
inline constexpr UINT kSoftMgrUpdateSoftwareExpression = WM_USER + 106;
inline constexpr UINT kSoftMgrUpdateSoftverExpression = WM_USER + 107;
inline constexpr UINT kSoftMgrUpdateSoftwareVersion = WM_USER + 108;
inline constexpr UINT kSoftMgrUpdateSoftallCategory = WM_USER + 109;
inline constexpr UINT kSoftMgrUpdateMustInstallCategory = WM_USER + 110;
inline constexpr UINT kSoftMgrUpdateMustInstallSoftware = WM_USER + 111;
inline constexpr UINT kSoftMgrImportFinished = WM_USER + 112;
inline constexpr UINT kSoftMgrQuerySoftwareWithVersion = WM_USER + 113;
inline constexpr UINT kSoftMgrLoadSoftverExpBySoftverId = WM_USER + 114;

class CSoftwareMgr final : public storage::MessageMap,
                           public storage::ISoftwareMgrAccess,
                           public ISoftwareMgr,
                           public storage::ICatalogueManager {
  public:
    // One entry of the category cache.
    struct CategoryEntry {
        std::uint32_t id = 0;
        std::wstring name;
        std::uint32_t parent = 0;
        std::uint32_t order = 0;
        std::uint32_t softwareCount = 0;
    };

    // Folders of the catalogue file and of config.ini; set by the start-up once the paths
    // are known, before the first GetInstance.
    static void SetFolders(std::wstring dataDir, std::wstring profilesDir);

    // The process-wide manager, made and started (Init) on the first call; a manager whose
    // Init failed stays and is returned. The argument is ignored (Lua accessor's user data).
    static CSoftwareMgr* GetInstance(void* userData = nullptr);
    // The manager or null, without making it.
    static CSoftwareMgr* GetInstancePtr();
    // The exit step: Shutdown, then the reference GetInstance took is dropped. Registered
    // with the runtime's exit list by the first GetInstance; may run earlier.
    static void Exit();
    // A new manager with no reference taken: E_POINTER, E_OUTOFMEMORY or S_OK.
    static HRESULT CreateInstance(CSoftwareMgr** manager);

    // Window, processors, catalogue, stop event; false at the first step that fails.
    bool Init();
    // Waits for the import workers (1000 ms, then until they end), stops the processors, the
    // catalogue and the window.
    void Shutdown();

    // ISoftwareMgr (software_mgr_interface.h).
    STDMETHODIMP LoadAllSoftwareCategory(IUnknown* sink, DWORD cookie) override;
    STDMETHODIMP InsertSoftware(LONG, BSTR, LONG, LONG) override { return S_OK; }
    STDMETHODIMP LoadMustInstallCategory(IUnknown* sink, DWORD cookie) override;
    STDMETHODIMP LoadMustInstallSoftwareByCategoryID(LONG parentId, LONG page, IUnknown* sink,
                                                     DWORD cookie) override;
    STDMETHODIMP LoadSoftwareByCategoryId(LONG categoryId, LONG page, LONG order, IUnknown* sink,
                                          DWORD cookie) override;
    STDMETHODIMP SearchSoftware(BSTR keyword, LONG page, IUnknown* sink, DWORD cookie) override;
    STDMETHODIMP LoadDBVersion(IUnknown* sink, DWORD cookie) override;
    STDMETHODIMP UpdateDB(BSTR path, LONG value) override;
    STDMETHODIMP UpdateSoftewareFrequent(BSTR path) override;
    STDMETHODIMP UpdateSoftwareExpression(BSTR path) override;
    STDMETHODIMP UpdateSoftwareVersion(BSTR path) override;
    STDMETHODIMP UpdateSoftwareVerExpression(BSTR path) override;
    STDMETHODIMP UpdateSoftwareCagtegory(BSTR path) override;
    STDMETHODIMP UpdateMustInstallCategory(BSTR path) override;
    STDMETHODIMP UpdateMustInstallCategorySoftware(BSTR path) override;
    STDMETHODIMP UpdateDBVersion(LONG dbVersion, LONG dataVersion) override;
    STDMETHODIMP LoadCategorySoftwareNum(IUnknown* sink, DWORD cookie) override;
    STDMETHODIMP QuerySoftwareUpdate(LONG softverId, IUnknown* sink, DWORD cookie) override;
    STDMETHODIMP QuerySoftwareInfoBySoftVerId(LONG softverId, IUnknown* sink,
                                              DWORD cookie) override;
    STDMETHODIMP QuerySoftwareInfoBySoftwareId(LONG softwareId, LONG priority, IUnknown* sink,
                                               DWORD cookie) override;
    STDMETHODIMP QuerySoftverIdByPreSoftverID(LONG softverId, IUnknown* sink,
                                              DWORD cookie) override;
    STDMETHODIMP QuerySoftwareMark(LONG softwareId, LONG priority, IUnknown* sink,
                                   DWORD cookie) override;
    STDMETHODIMP QuerySoftwareTopVersion(LONG softwareId, IUnknown* sink, DWORD cookie) override;
    STDMETHODIMP QuerySearchSuggest(BSTR text, IUnknown* sink, DWORD cookie) override;
    STDMETHODIMP QuerySoftwareIDsBySoftwareName(BSTR text, IUnknown* sink, DWORD cookie) override;

    // The import workers of the catalogue update, one per kind of file: each starts the
    // importer's worker for `path` with the update value of the last UpdateDB.
    HRESULT ImportSoftwareFile(const std::wstring& path);
    HRESULT ImportSoftallCategoryFile(const std::wstring& path);
    HRESULT ImportMustInstallCategoryFile(const std::wstring& path);
    HRESULT ImportMustInstallSoftwareFile(const std::wstring& path);
    HRESULT ImportSoftwareFrequentFile(const std::wstring& path);
    HRESULT ImportSoftwareExpressionFile(const std::wstring& path);
    HRESULT ImportSoftwareVersionFile(const std::wstring& path);
    HRESULT ImportSoftverExpressionFile(const std::wstring& path);
    // Raises "DBUpdateEndCallback" with (first, value, file name): first is 0 for a written
    // update, else the failure code.
    void NotifySoftwareInfo(HRESULT first, LONG value, const std::wstring& fileName);

    // IUnknown: answers IUnknown and ISoftwareMgr.
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // Map id 0 only: the request handlers and WM_TIMER; the rest goes to the hub.
    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override;

    storage::MessageWindow* GetMessageWindow() override { return &window_; }
    storage::Database* GetCatalogueDatabase() override { return &database_; }

    // What the catalogue commands fill.
    void ClearCategoryCache() override { categoryCache_.clear(); }
    // A software's version rows for the version detection; an id of 0 or less is skipped,
    // a software already present keeps its rows. Counts one completion either way.
    void OnInstalledListReady(const SoftwareRecordList& rows, int softwareId) override;
    // The rows of one catalogue version, asked for with kSoftMgrLoadSoftverExpBySoftverId.
    void StoreVersionRules(const SoftwareRecordList& rows, int softverId) override;
    SoftwareExpList* SoftwareRules() override { return &softwareRules_; }
    SoftwareRecordList* VersionRules() override { return &versionRules_; }
    void InsertVersionToSoftware(int softverId, int softwareId) override;
    void InsertCategoryCount(int categoryId, int count) override;

    // Any thread: appends the stored rows of `softverId` to `rows`; false when none are
    // stored.
    bool FindLocalSoftware(int softverId, SoftwareRecordList& rows);
    // Any thread: asks the manager's window to load the rows of `softverId`.
    void PostMessageToMemberWindow(int softverId);

    // The completions of OnInstalledListReady since the detection last reset the count.
    static std::atomic<int>& InstalledListCompletions();

    std::vector<CategoryEntry>& CategoryCache() { return categoryCache_; }
    const std::map<int, int>& VersionToSoftware() const { return versionToSoftware_; }
    const std::map<int, int>& CategoryCounts() const { return categoryCounts_; }
    CLuaEventTable& InstalledEvents() { return installedEvents_; }
    CLuaEventTable& UpdateEvents() { return updateEvents_; }
    CLuaEventTable& DbUpdateEvents() { return dbUpdateEvents_; }
    CLuaEventTable& CategoryEvents() { return categoryEvents_; }
    const storage::CatalogueOpenResult& CatalogueOpen() const { return catalogueOpen_; }

  private:
    CSoftwareMgr();
    ~CSoftwareMgr();

    struct Holder;
    // The holder of the process-wide manager; its first use registers the exit step.
    static Holder* Instance();

    // Creates the command, prepares it and submits it; the command is freed when it is not
    // taken.
    template <class Command, class... Args>
    HRESULT Launch(Args... args);
    // The same with a result sink (null: nobody is told), its cookie and a priority.
    template <class Command, class... Args>
    HRESULT LaunchQuery(IUnknown* sink, DWORD cookie, std::optional<int> priority, Args... args);

    // Handlers of WM_USER+104 to +111: the kind's imported list written in one transaction.
    LRESULT OnUpdateSoftware() { return OnImportList(kSoftMgrUpdateSoftware); }
    LRESULT OnUpdateSoftwareFrequent() { return OnImportList(kSoftMgrUpdateSoftwareFrequent); }
    LRESULT OnUpdateSoftwareExpression() {
        return OnImportList(kSoftMgrUpdateSoftwareExpression);
    }
    LRESULT OnUpdateSoftverExpression() { return OnImportList(kSoftMgrUpdateSoftverExpression); }
    LRESULT OnUpdateSoftwareVersion() { return OnImportList(kSoftMgrUpdateSoftwareVersion); }
    LRESULT OnUpdateSoftallCategory() { return OnImportList(kSoftMgrUpdateSoftallCategory); }
    LRESULT OnUpdateMustInstallCategory() {
        return OnImportList(kSoftMgrUpdateMustInstallCategory);
    }
    LRESULT OnUpdateMustInstallSoftware() {
        return OnImportList(kSoftMgrUpdateMustInstallSoftware);
    }
    LRESULT OnImportList(UINT message);
    // WM_USER+112: a file with nothing to import, or one that could not be read.
    LRESULT OnImportFinished(WPARAM wParam, LPARAM lParam);
    // Starts the importer's worker for `path`, keeping the path in `member`.
    HRESULT StartImport(std::wstring& member, const std::wstring& path);
    // The stored path of a message's kind.
    const std::wstring& ImportPath(UINT message) const;

    LRESULT OnLoadSoftwareExpBySoftverId(WPARAM wParam, LPARAM lParam);
    LRESULT OnLoadSoftverExpBySoftwareId(WPARAM wParam);
    LRESULT OnQuerySoftwareInfoBySoftverId(WPARAM wParam);
    LRESULT OnQuerySoftwareWithVersion(WPARAM wParam);
    LRESULT OnLoadSoftverExpBySoftverId(WPARAM wParam);
    LRESULT OnTimer() { return 0; }

    std::atomic<ULONG> references_{0};

    SoftwareExpList softwareRules_;
    std::map<int, DetectionResultRecord> detectionResults_;
    SoftwareRecordList versionRules_;
    std::vector<int> pendingSoftverIds_;
    std::map<int, int> versionToSoftware_;
    std::vector<CategoryEntry> categoryCache_;
    std::map<int, int> categoryCounts_;
    // Guarded by listsLock_: filled here, drained by the version detection.
    std::map<int, SoftwareRecordList> installedLists_;
    std::vector<std::wstring> detectionTexts_;
    // Guarded by listsLock_: filled here, read by install workers.
    std::map<int, SoftwareRecordList> versionRows_;
    storage::MessageWindow window_{this};
    storage::CCatalogueDatabase database_;
    storage::CommandProcessorHub hub_{this};
    storage::CatalogueOpenResult catalogueOpen_;
    CLuaEventTable installedEvents_;
    CLuaEventTable updateEvents_;
    CLuaEventTable dbUpdateEvents_;
    CLuaEventTable categoryEvents_;
    // Made by Init with the window; its workers fill its lists and post to the window.
    std::unique_ptr<storage::CCatalogueImporter> importer_;
    OwnedHandle stopEvent_;
    std::wstring softwareFile_;
    std::wstring softallCategoryFile_;
    std::wstring mustInstallCategoryFile_;
    std::wstring mustInstallSoftwareFile_;
    std::wstring frequencyFile_;
    std::wstring softwareExpressionFile_;
    std::wstring softwareVersionFile_;
    std::wstring versionExpressionFile_;
    LONG updateValue_ = 0;
    zu::win32::multithread::critical_section listsLock_;
    storage::ConfigurationStore configuration_;
};
