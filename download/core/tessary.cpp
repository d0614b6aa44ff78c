/*
 * Implements the download manager's COM object and its class factory. It covers settings forwarded
 * to the engine as commands through the hub, private-link and URL helpers, the task table, and a
 * scheduler that keeps started foreground tasks within a limit. Initialize loads the SQLite
 * binding, creates the message window, starts the hub, opens the task database and seeds the id
 * counters from the largest stored ids; Uninitialize and each failed step end through
 * CloseSession. A timer on the window drives Tick, which polls running tasks, drops those no
 * longer started and starts waiting ones. Tasks live in taskTable_ under taskTableLock_, while
 * running_ and waiting_ are used without that lock.
 */
#include "download/core/tessary.h"

#include <algorithm>
#include <new>

#include "download/core/engine_api.h"
#include "download/core/engine_commands.h"
#include "download/core/enumerators.h"
#include "download/core/p2sp_task.h"
#include "download/core/proxy_info.h"
#include "download/core/sqlite_api.h"
#include "download/core/storage_transaction.h"
#include "download/core/task_db_builders.h"
#include "download/core/task_load.h"
#include "download/core/text_utilities.h"
#include "platform/win32.h"
#include "storage/sqlite_text.h"
#include "utility/version_utility.h"

namespace download {

namespace {

// Counts live CTessary objects, references to the static class factory and LockServer locks;
// TessaryModuleLockCount reads it.
std::atomic<LONG> g_moduleLocks{0};

// The three statement numbers are handed to storage::RecordSet by QueryLargestId for the TaskBase,
// Category and CategoryView tables.
constexpr std::uint32_t kLargestTaskIdStatement = 39;
constexpr std::uint32_t kLargestCategoryIdStatement = 40;
constexpr std::uint32_t kLargestViewIdStatement = 41;
// SQLite's SQLITE_ROW result of a step that produced a row.
constexpr int kSqliteRow = 100;
// As a download speed limit, this value means "no limit" and is sent as a cancel command.
constexpr ULONG kAllOnes = 0xFFFFFFFFu;

// A new BSTR of `text` into `out`; E_OUTOFMEMORY when it cannot be allocated.
HRESULT ToBstr(const std::wstring& text, BSTR* out) {
    *out = SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()));
    // The length is passed explicitly, so an empty text still gives a valid empty BSTR rather than
    // null.
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The out pointer of a text getter: not null and not already holding a string.
bool EmptyOut(BSTR* out) {
    // Getters refuse an out value that already holds something, so they never write over a string
    // the caller owns.
    return out != nullptr && *out == nullptr;
}

template <class T>
bool EmptyOut(T** out) {
    return out != nullptr && *out == nullptr;
}

// A scalar of the first row, through the run-time binding; false when there is no row.
bool QueryInt64(sqlite3* handle, const std::wstring& sql, std::int64_t& value, bool& isNull) {
    SqliteApi& api = SqliteApi::Instance();
    const std::u16string text = storage::ToUtf16(sql);
    sqlite3_stmt* statement = nullptr;
    // The -1 length makes SQLite read the statement up to its terminator; a partly prepared
    // statement is still finalized on failure.
    if (api.prepare16_v2(handle, text.c_str(), -1, &statement, nullptr) != 0) {
        if (statement != nullptr) {
            api.finalize(statement);
        }
        return false;
    }
    // Only the first row is read; the statement is finalized on every path after a successful
    // prepare.
    const bool row = api.step(statement) == kSqliteRow;
    if (row) {
        // Type 5 is SQLITE_NULL; the value is still read, so callers must check isNull themselves.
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
    // IUnknown answers this inner, non-delegating object, which is what an aggregating outer
    // object holds. ITessary answers the outer-facing object, whose IUnknown calls go to outer_.
    if (riid == IID_IUnknown) {
        *object = static_cast<IUnknown*>(this);
    } else if (riid == IID_ITessary) {
        *object = static_cast<ITessary*>(self);
    } else {
        return E_NOINTERFACE;
    }
    // The AddRef goes through the interface handed out, so a reference on ITessary is counted by
    // outer_.
    static_cast<IUnknown*>(*object)->AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CTessary::Inner::AddRef() {
    return references.fetch_add(1, std::memory_order_relaxed) + 1;
}

STDMETHODIMP_(ULONG) CTessary::Inner::Release() {
    const ULONG left = references.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        // The last Release deletes the whole CTessary, not just this inner object.
        delete self;
    }
    return left;
}

// When not aggregated, outer_ is the object's own inner unknown, so every IUnknown call ends in
// Inner.
CTessary::CTessary(IUnknown* outer)
    : inner_(this),
      outer_(outer != nullptr ? outer : &inner_),
      hub_(this),
      categoryMgr_(this),
      ticks_([] { return GetTickCount(); }) {
    // Matched by the decrement in the destructor, so the module is counted as in use while any
    // object lives.
    ++g_moduleLocks;
    journal_.SetTransactionFactory([this](IStorageTransaction** out) {
        // The journal is part of this object: its transaction does not hold it.
        return CStorageTransaction::Create(&hub_, &database_, nullptr, out);
    });
}

CTessary::~CTessary() {
    // The shutdown runs while the hub and database are still there; the steps below then tear down
    // in reverse order of Initialize.
    if (initialized_) {
        Uninitialize(0);
    }
    // The journal's transaction submits through the hub: end it while the hub is there.
    journal_.SetCategoryMgr(nullptr);
    {
        platform::object_lock hold(taskTableLock_);
        // Tasks are detached under the table lock before the table drops its references, so none
        // of them can reach this manager afterwards.
        for (auto& [id, task] : taskTable_) {
            task->DetachFromManager();
        }
        taskTable_.clear();
    }
    running_.clear();
    waiting_.clear();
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
    // No AddRef is taken here; GetTessaryClassObject adds it after a successful query.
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
        // An outer object may only ask for IUnknown, because the inner unknown is all an
        // aggregator can hold.
        if (outer != nullptr && riid != IID_IUnknown) {
            return CLASS_E_NOAGGREGATION;
        }
        auto* made = new (std::nothrow) CTessary(outer);
        if (made == nullptr) {
            return E_OUTOFMEMORY;
        }
        // The AddRef and Release around the query balance each other, leaving only the reference
        // QueryInterface took for the caller.
        IUnknown* inner = made->InnerUnknown();
        inner->AddRef();
        const HRESULT hr = inner->QueryInterface(riid, object);
        inner->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        // Locks and unlocks change only the shared count; nothing here checks it against zero.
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
    // Any interface but IUnknown or IClassFactory gives E_NOINTERFACE and no reference.
    return factory.QueryInterface(riid, out) == S_OK ? (factory.AddRef(), S_OK) : E_NOINTERFACE;
}

LONG TessaryModuleLockCount() {
    return g_moduleLocks.load();
}

const std::wstring& CTessary::HostVersionText() {
    // Built once from the version resource of the process executable; it stays empty when the path
    // cannot be read or does not fit in MAX_PATH.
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
    // Always the same empty string; no account password is ever held.
    static const std::string empty;
    return empty;
}

void CTessary::SetTickSource(TickSource ticks) {
    // The manager keeps a copy for Tick, and the journal is given the source too, so both read the
    // same clock.
    ticks_ = ticks;
    journal_.SetTickSource(std::move(ticks));
}

// Initialise, load, shut down

void CTessary::CloseSession() {
    // The stop is signalled before waiting on the hub. The database closes only after the hub has
    // stopped, and the SQLite binding is unloaded last, once nothing can call through it.
    hub_.SignalStop();
    hub_.Stop();
    database_.Close();
    if (window_ != nullptr) {
        window_->DestroyIfCreated();
        window_.reset();
    }
    SqliteApi::Instance().Unload();
}

bool CTessary::QueryLargestId(const wchar_t* table, std::uint32_t statement, std::int64_t& value) {
    wchar_t sql[160] = {};
    // The table name is formatted into the text without escaping; every caller passes a fixed
    // literal. The first query only checks that the table exists.
    _snwprintf(sql, 159, L"SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='%s'",
               table);
    std::int64_t count = 0;
    bool isNull = false;
    if (!QueryInt64(database_.Handle(), sql, count, isNull) || count == 0) {
        return false;
    }
    storage::RecordSet largest(statement);
    // A missing row, or a NULL cell such as an empty table can give, counts as "no largest id".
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
    // With no stored id the counter is only started at zero when unset; a counter that was already
    // set is kept.
    if (seed == kNoTaskId) {
        if (nextTaskId_ == kNoTaskId) {
            nextTaskId_ = 0;
        }
        return;
    }
    // The counter only moves forward. Example: seed 41 sets it to 42, and a later seed of 10
    // leaves it at 42.
    if (nextTaskId_ == kNoTaskId || seed >= nextTaskId_) {
        nextTaskId_ = seed + 1;
    }
}

// A second call answers S_FALSE without redoing any step. Each failure after the binding loads
// undoes the work through CloseSession and answers E_FAIL.
STDMETHODIMP CTessary::Initialize(const wchar_t* storagePath, LONG /*ignored*/) {
    if (storagePath == nullptr) {
        return E_INVALIDARG;
    }
    if (initialized_) {
        return S_FALSE;
    }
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
    // A damaged file was kept aside and a new one started: the caller hears it in the result.
    const HRESULT opened = OpenTaskDatabase(storagePath_, database_);
    if (FAILED(opened)) {
        CloseSession();
        return E_FAIL;
    }

    std::int64_t largest = 0;
    // The ids are seeded before categoryMgr_.Initialize and before any task is created, so new ids
    // follow the stored ones.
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

    if (categoryMgr_.Initialize() < 0) {
        CloseSession();
        return E_FAIL;
    }
    journal_.SetCategoryMgr(&categoryMgr_);
    // The timer starts only after every other step has succeeded; Tick runs from its WM_TIMER
    // messages.
    timerId_ = window_->SetTimer(kTickMs, 0);
    initialized_ = true;
    tessaryFirer_.FireInitialized(this);
    // A successful but non-S_OK result of opening the database reaches the caller here.
    return opened;
}

STDMETHODIMP CTessary::InitializeDownloadInterface() {
    return SubmitEngineSetting(hub_, EngineStartCommand::Create());
}

STDMETHODIMP CTessary::LoadTask(IUnknown* sink, ULONG cookie) {
    // The load reads through taskRows_ and reports to `sink` under `cookie`; it runs on the hub,
    // so this call only submits it.
    std::unique_ptr<TaskLoad> load = TaskLoad::Create(this, taskRows_);
    if (load == nullptr) {
        return E_OUTOFMEMORY;
    }
    load->SetSink(sink, cookie);
    return Submit(std::move(load));
}

STDMETHODIMP CTessary::Uninitialize(LONG /*ignored*/) {
    // Listeners hear of the shutdown before any task is saved or the engine is stopped.
    tessaryFirer_.FireUninitializing(this);
    // The rows of the running tasks hold their last polled sizes, not those of the last save.
    for (const auto& task : running_) {
        task->SaveTaskProgress();
    }
    if (std::unique_ptr<EngineStopCommand> stop = EngineStopCommand::Create()) {
        // The stop command is submitted while the hub still runs; CloseSession stops the hub
        // afterwards.
        Submit(std::move(stop));
    }
    if (window_ != nullptr && timerId_ != 0) {
        window_->KillTimer(timerId_);
    }
    timerId_ = 0;
    categoryMgr_.Uninitialize();
    CloseSession();
    initialized_ = false;
    tessaryFirer_.FireUninitialized(this);
    return S_OK;
}

HRESULT CTessary::Submit(std::unique_ptr<storage::Command> command) {
    return hub_.Submit(std::move(command));
}

BOOL CTessary::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                    LRESULT& result, DWORD mapId) {
    // The hub is offered every message first; only the manager's own timer id is handled after it.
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
    // Each Attach sits on the left of "||", so every firer is offered the sink even after one has
    // accepted it. kNoSinkListConcerned means no firer took it.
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
    // Every firer is asked to drop the sink, for the same reason as in AttachEvent.
    bool concerned = tessaryFirer_.Detach(sink);
    concerned = taskFirer_.Detach(sink) || concerned;
    concerned = taskStatusDetailFirer_.Detach(sink) || concerned;
    concerned = p2spTaskFirer_.Detach(sink) || concerned;
    concerned = p2spTaskStatusDetailFirer_.Detach(sink) || concerned;
    return concerned ? S_OK : kNoSinkListConcerned;
}

STDMETHODIMP CTessary::GetNetworkSettingAndStatusHelper(IUnknown** out) {
    if (!EmptyOut(out)) {
        return E_INVALIDARG;
    }
    // The out value is checked but never set; the helper is never given.
    return E_FAIL;
}

STDMETHODIMP CTessary::GetStoragePath(BSTR* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    return ToBstr(storagePath_, out);
}

STDMETHODIMP CTessary::SetProductVersion(const wchar_t* version) {
    if (version == nullptr) {
        return E_INVALIDARG;
    }
    // An unchanged value answers S_FALSE without a command or an event. Most setters below follow
    // that pattern and fire their property change only after a successful submission.
    if (productVersion_ == version) {
        return S_FALSE;
    }
    productVersion_ = version;
    const HRESULT hr = SubmitEngineSetting(hub_, EngineVersionCommand::Create(version));
    if (FAILED(hr)) {
        return hr;
    }
    FirePropertyChanged(kPropertyProductVersion);
    return S_OK;
}

STDMETHODIMP CTessary::GetProductVersion(BSTR* out) {
    return EmptyOut(out) ? ToBstr(productVersion_, out) : E_INVALIDARG;
}

STDMETHODIMP CTessary::SetProductFlag(ULONG flag) {
    if (productFlag_ == flag) {
        return S_FALSE;
    }
    // The flag is stored only after the engine command was submitted, so a failed submission
    // leaves the old value in place.
    const HRESULT hr = SubmitEngineSetting(hub_, EngineProductFlagCommand::Create(flag));
    if (FAILED(hr)) {
        return hr;
    }
    productFlag_ = flag;
    FirePropertyChanged(kPropertyProductFlag);
    return S_OK;
}

STDMETHODIMP CTessary::GetProductFlag(ULONG* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = productFlag_;
    return S_OK;
}

STDMETHODIMP CTessary::SetListenPort(USHORT first, USHORT second) {
    if (listenPorts_[0] == first && listenPorts_[1] == second) {
        return S_FALSE;
    }
    const HRESULT hr = SubmitEngineSetting(hub_, EngineListenPortCommand::Create(first, second));
    if (FAILED(hr)) {
        return hr;
    }
    listenPorts_[0] = first;
    listenPorts_[1] = second;
    FirePropertyChanged(kPropertyListenPort);
    return S_OK;
}

STDMETHODIMP CTessary::GetListenPort(USHORT* first, USHORT* second) {
    if (first == nullptr || second == nullptr) {
        return E_INVALIDARG;
    }
    *first = listenPorts_[0];
    *second = listenPorts_[1];
    return S_OK;
}

STDMETHODIMP CTessary::SetCurrentLanguage(const wchar_t* language) {
    if (language == nullptr) {
        return E_INVALIDARG;
    }
    if (currentLanguage_ == language) {
        return S_FALSE;
    }
    const HRESULT hr = SubmitEngineSetting(hub_, EngineLanguageCommand::Create(language));
    if (FAILED(hr)) {
        return hr;
    }
    currentLanguage_ = language;
    FirePropertyChanged(kPropertyCurrentLanguage);
    return S_OK;
}

STDMETHODIMP CTessary::GetCurrentLanguage(BSTR* out) {
    return EmptyOut(out) ? ToBstr(currentLanguage_, out) : E_INVALIDARG;
}

STDMETHODIMP CTessary::SetUploadSpeedLimit(LONG a, LONG b) {
    if (uploadSpeedLimit_[0] == a && uploadSpeedLimit_[1] == b) {
        return S_FALSE;
    }
    const HRESULT hr =
        SubmitEngineSetting(hub_, EngineUploadLimitCommand::Create(static_cast<std::uint32_t>(a),
                                                                   static_cast<std::uint32_t>(b)));
    if (FAILED(hr)) {
        return hr;
    }
    uploadSpeedLimit_[0] = a;
    uploadSpeedLimit_[1] = b;
    FirePropertyChanged(kPropertyUploadSpeedLimit);
    return S_OK;
}

STDMETHODIMP CTessary::GetUploadSpeedLimit(LONG* a, LONG* b) {
    if (a == nullptr || b == nullptr) {
        return E_INVALIDARG;
    }
    *a = uploadSpeedLimit_[0];
    *b = uploadSpeedLimit_[1];
    return S_OK;
}

STDMETHODIMP CTessary::SetDownloadSpeedLimit(ULONG bytesPerSecond) {
    // There is no unchanged-value shortcut here, so the command is submitted and the event fired
    // on every call.
    const HRESULT hr =
        bytesPerSecond != kAllOnes
            ? SubmitEngineSetting(hub_, EngineSpeedLimitCommand::Create(bytesPerSecond))
            : SubmitEngineSetting(hub_, EngineCancelSpeedLimitCommand::Create());
    if (FAILED(hr)) {
        return hr;
    }
    downloadSpeedLimit_ = bytesPerSecond;
    FirePropertyChanged(kPropertyDownloadSpeedLimit);
    return S_OK;
}

STDMETHODIMP CTessary::GetDownloadSpeedLimit(ULONG* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = downloadSpeedLimit_;
    return S_OK;
}

STDMETHODIMP CTessary::SetPartnerId(const wchar_t* id) {
    if (id == nullptr) {
        return E_INVALIDARG;
    }
    // The id is stored before submission, so it stays even when the command fails. The host
    // executable's version travels with it.
    partnerId_ = id;
    const HRESULT hr = SubmitEngineSetting(
        hub_, EngineProductIdentifierCommand::Create(EngineProductIdentifierCommand::kPartnerId,
                                                     HostVersionText().c_str(), id));
    if (FAILED(hr)) {
        return hr;
    }
    FirePropertyChanged(kPropertyPartnerId);
    return S_OK;
}

STDMETHODIMP CTessary::GetPartnerId(BSTR* out) {
    return EmptyOut(out) ? ToBstr(partnerId_, out) : E_INVALIDARG;
}

STDMETHODIMP CTessary::SetPluginId(const wchar_t* id) {
    if (id == nullptr) {
        return E_INVALIDARG;
    }
    pluginId_ = id;
    const HRESULT hr = SubmitEngineSetting(
        hub_, EngineProductIdentifierCommand::Create(EngineProductIdentifierCommand::kPluginId,
                                                     HostVersionText().c_str(), id));
    // Unlike SetPartnerId, no property change is fired.
    return FAILED(hr) ? hr : S_OK;
}

STDMETHODIMP CTessary::GetPluginId(BSTR* out) {
    return EmptyOut(out) ? ToBstr(pluginId_, out) : E_INVALIDARG;
}

STDMETHODIMP CTessary::GetPeerId(char* buffer) {
    if (buffer == nullptr) {
        return E_INVALIDARG;
    }
    // The caller's buffer must hold 16 bytes; the result of EngineGetPeerId is not checked, so the
    // call always answers S_OK.
    std::uint32_t size = 16;
    EngineGetPeerId(buffer, &size);
    return S_OK;
}

STDMETHODIMP CTessary::GetGlobalDownloadSpeed(ULONG* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = globalDownloadSpeed_;
    return S_OK;
}

STDMETHODIMP CTessary::GetStartedTaskLimit(ULONG* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = startedTaskLimit_;
    return S_OK;
}

STDMETHODIMP CTessary::SetStartLastTernimatedDownloadingTask(BOOL flag) {
    // Only stored here.
    startLastTerminated_ = flag != FALSE;
    return S_OK;
}

// Links and URLs

STDMETHODIMP CTessary::IsGaldrenPrivateUrl(const wchar_t* url) {
    if (url == nullptr) {
        return E_INVALIDARG;
    }
    return download::IsGaldrenPrivateUrl(url) ? S_OK : S_FALSE;
}

STDMETHODIMP CTessary::ParseGaldrenPrivateUrl(const wchar_t* url, BSTR* out) {
    if (url == nullptr || !EmptyOut(out)) {
        return E_INVALIDARG;
    }
    std::wstring decoded;
    if (!DecodeGaldrenPrivateUrl(url, decoded)) {
        // S_FALSE covers both a text that is not a private link and one whose body yields no URL.
        return S_FALSE;
    }
    return ToBstr(decoded, out);
}

STDMETHODIMP CTessary::CreateUrlInfoSetting(IUrlInfoSetting** out) {
    if (!EmptyOut(out)) {
        return E_INVALIDARG;
    }
    CUrlInfo* info = nullptr;
    const HRESULT hr = CUrlInfo::Create(nullptr, &info);
    *out = info;
    return hr;
}

namespace {
// The URL of a private link, or the text as given.
std::wstring LinkTarget(const wchar_t* url) {
    std::wstring decoded;
    if (download::IsGaldrenPrivateUrl(url) && DecodeGaldrenPrivateUrl(url, decoded)) {
        return decoded;
    }
    return url;
}
}  // namespace

STDMETHODIMP CTessary::ParseUrl(const wchar_t* url, IUrlInfo** out) {
    if (url == nullptr || !EmptyOut(out)) {
        return E_INVALIDARG;
    }
    ferrowin::UrlRecord record{};
    UrlValue value;
    // A private link is decoded first, so its target URL is what gets parsed; a non-zero UrlParse
    // result means failure.
    if (UrlParse(LinkTarget(url).c_str(), record) != 0 || !FromUrlRecord(record, value)) {
        return E_FAIL;
    }
    CUrlInfo* info = nullptr;
    const HRESULT hr = CUrlInfo::Create(&value, &info);
    *out = info;
    return hr;
}

STDMETHODIMP CTessary::MakeUrl(IUrlInfo* info, BSTR* out) {
    if (info == nullptr || !EmptyOut(out)) {
        return E_INVALIDARG;
    }
    UrlValue value;
    HRESULT hr = ReadUrl(info, value);
    if (FAILED(hr)) {
        return hr;
    }
    ferrowin::UrlRecord record{};
    hr = ToUrlRecord(value, record);
    if (FAILED(hr)) {
        return hr;
    }
    std::uint32_t capacity = MAX_PATH;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::wstring buffer(capacity, L'\0');
        const std::uint32_t room = capacity;
        // The capacity goes in as the buffer size and comes back changed by UrlInfoToStr. The text
        // is cut to the smaller of the two, so a reported size never reaches past the buffer.
        if (UrlInfoToStr(record, buffer.data(), capacity) == 0) {
            buffer.resize(std::min(capacity, room));
            return ToBstr(buffer, out);
        }
        // Only a reported need above the buffer size earns one more try, with a buffer of that
        // size. Example: 260 characters fall short, UrlInfoToStr reports 400, and the second pass
        // uses 400; there are never more than two passes.
        if (capacity <= room) {
            break;
        }
    }
    return E_FAIL;
}

