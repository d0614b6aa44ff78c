#include "download/core/task_load.h"

#include <new>

namespace download {

namespace {
// The stored tasks, each TaskBase row joined with its P2spTask row.
constexpr std::uint32_t kLoadTasksStatement = 6;
}  // namespace

TaskLoad::TaskLoad(ITessary* manager, RowHandler rows)
    : manager_(manager), rows_(std::move(rows)) {}

std::unique_ptr<TaskLoad> TaskLoad::Create(ITessary* manager, RowHandler rows) noexcept {
    std::unique_ptr<TaskLoad> load(new (std::nothrow) TaskLoad(manager, std::move(rows)));
    if (load == nullptr) {
        return nullptr;
    }
    std::unique_ptr<download::Command> read(new (std::nothrow)
                                                download::Command(kLoadTasksStatement));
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
    if (!rows_) {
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
