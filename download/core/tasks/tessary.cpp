#include "download/core/tasks/tessary.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "download/core/base/enumerators.h"
#include "download/core/engine/engine_api.h"
#include "download/core/engine/engine_commands.h"
#include "download/core/taskdb/sqlite_api.h"
#include "download/core/taskdb/task_db_builders.h"
#include "download/core/taskdb/task_db_command.h"
#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/proxy_info.h"
#include "download/core/tasks/storage_transaction.h"
#include "download/core/tasks/task_load.h"
#include "download/core/tasks/text_utilities.h"
#include "platform/process.h"
#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"
#include "platform/win32.h"
#include "storage/sqlite_text.h"
#include "utility/version_utility.h"

namespace download {

namespace {

std::atomic<LONG> g_moduleLocks{0};

// The managers initialised in this process. A process that ends without the host's
// Uninitialize (Lua's os.exit, a return from the program's entry) closes each one's task
// database then, so that the writes it answered for reach the file. This runs first as one of
// the process's exit steps, while the engine and every library are still whole, and stops the
// engine as Uninitialize does; failing that (exit() called directly), at exit, after the
// handlers registered later than this one ran, and then gives the engine nothing. No event is
// fired either way.
platform::critical_section_object g_liveLock;
std::vector<CTessary*> g_live GUARDED_BY(g_liveLock);

void CloseLive(bool whole) {
    for (;;) {
        CTessary* manager = nullptr;
        {
            platform::object_lock hold(g_liveLock);
            if (g_live.empty()) {
                return;
            }
            manager = g_live.back();
            g_live.pop_back();
        }
        manager->CloseAtExit(whole);
    }
}

void CloseLiveBeforeExit() {
    CloseLive(true);
}

void CloseLiveAtExit() {
    CloseLive(false);
}

// Registers the exit hooks once, after the first initialisation made what they use.
void AddLive(CTessary* manager) {
    static std::once_flag hooked;
    std::call_once(hooked, [] {
        platform::AddExitStep(&CloseLiveBeforeExit);
        std::atexit(&CloseLiveAtExit);
    });
    platform::object_lock hold(g_liveLock);
    g_live.push_back(manager);
}

void RemoveLive(CTessary* manager) {
    platform::object_lock hold(g_liveLock);
    g_live.erase(std::remove(g_live.begin(), g_live.end(), manager), g_live.end());
}

constexpr std::uint32_t kLargestTaskIdStatement = 39;
constexpr std::uint32_t kLargestCategoryIdStatement = 40;
constexpr std::uint32_t kLargestViewIdStatement = 41;
constexpr int kSqliteRow = 100;
// A scalar of the first row, through the run-time binding; false when there is no row.
bool QueryInt64(sqlite3* handle, const std::wstring& sql, std::int64_t& value, bool& isNull) {
    SqliteApi& api = SqliteApi::Instance();
    const std::u16string text = storage::ToUtf16(sql);
    sqlite3_stmt* statement = nullptr;
    if (api.prepare16_v2(handle, text.c_str(), -1, &statement, nullptr) != 0) {
        if (statement != nullptr) {
            api.finalize(statement);
        }
        return false;
    }
    const bool row = api.step(statement) == kSqliteRow;
    if (row) {
        isNull = api.column_type(statement, 0) == 5;
        value = api.column_int64(statement, 0);
    }
    api.finalize(statement);
    return row;
}

}  // namespace

// COM shell

STDMETHODIMP CTessary::Inner::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (riid == IID_IUnknown) {
        *object = static_cast<IUnknown*>(this);
    } else if (riid == IID_ITessary) {
        *object = static_cast<ITessary*>(self);
    } else {
        return E_NOINTERFACE;
    }
    static_cast<IUnknown*>(*object)->AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CTessary::Inner::AddRef() {
    return references.fetch_add(1, std::memory_order_relaxed) + 1;
}

STDMETHODIMP_(ULONG) CTessary::Inner::Release() {
    const ULONG left = references.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        delete self;
    }
    return left;
}

CTessary::CTessary(IUnknown* outer)
    : inner_(this),
      outer_(outer != nullptr ? outer : &inner_),
      hub_(this),
      categoryMgr_(this, events_),
      ticks_([] { return GetTickCount(); }) {
    ++g_moduleLocks;
    journal_.SetTransactionFactory([this](IStorageTransaction** out) {
        // The journal is part of this object: its transaction does not hold it.
        return CStorageTransaction::Create(&hub_, &database_, nullptr, out);
    });
}

