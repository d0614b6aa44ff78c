/*
 * Keeps a view's list of tasks: those that pass its conditions and, for a view with a category,
 * carry that category's id. The list is held three ways: tasks_ maps each IViewTask to its managed
 * task, byId_ maps task ids to those values, and index_ holds the order and the selection stamps.
 * The manager's change relays call OnTaskChanged, which inserts, removes or marks the list stale.
 * GetTask, GetActiveTaskCount and SetActive call EnsureLoaded, which either reorders in memory or
 * submits a SortAndLoadBatch; its rows reach OnLoadedRows and its completion reaches
 * OnSortAndLoadComplete. Every event goes through the manager's queue and holds a reference to the
 * view, and generation_ lets a result that arrives after the order changed be ignored.
 */
#include "download/core/views/category_view.h"

#include <algorithm>
#include <new>
#include <utility>

#include "download/core/base/enumerators.h"
#include "download/core/taskdb/task_db_builders.h"
#include "download/core/views/category.h"
#include "download/core/views/category_batches.h"
#include "download/core/views/category_filters.h"
#include "download/core/views/category_mgr.h"
#include "storage/record_set.h"

namespace download {

namespace {

// The view's task query: the ids (and sort-column values) of the tasks that satisfy the
// view's WHERE text.
constexpr std::uint32_t kViewTaskQuery = 59;

// Reads the view's task query; on completion the view refills and orders its list, then the
// sink (of SortTaskAsync) hears Complete.
class SortAndLoadBatch final : public TypedCategoryBatch {
  public:
    // The session is read when the batch is built, so Complete carries E_ABORT once the session
    // the request was made in has closed. The session is 0 when the view already has no manager.
    SortAndLoadBatch(platform::com_ptr<CCategoryView> view, platform::com_ptr<ISortTaskEvent> sink,
                     ULONG cookie, std::uint64_t generation, bool sortRequest)
        : TypedCategoryBatch(kSortAndLoadBatch),
          view_(std::move(view)),
          sink_(std::move(sink)),
          cookie_(cookie),
          generation_(generation),
          sortRequest_(sortRequest),
          session_(view_->Manager() != nullptr ? view_->Manager()->Session() : 0) {}

  protected:
    // Only rows of the view's task query reach the view, and they only add tasks. TRUE is returned
    // for every record set, including a null one or one from another statement.
    BOOL DeliverRecordSet(storage::RecordSet* rows) override {
        if (rows != nullptr && rows->StatementId() == kViewTaskQuery) {
            view_->OnLoadedRows(TaskIdsOf(*rows));
        }
        return TRUE;
    }
    // The view's own completion runs first, and any TaskSorted it fires is queued before the
    // sink's Complete. S_FALSE is passed on as S_OK. A view detached before completion reports
    // E_ABORT at once, without the queue.
    void OnComplete(HRESULT hr) override {
        CCategoryMgr* manager = view_->Manager();
        view_->OnSortAndLoadComplete(generation_, sortRequest_);
        if (sink_) {
            // After the view's own events. A sort cut off (its view destroyed or its session
            // ended, by now or by its turn) did not happen.
            auto complete = [view = view_, sink = sink_, cookie = cookie_](HRESULT result) {
                // Closed is checked at delivery, not when queued, so a view closed while Complete
                // waited still reports E_ABORT.
                sink->Complete(view.get(), view->IsClosed() ? E_ABORT : result, cookie);
            };
            if (manager != nullptr) {
                manager->QueueCompletion(session_, hr == S_FALSE ? S_OK : hr, std::move(complete));
            } else {
                complete(E_ABORT);
            }
        }
    }