STDMETHODIMP CTessary::IsSchemaSupported(const wchar_t* url) {
    if (url == nullptr) {
        return E_INVALIDARG;
    }
    bool supported = false;
    if (UrlIsSupportSchema(url, supported) != 0) {
        return E_FAIL;
    }
    return supported ? S_OK : S_FALSE;
}

STDMETHODIMP CTessary::ParseFileNameFromUrlPath(const wchar_t* url, BSTR* out) {
    if (url == nullptr || !EmptyOut(out)) {
        return E_INVALIDARG;
    }
    const std::wstring target = LinkTarget(url);
    ferrowin::UrlRecord record{};
    std::wstring examined = target;
    std::wstring path;
    // A record whose path length runs past its field counts as a failed parse.
    if (UrlParse(target.c_str(), record) == 0 && UrlRecordPath(record, path)) {
        examined = path;
    }
    std::wstring name(MAX_PATH, L'\0');
    std::uint32_t capacity = MAX_PATH;
    if (UrlParseFilename(examined.c_str(), name.data(), capacity) <= 0) {
        // No name found gives an empty BSTR. The call answers S_OK in every case past the argument
        // check, including when ToBstr fails.
        capacity = 0;
    }
    name.resize(std::min<std::uint32_t>(capacity, MAX_PATH));
    ToBstr(name, out);
    return S_OK;
}

