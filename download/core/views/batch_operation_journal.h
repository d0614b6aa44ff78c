// The batch operation journal: between Start and End of a batch it collects the task
// insertions and removals of category views and categories, and the selection and
// unread-count changes of views, and delivers them in bulk at End through the category
// manager's firers; the database writes of the batch are framed by one storage transaction.
// User-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "download/core/base/tessary_interfaces.h"
#include "platform/com_ptr.h"

namespace download {

class CCategoryMgr;

class BatchOperationJournal {
  public:
    // Kinds of recorded change.
    static constexpr ULONG kTaskInserted = 1;
    static constexpr ULONG kTaskRemoved = 2;
    static constexpr ULONG kSelectionChanged = 4;
    static constexpr ULONG kUnreadCountChanged = 8;
    // A change recorded this long after the last activity flushes the journal first.
    static constexpr DWORD kFlushAfterMs = 5000;

    // Makes the storage transaction of the batch.
    using TransactionFactory = std::function<HRESULT(IStorageTransaction** out)>;
    using TickSource = std::function<DWORD()>;

    BatchOperationJournal();
    BatchOperationJournal(const BatchOperationJournal&) = delete;
    BatchOperationJournal& operator=(const BatchOperationJournal&) = delete;
    // An active journal is ended first.
    ~BatchOperationJournal();

    void SetTransactionFactory(TransactionFactory factory) {
        makeTransaction_ = std::move(factory);
    }
    void SetTickSource(TickSource ticks) { ticks_ = std::move(ticks); }
    void SetCategoryMgr(CCategoryMgr* manager) { categoryMgr_ = manager; }

    // 1 when already active (nothing changes), else 0.
    int Start();
    bool IsStarted() const { return active_; }
    // Kinds 1 and 2: 1 when recorded, 0 when not (the caller then fires at once).
    int RecordViewChange(ICategoryView* key, ITask** entries, ULONG count, ULONG kind);
    int RecordCategoryChange(ICategory* key, ITask** entries, ULONG count, ULONG kind);
    // Kinds 4 and 8 of a view: recorded only once something else was.
    int Record(ICategoryView* key, ULONG kind);
    // S_OK after delivery; S_FALSE when nothing was recorded; E_FAIL without category manager.
    // Without `deliver` (the process is ending) the batch's writes are committed and its
    // events dropped.
    HRESULT End(bool deliver = true);

    ULONG KindMask() const { return mask_; }

  private:
    // One recorded insertion or removal of a view or a category (the other key is null).
    struct TaskChange {
        ICategoryView* view = nullptr;
        ICategory* category = nullptr;
        ULONG kind = 0;
        std::vector<ITask*> tasks;
    };
    // References to every key and entry recorded since Start: an object destroyed inside the
    // batch (a task, a view, a category) stays alive until its events are delivered.
    using Holds = std::vector<platform::com_ptr<IUnknown>>;

    // Begins the batch's transaction, made on first need.
    void PrepareTransaction();
    // The 5000 ms rule after a recorded change.
    void Touch();
    // Takes a reference to `object` (null is skipped).
    void Hold(IUnknown* object);

    bool active_ = false;
    DWORD lastActivity_ = 0;
    ULONG mask_ = 0;
    // In the order recorded, a change joined to its object's last one when of the same kind:
    // delivered in that order, so that each object's insertions and removals come as they
    // happened and a task moved away and back ends, by its events, where it is.
    std::vector<TaskChange> changes_;
    // Appends a change (or merges it into the last one) and holds what it names.
    void AddChange(ICategoryView* view, ICategory* category, ITask** entries, ULONG count,
                   ULONG kind);
    std::vector<ICategoryView*> selectionChanges_;
    std::vector<ICategoryView*> unreadChanges_;
    Holds held_;
    CCategoryMgr* categoryMgr_ = nullptr;
    platform::com_ptr<IStorageTransaction> transaction_;
    TransactionFactory makeTransaction_;
    TickSource ticks_;
};

}  // namespace download
