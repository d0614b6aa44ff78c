// The download task's interface getters and setters: plain values, the status detail's
// figures, and the writes of single columns and settings through task commands (user-interface
// thread).
#include "download/core/tasks/p2sp_task.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "download/core/engine/engine_api.h"
#include "download/core/taskdb/task_db_secret.h"
#include "download/core/tasks/files_being_deleted.h"
#include "download/core/tasks/p2sp_task_writes.h"
#include "download/core/tasks/task_commands.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tasks/text_utilities.h"
#include "download/core/tasks/zu_data_module.h"
#include "download/core/views/category.h"
#include "platform/files.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace download {

namespace {

// Statement ids of the column writes.
constexpr std::uint32_t kSavePath = 14;
constexpr std::uint32_t kName = 15;
constexpr std::uint32_t kNamingType = 16;
constexpr std::uint32_t kFileNameFixedColumn = 17;
constexpr std::uint32_t kDescription = 18;
constexpr std::uint32_t kBackground = 31;
constexpr std::uint32_t kRetryTime = 32;
constexpr std::uint32_t kOpenOnComplete = 33;
constexpr std::uint32_t kSpecialType = 38;
constexpr std::uint32_t kUsageStrategyColumn = 8;
constexpr std::uint32_t kReportStrategyColumn = 9;
constexpr std::uint32_t kThreadCountColumn = 12;
constexpr std::uint32_t kCookieColumn = 13;
constexpr std::uint32_t kUserReadColumn = 27;

// Extended property ids of ExtraPropertyChanged.
constexpr ULONG kExtraUsageStrategy = 1;
constexpr ULONG kExtraReportStrategy = 2;
constexpr ULONG kExtraOpenOnComplete = 4;
constexpr ULONG kExtraCookie = 6;
constexpr ULONG kExtraRequestHeader = 10;

// Copies text into a newly allocated BSTR. The out slot must be non-null and empty, so a caller's
// existing string is never overwritten. An empty text still allocates an empty BSTR, unlike
// GetName. Allocation failure returns E_OUTOFMEMORY and leaves *out null.
HRESULT ToBstr(const std::wstring& text, BSTR* out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    *out = SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()));
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Shared body of the plain getters: it rejects a null out pointer, then casts the member to the
// out type, so a wider value is narrowed by static_cast.
template <class T, class V>
HRESULT Out(T* out, V value) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = static_cast<T>(value);
    return S_OK;
}

// Takes the suffix from the last dot, dot included. For example, "a.tar.gz" gives ".gz", "readme"
// gives an empty string and ".bashrc" gives ".bashrc". SetNameValue compares two of these to
// decide whether to report an extension change.
std::wstring Extension(const std::wstring& name) {
    const std::size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos ? std::wstring() : name.substr(dot);
}

}  // namespace

// Simple getters