STDMETHODIMP CTessary::CreateProxyInfoSetting(IProxyInfoSetting** out) {
    if (!EmptyOut(out)) {
        return E_INVALIDARG;
    }
    CProxyInfo* proxy = nullptr;
    const HRESULT hr = CProxyInfo::Create(nullptr, &proxy);
    *out = proxy;
    return hr;
}

// Tasks

STDMETHODIMP CTessary::CreateP2spTask(const wchar_t* url, const wchar_t* referenceUrl,
                                      const wchar_t* savePath, const wchar_t* name,
                                      const wchar_t* description, const wchar_t* extra, BOOL flag1,
                                      LONG value1, BOOL flag2, void* data1, void* data2,
                                      LONG value2, LONG value3, IP2spTask** out) {
    // `extra` may be null; the other texts may not.
    if (url == nullptr || referenceUrl == nullptr || savePath == nullptr || name == nullptr ||
        description == nullptr || !EmptyOut(out)) {
        return E_INVALIDARG;
    }
    TaskCreation values;
    values.url = url;
    values.referenceUrl = referenceUrl;
    values.savePath = savePath;
    values.name = name;
    values.description = description;
    values.cookie = extra;
    values.background = flag1;
    values.urlLevel = value1;
    values.fileNameFixed = flag2;
    values.socketInfo = data1;
    values.data = data2;
    values.dataLength = value2;
    values.openOnComplete = value3;
    CP2spTask* task = nullptr;
    const HRESULT hr = CP2spTask::Create(this, values, &task);
    if (FAILED(hr)) {
        return hr;
    }
    *out = task;
    return S_OK;
}