  private:
    platform::com_ptr<CCategoryView> view_;
    platform::com_ptr<ISortTaskEvent> sink_;
    ULONG cookie_;
    std::uint64_t generation_;
    bool sortRequest_;
    std::uint64_t session_;
};

}  // namespace

// Returns an empty pointer when allocation, the conditions or the index failed. An explicit id is
// reserved in the manager's counter. kNoId takes the manager's next view id, which is itself kNoId
// before the manager hands ids out. Initialized waits in the manager's queue.
platform::com_ptr<CCategoryView> CCategoryView::Create(CCategoryMgr* manager, ULONG type, ULONG id,
                                                       CCategory* category) {
    platform::com_ptr<CCategoryView> view(new (std::nothrow)
                                              CCategoryView(manager, type, category));
    if (!view || !view->conditions_ || !view->index_) {
        return {};
    }
    if (id != kNoId) {
        view->SetId(id);
    } else {
        // Assigned directly rather than through SetId, so ReserveViewId is not called for an id
        // taken from the manager.
        view->id_ = manager->TakeViewId();
    }
    manager->PostViewEvent([view](ICategoryViewEvent* sink) { sink->Initialized(view.get()); });
    return view;
}

// The category id is fixed here and is kNoId for an aggregate view. Types 2 and 3 get a
// CReverseTaskIndex and every other type gets a CTaskIndex. Create refuses the view if either the
// conditions or the index is null.
CCategoryView::CCategoryView(CCategoryMgr* manager, ULONG type, CCategory* category)
    : type_(type),
      categoryId_(category != nullptr ? category->Id() : kNoId),
      category_(category),
      manager_(manager) {
    conditions_ = CreateViewConditions(static_cast<std::int32_t>(type), CategoryId());
    if (type == 2 || type == 3) {
        index_ = std::make_unique<CReverseTaskIndex>(this);
    } else {
        index_ = std::make_unique<CTaskIndex>(this);
    }
}

// Reserving tells the manager's counter that this id is taken, so loaded rows and new views do not
// clash.
void CCategoryView::SetId(ULONG id) {
    id_ = id;
    manager_->ReserveViewId(id);
}

// An equal normalised property changes nothing. Otherwise the generation is bumped so that a
// sort-and-load already in flight is ignored on completion, and the list is reordered at once. No
// TaskSorted is fired here.
void CCategoryView::RestoreSortProperty(std::int64_t stored) {
    SortProperty property = SortProperty::FromStoredValue(stored);
    property.Normalise();
    if (property == sort_) {
        return;
    }
    sort_ = property;
    ++generation_;
    Reorder();
}

// A view without an id or without a manager has no row, so S_OK is returned and nothing is stored.
// Otherwise the caller gets the failure of either the builder or Submit, which returns E_FAIL
// without a hub.
HRESULT CCategoryView::StoreSortProperty() {
    if (id_ == kNoId || manager_ == nullptr) {
        return S_OK;
    }
    auto batch = std::make_unique<CategoryBatch>();
    const HRESULT hr =
        AddViewSortUpdate(*batch, static_cast<std::int32_t>(id_), StoredSortProperty());
    return FAILED(hr) ? hr : manager_->Submit(std::move(batch));
}

ULONG CCategoryView::CategoryId() const {
    return categoryId_;
}

// The lambda holds a reference to the view, so the view outlives its own queued events. A detached
// view queues nothing.
template <typename Call>
void CCategoryView::FireViewEvent(Call call) {
    if (manager_ != nullptr) {
        manager_->PostViewEvent(
            [self = platform::com_ptr<CCategoryView>(this),
             call = std::move(call)](ICategoryViewEvent* sink) { call(sink, self.get()); });
    }
}

// HeldArray keeps the moved tasks alive until delivery. moveDeliveries_ is raised around the
// firing so that MoveTask, called from a handler of this event, is refused. Each sink gets a fresh
// copy of the array because the sink interface takes it as not const.
template <typename Call>
void CCategoryView::FireMoveEvent(ITask** tasks, ULONG count, Call call) {
    if (manager_ != nullptr) {
        manager_->QueueEvent([manager = manager_, self = platform::com_ptr<CCategoryView>(this),
                              list = HeldArray<ITask>(tasks, count), call = std::move(call)] {
            ++self->moveDeliveries_;
            manager->ViewFirer().Fire([&](ICategoryViewEvent* sink) {
                std::vector<ITask*> copy = list.Copy();
                call(sink, self.get(), copy.data(), list.Count());
            });
            --self->moveDeliveries_;
        });
    }
}

// After this, every method that checks manager_ returns early or fails with E_FAIL, and
// EnsureLoaded never submits again.
void CCategoryView::Detach() {
    closed_ = true;
    active_ = false;
    category_ = nullptr;
    manager_ = nullptr;
}

// Becomes marker 2 of the view's task query, so the stored rows are filtered by the same
// conditions as Matches.
std::wstring CCategoryView::WhereText() const {
    std::wstring text;
    conditions_->AppendSql(text);
    return text;
}

// The current view is cleared only after Uninitializing has been queued, so that event comes first
// in the queue.
void CCategoryView::FireUninitializing() {
    if (manager_ == nullptr) {
        return;
    }
    FireViewEvent(
        [](ICategoryViewEvent* sink, CCategoryView* view) { sink->Uninitializing(view); });
    if (manager_ != nullptr) {
        manager_->ClearCurrentViewIf(this);
    }
}

// closed_ is set even when the view is detached, so pending Complete calls report E_ABORT and late
// rows or completions are ignored.
void CCategoryView::FireUninitialized() {
    closed_ = true;
    if (manager_ == nullptr) {
        return;
    }
    FireViewEvent([](ICategoryViewEvent* sink, CCategoryView* view) { sink->Uninitialized(view); });
}

// A detached view matches nothing. A view without a category, which is an aggregate view, skips
// the category test, so a task of any category can pass its conditions.
bool CCategoryView::Matches(IManagedTask* task) const {
    if (manager_ == nullptr) {
        return false;
    }
    IViewTask* values = task->GetViewTask();
    if (values == nullptr) {
        return false;
    }
    if (category_ != nullptr && static_cast<ULONG>(task->GetTaskCategoryId()) != CategoryId()) {
        return false;
    }
    return conditions_->Match(*values);
}

bool CCategoryView::HoldsTask(IManagedTask* task) const {
    IViewTask* values = task != nullptr ? task->GetViewTask() : nullptr;
    return values != nullptr && tasks_.count(values) != 0;
}

// Null for a values object the list does not hold.
IManagedTask* CCategoryView::ManagedOf(IViewTask* task) const {
    auto it = tasks_.find(task);
    return it != tasks_.end() ? it->second.get() : nullptr;
}

// The returned ITask carries the reference QueryInterface added, which the caller owns: MoveTask
// adopts it and GetTask hands it out. Null when the position is out of range or its entry is not
// in tasks_.
ITask* CCategoryView::PublicTaskAt(std::size_t position) const {
    const TaskIndexEntry* entry = index_->At(position);
    IManagedTask* managed = entry != nullptr ? ManagedOf(entry->task) : nullptr;
    if (managed == nullptr) {
        return nullptr;
    }
    ITask* task = nullptr;
    managed->QueryInterface(IID_ITask, reinterpret_cast<void**>(&task));
    return task;
}

// -1 when the task is not in this list, so GetTaskIndex can report it as absent.
long CCategoryView::PositionOf(IManagedTask* task) const {
    IViewTask* values = task != nullptr ? task->GetViewTask() : nullptr;
    return values != nullptr && tasks_.count(values) != 0 ? index_->IndexOf(values) : -1;
}

// Walks the whole list on every call; there is no cached count.
std::size_t CCategoryView::UnreadCount() const {
    std::size_t count = 0;
    for (const auto& [values, task] : tasks_) {
        count += task->IsTaskUserRead() ? 0 : 1;
    }
    return count;
}

// A second insert of the same values is ignored because try_emplace fails, so no duplicate entries
// or notifications occur. The manager is told with a one-element array.
void CCategoryView::InsertTaskInternal(IManagedTask* task) {
    if (manager_ == nullptr) {
        return;
    }
    IViewTask* values = task->GetViewTask();
    if (values == nullptr || !tasks_.try_emplace(values, task).second) {
        return;
    }
    // A later values object with the same task id replaces the mapping, which is why
    // RemoveTaskInternal erases an id only when it still points to the values being removed.
    byId_[values->GetTaskId()] = values;
    index_->Add(values);
    platform::com_ptr<ITask> publicTask;
    task->QueryInterface(IID_ITask, publicTask.put_void());
    ITask* one = publicTask.get();
    manager_->NotifyViewTaskInserted(this, &one, 1);
}

// The local reference keeps the task alive after tasks_ drops its own. TaskRemoving is queued
// before the entry leaves the index. After removal, a selected entry (nonzero stamp) and an unread
// task each raise their change, and the removal notification goes last.
void CCategoryView::RemoveTaskInternal(IManagedTask* task) {
    IViewTask* values = task != nullptr ? task->GetViewTask() : nullptr;
    auto it = values != nullptr ? tasks_.find(values) : tasks_.end();
    if (it == tasks_.end() || manager_ == nullptr) {
        return;
    }
    // The events wait for the end of the operation under way (the manager's hold).
    platform::com_ptr<IManagedTask> hold = it->second;
    platform::com_ptr<ITask> publicTask;
    task->QueryInterface(IID_ITask, publicTask.put_void());
    ITask* one = publicTask.get();
    FireViewEvent([publicTask](ICategoryViewEvent* sink, CCategoryView* view) {
        ITask* removing = publicTask.get();
        sink->TaskRemoving(view, &removing, 1);
    });
    TaskIndexEntry removed;
    index_->Remove(values, &removed);
    tasks_.erase(values);
    if (auto byId = byId_.find(values->GetTaskId());
        byId != byId_.end() && byId->second == values) {
        byId_.erase(byId);
    }
    if (removed.stamp != 0) {
        manager_->NotifyViewTaskSelectedChanged(this);
    }
    if (!hold->IsTaskUserRead()) {
        manager_->NotifyViewUserUnreadTaskCountChanged(this);
    }
    manager_->NotifyViewTaskRemoved(this, &one, 1);
}

// The view is in one of four cases. A task that matches and is held marks the list stale only when
// the change bits touch the sort. A task that matches and is not held is inserted and marks the
// list stale. A task that is held but no longer matches is removed. A task in neither case changes
// nothing.
void CCategoryView::OnTaskChanged(IManagedTask* task, ULONG changeMask) {
    if (manager_ == nullptr) {
        return;
    }
    const bool matches = Matches(task);
    const bool present = HoldsTask(task);
    if (matches && present) {
        if (sort_.IsAffectedBy(changeMask)) {
            loaded_ = false;
        }
    } else if (matches) {
        InsertTaskInternal(task);
        // Only a mask of exactly kChangePlaced skips the unread-count change; a placement combined
        // with other bits still raises it.
        if (!task->IsTaskUserRead() && changeMask != CCategoryMgr::kChangePlaced) {
            manager_->NotifyViewUserUnreadTaskCountChanged(this);
        }
        loaded_ = false;
    } else if (present) {
        RemoveTaskInternal(task);
    }
}

// Returns whether any position now holds a different task; the stamps are not compared. Example:
// [A,B,C] sorted to [A,C,B] returns true. An empty order returns false without touching the index.
bool CCategoryView::Reorder() {
    const SortOrder order = SortOrder::FromProperty(sort_);
    if (order.IsEmpty()) {
        return false;
    }
    const std::vector<TaskIndexEntry> before = index_->Entries();
    SortInMemory(*this, order);
    const std::vector<TaskIndexEntry> after = index_->Entries();
    return !std::equal(
        before.begin(), before.end(), after.begin(), after.end(),
        [](const TaskIndexEntry& a, const TaskIndexEntry& b) { return a.task == b.task; });
}

// Only an active, stale, open and attached view loads. loaded_ is set first so calls made during
// the load do not submit it again. An empty order still submits the query, which only adds missing
// matching tasks.
void CCategoryView::EnsureLoaded() {
    if (!active_ || loaded_ || closed_ || manager_ == nullptr) {
        return;
    }
    loaded_ = true;
    const SortOrder order = SortOrder::FromProperty(sort_);
    if (!order.IsEmpty() && order.HasNoSqlColumn()) {
        // Keys the task query cannot read (speeds, status): ordered in memory at once.
        if (Reorder()) {
            FireViewEvent(
                [](ICategoryViewEvent* s, CCategoryView* view) { s->TaskSorted(view, 0); });
        }
        return;
    }
    SubmitSortAndLoad({}, 0, false);
}

// The batch captures the current generation and a reference to the view. With no sort columns,
// marker 1 reads TaskId. When Submit fails, a plain load still reorders in memory here; a sort
// request is reordered by SortTaskAsync itself.
HRESULT CCategoryView::SubmitSortAndLoad(platform::com_ptr<ISortTaskEvent> sink, ULONG cookie,
                                         bool sortRequest) {
    if (manager_ == nullptr) {
        return E_FAIL;
    }
    auto batch = std::make_unique<SortAndLoadBatch>(
        platform::com_ptr<CCategoryView>(this), std::move(sink), cookie, generation_, sortRequest);
    auto query = std::make_unique<Command>(kViewTaskQuery);
    // The statement reads at least one column after the id.
    const std::wstring columns = SortOrder::FromProperty(sort_).ColumnList();
    query->SetMarkerText(1, columns.empty() ? L"TaskId" : columns);
    query->SetMarkerText(2, WhereText());
    batch->AddCommand(std::move(query));
    const HRESULT hr = manager_->Submit(std::move(batch));
    if (FAILED(hr) && !sortRequest && Reorder()) {
        // Without the hub the list is still put in order.
        FireViewEvent([](ICategoryViewEvent* s, CCategoryView* view) { s->TaskSorted(view, 0); });
    }
    return hr;
}

// Ids already in the list, unknown to the manager, belonging to background tasks or no longer
// matching are skipped. Nothing is removed and the rows' order is not applied here; ordering
// happens in OnSortAndLoadComplete.
void CCategoryView::OnLoadedRows(const std::vector<std::int64_t>& taskIds) {
    if (closed_) {
        return;
    }
    if (manager_ == nullptr) {
        return;
    }
    // Matching tasks of the manager that the list lacks enter it.
    for (std::int64_t id : taskIds) {
        if (FindTask(id) != nullptr) {
            continue;
        }
        platform::com_ptr<IManagedTask> task = manager_->FindTask(id);
        if (task && !task->IsBackground() && Matches(task.get())) {
            InsertTaskInternal(task.get());
        }
    }
}

// A generation that no longer matches means a sort or move happened after submission, so the old
// result is dropped. A sort request fires TaskSorted even when the order came out the same, but
// never when the view has no sort.
void CCategoryView::OnSortAndLoadComplete(std::uint64_t generation, bool sortRequest) {
    if (closed_ || generation != generation_) {
        return;
    }
    // Tasks without a row (not committed yet) are ordered with the others.
    if ((Reorder() || sortRequest) && !sort_.IsEmpty()) {
        FireViewEvent([](ICategoryViewEvent* s, CCategoryView* view) { s->TaskSorted(view, 0); });
    }
}

IViewTask* CCategoryView::GetTaskAt(std::size_t index) {
    const TaskIndexEntry* entry = index_->At(index);
    return entry != nullptr ? entry->task : nullptr;
}

IViewTask* CCategoryView::FindTask(std::int64_t taskId) {
    auto it = byId_.find(taskId);
    return it != byId_.end() ? it->second : nullptr;
}

// Each task keeps its selection stamp. Ids the list lacks are skipped. Example: for ids {7, 3}
// where both are held, the new order is the entry of 7 and then the entry of 3.
void CCategoryView::SetTaskOrder(const std::vector<std::int64_t>& taskIds) {
    const auto& byId = byId_;
    std::unordered_map<IViewTask*, std::uint32_t> stamps;
    for (const auto& entry : index_->Entries()) {
        stamps[entry.task] = entry.stamp;
    }
    std::vector<TaskIndexEntry> order;
    order.reserve(taskIds.size());
    for (std::int64_t id : taskIds) {
        auto it = byId.find(id);
        if (it != byId.end()) {
            order.push_back(TaskIndexEntry{it->second, stamps[it->second]});
        }
    }
    index_->Reorder(order);
}

STDMETHODIMP CCategoryView::GetId(ULONG* id) {
    if (id == nullptr) {
        return E_INVALIDARG;
    }
    *id = id_;
    return S_OK;
}

STDMETHODIMP CCategoryView::GetType(ULONG* type) {
    if (type == nullptr) {
        return E_INVALIDARG;
    }
    *type = type_;
    return S_OK;
}

// *out must be null on entry. An aggregate or detached view has no category and returns E_FAIL.
// The caller receives an added reference.
STDMETHODIMP CCategoryView::GetCategory(ICategory** out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    if (category_ == nullptr) {
        return E_FAIL;
    }
    *out = category_;
    category_->AddRef();
    return S_OK;
}

// A stale list may submit a query here, but the answer comes from the list as it is now; the rows
// arrive later.
STDMETHODIMP CCategoryView::GetTask(ULONG index, ITask** out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    EnsureLoaded();
    if (index >= index_->Size()) {
        return kChildIndexNotFound;
    }
    *out = PublicTaskAt(index);
    return *out != nullptr ? S_OK : E_FAIL;
}

STDMETHODIMP CCategoryView::GetTaskCount(ULONG* count) {
    if (count == nullptr) {
        return E_INVALIDARG;
    }
    *count = static_cast<ULONG>(index_->Size());
    return S_OK;
}

STDMETHODIMP CCategoryView::GetUserUnreadTaskCount(ULONG* count) {
    if (count == nullptr) {
        return E_INVALIDARG;
    }
    *count = static_cast<ULONG>(UnreadCount());
    return S_OK;
}

// A task that is not an IManagedTask, or is not in this list, gets 0xFFFFFFFF and S_FALSE rather
// than an error.
STDMETHODIMP CCategoryView::GetTaskIndex(ITask* task, ULONG* index) {
    if (task == nullptr || index == nullptr) {
        return E_INVALIDARG;
    }
    platform::com_ptr<IManagedTask> managed;
    task->QueryInterface(IID_IManagedTask, managed.put_void());
    const long position = managed ? PositionOf(managed.get()) : -1;
    if (position < 0) {
        *index = 0xFFFFFFFFu;
        return S_FALSE;
    }
    *index = static_cast<ULONG>(position);
    return S_OK;
}

// Appends in list order and skips index entries whose task has left tasks_.
void CCategoryView::AppendTasks(std::vector<platform::com_ptr<IManagedTask>>& out) const {
    for (const auto& entry : index_->Entries()) {
        if (IManagedTask* task = ManagedOf(entry.task)) {
            out.emplace_back(task);
        }
    }
}

// This view's tasks come first, then for each child the views of the same type that Walk reaches.
// Duplicates are not removed. An aggregate view has no category, so it ignores includeChildren.
// The result is S_OK in every case.
HRESULT CCategoryView::CollectTasks(BOOL includeChildren,
                                    std::vector<platform::com_ptr<ITask>>& out) {
    std::vector<platform::com_ptr<IManagedTask>> tasks;
    AppendTasks(tasks);
    if (includeChildren && category_ != nullptr) {
        for (auto& child : category_->Children()) {
            child->Walk([&](CCategory* descendant) {
                if (CCategoryView* view = descendant->View(type_)) {
                    view->AppendTasks(tasks);
                }
            });
        }
    }
    for (auto& task : tasks) {
        platform::com_ptr<ITask> publicTask;
        if (SUCCEEDED(task->QueryInterface(IID_ITask, publicTask.put_void())) && publicTask) {
            out.push_back(std::move(publicTask));
        }
    }
    return S_OK;
}

// The failure code passed on is the same one the array allocations further down return.
STDMETHODIMP CCategoryView::GetAllTask(BOOL includeChildren, ITask*** tasks, ULONG* count) {
    if (tasks == nullptr || *tasks != nullptr || count == nullptr) {
        return E_INVALIDARG;
    }
    std::vector<platform::com_ptr<ITask>> list;
    CollectTasks(includeChildren, list);
    return HandOutTaskArray(list, tasks, count, static_cast<HRESULT>(0x84000013u));
}

STDMETHODIMP CCategoryView::FreeTaskArray(ITask** tasks) {
    if (tasks == nullptr) {
        return E_INVALIDARG;
    }
    delete[] tasks;
    return S_OK;
}

STDMETHODIMP CCategoryView::EnumTask(BOOL includeChildren, IEnumTask** out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    std::vector<platform::com_ptr<ITask>> list;
    CollectTasks(includeChildren, list);
    return MakeTaskEnumerator(list, out);
}

// Every index is checked, and its task taken, before anything is queued or moved. The hold delays
// TaskMoving and TaskMoved until the call returns.
STDMETHODIMP CCategoryView::MoveTask(const ULONG* indices, ULONG count, ULONG target) {
    if (indices == nullptr || count == 0) {
        return E_INVALIDARG;
    }
    if (manager_ == nullptr) {
        return E_FAIL;
    }
    // Moved again from a handler of its own move: refused, or the handler would move it for
    // ever.
    if (moveDeliveries_ > 0) {
        return E_FAIL;
    }
    const EventHold events(manager_);
    const std::size_t size = index_->Size();
    std::vector<platform::com_ptr<ITask>> held;
    std::vector<ITask*> tasks;
    for (ULONG i = 0; i < count; ++i) {
        if (indices[i] >= size) {
            return E_INVALIDARG;
        }
        ITask* task = PublicTaskAt(indices[i]);
        if (task == nullptr) {
            return E_FAIL;
        }
        held.push_back(platform::com_ptr<ITask>::adopt(task));
        tasks.push_back(task);
    }
    FireMoveEvent(tasks.data(), count,
                  [](ICategoryViewEvent* sink, CCategoryView* view, ITask** list, ULONG n) {
                      sink->TaskMoving(view, list, n, 0);
                  });
    // The listed entries, in the listed order, go before the entry at the target.
    const std::size_t clamped = std::min<std::size_t>(target, size - 1);
    std::vector<TaskIndexEntry> entries = index_->Entries();
    std::vector<bool> moving(size, false);
    std::vector<TaskIndexEntry> run;
    for (ULONG i = 0; i < count; ++i) {
        if (!moving[indices[i]]) {
            moving[indices[i]] = true;
            run.push_back(entries[indices[i]]);
        }
    }
    std::vector<TaskIndexEntry> order;
    order.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        if (i == clamped) {
            order.insert(order.end(), run.begin(), run.end());
        }
        if (!moving[i]) {
            order.push_back(entries[i]);
        }
    }
    bool moved = false;
    for (std::size_t i = 0; i < size; ++i) {
        moved = moved || order[i].task != entries[i].task;
    }
    // An order that comes out unchanged returns S_FALSE without clearing the sort.
    if (!moved) {
        return S_FALSE;
    }
    // A hand-made order replaces any sort. The generation bump drops a sort-and-load in flight.
    // The cleared sort is stored only when there was one to clear.
    index_->Reorder(order);
    const bool wasSorted = !sort_.IsEmpty();
    sort_ = SortProperty();
    ++generation_;
    const HRESULT written = wasSorted ? StoreSortProperty() : S_OK;
    FireMoveEvent(tasks.data(), count,
                  [](ICategoryViewEvent* sink, CCategoryView* view, ITask** list, ULONG n) {
                      sink->TaskMoved(view, list, n, 0);
                  });
    // The list has moved and its handlers know; a cleared order whose row could not be
    // queued still fails the call.
    return FAILED(written) ? written : S_OK;
}