CTessary::~CTessary() {
    CloseForGood();
    RemoveLive(this);
    // The journal's transaction submits through the hub: end it while the hub is there.
    journal_.SetCategoryMgr(nullptr);
    EndSessionTasks();
    hub_.Stop();
    database_.Close();
    if (window_ != nullptr) {
        window_->DestroyIfCreated();
    }
    --g_moduleLocks;
}

STDMETHODIMP CTessary::QueryInterface(REFIID riid, void** object) {
    return outer_->QueryInterface(riid, object);
}

STDMETHODIMP_(ULONG) CTessary::AddRef() {
    return outer_->AddRef();
}

STDMETHODIMP_(ULONG) CTessary::Release() {
    return outer_->Release();
}

namespace {

class TessaryClassFactory final : public IClassFactory {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) {
            return E_NOINTERFACE;
        }
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // The factory is static: its count only keeps the module.
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++g_moduleLocks); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--g_moduleLocks); }

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (outer != nullptr && riid != IID_IUnknown) {
            return CLASS_E_NOAGGREGATION;
        }
        auto* made = new (std::nothrow) CTessary(outer);
        if (made == nullptr) {
            return E_OUTOFMEMORY;
        }
        IUnknown* inner = made->InnerUnknown();
        inner->AddRef();
        const HRESULT hr = inner->QueryInterface(riid, object);
        inner->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        lock ? ++g_moduleLocks : --g_moduleLocks;
        return S_OK;
    }
};

}  // namespace

HRESULT GetTessaryClassObject(REFCLSID clsid, REFIID riid, void** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    if (clsid != CLSID_Tessary) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    static TessaryClassFactory factory;
    return factory.QueryInterface(riid, out) == S_OK ? (factory.AddRef(), S_OK) : E_NOINTERFACE;
}

LONG TessaryModuleLockCount() {
    return g_moduleLocks.load();
}

const std::wstring& CTessary::HostVersionText() {
    static const std::wstring text = [] {
        wchar_t path[MAX_PATH] = {};
        const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) {
            return std::wstring();
        }
        return zu::win32::version_utility::get_file_version(path, L'.');
    }();
    return text;
}

const std::string& CTessary::GetCurrentAccountPassword() {
    static const std::string empty;
    return empty;
}

void CTessary::EndSessionTasks() {
    std::map<std::uint64_t, platform::com_ptr<IManagedTask>> table;
    {
        platform::object_lock hold(taskTableLock_);
        table.swap(taskTable_);
    }
    for (auto& [id, task] : table) {
        task->DetachFromManager();
    }
    for (auto& task : running_) {
        task->DetachFromManager();
    }
    for (auto& task : waiting_) {
        task->DetachFromManager();
    }
    running_.clear();
    waiting_.clear();
    runningCount_ = 0;
    globalDownloadSpeed_ = 0;
    lastFullPoll_ = 0;
    categoryRefreshed_ = false;
    // The next session numbers its tasks from its own file, as a first one does.
    nextTaskId_ = kNoTaskId;
}

void CTessary::SetTickSource(TickSource ticks) {
    ticks_ = ticks;
    journal_.SetTickSource(std::move(ticks));
}

// Initialise, load, shut down

HRESULT CTessary::CloseSession() {
    hub_.SignalStop();
    hub_.Stop();
    keptWritesRetrying_ = false;
    HRESULT lost = S_OK;
    // The one last wait for the kept writes (a lock held elsewhere is waited for once here).
    if (database_.Handle() != nullptr && !database_.RunKeptWrites(true)) {
        lost = database_.WriteFailure();
    }
    // A storage transaction still begun is committed, as releasing it would: closing the
    // connection would roll back every write answered since its Begin.
    if (!database_.CommitOpenTransactions() && SUCCEEDED(lost)) {
        lost = database_.WriteFailure();
    }
    database_.DropKeptWrites();
    // Writes lost for good during the session (failed on the worker, cut short, never
    // queued) are told too.
    if (SUCCEEDED(lost) && FAILED(database_.LostFailure())) {
        lost = database_.LostFailure();
    }
    database_.Close();
    fileLock_.Release();
    if (window_ != nullptr) {
        window_->DestroyIfCreated();
        window_.reset();
    }
    SqliteApi::Instance().Unload();
    return lost;
}