platform::com_ptr<IManagedTask> CTessary::FindInTable(std::uint64_t id) {
    platform::object_lock hold(taskTableLock_);
    const auto it = taskTable_.find(id);
    // The reference is copied while the lock is held, so the task stays alive after the lock is
    // released.
    return it != taskTable_.end() ? it->second : platform::com_ptr<IManagedTask>();
}

std::vector<platform::com_ptr<IManagedTask>> CTessary::TasksInIdOrder() {
    std::vector<platform::com_ptr<IManagedTask>> tasks;
    // A snapshot is taken under the lock, so callers can call into tasks, or change the table,
    // while walking it.
    platform::object_lock hold(taskTableLock_);
    tasks.reserve(taskTable_.size());
    for (const auto& [id, task] : taskTable_) {
        tasks.push_back(task);
    }
    return tasks;
}

void CTessary::AddTask(IManagedTask* task) {
    if (task == nullptr) {
        return;
    }
    const auto id = static_cast<std::uint64_t>(task->GetTaskId());
    // Loaded tasks push the id counter past their own id, so later ids never repeat a stored one.
    if (id != kNoTaskId && (nextTaskId_ == kNoTaskId || id >= nextTaskId_)) {
        nextTaskId_ = id + 1;
    }
    platform::object_lock hold(taskTableLock_);
    auto& entry = taskTable_[id];
    // The same task already under its id is left as it is; a different task under that id replaces
    // the old one.
    if (entry.get() != task) {
        entry = platform::com_ptr<IManagedTask>(task);
    }
}

