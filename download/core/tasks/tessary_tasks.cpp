// The manager's tasks: creation, the task table and the running and waiting lists, look-ups and
// enumeration, destruction and import; the batch journal; the scheduler that starts waiting
// tasks within the started-task limit on each tick (user-interface thread).
#include "download/core/tasks/tessary.h"

#include <algorithm>
#include <new>

#include "download/core/base/enumerators.h"
#include "download/core/engine/engine_api.h"
#include "download/core/engine/engine_commands.h"
#include "download/core/taskdb/sqlite_api.h"
#include "download/core/taskdb/task_db_builders.h"
#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/proxy_info.h"
#include "download/core/tasks/storage_transaction.h"
#include "download/core/tasks/task_import.h"
#include "download/core/tasks/task_load.h"
#include "download/core/tasks/text_utilities.h"
#include "platform/win32.h"
#include "storage/sqlite_text.h"
#include "utility/version_utility.h"

namespace download {

namespace {

// The out pointer of a getter: not null and not already holding an object.
template <class T>
bool EmptyOut(T** out) {
    return out != nullptr && *out == nullptr;
}

}  // namespace

// Tasks

STDMETHODIMP CTessary::CreateP2spTask(const wchar_t* url, const wchar_t* referenceUrl,
                                      const wchar_t* savePath, const wchar_t* name,
                                      const wchar_t* description, const wchar_t* extra, BOOL flag1,
                                      LONG value1, BOOL flag2, void* data1, void* data2,
                                      LONG value2, LONG value3, IP2spTask** out) {
    if (url == nullptr || referenceUrl == nullptr || savePath == nullptr || name == nullptr ||
        description == nullptr || !EmptyOut(out)) {
        return E_INVALIDARG;
    }
    // A task made with no session open would take an id of no store, the id of a row of the
    // next store opened.
    if (!SessionOpen()) {
        return E_FAIL;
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
    return it != taskTable_.end() ? it->second : platform::com_ptr<IManagedTask>();
}

std::vector<platform::com_ptr<IManagedTask>> CTessary::TasksInIdOrder() {
    std::vector<platform::com_ptr<IManagedTask>> tasks;
    platform::object_lock hold(taskTableLock_);
    tasks.reserve(taskTable_.size());
    for (const auto& [id, task] : taskTable_) {
        tasks.push_back(task);
    }
    return tasks;
}

platform::com_ptr<IManagedTask> CTessary::AddTask(IManagedTask* task) {
    if (task == nullptr) {
        return {};
    }
    const auto id = static_cast<std::uint64_t>(task->GetTaskId());
    if (id != kNoTaskId && (nextTaskId_ == kNoTaskId || id >= nextTaskId_)) {
        nextTaskId_ = id + 1;
    }
    platform::object_lock hold(taskTableLock_);
    if (taskTable_.empty() || taskTable_.rbegin()->first < id) {
        // Tasks loaded in id order go to the end at once.
        taskTable_.emplace_hint(taskTable_.end(), id, platform::com_ptr<IManagedTask>(task));
        return platform::com_ptr<IManagedTask>(task);
    }
    // A live task keeps its entry: the views, its category and the scripts hold that object.
    auto& entry = taskTable_[id];
    if (!entry) {
        entry = platform::com_ptr<IManagedTask>(task);
    }
    return entry;
}

std::vector<std::uint64_t> CTessary::TaskIds() {
    std::vector<std::uint64_t> ids;
    platform::object_lock hold(taskTableLock_);
    ids.reserve(taskTable_.size());
    for (const auto& entry : taskTable_) {
        ids.push_back(entry.first);
    }
    return ids;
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

bool CTessary::OtherTaskClaimsFile(const IManagedTask* self, const std::wstring& path) {
    platform::object_lock hold(taskTableLock_);
    if (std::any_of(taskTable_.begin(), taskTable_.end(), [&](const auto& entry) {
            return entry.second.get() != self && entry.second->ClaimsFileAt(path);
        })) {
        return true;
    }
    if (storedClaims_.empty() || path.empty()) {
        return false;
    }
    const std::wstring spelled = OneFolderSpelling(path);
    for (const auto& [id, claimed] : storedClaims_) {
        if (taskTable_.count(static_cast<std::uint64_t>(id)) != 0) {
            continue;  // loaded: the task answers for itself
        }
        for (const std::wstring& claim : claimed) {
            // Its files there now: a row whose files are gone claims nothing.
            if (_wcsicmp(claim.c_str(), spelled.c_str()) == 0) {
                for (const std::wstring& file : EngineTempFilesOf(path)) {
                    if (GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES) {
                        return true;
                    }
                }
            }
        }
    }
    return false;
}

void CTessary::ClaimForStoredTasks(std::map<std::int64_t, std::vector<std::wstring>> claims) {
    platform::object_lock hold(taskTableLock_);
    storedClaims_ = std::move(claims);
}

bool CTessary::OtherTaskMayWriteFile(const IManagedTask* self, const std::wstring& path) {
    platform::object_lock hold(taskTableLock_);
    return std::any_of(taskTable_.begin(), taskTable_.end(), [&](const auto& entry) {
        return entry.second.get() != self && entry.second->MayWriteAt(path);
    });
}

std::uint64_t CTessary::NextTaskId() {
    if (nextTaskId_ == kNoTaskId) {
        nextTaskId_ = 0;
    }
    return nextTaskId_++;
}

std::uint64_t CTessary::NextTimeStamp() {
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // 100 ns units since 1601 to whole seconds since 1970.
    const std::uint64_t seconds = ticks / 10000000ULL - 11644473600ULL;
    std::uint64_t stamp = seconds << 24;
    if ((lastTimeStamp_ >> 24) == seconds) {
        stamp |= ((lastTimeStamp_ & 0xFFFFFF) + 1) & 0xFFFFFF;
    }
    lastTimeStamp_ = stamp;
    return stamp;
}

void CTessary::CollectTasksOfCategory(std::int32_t categoryId,
                                      std::vector<platform::com_ptr<IManagedTask>>& out) {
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
    // Destroyed already: in this session that is done; a task of an ended session is none of
    // this one's.
    if (managed->IsDestroyed()) {
        const std::uint64_t session = managed->DestroyedInSession();
        return session == IManagedTask::kNoSession || IsSessionOpen(session) ? S_FALSE
                                                                             : E_INVALIDARG;
    }
    // Only a task of this session's table: an object of an ended session (whose id another
    // task may have now) is not one.
    const auto id = static_cast<std::uint64_t>(managed->GetTaskId());
    if (FindInTable(id).get() != managed.get()) {
        return E_INVALIDARG;
    }
    const EventHold hold(this);
    // A task whose delete the store cannot take stays in every view and list.
    if (const HRESULT destroyed = managed->DestroyTask(flag); FAILED(destroyed)) {
        return destroyed;
    }
    // The task leaves every view and its category.
    categoryMgr_.OnTaskLeaving(managed.get());
    {
        platform::object_lock hold(taskTableLock_);
        taskTable_.erase(id);
        storedClaims_.erase(static_cast<std::int64_t>(id));
    }
    // Out of the table the manager no longer reaches the task to detach it when it goes: a
    // destroyed task forgets the manager now.
    managed->DetachFromManager();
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
        task->QueryInterface(IID_IManagedTask, managed.put_void());
    }
    return managed;
}

STDMETHODIMP CTessary::EnumTask(ULONG kind, IEnumTask** out) {
    if (!EmptyOut(out) || kind > 5) {
        return E_INVALIDARG;
    }
    // No session: no tasks to tell of (an empty list would say there are none).
    if (!SessionOpen()) {
        return E_FAIL;
    }
    platform::com_ptr<CEnumTask> enumerator = CEnumTask::Create();
    if (!enumerator) {
        return E_FAIL;
    }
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
    if (out != nullptr && *out == nullptr && !SessionOpen()) {
        return E_FAIL;
    }
    return CStorageTransaction::Create(&hub_, &database_, outer_, out);
}

STDMETHODIMP CTessary::ImportDownloadedTask(const wchar_t* url, const wchar_t* referenceUrl,
                                            const wchar_t* savePath, const wchar_t* name,
                                            const wchar_t* description, LONG categoryId,
                                            LONGLONG resourceSize) {
    // The same name rule as task creation: the stored name is later joined to the save path.
    if (name == nullptr) {
        return E_INVALIDARG;
    }
    if (const HRESULT named = FileNameAnswer(name); FAILED(named)) {
        return named;
    }
    if (!SessionOpen()) {
        return E_FAIL;
    }
    TaskRecord record;
    record.taskId = static_cast<std::int64_t>(NextTaskId());
    record.status = static_cast<std::int32_t>(kTaskSucceeded);
    record.url = url != nullptr ? url : L"";
    record.referenceUrl = referenceUrl != nullptr ? referenceUrl : L"";
    record.savePath = OneFolderSpelling(savePath != nullptr ? savePath : L"");
    record.name = name != nullptr ? name : L"";
    record.description = description != nullptr ? description : L"";
    record.categoryId = categoryId;
    record.resourceSize = resourceSize;
    record.totalReceiveSize = resourceSize;
    record.totalReceiveValidSize = resourceSize;
    record.creationTime = static_cast<std::int64_t>(NextTimeStamp());
    record.fileCreated = 1;
    // A file a delete is on its way to remove, however the import names it, would be gone.
    if (wchar_t file[MAX_PATH] = {};
        PathCombineW(file, record.savePath.c_str(), record.name.c_str()) != nullptr &&
        deletesUnderWay_->Holds(file)) {
        // Told of a task's file: as any import kept out, it may be one a window wrote.
        hub_.NoteToldRow();
        return kImportUrlTaken;
    }
    // Writes kept back by a failure that may pass would keep the import from running: it is
    // told now, as a task's Commit is.
    if (const HRESULT failing = database_.WriteFailure(); FAILED(failing)) {
        return failing;
    }
    auto outcome = std::make_shared<AwaitedBatch::Outcome>();
    std::unique_ptr<AwaitedBatch> import(new (std::nothrow) AwaitedBatch(outcome, &StoredImport));
    if (import == nullptr || FAILED(AddTaskImport(*import, record))) {
        return E_FAIL;
    }
    const HRESULT hr = Submit(std::move(import));
    if (hr != S_OK) {
        return FAILED(hr) ? hr : E_FAIL;
    }
    // The answer is what was stored: a task with the URL already, or a category that is not
    // stored, keeps the import out.
    const HRESULT ran = outcome->Wait();
    if (FAILED(ran)) {
        return ran;
    }
    switch (outcome->Told()) {
        case kImportStored:
            return S_OK;
        case kImportCategoryMissing:
            // Told that no such category is stored: a window may have taken it away.
            hub_.NoteToldRow();
            return kImportNoCategory;
        default:
            // The task that kept it out may be one a storage transaction open now wrote.
            hub_.NoteToldRow();
            return kImportUrlTaken;
    }
}

STDMETHODIMP CTessary::GetCategoryMgr(ICategoryMgr** out) {
    if (!EmptyOut(out)) {
        return E_INVALIDARG;
    }
    return categoryMgr_.QueryInterface(IID_ICategoryMgr, reinterpret_cast<void**>(out));
}

// Journal

STDMETHODIMP CTessary::StartBatchOperationJournal() {
    // A journal belongs to a session: none is started without one or while it closes.
    if (!SessionOpen()) {
        return E_FAIL;
    }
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
    FirePropertyChanged(kPropertyBatchOperationJournal);
    return hr;
}

// Scheduler

bool CTessary::StartWaitingTask(const platform::com_ptr<IManagedTask>& task) {
    const HRESULT hr = task->StartTask();
    RemoveWaiting(task.get());
    if (!StartedInEngine(hr)) {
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
    {
        const EventHold hold(this);
        if (limit > startedTaskLimit_ && !waiting_.empty()) {
            const std::vector<platform::com_ptr<IManagedTask>> candidates(waiting_.begin(),
                                                                          waiting_.end());
            ULONG tries = limit - startedTaskLimit_;
            for (const auto& task : candidates) {
                if (tries == 0) {
                    break;
                }
                --tries;
                StartWaitingTask(task);
            }
        }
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
                // A task that has finished (or stopped) by now runs no more: it leaves the list,
                // as at the next tick, and keeps its status.
                const ULONG status = task->GetTaskStatus();
                if (status != kTaskStartPending && status != kTaskStarted) {
                    RemoveRunning(task.get());
                    continue;
                }
                task->StopTask();
                RemoveRunning(task.get());
                EnqueueWaiting(task.get());
            }
        }
        startedTaskLimit_ = limit;
    }
    events_.TellBeforeAnswer();
    FirePropertyChanged(kPropertyStartedTaskLimit);
    return S_OK;
}

void CTessary::Tick() {
    const EventHold hold(this);
    const DWORD now = ticks_();
    bool fullPoll = false;
    if (now - lastFullPoll_ > kFullPollMs) {
        lastFullPoll_ = now;
        fullPoll = true;
    }
    globalDownloadSpeed_ = 0;
    const std::vector<platform::com_ptr<IManagedTask>> running(running_.begin(), running_.end());
    for (const auto& task : running) {
        task->PollTask(fullPoll);
        const ULONG status = task->GetTaskStatus();
        if (status == kTaskStartPending || status == kTaskStarted) {
            globalDownloadSpeed_ += task->GetTaskDownloadSpeed();
        } else {
            RemoveRunning(task.get());
        }
    }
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
    categoryMgr_.PeriodicRefresh();
    RetryKeptWrites();
}

}  // namespace download
