// The download manager object `CTessary`: the one manager of the process, made through its
// class factory. It owns the task table and the scheduler of running and waiting tasks, the
// engine settings (reaching the engine only through engine-setting commands), the five
// kernel-level sink lists, the batch operation journal, the embedded category manager, the
// message window with its 500 ms tick, the command hub and the task database. Every slot runs
// on the user-interface thread that created it; only the hub's workers run elsewhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "download/core/base/event_firer.h"
#include "download/core/base/event_queue.h"
#include "download/core/base/managed_task.h"
#include "download/core/base/tessary_interfaces.h"
#include "download/core/base/tessary_internal.h"
#include "download/core/taskdb/command_hub.h"
#include "download/core/taskdb/task_database.h"
#include "download/core/tasks/files_being_deleted.h"
#include "download/core/views/batch_operation_journal.h"
#include "download/core/views/category_mgr.h"
#include "platform/com_ptr.h"
#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"
#include "storage/message_window.h"

namespace download {

// Property ids of PropertyChanged.
enum TessaryProperty : ULONG {
    kPropertyProductVersion = 0,
    kPropertyProductFlag = 1,
    kPropertyPartnerId = 2,
    kPropertyListenPort = 3,
    kPropertyCurrentLanguage = 7,
    kPropertyDownloadSpeedLimit = 9,
    kPropertyUploadSpeedLimit = 10,
    kPropertyStartedTaskLimit = 15,
    kPropertyBatchOperationJournal = 16,
};

class CTessary final : public ITessary,
                       private storage::ISoftwareMgrAccess,
                       private storage::MessageMap,
                       private ITessaryInternal {
  public:
    static constexpr UINT kTickMs = 500;
    static constexpr DWORD kFullPollMs = 10000;
    static constexpr std::uint64_t kNoTaskId = ~std::uint64_t{0};
    using TickSource = std::function<DWORD()>;

    // `outer` aggregates the object (it then answers IUnknown itself through the inner
    // unknown); null for a plain object.
    explicit CTessary(IUnknown* outer = nullptr);
    CTessary(const CTessary&) = delete;
    CTessary& operator=(const CTessary&) = delete;

    // The non-delegating IUnknown (what an aggregating outer object holds).
    IUnknown* InnerUnknown() { return &inner_; }

    // IUnknown, delegated to the controlling unknown.
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // ITessary. Initialize answers kTaskDbRenewed (a success) when a damaged task database was
    // kept aside and a new one started, and kTaskDbReadOnly (a success) when the task database
    // cannot be written (its tasks load; committing a new one fails); kTaskDbInUse when
    // another manager holds the task file past the busy wait; and the failure that kept the
    // task file from being read (E_ACCESSDENIED for a right refused on it, its folder or its
    // journal), the file left as it is. Uninitialize answers the
    // failure of writes that could not reach the file during the session.
    STDMETHODIMP Initialize(const wchar_t* storagePath, LONG ignored) override;
    STDMETHODIMP Uninitialize(LONG ignored) override;
    STDMETHODIMP InitializeDownloadInterface() override;
    STDMETHODIMP LoadTask(IUnknown* sink, ULONG cookie) override;
    STDMETHODIMP GetNetworkSettingAndStatusHelper(IUnknown** out) override;
    STDMETHODIMP GetStoragePath(BSTR* out) override;
    STDMETHODIMP Refresh() override { return E_NOTIMPL; }
    STDMETHODIMP AttachEvent(IUnknown* sink) override;
    STDMETHODIMP DetachEvent(IUnknown* sink) override;
    STDMETHODIMP SetProductVersion(const wchar_t* version) override;
    STDMETHODIMP GetProductVersion(BSTR* out) override;
    STDMETHODIMP SetProductFlag(ULONG flag) override;
    STDMETHODIMP GetProductFlag(ULONG* out) override;
    STDMETHODIMP SetListenPort(USHORT first, USHORT second) override;
    STDMETHODIMP GetListenPort(USHORT* first, USHORT* second) override;
    STDMETHODIMP SetCurrentLanguage(const wchar_t* language) override;
    STDMETHODIMP GetCurrentLanguage(BSTR* out) override;
    STDMETHODIMP SetUploadSpeedLimit(LONG a, LONG b) override;
    STDMETHODIMP GetUploadSpeedLimit(LONG* a, LONG* b) override;
    STDMETHODIMP SetDownloadSpeedLimit(ULONG bytesPerSecond) override;
    STDMETHODIMP GetDownloadSpeedLimit(ULONG* out) override;
    STDMETHODIMP SetPartnerId(const wchar_t* id) override;
    STDMETHODIMP GetPartnerId(BSTR* out) override;
    STDMETHODIMP SetPluginId(const wchar_t* id) override;
    STDMETHODIMP GetPluginId(BSTR* out) override;
    STDMETHODIMP GetPeerId(char* buffer) override;
    STDMETHODIMP GetGlobalDownloadSpeed(ULONG* out) override;
    STDMETHODIMP GetGlobalUploadSpeed(ULONG* /*out*/) override { return E_NOTIMPL; }
    STDMETHODIMP SetStartedTaskLimit(ULONG limit) override;
    STDMETHODIMP GetStartedTaskLimit(ULONG* out) override;
    STDMETHODIMP SetStartLastTernimatedDownloadingTask(BOOL flag) override;
    STDMETHODIMP IsGaldrenPrivateUrl(const wchar_t* url) override;
    STDMETHODIMP ParseGaldrenPrivateUrl(const wchar_t* url, BSTR* out) override;
    STDMETHODIMP CreateUrlInfoSetting(IUrlInfoSetting** out) override;
    STDMETHODIMP ParseUrl(const wchar_t* url, IUrlInfo** out) override;
    STDMETHODIMP MakeUrl(IUrlInfo* info, BSTR* out) override;
    STDMETHODIMP IsSchemaSupported(const wchar_t* url) override;
    STDMETHODIMP ParseFileNameFromUrlPath(const wchar_t* url, BSTR* out) override;
    STDMETHODIMP CreateP2spTask(const wchar_t* url, const wchar_t* referenceUrl,
                                const wchar_t* savePath, const wchar_t* name,
                                const wchar_t* description, const wchar_t* extra, BOOL flag1,
                                LONG value1, BOOL flag2, void* data1, void* data2, LONG value2,
                                LONG value3, IP2spTask** out) override;
    STDMETHODIMP DestroyTask(ITask* task, LONG flag) override;
    STDMETHODIMP FindTask(ULONG type, const wchar_t* url, const wchar_t* referenceUrl, LONG ignored,
                          IP2spTask** out) override;
    STDMETHODIMP GetTaskFromId(ULONG idLow, ULONG idHigh, ITask** out) override;
    STDMETHODIMP EnumTask(ULONG kind, IEnumTask** out) override;
    STDMETHODIMP CreateStorageTransaction(IStorageTransaction** out) override;
    STDMETHODIMP ImportDownloadedTask(const wchar_t* url, const wchar_t* referenceUrl,
                                      const wchar_t* savePath, const wchar_t* name,
                                      const wchar_t* description, LONG categoryId,
                                      LONGLONG resourceSize) override;
    STDMETHODIMP CreateProxyInfoSetting(IProxyInfoSetting** out) override;
    STDMETHODIMP GetCategoryMgr(ICategoryMgr** out) override;
    STDMETHODIMP StartBatchOperationJournal() override;
    STDMETHODIMP IsBatchOperationJournalStarted() override;
    STDMETHODIMP EndBatchOperationJournal() override;
    CCategoryMgr* STDMETHODCALLTYPE GetCategoryMgrObject() override { return &categoryMgr_; }

    // The manager's one event queue: while a hold of it is open, the events of the manager,
    // its tasks, categories and views wait and the outermost hold's end tells them in order.
    EventQueue& Events() { return events_; }
    // Holds the queue for the length of a step that fires and goes on, so a handler finds the
    // manager, the task and the tree as they are once it is done. A null manager holds nothing.
    class EventHold {
      public:
        explicit EventHold(CTessary* manager)
            : hold_(manager != nullptr ? &manager->events_ : nullptr) {}

      private:
        EventQueue::Hold hold_;
    };
    bool HoldingEvents() const { return events_.Holding(); }
    // Queues `event` for the end of the outermost hold (the caller checked HoldingEvents).
    void QueueEvent(std::function<void()> event) { events_.Queue(std::move(event)); }

    // Internal operations of the tasks and the task loading.
    // Enters `task` in the table unless a live task of its id is there: one object per task id
    // in a session. Returns the table's task of that id (the live one when there was one).
    platform::com_ptr<IManagedTask> AddTask(IManagedTask* task);
    // The ids of the table's tasks, in order.
    std::vector<std::uint64_t> TaskIds();
    // Enters the waiting list (status StartWaiting) unless it is there.
    void EnqueueWaiting(IManagedTask* task);
    // Enters the running list unless it is there; a foreground task counts.
    void AddRunning(IManagedTask* task);
    bool RemoveWaiting(IManagedTask* task);
    bool RemoveRunning(IManagedTask* task);
    bool IsRunning(IManagedTask* task) const;
    // Whether a task of the table other than `self` claims the partial file at `path`.
    // A stored, unfinished task's row (not loaded as a task yet) claims its partial file too.
    bool OtherTaskClaimsFile(const IManagedTask* self, const std::wstring& path);
    // A session's start: the partial files each stored unfinished task's row names (its name
    // and the places a pending new name left its files at), in one spelling, by task id; a
    // task of the table answers for itself instead.
    void ClaimForStoredTasks(std::map<std::int64_t, std::vector<std::wstring>> claims);
    // Whether a task other than `self` has an engine task that may be writing at `path`.
    bool OtherTaskMayWriteFile(const IManagedTask* self, const std::wstring& path);
    // The finished files a delete is on its way to remove (announced by the delete's command).
    const std::shared_ptr<FilesBeingDeleted>& DeletesUnderWay() const { return deletesUnderWay_; }
    std::uint64_t NextTaskId();
    std::uint64_t NextTimeStamp();
    void CollectTasksOfCategory(std::int32_t categoryId,
                                std::vector<platform::com_ptr<IManagedTask>>& out) override;
    // The first call asks the category manager for its refresh; later calls do nothing.
    void RefreshCategoriesOnce();

    // The 500 ms tick: polls the running tasks, sums their speed, starts waiting tasks up
    // to the limit and lets the categories refresh.
    void Tick();
    // The process exits without Uninitialize: an open batch is ended and the task database's
    // queued and kept writes are run and the session closed, with no event fired. `whole`:
    // the process's libraries are all still there (its exit steps run), so the running tasks'
    // progress is saved and the engine stopped too; otherwise the engine is given nothing.
    void CloseAtExit(bool whole);
    // Writes the running tasks' last polled sizes to their rows.
    void SaveRunningProgress();

    // Firers of the task-level events.
    CTaskEventFirer& TaskFirer() { return taskFirer_; }
    CTaskStatusDetailEventFirer& TaskStatusDetailFirer() { return taskStatusDetailFirer_; }
    CP2spTaskEventFirer& P2spTaskFirer() { return p2spTaskFirer_; }
    CP2spTaskStatusDetailEventFirer& P2spTaskStatusDetailFirer() {
        return p2spTaskStatusDetailFirer_;
    }

    BatchOperationJournal& Journal() { return journal_; }
    CommandHub& Hub() { return hub_; }
    // An engine command that needs the engine started: submitted at once when its start was
    // asked for, else kept until InitializeDownloadInterface asks for it.
    void SubmitOnceEngineStarts(std::unique_ptr<EngineCommand> command);
    TaskDatabase& Database() { return database_; }
    storage::MessageWindow* Window() { return window_.get(); }
    bool IsInitialized() const { return initialized_; }
    // A session is open and not closing: what makes objects of a session, or tells its
    // state, answers E_FAIL otherwise.
    bool SessionOpen() const { return initialized_ && !closing_; }
    // The program's end: closes the session, and from then on (a handler of that close
    // included) Initialize answers E_FAIL, so no session is left open behind it.
    HRESULT CloseForGood() {
        endedForGood_ = true;
        return Uninitialize(0);
    }
    // The session's number (a new one at each Initialize and at each close's end), and
    // whether `session` is open and not closing: what a load of it reads is still applied.
    std::uint64_t Session() const { return events_.Session(); }
    bool IsSessionOpen(std::uint64_t session) const {
        return initialized_ && events_.IsSessionOpen(session);
    }
    ULONG RunningCount() const { return runningCount_; }
    ULONG StartedTaskLimit() const { return startedTaskLimit_; }
    // A running task moved between foreground and background changes the count.
    void CountForeground(bool counted) {
        if (counted) {
            ++runningCount_;
        } else if (runningCount_ > 0) {
            --runningCount_;
        }
    }
    UINT_PTR TimerId() const { return timerId_; }
    bool StartLastTerminatedDownloadingTask() const { return startLastTerminated_; }
    bool CategoriesRefreshed() const { return categoryRefreshed_; }
    // Tick counter of the tick and the journal (GetTickCount by default).
    void SetTickSource(TickSource ticks);
    // Takes the loaded task rows whole in place of the manager's own load (which makes each
    // row a task as it is read).
    void SetTaskRowHandler(
        std::function<bool(const storage::RecordSet&, ILoadTaskEvent*, ULONG)> handler) {
        taskRows_ = std::move(handler);
    }

    // The process's own file version as "a.b.c.d", computed once.
    static const std::wstring& HostVersionText();

  private:
    // What an aggregating object holds: the real reference count and QueryInterface.
    struct Inner final : IUnknown {
        explicit Inner(CTessary* owner) : self(owner) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
        STDMETHODIMP_(ULONG) AddRef() override;
        STDMETHODIMP_(ULONG) Release() override;
        CTessary* self;
        std::atomic<ULONG> references{0};
    };

    ~CTessary();

    // storage::ISoftwareMgrAccess.
    storage::MessageWindow* GetMessageWindow() override { return window_.get(); }
    storage::Database* GetCatalogueDatabase() override { return &database_; }
    // storage::MessageMap.
    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override;
    // ITessaryInternal.
    CommandHub* GetCommandHub() override { return &hub_; }
    platform::com_ptr<IManagedTask> FindManagedTask(std::uint64_t id) override;
    BatchOperationJournal* GetBatchOperationJournal() override { return &journal_; }
    const wchar_t* GetCurrentUserName() override { return nullptr; }
    const std::string& GetCurrentAccountPassword() override;

    // Ends the session's tasks: every task of the table forgets the manager (its later calls
    // fail, the engine's later answers about it are not applied) and the table, the running and
    // waiting lists and the counts are emptied, so that the next Initialize starts as the first.
    void EndSessionTasks();
    // Undoes what Initialize opened: hub, database, window, SQLite binding. The writes the
    // database still keeps back run once more once the hub has stopped: the failure that
    // keeps them when some are lost (traced), S_OK otherwise.
    HRESULT CloseSession();
    // The first step of both closes (Uninitialize and the exit hook): a batch journal still
    // open is ended, its writes committed; its events are delivered with `deliverEvents`.
    void EndOpenBatch(bool deliverEvents);
    // On the tick: while the database keeps writes back, one retry of them at a time.
    void RetryKeptWrites();
    // Seeds from the largest value of `statement` when `table` exists; none otherwise.
    bool QueryLargestId(const wchar_t* table, std::uint32_t statement, std::int64_t& value);
    void SeedNextTaskId(std::uint64_t seed);
    HRESULT Submit(std::unique_ptr<storage::Command> command);
    // The manager's own events pass the one queue like every other (tagged with the session).
    void FirePropertyChanged(ULONG property) {
        QueueEvent([this, property] { tessaryFirer_.FireTessaryPropertyChanged(this, property); });
    }
    // Tries to start `task` for the scheduler; true when it accepted.
    bool StartWaitingTask(const platform::com_ptr<IManagedTask>& task);
    platform::com_ptr<IManagedTask> FindInTable(std::uint64_t id);
    std::vector<platform::com_ptr<IManagedTask>> TasksInIdOrder();

    Inner inner_;
    IUnknown* outer_;

    // Declared first, released last.
    CTessaryEventFirer tessaryFirer_;
    CTaskEventFirer taskFirer_;
    CTaskStatusDetailEventFirer taskStatusDetailFirer_;
    CP2spTaskEventFirer p2spTaskFirer_;
    CP2spTaskStatusDetailEventFirer p2spTaskStatusDetailFirer_;

    std::unique_ptr<storage::MessageWindow> window_;
    TaskDatabase database_;
    // Held from Initialize to the session's close: no other manager writes the task file.
    TaskFileLock fileLock_;
    CommandHub hub_;
    const std::shared_ptr<FilesBeingDeleted> deletesUnderWay_ =
        std::make_shared<FilesBeingDeleted>();
    // Declared before what queues in it, released after.
    EventQueue events_;
    CCategoryMgr categoryMgr_;
    std::uint64_t lastTimeStamp_ = 0;
    std::wstring storagePath_;
    std::uint64_t nextTaskId_ = kNoTaskId;
    bool engineStartAsked_ = false;
    std::vector<std::unique_ptr<EngineCommand>> afterEngineStart_;
    platform::critical_section_object taskTableLock_;
    std::map<std::uint64_t, platform::com_ptr<IManagedTask>> taskTable_ GUARDED_BY(taskTableLock_);
    std::map<std::int64_t, std::vector<std::wstring>> storedClaims_ GUARDED_BY(taskTableLock_);
    std::list<platform::com_ptr<IManagedTask>> running_;
    std::list<platform::com_ptr<IManagedTask>> waiting_;
    BatchOperationJournal journal_;
    std::wstring productVersion_;
    std::wstring partnerId_;
    std::wstring pluginId_;
    ULONG productFlag_ = 0;
    USHORT listenPorts_[2] = {0, 0};
    std::wstring currentLanguage_;
    UINT_PTR timerId_ = 0;
    bool initialized_ = false;
    bool categoryRefreshed_ = false;
    bool keptWritesRetrying_ = false;
    DWORD lastFullPoll_ = 0;
    ULONG globalDownloadSpeed_ = 0;
    ULONG runningCount_ = 0;
    ULONG startedTaskLimit_ = 5;
    LONG uploadSpeedLimit_[2] = {-1, 0x100000};
    ULONG downloadSpeedLimit_ = 0;
    bool startLastTerminated_ = false;
    TickSource ticks_;
    // Uninitialize is under way (a handler of its events calling it again finds it so).
    bool closing_ = false;
    bool endedForGood_ = false;
    std::function<bool(const storage::RecordSet&, ILoadTaskEvent*, ULONG)> taskRows_;
};

// The class factory of CTessary: refuses an outer object unless IUnknown is asked for
// (CLASS_E_NOAGGREGATION).
HRESULT GetTessaryClassObject(REFCLSID clsid, REFIID riid, void** out);
// Objects alive and server locks held; 0 when the library may be unloaded.
LONG TessaryModuleLockCount();

}  // namespace download
