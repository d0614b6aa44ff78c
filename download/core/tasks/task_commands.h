// The commands a download task submits to the manager's hub: the statement command and the
// delete batch on the task-database queue, and the engine commands on the engine queue.
// Each answers its own class identifier besides its base's. Factories copy the arguments
// and hand the command out, or answer a failure with the out-pointer empty. Built on the
// user-interface thread, run on the queue's worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/core/base/content_id.h"
#include "download/core/taskdb/command_hub.h"
#include "download/core/taskdb/task_db_builders.h"
#include "download/core/taskdb/task_db_command.h"
#include "download/core/tasks/files_being_deleted.h"
#include "download/core/tasks/pending_move.h"
#include "download/core/tasks/proxy_info.h"
#include "platform/com_ptr.h"
#include "strathmere.h"

namespace download {

// One column write of a task: per-field updates of task_db_command.h.
class TaskStatementCommand final : public TaskDbBatch {
  public:
    static constexpr GUID kClassId = {
        0x0EDCBBE6, 0x7672, 0x4D7C, {0xB3, 0x28, 0x45, 0x5C, 0x36, 0x5A, 0x16, 0xA9}};
    BOOL IsKindOf(const GUID& iid) override {
        return iid == kClassId || TaskDbBatch::IsKindOf(iid);
    }
};

// The deletion of a task's TaskBase and P2spTask rows.
class TaskDeleteCommand final : public TaskDbBatch {
  public:
    static constexpr GUID kClassId = {
        0x80E58CCC, 0xF0B8, 0x45B8, {0x9D, 0x77, 0xFA, 0x24, 0x5D, 0x69, 0xB9, 0x53}};
    BOOL IsKindOf(const GUID& iid) override {
        return iid == kClassId || TaskDbBatch::IsKindOf(iid);
    }
};

HRESULT MakeTaskDeleteCommand(std::int64_t taskId, std::unique_ptr<TaskDeleteCommand>& out);

// A task write that tells, once done, whether it reached the task file: it ran whole, no
// earlier failed write held it back, and no open transaction holds it. `done` is called on the
// user-interface thread.
class StoredWrite final : public TaskDbBatch {
  public:
    // `told`, when given, is set on the worker once the write reached the file, for a command
    // of a queue that runs after this one's (the engine queue) to read.
    explicit StoredWrite(std::function<void(bool)> done,
                         std::shared_ptr<std::atomic<bool>> told = nullptr)
        : done_(std::move(done)), told_(std::move(told)) {}
    BOOL IsKindOf(const GUID& iid) override {
        return iid == TaskStatementCommand::kClassId || TaskDbBatch::IsKindOf(iid);
    }
    BOOL Execute() override;
    void OnWriteGroupEnded(HRESULT failure) override;

  protected:
    void OnComplete(HRESULT hr) override {
        if (done_) {
            done_(stored_ && SUCCEEDED(hr));
        }
    }

  private:
    std::function<void(bool)> done_;
    std::shared_ptr<std::atomic<bool>> told_;
    bool stored_ = false;  // written by the worker, read once the command is handed back
};

// The engine operations of a task.
enum class TaskEngineOp {
    kMovedFile,
    kResourceUsageStrategy,
    kResourceReportStrategy,
    kCookie,
    kOriginThreadCount,
    kCompleteFileName,
    kFileName,
    kRequestBuffer,
    kRequestHeader,
    kDeleteFile,
    kCreateNewTask,
    kCreateContinuedTask,
    kPoll,
    kChangeUrl,
    kProxy,
    kReleaseTask,
    kStopTask,
    kPriority,
    kStartTask,
    kFinishPendingMove,
};

// The class identifier of an operation.
const GUID& TaskEngineClassId(TaskEngineOp op);

class TaskEngineCommand final : public EngineCommand {
  public:
    explicit TaskEngineCommand(TaskEngineOp op) : op_(op) {}

    BOOL IsKindOf(const GUID& iid) override {
        return iid == TaskEngineClassId(op_) || EngineCommand::IsKindOf(iid);
    }
    // Owner thread: hands the command to its completion, when it has one.
    HRESULT OnProcessed(HRESULT /*hr*/) override {
        if (completion) {
            const auto call = completion;
            call(*this);
        }
        return S_OK;
    }
    // Engine queue's worker: binds the engine and runs the operation; `succeeded` tells.
    BOOL Execute() override;

    TaskEngineOp Op() const { return op_; }

    // Arguments (those of the operation are set).
    std::int32_t engineTaskId = 0;
    std::uint32_t value = 0;
    std::uint32_t value2 = 0;
    std::wstring text;
    std::wstring text2;
    std::wstring text3;
    std::vector<std::uint8_t> bytes;
    // The request buffer's protocol information of a handed-over socket (empty: none).
    std::vector<std::uint8_t> record;
    ContentId contentId{};
    std::uint64_t size = 0;
    platform::com_ptr<IUnknown> task;
    // Task-bound operations: more texts and the downloaded size (clean-up).
    std::wstring text4;
    std::wstring text5;
    std::uint64_t size2 = 0;
    // File delete: a file at the task's name last written after this FILETIME (100 ns units)
    // is not the task's and stays; 0 deletes whatever is there.
    std::uint64_t writtenNotAfter = 0;
    // kFinishPendingMove, and the file delete of an unfinished task: the places the task's
    // record may still lie at (pending_move.h).
    std::vector<PendingPlace> pendingPlaces;