STDMETHODIMP CP2spTask::GetId(LONGLONG* id) {
    return Out(id, id_);
}
STDMETHODIMP CP2spTask::GetType(ULONG* type) {
    return Out(type, type_);
}
STDMETHODIMP CP2spTask::GetStatus(ULONG* status) {
    return Out(status, status_);
}
STDMETHODIMP CP2spTask::SetUserRead(BOOL read) {
    // An ended task answers kDestroyedTaskAnswer and changes nothing; every setter below opens
    // with this check.
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    const bool value = read != FALSE;
    // An unchanged flag returns before Store, so no row write is queued.
    if (value == userRead_) {
        return S_OK;
    }
    const HRESULT written = Store(userRead_, value, [&](TaskDbBatch& b) {
        return AddTaskInt32Update(b, kUserReadColumn, id_, value ? 1 : 0);
    });
    return FAILED(written) ? written : S_OK;
}
STDMETHODIMP CP2spTask::GetUrl(BSTR* out) {
    return ToBstr(url_, out);
}
STDMETHODIMP CP2spTask::GetReferenceUrl(BSTR* out) {
    return ToBstr(referenceUrl_, out);
}
// The caller's buffer must hold cid_->size() bytes, because the whole stored id is copied. Until
// an id has arrived the call answers kContentIdNotReceived and writes nothing.
STDMETHODIMP CP2spTask::GetCid(BYTE* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    if (!cid_) {
        return kContentIdNotReceived;
    }
    std::memcpy(out, cid_->data(), cid_->size());
    return S_OK;
}
STDMETHODIMP CP2spTask::GetGcid(BYTE* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    if (!gcid_) {
        return kContentIdNotReceived;
    }
    std::memcpy(out, gcid_->data(), gcid_->size());
    return S_OK;
}
STDMETHODIMP CP2spTask::GetSavePath(BSTR* out) {
    return ToBstr(savePath_, out);
}
STDMETHODIMP CP2spTask::GetName(BSTR* out) {
    // The out slot is checked here rather than left to ToBstr because an empty name returns S_OK
    // without allocating, leaving *out null.
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    return name_.empty() ? S_OK : ToBstr(name_, out);
}
STDMETHODIMP CP2spTask::GetDescription(BSTR* out) {
    return ToBstr(description_, out);
}
STDMETHODIMP CP2spTask::GetCreationTime(LONGLONG* out) {
    // The stored time is shifted right by 24 bits before it is handed out. For example, a stored
    // 0x3000000 reads as 3. The completion and recycle getters use the same shift.
    return Out(out, creationTime_ >> 24);
}
STDMETHODIMP CP2spTask::GetCompletionTime(LONGLONG* out) {
    return Out(out, completionTime_ >> 24);
}
STDMETHODIMP CP2spTask::GetRemovingToRecycleTime(LONGLONG* out) {
    return Out(out, recycleTime_ >> 24);
}
STDMETHODIMP CP2spTask::GetFailureErrorCode(ULONG* out) {
    return Out(out, failureCode_);
}
STDMETHODIMP CP2spTask::GetUrlLevel(ULONG* out) {
    // Only the low 16 bits are reported, so a stored 0x00020005 reads as 5.
    return Out(out, urlLevel_ & 0xFFFF);
}
STDMETHODIMP CP2spTask::GetOpenOnComplete(ULONG* out) {
    return Out(out, openOnComplete_);
}
STDMETHODIMP CP2spTask::GetSpecialType(LONG* out) {
    return Out(out, specialType_);
}
STDMETHODIMP CP2spTask::GetResourceUsageStrategy(ULONG* out) {
    return Out(out, usageStrategy_);
}
STDMETHODIMP CP2spTask::GetResourceReportStrategy(ULONG* out) {
    return Out(out, reportStrategy_);
}
STDMETHODIMP CP2spTask::GetCookie(BSTR* out) {
    return ToBstr(cookie_, out);
}
STDMETHODIMP CP2spTask::GetOriginResourceThreadCount(ULONG* first, ULONG* second) {
    if (first == nullptr || second == nullptr) {
        return E_INVALIDARG;
    }
    *first = threadCount_[0];
    *second = threadCount_[1];
    return S_OK;
}
STDMETHODIMP CP2spTask::GetRetryTime(ULONG* out) {
    return Out(out, retryTime_);
}
STDMETHODIMP CP2spTask::SetJudgeDownloadFailIgnoreRecvByte(ULONG value) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    // Kept in memory only: no row write and no engine command follow.
    judgeIgnoreReceived_ = value;
    return S_OK;
}
STDMETHODIMP CP2spTask::GetJudgeDownloadFailIgnoreRecvByte(ULONG* out) {
    return Out(out, judgeIgnoreReceived_);
}
STDMETHODIMP CP2spTask::GetOriginRequestHeader(BSTR* out) {
    return ToBstr(header_, out);
}

STDMETHODIMP CP2spTask::IsContinuable() {
    // S_OK only when the task has a path, UrlIsTempfileExist returns 0 and the probe reports a
    // file there. An empty path or a nonzero result counts as not continuable.
    const std::wstring path = FullPath();
    bool exists = false;
    if (path.empty() || UrlIsTempfileExist(path.c_str(), exists) != 0) {
        return S_FALSE;
    }
    return exists ? S_OK : S_FALSE;
}

STDMETHODIMP CP2spTask::GetCategory(ICategory** out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    // No category gives E_FAIL. Otherwise the caller receives the pointer with one added reference
    // and must release it.
    if (!category_) {
        return E_FAIL;
    }
    *out = category_.get();
    (*out)->AddRef();
    return S_OK;
}

void CP2spTask::SetCategory(ICategory* category, std::int32_t categoryId) {
    // Clearing the category forces the id to -1 whatever id was passed, so SetCategory(nullptr, 7)
    // stores -1. The change test compares against that adjusted id, and CategoryChanged fires only
    // when the pointer or the id differs.
    const std::int32_t id = category != nullptr ? categoryId : -1;
    const bool changed = category_.get() != category || categoryId_ != id;
    category_ = platform::com_ptr<ICategory>(category);
    categoryId_ = id;
    if (changed) {
        FireTask([](ITaskEvent* sink, ITask* task) { sink->CategoryChanged(task); });
    }
}

// Only CCategory can report privacy directly. Any other implementation counts as public when it
// gives no user name or an empty one. Having no category at all counts as public.
bool CP2spTask::ViewPart::IsInPublicCategory() const {
    if (!self->category_) {
        return true;
    }
    if (const auto* category = dynamic_cast<const CCategory*>(self->category_.get())) {
        return !category->IsPrivate();
    }
    // GetUserName's result is ignored. The string starts null, so a failing call reads as an empty
    // name, and SysFreeString accepts the null.
    BSTR user = nullptr;
    self->category_->GetUserName(&user);
    const bool empty = user == nullptr || *user == L'\0';
    SysFreeString(user);
    return empty;
}

