// The download task `CP2spTask`: one file to fetch, its URLs, save place, status, sizes,
// times and the settings the engine uses for it. It keeps its record in memory, writes every
// change as a command through the manager's hub, tells the category manager which shown
// properties changed and fires the task events through the manager's firers. A task without
// a manager keeps its values in memory and posts nothing. User-interface thread only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "download/core/base/managed_task.h"
#include "download/core/base/tessary_interfaces.h"
#include "download/core/taskdb/task_db_builders.h"
#include "download/core/tasks/pending_move.h"
#include "download/core/tasks/proxy_info.h"
#include "download/core/tasks/shared_text.h"
#include "download/core/tasks/speed_meter.h"
#include "download/core/tasks/task_status_detail.h"
#include "platform/com_ptr.h"
#include "platform/win32.h"
#include "storage/record_set.h"
#include "storage/row_run.h"
#include "zudata.h"

namespace download {

// What a call that changes a task answers once the task is destroyed or its session ended:
// the failure of every call that needs the task's manager, which the task has let go of.
// Nothing is changed and nothing written.
inline constexpr HRESULT kDestroyedTaskAnswer = E_FAIL;

class CTessary;

// Task result codes.
inline constexpr HRESULT kTaskNotSucceeded = static_cast<HRESULT>(0x84000011u);
inline constexpr HRESULT kContentIdNotReceived = static_cast<HRESULT>(0x84000012u);
inline constexpr HRESULT kTaskStatusRefused = static_cast<HRESULT>(0x84000020u);
inline constexpr HRESULT kRenameSourceMissing = static_cast<HRESULT>(0x8400002Cu);
inline constexpr HRESULT kTargetExists = static_cast<HRESULT>(0x8400002Du);
inline constexpr HRESULT kFileNameFixed = static_cast<HRESULT>(0x84000033u);

// Property masks told to the category manager.
enum TaskChange : ULONG {
    kChangeSavePath = 0x1,
    kChangeName = 0x2,
    kChangeExtension = 0x8000,
    kChangeDescription = 0x4,
    kChangeStatus = 0x400,
    kChangeInRecycle = 0x10000,
    kChangeCommitted = 0x80000,
    kChangeCompletionTime = 0x100000,
};

inline constexpr std::int32_t kNoEngineTask = -12;
inline constexpr int kProxySlots = 10;

// True for a name a download finishes under (zu::download_files::IsDownloadName: what the
// target system takes as a file name, short enough for the engine's files beside it), which
// stays inside its folder. Every road that joins a task's name to its save folder asks it.
bool IsPlainFileName(const std::wstring& name);
// The answer to a given name: S_OK for one IsPlainFileName takes, the system's "file name too
// long" for one too long, else E_INVALIDARG.
HRESULT FileNameAnswer(const std::wstring& name);
// Folder + name; empty for a name that would leave the folder (or a path too long).
std::wstring JoinPath(const std::wstring& folder, const std::wstring& name);

// A socket handed over at creation; closed when reset or destroyed.
class HandedSocket {
  public:
    HandedSocket() = default;
    HandedSocket(const HandedSocket&) = delete;
    HandedSocket& operator=(const HandedSocket&) = delete;
    ~HandedSocket() { Reset(); }
    void Reset(SOCKET socket = INVALID_SOCKET) {
        if (socket_ != INVALID_SOCKET) {
            closesocket(socket_);
        }
        socket_ = socket;
    }
    SOCKET Release() { return std::exchange(socket_, INVALID_SOCKET); }
    bool Valid() const { return socket_ != INVALID_SOCKET; }
    SOCKET Get() const { return socket_; }

  private:
    SOCKET socket_ = INVALID_SOCKET;
};

// The proxy of each slot, kept in a table made when a slot is first written: a task that
// has none keeps one pointer. Reading an absent table gives empty slots.
class ProxySlotTable {
  public:
    using Slot = platform::com_ptr<CProxyInfo>;
    const Slot& operator[](std::size_t i) const { return slots_ ? (*slots_)[i] : Empty(); }
    Slot& operator[](std::size_t i) {
        if (!slots_) {
            slots_ = std::make_unique<std::array<Slot, kProxySlots>>();
        }
        return (*slots_)[i];
    }

