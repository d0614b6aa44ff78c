// The download manager's internal access interface, used by the category manager and the
// tasks: the command hub, the task look-ups, the batch operation journal, and the current
// account's user name and password (none in this library). User-interface thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download/core/base/managed_task.h"
#include "platform/com_ptr.h"

namespace download {

class BatchOperationJournal;
class CommandHub;

class ITessaryInternal {
  public:
    virtual CommandHub* GetCommandHub() = 0;
    // The task of this id, or null when there is none.
    virtual platform::com_ptr<IManagedTask> FindManagedTask(std::uint64_t id) = 0;
    // Appends the tasks of the category (by row id; -1 for the root), in id order.
    virtual void CollectTasksOfCategory(std::int32_t categoryId,
                                        std::vector<platform::com_ptr<IManagedTask>>& out) = 0;
    virtual BatchOperationJournal* GetBatchOperationJournal() = 0;
    // The current user name; null when there is none.
    virtual const wchar_t* GetCurrentUserName() = 0;
    // The current account password (narrow text).
    virtual const std::string& GetCurrentAccountPassword() = 0;

  protected:
    ~ITessaryInternal() = default;
};

}  // namespace download
