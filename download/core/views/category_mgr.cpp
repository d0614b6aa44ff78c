/*
 * Keeps the category tree and its views for one session of the task database: the root category,
 * the aggregate views in slots 0 to 3 by type, the current view, and tasks waiting for their
 * category in pending_. LoadInitiallyAsync submits a LoadCategoriesBatch to the owner's command
 * hub. Its rows build categories, parents first, and give them views; OnLoadComplete then numbers
 * views that have no id and places the waiting tasks. Task changes flow through NotifyTaskChanged
 * to the aggregate views and to the views of the task's category. Changes reported by views and
 * categories go to a started batch journal, or else are posted as events. Initialize must run
 * before any aggregate view can be made, and Uninitialize ends the session and resets the id
 * counters.
 */
#include "download/core/views/category_mgr.h"

#include <algorithm>
#include <new>

#include "download/core/base/enumerators.h"
#include "download/core/taskdb/command_hub.h"
#include "download/core/taskdb/task_db_secret.h"
#include "download/core/views/batch_operation_journal.h"
#include "download/core/views/category.h"
#include "download/core/views/category_batches.h"
#include "download/core/views/category_filters.h"
#include "platform/com.h"
#include "storage/record_set.h"
#include "storage/row_columns.h"

namespace download {

namespace {

// The load of the Category and CategoryView rows; completes at once when the tree was read
// already.
class LoadCategoriesBatch final : public TypedCategoryBatch {
  public:
    // Captures the manager's session number at construction, so rows and completion that arrive
    // after that session has closed are dropped or reported as E_ABORT.
    LoadCategoriesBatch(CCategoryMgr* manager, platform::com_ptr<ILoadInitiallyEvent> sink,
                        ULONG cookie)
        : TypedCategoryBatch(kLoadCategoriesBatch),
          manager_(manager),
          sink_(std::move(sink)),
          cookie_(cookie),
          session_(manager->Session()) {}

  protected:
    // Routes each result set by its statement id: 47 goes to OnCategoryRows and 48 to OnViewRows.
    // Null sets and other ids are skipped, and every path returns TRUE.
    BOOL DeliverRecordSet(storage::RecordSet* rows) override {
        // A load belongs to its session: once it closes, what was read is not applied.
        if (rows == nullptr || !manager_->IsSessionOpen(session_)) {
            return TRUE;
        }
        if (rows->StatementId() == 47) {
            manager_->OnCategoryRows(*rows, sink_.get(), cookie_);
        } else if (rows->StatementId() == 48) {
            manager_->OnViewRows(*rows, sink_.get(), cookie_);
        }
        return TRUE;
    }
    // Runs for every batch, including one submitted without commands; in that case OnLoadComplete
    // returns at once, because both of its flags are already set.
    void OnComplete(HRESULT hr) override {
        if (!manager_->IsSessionOpen(session_)) {
            // Ended with its session: the caller hears it failed, and nothing of it is applied.
            if (sink_) {
                sink_->Complete(manager_, E_ABORT, cookie_);
            }
            return;
        }
        manager_->OnLoadComplete();
        if (sink_) {
            // After the load's own events; E_ABORT when its session ends before its turn.
            manager_->QueueCompletion(
                session_, hr, [manager = manager_, sink = sink_, cookie = cookie_](HRESULT result) {
                    sink->Complete(manager, result, cookie);
                });
        }
    }

