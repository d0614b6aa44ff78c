#include "download/core/task_load.h"

#include <new>
#include <vector>

#include "download/core/p2sp_task.h"
#include "download/core/tessary.h"

namespace download {

namespace {
// The stored tasks, each TaskBase row joined with its P2spTask row.
constexpr std::uint32_t kLoadTasksStatement = 6;
}  // namespace

// The read of the stored tasks that makes each row a task as the worker reads it, so that
// no row outlives its task's making. The tasks are shared with nothing until the load hands
// them to the manager on the user-interface thread.
class TaskRowReader final : public download::Command {
  public:
    TaskRowReader() : Command(kLoadTasksStatement) {}

    void AppendRow(std::unique_ptr<storage::ParameterList> row) override {
        const CP2spTask* previous = tasks_.empty() ? nullptr : tasks_.back().get();
        if (platform::com_ptr<CP2spTask> task = CP2spTask::FromRow(*row, previous)) {
            tasks_.push_back(std::move(task));
        }
    }
    std::vector<platform::com_ptr<CP2spTask>> TakeTasks() { return std::move(tasks_); }

  private:
    std::vector<platform::com_ptr<CP2spTask>> tasks_;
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