void CTessary::EnqueueWaiting(IManagedTask* task) {
    if (task == nullptr ||
        std::any_of(waiting_.begin(), waiting_.end(), [&](auto& t) { return t.get() == task; })) {
        return;
    }
    waiting_.emplace_back(task);
    task->SetTaskStatus(kTaskStartWaiting);
}

void CTessary::AddRunning(IManagedTask* task) {
    if (task == nullptr ||
        std::any_of(running_.begin(), running_.end(), [&](auto& t) { return t.get() == task; })) {
        return;
    }
    running_.emplace_back(task);
    // runningCount_ counts only foreground tasks, and it is what the started-task limit is checked
    // against.
    if (!task->IsBackground()) {
        ++runningCount_;
    }
}

bool CTessary::RemoveWaiting(IManagedTask* task) {
    const auto it =
        std::find_if(waiting_.begin(), waiting_.end(), [&](auto& t) { return t.get() == task; });
    if (it == waiting_.end()) {
        return false;
    }
    waiting_.erase(it);
    return true;
}

bool CTessary::RemoveRunning(IManagedTask* task) {
    const auto it =
        std::find_if(running_.begin(), running_.end(), [&](auto& t) { return t.get() == task; });
    if (it == running_.end()) {
        return false;
    }
    // The copy keeps the task alive past the erase, so IsBackground below is not called on a
    // released task.
    const platform::com_ptr<IManagedTask> held = *it;
    running_.erase(it);
    if (!held->IsBackground() && runningCount_ > 0) {
        --runningCount_;
    }
    return true;
}