void CTessary::EndOpenBatch(bool deliverEvents) {
    // A batch still open is ended first: its writes are committed (and its events delivered)
    // while the hub, the database and the category tree are all still there.
    if (!journal_.IsStarted()) {
        return;
    }
    if (deliverEvents) {
        EndBatchOperationJournal();
    } else {
        journal_.End(false);
    }
}

void CTessary::CloseAtExit(bool whole) {
    if (window_ != nullptr && timerId_ != 0) {
        window_->KillTimer(timerId_);
    }
    timerId_ = 0;
    // Nothing is delivered to sinks while the process ends: the batch's writes only.
    EndOpenBatch(false);
    if (whole) {
        SaveRunningProgress();
        if (std::unique_ptr<EngineStopCommand> stop = EngineStopCommand::Create()) {
            Submit(std::move(stop));
        }
    }
    if (FAILED(CloseSession())) {
        OutputDebugStringW(L"Tessary: writes kept back were lost at the process's exit\n");
    }
    initialized_ = false;
}

void CTessary::SaveRunningProgress() {
    // The rows hold the last polled sizes, not those of the last save: of the running tasks,
    // and of every other task of the session (one stopped whose stop's poll is still on its
    // way left the running list with sizes its handlers were told).
    std::vector<platform::com_ptr<IManagedTask>> tasks;
    {
        platform::object_lock hold(taskTableLock_);
        for (const auto& [id, task] : taskTable_) {
            tasks.push_back(task);
        }
    }
    for (const auto& task : running_) {
        task->SaveTaskProgress();
    }
    for (const auto& task : tasks) {
        task->SaveTaskProgress();
    }
}

void CTessary::RetryKeptWrites() {
    if (keptWritesRetrying_ ||
        (database_.KeptWriteCount() == 0 && SUCCEEDED(database_.WriteFailure()))) {
        return;
    }
    auto retry = std::make_unique<KeptWritesRetry>([this] { keptWritesRetrying_ = false; });
    keptWritesRetrying_ = hub_.Submit(std::move(retry)) == S_OK;
}

bool CTessary::QueryLargestId(const wchar_t* table, std::uint32_t statement, std::int64_t& value) {
    wchar_t sql[160] = {};
    _snwprintf(sql, 159, L"SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='%s'",
               table);
    std::int64_t count = 0;
    bool isNull = false;
    if (!QueryInt64(database_.Handle(), sql, count, isNull) || count == 0) {
        return false;
    }
    storage::RecordSet largest(statement);
    if (database_.ExecuteStatement(&largest) == 0 || largest.RowCount() == 0) {
        return false;
    }
    const storage::ParameterList* row = largest.GetRow(0);
    const storage::Variant* cell = row != nullptr ? row->At(0) : nullptr;
    if (cell == nullptr || cell->IsNull()) {
        return false;
    }
    value = cell->GetInt64();
    return true;
}

void CTessary::SeedNextTaskId(std::uint64_t seed) {
    if (seed == kNoTaskId) {
        if (nextTaskId_ == kNoTaskId) {
            nextTaskId_ = 0;
        }
        return;
    }
    if (nextTaskId_ == kNoTaskId || seed >= nextTaskId_) {
        nextTaskId_ = seed + 1;
    }
}