// More than kSortKeyCount keys, or null keys with a nonzero count, is refused. Null keys with a
// zero count clear the sort. An equal property submits nothing, but the sink still hears S_OK
// after the events under way.
STDMETHODIMP CCategoryView::SortTaskAsync(const ULONG* keys, ULONG count, IUnknown* sink,
                                          ULONG cookie) {
    if (count > kSortKeyCount || (keys == nullptr && count != 0)) {
        return E_INVALIDARG;
    }
    if (manager_ == nullptr) {
        return E_FAIL;
    }
    const EventHold hold(manager_);
    std::vector<std::uint32_t> values(keys, keys + count);
    const SortProperty property = SortProperty::Build(values.data(), count);
    if (property == sort_) {
        // Nothing to do: the sink still hears Complete, after the events under way.
        if (sink != nullptr) {
            platform::com_ptr<ISortTaskEvent> events;
            sink->QueryInterface(IID_ISortTaskEvent, events.put_void());
            if (events) {
                manager_->QueueCompletion(
                    manager_->Session(), S_OK,
                    [view = platform::com_ptr<CCategoryView>(this), events, cookie](HRESULT hr) {
                        events->Complete(view.get(), view->IsClosed() ? E_ABORT : hr, cookie);
                    });
            }
        }
        return S_OK;
    }
    const bool wasSorted = !sort_.IsEmpty();
    const SortProperty previous = sort_;
    sort_ = property;
    // The new order is stored before the list is touched. A failed store restores the old property
    // and returns without bumping the generation.
    if (const HRESULT written = StoreSortProperty(); FAILED(written)) {
        // An order whose row cannot be queued is not taken.
        sort_ = previous;
        return written;
    }
    ++generation_;
    if (property.IsEmpty() && wasSorted) {
        // The order the list has now is kept as the hand-made one.
        FireViewEvent([](ICategoryViewEvent* s, CCategoryView* view) { s->TaskSorted(view, 0); });
    }
    platform::com_ptr<ISortTaskEvent> events;
    if (sink != nullptr) {
        sink->QueryInterface(IID_ISortTaskEvent, events.put_void());
    }
    // loaded_ is set so a later EnsureLoaded does not submit a second query. When Submit fails the
    // list is still ordered in memory, which does nothing for a cleared sort.
    loaded_ = true;
    const HRESULT hr = SubmitSortAndLoad(std::move(events), cookie, true);
    if (FAILED(hr) && Reorder()) {
        FireViewEvent([](ICategoryViewEvent* s, CCategoryView* view) { s->TaskSorted(view, 0); });
    }
    return hr;
}