bool CTessary::IsRunning(IManagedTask* task) const {
    return std::any_of(running_.begin(), running_.end(),
                       [&](const auto& t) { return t.get() == task; });
}

std::uint64_t CTessary::NextTaskId() {
    if (nextTaskId_ == kNoTaskId) {
        nextTaskId_ = 0;
    }
    // An unset counter starts at zero; each call hands out the current value and moves to the
    // next.
    return nextTaskId_++;
}

std::uint64_t CTessary::NextTimeStamp() {
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // 100 ns units since 1601 to whole seconds since 1970.
    const std::uint64_t seconds = ticks / 10000000ULL - 11644473600ULL;
    // Seconds since 1970 fill the bits above 24; the low 24 bits count calls made within the same
    // second. Example: two calls in second s give s<<24 and (s<<24)|1. The counter wraps to 0
    // after 0xFFFFFF.
    std::uint64_t stamp = seconds << 24;
    if ((lastTimeStamp_ >> 24) == seconds) {
        stamp |= ((lastTimeStamp_ & 0xFFFFFF) + 1) & 0xFFFFFF;
    }
    lastTimeStamp_ = stamp;
    return stamp;
}

void CTessary::CollectTasksOfCategory(std::int32_t categoryId,
                                      std::vector<platform::com_ptr<IManagedTask>>& out) {
    // Matching tasks are appended; the list is not cleared first.
    for (auto& task : TasksInIdOrder()) {
        if (task->GetTaskCategoryId() == categoryId) {
            out.push_back(task);
        }
    }
}

void CTessary::RefreshCategoriesOnce() {
    if (categoryRefreshed_) {
        return;
    }
    // The flag is set before refreshing, so a refresh that calls back in does not start another
    // one.
    categoryRefreshed_ = true;
    categoryMgr_.Refresh();
}