  private:
    static const Slot& Empty() {
        static const Slot empty;
        return empty;
    }
    std::unique_ptr<std::array<Slot, kProxySlots>> slots_;
};

// The thirteen creation values, in the order of the manager's create call.
struct TaskCreation {
    const wchar_t* url = nullptr;
    const wchar_t* referenceUrl = nullptr;
    const wchar_t* savePath = nullptr;
    const wchar_t* name = nullptr;
    const wchar_t* description = nullptr;
    const wchar_t* cookie = nullptr;
    BOOL background = FALSE;
    LONG urlLevel = 0;
    BOOL fileNameFixed = FALSE;
    const void* socketInfo = nullptr;
    const void* data = nullptr;
    LONG dataLength = 0;
    LONG openOnComplete = 0;
};

class CP2spTask final : public IP2spTask {
  public:
    // A new task with one reference; null when out of memory.
    static CP2spTask* CreateObject();
    // A created task bound to `manager` (next id, TS_StandBy, in the task table, creation
    // stamp). E_INVALIDARG for a missing text, a name that leaves its folder or a socket
    // record naming no socket of this process.
    static HRESULT Create(CTessary* manager, const TaskCreation& values, CP2spTask** out);

    // The manager the task writes through; null leaves it on its own.
    void AttachManager(CTessary* manager) { manager_ = manager; }
    // Fills the task from a joined TaskBase + P2spTask row.
    void LoadRow(const storage::RowRun::Row& row);
    // Loaded tasks: what told the file of each one stored finished complete (the engine's
    // sidecar of its URL naming that file, left when the run ended before the engine task was
    // let go) is deleted on the engine queue's worker, ahead of any later engine step of them.
    // Only the tasks in `onlyIn` (folders as the tasks hold them), when given, are asked: the
    // others' folders hold no such sidecar.
    static void DropFinishedSidecars(CTessary& manager,
                                     const std::vector<platform::com_ptr<CP2spTask>>& tasks,
                                     const std::vector<std::wstring>* onlyIn = nullptr);
    // Adds the task's folder to `folders` when the task is stored finished (the only tasks a
    // left sidecar can tell complete), unless it is the last one added.
    void NoteFinishedFolder(std::vector<std::wstring>& folders) const;
    // Of `folders`, those where a sidecar lies beside no partial file (one a run may have left
    // telling a completion), each listed once, in order. Any thread.
    static std::vector<std::wstring> FoldersWithLeftSidecars(std::vector<std::wstring> folders);
    // A new task filled from a joined row, bound to no manager; null when out of memory. It
    // shares the texts it has in common with `previous` (the task of the row before). Any
    // thread, while the tasks are shared with nothing else.
    static platform::com_ptr<CP2spTask> FromRow(const storage::RowRun::Row& row,
                                                const CP2spTask* previous);
    std::int32_t EngineTaskId() const { return engineTaskId_; }
    // A loaded task with pending steps (a kill came before the engine ran them): the engine
    // carries its record to its name and URL before any later engine step of the task.
    void FinishPendingMoveAtLoad();
    // Read from a row being destroyed with its file (kDestroyingStatus): never placed as a
    // task.
    bool DestroyingStored() const { return destroyingStored_; }
    // Finishes the destroy of such a row: the files at its name that its destroy marked as its
    // own are deleted as a live destroy deletes them (on the engine queue, once the engine
    // starts), unless another task of `manager` claims them now, and only those last written
    // by the time the row says the deletes were sent (a later file there is not the task's
    // and stays); once they are gone (a file already gone is fine) the row is deleted. A
    // delete that fails leaves the row for the next start.
    static void FinishStoredDestroy(CTessary& manager, CP2spTask& task);
    // A session's start, before any import can run: the finished file each such row's destroy
    // will delete, found at its name now, is announced as being deleted until that destroy is
    // finished or dropped (the delete removes that file only).
    static void AnnounceStoredDestroys(CTessary& manager);
    // A session's start: the partial files each stored unfinished task's row names are claimed
    // for it until it is loaded (CTessary::ClaimForStoredTasks).
    static void ClaimStoredTasks(CTessary& manager);

    // IUnknown.
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    STDMETHODIMP_(ULONG) Release() override;