namespace {

// A value of the status detail, or 0 without one.
template <class Value, class Detail, class Getter>
Value DetailValue(const Detail& detail, Getter getter) {
    // Starts at 0, so every ViewPart figure reads 0 until GetStatusDetail has created the detail
    // object.
    Value value = 0;
    if (detail) {
        (detail.get()->*getter)(&value);
    }
    return value;
}

}  // namespace

std::uint64_t CP2spTask::ViewPart::GetReceiveSize() const {
    return DetailValue<ULONGLONG>(self->detail_, &CP2spTaskStatusDetail::GetReceiveSize);
}
std::uint64_t CP2spTask::ViewPart::GetSendSize() const {
    return DetailValue<ULONGLONG>(self->detail_, &CP2spTaskStatusDetail::GetSendSize);
}
std::uint32_t CP2spTask::ViewPart::GetDownloadSpeed() const {
    return DetailValue<ULONG>(self->detail_, &CP2spTaskStatusDetail::GetDownloadSpeed);
}
std::uint32_t CP2spTask::ViewPart::GetUploadSpeed() const {
    return DetailValue<ULONG>(self->detail_, &CP2spTaskStatusDetail::GetUploadSpeed);
}
std::uint64_t CP2spTask::ViewPart::GetRemainderPeriod() const {
    return DetailValue<ULONGLONG>(self->detail_, &CP2spTaskStatusDetail::GetRemainderPeriod);
}
std::uint32_t CP2spTask::ViewPart::GetUsingResourceCount() const {
    return DetailValue<ULONG>(self->detail_, &CP2spTaskStatusDetail::GetUsingResourceCount);
}
std::uint32_t CP2spTask::ViewPart::GetTotalResourceCount() const {
    return DetailValue<ULONG>(self->detail_, &CP2spTaskStatusDetail::GetTotalResourceCount);
}

// Creates the status detail on first use, binds it to this task and refills it on every call, so
// each caller sees the task's current figures. QueryInterface then hands out the ITaskStatusDetail
// interface with its own reference.
STDMETHODIMP CP2spTask::GetStatusDetail(ITaskStatusDetail** out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    if (!detail_) {
        // adopt takes the reference Create returns without adding another; a null result means
        // creation failed.
        detail_ = platform::com_ptr<CP2spTaskStatusDetail>::adopt(CP2spTaskStatusDetail::Create());
        if (!detail_) {
            return E_OUTOFMEMORY;
        }
        detail_->Bind(this);
    }
    // FillDetail dereferences detail_ unchecked, which is why creation comes first.
    FillDetail();
    return detail_->QueryInterface(IID_ITaskStatusDetail, reinterpret_cast<void**>(out));
}

// Copies the task's own counters and flags into the detail object. Its precondition is a non-null
// detail_. The two content-id flags follow whether cid_ and gcid_ hold values.
void CP2spTask::FillDetail() {
    detail_->SetTotalReceiveValidSize(validReceived_, true);
    detail_->SetTotalSendSize(sent_);
    detail_->SetResourceSize(resourceSize_);
    detail_->SetFileCreated(fileCreated_);
    detail_->SetDownloadingPeriod(downloadingPeriod_);
    detail_->SetFlag(CP2spTaskStatusDetail::kOriginUsed, originUsed_);
    detail_->SetFlag(CP2spTaskStatusDetail::kOriginSupportsRange, originSupportsRange_);
    detail_->SetFlag(CP2spTaskStatusDetail::kCidReceived, cid_.has_value());
    detail_->SetFlag(CP2spTaskStatusDetail::kGcidReceived, gcid_.has_value());
}

// Answers 0 while no detail object exists, the same as the ViewPart getters.
ULONG CP2spTask::GetTaskDownloadSpeed() {
    ULONG speed = 0;
    if (detail_) {
        detail_->GetDownloadSpeed(&speed);
    }
    return speed;
}

std::wstring CP2spTask::FullPath() const {
    // A stored name may come from an old or hand-edited row: one that leaves the folder names
    // no path at all.
    return JoinPath(savePath_, name_);
}

// True when some state already ties a record of the download to the task's name: a created file,
// an engine task, polling stopped, a start-over that kept its file, or pending moves. Failing
// those, an unfinished task with a path asks UrlIsTempfileExist, and only a zero result that
// reports a partial file counts. SetSavePath refuses a new folder while this holds, and
// SetFileName starts over because of it.
bool CP2spTask::HasRecordAtName() const {
    // A new name or URL whose engine step has not run: the record is the task's wherever it
    // lies, and is brought to the name before any later step.
    if (fileCreated_ || HasEngineTask() || stopPolling_ || (startOver_ && Files().startOverKept) ||
        !Files().pending.Empty()) {
        return true;
    }
    const std::wstring path = FullPath();
    bool partial = false;
    return status_ != TS_Succeeded && !path.empty() &&
           UrlIsTempfileExist(path.c_str(), partial) == 0 && partial;
}

