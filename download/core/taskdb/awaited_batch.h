// A task-database batch whose caller waits for what it did (within a bound), so that its answer
// is what the store holds: the checked delete of a category, the query for a category's task
// rows, a task's import. Built and waited for on the user-interface thread, run on the
// task-database queue's worker in the queue's order (after every batch submitted before it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>

#include "download/core/taskdb/task_database.h"
#include "download/core/taskdb/task_db_command.h"
#include "platform/errors.h"
#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"

namespace download {

// Answer of a wait whose batch could not begin within its bound (what was queued ahead of it
// took too long): it is withdrawn and never run.
inline constexpr HRESULT kBatchNotRun = kTaskDbBusy;
// How long a caller waits for its batch to begin, and then for its statements (each waits at
// most the store's busy wait for a lock held elsewhere).
inline constexpr std::chrono::milliseconds kBatchQueueWait{10000};
inline constexpr std::chrono::milliseconds kBatchRunWait{4 * kTaskDbBusyWaitMs};

class AwaitedBatch final : public TaskDbBatch {
  public:
    // What became of the batch, shared by the batch and the caller waiting for it.
    class Outcome {
      public:
        // Worker: the batch begins to run, unless its caller withdrew it.
        bool Begin();
        // Worker: it ran (or could not run) with `result`; `told`: what the batch's test told of
        // its rows (above 0: a query found one, an import stored its own).
        void Finish(HRESULT result, int told);
        // Caller: the run's result, waited for up to `queued` for the batch to begin, then up to
        // `running`. A batch that did not begin in time is withdrawn: kBatchNotRun.
        HRESULT Wait(std::chrono::milliseconds queued = kBatchQueueWait,
                     std::chrono::milliseconds running = kBatchRunWait);
        // After a successful Wait: what the batch's test told (0 when it did not run).
        int Told();
        bool Found() { return Told() > 0; }

      private:
        enum class State { kQueued, kRunning, kDone, kWithdrawn };
        // Waits until the state is no longer `from` or `bound` has passed; false when it passed.
        bool WaitWhile(State from, std::chrono::milliseconds bound) REQUIRES(lock_);

        platform::critical_section_object lock_;
        std::condition_variable_any changed_;
        State state_ GUARDED_BY(lock_) = State::kQueued;
        HRESULT result_ GUARDED_BY(lock_) = E_FAIL;
        int told_ GUARDED_BY(lock_) = 0;
    };

    // `test` tells on the worker, after a successful run, what the caller asks of its rows.
    using Test = int (*)(const storage::CommandBatch&);
    AwaitedBatch(std::shared_ptr<Outcome> outcome, Test test)
        : outcome_(std::move(outcome)), test_(test) {}

    // Worker thread. Runs after the writes kept from before; it is never kept itself: while
    // they still fail, or when its own run fails, its caller is told the failure and nothing
    // of it is stored later.
    BOOL Execute() override;

  private:
    std::shared_ptr<Outcome> outcome_;
    Test test_;
};

}  // namespace download
