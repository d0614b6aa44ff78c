// The task's templated write and fire helpers, shared by the source files of CP2spTask
// (user-interface thread). Private to download/core.
#pragma once

#include <memory>
#include <new>

#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/task_commands.h"
#include "download/core/tasks/tessary.h"

namespace download {

template <class Add>
inline HRESULT CP2spTask::Write(Add add) {
    if (manager_ == nullptr) {
        return S_FALSE;
    }
    std::unique_ptr<TaskStatementCommand> command(new (std::nothrow) TaskStatementCommand());
    if (command == nullptr || FAILED(add(*command))) {
        return E_FAIL;
    }
    return manager_->Hub().Submit(std::move(command));
}

template <class Call>
inline void CP2spTask::FireTask(Call call) {
    if (deferDepth_ > 0) {
        RaiseEvent([this, call] { FireTask(call); });
        return;
    }
    if (manager_ != nullptr) {
        const platform::com_ptr<ITask> self(this);
        manager_->TaskFirer().Fire([&](ITaskEvent* sink) { call(sink, self.get()); });
    }
}

template <class Call>
inline void CP2spTask::FireP2sp(Call call) {
    if (deferDepth_ > 0) {
        RaiseEvent([this, call] { FireP2sp(call); });
        return;
    }
    if (manager_ != nullptr) {
        const platform::com_ptr<IP2spTask> self(this);
        manager_->P2spTaskFirer().Fire([&](IP2spTaskEvent* sink) { call(sink, self.get()); });
    }
}

}  // namespace download