    // ITask.
    STDMETHODIMP GetId(LONGLONG* id) override;
    STDMETHODIMP GetType(ULONG* type) override;
    STDMETHODIMP GetStatus(ULONG* status) override;
    STDMETHODIMP SetUserRead(BOOL read) override;
    STDMETHODIMP IsUserRead() override { return userRead_ ? S_OK : S_FALSE; }
    STDMETHODIMP Start() override;
    STDMETHODIMP Stop() override;
    STDMETHODIMP IsInRecycle() override { return inRecycle_ ? S_OK : S_FALSE; }
    STDMETHODIMP RemoveToRecycle() override;
    STDMETHODIMP RecoverFromRecycle() override;
    STDMETHODIMP IsDestroyed() override { return destroyed_ ? S_OK : S_FALSE; }
    STDMETHODIMP IsBackground() override { return background_ ? S_OK : S_FALSE; }
    STDMETHODIMP SetBackground(BOOL background) override;
    STDMETHODIMP GetUrl(BSTR* out) override;
    STDMETHODIMP GetReferenceUrl(BSTR* out) override;
    STDMETHODIMP GetCid(BYTE* out) override;
    STDMETHODIMP GetGcid(BYTE* out) override;
    STDMETHODIMP GetStatusDetail(ITaskStatusDetail** out) override;
    STDMETHODIMP Commit() override;
    STDMETHODIMP IsCommited() override { return committed_ ? S_OK : S_FALSE; }
    STDMETHODIMP GetSavePath(BSTR* out) override;
    STDMETHODIMP SetSavePath(const wchar_t* path) override;
    STDMETHODIMP GetName(BSTR* out) override;
    STDMETHODIMP SetDescription(const wchar_t* text) override;
    STDMETHODIMP GetDescription(BSTR* out) override;
    STDMETHODIMP IsContinuable() override;
    STDMETHODIMP GetCreationTime(LONGLONG* out) override;
    STDMETHODIMP GetCompletionTime(LONGLONG* out) override;
    STDMETHODIMP GetRemovingToRecycleTime(LONGLONG* out) override;
    STDMETHODIMP Rename(const wchar_t* name) override;
    STDMETHODIMP Restart() override;
    STDMETHODIMP GetFailureErrorCode(ULONG* out) override;
    STDMETHODIMP GetUrlLevel(ULONG* out) override;
    STDMETHODIMP SetOpenOnComplete(ULONG value) override;
    STDMETHODIMP GetOpenOnComplete(ULONG* out) override;
    STDMETHODIMP SetProxy(ULONG slots, IProxyInfo* proxy) override;
    STDMETHODIMP GetProxy(ULONG slots, IProxyInfo** out) override;
    STDMETHODIMP SetUserData(REFGUID dataId, const wchar_t* name, const VARIANT* value) override;
    STDMETHODIMP GetUserData(REFGUID dataId, const wchar_t* name, VARIANT* out) override;
    STDMETHODIMP GetCategory(ICategory** out) override;
    STDMETHODIMP SetSpecialType(LONG value) override;
    STDMETHODIMP GetSpecialType(LONG* out) override;

    // IP2spTask.
    STDMETHODIMP SetFileName(const wchar_t* name, LONG extra, BOOL force) override;
    STDMETHODIMP SetResourceUsageStrategy(ULONG value) override;
    STDMETHODIMP GetResourceUsageStrategy(ULONG* out) override;
    STDMETHODIMP SetResourceReportStrategy(ULONG value) override;
    STDMETHODIMP GetResourceReportStrategy(ULONG* out) override;
    STDMETHODIMP SetCookie(const wchar_t* cookie) override;
    STDMETHODIMP GetCookie(BSTR* out) override;
    STDMETHODIMP SetOriginResourceThreadCount(ULONG first, ULONG second) override;
    STDMETHODIMP GetOriginResourceThreadCount(ULONG* first, ULONG* second) override;
    STDMETHODIMP SetFileNameFixed(BOOL fixed) override;
    STDMETHODIMP IsFileNameFixed() override { return fileNameFixed_ ? S_OK : S_FALSE; }
    STDMETHODIMP SetRetryTime(ULONG seconds) override;
    STDMETHODIMP GetRetryTime(ULONG* out) override;
    STDMETHODIMP SetJudgeDownloadFailIgnoreRecvByte(ULONG value) override;
    STDMETHODIMP GetJudgeDownloadFailIgnoreRecvByte(ULONG* out) override;
    STDMETHODIMP SetOriginRequestHeader(const wchar_t* header) override;
    STDMETHODIMP GetOriginRequestHeader(BSTR* out) override;
    STDMETHODIMP ChangeUrl(const wchar_t* url, const wchar_t* referenceUrl) override;