// Setters

STDMETHODIMP CP2spTask::SetBackground(BOOL background) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    // Held for the whole call.
    const CTessary::EventHold hold(manager_);
    const bool value = background != FALSE;
    if (value == background_) {
        return S_OK;
    }
    // A task waiting for a start slot can go to the background, but it cannot come back to the
    // foreground from there.
    if (status_ == TS_StartWaiting && !value) {
        return E_FAIL;
    }
    // Stored first: a write that fails leaves the task as it was.
    const HRESULT written = StoreOrRestore(
        [&](TaskDbBatch& b) { return AddTaskInt32Update(b, kBackground, id_, value ? 1 : 0); },
        [] {});
    if (FAILED(written)) {
        return written;
    }
    // A waiting task going to the background leaves the queue and is marked background before
    // StartInEngine runs, so the start sees the new setting. It joins the running list only if the
    // engine start took.
    if (status_ == TS_StartWaiting && manager_ != nullptr) {
        manager_->RemoveWaiting(&managed_);
        background_ = true;
        if (StartedInEngine(StartInEngine())) {
            manager_->AddRunning(&managed_);
        }
    } else if (manager_ != nullptr && manager_->IsRunning(&managed_)) {
        // The count follows a task on the running list whatever its status (a pending
        // start holds its place as a started one does).
        if (value) {
            // A running task going to the background gives up its foreground count.
            manager_->CountForeground(false);
        } else if (manager_->RunningCount() < manager_->StartedTaskLimit()) {
            manager_->CountForeground(true);
        } else if (status_ != TS_StartPending && status_ != TS_Started) {
            // Finished (or stopped) by now, it runs no more: it leaves the list, as at the
            // next tick, and keeps its status.
            manager_->RemoveRunning(&managed_);
        } else {
            // No place left: back to waiting, leaving the count as it was.
            StopWithPoll();
            manager_->RemoveRunning(&managed_);
            // Set to false before EnqueueWaiting. The assignment after the branches stores the
            // same false value.
            background_ = false;
            manager_->EnqueueWaiting(&managed_);
        }
    }
    // Every path that reaches here stores the requested value, then notifies listeners of the
    // status change and raises BackgroundChanged.
    background_ = value;
    Notify(kChangeStatus);
    FireTask([](ITaskEvent* sink, ITask* task) { sink->BackgroundChanged(task); });
    return S_OK;
}

STDMETHODIMP CP2spTask::SetSavePath(const wchar_t* path) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    const CTessary::EventHold hold(manager_);
    if (path == nullptr) {
        return E_INVALIDARG;
    }
    // What the engine knows of the download lies at the task's name in its folder: it stays
    // there, and so does the task.
    if (HasRecordAtName()) {
        return kTargetExists;
    }
    // Beyond the record check, only a task in stand-by, stopped or failed state may change its
    // folder.
    if (status_ != TS_StandBy && status_ != TS_Stopped && status_ != TS_Failed) {
        return kTaskStatusRefused;
    }
    std::wstring value = path;
    // The comparison and the stored value both use the normalized form, so a path differing from
    // the current one only in what this normalization changes is no change.
    NormalizeTrailingBackslash(value, true);
    if (value == savePath_) {
        return S_OK;
    }
    const HRESULT written = Store(savePath_, value, [&](TaskDbBatch& b) {
        return AddTaskTextUpdate(b, kSavePath, id_, value.c_str());
    });
    if (FAILED(written)) {
        return written;
    }
    Notify(kChangeSavePath);
    FireTask([](ITaskEvent* sink, ITask* task) { sink->SavePathChanged(task); });
    return S_OK;
}

STDMETHODIMP CP2spTask::SetDescription(const wchar_t* text) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    const CTessary::EventHold hold(manager_);
    if (text == nullptr) {
        return E_INVALIDARG;
    }
    // Compares the stored string with the caller's text as contents, so an equal description
    // writes nothing and raises no event.
    if (description_ == text) {
        return S_OK;
    }
    const HRESULT written = Store(description_, text, [&](TaskDbBatch& b) {
        return AddTaskTextUpdate(b, kDescription, id_, text);
    });
    if (FAILED(written)) {
        return written;
    }
    Notify(kChangeDescription);
    FireTask([](ITaskEvent* sink, ITask* task) { sink->DescriptionChanged(task); });
    return S_OK;
}

