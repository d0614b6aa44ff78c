// `CSoftwareMgr`, the process-wide catalogue data manager: it owns the catalogue database,
// the command processors that run catalogue statements on their worker, the hidden message
// window on which results and requests arrive, the stores that catalogue commands fill and
// the Lua event tables of its events. Created and started by the first GetInstance, stopped
// by its exit step. Everything runs on the user-interface thread except the import workers
// and the serial processor's worker, which reach it by posting to its window; install
// workers read the version rows through FindLocalSoftware and post requests for them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "luabridge/lua_event_table.h"
#include "platform/com_object.h"
#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"
#include "platform/unique_handle.h"
#include "softmgr/catalogue_records.h"
#include "softmgr/software_mgr_interface.h"
#include "storage/catalogue_database.h"
#include "storage/catalogue_result_sink.h"
#include "storage/command_processor_hub.h"
#include "storage/import/catalogue_import.h"
#include "storage/message_window.h"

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
// Posted to itself by UpdateDB when a file starts no import: its end event follows.
inline constexpr UINT kSoftMgrImportRefused = WM_USER + 115;

// What the queries answer while the catalogue file cannot be read (damaged, or not a catalogue).
inline constexpr HRESULT kCatalogueUnreadable = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
// The end event's code for an UpdateDB of a file name that is no catalogue file.
inline constexpr HRESULT kUnknownImportFile = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);

// The waits of the detection of catalogue software, in milliseconds.
struct DetectionTimings {
    DWORD scanStepMs = 2;     // full scan: stop check before each software
    DWORD pollMs = 5;         // version detection: stop check of each round
    DWORD idleMs = 20;        // version detection: nothing to take, or not finished yet
    DWORD afterItemMs = 80;   // version detection: after each software it took
    DWORD stopWaitMs = 1000;  // stop: how long a detection thread is given before the join
};

// The eighteen values of one "SoftwareInstalledLoad", in the order Lua receives them.
struct InstalledSoftwareEvent {
    int first = 0;
    int versionMatched = 0;  // 1: a catalogue version matched; 0: only the software
    int softverId = 0;
    int softwareId = 0;
    std::wstring name;
    std::wstring version;
    std::wstring versionInfo;
    std::wstring summary;
    int sizeLow = 0;  // the catalogue size's low 32 bits
    double score = 0.0;
    std::wstring logoUrl;
    std::wstring categoryName;
    std::wstring uninstallCommand;
    std::wstring installDate;
    std::wstring keyPath;
    std::wstring updateTime;
    int property = 0;
    int systems = 0;
};