    // What the manager asks of the task (its IManagedTask).
    void SetTaskStatus(ULONG status);
    HRESULT DestroyTask(LONG flag);
    ULONG GetTaskDownloadSpeed();
    IManagedTask* Managed() { return &managed_; }

  private:
    CP2spTask();
    ~CP2spTask();

    // The manager's view of the task; its references are the task's.
    struct ManagedPart final : IManagedTask {
        explicit ManagedPart(CP2spTask* owner) : self(owner) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
            return self->QueryInterface(riid, object);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return self->AddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return self->Release(); }
        std::int64_t GetTaskId() override { return self->id_; }
        ULONG GetTaskStatus() override { return self->status_; }
        void SetTaskStatus(ULONG status) override { self->SetTaskStatus(status); }
        bool IsBackground() override { return self->background_; }
        bool IsDestroyed() override { return self->destroyed_; }
        std::uint64_t DestroyedInSession() override { return self->destroyedIn_; }
        HRESULT DestroyTask(LONG flag) override { return self->DestroyTask(flag); }
        std::int32_t GetTaskCategoryId() override { return self->categoryId_; }
        bool GetTaskUrl(std::wstring& url) override;
        bool GetTaskReferenceUrl(std::wstring& url) override;
        HRESULT StartTask() override { return self->StartInEngine(); }
        bool ClaimsFileAt(const std::wstring& path) override { return self->ClaimsFileAt(path); }
        bool MayWriteAt(const std::wstring& path) override { return self->MayWriteAt(path); }
        HRESULT StopTask() override { return self->StopWithPoll(); }
        void PollTask(bool fullPoll) override { self->Poll(fullPoll); }
        void SaveTaskProgress() override {
            if (self->countersDirty_) {
                self->WriteCounters();
            }
        }
        ULONG GetTaskDownloadSpeed() override { return self->GetTaskDownloadSpeed(); }
        void DetachFromManager() override { self->manager_ = nullptr; }
        IViewTask* GetViewTask() override { return &self->view_; }
        void SetTaskCategory(ICategory* category, std::int32_t categoryId) override {
            self->SetCategory(category, categoryId);
        }
        bool IsTaskUserRead() override { return self->userRead_; }
        CP2spTask* self;
    };

    // The values the category views filter and order on, read live from the task and its
    // status detail (0 without one).
    struct ViewPart final : IViewTask {
        explicit ViewPart(const CP2spTask* owner) : self(owner) {}
        std::int64_t GetTaskId() const override { return self->id_; }
        ULONG GetTaskStatus() const override { return self->status_; }
        std::uint32_t GetTaskCategoryId() const override {
            return self->categoryId_ == -1 ? kNoCategory
                                           : static_cast<std::uint32_t>(self->categoryId_);
        }
        bool IsInPublicCategory() const override;
        std::int64_t GetRemovingToRecycleTime() const override { return self->recycleTime_; }
        std::wstring GetSavePath() const override { return self->savePath_; }
        std::wstring GetFileName() const override { return self->name_; }
        std::wstring GetDescription() const override { return self->description_; }
        std::uint64_t GetDownloadedSize() const override { return self->validReceived_; }
        std::uint64_t GetTotalSendSize() const override { return self->sent_; }
        std::uint64_t GetFileSize() const override { return self->resourceSize_; }
        std::uint64_t GetDownloadingSeconds() const override { return self->DownloadSeconds(); }
        std::uint64_t GetCompletionTime() const override {
            return static_cast<std::uint64_t>(self->completionTime_);
        }
        std::uint64_t GetReceiveSize() const override;
        std::uint64_t GetSendSize() const override;
        std::uint32_t GetDownloadSpeed() const override;
        std::uint32_t GetUploadSpeed() const override;
        std::uint64_t GetRemainderPeriod() const override;
        std::uint32_t GetUsingResourceCount() const override;
        std::uint32_t GetTotalResourceCount() const override;
        const CP2spTask* self;
    };

    // Destroyed, or its session ended (Uninitialize let it go): it changes no more.
    bool Ended() const { return destroyed_ || manager_ == nullptr; }
    // What a call leaves that needs the session to go on: a start runs only in its session; a
    // stop left pending is ended only by its session's answer.
    enum class HeldEffect { kStart, kStop };
    // Runs `body` under an event hold and answers once the hold's events were told. When
    // their handlers destroyed the task or ended its session (only the outermost hold tells
    // them: a call made from a handler answers for the state at its return, its events wait
    // behind the running one), a call whose effect went with the session answers what a call
    // of an ended task answers; a failure of `body` stays as it is.
    HRESULT AnswerHeld(HeldEffect effect, const std::function<HRESULT()>& body);
    // The category tree placed the task (null and -1: none); CategoryChanged when it changed.
    void SetCategory(ICategory* category, std::int32_t categoryId);

