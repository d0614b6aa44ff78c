#include "download/core/tasks/p2sp_task.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "download/core/engine/engine_api.h"
#include "download/core/taskdb/task_db_secret.h"
#include "download/core/tasks/p2sp_task_writes.h"
#include "download/core/tasks/task_commands.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tasks/text_utilities.h"
#include "download/core/tasks/zu_data_module.h"
#include "download/core/views/category.h"
#include "platform/files.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "utility/download_files.h"

namespace download {

namespace {

std::wstring NormalizedUrl(const std::wstring& url) {
    std::size_t end = url.size();
    while (end > 0 && (url[end - 1] == L'/' || url[end - 1] == L'\\')) {
        --end;
    }
    if (end == url.size()) {
        return url;
    }
    return url.substr(0, end) + L"/";
}

std::optional<ContentIdBytes> ContentIdOf(const std::vector<std::uint8_t>& blob) {
    if (blob.size() < 20) {
        return std::nullopt;
    }
    ContentIdBytes id{};
    std::copy_n(blob.begin(), 20, id.begin());
    return id;
}

// A stored "not in the recycle bin" or "no category" value: 0 or -1 in either width.
bool IsNoneStamp(std::int64_t value) {
    return value == 0 || value == -1 || value == 0xFFFFFFFFLL;
}

}  // namespace

bool IsPlainFileName(const std::wstring& name) {
    return zu::download_files::IsDownloadName(name);
}

HRESULT FileNameAnswer(const std::wstring& name) {
    switch (zu::download_files::CheckName(name)) {
        case zu::download_files::NameCheck::kGood:
            return S_OK;
        case zu::download_files::NameCheck::kTooLong:
            return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
        case zu::download_files::NameCheck::kNotAName:
            break;
    }
    return E_INVALIDARG;
}

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
    if (!IsPlainFileName(name)) {
        return {};
    }
    wchar_t path[MAX_PATH] = {};
    if (PathCombineW(path, folder.c_str(), name.c_str()) == nullptr) {
        return {};
    }
    return path;
}

CP2spTask::CP2spTask() = default;

CP2spTask::~CP2spTask() {
    if (detail_) {
        detail_->Bind(nullptr);
    }
}

const CP2spTask::TaskFiles& CP2spTask::Files() const {
    static const TaskFiles none;
    return files_ ? *files_ : none;
}

CP2spTask::TaskFiles& CP2spTask::ChangeFiles() {
    if (!files_) {
        files_ = std::make_unique<TaskFiles>();
    }
    return *files_;
}

CP2spTask* CP2spTask::CreateObject() {
    auto* task = new (std::nothrow) CP2spTask();
    if (task != nullptr) {
        task->AddRef();
    }
    return task;
}

IZUDataNode* CP2spTask::UserTree() {
    // Made on first use; without the data component the task keeps no user data.
    if (!userTree_ &&
        SUCCEEDED(CreateZuDataObject(CLSID_ZUDataTree, IID_IZUDataNode, userTree_.put_void())) &&
        userTree_ && !userData_.empty()) {
        // Damaged user data loads as none; the column keeps its bytes until the next write.
        userTree_->LoadFromString(userData_.data(), static_cast<ULONG>(userData_.size()));
    }
    return userTree_.get();
}

STDMETHODIMP_(ULONG) CP2spTask::Release() {
    const ULONG left = --references_;
    if (left == 0) {
        delete this;
    }
    return left;
}

STDMETHODIMP CP2spTask::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IManagedTask) {
        *object = static_cast<IManagedTask*>(&managed_);
    } else {
        // IP2spTask, ITask, IUnknown and any other identifier: the task's one interface.
        *object = static_cast<IP2spTask*>(this);
    }
    AddRef();
    return S_OK;
}

bool CP2spTask::ManagedPart::GetTaskUrl(std::wstring& url) {
    url = self->url_;
    return true;
}

bool CP2spTask::ManagedPart::GetTaskReferenceUrl(std::wstring& url) {
    url = self->referenceUrl_;
    return true;
}

// Writing, telling and firing