// The name write shared by Rename and SetFileName. It does no Ended check and no status check; its
// callers do those. An unchanged name gives S_FALSE with no write or event.
HRESULT CP2spTask::SetNameValue(const wchar_t* name) {
    if (name == nullptr) {
        return E_INVALIDARG;
    }
    if (name_ == name) {
        return S_FALSE;
    }
    // Computed before Store replaces name_. For example, "a.zip" to "b.zip" notifies kChangeName
    // only, while "a.zip" to "a.rar" adds kChangeExtension.
    const bool extensionChanged = Extension(name_) != Extension(name);
    const HRESULT written =
        Store(name_, name, [&](TaskDbBatch& b) { return AddTaskTextUpdate(b, kName, id_, name); });
    if (FAILED(written)) {
        return written;
    }
    Notify(extensionChanged ? (kChangeName | kChangeExtension) : kChangeName);
    FireTask([](ITaskEvent* sink, ITask* task) { sink->NameChanged(task); });
    return S_OK;
}

STDMETHODIMP CP2spTask::Rename(const wchar_t* name) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    const CTessary::EventHold hold(manager_);
    if (name == nullptr) {
        return E_INVALIDARG;
    }
    // Only a finished download can be renamed, because only then is the file at its final name.
    // SetFileName routes finished tasks here.
    if (status_ != TS_Succeeded) {
        return kTaskNotSucceeded;
    }
    if (name_ == name) {
        return S_OK;
    }
    // Both names come from outside: neither may lead out of the save folder.
    if (!IsPlainFileName(name_)) {
        return E_INVALIDARG;
    }
    if (const HRESULT named = FileNameAnswer(name); FAILED(named)) {
        return named;
    }
    // A file at the new name, or a name another task claims, is not the task's to take.
    if (_wcsicmp(name_.c_str(), name) != 0 && NameTaken(name)) {
        return kTargetExists;
    }
    wchar_t oldPath[MAX_PATH] = {};
    wchar_t newPath[MAX_PATH] = {};
    // Both paths are built into MAX_PATH buffers; a combination that fails or does not fit gives
    // E_FAIL before anything is written or moved.
    if (PathCombineW(oldPath, savePath_.c_str(), name_.c_str()) == nullptr ||
        PathCombineW(newPath, savePath_.c_str(), name) == nullptr) {
        return E_FAIL;
    }
    // A file of another size at the name is someone else's, not the download: it stays where
    // it is, and the task's own file is not there.
    if (FileStamp there; StampOf(oldPath, there) && !IsItsFinishedFile(there)) {
        return kRenameSourceMissing;
    }
    // The file moves only with a name the task file takes.
    if (const HRESULT stored = StoreTakesWrites(); FAILED(stored)) {
        return stored;
    }
    // MoveFileW does not replace an existing file, so a file appearing at the new name after the
    // NameTaken check surfaces as kTargetExists. A missing source surfaces as
    // kRenameSourceMissing; any other error gives E_FAIL.
    if (!MoveFileW(oldPath, newPath)) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            return kRenameSourceMissing;
        }
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            return kTargetExists;
        }
        return E_FAIL;
    }
    // A name the task file refuses leaves the file at the name it keeps.
    if (const HRESULT named = SetNameValue(name); FAILED(named)) {
        // The result of the move back is not checked; the name-write error is returned either way.
        MoveFileW(newPath, oldPath);
        return named;
    }
    if (manager_ != nullptr) {
        TaskEngineCommandPtr moved;
        // A task without a content id passes an empty ContentId. The command's build result goes
        // to SubmitEngine with the command.
        const ContentId cid = cid_ ? ContentId(cid_->data(), cid_->size()) : ContentId();
        const HRESULT built = MakeMovedFileCommand(oldPath, newPath, &cid, resourceSize_, moved);
        SubmitEngine(built, std::move(moved));
    }
    return S_OK;
}