STDMETHODIMP CTessary::Initialize(const wchar_t* storagePath, LONG /*ignored*/) {
    if (storagePath == nullptr) {
        return E_INVALIDARG;
    }
    // A handler of any event of the close (Uninitializing included) finds the old session
    // still ending: nothing is opened, and the close leaves no session open.
    if (closing_ || endedForGood_) {
        return E_FAIL;
    }
    if (initialized_) {
        return S_FALSE;
    }
    // What is still waiting from the time between sessions (the close's own announcements,
    // when it ran inside a delivery) is told before this session opens; a handler of it may
    // open a session or end the manager, so the checks above are asked again.
    events_.Deliver();
    if (closing_ || endedForGood_) {
        return E_FAIL;
    }
    if (initialized_) {
        return S_FALSE;
    }
    // Anything else waiting belongs to an ended session.
    events_.EndSession();
    // A library without every entry point is never called through.
    SqliteApi::Instance().Load();
    if (!SqliteApi::Instance().IsLoaded()) {
        return E_FAIL;
    }
    window_.reset(new (std::nothrow)
                      storage::MessageWindow(static_cast<storage::MessageMap*>(this)));
    if (window_ == nullptr) {
        CloseSession();
        return E_FAIL;
    }
    if (!window_->Create()) {
        CloseSession();
        return E_FAIL;
    }
    if (!hub_.Start()) {
        CloseSession();
        return E_FAIL;
    }
    storagePath_ = storagePath;
    database_.ForgetLostWrites();
    // One manager at a time on a task file: another one's (another process's) is waited for
    // as a lock on the file is, then told.
    if (const HRESULT locked = fileLock_.Acquire(storagePath_); FAILED(locked)) {
        CloseSession();
        return locked;
    }
    // A damaged file was kept aside and a new one started: the caller hears it in the result.
    const HRESULT opened = OpenTaskDatabase(storagePath_, database_);
    if (FAILED(opened)) {
        CloseSession();
        // A file locked elsewhere past the wait, a disk without room and a file that cannot be
        // read now (a right refused, too many open files, ...) are told as the open tells
        // them; anything else is E_FAIL.
        return opened;
    }

    std::int64_t largest = 0;
    SeedNextTaskId(QueryLargestId(L"TaskBase", kLargestTaskIdStatement, largest)
                       ? static_cast<std::uint64_t>(largest)
                       : kNoTaskId);
    categoryMgr_.SeedNextCategoryId(
        QueryLargestId(L"Category", kLargestCategoryIdStatement, largest)
            ? static_cast<ULONG>(largest)
            : CCategoryMgr::kNoId);
    categoryMgr_.SeedNextViewId(QueryLargestId(L"CategoryView", kLargestViewIdStatement, largest)
                                    ? static_cast<ULONG>(largest)
                                    : CCategoryMgr::kNoId);
    CP2spTask::AnnounceStoredDestroys(*this);
    CP2spTask::ClaimStoredTasks(*this);

    // Live before the first event: a handler may write and then end the process.
    AddLive(this);
    const std::uint64_t session = Session();
    {
        // The category manager's events reach their handlers once the session is open.
        const EventHold hold(this);
        if (categoryMgr_.Initialize() < 0) {
            RemoveLive(this);
            CloseSession();
            return E_FAIL;
        }
        journal_.SetCategoryMgr(&categoryMgr_);
        timerId_ = window_->SetTimer(kTickMs, 0);
        initialized_ = true;
        // Last of the opening's events, through the same queue: dropped when a handler of an
        // earlier one ends the session.
        // Told only while that session is open: not once its close began.
        QueueEvent([this, session] {
            if (IsSessionOpen(session)) {
                tessaryFirer_.FireInitialized(this);
            }
        });
    }
    // A handler of the held events (the manager's Initialized included) may have ended the
    // session, or ended it and opened another: this one is not answered open.
    events_.TellBeforeAnswer();
    if (!initialized_ || Session() != session) {
        return E_FAIL;
    }
    return opened;
}

STDMETHODIMP CTessary::InitializeDownloadInterface() {
    // The engine starts for a session: with none open nothing is started, and nothing is kept
    // for the next one.
    if (!SessionOpen()) {
        return E_FAIL;
    }
    const HRESULT hr = SubmitEngineSetting(hub_, EngineStartCommand::Create());
    engineStartAsked_ = true;
    for (std::unique_ptr<EngineCommand>& command : afterEngineStart_) {
        hub_.Submit(std::move(command));
    }
    afterEngineStart_.clear();
    return hr;
}

void CTessary::SubmitOnceEngineStarts(std::unique_ptr<EngineCommand> command) {
    if (engineStartAsked_) {
        hub_.Submit(std::move(command));
    } else {
        afterEngineStart_.push_back(std::move(command));
    }
}

STDMETHODIMP CTessary::LoadTask(IUnknown* sink, ULONG cookie) {
    std::unique_ptr<TaskLoad> load = TaskLoad::Create(this, taskRows_);
    if (load == nullptr) {
        return E_OUTOFMEMORY;
    }
    load->SetSink(sink, cookie);
    return Submit(std::move(load));
}