// An unsorted view returns S_FALSE with count 0 and *keys left null. Otherwise the array is the
// caller's to give back through FreeArray.
STDMETHODIMP CCategoryView::GetTaskSortProperty(ULONG** keys, ULONG* count) {
    if (keys == nullptr || *keys != nullptr || count == nullptr) {
        return E_INVALIDARG;
    }
    const std::uint32_t n = sort_.KeyCount();
    *count = 0;
    if (n == 0) {
        return S_FALSE;
    }
    *keys = new (std::nothrow) ULONG[n];
    if (*keys == nullptr) {
        return static_cast<HRESULT>(0x84000013u);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        (*keys)[i] = sort_.Bytes()[i];
    }
    *count = n;
    return S_OK;
}

STDMETHODIMP CCategoryView::FreeArray(ULONG* array) {
    delete[] array;
    return S_OK;
}

// Modes above 4 are refused. Null indices pass kAllPositions. A nonzero result from Select raises
// the selection change.
STDMETHODIMP CCategoryView::SelectTask(ULONG mode, const ULONG* indices, ULONG count) {
    if (mode > 4) {
        return E_INVALIDARG;
    }
    if (manager_ == nullptr) {
        return E_FAIL;
    }
    std::vector<std::uint32_t> positions(indices, indices + (indices != nullptr ? count : 0));
    if (index_->Select(mode, indices != nullptr ? positions.data() : nullptr,
                       indices != nullptr ? count : CTaskIndex::kAllPositions) != 0) {
        manager_->NotifyViewTaskSelectedChanged(this);
    }
    return S_OK;
}