HRESULT CP2spTask::WriteWith(const std::function<HRESULT(TaskDbBatch&)>& add) {
    // The engine's poll drives these writes: nobody waits for their answer, so a write that
    // cannot be built is counted lost (one that cannot be queued is counted by the hub) and
    // the manager's next Commit and Uninitialize tell it.
    if (manager_ == nullptr) {
        return S_FALSE;
    }
    std::unique_ptr<TaskStatementCommand> command(new (std::nothrow) TaskStatementCommand());
    if (command == nullptr || FAILED(add(*command))) {
        manager_->Database().NoteLostWrite(E_FAIL);
        return E_FAIL;
    }
    return manager_->Hub().Submit(std::move(command));
}

HRESULT CP2spTask::StoreTakesWrites() const {
    return manager_ != nullptr && committed_ ? manager_->Database().CheckWrite(0) : S_OK;
}

HRESULT CP2spTask::SubmitEngine(HRESULT built, std::unique_ptr<TaskEngineCommand> command) {
    if (FAILED(built) || command == nullptr || manager_ == nullptr) {
        return E_FAIL;
    }
    return manager_->Hub().Submit(std::move(command));
}

void CP2spTask::RaiseEvent(std::function<void(CTessary&, CP2spTask&)> event) {
    // A task of no session (destroyed, or its session ended) tells nothing.
    if (manager_ == nullptr) {
        return;
    }
    CTessary* manager = manager_;
    // Through the manager's one queue, tagged with the session: fired once the operation is
    // done (at once when none is under way), to the manager of the task when it raised it.
    manager->QueueEvent([manager, held = platform::com_ptr<CP2spTask>(this),
                         event = std::move(event)] { event(*manager, *held.get()); });
}

void CP2spTask::Notify(ULONG mask) {
    RaiseEvent([mask](CTessary& manager, CP2spTask& task) {
        manager.GetCategoryMgrObject()->NotifyTaskChanged(&task.managed_, mask);
    });
}

// Creation and loading

HRESULT CP2spTask::Create(CTessary* manager, const TaskCreation& values, CP2spTask** out) {
    if (out == nullptr || values.url == nullptr || values.referenceUrl == nullptr ||
        values.savePath == nullptr || values.name == nullptr || values.description == nullptr ||
        manager == nullptr) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    if (const HRESULT named = FileNameAnswer(values.name); FAILED(named)) {
        return named;
    }
    if (values.data != nullptr && values.dataLength < 0) {
        return E_INVALIDARG;
    }
    // A handed-over socket: its protocol information must name a duplicate waiting for this
    // process, else nothing is opened. The task keeps the information of a duplicate of its
    // own for the engine.
    HandedSocket handed;
    std::vector<std::uint8_t> handedInfo;
    if (values.socketInfo != nullptr) {
        WSAPROTOCOL_INFOW given;
        std::memcpy(&given, values.socketInfo, sizeof given);
        handed.Reset(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, &given, 0, WSA_FLAG_OVERLAPPED));
        if (!handed.Valid()) {
            return E_INVALIDARG;
        }
        WSAPROTOCOL_INFOW kept{};
        if (WSADuplicateSocketW(handed.Get(), GetCurrentProcessId(), &kept) != 0) {
            return E_FAIL;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&kept);
        handedInfo.assign(bytes, bytes + sizeof kept);
    }
    platform::com_ptr<CP2spTask> task = platform::com_ptr<CP2spTask>::adopt(CreateObject());
    if (!task) {
        return E_OUTOFMEMORY;
    }
    task->StoreUrl(values.url);
    task->referenceUrl_ = values.referenceUrl;
    std::wstring savePath = values.savePath;
    NormalizeTrailingBackslash(savePath, true);
    task->savePath_ = std::move(savePath);
    task->name_ = values.name;
    task->description_ = values.description;
    task->urlLevel_ = static_cast<ULONG>(values.urlLevel) & 0xFFFF;
    task->fileNameFixed_ = values.fileNameFixed != FALSE;
    task->type_ = 1;
    task->background_ = values.background != FALSE;
    task->openOnComplete_ = static_cast<ULONG>(values.openOnComplete);
    if ((values.data != nullptr && values.dataLength > 0) || handed.Valid()) {
        task->handover_ = std::make_unique<Handover>();
        if (values.data != nullptr && values.dataLength > 0) {
            const auto* bytes = static_cast<const std::uint8_t*>(values.data);
            task->handover_->data.assign(bytes, bytes + values.dataLength);
        }
        task->handover_->socket.Reset(handed.Release());
        task->handover_->socketInfo = std::move(handedInfo);
    }
    if (values.cookie != nullptr) {
        task->cookie_ = values.cookie;
    }
    platform::com_ptr<ITaskStatusDetail> detail;
    task->GetStatusDetail(detail.put());
    task->manager_ = manager;
    task->id_ = static_cast<std::int64_t>(manager->NextTaskId());
    task->status_ = TS_StandBy;
    manager->AddTask(&task->managed_);
    task->creationTime_ = static_cast<std::int64_t>(manager->NextTimeStamp());
    *out = task.detach();
    return S_OK;
}

