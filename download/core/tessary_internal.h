// The download manager's internal access interface, used by the category manager and the
// tasks: the command hub, the manager itself, the batch operation journal, and the current
// account's user name and password (none in this library). User-interface thread only.
#pragma once

#include <string>

namespace download {

class BatchOperationJournal;
class CommandHub;
class CTessary;

class ITessaryInternal {
  public:
    virtual CommandHub* GetCommandHub() = 0;
    virtual CTessary* GetTessary() = 0;
    virtual BatchOperationJournal* GetBatchOperationJournal() = 0;
    // The current user name; null when there is none.
    virtual const wchar_t* GetCurrentUserName() = 0;
    // The current account password (narrow text).
    virtual const std::string& GetCurrentAccountPassword() = 0;

  protected:
    ~ITessaryInternal() = default;
};

}  // namespace download