    // Submits a column write built by `add` into a statement command; E_FAIL when it
    // cannot be built, S_FALSE without a manager.
    template <class Add>
    [[nodiscard]] HRESULT Write(Add add);
    HRESULT WriteWith(const std::function<HRESULT(TaskDbBatch&)>& add);
    // Whether the task file takes this stored task's writes now (S_OK for a task not stored):
    // a call whose change it would refuse (a start, a rename, a destroy) is refused before it
    // acts, as the write itself would be.
    HRESULT StoreTakesWrites() const;
    // The one rule of the setters that store what they set: the new value is in place while
    // `add` builds its write, and a write that fails puts the old value back (`restore`); the
    // setter answers that failure before it fires anything or tells the engine.
    template <class Add, class Restore>
    [[nodiscard]] HRESULT StoreOrRestore(Add add, Restore restore);
    // The same for one field set to `value`.
    template <class Field, class Value, class Add>
    [[nodiscard]] HRESULT Store(Field& field, Value&& value, Add add);
    HRESULT SubmitEngine(HRESULT built, std::unique_ptr<class TaskEngineCommand> command);
    void Notify(ULONG mask);
    template <class Call>
    void FireTask(Call call);
    template <class Call>
    void FireP2sp(Call call);
    // The name rule shared by Rename and SetFileName.
    HRESULT SetNameValue(const wchar_t* name);
    // Save path + name; empty when the name would leave the folder.
    std::wstring FullPath() const;
    void FillDetail();
    TaskRecord Record() const;
    std::vector<std::pair<std::uint32_t, ProxyValue>> ProxySlots() const;
    std::vector<std::uint8_t> ProxyColumn() const;
    void StoreUrl(const wchar_t* url);
    // The user-data node of `name` in the group of `dataId`, made when missing; null without
    // the data component.
    platform::com_ptr<IZUDataNode> UserDataValue(REFGUID dataId, const wchar_t* name);
    // The user-data tree, made from the stored user data on first use; null without the
    // data component.
    IZUDataNode* UserTree();