  private:
    // Raw pointer: the batch adds no reference to the manager.
    CCategoryMgr* manager_;
    platform::com_ptr<ILoadInitiallyEvent> sink_;
    ULONG cookie_;
    // Compared through IsSessionOpen on each delivery and at completion.
    std::uint64_t session_;
};

// An id column; a missing or null one reads as no id.
ULONG IdColumn(const storage::ParameterList& row, std::size_t i) {
    // The default -1 converts to 0xFFFFFFFF as a ULONG; callers compare the result with kNoId.
    return static_cast<ULONG>(storage::ColumnInt64(row, i, -1));
}

}  // namespace

CCategoryMgr::CCategoryMgr(ITessaryInternal* owner, EventQueue& events)
    : owner_(owner), events_(events) {}

// The root and each aggregate view are moved out of their members before Teardown or Detach runs,
// so anything reached during those calls finds the slot already empty.
CCategoryMgr::~CCategoryMgr() {
    if (root_) {
        platform::com_ptr<CCategory> root = std::move(root_);
        root->Teardown();
    }
    // Views and categories that callers still hold forget this manager.
    for (auto& view : aggregates_) {
        if (view) {
            platform::com_ptr<CCategoryView> held = std::move(view);
            held->Detach();
        }
    }
    current_ = nullptr;
}

// Only IUnknown and ICategoryMgr are answered, both with the ICategoryMgr pointer; any other id
// clears *object and gives E_NOINTERFACE.
STDMETHODIMP CCategoryMgr::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_ICategoryMgr) {
        *object = static_cast<ICategoryMgr*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// kInitializing is set around the loop because CreateAggregateCategoryView refuses unless
// kInitializing or kInitialized is set. The flag is cleared on both ways out of the loop. The
// first failing type stops the loop and returns its HRESULT, with no root made and kInitialized
// left unset.
HRESULT CCategoryMgr::Initialize() {
    // The aggregate views are made before the manager counts as initialised.
    flags_ |= kInitializing;
    for (ULONG type : aggregateViewTypes_) {
        const HRESULT hr = CreateAggregateCategoryView(type);
        if (FAILED(hr)) {
            flags_ &= ~kInitializing;
            return hr;
        }
    }
    flags_ &= ~kInitializing;
    // The root has id kNoId and no parent; loaded and new top-level categories are attached under
    // it.
    root_ = CCategory::Create(this, kNoId, nullptr);
    if (!root_) {
        return E_OUTOFMEMORY;
    }
    flags_ |= kInitialized;
    // Posted only once the root exists, so a sink that reacts to Initialized can already reach the
    // root.
    PostManagerEvent([this](ICategoryMgrEvent* sink) { sink->Initialized(this); });
    return S_OK;
}

// Posts Uninitializing, then a Destroying/Destroyed pair around EndAggregateView for each set
// slot, tears down the tree and drops the current view and pending tasks. Clearing every flag
// means a later LoadInitiallyAsync asks for the rows again. No delete rows are queued here.
HRESULT CCategoryMgr::Uninitialize() {
    PostManagerEvent([this](ICategoryMgrEvent* sink) { sink->Uninitializing(this); });
    for (ULONG type = 0; type < 4; ++type) {
        if (!aggregates_[type]) {
            continue;
        }
        PostManagerEvent([this, type](ICategoryMgrEvent* sink) {
            sink->AggregateCategoryViewDestroying(this, type);
        });
        EndAggregateView(type);
        PostManagerEvent([this, type](ICategoryMgrEvent* sink) {
            sink->AggregateCategoryViewDestroyed(this, type);
        });
    }
    if (root_) {
        platform::com_ptr<CCategory> root = std::move(root_);
        root->Teardown();
    }
    current_ = nullptr;
    pending_.clear();
    flags_ = 0;
    // The next session numbers from its own file, as a first one does.
    nextCategoryId_ = kNoId;
    nextViewId_ = kNoId;
    PostManagerEvent([this](ICategoryMgrEvent* sink) { sink->Uninitialized(this); });
    return S_OK;
}

// Precondition: aggregates_[type] is set. The slot is emptied first; then Uninitializing and
// Uninitialized fire on the view, and only then is it detached.
void CCategoryMgr::EndAggregateView(ULONG type) {
    platform::com_ptr<CCategoryView> view = std::move(aggregates_[type]);
    view->FireUninitializing();
    view->FireUninitialized();
    view->Detach();
}

// Lifts counter to one past a stored seed. Example: counter 5 and seed 9 give 10; counter 12 and
// seed 9 leave 12. A seed of kNoId only turns an unset counter into 0.
void CCategoryMgr::Seed(ULONG& counter, ULONG seed) {
    if (seed == kNoId) {
        // Nothing stored: ids start at 0.
        if (counter == kNoId) {
            counter = 0;
        }
        return;
    }
    if (counter == kNoId || seed >= counter) {
        counter = seed + 1;
    }
}

// Same rule for one id read from a row: id 7 with an unset counter gives 8. The counter stays
// above every id passed in, so later allocations do not repeat a loaded id. kNoId leaves it alone.
void CCategoryMgr::Reserve(ULONG& counter, ULONG id) {
    if (id == kNoId) {
        return;
    }
    if (counter == kNoId || id >= counter) {
        counter = id + 1;
    }
}

// Hands out ids from 0 up to 0x7FFFFFFE. At 0x7FFFFFFF the counter stops and kNoCategoryIdLeft is
// returned, so an id cast to std::int32_t, as PlaceTask does, stays non-negative.
HRESULT CCategoryMgr::AllocateCategoryId(ULONG& id) {
    if (nextCategoryId_ == kNoId) {
        nextCategoryId_ = 0;
    }
    if (nextCategoryId_ == kNoId || nextCategoryId_ >= 0x7FFFFFFFu) {
        return kNoCategoryIdLeft;
    }
    id = nextCategoryId_++;
    return S_OK;
}

// Until kAllocatesViewIds is set by OnLoadComplete, new views get kNoId. By then OnViewRows has
// reserved the stored view ids, so numbering continues above them.
ULONG CCategoryMgr::TakeViewId() {
    if ((flags_ & kAllocatesViewIds) == 0) {
        return kNoId;
    }
    if (nextViewId_ == kNoId) {
        nextViewId_ = 0;
    }
    return nextViewId_++;
}

HRESULT CCategoryMgr::TakesWrites() const {
    CommandHub* hub = owner_ != nullptr ? owner_->GetCommandHub() : nullptr;
    return hub != nullptr ? hub->TakesWrites() : E_FAIL;
}

// Any success code from the hub, S_FALSE included, is reported as S_OK; failures pass through
// unchanged. Without an owner or hub the batch is dropped and E_FAIL is returned.
HRESULT CCategoryMgr::Submit(std::unique_ptr<TaskDbBatch> batch) {
    CommandHub* hub = owner_ != nullptr ? owner_->GetCommandHub() : nullptr;
    if (hub == nullptr) {
        return E_FAIL;
    }
    const HRESULT hr = hub->Submit(std::move(batch));
    return FAILED(hr) ? hr : S_OK;
}

// Walks the whole tree from the root; the callback keeps the first category with a matching id and
// ignores later ones. Returns null before Initialize has made a root.
CCategory* CCategoryMgr::FindCategoryById(ULONG id) const {
    if (!root_) {
        return nullptr;
    }
    CCategory* found = nullptr;
    root_->Walk([&](CCategory* category) {
        if (found == nullptr && category->Id() == id) {
            found = category;
        }
    });
    return found;
}

platform::com_ptr<IManagedTask> CCategoryMgr::FindTask(std::int64_t taskId) {
    if (owner_ == nullptr) {
        return {};
    }
    return owner_->FindManagedTask(static_cast<std::uint64_t>(taskId));
}

// Visits the set aggregate views first, then, for each category in Walk order, its views of types
// 0 to 3. Callers whose visit may change the tree copy the views first, as PeriodicRefresh does.
void CCategoryMgr::ForEachView(const std::function<void(CCategoryView*)>& visit) {
    for (auto& view : aggregates_) {
        if (view) {
            visit(view.get());
        }
    }
    if (root_) {
        root_->Walk([&](CCategory* category) {
            for (ULONG type = 0; type < 4; ++type) {
                if (CCategoryView* view = category->View(type)) {
                    visit(view);
                }
            }
        });
    }
}

// The event is posted only when the given view really was current.
void CCategoryMgr::ClearCurrentViewIf(CCategoryView* view) {
    if (current_ && current_.get() == view) {
        current_ = nullptr;
        PostManagerEvent(
            [this](ICategoryMgrEvent* sink) { sink->CurrentCategoryViewChanged(this); });
    }
}

// All three firers are tried even after one accepts, because each result is stored before the ||.
// Returns S_OK if any of them took the sink, and kNoSinkListConcerned if none did.
STDMETHODIMP CCategoryMgr::AttachEvent(IUnknown* sink) {
    if (sink == nullptr) {
        return E_INVALIDARG;
    }
    const bool manager = managerFirer_.Attach(sink);
    const bool category = categoryFirer_.Attach(sink);
    const bool view = viewFirer_.Attach(sink);
    return manager || category || view ? S_OK : kNoSinkListConcerned;
}

// Mirrors AttachEvent: S_OK if at least one of the three lists held the sink.
STDMETHODIMP CCategoryMgr::DetachEvent(IUnknown* sink) {
    if (sink == nullptr) {
        return E_INVALIDARG;
    }
    const bool manager = managerFirer_.Detach(sink);
    const bool category = categoryFirer_.Detach(sink);
    const bool view = viewFirer_.Detach(sink);
    return manager || category || view ? S_OK : kNoSinkListConcerned;
}

// The first list is the set of aggregate types Initialize makes. The second is the set of view
// types OnCategoryRows gives each loaded category without a user name. A null pointer is accepted
// only with count 0, which empties that list.
STDMETHODIMP CCategoryMgr::SetNecessaryCategoryViewType(const ULONG* types1, ULONG count1,
                                                        const ULONG* types2, ULONG count2) {
    if ((types1 == nullptr && count1 != 0) || (types2 == nullptr && count2 != 0)) {
        return E_INVALIDARG;
    }
    aggregateViewTypes_.assign(types1, types1 + count1);
    childViewTypes_.assign(types2, types2 + count2);
    return S_OK;
}

// Each list requested comes back as a fresh array tracked in handedOut_ until
// ReleaseNecessaryCategoryViewTypeData frees it. An empty list gives a null array and count 0. Any
// out pointer may be null, but not all four.
STDMETHODIMP CCategoryMgr::GetNecessaryCategoryViewType(ULONG** types1, ULONG* count1,
                                                        ULONG** types2, ULONG* count2) {
    if (types1 == nullptr && count1 == nullptr && types2 == nullptr && count2 == nullptr) {
        return E_INVALIDARG;
    }
    const auto copy = [this](const std::vector<ULONG>& from, ULONG** array, ULONG* count) {
        if (array != nullptr) {
            *array = nullptr;
            if (!from.empty()) {
                *array = new (std::nothrow) ULONG[from.size()];
                if (*array == nullptr) {
                    return false;
                }
                std::copy(from.begin(), from.end(), *array);
                handedOut_.insert(*array);
            }
        }
        if (count != nullptr) {
            *count = static_cast<ULONG>(from.size());
        }
        return true;
    };
    if (!copy(aggregateViewTypes_, types1, count1) || !copy(childViewTypes_, types2, count2)) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

STDMETHODIMP CCategoryMgr::ReleaseNecessaryCategoryViewTypeData(ULONG* types1, ULONG* types2) {
    // Frees only arrays this manager handed out and did not get back yet.
    for (ULONG* array : {types1, types2}) {
        if (array != nullptr && handedOut_.count(array) == 0) {
            return E_INVALIDARG;
        }
    }
    // Both arrays are checked before either is freed, so one unknown pointer frees neither.
    // Passing the same array twice frees it once, because the second erase finds nothing.
    for (ULONG* array : {types1, types2}) {
        if (array != nullptr && handedOut_.erase(array) != 0) {
            delete[] array;
        }
    }
    return S_OK;
}

// The sink is optional and is used only if it answers ILoadInitiallyEvent. When that query fails,
// events stays empty and the load runs without notifications.
STDMETHODIMP CCategoryMgr::LoadInitiallyAsync(IUnknown* sink, ULONG cookie) {
    platform::com_ptr<ILoadInitiallyEvent> events;
    if (sink != nullptr) {
        sink->QueryInterface(IID_ILoadInitiallyEvent, events.put_void());
    }
    auto batch = std::make_unique<LoadCategoriesBatch>(this, std::move(events), cookie);
    // Rows are read again unless the tree is loaded and view ids are already being allocated. With
    // both flags set, the batch carries no command and completes without rows.
    if ((flags_ & (kTreeLoaded | kAllocatesViewIds)) != (kTreeLoaded | kAllocatesViewIds)) {
        // Category rows are requested before view rows. OnViewRows looks up each view's category
        // by id, so a row for a category not yet created would be skipped.
        batch->AddCommand(std::make_unique<Command>(47));
        batch->AddCommand(std::make_unique<Command>(48));
    }
    return Submit(std::move(batch));
}

// Ignored before Initialize. Rows without an id, and rows of categories already in the tree, are
// skipped, so a second delivery adds only new categories. When an id repeats within the set, the
// last row wins.
void CCategoryMgr::OnCategoryRows(const storage::RecordSet& rows, ILoadInitiallyEvent* sink,
                                  ULONG cookie) {
    if (!root_) {
        return;
    }
    struct Row {
        ULONG id, parent, next;
        const storage::ParameterList* values;
    };
    std::map<ULONG, Row> byId;
    for (std::size_t i = 0; i < rows.RowCount(); ++i) {
        const storage::ParameterList* row = rows.GetRow(i);
        if (row == nullptr) {
            continue;
        }
        const ULONG id = IdColumn(*row, 0);
        if (id == kNoId || FindCategoryById(id) != nullptr) {
            continue;
        }
        byId[id] = Row{id, IdColumn(*row, 1), IdColumn(*row, 2), row};
    }
    // Creation order: parents before children; siblings follow their NextId chains (a row
    // no other row points to starts a chain; rows of a broken chain follow in id order).
    std::map<ULONG, std::vector<ULONG>> childrenOf;
    // A parent id missing from the new rows is grouped under kNoId, so the row is ordered at top
    // level. It is still attached below to an existing category if FindCategoryById finds that
    // parent.
    for (auto& [id, row] : byId) {
        const ULONG parent = byId.count(row.parent) != 0 ? row.parent : kNoId;
        childrenOf[parent].push_back(id);
    }
    std::vector<ULONG> order;
    std::set<ULONG> placed;
    std::function<void(ULONG)> visitChildren = [&](ULONG parent) {
        auto it = childrenOf.find(parent);
        if (it == childrenOf.end()) {
            return;
        }
        const std::vector<ULONG>& ids = it->second;
        // Ids that some row of this level names as next. A row whose next is itself is not
        // counted, so it still starts a chain.
        std::set<ULONG> pointedTo;
        for (ULONG id : ids) {
            const ULONG next = byId[id].next;
            if (next != id && byId.count(next) != 0) {
                pointedTo.insert(next);
            }
        }
        std::vector<ULONG> level;
        // Follows next links from start and stops at an id outside the set, one already placed, or
        // one with a different parent. Example: siblings 3 to 5, 5 to 4, and 4 pointing outside
        // the set give the level 3, 5, 4.
        const auto followChain = [&](ULONG start) {
            for (ULONG id = start; byId.count(id) != 0 && placed.count(id) == 0;
                 id = byId[id].next) {
                const ULONG parentOfId = byId.count(byId[id].parent) != 0 ? byId[id].parent : kNoId;
                if (parentOfId != parent) {
                    break;
                }
                placed.insert(id);
                level.push_back(id);
            }
        };
        for (ULONG id : ids) {
            if (pointedTo.count(id) == 0) {
                followChain(id);
            }
        }
        // In a cycle such as 6 to 7 and 7 to 6, neither row starts a chain, so the ids, which come
        // in map order, start it at 6, giving 6, 7.
        for (ULONG id : ids) {
            followChain(id);  // rows only reachable inside a cycle
        }
        // Each category's subtree is ordered right after it, so a parent is created before its
        // children.
        for (ULONG id : level) {
            order.push_back(id);
            visitChildren(id);
        }
    };
    visitChildren(kNoId);

    for (ULONG id : order) {
        const Row& row = byId[id];
        CCategory* parent = FindCategoryById(row.parent);
        // Rows whose parent is kNoId, or whose parent is not found in the tree, go under the root.
        if (parent == nullptr || row.parent == kNoId) {
            parent = root_.get();
        }
        platform::com_ptr<CCategory> category = CCategory::Create(this, id, parent);
        if (!category) {
            continue;
        }
        // Keeps AllocateCategoryId above every loaded id.
        ReserveCategoryId(id);
        const storage::ParameterList& values = *row.values;
        const std::wstring userName = storage::ColumnText(values, 9);
        std::wstring password;
        if (const storage::Variant* stored = storage::ColumnValue(values, 10)) {
            password = ReadSecretText(*stored);
        }
        std::string account;
        if (const storage::Variant* stored = storage::ColumnValue(values, 11)) {
            const std::vector<std::uint8_t> bytes = ReadSecret(*stored);
            account.assign(bytes.begin(), bytes.end());
            // The account bytes are cut at the first NUL. With no NUL, find gives npos and substr
            // keeps the whole string.
            account = account.substr(0, account.find('\0'));
        }
        category->LoadValues(
            storage::ColumnText(values, 4), storage::ColumnText(values, 5),
            storage::ColumnText(values, 6), static_cast<LONG>(storage::ColumnInt64(values, 7)),
            storage::ColumnText(values, 8), userName, std::move(password), std::move(account));
        // Appended as the last child, so siblings take the order computed above.
        parent->AttachChild(category, parent->Children().size());
        // A category with a user name gets only a type-0 view; others get one view for each type
        // in childViewTypes_. All start with kNoId and are numbered by OnViewRows or
        // OnLoadComplete.
        if (!userName.empty()) {
            category->MakeView(0, kNoId);
        } else {
            for (ULONG type : childViewTypes_) {
                category->MakeView(type, kNoId);
            }
        }
        if (sink != nullptr) {
            // Queued rather than called. The lambda holds the sink and the category, so both live
            // until the queued call runs.
            QueueEvent([this, held = platform::com_ptr<ILoadInitiallyEvent>(sink), cookie,
                        category] { held->CategoryLoaded(this, cookie, category.get()); });
        }
    }
}

// Matches each stored view to a slot by type and category, and the stored id overwrites the view's
// id. Category id kNoId means an aggregate slot, and an empty slot skips the row. For a category,
// a missing view of that type is made with the stored id.
void CCategoryMgr::OnViewRows(const storage::RecordSet& rows, ILoadInitiallyEvent* sink,
                              ULONG cookie) {
    for (std::size_t i = 0; i < rows.RowCount(); ++i) {
        const storage::ParameterList* row = rows.GetRow(i);
        if (row == nullptr) {
            continue;
        }
        const ULONG viewId = IdColumn(*row, 0);
        // The -1 default makes a missing type fail the 0 to 3 check, and such a row is dropped
        // before its id is reserved.
        const std::int64_t type = storage::ColumnInt64(*row, 1, -1);
        const ULONG categoryId = IdColumn(*row, 2);
        if (type < 0 || type > 3) {
            continue;
        }
        ReserveViewId(viewId);
        CCategoryView* view = nullptr;
        if (categoryId == kNoId) {
            view = aggregates_[type].get();
        } else if (CCategory* category = FindCategoryById(categoryId)) {
            view = category->View(static_cast<ULONG>(type));
            if (view == nullptr &&
                SUCCEEDED(category->MakeView(static_cast<ULONG>(type), viewId))) {
                view = category->View(static_cast<ULONG>(type));
            }
        }
        if (view == nullptr) {
            continue;
        }
        view->SetId(viewId);
        // Column 6 is read with -1 as the default when the row has no value.
        view->RestoreSortProperty(storage::ColumnInt64(*row, 6, -1));
        if (sink != nullptr) {
            QueueEvent([this, held = platform::com_ptr<ILoadInitiallyEvent>(sink), cookie,
                        shown = platform::com_ptr<CCategoryView>(view)] {
                held->CategoryViewLoaded(this, cookie, shown.get());
            });
        }
    }
}

void CCategoryMgr::OnLoadComplete() {
    if ((flags_ & (kTreeLoaded | kAllocatesViewIds)) == (kTreeLoaded | kAllocatesViewIds)) {
        return;
    }
    // Set before the walk so that TakeViewId hands out ids.
    flags_ |= kAllocatesViewIds;
    // Views without id get one and their row.
    ForEachView([this](CCategoryView* view) {
        if (view->Id() != kNoId) {
            return;
        }
        view->SetId(TakeViewId());
        // Each newly numbered view's row goes in a batch of its own.
        auto batch = std::make_unique<TypedCategoryBatch>(kCreateViewBatch);
        if (SUCCEEDED(AddViewInsert(*batch, static_cast<std::int32_t>(view->Id()),
                                    static_cast<std::int32_t>(view->Type()),
                                    static_cast<std::int32_t>(view->CategoryId()),
                                    view->StoredSortProperty()))) {
            Submit(std::move(batch));
        }
    });
    // Set before the pending tasks are placed, so from here on PlaceLoadedTask places tasks
    // directly.
    flags_ |= kTreeLoaded;
    // Moved out and cleared first, so the loop works on its own list while placement calls into
    // views and OnTaskLeaving edits pending_.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [categoryId, tasks] : pending) {
        for (auto& task : tasks) {
            PlaceTask(task.get(), categoryId);
        }
    }
}

// An unknown category id leaves the task's category unchanged, but the placed change is reported
// anyway.
void CCategoryMgr::PlaceTask(IManagedTask* task, ULONG categoryId) {
    CCategory* category = categoryId == kNoId ? nullptr : FindCategoryById(categoryId);
    if (category != nullptr) {
        task->SetTaskCategory(category, static_cast<std::int32_t>(category->Id()));
    }
    NotifyTaskChanged(task, kChangePlaced);
}

// Three cases. With the tree loaded and a category id, the task goes through PlaceTask. Before the
// tree is loaded, a task with a category id waits in pending_ under that id. A task without a
// category only has the placed change reported.
void CCategoryMgr::PlaceLoadedTask(IManagedTask* task) {
    if (task == nullptr) {
        return;
    }
    const auto categoryId = static_cast<ULONG>(task->GetTaskCategoryId());
    if (IsTreeLoaded()) {
        if (categoryId != kNoId) {
            PlaceTask(task, categoryId);
            return;
        }
    } else if (categoryId != kNoId) {
        // Shown without category until the tree is read.
        pending_[categoryId].push_back(platform::com_ptr<IManagedTask>(task));
        task->SetTaskCategory(nullptr, -1);
        NotifyTaskChanged(task, kChangePlaced);
        return;
    }
    NotifyTaskChanged(task, kChangePlaced);
}

// taskChanged_ runs for every task, even before initialisation or for a background task. Views
// hear of the change only once the manager is initialised and the task is not background. The
// function returns 1 when no view was told and 0 otherwise.
int CCategoryMgr::NotifyTaskChanged(IManagedTask* task, ULONG changeMask) {
    const EventHold events(this);
    if (taskChanged_) {
        taskChanged_(task, changeMask);
    }
    if (!IsInitialized() || task == nullptr || task->IsBackground()) {
        return 1;
    }
    platform::com_ptr<IManagedTask> hold(task);
    const auto categoryId = static_cast<ULONG>(task->GetTaskCategoryId());
    CCategory* category = categoryId == kNoId ? nullptr : FindCategoryById(categoryId);
    for (ULONG type = 0; type < 4; ++type) {
        if (aggregates_[type]) {
            // Each view is held by its own reference during OnTaskChanged, so a view dropped as a
            // result of the change outlives the call.
            platform::com_ptr<CCategoryView> view = aggregates_[type];
            view->OnTaskChanged(task, changeMask);
        }
        if (category != nullptr && category->View(type) != nullptr) {
            platform::com_ptr<CCategoryView> view(category->View(type));
            view->OnTaskChanged(task, changeMask);
        }
    }
    return 0;
}

// Removes the task from each aggregate view and each pending list, then from its category's views.
// The category id is read before SetTaskCategory clears the task's category.
void CCategoryMgr::OnTaskLeaving(IManagedTask* task) {
    if (task == nullptr) {
        return;
    }
    platform::com_ptr<IManagedTask> hold(task);
    for (auto& aggregate : aggregates_) {
        if (aggregate) {
            platform::com_ptr<CCategoryView> view = aggregate;
            view->RemoveTaskInternal(task);
        }
    }
    for (auto& [id, tasks] : pending_) {
        std::erase_if(tasks, [&](const auto& held) { return held.get() == task; });
    }
    const auto categoryId = static_cast<ULONG>(task->GetTaskCategoryId());
    CCategory* category = categoryId == kNoId ? nullptr : FindCategoryById(categoryId);
    if (category != nullptr) {
        task->SetTaskCategory(nullptr, -1);
        for (ULONG type = 0; type < 4; ++type) {
            if (CCategoryView* view = category->View(type)) {
                view->RemoveTaskInternal(task);
            }
        }
    }
}

// Views are copied into held references first, so the loop does not walk the tree while
// EnsureLoaded runs.
void CCategoryMgr::PeriodicRefresh() {
    const EventHold hold(this);
    std::vector<platform::com_ptr<CCategoryView>> views;
    ForEachView([&](CCategoryView* view) { views.emplace_back(view); });
    for (auto& view : views) {
        view->EnsureLoaded();
    }
}

// *out must be null on entry; the root is returned with one reference added.
STDMETHODIMP CCategoryMgr::GetRootCategory(ICategory** out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    if (!root_) {
        return E_FAIL;
    }
    *out = root_.get();
    root_->AddRef();
    return S_OK;
}

// An existing view of the type is kept, and S_OK is returned. The insert row is queued only when
// Create gave the view an id; otherwise OnLoadComplete numbers the view and queues its row later.
STDMETHODIMP CCategoryMgr::CreateAggregateCategoryView(ULONG type) {
    const EventHold hold(this);
    if (type > 3) {
        return E_INVALIDARG;
    }
    // Outside Initialize and Uninitialize no view is made: it would have no manager's life.
    if ((flags_ & (kInitialized | kInitializing)) == 0) {
        return E_FAIL;
    }
    if (aggregates_[type]) {
        return S_OK;
    }
    platform::com_ptr<CCategoryView> view = CCategoryView::Create(this, type, kNoId, nullptr);
    if (!view) {
        return E_OUTOFMEMORY;
    }
    if (view->Id() != kNoId) {
        // The row is queued before anyone hears of the view: a view whose row cannot be
        // queued is not made.
        auto batch = std::make_unique<TypedCategoryBatch>(kCreateViewBatch);
        HRESULT hr = AddViewInsert(*batch, static_cast<std::int32_t>(view->Id()),
                                   static_cast<std::int32_t>(type), -1, view->StoredSortProperty());
        if (SUCCEEDED(hr)) {
            hr = Submit(std::move(batch));
        }
        if (FAILED(hr)) {
            // Detached so the view that was never stored forgets this manager before it is
            // released.
            view->Detach();
            return hr;
        }
    }
    aggregates_[type] = view;
    PostManagerEvent(
        [this, type](ICategoryMgrEvent* sink) { sink->AggregateCategoryViewCreated(this, type); });
    return S_OK;
}

// The delete row is queued first; if that fails, the view stays in its slot and the error is
// returned. After that the slot is emptied, Uninitializing fires, both manager events are posted,
// and Uninitialized fires before Detach.
STDMETHODIMP CCategoryMgr::DestroyAggregateCategoryView(ULONG type) {
    const EventHold hold(this);
    if (type > 3) {
        return E_INVALIDARG;
    }
    if (!aggregates_[type]) {
        return S_OK;
    }
    if (aggregates_[type]->Id() != kNoId) {
        auto batch = std::make_unique<TypedCategoryBatch>(kDestroyViewBatch);
        HRESULT hr = AddViewDelete(*batch, static_cast<std::int32_t>(aggregates_[type]->Id()));
        if (SUCCEEDED(hr)) {
            hr = Submit(std::move(batch));
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
    platform::com_ptr<CCategoryView> view = std::move(aggregates_[type]);
    view->FireUninitializing();
    PostManagerEvent([this, type](ICategoryMgrEvent* sink) {
        sink->AggregateCategoryViewDestroying(this, type);
    });
    PostManagerEvent([this, type](ICategoryMgrEvent* sink) {
        sink->AggregateCategoryViewDestroyed(this, type);
    });
    view->FireUninitialized();
    view->Detach();
    return S_OK;
}

STDMETHODIMP CCategoryMgr::GetAggregateCategoryView(ULONG type, ICategoryView** out) {
    if (out == nullptr || *out != nullptr || type > 3) {
        return E_INVALIDARG;
    }
    if (!aggregates_[type]) {
        return E_FAIL;
    }
    *out = aggregates_[type].get();
    (*out)->AddRef();
    return S_OK;
}

// The list holds the set slots in type order 0 to 3, and may be empty.
STDMETHODIMP CCategoryMgr::EnumAggregateCategoryView(IEnumCategoryView** out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    platform::com_ptr<CEnumCategoryView> list = CEnumCategoryView::Create();
    if (!list) {
        return E_OUTOFMEMORY;
    }
    for (auto& view : aggregates_) {
        if (view) {
            list->Append(static_cast<ICategoryView*>(view.get()));
        }
    }
    *out = list.detach();
    return S_OK;
}

// Depth-first search by name in child order, starting with the root itself. A private category is
// skipped together with its whole subtree.
STDMETHODIMP CCategoryMgr::FindCategory(BSTR name, ICategory** out) {
    if (name == nullptr || out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    if (!root_) {
        return E_FAIL;
    }
    std::function<CCategory*(CCategory*)> search = [&](CCategory* category) -> CCategory* {
        if (category->IsPrivate()) {
            return nullptr;
        }
        if (category->Name() == name) {
            return category;
        }
        for (auto& child : category->Children()) {
            if (CCategory* found = search(child.get())) {
                return found;
            }
        }
        return nullptr;
    };
    CCategory* found = search(root_.get());
    if (found == nullptr) {
        return E_FAIL;
    }
    *out = found;
    found->AddRef();
    return S_OK;
}

STDMETHODIMP CCategoryMgr::SetCurrentCategoryView(ICategoryView* view) {
    if (view == nullptr) {
        if (current_) {
            current_ = nullptr;
            PostManagerEvent(
                [this](ICategoryMgrEvent* sink) { sink->CurrentCategoryViewChanged(this); });
        }
        return S_OK;
    }
    // Only views of this module's own class can be current; any other implementation gives
    // E_NOINTERFACE.
    auto* internal = dynamic_cast<CCategoryView*>(view);
    if (internal == nullptr) {
        return E_NOINTERFACE;
    }
    // Only a view of this manager's live tree may be current: a destroyed view, a view of a
    // destroyed category or of an ended session is refused.
    bool live = false;
    if (internal->Manager() == this) {
        ForEachView([&](CCategoryView* candidate) { live = live || candidate == internal; });
    }
    if (!live) {
        return E_INVALIDARG;
    }
    // Setting the view that is already current posts no event.
    if (current_.get() != internal) {
        current_ = platform::com_ptr<CCategoryView>(internal);
        PostManagerEvent(
            [this](ICategoryMgrEvent* sink) { sink->CurrentCategoryViewChanged(this); });
    }
    return S_OK;
}

// Unlike the other getters, *out need not be null on entry. It is cleared, and S_FALSE is returned
// when no view is current.
STDMETHODIMP CCategoryMgr::GetCurrentCategoryView(ICategoryView** out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    if (!current_) {
        return S_FALSE;
    }
    *out = current_.get();
    (*out)->AddRef();
    return S_OK;
}

STDMETHODIMP CCategoryMgr::GetCategoryFromId(ULONG id, ICategory** out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    CCategory* found = FindCategoryById(id);
    if (found == nullptr) {
        return E_FAIL;
    }
    *out = found;
    found->AddRef();
    return S_OK;
}

STDMETHODIMP CCategoryMgr::GetCategoryViewFromId(ULONG id, ICategoryView** out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    // The id != kNoId test means views still waiting for an id cannot be found.
    CCategoryView* found = nullptr;
    ForEachView([&](CCategoryView* view) {
        if (found == nullptr && id != kNoId && view->Id() == id) {
            found = view;
        }
    });
    if (found == nullptr) {
        return E_FAIL;
    }
    *out = found;
    found->AddRef();
    return S_OK;
}

// Finds the category whose user name equals the owner's current user, creating one under the root
// if none exists, then compares the owner's account password with the category's. An empty account
// password fails, even for a category made by this call.
STDMETHODIMP CCategoryMgr::GetCurrentUserCategory(ICategory** out) {
    const EventHold hold(this);
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    const wchar_t* user = owner_ != nullptr ? owner_->GetCurrentUserName() : nullptr;
    if (user == nullptr || *user == L'\0' || !root_) {
        return E_FAIL;
    }
    CCategory* found = nullptr;
    root_->Walk([&](CCategory* category) {
        if (found == nullptr && category->UserName() == user) {
            found = category;
        }
    });
    const std::string& account = owner_->GetCurrentAccountPassword();
    if (found == nullptr) {
        ULONG id = 0;
        HRESULT hr = AllocateCategoryId(id);
        if (FAILED(hr)) {
            return hr;
        }
        platform::com_ptr<CCategory> made = CCategory::Create(this, id, root_.get());
        if (!made) {
            return E_OUTOFMEMORY;
        }
        // The child is attached and given its type-0 view before the insert row is built, because
        // AddCategoryInsert reads the row at index from root_->ChildRecords(). Any failure drops
        // that untold child again.
        const std::size_t index = root_->Children().size();
        root_->AttachChild(made, index);
        hr = made->MakeView(0, kNoId);
        if (FAILED(hr)) {
            root_->DropUntoldChild(index);
            return hr;
        }
        auto batch = std::make_unique<TypedCategoryBatch>(kCreateCategoryBatch);
        hr = AddCategoryInsert(*batch, -1, root_->ChildRecords(), index);
        if (SUCCEEDED(hr)) {
            hr = Submit(std::move(batch));
        }
        if (FAILED(hr)) {
            // A category whose row cannot be queued is not made.
            root_->DropUntoldChild(index);
            return hr;
        }
        // ChildCreated is posted only after the row is queued, and the name, description, user
        // name and password are set after that.
        PostCategoryEvent([root = root_, made](ICategoryEvent* sink) {
            sink->ChildCreated(root.get(), made.get());
        });
        made->SetName(L"Private");
        made->SetDescription(L"Private space");
        made->SetUserName(user);
        made->SetAccountPassword(account);
        found = made.get();
    }
    if (account.empty() || account != found->AccountPassword()) {
        return E_FAIL;
    }
    *out = found;
    found->AddRef();
    return S_OK;
}

STDMETHODIMP CCategoryMgr::CreateCategoryViewDescription(ICategoryViewDescription** out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    platform::com_ptr<CCategoryViewDescription> made = CCategoryViewDescription::Create(this);
    if (!made) {
        return E_OUTOFMEMORY;
    }
    *out = made.detach();
    return S_OK;
}

// Null when there is no owner or journal, or when the journal has not been started.
BatchOperationJournal* CCategoryMgr::StartedJournal() {
    BatchOperationJournal* journal =
        owner_ != nullptr ? owner_->GetBatchOperationJournal() : nullptr;
    return journal != nullptr && journal->IsStarted() ? journal : nullptr;
}

// While a journal is started, the change goes to it. When it returns 0, or when there is no
// journal, the event is posted at once. HeldArray keeps the tasks referenced until the posted
// event runs.
STDMETHODIMP CCategoryMgr::NotifyViewTaskInserted(ICategoryView* view, ITask** tasks, ULONG count) {
    BatchOperationJournal* journal = StartedJournal();
    if (journal == nullptr ||
        journal->RecordViewChange(view, tasks, count, BatchOperationJournal::kTaskInserted) == 0) {
        PostViewEvent([held = platform::com_ptr<ICategoryView>(view),
                       list = HeldArray<ITask>(tasks, count)](ICategoryViewEvent* sink) {
            // A fresh copy of the pointers is made for each call of the lambda, so a sink cannot
            // alter the held list that later calls read.
            std::vector<ITask*> copy = list.Copy();
            sink->TaskInserted(held.get(), copy.data(), list.Count());
        });
    }
    return S_OK;
}

// Same path as NotifyViewTaskInserted, recorded as kTaskRemoved.
STDMETHODIMP CCategoryMgr::NotifyViewTaskRemoved(ICategoryView* view, ITask** tasks, ULONG count) {
    BatchOperationJournal* journal = StartedJournal();
    if (journal == nullptr ||
        journal->RecordViewChange(view, tasks, count, BatchOperationJournal::kTaskRemoved) == 0) {
        PostViewEvent([held = platform::com_ptr<ICategoryView>(view),
                       list = HeldArray<ITask>(tasks, count)](ICategoryViewEvent* sink) {
            std::vector<ITask*> copy = list.Copy();
            sink->TaskRemoved(held.get(), copy.data(), list.Count());
        });
    }
    return S_OK;
}

// No task list: the journal records only the view and the kind of change.
STDMETHODIMP CCategoryMgr::NotifyViewTaskSelectedChanged(ICategoryView* view) {
    BatchOperationJournal* journal = StartedJournal();
    if (journal == nullptr ||
        journal->Record(view, BatchOperationJournal::kSelectionChanged) == 0) {
        PostViewEvent([held = platform::com_ptr<ICategoryView>(view)](ICategoryViewEvent* sink) {
            sink->TaskSelectedChanged(held.get());
        });
    }
    return S_OK;
}

STDMETHODIMP CCategoryMgr::NotifyViewUserUnreadTaskCountChanged(ICategoryView* view) {
    BatchOperationJournal* journal = StartedJournal();
    if (journal == nullptr ||
        journal->Record(view, BatchOperationJournal::kUnreadCountChanged) == 0) {
        // Fired through viewFirer_ from QueueEvent rather than through PostViewEvent.
        QueueEvent([this, held = platform::com_ptr<ICategoryView>(view)] {
            viewFirer_.FireCategoryViewUserUnreadTaskCountChanged(held.get());
        });
    }
    return S_OK;
}

// Same journal-or-post path as the view notifications, with the category held until the event
// runs.
STDMETHODIMP CCategoryMgr::NotifyCategoryTaskInserted(ICategory* category, ITask** tasks,
                                                      ULONG count) {
    BatchOperationJournal* journal = StartedJournal();
    if (journal == nullptr ||
        journal->RecordCategoryChange(category, tasks, count,
                                      BatchOperationJournal::kTaskInserted) == 0) {
        PostCategoryEvent([held = platform::com_ptr<ICategory>(category),
                           list = HeldArray<ITask>(tasks, count)](ICategoryEvent* sink) {
            std::vector<ITask*> copy = list.Copy();
            sink->TaskInserted(held.get(), copy.data(), list.Count());
        });
    }
    return S_OK;
}

STDMETHODIMP CCategoryMgr::NotifyCategoryTaskRemoved(ICategory* category, ITask** tasks,
                                                     ULONG count) {
    BatchOperationJournal* journal = StartedJournal();
    if (journal == nullptr ||
        journal->RecordCategoryChange(category, tasks, count,
                                      BatchOperationJournal::kTaskRemoved) == 0) {
        PostCategoryEvent([held = platform::com_ptr<ICategory>(category),
                           list = HeldArray<ITask>(tasks, count)](ICategoryEvent* sink) {
            std::vector<ITask*> copy = list.Copy();
            sink->TaskRemoved(held.get(), copy.data(), list.Count());
        });
    }
    return S_OK;
}

}  // namespace download
