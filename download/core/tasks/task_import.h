// The import of a downloaded task: its rows are written only when no task has its URL, and its
// caller waits for that outcome (within a deadline), so that the answer is what was stored.
// Built and waited for on the user-interface thread, run on the task-database queue's worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "download/core/taskdb/task_database.h"
#include "download/core/taskdb/task_db_command.h"
#include "platform/errors.h"

namespace download {

// Answer of ImportDownloadedTask when a stored task has the URL already, or a task being
// destroyed with its file is deleting the file named: nothing is stored.
inline constexpr HRESULT kImportUrlTaken = static_cast<HRESULT>(0x84010041u);
// Answer of ImportDownloadedTask when the import could not begin within its deadline (what
// was queued ahead of it took too long): it is withdrawn and never stored.
inline constexpr HRESULT kImportNotRun = kTaskDbBusy;
// How long ImportDownloadedTask waits for its import to begin, and then for its statements
// (each waits at most the store's busy wait for a lock held elsewhere).
inline constexpr std::chrono::milliseconds kImportQueueWait{10000};
inline constexpr std::chrono::milliseconds kImportRunWait{4 * kTaskDbBusyWaitMs};

class TaskImport final : public TaskDbBatch {
  public:
    static constexpr GUID kClassId = {
        0x1E492DCF, 0x296C, 0x457C, {0xB4, 0xCA, 0xF4, 0x66, 0x2B, 0x1A, 0x8C, 0xB5}};

    // What became of an import, shared by the batch and the caller waiting for it.
    class Outcome {
      public:
        // Worker: the import begins to run, unless its caller withdrew it.
        bool Begin();
        // Worker: it ran (or could not run) with `result`.
        void Finish(HRESULT result);
        // Caller: waits for the result up to `queued` for the import to begin, then as long as
        // its own statements take (each is bounded by the store's busy wait; at most `running`).
        // An import that did not begin in time is withdrawn: kImportNotRun.
        HRESULT Wait(std::chrono::milliseconds queued, std::chrono::milliseconds running);

      private:
        enum class State { kQueued, kRunning, kDone, kWithdrawn };
        std::mutex lock_;
        std::condition_variable changed_;
        State state_ = State::kQueued;
        HRESULT result_ = E_FAIL;
    };

    explicit TaskImport(std::shared_ptr<Outcome> outcome) : outcome_(std::move(outcome)) {}

    BOOL IsKindOf(const GUID& iid) override {
        return iid == kClassId || TaskDbBatch::IsKindOf(iid);
    }
    // Worker thread. Runs after the writes kept from before; it is never kept itself: while
    // they still fail, or when its own run fails, its caller is told the failure and nothing
    // of it is stored later. A run that stores no row (a task has the URL) is kImportUrlTaken.
    BOOL Execute() override;

  private:
    std::shared_ptr<Outcome> outcome_;
};

}  // namespace download