    // Engine side of starting, stopping and polling.
    bool HasEngineTask() const;
    HRESULT EnsureEngineTask();
    // The task is unfinished and its partial file at `path` (save path + name) is, or may be
    // becoming, its own: it made the file, or its engine task has told its name (a new engine
    // task claims nothing before its first poll: the engine names it then).
    bool ClaimsFileAt(const std::wstring& path) const;
    bool MayWriteAt(const std::wstring& path) const;
    // OwnsItsFile, and no other task's engine task may be writing at the name: the files there
    // are the task's to delete.
    bool MayDeleteItsFiles() const;
    // A file (finished, partial or its sidecar) lies at `name` in the save folder, or another
    // task claims that name: it is not this task's to take.
    bool NameTaken(const std::wstring& name) const;
    // No other task of the manager claims the file at this task's save path + name: a partial
    // file there is this task's own, to continue or to delete.
    bool OwnsItsFile() const;
    // What the engine knows of the task's download may lie at the task's name: a file its
    // engine made, its engine task (live, or one a stop is letting go), what a start over kept
    // for the next engine task, or an unfinished task's partial file there. A new URL, a new
    // name or a new folder has to reach it (whether it is the task's own the engine tells, by
    // the URL it was made from).
    bool HasRecordAtName() const;
    void ConfigureEngineTask();
    // Drops the data buffer that configure hands to the engine.
    void FreeAdditionInfo();
    HRESULT StartInEngine();
    HRESULT StopInEngine(std::function<void(class TaskEngineCommand&)> answered = {});
    // Stops the engine task and asks for one poll after the stop, which brings the engine's
    // last word (name, file made) and lets the engine task go; an engine start meanwhile
    // waits for that poll.
    HRESULT StopWithPoll();
    // Lets the engine task go; with `discard`, the partial file the engine made for it (under
    // the name the engine gives it) is deleted once the engine has let go of it.
    // Also lets go of a finished engine task still held (ReleaseEngineTaskOnceStored).
    void ReleaseEngineTask(bool discard = false);
    // A finished download's engine task keeps what tells its file complete (the engine keeps
    // it until the task is deleted there): it is let go once the finished status is written
    // to the task file, or by the next release, and is kept when that write fails.
    void ReleaseEngineTaskOnceStored();
    void ReleaseFinishedEngineTask();
    // A download found finished without an engine task (its whole file at its name): what
    // told the file complete is deleted once the finished status is written.
    void DropSidecarOnceStored();
    // Writes the finished status in a write of its own, then calls `then` with whether it
    // reached the task file; `stored`, when given, tells the same on the write's worker, to a
    // command queued behind the write.
    void WriteSucceededThen(std::function<void(CP2spTask&, bool)> then,
                            std::shared_ptr<std::atomic<bool>> stored = nullptr);
    // The URL the engine is given: a private URL decoded; empty when it cannot be.
    std::wstring EngineUrl() const;
    // Has the engine delete the task's file, unless another task claims the file at its name.
    void AskEngineToDeleteFile();
    // Whether the file of `found` is the finished download's own: a task that finished its
    // download here knows its size, and a file of another size at its name is someone else's.
    // A task that never downloaded it (an import, no completion time) knows nothing of it: its
    // file is the one its import named.
    bool IsItsFinishedFile(const struct FileStamp& found) const;
    // The engine command of AskEngineToDeleteFile, not submitted; null when there is nothing
    // the task may delete.
    std::unique_ptr<class TaskEngineCommand> FileDeleteCommand();
    // The partial files lying now at the task's name and at every place a new name still
    // pending left them (an unfinished download's own, while its engine writes them).
    // `anyLength`: of any length from what the task holds (any at all when it starts over), as
    // for a start, which takes what lies there when it is asked and never a file put there
    // since. The file the task's stopped engine task left is the only one then, and is given
    // though it lies at none of those names now.
    std::vector<struct FileStamp> PartialFilesNow(bool anyLength = false) const;
    // PartialFilesNow, and the partial file names where anything lies now: the task's, every
    // pending place's and the one its engine last told.
    PartialsAtAsk PartialsNow(bool anyLength = false) const;
    // Keeps the partial file a stop's poll tells the engine task left.
    void KeepLeftPartial(const class TaskEngineCommand& command);
    // The release of ReleaseEngineTask, not submitted (null without an engine task); the task
    // has let go of its engine task. `value`: what the release discards (kReleaseTask's).
    std::unique_ptr<class TaskEngineCommand> TakeEngineRelease(std::uint32_t value);
    // Destroying a stored task with its file (p2sp_task_destroy.cpp): the row is marked
    // first; the files go once the mark is in the file, and the row once they are gone.
    struct DestroyPlan;
    // What the task knows of its own files at its names: the places its record (partial file
    // and sidecar) may still lie at, the partial file its engine task left, what a start over
    // kept, the name the engine gave its file, and a destroy's files. Made at the first change,
    // so that a loaded task that knows nothing of them keeps one pointer.
    struct TaskFiles {
        // The places the task's record may still lie at, until the engine has run the steps of
        // the new names and URLs stored (kept in the row with them).
        PendingMove pending;
        // Loaded with a new name's step pending: its start moves and empties the files.
        bool startsOverAtLoad = false;
        // The start over kept the engine's files (emptied) for the next engine task to
        // continue.
        bool startOverKept = false;
        // Destroyed with its file while a stop's poll was on its way: that poll's engine task
        // goes with its partial file.
        bool discardAfterStop = false;
        // The partial files at the task's names when that destroy was asked.
        PartialsAtAsk discardAsk;
        // The partial file the task's engine task left when it stopped (as the stop's poll
        // found it), until another engine task is made: whatever its size, no other file is
        // the download's.
        std::optional<FileStamp> leftPartial;
        // The name the engine last gave the task's file.
        std::wstring engineName;
        // Destroyed with its file while stored: what is left to do (null otherwise).
        std::shared_ptr<DestroyPlan> destroyPlan;
        // A row of an unfinished task being destroyed: the partial files its download made, as
        // the destroy found them (none kept: a row marked by an older version).
        std::optional<std::vector<FileStamp>> storedPartials;
    };
    // The task's files as it knows them (an empty record while it knows nothing).
    const TaskFiles& Files() const;
    // The same, to change: made on first use.
    TaskFiles& ChangeFiles();
    // Builds the plan and submits the mark; a failure when the mark cannot be queued (the
    // task is left as it was).
    HRESULT StartDestroyWithFile();
    // The engine work the plan holds (the task's own, as DestroyTask lets it go).
    void HoldForDestroy(std::unique_ptr<class TaskEngineCommand> release,
                        std::unique_ptr<class TaskEngineCommand> fileDelete);
    // StopInEngine; a task destroyed with its file while stored has its plan wait for the
    // stop to have run (the engine writes the task's files until then).
    void StopForDestroy();
    // The stop's poll is in: `path` (empty: none) is the partial file it let go of, and with
    // `finished` the engine finished the download there (the task not told yet), and with
    // `whole` the file at `path` is the whole file it finished (of the size it told).
    void DroppedPartialIn(std::wstring path, bool finished, bool whole);
    // Moves the plan on once the mark is answered, and the stop and the stop's poll, if any,
    // are in.
    static void AdvanceDestroy(const std::shared_ptr<DestroyPlan>& plan);
    // Sends the deletes once the time they are sent is stored (else deletes nothing).
    static void SendDestroyDeletes(const std::shared_ptr<DestroyPlan>& plan, bool timeStored);
    // The first half of a restart (under `nextName` when it is not empty): the engine task
    // goes, the partial file is emptied with what the engine knew of the file kept beside it
    // (under the next name), a finished file is deleted, and the counters start from nothing.
    // `step` (0: none): the pending step of a new name the start over carries out.
    void DropForStartOver(const std::wstring& nextName = {}, std::uint32_t step = 0);
    // The engine's start over of the task's own files (kReleaseToStartOver), after letting go
    // of its engine task unless a stop's poll does.
    void SubmitStartOver(const std::wstring& nextName, bool made, std::uint32_t step);
    // The engine has run the steps of new names and URLs up to `step`: the row keeps the rest.
    void PendingStepsDone(std::uint32_t step);
    // The pending places no other task of the manager claims.
    std::vector<PendingPlace> OwnPendingPlaces() const;
    // Whether a pending place lies under another name: its step moves the files and empties
    // the partial file (a new URL alone touches neither).
    bool PendingMovesFiles() const;
    // Has the engine carry the record from the pending places (and from `alsoFrom`, when
    // given, as the oldest place) to the task's name and URL: at once, or once the engine
    // starts (a load).
    void SubmitPendingMove(bool whenEngineStarts, const std::wstring& alsoFrom);
    // Before an engine task is made: the task's record lies at earlier places (a new name's
    // step has not run) and its name is taken by a file that is not its own (put there while
    // the process was down, or before the step ran). The task takes a free name first, stores
    // it and has its record carried there, so it continues its own download.
    void MoveOffTakenName();
    // The first free name "stem (n).ext" beside `name`, as the engine names a file whose name
    // is taken; empty when none is.
    std::wstring FreeNameBeside(const std::wstring& name) const;
    // The second half: the task starts again (or waits for a place).
    HRESULT StartAgain(bool wasWaiting);
    void Poll(bool save);
    void OnCreated(const TaskEngineCommand& command);
    void OnPolled(TaskEngineCommand& command, bool afterStop);
    // Applies a poll's answer; the events it raises wait in the queue below.
    void ApplyPoll(TaskEngineCommand& command);
    // Deletes the partial file of the engine task a destroyed task's stop's poll let go of.
    void DiscardDroppedPartial(const TaskEngineCommand& command);
    // Runs `event` now, or, while the manager holds events (CTessary::EventHold), once the
    // operation under way is done. Nothing without a manager.
    void RaiseEvent(std::function<void(CTessary&, CP2spTask&)> event);
    // The stop's own poll is in: a Start asked for while the stop was pending runs now.
    void StartAfterStop();
    void SetSucceeded();
    void SetFailed(ULONG code);
    void SetFileCreated(bool created);
    void SetResourceSize(std::uint64_t size);
    std::uint64_t DownloadSeconds() const;
    void WriteCounters();

