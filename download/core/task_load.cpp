#include "download/core/task_load.h"

#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "download/core/p2sp_task.h"
#include "download/core/tessary.h"
#include "platform/process.h"
#include "platform/scoped_lock.h"
#include "platform/sync.h"
#include "platform/thread_annotations.h"
#include "platform/unique_handle.h"
#include "storage/row_run.h"

namespace download {

namespace {
// The stored tasks, each TaskBase row joined with its P2spTask row.
constexpr std::uint32_t kLoadTasksStatement = 6;
}  // namespace

// The read of the stored tasks that makes rows into tasks while the worker goes on reading:
// the worker copies rows into runs, and a helper thread turns each run into tasks (more
// helpers were no faster: making tasks is bound by the fresh memory it takes). A made run
// goes back to the worker, which fills it again, so the rows held stay few and the read
// allocates nothing once the first runs are made. The tasks are shared with nothing until
// the load hands them, in row order, to the manager on the user-interface thread. A load
// too small to fill a run makes its tasks there.
class TaskRowReader final : public download::Command {
  public:
    TaskRowReader() : Command(kLoadTasksStatement) {}
    ~TaskRowReader() override { Finish(false); }

    // Worker thread.
    void ReadRow(const storage::StatementRow& row) override {
        if (current_ == nullptr) {
            current_ = NextRun();
        }
        current_->rows.Append(row);
        if (current_->rows.RowCount() == kRunRows) {
            Hand(current_);
            current_ = nullptr;
        }
    }

    // User-interface thread, once the run of the statement is over: every task, in row order.
    std::vector<platform::com_ptr<CP2spTask>> TakeTasks() {
        Finish(true);
        if (current_ != nullptr) {
            Build(*current_);
            current_ = nullptr;
        }
        std::size_t count = 0;
        for (const auto& run : runs_) {
            count += run->tasks.size();
        }
        std::vector<platform::com_ptr<CP2spTask>> tasks;
        tasks.reserve(count);
        for (auto& run : runs_) {
            for (auto& task : run->tasks) {
                tasks.push_back(std::move(task));
            }
        }
        runs_.clear();
        return tasks;
    }

  private:
    static constexpr std::size_t kRunRows = 256;
    static constexpr std::size_t kRunsInMaking = 8;

    struct Run {
        storage::RowRun rows;
        std::vector<platform::com_ptr<CP2spTask>> tasks;
    };

    static void Build(Run& run) {
        run.tasks.reserve(run.rows.RowCount());
        for (std::size_t i = 0; i < run.rows.RowCount(); ++i) {
            const CP2spTask* previous = run.tasks.empty() ? nullptr : run.tasks.back().get();
            if (platform::com_ptr<CP2spTask> task = CP2spTask::FromRow(run.rows.At(i), previous)) {
                run.tasks.push_back(std::move(task));
            }
        }
    }

    // A run to fill, with the room of rows already made when there are some: once
    // kRunsInMaking are in the making, waits for the helper to make one.
    Run* NextRun() {
        runs_.push_back(std::make_unique<Run>());
        Run* const run = runs_.back().get();
        if (helper_ && runs_.size() > kRunsInMaking) {
            WaitForSingleObject(room_.get(), INFINITE);
            platform::object_lock hold(lock_);
            spare_.push_back(std::move(made_.back()->rows));
            made_.pop_back();
        }
        if (!spare_.empty()) {
            run->rows = std::move(spare_.back());
            spare_.pop_back();
        }
        return run;
    }

    // Queues a full run for the helper, starting it with the first; builds it here when it
    // cannot be started.
    void Hand(Run* run) {
        if (!helper_ && !helperFailed_) {
            StartHelper();
        }
        if (!helper_) {
            Build(*run);
            run->rows.Clear();
            spare_.push_back(std::move(run->rows));
            return;
        }
        {
            platform::object_lock hold(lock_);
            queue_.push_back(run);
        }
        ReleaseSemaphore(ready_.get(), 1, nullptr);
    }