STDMETHODIMP CP2spTask::SetFileName(const wchar_t* name, LONG extra, BOOL force) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    const CTessary::EventHold hold(manager_);
    if (name == nullptr) {
        return E_INVALIDARG;
    }
    // force bypasses a fixed file name; without it a fixed name answers kFileNameFixed.
    if (fileNameFixed_ && force == FALSE) {
        return kFileNameFixed;
    }
    if (const HRESULT named = FileNameAnswer(name); FAILED(named)) {
        return named;
    }
    const bool renamed = _wcsicmp(name_.c_str(), name) != 0;
    // The task never takes a name another file lies at (a user's file, another task's partial
    // file) or another task claims: it would take that file for its download.
    if (renamed && NameTaken(name)) {
        return kTargetExists;
    }
    // An unfinished task that changes its name needs a free entry in the pending moves for its
    // start-over, so a full list refuses the change here, before anything is written.
    if (renamed && status_ != TS_Succeeded && Files().pending.Full()) {
        return kChangeStillPending;
    }
    // A finished task's file is on disk: it moves with the name, as Rename moves it, or the
    // name stays.
    HRESULT hr = S_FALSE;
    // A finished task renames its file on disk first; any Rename failure returns before the extra
    // value or naming type change. A success makes hr S_OK, while an unchanged name leaves it
    // S_FALSE.
    if (status_ == TS_Succeeded && name_ != name) {
        hr = Rename(name);
        if (FAILED(hr)) {
            return hr;
        }
    }
    fileNameExtra_ = extra;
    // Every accepted call stores naming type 3 when the task is not already at it.
    if (namingType_ != 3) {
        const HRESULT written = Store(namingType_, 3u, [&](TaskDbBatch& b) {
            return AddTaskInt32Update(b, kNamingType, id_, 3);
        });
        if (FAILED(written)) {
            return written;
        }
    }
    // An unfinished task's partial file lies under its old name (where its engine task keeps
    // writing): it goes with the engine task, and the task starts over under the new name, so
    // one file stays, under the task's name.
    const bool startOver =
        status_ != TS_Succeeded && renamed && manager_ != nullptr && HasRecordAtName();
    // Read before DropForStartOver, so the restart below follows the status the task had on entry.
    const bool running = status_ == TS_Started || status_ == TS_StartPending;
    std::uint32_t step = 0;
    if (startOver) {
        // The row holds the new name before the engine moves what it knows of the file there
        // (the engine's command runs after the writes queued before it), and in the same write
        // the place the record lies at until then: a start after a kill finishes the move.
        PendingMove pending = Files().pending;
        // Records the old name and the engine URL, returning the step number that DropForStartOver
        // receives.
        step = pending.Add(name_, EngineUrl());
        const std::vector<std::uint8_t> places = pending.Encode();
        const HRESULT written = Write([&](TaskDbBatch& b) {
            const HRESULT hr = AddTaskTextUpdate(b, kName, id_, name);
            return FAILED(hr) ? hr : AddTaskBlobUpdate(b, kPendingMoveColumn, id_, places);
        });
        if (FAILED(written)) {
            return written;
        }
        ChangeFiles().pending = std::move(pending);
        DropForStartOver(name, step);
    }
    if (status_ != TS_Succeeded) {
        // Only an unfinished task writes the name here; a finished one already did so through
        // Rename. Its result becomes the call's answer.
        hr = SetNameValue(name);
    }
    if (startOver && running) {
        StartAgain(false);
    }
    // Whenever an engine task exists, the engine is told the new name, including after a
    // start-over or a finished rename.
    if (manager_ != nullptr && engineTaskId_ != kNoEngineTask) {
        TaskEngineCommandPtr command;
        const HRESULT built =
            MakeEngineTextCommand(TaskEngineOp::kFileName, engineTaskId_, name, command);
        SubmitEngine(built, std::move(command));
    }
    return hr;
}

STDMETHODIMP CP2spTask::SetOpenOnComplete(ULONG value) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    const CTessary::EventHold hold(manager_);
    if (value == openOnComplete_) {
        return S_OK;
    }
    const HRESULT written = Store(openOnComplete_, value, [&](TaskDbBatch& b) {
        return AddTaskInt32Update(b, kOpenOnComplete, id_, static_cast<std::int32_t>(value));
    });
    if (FAILED(written)) {
        return written;
    }
    FireTask([](ITaskEvent* sink, ITask* task) {
        sink->ExtraPropertyChanged(task, kExtraOpenOnComplete);
    });
    return S_OK;
}

STDMETHODIMP CP2spTask::SetSpecialType(LONG value) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    if (value == specialType_) {
        return S_OK;
    }
    const HRESULT written = Store(specialType_, value, [&](TaskDbBatch& b) {
        return AddTaskInt32Update(b, kSpecialType, id_, value);
    });
    if (FAILED(written)) {
        return written;
    }
    if (engineTaskId_ != kNoEngineTask) {
        // Any value other than -1 goes to the engine as is, so 5 sends priority 5. For -1 the
        // priority is chosen by background_.
        const std::uint32_t priority = value != -1 ? static_cast<std::uint32_t>(value)
                                                   : (background_ ? 0x80000000u : 0x3FFFFFFFu);
        TaskEngineCommandPtr command;
        const HRESULT built =
            MakeEngineValueCommand(TaskEngineOp::kPriority, engineTaskId_, priority, 0, command);
        SubmitEngine(built, std::move(command));
    }
    return S_OK;
}

STDMETHODIMP CP2spTask::SetResourceUsageStrategy(ULONG value) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    const CTessary::EventHold hold(manager_);
    if (value == usageStrategy_) {
        return S_FALSE;
    }
    if (const HRESULT written = Store(usageStrategy_, value,
                                      [&](TaskDbBatch& b) {
                                          return AddTaskInt32Update(
                                              b, kUsageStrategyColumn, id_,
                                              static_cast<std::int32_t>(value));
                                      });
        FAILED(written)) {
        return written;
    }
    // Once stored, the engine is told the new value whenever a manager exists. A failed command
    // build returns E_FAIL with the value already stored and no event raised.
    if (manager_ != nullptr) {
        TaskEngineCommandPtr command;
        const HRESULT built = MakeEngineValueCommand(TaskEngineOp::kResourceUsageStrategy,
                                                     engineTaskId_, value, 0, command);
        if (FAILED(built)) {
            return E_FAIL;
        }
        SubmitEngine(built, std::move(command));
    }
    FireP2sp([](IP2spTaskEvent* sink, IP2spTask* task) {
        sink->ExtraPropertyChanged(task, kExtraUsageStrategy);
    });
    return S_OK;
}