STDMETHODIMP CTessary::Uninitialize(LONG /*ignored*/) {
    // A handler of the events below calling it again finds the close under way; with no
    // session open there is nothing to close and nothing is told.
    if (closing_ || !initialized_) {
        return S_FALSE;
    }
    closing_ = true;
    events_.SetSessionClosing(true);
    database_.SetSessionClosing(true);
    // Live until its session is closed: a handler of the events below may end the process.
    // Told before the close, even from inside a delivery, behind the session's waiting events.
    QueueEvent([this] { tessaryFirer_.FireUninitializing(this); });
    events_.Deliver();
    EndOpenBatch(true);
    SaveRunningProgress();
    if (std::unique_ptr<EngineStopCommand> stop = EngineStopCommand::Create()) {
        Submit(std::move(stop));
    }
    engineStartAsked_ = false;
    // What waited for this session's engine start is none of the next session's.
    afterEngineStart_.clear();
    if (window_ != nullptr && timerId_ != 0) {
        window_->KillTimer(timerId_);
    }
    timerId_ = 0;
    HRESULT closed = S_OK;
    {
        // The tree's and the tasks' events reach their handlers once the session is closed
        // (a handler's Uninitialize still finds the close under way).
        const EventHold hold(this);
        categoryMgr_.Uninitialize();
        // The tasks end before the hub stops: what the engine answers from now on is not
        // applied, so the file keeps what their handlers were last told.
        EndSessionTasks();
        // Writes that could not reach the file by now are lost: the caller hears why.
        closed = CloseSession();
        initialized_ = false;
        RemoveLive(this);
    }
    // What is left of the session is told now, in order, even when the close runs inside a
    // delivery of events; then the session ends and nothing of it is delivered later.
    events_.Deliver();
    events_.EndSession();
    database_.SetSessionClosing(false);
    events_.SetSessionClosing(false);
    closing_ = false;
    // Belongs to the time between sessions: a handler's Initialize ends it for the handlers
    // after it.
    const std::uint64_t between = Session();
    // Told now, even from inside a delivery, as at the top: the close announces itself whole
    // before the caller goes on.
    QueueEvent([this] { tessaryFirer_.FireUninitialized(this); });
    events_.Deliver();
    // A handler of it that opened another session leaves one open: not answered closed.
    if (initialized_ || Session() != between) {
        return E_FAIL;
    }
    return closed;
}

HRESULT CTessary::Submit(std::unique_ptr<storage::Command> command) {
    return hub_.Submit(std::move(command));
}

BOOL CTessary::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                    LRESULT& result, DWORD mapId) {
    // The answers of the hub's commands and the tick change tasks and fire their events.
    const EventHold hold(this);
    if (hub_.ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId)) {
        return TRUE;
    }
    if (message == WM_TIMER && timerId_ != 0 && wParam == timerId_) {
        Tick();
        result = 0;
        return TRUE;
    }
    return FALSE;
}

// Events and settings

STDMETHODIMP CTessary::AttachEvent(IUnknown* sink) {
    if (sink == nullptr) {
        return E_INVALIDARG;
    }
    bool concerned = tessaryFirer_.Attach(sink);
    concerned = taskFirer_.Attach(sink) || concerned;
    concerned = taskStatusDetailFirer_.Attach(sink) || concerned;
    concerned = p2spTaskFirer_.Attach(sink) || concerned;
    concerned = p2spTaskStatusDetailFirer_.Attach(sink) || concerned;
    return concerned ? S_OK : kNoSinkListConcerned;
}

STDMETHODIMP CTessary::DetachEvent(IUnknown* sink) {
    if (sink == nullptr) {
        return E_INVALIDARG;
    }
    bool concerned = tessaryFirer_.Detach(sink);
    concerned = taskFirer_.Detach(sink) || concerned;
    concerned = taskStatusDetailFirer_.Detach(sink) || concerned;
    concerned = p2spTaskFirer_.Detach(sink) || concerned;
    concerned = p2spTaskStatusDetailFirer_.Detach(sink) || concerned;
    return concerned ? S_OK : kNoSinkListConcerned;
}

}  // namespace download