    ULONG references_ = 0;
    ManagedPart managed_{this};
    ViewPart view_{this};
    CTessary* manager_ = nullptr;

    std::int64_t id_ = -1;
    ULONG type_ = 0;
    ULONG status_ = TS_Unknown;
    bool userRead_ = false;
    bool destroyed_ = false;
    std::int32_t engineTaskId_ = kNoEngineTask;
    // The finished engine task held until the finished status is written.
    std::int32_t finishedEngineTask_ = kNoEngineTask;
    SharedText description_;
    std::wstring name_;
    SharedText savePath_;
    std::uint64_t received_ = 0;
    std::uint64_t validReceived_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t totalUpload_ = 0;
    std::uint64_t resourceSize_ = 0;
    std::uint64_t downloadingPeriod_ = 0;
    std::int64_t creationTime_ = 0;
    std::int64_t completionTime_ = 0;
    std::int64_t recycleTime_ = 0;
    std::int64_t statusChangeTime_ = 0;
    bool background_ = false;
    bool inRecycle_ = false;
    ULONG failureCode_ = 0;
    ULONG urlLevel_ = 0;
    LONG specialType_ = -1;
    std::optional<ContentIdBytes> cid_;
    std::optional<ContentIdBytes> gcid_;
    ContentIdBytes queryCid_{};
    bool fileCreated_ = false;
    bool committed_ = false;
    ULONG openOnComplete_ = 0;
    ULONG safeFlag_ = 0;
    std::wstring url_;
    SharedText referenceUrl_;
    SharedText statisticsReferenceUrl_;
    ProxySlotTable proxies_;
    std::string userData_;
    platform::com_ptr<IZUDataNode> userTree_;
    std::int32_t categoryId_ = -1;
    // The category that holds the task (kept while it holds it).
    platform::com_ptr<ICategory> category_;
    platform::com_ptr<CP2spTaskStatusDetail> detail_;
    ULONG namingType_ = 1;
    ULONG usageStrategy_ = 0;
    ULONG reportStrategy_ = 0;
    SharedText cookie_;
    ULONG threadCount_[2] = {0, 0};
    ULONG retryTime_ = 120;
    ULONG judgeIgnoreReceived_ = 0;
    bool originUsed_ = false;
    bool originSupportsRange_ = false;
    bool fileNameFixed_ = false;
    bool accountNeeded_ = false;
    std::wstring accountUser_;
    std::wstring accountPassword_;
    SharedText header_;
    LONG fileNameExtra_ = 0;
    // The speeds of a running task, made at its first poll.
    struct SpeedMeters {
        CSpeedMeter receive;
        CSpeedMeter send;
    };
    SpeedMeters& Meters();
    std::unique_ptr<SpeedMeters> meters_;
    // What creation hands to the engine at configure: the data block, and a handed-over
    // socket with the protocol information of its duplicate. Null once handed on or when
    // there is none.
    struct Handover {
        std::vector<std::uint8_t> data;
        HandedSocket socket;
        std::vector<std::uint8_t> socketInfo;
    };
    std::unique_ptr<Handover> handover_;
    std::uint32_t lastProgressTick_ = 0;
    // Polls answered since the last start (the polled marker counts them).
    std::uint32_t pollsSinceStart_ = 0;
    // Sizes polled since the counters were last written.
    bool countersDirty_ = false;
    // Start was called while the engine was still stopping the task.
    bool startAfterStop_ = false;
    // A restart asked for: the next engine task starts over, whatever partial file is there.
    bool startOver_ = false;
    // The poll after a stop is on its way: an engine start waits for it (its answer lets the
    // stopped engine task go and tells the name and file the engine made).
    bool stopPolling_ = false;
    // The engine task's name reached the task (its first poll): from then on it claims it.
    bool engineNamed_ = false;
    // An engine task was made for the task in this session: a partial file or record alone at
    // its name may be one that engine task made there.
    bool madeEngineTask_ = false;
    // Read from a row being destroyed with its file.
    bool destroyingStored_ = false;
    // The session the task was destroyed in.
    std::uint64_t destroyedIn_ = IManagedTask::kNoSession;
    std::uint32_t periodStart_ = 0;
    bool periodRunning_ = false;
    // What the task knows of its own files (TaskFiles); null while it knows nothing.
    std::unique_ptr<TaskFiles> files_;
};

// A loaded task joins the manager: listed by it, placed in its category and reported to
// the sink. One object per task in a session: a row of a task the manager has (`wasLive`:
// had when the load was asked) reports the manager's object, and the copy read is dropped;
// such a task destroyed since is not reported.
// A task it places has the engine finish its pending steps first (FinishPendingMoveAtLoad).
void PlaceLoadedTask(CTessary& manager, CP2spTask* task, ILoadTaskEvent* sink, ULONG cookie,
                     bool wasLive);

}  // namespace download