STDMETHODIMP CP2spTask::SetResourceReportStrategy(ULONG value) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    const CTessary::EventHold hold(manager_);
    if (value == reportStrategy_) {
        // Same flow as SetResourceUsageStrategy, with the report column, engine op and event id.
        return S_FALSE;
    }
    if (const HRESULT written = Store(reportStrategy_, value,
                                      [&](TaskDbBatch& b) {
                                          return AddTaskInt32Update(
                                              b, kReportStrategyColumn, id_,
                                              static_cast<std::int32_t>(value));
                                      });
        FAILED(written)) {
        return written;
    }
    if (manager_ != nullptr) {
        TaskEngineCommandPtr command;
        const HRESULT built = MakeEngineValueCommand(TaskEngineOp::kResourceReportStrategy,
                                                     engineTaskId_, value, 0, command);
        if (FAILED(built)) {
            return E_FAIL;
        }
        SubmitEngine(built, std::move(command));
    }
    FireP2sp([](IP2spTaskEvent* sink, IP2spTask* task) {
        sink->ExtraPropertyChanged(task, kExtraReportStrategy);
    });
    return S_OK;
}

STDMETHODIMP CP2spTask::SetCookie(const wchar_t* cookie) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    const CTessary::EventHold hold(manager_);
    if (cookie == nullptr) {
        return E_INVALIDARG;
    }
    // A cookie equal to the current one answers S_FALSE, with no write, command or event.
    if (cookie_ == cookie) {
        return S_FALSE;
    }
    if (const HRESULT written =
            Store(cookie_, std::wstring(cookie),
                  [&](TaskDbBatch& b) { return AddTaskTextUpdate(b, kCookieColumn, id_, cookie); });
        FAILED(written)) {
        return written;
    }
    if (manager_ != nullptr) {
        TaskEngineCommandPtr command;
        const HRESULT built =
            MakeEngineTextCommand(TaskEngineOp::kCookie, engineTaskId_, cookie, command);
        if (FAILED(built)) {
            return E_FAIL;
        }
        SubmitEngine(built, std::move(command));
    }
    FireP2sp([](IP2spTaskEvent* sink, IP2spTask* task) {
        sink->ExtraPropertyChanged(task, kExtraCookie);
    });
    return S_OK;
}

STDMETHODIMP CP2spTask::SetOriginResourceThreadCount(ULONG first, ULONG second) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    if (first == threadCount_[0] && second == threadCount_[1]) {
        return S_FALSE;
    }
    // The new pair is set before the write. The second lambda given to StoreOrRestore puts this
    // saved pair back.
    const ULONG old[2] = {threadCount_[0], threadCount_[1]};
    threadCount_[0] = first;
    threadCount_[1] = second;
    const HRESULT written = StoreOrRestore(
        [&](TaskDbBatch& b) {
            return AddTaskInt64Update(
                b, kThreadCountColumn, id_,
                static_cast<std::int64_t>((static_cast<std::uint64_t>(first) << 32) | second));
        },
        [&] {
            threadCount_[0] = old[0];
            threadCount_[1] = old[1];
        });
    if (FAILED(written)) {
        return written;
    }
    if (manager_ != nullptr) {
        TaskEngineCommandPtr command;
        const HRESULT built = MakeEngineValueCommand(TaskEngineOp::kOriginThreadCount,
                                                     engineTaskId_, first, second, command);
        if (FAILED(built)) {
            // A failed command build answers S_FALSE here, with the new counts already stored.
            return S_FALSE;
        }
        SubmitEngine(built, std::move(command));
    }
    return S_OK;
}

// Kept in memory and the row only. SetFileName reads it to refuse unforced renames.
STDMETHODIMP CP2spTask::SetFileNameFixed(BOOL fixed) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    const bool value = fixed != FALSE;
    if (value == fileNameFixed_) {
        return S_OK;
    }
    const HRESULT written = Store(fileNameFixed_, value, [&](TaskDbBatch& b) {
        return AddTaskInt32Update(b, kFileNameFixedColumn, id_, value ? 1 : 0);
    });
    return FAILED(written) ? written : S_OK;
}

STDMETHODIMP CP2spTask::SetRetryTime(ULONG seconds) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    if (seconds == retryTime_) {
        return S_FALSE;
    }
    const HRESULT written = Store(retryTime_, seconds, [&](TaskDbBatch& b) {
        return AddTaskInt32Update(b, kRetryTime, id_, static_cast<std::int32_t>(seconds));
    });
    return FAILED(written) ? written : S_OK;
}

