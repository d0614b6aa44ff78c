// A category view: the ordered, filtered task list of one view type, either of a category
// (its tasks) or an aggregate over every public category. It keeps the selection and the
// unread tasks, is told of every task change that may concern it, can be sorted by up to
// eight keys or reordered by hand, and hands out subset filters. Its list is kept current
// in memory; a stale list (a task entered, or a sort key's value changed) is read again by
// the sort-and-load batch on the next load of an active view: the batch reads the ids of the
// matching rows, adds the matching tasks the list lacks and puts the list in the order of
// the sort property when it completes. User-interface thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "download/core/base/managed_task.h"
#include "download/core/views/flat_map.h"
#include "download/core/views/task_index.h"
#include "download/core/views/task_ordering.h"
#include "download/core/views/view_conditions.h"
#include "download/core/views/view_sort_property.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"

namespace download {

class CCategory;
class CCategoryMgr;

class CCategoryView final : public platform::com_object<ICategoryView>,
                            public ITaskIndexOwner,
                            public ISortableView {
  public:
    static constexpr ULONG kNoId = 0xFFFFFFFFu;

    // A view of `type` for `category` (null: aggregate). `id` kNoId takes the manager's next
    // view id when the manager hands them out. The view's sinks hear Initialized.
    static platform::com_ptr<CCategoryView> Create(CCategoryMgr* manager, ULONG type, ULONG id,
                                                   CCategory* category);

    // ICategoryView
    STDMETHODIMP GetId(ULONG* id) override;
    STDMETHODIMP GetType(ULONG* type) override;
    STDMETHODIMP GetCategory(ICategory** out) override;
    STDMETHODIMP GetTask(ULONG index, ITask** out) override;
    STDMETHODIMP GetTaskCount(ULONG* count) override;
    STDMETHODIMP GetUserUnreadTaskCount(ULONG* count) override;
    STDMETHODIMP GetTaskIndex(ITask* task, ULONG* index) override;
    STDMETHODIMP GetAllTask(BOOL includeChildren, ITask*** tasks, ULONG* count) override;
    STDMETHODIMP FreeTaskArray(ITask** tasks) override;
    STDMETHODIMP EnumTask(BOOL includeChildren, IEnumTask** out) override;
    STDMETHODIMP MoveTask(const ULONG* indices, ULONG count, ULONG target) override;
    STDMETHODIMP SortTaskAsync(const ULONG* keys, ULONG count, IUnknown* sink,
                               ULONG cookie) override;
    STDMETHODIMP GetTaskSortProperty(ULONG** keys, ULONG* count) override;
    STDMETHODIMP FreeArray(ULONG* array) override;
    STDMETHODIMP SelectTask(ULONG mode, const ULONG* indices, ULONG count) override;
    STDMETHODIMP GetTaskSelected(ULONG** indices, ULONG* count) override;
    STDMETHODIMP FreeSelectedArray(ULONG* array) override { return FreeArray(array); }
    STDMETHODIMP SetActive(BOOL active) override;
    STDMETHODIMP IsActive() override { return active_ ? S_OK : S_FALSE; }
    STDMETHODIMP CreateSubsetFilter(ULONG flags, const wchar_t* pattern,
                                    ICategoryViewSubsetFilter** out) override;
    STDMETHODIMP GetActiveTaskCount(ULONG* count) override;
    STDMETHODIMP GetSeletedTaskCount(ULONG* count) override;
    STDMETHODIMP IsTaskSelected(ULONG index) override;

    // The internal part used by the manager and the categories.
    void InsertTaskInternal(IManagedTask* task);
    void RemoveTaskInternal(IManagedTask* task);
    // An active view whose list is stale submits the sort-and-load batch (the list counts as
    // loaded at once).
    void EnsureLoaded();
    // The sort-and-load batch's steps (owner thread): the ids of the rows of the view's
    // query, then the end of the batch (`sortRequest` for SortTaskAsync's batch). An order
    // made after the batch was submitted (`generation` differs) is kept.
    void OnLoadedRows(const std::vector<std::int64_t>& taskIds);
    void OnSortAndLoadComplete(std::uint64_t generation, bool sortRequest);
    std::uint64_t OrderGeneration() const { return generation_; }
    // A task changed (`changeMask`, the task-change bits): it enters, leaves or is marked
    // for reordering.
    void OnTaskChanged(IManagedTask* task, ULONG changeMask);

    ULONG Id() const { return id_; }
    // Takes an id (raising the manager's counter).
    void SetId(ULONG id);
    ULONG Type() const { return type_; }
    CCategory* Category() const { return category_; }
    // Null once the view is detached.
    CCategoryMgr* Manager() const { return manager_; }
    // The view left its category or its manager for good: it forgets both, its calls that
    // need them answer E_FAIL and it hears nothing more.
    void Detach();
    bool IsDetached() const { return manager_ == nullptr; }
    // Detached, or told Uninitialized: work under way for it is cut off.
    bool IsClosed() const { return closed_ || manager_ == nullptr; }
    // The category id the view filters on (kNoId for an aggregate view or the root's).
    ULONG CategoryId() const;
    bool HoldsTasks() const { return index_->Size() != 0; }
    bool HoldsTask(IManagedTask* task) const;
    std::int64_t StoredSortProperty() const { return sort_.ToStoredValue(); }
    // The sort property read back from the view's row (duplicate columns dropped); a list
    // already held is put in its order.
    void RestoreSortProperty(std::int64_t stored);
    // The WHERE text of the view's task query.
    std::wstring WhereText() const;
    // Appends the view's tasks in view order (with a reference each).
    void AppendTasks(std::vector<platform::com_ptr<IManagedTask>>& out) const;
    // The view's position of a task, or -1.
    long PositionOf(IManagedTask* task) const;
    // Sinks of the shared view list: Uninitializing (clears the current view when it is this
    // one) and Uninitialized.
    void FireUninitializing();
    void FireUninitialized();

    // ITaskIndexOwner
    bool HoldsTask(IViewTask* task) const override { return tasks_.count(task) != 0; }
    // ISortableView
    std::size_t GetTaskCount() override { return index_->Size(); }
    IViewTask* GetTaskAt(std::size_t index) override;
    bool AreAllTasksLoaded() override { return true; }
    IViewTask* FindTask(std::int64_t taskId) override;
    void SetTaskOrder(const std::vector<std::int64_t>& taskIds) override;
    bool HasSortOrder() override { return !sort_.IsEmpty(); }
    void RecordUnsortedOrder() override {}
    void StoreSortOrder(const SortOrder&) override {}

  private:
    // Queues a view event (the manager's hold): `call(sink, view)` runs with this view held,
    // once the operation under way is done. Nothing for a detached view.
    template <typename Call>
    void FireViewEvent(Call call);
    // TaskMoving or TaskMoved, during whose delivery MoveTask on this view is refused.
    template <typename Call>
    void FireMoveEvent(ITask** tasks, ULONG count, Call call);
    CCategoryView(CCategoryMgr* manager, ULONG type, CCategory* category);
    ~CCategoryView() override = default;

    bool Matches(IManagedTask* task) const;
    IManagedTask* ManagedOf(IViewTask* task) const;
    ITask* PublicTaskAt(std::size_t position) const;
    // Puts the list in the order of the sort property (nothing for a hand-made order): true
    // when an entry moved.
    bool Reorder();
    // Submits the sort-and-load batch; a batch that cannot be submitted orders in memory.
    HRESULT SubmitSortAndLoad(platform::com_ptr<ISortTaskEvent> sink, ULONG cookie,
                              bool sortRequest);
    // Queues the write of the sort property into the view's row (a view without id has none
    // yet); the failure when it cannot be queued.
    HRESULT StoreSortProperty();
    std::size_t UnreadCount() const;
    HRESULT CollectTasks(BOOL includeChildren, std::vector<platform::com_ptr<ITask>>& out);

    std::unique_ptr<CTaskIndex> index_;
    // The tasks of the list, each with a reference.
    FlatMap<IViewTask*, platform::com_ptr<IManagedTask>> tasks_;
    // The same tasks by id.
    FlatMap<std::int64_t, IViewTask*> byId_;
    bool loaded_ = false;
    // Raised by every new order (a sort asked for, a hand-made move).
    std::uint64_t generation_ = 0;
    // After Uninitialized: completions change nothing.
    bool closed_ = false;
    ULONG id_ = kNoId;
    ULONG type_;
    // The id of the category the view was made for (kNoId for none); kept after Detach.
    ULONG categoryId_;
    SortProperty sort_;
    std::unique_ptr<ConditionList> conditions_;
    bool active_ = false;
    // Deliveries of this view's TaskMoving and TaskMoved under way: a handler moving the same
    // view again would move it for ever.
    int moveDeliveries_ = 0;
    // Not held: the category holds the view and detaches it before it goes.
    CCategory* category_;
    // Not held: the category manager detaches every view when it ends them.
    CCategoryMgr* manager_;
};

}  // namespace download
