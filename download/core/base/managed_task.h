// What the download manager asks of a task it keeps in its task table and scheduler: an
// internal interface that every task object answers besides its public ones. User-interface
// thread only.
#pragma once

#include <cstdint>
#include <string>

#include "download/core/base/tessary_interfaces.h"
#include "download/core/base/view_task.h"

namespace download {

DEFINE_GUID(IID_IManagedTask, 0xA209825C, 0xC1BE, 0x4EA9, 0x8B, 0x7C, 0x26, 0x0A, 0xD0, 0xED, 0x20,
            0xB1);

// A task's status, as stored and as the views sort and filter by it.
enum TaskStatus : ULONG {
    TS_Unknown = 0,
    TS_StandBy = 1,
    TS_StartWaiting = 2,
    TS_StartPending = 3,
    TS_Started = 4,
    TS_StopPending = 5,
    TS_Stopped = 6,
    TS_Succeeded = 7,
    TS_Failed = 8,
};

// Task statuses the manager sets or tests.
inline constexpr ULONG kTaskStartWaiting = 2;
inline constexpr ULONG kTaskStartPending = 3;
inline constexpr ULONG kTaskStarted = 4;
inline constexpr ULONG kTaskSucceeded = 7;
inline constexpr ULONG kTaskFailed = 8;
// A start that made the engine task anew because the file cannot be continued: the task
// starts all the same, from zero.
inline constexpr HRESULT kTaskStartedOver = static_cast<HRESULT>(0x84000032u);
// Whether a start's answer means the task now runs in the engine (every caller of a start
// goes by this one rule).
inline constexpr bool StartedInEngine(HRESULT hr) {
    return SUCCEEDED(hr) || hr == kTaskStartedOver;
}

struct IManagedTask : IUnknown {
    virtual std::int64_t GetTaskId() = 0;
    virtual ULONG GetTaskStatus() = 0;
    virtual void SetTaskStatus(ULONG status) = 0;
    virtual bool IsBackground() = 0;
    virtual bool IsDestroyed() = 0;
    // The session the task was destroyed in (kNoSession: not known).
    static constexpr std::uint64_t kNoSession = ~std::uint64_t{0};
    virtual std::uint64_t DestroyedInSession() { return kNoSession; }
    // Destroys the task with `flag` and marks it destroyed.
    virtual HRESULT DestroyTask(LONG flag) = 0;
    virtual std::int32_t GetTaskCategoryId() = 0;
    // False when the task yields no URL.
    virtual bool GetTaskUrl(std::wstring& url) = 0;
    virtual bool GetTaskReferenceUrl(std::wstring& url) = 0;
    // The scheduler's start: S_OK or kTaskStartedOver when the task started.
    virtual HRESULT StartTask() = 0;
    // The scheduler's stop for the started-task limit.
    virtual HRESULT StopTask() = 0;
    // Whether the task is unfinished and claims the partial file at `path` (folder + name):
    // it made that file or runs in the engine. Another task leaves such a file alone.
    virtual bool ClaimsFileAt(const std::wstring& /*path*/) { return false; }
    // Whether the task's engine task may be writing at `path`: started under that name, the
    // engine not yet having told which name it gave it. A delete by name leaves such files.
    virtual bool MayWriteAt(const std::wstring& /*path*/) { return false; }
    // Polls the engine side; `fullPoll` on every full poll of the tick.
    virtual void PollTask(bool fullPoll) = 0;
    // Bytes per second of the last poll.
    virtual ULONG GetTaskDownloadSpeed() = 0;
    // The manager is shutting down: the task writes the progress it has not saved yet.
    virtual void SaveTaskProgress() {}
    // The manager is going away: the task keeps its values and posts nothing from here on.
    virtual void DetachFromManager() {}
    // The values the category views filter and order on; null when the task offers none
    // (such a task is shown in no view).
    virtual IViewTask* GetViewTask() { return nullptr; }
    // The category tree placed the task: its category (null and -1 for none). The task keeps
    // the id for its row and hands the category out through GetCategory.
    virtual void SetTaskCategory(ICategory* /*category*/, std::int32_t /*categoryId*/) {}
    virtual bool IsTaskUserRead() { return true; }
};

}  // namespace download

// Interface ids for QueryInterface helpers (global scope, where the trait lives).
VELMORA_DECLARE_IID(download::IManagedTask, download::IID_IManagedTask);