STDMETHODIMP CTessary::DestroyTask(ITask* task, LONG flag) {
    if (task == nullptr) {
        return E_INVALIDARG;
    }
    platform::com_ptr<IManagedTask> managed;
    if (FAILED(task->QueryInterface(IID_IManagedTask, managed.put_void())) || !managed) {
        return E_INVALIDARG;
    }
    // An already destroyed task answers S_FALSE and is not looked up again.
    if (managed->IsDestroyed()) {
        return S_FALSE;
    }
    const auto id = static_cast<std::uint64_t>(managed->GetTaskId());
    // A task this manager does not hold answers E_INVALIDARG before anything is destroyed.
    if (!FindInTable(id)) {
        return E_INVALIDARG;
    }
    managed->DestroyTask(flag);
    // The task leaves every view and its category.
    categoryMgr_.OnTaskLeaving(managed.get());
    // The table entry goes last; `managed` keeps the task alive until the call returns.
    platform::object_lock hold(taskTableLock_);
    taskTable_.erase(id);
    return S_OK;
}

STDMETHODIMP CTessary::FindTask(ULONG type, const wchar_t* url, const wchar_t* referenceUrl,
                                LONG /*ignored*/, IP2spTask** out) {
    if (!EmptyOut(out) || type != 0 || url == nullptr) {
        return E_INVALIDARG;
    }
    for (auto& task : TasksInIdOrder()) {
        std::wstring taskUrl;
        // A task without a URL is passed over; it hides none of the tasks after it.
        if (!task->GetTaskUrl(taskUrl) || taskUrl != url) {
            continue;
        }
        // A null reference URL matches any task whose URL matches; the first match in table order
        // is returned.
        if (referenceUrl != nullptr) {
            std::wstring taskReference;
            if (!task->GetTaskReferenceUrl(taskReference) || taskReference != referenceUrl) {
                continue;
            }
        }
        return task->QueryInterface(IID_IP2spTask, reinterpret_cast<void**>(out));
    }
    return S_FALSE;
}

STDMETHODIMP CTessary::GetTaskFromId(ULONG idLow, ULONG idHigh, ITask** out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    // Example: idHigh 1 and idLow 5 give the id 0x100000005.
    const std::uint64_t id = (static_cast<std::uint64_t>(idHigh) << 32) | idLow;
    const platform::com_ptr<IManagedTask> task = FindInTable(id);
    if (!task) {
        return E_FAIL;
    }
    return task->QueryInterface(IID_ITask, reinterpret_cast<void**>(out));
}

platform::com_ptr<IManagedTask> CTessary::FindManagedTask(std::uint64_t id) {
    platform::com_ptr<IManagedTask> managed;
    platform::com_ptr<ITask> task;
    if (SUCCEEDED(
            GetTaskFromId(static_cast<ULONG>(id), static_cast<ULONG>(id >> 32), task.put())) &&
        task) {
        // Null comes back when no task has the id or it does not expose IManagedTask.
        task->QueryInterface(IID_IManagedTask, managed.put_void());
    }
    return managed;
}

STDMETHODIMP CTessary::EnumTask(ULONG kind, IEnumTask** out) {
    if (!EmptyOut(out) || kind > 5) {
        return E_INVALIDARG;
    }
    platform::com_ptr<CEnumTask> enumerator = CEnumTask::Create();
    if (!enumerator) {
        return E_FAIL;
    }
    // Kind 0 lists the running tasks in start order; kinds 1 to 5 filter the whole table:
    // succeeded, all, background, foreground, and foreground succeeded.
    if (kind == 0) {
        for (auto& task : running_) {
            enumerator->Append(task.get());
        }
    } else {
        for (auto& task : TasksInIdOrder()) {
            const bool background = task->IsBackground();
            const bool succeeded = task->GetTaskStatus() == kTaskSucceeded;
            const bool wanted = (kind == 1 && succeeded) || kind == 2 ||
                                (kind == 3 && background) || (kind == 4 && !background) ||
                                (kind == 5 && !background && succeeded);
            if (wanted) {
                enumerator->Append(task.get());
            }
        }
    }
    return enumerator->QueryInterface(IID_IEnumTask, reinterpret_cast<void**>(out));
}

STDMETHODIMP CTessary::CreateStorageTransaction(IStorageTransaction** out) {
    // Unlike the journal's transactions, this one is given outer_, so it can hold the object while
    // it lives.
    return CStorageTransaction::Create(&hub_, &database_, outer_, out);
}

STDMETHODIMP CTessary::ImportDownloadedTask(const wchar_t* url, const wchar_t* referenceUrl,
                                            const wchar_t* savePath, const wchar_t* name,
                                            const wchar_t* description, LONG categoryId,
                                            LONGLONG resourceSize) {
    // The same name rule as task creation: the stored name is later joined to the save path.
    if (name == nullptr || !IsPlainFileName(name)) {
        return E_INVALIDARG;
    }
    TaskRecord record;
    // An id is used up even when the import below cannot be added or submitted.
    record.taskId = static_cast<std::int64_t>(NextTaskId());
    record.status = static_cast<std::int32_t>(kTaskSucceeded);
    record.url = url != nullptr ? url : L"";
    record.referenceUrl = referenceUrl != nullptr ? referenceUrl : L"";
    record.savePath = savePath != nullptr ? savePath : L"";
    // The save path is stored ending in one backslash, so that the name can be joined to it.
    NormalizeTrailingBackslash(record.savePath, true);
    record.name = name != nullptr ? name : L"";
    record.description = description != nullptr ? description : L"";
    record.categoryId = categoryId;
    record.resourceSize = resourceSize;
    // An imported task counts as fully received: resource, received and valid sizes are all the
    // given size.
    record.totalReceiveSize = resourceSize;
    record.totalReceiveValidSize = resourceSize;
    record.creationTime = static_cast<std::int64_t>(NextTimeStamp());
    record.fileCreated = 1;
    std::unique_ptr<TaskImport> import(new (std::nothrow) TaskImport());
    if (import == nullptr || FAILED(AddTaskImport(*import, record))) {
        return E_FAIL;
    }
    return Submit(std::move(import));
}