    // Run outcome, read on the owner thread after the run.
    bool succeeded = false;
    std::int32_t rawResult = 0;
    // Poll outcome: the engine's record, the query tick (0: no successful query), the failure
    // code and the content ids.
    strathmere::TaskInfo info{};
    std::uint32_t queryTick = 0;
    std::int32_t failureCode = 0;
    ContentIdBytes cid{};
    ContentIdBytes gcid{};
    bool gcidReceived = false;

    // Called on the owner thread once the command has been processed.
    std::function<void(TaskEngineCommand&)> completion;
    // kReleaseTask: runs only when this is set (a StoredWrite submitted before it stored the
    // status it waits for), else does nothing.
    std::shared_ptr<const std::atomic<bool>> onlyWhenStored;
    // A finished file's delete: the file it was made for, announced as being deleted
    // (FilesBeingDeleted) as long as the command lives. With `onlyHeldFile` only that file is
    // deleted: another one at the name (put there since) stays, and with none held nothing is.
    FileDeleteHold hold;
    bool onlyHeldFile = false;
    // An unfinished task's delete: its partial file and record, announced as being deleted as
    // long as the command lives.
    std::vector<FileDeleteHold> tempHolds;
    // An unfinished task's delete: the partial files the download made (IsSameMadeFile), when
    // known; a partial file that is none of them is another's and stays. Not known (a mark of
    // an older version): the one beside a record of the task's URL is taken for its own.
    std::optional<std::vector<FileStamp>> ownPartials;
    // A release that discards the engine task's files, or a start over: the partial files
    // lying at the task's names when it was asked (IsOthersPartialSince), when known.
    std::optional<PartialsAtAsk> askedPartials;

  private:
    void Run();
    // The release of kReleaseToStartOver (see there).
    void StartOver();
    // kChangeUrl: the engine task, and the sidecar of the task's own download at its name,
    // take the new URL.
    void ChangeUrl();
    // Whether a file with `stamp` was last written no later than writtenNotAfter allows.
    bool WrittenInTime(const FileStamp& stamp) const {
        return writtenNotAfter == 0 || stamp.written <= writtenNotAfter;
    }

    TaskEngineOp op_;
};

using TaskEngineCommandPtr = std::unique_ptr<TaskEngineCommand>;

// kReleaseTask's values: 0 lets the engine task go and keeps its files; 1 also discards the
// partial file it made; kReleaseToStartOver lets it go (when there is one) for a start over of
// the task's download: what the engine knew of the file is kept for the new download, which
// begins at byte 0 (the task's own files only; see TaskEngineCommand::StartOver);
// kReleaseDiscardingAll is 1 and, when the engine task finished its download (the task not told
// yet), its whole file too: a destroy with the file of a download the task still runs.
inline constexpr std::uint32_t kReleaseToStartOver = 2;
inline constexpr std::uint32_t kReleaseDiscardingAll = 3;
// The engine's state of a download it finished.
inline constexpr std::int32_t kEngineFinished = 11;

// Engine task id and up to two values: strategies, thread count, priority, release, the finish
// of pending steps (kFinishPendingMove, its texts and places set by the caller).
HRESULT MakeEngineValueCommand(TaskEngineOp op, std::int32_t engineTaskId, std::uint32_t value,
                               std::uint32_t value2, TaskEngineCommandPtr& out);
// Engine task id and a text: cookie, complete file name, file name, request header.
HRESULT MakeEngineTextCommand(TaskEngineOp op, std::int32_t engineTaskId, const wchar_t* text,
                              TaskEngineCommandPtr& out);
// Engine task id and a byte buffer: the request buffer.
HRESULT MakeEngineBufferCommand(std::int32_t engineTaskId, const void* bytes, std::size_t length,
                                TaskEngineCommandPtr& out);
// The task itself and up to two values: delete file, create, poll, stop, start.
HRESULT MakeEngineTaskCommand(TaskEngineOp op, IUnknown* task, std::uint32_t value,
                              std::uint32_t value2, TaskEngineCommandPtr& out);
HRESULT MakeMovedFileCommand(const wchar_t* oldPath, const wchar_t* newPath,
                             const ContentId* contentId, std::uint64_t size,
                             TaskEngineCommandPtr& out);
// A task's new URL for what the engine knows of its download at folder + name: its engine
// task (when it has one) and the sidecar there (see TaskEngineCommand::ChangeUrl).
// `previousUrl` is the URL the engine was given so far; `made` tells that the task recorded
// that its engine made the file there.
HRESULT MakeChangeUrlCommand(std::int32_t engineTaskId, const wchar_t* folder, const wchar_t* name,
                             const wchar_t* url, const wchar_t* referenceUrl,
                             const wchar_t* previousUrl, bool made, TaskEngineCommandPtr& out);
// Engine task id, proxy slot bit and the engine record of the proxy.
HRESULT MakeEngineProxyCommand(std::int32_t engineTaskId, std::uint32_t slotBit,
                               const EngineProxyRecord& record, TaskEngineCommandPtr& out);

}  // namespace download