class CSoftwareMgr final : public storage::MessageMap,
                           public storage::ISoftwareMgrAccess,
                           public platform::com_object<ISoftwareMgr>,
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
    // The detection's slots (software_detection.cpp).
    STDMETHODIMP LoadSoftwareExpBySoftverId() override;
    STDMETHODIMP LoadSoftwareExp() override;
    STDMETHODIMP LoadSoftwareVerExp() override;
    STDMETHODIMP LoadSoftverIdToSoftwareId() override;
    STDMETHODIMP CheckSoftwareInstalledBySoftverID(LONG softverId, IUnknown* sink,
                                                   DWORD cookie) override;
    STDMETHODIMP CheckSoftwareInstalledBySoftwareID(LONG softwareId, IUnknown* sink,
                                                    DWORD cookie) override;

    // Detection of catalogue software (software_detection.cpp). The group rule: rows sorted
    // by group, groups tried in ascending order, a group holds when each of its rows holds.
    //
    // Any thread (install workers): 1 when a group of the version's rows holds, reading the
    // registry when `readRegistry` is 1; the version id is then kept as pending and
    // WM_USER+100 asks for its software's rules.
    int CheckVersionInstalled(int softverId, std::vector<SoftwareRecord> rows, int readRegistry);
    // Any thread: the same check without telling anyone (0 for no rows).
    int VersionRowsHold(const std::vector<SoftwareRecord>& rows, int readRegistry);
    // UI thread: the software's rules after WM_USER+100; when a group holds, its match becomes
    // the software's detection result and WM_USER+102 asks for the version's information.
    void CheckSoftwareRulesForVersion(int softverId, std::vector<Kelvane::tagSoftwareExp> rules,
                                      int readRegistry);
    // Any thread: 1 when a group of the rules holds; stores and posts nothing.
    int IsSoftwareInstalled(const std::vector<Kelvane::tagSoftwareExp>& rules);
    // The full scan's thread: each software of the loaded rules in ascending id order, with
    // uninstall-entry rules claiming their entry; every software found gets WM_USER+101.
    void ScanAllSoftware();
    // The version detection's thread: takes the software whose version rows arrived, one at
    // a time, and posts WM_USER+103 once the pass is complete.
    void DetectThreadProc();
    // One software's versions, lowest id first: the first whose rows all hold gets
    // WM_USER+102, none of them WM_USER+113.
    void DetectVersionList(int softwareId, std::vector<SoftwareRecord> rows);
    // UI thread: the information of an installed version (statement 15) raises
    // "SoftwareInstalledLoad" with the version matched.
    void OnSoftwareInfoBySoftverIdResult(int found, int softverId, int softwareId,
                                         std::wstring name, std::wstring version,
                                         std::wstring versionInfo, std::wstring summary,
                                         long long size, double score, std::wstring logoUrl,
                                         int categoryId, std::wstring updateTime, int property,
                                         int systems);
    // UI thread: a software that holds with none of its versions (statement 41) raises
    // "SoftwareInstalledLoad" with the installed version read from its version source.
    void OnSoftwareWithVersionResult(int softverId, int softwareId, std::wstring name,
                                     int categoryId, std::wstring versionType,
                                     std::wstring versionPath, std::wstring versionKey,
                                     std::wstring versionExtract, std::wstring versionFormat,
                                     std::wstring versionVerb, std::wstring summary,
                                     std::wstring logoUrl, double score, int priority);
    // UI thread: calls the functions attached to "SoftwareInstalledLoad", in attach order.
    int FireInstalledSoftware(const InstalledSoftwareEvent& record);
    // Tests and benchmarks: the detection's waits (the defaults are the designed values).
    void SetDetectionTimings(const DetectionTimings& timings) { timings_ = timings; }
    // Copies of the detection state, for tests.
    std::map<int, DetectionResultRecord> DetectionResults();
    std::vector<int> PendingSoftverIds();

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
    // Raises "DBUpdateEndCallback" with (first, value, file name, rows): first is 0 for a
    // written update, else the failure code; rows is how many rows of the file were written
    // (0 for a file whose rows were all dropped, and for every failure).
    void NotifySoftwareInfo(HRESULT first, LONG value, const std::wstring& fileName,
                            std::size_t rows);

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
    void OnVersionToSoftwareRead(HRESULT hr) override;
    // Any thread: the software of a catalogue version, once the catalogue's version map was
    // read: 0 for a version the catalogue lacks, or when the read failed; none before.
    std::optional<int> ProgramOfVersion(int softverId);
    // UI thread: reads the catalogue's version map unless it was read; `read` is called on this
    // thread once it was (or its read failed). False when it cannot be read now: `read` is
    // then never called.
    bool AwaitVersionPrograms(std::function<void()> read);
    void InsertCategoryCount(int categoryId, int count) override;
    void OnSoftwareRulesForVersion(const SoftwareExpList& rules, int softverId,
                                   int readRegistry) override;
    int EvaluateSoftwareRules(const SoftwareExpList& rules, int softwareId) override;
    int EvaluateVersionRules(const SoftwareRecordList& rows, int softverId) override;
    void RegisterCommandSinks(int found, const storage::SoftwareInfoRow& row) override;
    void RegisterCommandSinksWithVersion(const storage::SoftwareWithVersionRow& row) override;
    // The load of every rule completed: the full scan starts, then the version detection.
    void StartWorkerThreads() override;
    // The load of every version rule completed: nothing to start (one pass per
    // LoadSoftwareExp).
    void StartDetectThread() override {}
    // A failed load of version rows (12), version information (15) or top version (41)
    // still counts for the detection; a failed rule load (17) starts nothing.
    void OnCatalogueCommandFailed(std::uint32_t statementId, HRESULT hr) override;

    // Any thread: appends the stored rows of `softverId` to `rows`; false when none are
    // stored.
    bool FindLocalSoftware(int softverId, SoftwareRecordList& rows);
    // Any thread: asks the manager's window to load the rows of `softverId`.
    void PostMessageToMemberWindow(int softverId);

    // The completions of OnInstalledListReady since the detection last reset the count.
    static std::atomic<int>& InstalledListCompletions();

    std::vector<CategoryEntry>& CategoryCache() { return categoryCache_; }
    std::map<int, int> VersionToSoftware();
    const std::map<int, int>& CategoryCounts() const { return categoryCounts_; }
    CLuaEventTable& InstalledEvents() { return installedEvents_; }
    CLuaEventTable& UpdateEvents() { return updateEvents_; }
    CLuaEventTable& DbUpdateEvents() { return dbUpdateEvents_; }
    CLuaEventTable& CategoryEvents() { return categoryEvents_; }
    const storage::CatalogueOpenResult& CatalogueOpen() const { return catalogueOpen_; }
    // S_OK once Init opened the catalogue; else what every query answers at once: why the
    // file cannot be read (storage::StorageFailure: not a catalogue, damaged, locked
    // elsewhere, ...), storage::kCatalogueNotBuilt for one never built (until an update
    // writes into it), E_UNEXPECTED before that step.
    HRESULT CatalogueState() const { return catalogueState_; }
    // What a query or update meets now: CatalogueState, after opening the catalogue again
    // when the last open met a lock held elsewhere or a file still being written, or another
    // file (or none) stands at its path since (a build, a copy, a restore), without waiting;
    // a catalogue not built lets the command go on to its batch, which opens the file again,
    // once something changed at its path.
    HRESULT UsableCatalogue();

  private:
    CSoftwareMgr();
    ~CSoftwareMgr() override;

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
    // Submits a query's command: the hub's result, E_UNEXPECTED when no queue took it.
    HRESULT SubmitQuery(std::unique_ptr<storage::Command>& command);
    // Opens Software.dat in the data folder and sets catalogueState_; false when it cannot
    // be read now.
    bool OpenCatalogueFile(bool waitForLock = true);

    // Handlers of WM_USER+104 to +111: the kind's imported list written in one transaction.
    LRESULT OnUpdateSoftware() { return OnImportList(kSoftMgrUpdateSoftware); }
    LRESULT OnUpdateSoftwareFrequent() { return OnImportList(kSoftMgrUpdateSoftwareFrequent); }
    LRESULT OnUpdateSoftwareExpression() { return OnImportList(kSoftMgrUpdateSoftwareExpression); }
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
    // kSoftMgrImportRefused: the end event of the oldest refused file.
    LRESULT OnImportRefused();
    // Starts the importer's worker for `path`, keeping the path in `member`.
    HRESULT StartImport(std::wstring& member, const std::wstring& path);
    // The stored path of a message's kind.
    const std::wstring& ImportPath(UINT message) const;

    LRESULT OnLoadSoftwareExpBySoftverId(WPARAM wParam, LPARAM lParam);
    LRESULT OnLoadSoftverExpBySoftwareId(WPARAM wParam, LPARAM lParam);
    LRESULT OnQuerySoftwareInfoBySoftverId(WPARAM wParam, LPARAM lParam);
    LRESULT OnQuerySoftwareWithVersion(WPARAM wParam, LPARAM lParam);
    LRESULT OnLoadSoftverExpBySoftverId(WPARAM wParam);
    LRESULT OnTimer() { return 0; }
    // WM_USER+103: the programs no catalogue rule matched go to
    // "SoftwareInstalledLoadComplete". lParam is the detection pass that posted it.
    LRESULT OnQuerySoftwareInfo(LPARAM lParam);

    // Signals the detection threads of the running pass and joins them.
    void StopDetection();
    // The tag a detection request message carries: its pass, 0 when it came from elsewhere;
    // -1 for a message of an earlier pass, which is dropped.
    int PassOfMessage(LPARAM lParam) const;
    // Counts one handled result (statements 15, 41) or delivered list (12) of `tag`'s pass.
    void CountHandled(int tag);
    void CountDelivered(int tag);
    // Keeps the first failure of a query of `tag`'s pass: the pass ends with it.
    void NoteQueryFailure(int tag, HRESULT hr);
    // Pops the tag of the oldest launch of a kind (commands complete in launch order).
    // An empty list (a direct call) gives the running pass.
    int PopTag(std::deque<int>& tags) const;
    // The category cache's name of `categoryId`, empty when none.
    std::wstring CategoryName(int categoryId) const;
    static DWORD WINAPI ScanThreadStart(LPVOID self);
    static DWORD WINAPI DetectThreadStart(LPVOID self);

    SoftwareExpList softwareRules_ GUARDED_BY(listsLock_);
    std::map<int, DetectionResultRecord> detectionResults_ GUARDED_BY(listsLock_);
    SoftwareRecordList versionRules_ GUARDED_BY(listsLock_);
    std::vector<int> pendingSoftverIds_ GUARDED_BY(listsLock_);
    std::map<int, int> versionToSoftware_ GUARDED_BY(listsLock_);
    // The catalogue's own version map (the detection's passes leave it alone), whether it was
    // read, and who waits for it.
    std::map<int, int> catalogueVersions_ GUARDED_BY(listsLock_);
    enum class MapRead { kNotRead, kReading, kRead };
    MapRead versionMapRead_ GUARDED_BY(listsLock_) = MapRead::kNotRead;
    std::vector<std::function<void()>> versionMapWaiters_ GUARDED_BY(listsLock_);
    std::vector<CategoryEntry> categoryCache_;
    std::map<int, int> categoryCounts_;
    // Filled here, drained by the version detection.
    std::map<int, SoftwareRecordList> installedLists_ GUARDED_BY(listsLock_);
    std::vector<std::wstring> detectionTexts_ GUARDED_BY(listsLock_);
    // Filled here, read by install workers.
    std::map<int, SoftwareRecordList> versionRows_ GUARDED_BY(listsLock_);
    storage::MessageWindow window_{this};
    storage::CCatalogueDatabase database_;
    storage::CommandProcessorHub hub_{this};
    storage::CatalogueOpenResult catalogueOpen_;
    // The folders the catalogue was opened from (Init), for an open tried again.
    std::wstring dataDir_;
    std::wstring profilesDir_;
    HRESULT catalogueState_ = E_UNEXPECTED;
    // What stood at the catalogue's path when the catalogue was last judged unusable.
    storage::CatalogueFileStamp judged_;
    // Files UpdateDB started nothing for, with their failure codes, until their end events.
    std::deque<std::pair<std::wstring, HRESULT>> refusedImports_;
    CLuaEventTable installedEvents_;
    CLuaEventTable updateEvents_;
    CLuaEventTable dbUpdateEvents_;
    CLuaEventTable categoryEvents_;
    // Made by Init with the window; its workers fill its lists and post to the window.
    std::unique_ptr<storage::CCatalogueImporter> importer_;
    // One writer per kind of import file, kept while its file is written a slice per message.
    std::array<std::unique_ptr<storage::ICatalogueImportWriter>, storage::kImportKindCount>
        importWriters_;
    platform::unique_handle stopEvent_;
    std::wstring softwareFile_;
    std::wstring softallCategoryFile_;
    std::wstring mustInstallCategoryFile_;
    std::wstring mustInstallSoftwareFile_;
    std::wstring frequencyFile_;
    std::wstring softwareExpressionFile_;
    std::wstring softwareVersionFile_;
    std::wstring versionExpressionFile_;
    LONG updateValue_ = 0;
    // Guards the stores the detection threads share with the user-interface thread: the
    // rules, the results, the software lists, the version ids and the version map.
    platform::critical_section_object listsLock_;

    // The detection of catalogue software. A pass runs from StartWorkerThreads to its
    // WM_USER+103; LoadSoftwareExp stops and joins the previous one first.
    DetectionTimings timings_;
    platform::unique_handle detectStop_;
    platform::unique_handle scanThread_;
    platform::unique_handle detectThread_;
    std::atomic<int> pass_{0};
    // Loads of every rule that have not completed; only the last one starts a pass.
    int pendingRuleLoads_ = 0;
    // Software the full scan found (guarded by listsLock_), and the detection's counters.
    int passFound_ = 0;
    bool scanDone_ = false;
    std::atomic<int> taken_{0};
    std::atomic<int> handled_{0};
    int outstandingVersionIds_ = 0;
    bool installedListDelivered_ = false;
    // The first failure of a catalogue query of the running pass (S_OK while none failed);
    // the pass then ends with it in place of the count of unknown programs.
    HRESULT passFailure_ = S_OK;
    // Tags of the launched version-row (12), information (15) and top-version (41) loads.
    std::deque<int> listTags_;
    std::deque<int> infoTags_;
    std::deque<int> versionTags_;
    storage::ConfigurationStore configuration_;
};
