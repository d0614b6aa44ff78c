// The task's templated write and fire helpers, shared by the source files of CP2spTask
// (user-interface thread). Private to download/core.
#pragma once

#include <memory>
#include <new>
#include <utility>

#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/task_commands.h"
#include "download/core/tasks/tessary.h"

namespace download {

// Returns S_FALSE with no manager, which FAILED does not treat as failure. Returns E_FAIL if
// allocation or add fails; otherwise returns the Submit result.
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

// restore runs only on a FAILED result, so a missing manager (S_FALSE) keeps the new state.
template <class Add, class Restore>
inline HRESULT CP2spTask::StoreOrRestore(Add add, Restore restore) {
    const HRESULT written = Write(add);
    if (FAILED(written)) {
        restore();
    }
    return written;
}

// The field is assigned before add runs, so add can read the new value, as the user-data write
// does. If storing fails, the copied old value is moved back.
template <class Field, class Value, class Add>
inline HRESULT CP2spTask::Store(Field& field, Value&& value, Add add) {
    Field old = field;
    field = std::forward<Value>(value);
    return StoreOrRestore(add, [&] { field = std::move(old); });
}

// call is copied into the raised event; when it runs, each sink is called with the task as ITask.
template <class Call>
inline void CP2spTask::FireTask(Call call) {
    RaiseEvent([call](CTessary& manager, CP2spTask& task) {
        const platform::com_ptr<ITask> self(&task);
        manager.TaskFirer().Fire([&](ITaskEvent* sink) { call(sink, self.get()); });
    });
}

template <class Call>
inline void CP2spTask::FireP2sp(Call call) {
    RaiseEvent([call](CTessary& manager, CP2spTask& task) {
        const platform::com_ptr<IP2spTask> self(&task);
        manager.P2spTaskFirer().Fire([&](IP2spTaskEvent* sink) { call(sink, self.get()); });
    });
}

}  // namespace download