void CP2spTask::StoreUrl(const wchar_t* url) {
    url_ = NormalizedUrl(PrivateLinkTarget(url));
}

void CP2spTask::LoadRow(const storage::RowRun::Row& row) {
    id_ = storage::ColumnInt64(row, 0);
    type_ = static_cast<ULONG>(storage::ColumnInt64(row, 1));
    std::int64_t stored = storage::ColumnInt64(row, 2);
    destroyingStored_ = stored >= kDestroyingStatus && stored <= kDestroyingStatus + TS_Failed;
    if (destroyingStored_) {
        stored -= kDestroyingStatus;
    }
    const auto status = static_cast<ULONG>(stored);
    status_ = (status == TS_Unknown || status == TS_StandBy || status == TS_Succeeded ||
               status == TS_Failed)
                  ? status
                  : TS_Stopped;
    statusChangeTime_ = storage::ColumnInt64(row, 3);
    std::wstring savePath = storage::ColumnText(row, 4);
    NormalizeTrailingBackslash(savePath, true);
    savePath_ = std::move(savePath);
    if (const std::int64_t received = storage::ColumnInt64(row, 5); received != 0) {
        received_ = static_cast<std::uint64_t>(received);
    }
    sent_ = static_cast<std::uint64_t>(storage::ColumnInt64(row, 6));
    validReceived_ = static_cast<std::uint64_t>(storage::ColumnInt64(row, 7));
    totalUpload_ = static_cast<std::uint64_t>(storage::ColumnInt64(row, 8));
    if (totalUpload_ > sent_) {
        sent_ = totalUpload_;
    }
    creationTime_ = storage::ColumnInt64(row, 9);
    fileCreated_ = storage::ColumnInt64(row, 10) != 0;
    completionTime_ = storage::ColumnInt64(row, 11);
    downloadingPeriod_ = static_cast<std::uint64_t>(storage::ColumnInt64(row, 12));
    recycleTime_ = storage::ColumnInt64(row, 13);
    inRecycle_ = !IsNoneStamp(recycleTime_);
    if (!inRecycle_) {
        recycleTime_ = 0;
    }
    failureCode_ = static_cast<ULONG>(storage::ColumnInt64(row, 14));
    url_ = ReadUrl(storage::ColumnText(row, 15));
    referenceUrl_ = ReadUrl(storage::ColumnText(row, 16));
    resourceSize_ = static_cast<std::uint64_t>(storage::ColumnInt64(row, 17));
    name_ = storage::ColumnText(row, 18);
    cid_ = ContentIdOf(storage::ColumnBlob(row, 19));
    const std::vector<std::uint8_t> gcidColumn = storage::ColumnBlob(row, 20);
    gcid_ = ContentIdOf(gcidColumn);
    // A row being destroyed keeps the partial files its download made where a task keeps a
    // content id.
    if (std::vector<FileStamp> made;
        destroyingStored_ && MadeFilesFromBytes(gcidColumn.data(), gcidColumn.size(), made)) {
        ChangeFiles().storedPartials = std::move(made);
    }
    description_ = storage::ColumnText(row, 21);
    const std::vector<std::uint8_t> queryColumn = storage::ColumnBlob(row, 22);
    queryCid_ = ContentIdOf(queryColumn).value_or(ContentIdBytes{});
    // Most rows keep no pending places: such a task keeps no file record.
    if (PendingMove pending = PendingMove::Decode(queryColumn); !pending.Empty()) {
        ChangeFiles().pending = std::move(pending);
    } else if (files_) {
        files_->pending = std::move(pending);
    }
    // A new name's step not run when the process ended begins the download anew: what the row
    // holds of it tells nothing of the partial file carried there. A free name's carry goes on
    // with the bytes the task has.
    const std::vector<PendingPlace>& places = Files().pending.Places();
    if (std::any_of(places.begin(), places.end(), [this](const PendingPlace& place) {
            return place.startsOver && _wcsicmp(place.name.c_str(), name_.c_str()) != 0;
        })) {
        ChangeFiles().startsOverAtLoad = true;
    } else if (files_) {
        files_->startsOverAtLoad = false;
    }
    namingType_ = static_cast<ULONG>(storage::ColumnInt64(row, 23));
    statisticsReferenceUrl_ = storage::ColumnText(row, 24);
    userRead_ = storage::ColumnInt64(row, 25) != 0;
    safeFlag_ = static_cast<ULONG>(storage::ColumnInt64(row, 26));
    background_ = storage::ColumnInt64(row, 27) != 0;
    openOnComplete_ = static_cast<ULONG>(storage::ColumnInt64(row, 28));
    if (const std::optional<storage::Variant> proxy = storage::ColumnVariant(row, 29)) {
        const std::vector<std::uint8_t> frames = ReadSecret(*proxy);
        for (auto& [slot, value] : DecodeProxyFrames(frames.data(), frames.size())) {
            CProxyInfo* info = nullptr;
            if (slot < kProxySlots && SUCCEEDED(CProxyInfo::Create(&value, &info))) {
                proxies_[slot] = platform::com_ptr<CProxyInfo>::adopt(info);
            }
        }
    }
    // Read into the user-data tree when it is first asked for.
    const std::vector<std::uint8_t> userData = storage::ColumnBlob(row, 30);
    userData_.assign(userData.begin(), userData.end());
    const std::int64_t category = storage::ColumnInt64(row, 31, -1);
    categoryId_ =
        category == -1 || category == 0xFFFFFFFFLL ? -1 : static_cast<std::int32_t>(category);
    // Columns that an in-place upgrade added are null in older rows: where a new task's
    // value is not 0, it is given as the fallback.
    specialType_ = static_cast<LONG>(storage::ColumnInt64(row, 32, -1));
    usageStrategy_ = static_cast<ULONG>(storage::ColumnInt64(row, 34));
    reportStrategy_ = static_cast<ULONG>(storage::ColumnInt64(row, 35));
    cookie_ = storage::ColumnText(row, 36);
    accountNeeded_ = storage::ColumnInt64(row, 37) != 0;
    if (accountNeeded_) {
        accountUser_ = storage::ColumnText(row, 38);
        if (const std::optional<storage::Variant> password = storage::ColumnVariant(row, 39)) {
            accountPassword_ = ReadSecretText(*password);
        }
    }
    originSupportsRange_ = storage::ColumnInt64(row, 40) != 0;
    const auto threads = static_cast<std::uint64_t>(storage::ColumnInt64(row, 41));
    threadCount_[0] = static_cast<ULONG>(threads >> 32);
    threadCount_[1] = static_cast<ULONG>(threads);
    fileNameFixed_ = storage::ColumnInt64(row, 42) != 0;
    retryTime_ = static_cast<ULONG>(storage::ColumnInt64(row, 43, 120));
    std::vector<std::uint8_t> header;
    if (const std::optional<storage::Variant> stored = storage::ColumnVariant(row, 44)) {
        header = ReadSecret(*stored);
    }
    header_ = platform::Utf8ToWide(
        std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
    committed_ = true;
}

platform::com_ptr<CP2spTask> CP2spTask::FromRow(const storage::RowRun::Row& row,
                                                const CP2spTask* previous) {
    platform::com_ptr<CP2spTask> task = platform::com_ptr<CP2spTask>::adopt(CreateObject());
    if (!task) {
        return task;
    }
    task->LoadRow(row);
    if (previous != nullptr) {
        task->savePath_.ShareIfEqual(previous->savePath_);
        task->referenceUrl_.ShareIfEqual(previous->referenceUrl_);
        task->statisticsReferenceUrl_.ShareIfEqual(previous->statisticsReferenceUrl_);
        task->description_.ShareIfEqual(previous->description_);
        task->cookie_.ShareIfEqual(previous->cookie_);
        task->header_.ShareIfEqual(previous->header_);
    }
    return task;
}

void PlaceLoadedTask(CTessary& manager, CP2spTask* task, ILoadTaskEvent* sink, ULONG cookie,
                     bool wasLive) {
    platform::com_ptr<ITask> live;
    if (wasLive) {
        // The row was read before the task's latest writes (or its destruction) landed: the
        // manager's object is the task, and one destroyed since is gone.
        const auto id = static_cast<std::uint64_t>(task->Managed()->GetTaskId());
        manager.GetTaskFromId(static_cast<ULONG>(id), static_cast<ULONG>(id >> 32), live.put());
    } else if (const platform::com_ptr<IManagedTask> entry = manager.AddTask(task->Managed());
               entry && entry.get() != task->Managed()) {
        // A task made or loaded since the load was asked.
        entry->QueryInterface(IID_ITask, live.put_void());
    } else {
        task->AttachManager(&manager);
        manager.GetCategoryMgrObject()->PlaceLoadedTask(task->Managed());
        task->FinishPendingMoveAtLoad();
        if (sink != nullptr) {
            sink->ItemLoaded(&manager, cookie, task);
        }
        return;
    }
    // The copy read is dropped; the live task, if any, is reported.
    if (sink != nullptr && live) {
        sink->ItemLoaded(&manager, cookie, live.get());
    }
}

// Status, recycle bin, commit and destruction

void CP2spTask::SetTaskStatus(ULONG status) {
    if (status == status_) {
        return;
    }
    const ULONG old = status_;
    status_ = status;
    if (manager_ == nullptr) {
        return;
    }
    const auto stamp = static_cast<std::int64_t>(manager_->NextTimeStamp());
    // Driven by the engine and the scheduler as often as by a caller: a write that is not
    // queued is counted lost (WriteWith). A task being destroyed with its file keeps the
    // destroying status in its row (the stop of its destroy writes none after it).
    const HRESULT hr = Files().destroyPlan != nullptr ? S_OK : WriteWith([&](TaskDbBatch& b) {
        return AddTaskStatusUpdate(b, id_, static_cast<std::int32_t>(status), stamp);
    });
    if (hr == E_FAIL) {
        return;
    }
    statusChangeTime_ = stamp;
    Notify(kChangeStatus);
    FireTask([old](ITaskEvent* sink, ITask* task) { sink->StatusChanged(task, old); });
}

STDMETHODIMP CP2spTask::RemoveToRecycle() {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    const CTessary::EventHold hold(manager_);
    if (status_ != TS_Unknown && status_ != TS_StandBy && status_ != TS_Stopped &&
        status_ != TS_Succeeded && status_ != TS_Failed) {
        return kTaskStatusRefused;
    }
    const bool was = inRecycle_;
    inRecycle_ = true;
    if (was || manager_ == nullptr) {
        return S_OK;
    }
    const std::int64_t oldRecycleTime = recycleTime_;
    recycleTime_ = static_cast<std::int64_t>(manager_->NextTimeStamp());
    const auto changed = static_cast<std::int64_t>(manager_->NextTimeStamp());
    const HRESULT written = StoreOrRestore(
        [&](TaskDbBatch& b) { return AddTaskRecycleUpdate(b, id_, recycleTime_, changed); },
        [&] {
            inRecycle_ = was;
            recycleTime_ = oldRecycleTime;
        });
    if (FAILED(written)) {
        return written;
    }
    statusChangeTime_ = changed;
    FireTask([](ITaskEvent* sink, ITask* task) { sink->InRecycleStateChanged(task); });
    Notify(kChangeInRecycle);
    return S_OK;
}

STDMETHODIMP CP2spTask::RecoverFromRecycle() {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    const CTessary::EventHold hold(manager_);
    const bool was = inRecycle_;
    inRecycle_ = false;
    if (!was || manager_ == nullptr) {
        return S_OK;
    }
    const std::int64_t oldRecycleTime = recycleTime_;
    recycleTime_ = 0;
    const auto changed = static_cast<std::int64_t>(manager_->NextTimeStamp());
    const HRESULT written =
        StoreOrRestore([&](TaskDbBatch& b) { return AddTaskRecycleUpdate(b, id_, 0, changed); },
                       [&] {
                           inRecycle_ = was;
                           recycleTime_ = oldRecycleTime;
                       });
    if (FAILED(written)) {
        return written;
    }
    statusChangeTime_ = changed;
    FireTask([](ITaskEvent* sink, ITask* task) { sink->InRecycleStateChanged(task); });
    Notify(kChangeInRecycle);
    return S_OK;
}

TaskRecord CP2spTask::Record() const {
    TaskRecord r;
    r.taskId = id_;
    r.type = static_cast<std::int32_t>(type_);
    r.status = static_cast<std::int32_t>(status_);
    r.savePath = savePath_;
    r.totalReceiveSize = static_cast<std::int64_t>(received_);
    r.totalSendSize = static_cast<std::int64_t>(sent_);
    r.totalReceiveValidSize = static_cast<std::int64_t>(validReceived_);
    r.totalUploadSize = static_cast<std::int64_t>(totalUpload_);
    r.creationTime = creationTime_;
    r.fileCreated = fileCreated_ ? 1 : 0;
    r.downloadingPeriod = static_cast<std::int64_t>(downloadingPeriod_);
    r.removingToRecycleTime = recycleTime_;
    r.failureErrorCode = static_cast<std::int32_t>(failureCode_);
    r.url = url_;
    r.referenceUrl = referenceUrl_;
    r.resourceSize = static_cast<std::int64_t>(resourceSize_);
    r.name = name_;
    r.cid = cid_;
    r.gcid = gcid_;
    r.description = description_;
    r.resourceQueryCid = queryCid_;
    r.namingType = static_cast<std::int32_t>(namingType_);
    r.userRead = userRead_ ? 1 : 0;
    r.safeFlag = static_cast<std::int32_t>(safeFlag_);
    r.background = background_ ? 1 : 0;
    r.openOnComplete = static_cast<std::int32_t>(openOnComplete_);
    r.proxy = ProxyColumn();
    r.userData = userData_;
    r.categoryId = categoryId_;
    r.specialType = specialType_;
    r.resourceUsageStrategy = static_cast<std::int32_t>(usageStrategy_);
    r.resourceReportStrategy = static_cast<std::int32_t>(reportStrategy_);
    r.cookie = cookie_;
    r.originResourceSupportRange = originSupportsRange_ ? 1 : 0;
    r.originResourceThreadCount = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(threadCount_[0]) << 32) | threadCount_[1]);
    r.fileNameFixed = fileNameFixed_ ? 1 : 0;
    r.retryTime = static_cast<std::int32_t>(retryTime_);
    r.httpRequestHeader = header_;
    return r;
}

