// The manager's task load, which reads every stored task (the TaskBase row joined with its
// P2spTask row) and reports to an `ILoadTaskEvent` sink. Built on the user-interface thread,
// run on the task-database queue's worker, completed on the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "download/core/base/tessary_interfaces.h"
#include "download/core/taskdb/absorbing_load.h"
#include "platform/com_ptr.h"

namespace download {

class CTessary;
class TaskRowReader;

class TaskLoad final : public AbsorbingLoad {
  public:
    // Turns the loaded rows into tasks and reports each to the sink; false is a failure.
    using RowHandler =
        std::function<bool(const storage::RecordSet& rows, ILoadTaskEvent* sink, ULONG cookie)>;

    // Null when it cannot be built. Without `rows` the manager's own load runs: rows become
    // tasks as they are read (no row is kept; a large load is read in parts at once), and
    // the tasks are handed to the manager in row order when the load completes. With `rows` the
    // rows are kept whole and handed to it.
    static std::unique_ptr<TaskLoad> Create(CTessary* manager, RowHandler rows) noexcept;

    const GUID& KindId() const override { return kTaskLoadKind; }

    // Keeps the sink only when it answers ILoadTaskEvent; a null sink clears sink and cookie.
    void SetSink(IUnknown* sink, ULONG cookie);
    ILoadTaskEvent* Sink() const { return sink_.get(); }
    ULONG Cookie() const { return cookie_; }

  protected:
    BOOL BeforeRecordSet(RecordSetList::iterator& it) override;
    int AfterRecordSet(RecordSetList::iterator& it) override;
    BOOL DeliverRecordSet(storage::RecordSet* recordSet) override;
    void OnComplete(HRESULT hr) override;

  private:
    TaskLoad(CTessary* manager, RowHandler rows);

    // Not held: the load lives in the manager's hub, which the manager outlives.
    CTessary* manager_;
    RowHandler rows_;
    // The read that makes the tasks (the manager's own load); owned by the batch.
    TaskRowReader* reader_ = nullptr;
    platform::com_ptr<ILoadTaskEvent> sink_;
    ULONG cookie_ = 0;
    // The session the load was started in: it ends with it.
    std::uint64_t session_ = 0;
    // The ids of the manager's tasks when the load was asked, in order: their rows give back
    // the manager's objects.
    std::vector<std::uint64_t> liveWhenAsked_;
    // The rows were read inside an open transaction (worker; read once handed back).
    bool readInTransaction_ = false;
};

}  // namespace download