// Positions are returned ascending whatever order Select kept them in. S_FALSE and count 0 mean
// nothing is selected.
STDMETHODIMP CCategoryView::GetTaskSelected(ULONG** indices, ULONG* count) {
    if (indices == nullptr || *indices != nullptr || count == nullptr) {
        return E_INVALIDARG;
    }
    std::vector<std::uint32_t> selected = index_->GetSelected();
    std::sort(selected.begin(), selected.end());
    *count = 0;
    if (selected.empty()) {
        return S_FALSE;
    }
    *indices = new (std::nothrow) ULONG[selected.size()];
    if (*indices == nullptr) {
        return static_cast<HRESULT>(0x84000013u);
    }
    std::copy(selected.begin(), selected.end(), *indices);
    *count = static_cast<ULONG>(selected.size());
    return S_OK;
}

// Setting the current value again is S_OK with no event. Activation loads a stale list.
// ActiveChanged waits behind the events of that load, and it also fires on deactivation.
STDMETHODIMP CCategoryView::SetActive(BOOL active) {
    const bool value = active != FALSE;
    if (manager_ == nullptr) {
        return E_FAIL;
    }
    if (value == active_) {
        return S_OK;
    }
    const EventHold events(manager_);
    active_ = value;
    EnsureLoaded();
    FireViewEvent([](ICategoryViewEvent* sink, CCategoryView* view) { sink->ActiveChanged(view); });
    return S_OK;
}