STDMETHODIMP CTessary::GetCategoryMgr(ICategoryMgr** out) {
    if (!EmptyOut(out)) {
        return E_INVALIDARG;
    }
    return categoryMgr_.QueryInterface(IID_ICategoryMgr, reinterpret_cast<void**>(out));
}

// Journal

STDMETHODIMP CTessary::StartBatchOperationJournal() {
    // A non-zero result, such as a journal already running, answers S_FALSE without an event.
    if (journal_.Start() != 0) {
        return S_FALSE;
    }
    FirePropertyChanged(kPropertyBatchOperationJournal);
    return S_OK;
}

STDMETHODIMP CTessary::IsBatchOperationJournalStarted() {
    return journal_.IsStarted() ? S_OK : S_FALSE;
}

STDMETHODIMP CTessary::EndBatchOperationJournal() {
    if (!journal_.IsStarted()) {
        return S_FALSE;
    }
    const HRESULT hr = journal_.End();
    // The property change is fired even when End fails; its result goes to the caller.
    FirePropertyChanged(kPropertyBatchOperationJournal);
    return hr;
}

// Scheduler

bool CTessary::StartWaitingTask(const platform::com_ptr<IManagedTask>& task) {
    const HRESULT hr = task->StartTask();
    // The task leaves the waiting queue whatever the outcome; kTaskStartedOver counts as a
    // successful start.
    RemoveWaiting(task.get());
    if (FAILED(hr) && hr != kTaskStartedOver) {
        // Retrying at every tick would not help: the task ends failed and leaves the queue.
        if (task->GetTaskStatus() == kTaskStartWaiting) {
            task->SetTaskStatus(kTaskFailed);
        }
        return false;
    }
    AddRunning(task.get());
    return true;
}

STDMETHODIMP CTessary::SetStartedTaskLimit(ULONG limit) {
    if (limit == startedTaskLimit_) {
        return S_FALSE;
    }
    if (limit > startedTaskLimit_ && !waiting_.empty()) {
        const std::vector<platform::com_ptr<IManagedTask>> candidates(waiting_.begin(),
                                                                      waiting_.end());
        // At most the difference between the new and old limits is tried, failed starts included,
        // in queue order and from a copy that StartWaitingTask may change.
        ULONG tries = limit - startedTaskLimit_;
        for (const auto& task : candidates) {
            if (tries == 0) {
                break;
            }
            --tries;
            StartWaitingTask(task);
        }
    }
    // Foreground tasks are stopped in start order and queued again until the count fits. Example:
    // three foreground tasks and a limit lowered to 1 stop and requeue the first two; background
    // tasks keep running.
    if (limit < runningCount_) {
        const std::vector<platform::com_ptr<IManagedTask>> candidates(running_.begin(),
                                                                      running_.end());
        for (const auto& task : candidates) {
            if (runningCount_ <= limit) {
                break;
            }
            if (task->IsBackground()) {
                continue;
            }
            task->StopTask();
            RemoveRunning(task.get());
            EnqueueWaiting(task.get());
        }
    }
    // The new limit is stored only after both adjustments, which compare against the old limit.
    startedTaskLimit_ = limit;
    FirePropertyChanged(kPropertyStartedTaskLimit);
    return S_OK;
}

void CTessary::Tick() {
    const DWORD now = ticks_();
    bool fullPoll = false;
    // The unsigned difference still works when the tick count wraps around zero. A full poll
    // happens at most once per kFullPollMs.
    if (now - lastFullPoll_ > kFullPollMs) {
        lastFullPoll_ = now;
        fullPoll = true;
    }
    globalDownloadSpeed_ = 0;
    // Copies are walked because RemoveRunning and StartWaitingTask change the lists during the
    // loop.
    const std::vector<platform::com_ptr<IManagedTask>> running(running_.begin(), running_.end());
    for (const auto& task : running) {
        task->PollTask(fullPoll);
        const ULONG status = task->GetTaskStatus();
        // Only pending and started tasks add to the speed; any other status leaves the running
        // list, which frees a place below.
        if (status == kTaskStartPending || status == kTaskStarted) {
            globalDownloadSpeed_ += task->GetTaskDownloadSpeed();
        } else {
            RemoveRunning(task.get());
        }
    }
    // Waiting tasks are started in queue order while foreground running tasks stay below the
    // limit.
    if (runningCount_ < startedTaskLimit_) {
        const std::vector<platform::com_ptr<IManagedTask>> waiting(waiting_.begin(),
                                                                   waiting_.end());
        for (const auto& task : waiting) {
            if (runningCount_ >= startedTaskLimit_) {
                break;
            }
            StartWaitingTask(task);
        }
    }
    // Categories are refreshed after every tick, once the task lists are settled.
    categoryMgr_.PeriodicRefresh();
}

}  // namespace download
