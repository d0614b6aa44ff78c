// Letting a download task's engine task go, and having the engine delete the task's file. A
// finished download's engine task is let go only once the finished status is in the task file:
// until then the engine keeps what tells the file complete, so a run cut short before the
// status is stored finds the download complete instead of fetching it again.
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "download/core/engine/engine_task_handle_table.h"
#include "download/core/taskdb/task_db_command.h"
#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/task_commands.h"
#include "download/core/tasks/tessary.h"

namespace download {

namespace {

// A write of a task's status that tells, once done, whether it reached the task file: it ran
// whole, no earlier failed write held it back, and no open transaction holds it.
class StoredStatusWrite final : public TaskDbBatch {
  public:
    explicit StoredStatusWrite(std::function<void(bool)> done) : done_(std::move(done)) {}
    BOOL IsKindOf(const GUID& iid) override {
        return iid == TaskStatementCommand::kClassId || TaskDbBatch::IsKindOf(iid);
    }
    BOOL Execute() override {
        const BOOL result = TaskDbBatch::Execute();
        storage::Database* database = GetDatabase();
        stored_ = SUCCEEDED(RunFailure()) && database != nullptr && !database->InTransaction();
        return result;
    }

  protected:
    void OnComplete(HRESULT hr) override {
        if (done_) {
            done_(stored_ && SUCCEEDED(hr));
        }
    }

  private:
    std::function<void(bool)> done_;
    bool stored_ = false;  // written by the worker, read once the command is handed back
};

}  // namespace

void CP2spTask::ReleaseEngineTask(bool discard) {
    ReleaseFinishedEngineTask();
    if (engineTaskId_ == kNoEngineTask) {
        return;
    }
    if (manager_ != nullptr && HasEngineTask()) {
        TaskEngineCommandPtr command;
        if (SUCCEEDED(MakeEngineValueCommand(TaskEngineOp::kReleaseTask, engineTaskId_,
                                             discard ? 1 : 0, 0, command))) {
            command->text = savePath_;
            manager_->Hub().Submit(std::move(command));
        }
    }
    engineTaskId_ = kNoEngineTask;
}

void CP2spTask::ReleaseEngineTaskOnceStored() {
    if (engineTaskId_ == kNoEngineTask) {
        return;
    }
    ReleaseFinishedEngineTask();
    finishedEngineTask_ = engineTaskId_;
    engineTaskId_ = kNoEngineTask;
    if (manager_ == nullptr) {
        return;
    }
    // The status is written once more in a write of its own that tells whether it reached the
    // file; a destroyed task lets its engine task go either way.
    const platform::com_ptr<CP2spTask> held(this);
    const std::int32_t handle = finishedEngineTask_;
    std::unique_ptr<StoredStatusWrite> write(
        new (std::nothrow) StoredStatusWrite([held, handle](bool stored) {
            if ((stored || held->destroyed_) && held->finishedEngineTask_ == handle) {
                held->ReleaseFinishedEngineTask();
            }
        }));
    if (write == nullptr ||
        FAILED(AddTaskStatusUpdate(*write, id_, static_cast<std::int32_t>(TS_Succeeded),
                                   statusChangeTime_))) {
        manager_->Database().NoteLostWrite(E_FAIL);
        return;
    }
    manager_->Hub().Submit(std::move(write));
}

void CP2spTask::ReleaseFinishedEngineTask() {
    if (finishedEngineTask_ == kNoEngineTask) {
        return;
    }
    const std::int32_t handle = finishedEngineTask_;
    finishedEngineTask_ = kNoEngineTask;
    TaskEngineCommandPtr command;
    if (manager_ != nullptr &&
        EngineTaskHandleTable::Instance().Contains(static_cast<std::uint32_t>(handle)) &&
        SUCCEEDED(MakeEngineValueCommand(TaskEngineOp::kReleaseTask, handle, 0, 0, command))) {
        command->text = savePath_;
        manager_->Hub().Submit(std::move(command));
    }
}

void CP2spTask::AskEngineToDeleteFile() {
    // A file at the task's name that another task claims (a rename put the task on it) is
    // that task's: it stays.
    if (manager_ == nullptr || !OwnsItsFile()) {
        return;
    }
    TaskEngineCommandPtr command;
    const platform::com_ptr<IUnknown> self(static_cast<ITask*>(this));
    if (FAILED(MakeEngineTaskCommand(TaskEngineOp::kDeleteFile, self.get(), status_,
                                     static_cast<std::uint32_t>(downloadingPeriod_), command))) {
        return;
    }
    command->text = savePath_;
    command->text2 = name_;
    command->text3 = url_;
    command->text4 = referenceUrl_;
    command->size = resourceSize_;
    command->size2 = validReceived_;
    if (cid_) {
        command->cid = *cid_;
    }
    manager_->Hub().Submit(std::move(command));
}

}  // namespace download