STDMETHODIMP CP2spTask::Commit() {
    // A task of an ended session answers a failure, committed or not.
    if (manager_ == nullptr) {
        return E_FAIL;
    }
    const CTessary::EventHold hold(manager_);
    if (committed_) {
        return S_OK;
    }
    // A task database that cannot be written would take the rows and lose them: the store
    // itself is asked, as it may have been made so since the open. While earlier writes are
    // kept back (see TaskDatabase::KeepWrites) the task stays uncommitted, in memory, and a
    // later Commit writes it.
    if (const HRESULT writable = manager_->Database().CheckWritable(); FAILED(writable)) {
        return writable;
    }
    if (const HRESULT failing = manager_->Database().WriteFailure(); FAILED(failing)) {
        return failing;
    }
    std::unique_ptr<TaskDbBatch> insert(new (std::nothrow) TaskDbBatch());
    if (insert == nullptr || FAILED(AddTaskInsert(*insert, Record()))) {
        return E_FAIL;
    }
    // A disk without room for the task's rows would take them only to keep them unwritten:
    // the task stays uncommitted and a Commit after room is made writes it.
    if (const HRESULT space = manager_->Database().CheckSpace(TaskDatabase::WriteBytes(*insert));
        FAILED(space)) {
        return space;
    }
    // Writes lost for good since the last Commit (their callers could not be told) are told
    // here once; the task stays uncommitted and a later Commit writes it.
    if (const HRESULT lost = manager_->Database().TakeUntoldLoss(); FAILED(lost)) {
        return lost;
    }
    Notify(kChangeCommitted);
    const HRESULT hr = manager_->Hub().Submit(std::move(insert));
    if (FAILED(hr)) {
        return hr;
    }
    committed_ = true;
    return S_OK;
}