STDMETHODIMP CP2spTask::SetOriginRequestHeader(const wchar_t* header) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    const CTessary::EventHold hold(manager_);
    if (header == nullptr) {
        return E_INVALIDARG;
    }
    if (header_ == header) {
        return S_OK;
    }
    // A header that cannot be stored (its seal fails) is not taken.
    const HRESULT written = Store(
        header_, header, [&](TaskDbBatch& b) { return AddTaskHeaderUpdate(b, id_, header_); });
    if (FAILED(written)) {
        return written;
    }
    // Only a non-empty header is sent to the engine, and only to an existing engine task, so
    // clearing the header changes the row and the event but sends no command.
    if (engineTaskId_ != kNoEngineTask && !header_.empty()) {
        TaskEngineCommandPtr command;
        const HRESULT built =
            MakeEngineTextCommand(TaskEngineOp::kRequestHeader, engineTaskId_, header, command);
        SubmitEngine(built, std::move(command));
    }
    FireP2sp([](IP2spTaskEvent* sink, IP2spTask* task) {
        sink->ExtraPropertyChanged(task, kExtraRequestHeader);
    });
    return S_OK;
}

STDMETHODIMP CP2spTask::ChangeUrl(const wchar_t* url, const wchar_t* referenceUrl) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    const CTessary::EventHold hold(manager_);
    if (url == nullptr) {
        return E_INVALIDARG;
    }
    // The stored URL is this decoded target, not the caller's text; a null reference URL becomes
    // an empty string.
    const std::wstring decoded = PrivateLinkTarget(url);
    const std::wstring reference = referenceUrl != nullptr ? referenceUrl : L"";
    TaskEngineCommandPtr command;
    HRESULT built = S_OK;
    if (manager_ != nullptr) {
        // With a manager the task needs a full path and room in the pending list, because a change
        // may add a pending step below.
        if (FullPath().empty()) {
            return E_FAIL;
        }
        if (Files().pending.Full()) {
            return kChangeStillPending;
        }
        // What the engine knows of the task's download (its engine task, the URL recorded
        // beside its file) takes the new URL; a file another task claims belongs to someone
        // else, and one the task did not record making is its own only when made from its URL.
        if (HasRecordAtName() && OwnsItsFile()) {
            const std::wstring previous = EngineUrl();
            built = MakeChangeUrlCommand(engineTaskId_, savePath_.c_str(), name_.c_str(),
                                         decoded.c_str(), reference.c_str(), previous.c_str(),
                                         fileCreated_, command);
            if (FAILED(built)) {
                return E_FAIL;
            }
        }
    }
    const std::wstring oldUrl = url_;
    const std::wstring oldReference = referenceUrl_;
    // Captured before StoreUrl, so the pending step records the URL the engine knew before this
    // call.
    const std::wstring oldEngineUrl = EngineUrl();
    StoreUrl(decoded.c_str());
    referenceUrl_ = reference;
    const bool changed = url_ != oldUrl || referenceUrl_ != oldReference;
    // Until the engine has given the sidecar the new URL, the record names the old one: the
    // row keeps that, in the write of the new URL, so a start after a kill finishes the change.
    PendingMove pending = Files().pending;
    // A pending step is added only when the URL or reference really changed and a command will
    // carry the change. Otherwise step is 0 and no blob is written.
    const std::uint32_t step = changed && command ? pending.Add(name_, oldEngineUrl) : 0;
    if (changed) {
        // A URL that cannot be stored (the seal of its user information fails) is not taken.
        const std::vector<std::uint8_t> places = pending.Encode();
        const HRESULT written = StoreOrRestore(
            [&](TaskDbBatch& b) {
                const HRESULT hr = AddTaskUrlUpdate(b, id_, url_.c_str(), referenceUrl_.c_str());
                // With step 0 only the URL write is queued; otherwise the pending-move blob joins
                // the same batch.
                return FAILED(hr) || step == 0
                           ? hr
                           : AddTaskBlobUpdate(b, kPendingMoveColumn, id_, places);
            },
            [&] {
                url_ = oldUrl;
                referenceUrl_ = oldReference;
            });
        if (FAILED(written)) {
            return written;
        }
        ChangeFiles().pending = std::move(pending);
    }
    if (manager_ != nullptr && command) {
        if (step != 0) {
            // The completion holds a reference to the task, so it stays alive until the engine
            // finishes. PendingStepsDone then clears the step recorded above.
            const platform::com_ptr<CP2spTask> held(this);
            command->completion = [held, step](TaskEngineCommand&) {
                held->PendingStepsDone(step);
            };
        }
        // A built command is submitted even when the URL was unchanged. UrlChanged is raised only
        // for a real change on a task with a manager.
        SubmitEngine(built, std::move(command));
    }
    if (changed && manager_ != nullptr) {
        FireP2sp([](IP2spTaskEvent* sink, IP2spTask* task) { sink->UrlChanged(task); });
    }
    return S_OK;
}

}  // namespace download