    void StartHelper() {
        ready_.reset(CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr));
        room_.reset(CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr));
        DWORD id = 0;
        if (ready_ && room_) {
            helper_.reset(CreateThread(nullptr, 0, &HelperEntry, this, 0, &id));
        }
        helperFailed_ = !helper_;
    }

    static DWORD WINAPI HelperEntry(LPVOID self) {
        static_cast<TaskRowReader*>(self)->Help();
        return 0;
    }

    // Each wake-up stands for one queued run or for the close.
    void Help() {
        for (;;) {
            WaitForSingleObject(ready_.get(), INFINITE);
            Run* run = nullptr;
            {
                platform::object_lock hold(lock_);
                if (queue_.empty()) {
                    if (closed_) {
                        return;
                    }
                    continue;
                }
                run = queue_.front();
                queue_.pop_front();
            }
            Build(*run);
            run->rows.Clear();
            {
                platform::object_lock hold(lock_);
                made_.push_back(run);
            }
            ReleaseSemaphore(room_.get(), 1, nullptr);
        }
    }

    // Ends the helper: with `build` it makes every queued run first, without it the queued
    // runs are dropped.
    void Finish(bool build) {
        if (!helper_) {
            return;
        }
        {
            platform::object_lock hold(lock_);
            if (!build) {
                queue_.clear();
            }
            closed_ = true;
        }
        ReleaseSemaphore(ready_.get(), 1, nullptr);
        WaitForSingleObject(helper_.get(), INFINITE);
        helper_.reset();
        platform::object_lock hold(lock_);
        made_.clear();
    }

    // Every run in row order; the tasks of a run in the making are read only after the
    // helper ended.
    std::vector<std::unique_ptr<Run>> runs_;
    Run* current_ = nullptr;
    // Emptied rows the worker fills again.
    std::vector<storage::RowRun> spare_;
    bool helperFailed_ = false;
    platform::unique_handle helper_;
    // Counts the queued runs (and the close) for the helper.
    platform::unique_handle ready_;
    // Counts the made runs whose rows the worker may fill again.
    platform::unique_handle room_;
    platform::critical_section_object lock_;
    std::deque<Run*> queue_ GUARDED_BY(lock_);
    // Made runs whose rows the worker has not taken back yet.
    std::vector<Run*> made_ GUARDED_BY(lock_);
    bool closed_ GUARDED_BY(lock_) = false;
};

TaskLoad::TaskLoad(CTessary* manager, RowHandler rows)
    : manager_(manager), rows_(std::move(rows)) {}

std::unique_ptr<TaskLoad> TaskLoad::Create(CTessary* manager, RowHandler rows) noexcept {
    const bool ownLoad = !rows;
    std::unique_ptr<TaskLoad> load(new (std::nothrow) TaskLoad(manager, std::move(rows)));
    if (load == nullptr) {
        return nullptr;
    }
    std::unique_ptr<download::Command> read;
    if (ownLoad) {
        auto* reader = new (std::nothrow) TaskRowReader();
        read.reset(reader);
        load->reader_ = reader;
    } else {
        read.reset(new (std::nothrow) download::Command(kLoadTasksStatement));
    }
    if (read == nullptr) {
        return nullptr;
    }
    load->AddCommand(std::move(read));
    return load;
}

void TaskLoad::SetSink(IUnknown* sink, ULONG cookie) {
    sink_.reset();
    cookie_ = 0;
    if (sink == nullptr) {
        return;
    }
    platform::com_ptr<ILoadTaskEvent> typed;
    if (SUCCEEDED(sink->QueryInterface(IID_ILoadTaskEvent, typed.put_void())) && typed) {
        sink_ = std::move(typed);
    }
    cookie_ = cookie;
}

BOOL TaskLoad::DeliverRecordSet(storage::RecordSet* recordSet) {
    if (reader_ != nullptr && recordSet == reader_) {
        for (platform::com_ptr<CP2spTask>& task : reader_->TakeTasks()) {
            PlaceLoadedTask(*manager_, task.get(), sink_.get(), cookie_);
            task.reset();
        }
        return TRUE;
    }
    return rows_(*recordSet, sink_.get(), cookie_) ? TRUE : FALSE;
}

void TaskLoad::OnComplete(HRESULT hr) {
    if (sink_) {
        sink_->Complete(manager_, hr, cookie_);
    }
}

}  // namespace download