// The caller receives the reference the filter was created with.
STDMETHODIMP CCategoryView::CreateSubsetFilter(ULONG flags, const wchar_t* pattern,
                                               ICategoryViewSubsetFilter** out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    if (manager_ == nullptr) {
        return E_FAIL;
    }
    platform::com_ptr<CCategoryViewSubsetFilter> made =
        CCategoryViewSubsetFilter::Create(this, flags, pattern);
    if (!made) {
        return E_FAIL;
    }
    *out = made.detach();
    return S_OK;
}

// Counts the tasks whose status is 3, 4 or 5, after a possible load.
STDMETHODIMP CCategoryView::GetActiveTaskCount(ULONG* count) {
    if (count == nullptr) {
        return E_INVALIDARG;
    }
    EnsureLoaded();
    ULONG active = 0;
    for (const auto& [values, task] : tasks_) {
        const ULONG status = task->GetTaskStatus();
        active += (status == 3 || status == 4 || status == 5) ? 1 : 0;
    }
    *count = active;
    return S_OK;
}

STDMETHODIMP CCategoryView::GetSeletedTaskCount(ULONG* count) {
    if (count == nullptr) {
        return E_INVALIDARG;
    }
    *count = static_cast<ULONG>(index_->SelectedCount());
    return S_OK;
}

// Out of range gives kChildIndexNotFound. A nonzero stamp means selected (S_OK) and a zero stamp
// means not selected (S_FALSE).
STDMETHODIMP CCategoryView::IsTaskSelected(ULONG index) {
    const TaskIndexEntry* entry = index_->At(index);
    if (index >= index_->Size() || entry == nullptr) {
        return kChildIndexNotFound;
    }
    return entry->stamp != 0 ? S_OK : S_FALSE;
}

}  // namespace download