HRESULT CP2spTask::DestroyTask(LONG flag) {
    // A committed task leaves the file by its delete: a store that cannot take it (made
    // unwritable since the open, or without room) would bring the task back at the next
    // start. The task stays as it is, in memory and in the file, and the caller is told.
    if (const HRESULT stored = StoreTakesWrites(); FAILED(stored)) {
        return stored;
    }
    // A stored task destroyed with its file is marked so in its row before any file is
    // touched: a process ended at any point leaves either the task whole or a row the next
    // start finishes (FinishStoredDestroy). A mark that cannot be queued leaves the task as it
    // is and tells the caller.
    const bool withFile = flag != 0;
    const bool marked = manager_ != nullptr && committed_ && withFile;
    if (marked) {
        if (const HRESULT started = StartDestroyWithFile(); FAILED(started)) {
            return started;
        }
    }
    startAfterStop_ = false;
    if (manager_ != nullptr) {
        // Off the queue whatever the status, so the scheduler never starts a destroyed task.
        manager_->RemoveWaiting(&managed_);
        // Destroyed with its file, the task has the partial file its engine task made
        // deleted, which the task may not know of yet: by the release, or by the stop's poll
        // on its way when that poll lets go of the engine task first. The poll may have let
        // go of it on the worker already (its answer not in yet), so whether it is on its way
        // decides, not whether the engine task is still there.
        if (stopPolling_ && withFile) {
            PartialsAtAsk ask = PartialsNow();
            TaskFiles& files = ChangeFiles();
            files.discardAfterStop = true;
            files.discardAsk = std::move(ask);
        } else if (files_) {
            files_->discardAfterStop = false;
        }
        // An engine task goes whatever the status (one sent back to waiting keeps its engine
        // task until its stop's poll). A marked task's deletes wait for the mark.
        // Whatever the engine knew of the download at the task's name is the task's to delete
        // (the delete takes only files made from the task's URL).
        const bool record = HasRecordAtName();
        std::unique_ptr<TaskEngineCommand> release;
        if (status_ != TS_StartWaiting || HasEngineTask()) {
            StopForDestroy();
            // The task's whole file too, when its engine finished the download unseen.
            release = TakeEngineRelease(withFile ? kReleaseDiscardingAll : 0);
            manager_->RemoveRunning(&managed_);
        }
        std::unique_ptr<TaskEngineCommand> fileDelete;
        if (record && withFile) {
            fileDelete = FileDeleteCommand();
        }
        if (marked) {
            HoldForDestroy(std::move(release), std::move(fileDelete));
        } else {
            for (auto* command : {&release, &fileDelete}) {
                if (*command != nullptr) {
                    manager_->Hub().Submit(std::move(*command));
                }
            }
        }
    }
    destroyed_ = true;
    if (manager_ != nullptr) {
        destroyedIn_ = manager_->Session();
    }
    if (detail_) {
        detail_->Bind(nullptr);
        detail_.reset();
    }
    // A marked task's row goes once its files are gone.
    if (manager_ != nullptr && committed_ && !marked) {
        std::unique_ptr<TaskDeleteCommand> remove;
        // The caller was answered already: a delete that is not queued is counted lost.
        if (SUCCEEDED(MakeTaskDeleteCommand(id_, remove))) {
            manager_->Hub().Submit(std::move(remove));
        } else {
            manager_->Database().NoteLostWrite(E_OUTOFMEMORY);
        }
    }
    return S_OK;
}

}  // namespace download
