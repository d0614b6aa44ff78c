// The category manager embedded in the download manager: the tree of download categories
// under a root, the four aggregate views over every public category, the current view, the
// private category of the logged-on account, its three sink lists (the manager's own events,
// and the events of every category and every view), the id counters, and the relays of task
// changes to the views that must show them (through the batch operation journal while one is
// started). The tree is kept in the Category and CategoryView tables, written by command
// batches on the hub and read back by LoadInitiallyAsync. User-interface thread only.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "download/core/base/event_firer.h"
#include "download/core/base/managed_task.h"
#include "download/core/base/tessary_internal.h"
#include "platform/com_ptr.h"

namespace storage {
class RecordSet;
}

namespace download {

class CCategory;
class CCategoryView;
class TaskDbBatch;

class CCategoryMgr final : public ICategoryMgr {
  public:
    // "None" of the id counters.
    static constexpr ULONG kNoId = 0xFFFFFFFFu;
    // Task-change bits of a category move and of a placement.
    static constexpr ULONG kChangeCategory = 0x20000;
    static constexpr ULONG kChangePlaced = 0x40000;

    explicit CCategoryMgr(ITessaryInternal* owner);
    CCategoryMgr(const CCategoryMgr&) = delete;
    CCategoryMgr& operator=(const CCategoryMgr&) = delete;
    ~CCategoryMgr();

    // The owner asked for the hub, the journal and the account (a test may set its own).
    void SetOwner(ITessaryInternal* owner) { owner_ = owner; }
    ITessaryInternal* Owner() const { return owner_; }

    // Makes the aggregate views of the first necessary list and the root, then fires
    // Initialized; a negative result fails the manager's Initialize.
    HRESULT Initialize();
    // Ends the aggregate views and the tree, firing Uninitializing and Uninitialized.
    HRESULT Uninitialize();
    bool IsInitialized() const { return (flags_ & kInitialized) != 0; }

    // Seeds the counters from the largest stored id (kNoId when none), by the manager's rule.
    void SeedNextCategoryId(ULONG seed) { Seed(nextCategoryId_, seed); }
    void SeedNextViewId(ULONG seed) { Seed(nextViewId_, seed); }
    ULONG NextCategoryId() const { return nextCategoryId_; }
    ULONG NextViewId() const { return nextViewId_; }

    // Hooks of the manager and the tasks.
    // A task read from the database: placed in its category, or kept until the tree is read.
    void PlaceLoadedTask(IManagedTask* task);
    // Tells every view that may show the task; 1 for a background task or before Initialize.
    int NotifyTaskChanged(IManagedTask* task, ULONG changeMask);
    // Sees every task change handed to the views (tests).
    void SetTaskChangeObserver(std::function<void(IManagedTask*, ULONG)> observer) {
        taskChanged_ = std::move(observer);
    }
    // A destroyed task leaves every view and its category.
    void OnTaskLeaving(IManagedTask* task);
    // The tick: every active view with a stale list puts it in order again.
    void PeriodicRefresh();
    void Refresh() { PeriodicRefresh(); }

    CCategoryMgrEventFirer& ManagerFirer() { return managerFirer_; }
    CCategoryEventFirer& CategoryFirer() { return categoryFirer_; }
    CCategoryViewEventFirer& ViewFirer() { return viewFirer_; }

    // The one event queue of the download manager. While a hold is open (EventHold, and the
    // download manager's own hold of its tasks' events), every event waits here; the end of
    // the outermost hold fires them in order. Every operation that fires an event and goes on
    // holds one, so a handler finds the operation done and may call anything. One queue, in
    // the order the events came: while the outermost hold's delivery runs, a handler's own
    // calls append their events behind the older ones still waiting and never deliver them
    // themselves. Each event carries the session it was raised in (see EndSession); one whose
    // session has ended by its turn is dropped.
    void HoldEvents(bool hold);
    // Delivers every waiting event now, in order, even from inside a delivery: the close of a
    // session tells its handlers what is left of it before it ends.
    void DeliverHeldEvents();
    // Between two steps of a long operation that the outermost hold alone holds (one hold
    // open, no delivery under way): delivers what waits now, as that hold's end would had the
    // operation ended there, so a long operation keeps no more than a step's events waiting.
    // Does nothing inside another hold or a delivery, whose events keep waiting for their end.
    void DeliverBetweenSteps();
    // Ends the session the waiting events belong to: those still queued are never delivered.
    void EndSession() { ++session_; }
    std::uint64_t Session() const { return session_; }
    // Set while the session's close runs: its loads no longer apply what they read.
    void SetSessionClosing(bool closing) { sessionClosing_ = closing; }
    // True while `session` is the one open and not closing.
    bool IsSessionOpen(std::uint64_t session) const {
        return session == session_ && !sessionClosing_;
    }
    bool HoldingEvents() const { return eventHolds_ > 0; }
    // Fires `event` at the end of the outermost hold, or now when none is open. What it names
    // it holds itself (by value, with a reference).
    void QueueEvent(std::function<void()> event);
    // Tells an asynchronous operation's caller it is done, behind the operation's own events:
    // with `hr` while `session` (the one it was asked in) is open, with E_ABORT once that
    // session is closing or ended, at its turn or when the queue drops the session's events.
    void QueueCompletion(std::uint64_t session, HRESULT hr, std::function<void(HRESULT)> complete);
    // The three sink lists' events through the queue: `call` holds its arguments by value.
    template <class Call>
    void PostManagerEvent(Call call) {
        QueueEvent([this, call = std::move(call)] { managerFirer_.Fire(call); });
    }
    template <class Call>
    void PostCategoryEvent(Call call) {
        QueueEvent([this, call = std::move(call)] { categoryFirer_.Fire(call); });
    }
    template <class Call>
    void PostViewEvent(Call call) {
        QueueEvent([this, call = std::move(call)] { viewFirer_.Fire(call); });
    }

    // What the categories and views ask of the manager.
    // Submits a batch to the owner's hub; E_FAIL without a hub.
    HRESULT Submit(std::unique_ptr<TaskDbBatch> batch);
    // Whether the task file takes a write now: a change that must be stored is refused before
    // anything of it is done (E_FAIL without a hub).
    HRESULT TakesWrites() const;
    // The next free category id (kNoCategoryIdLeft when exhausted).
    HRESULT AllocateCategoryId(ULONG& id);
    void ReserveCategoryId(ULONG id) { Reserve(nextCategoryId_, id); }
    void ReserveViewId(ULONG id) { Reserve(nextViewId_, id); }
    // kNoId unless the manager hands view ids out (after the initial load).
    ULONG TakeViewId();
    const std::vector<ULONG>& ChildViewTypes() const { return childViewTypes_; }
    CCategory* Root() const { return root_.get(); }
    CCategory* FindCategoryById(ULONG id) const;
    // The current view is cleared (with its event) when it is `view`.
    void ClearCurrentViewIf(CCategoryView* view);
    // The task of an id in the owner's task table, or null.
    platform::com_ptr<IManagedTask> FindTask(std::int64_t taskId);
    // Runs `visit` on each aggregate view, then each view of the tree depth first.
    void ForEachView(const std::function<void(CCategoryView*)>& visit);
    // The load command's steps.
    void OnCategoryRows(const storage::RecordSet& rows, ILoadInitiallyEvent* sink, ULONG cookie);
    void OnViewRows(const storage::RecordSet& rows, ILoadInitiallyEvent* sink, ULONG cookie);
    void OnLoadComplete();
    bool IsTreeLoaded() const { return (flags_ & kTreeLoaded) != 0; }

    // IUnknown: the object lives as long as the download manager.
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 0; }
    STDMETHODIMP_(ULONG) Release() override { return 0; }

    STDMETHODIMP AttachEvent(IUnknown* sink) override;
    STDMETHODIMP DetachEvent(IUnknown* sink) override;
    STDMETHODIMP SetNecessaryCategoryViewType(const ULONG* types1, ULONG count1,
                                              const ULONG* types2, ULONG count2) override;
    STDMETHODIMP GetNecessaryCategoryViewType(ULONG** types1, ULONG* count1, ULONG** types2,
                                              ULONG* count2) override;
    STDMETHODIMP ReleaseNecessaryCategoryViewTypeData(ULONG* types1, ULONG* types2) override;
    STDMETHODIMP LoadInitiallyAsync(IUnknown* sink, ULONG cookie) override;
    STDMETHODIMP GetRootCategory(ICategory** out) override;
    STDMETHODIMP CreateAggregateCategoryView(ULONG type) override;
    STDMETHODIMP DestroyAggregateCategoryView(ULONG type) override;
    STDMETHODIMP GetAggregateCategoryView(ULONG type, ICategoryView** out) override;
    STDMETHODIMP EnumAggregateCategoryView(IEnumCategoryView** out) override;
    STDMETHODIMP FindCategory(BSTR name, ICategory** out) override;
    STDMETHODIMP SetCurrentCategoryView(ICategoryView* view) override;
    STDMETHODIMP GetCurrentCategoryView(ICategoryView** out) override;
    STDMETHODIMP GetCategoryFromId(ULONG id, ICategory** out) override;
    STDMETHODIMP GetCategoryViewFromId(ULONG id, ICategoryView** out) override;
    STDMETHODIMP GetCurrentUserCategory(ICategory** out) override;
    STDMETHODIMP CreateCategoryViewDescription(ICategoryViewDescription** out) override;
    STDMETHODIMP NotifyViewTaskInserted(ICategoryView* view, ITask** tasks, ULONG count) override;
    STDMETHODIMP NotifyViewTaskRemoved(ICategoryView* view, ITask** tasks, ULONG count) override;
    STDMETHODIMP NotifyViewTaskSelectedChanged(ICategoryView* view) override;
    STDMETHODIMP NotifyViewUserUnreadTaskCountChanged(ICategoryView* view) override;
    STDMETHODIMP NotifyCategoryTaskInserted(ICategory* category, ITask** tasks,
                                            ULONG count) override;
    STDMETHODIMP NotifyCategoryTaskRemoved(ICategory* category, ITask** tasks,
                                           ULONG count) override;

  private:
    static constexpr ULONG kInitialized = 1;
    // Inside Initialize, before kInitialized is set.
    static constexpr ULONG kInitializing = 0x100;
    static constexpr ULONG kTreeLoaded = 2;
    static constexpr ULONG kAllocatesViewIds = 4;

    static void Seed(ULONG& counter, ULONG seed);
    static void Reserve(ULONG& counter, ULONG id);
    // The owner's journal when it is started; null otherwise.
    BatchOperationJournal* StartedJournal();
    void EndAggregateView(ULONG type);
    void PlaceTask(IManagedTask* task, ULONG categoryId);

    ITessaryInternal* owner_;
    CCategoryMgrEventFirer managerFirer_;
    CCategoryEventFirer categoryFirer_;
    CCategoryViewEventFirer viewFirer_;
    ULONG flags_ = 0;
    std::array<platform::com_ptr<CCategoryView>, 4> aggregates_;
    ULONG nextCategoryId_ = kNoId;
    ULONG nextViewId_ = kNoId;
    platform::com_ptr<CCategory> root_;
    platform::com_ptr<CCategoryView> current_;
    std::vector<ULONG> aggregateViewTypes_{0, 1, 2, 3};
    std::vector<ULONG> childViewTypes_{2};
    // Arrays handed out by GetNecessaryCategoryViewType and not given back yet.
    std::set<ULONG*> handedOut_;
    std::map<ULONG, std::vector<platform::com_ptr<IManagedTask>>> pending_;
    std::function<void(IManagedTask*, ULONG)> taskChanged_;
    int eventHolds_ = 0;
    bool delivering_ = false;
    std::uint64_t session_ = 0;
    bool sessionClosing_ = false;
    struct HeldEvent {
        std::uint64_t session;
        std::function<void()> fire;
        // Run in place of `fire` when the session ended before its turn (may be empty).
        std::function<void()> dropped;
    };
    std::deque<HeldEvent> heldEvents_;
};

// Holds every event of the manager (its own, the categories', the views' and the tasks') for
// the length of an operation: the handlers run once it is done, in the order the events came.
class EventHold {
  public:
    explicit EventHold(CCategoryMgr* manager) : manager_(manager) {
        if (manager_ != nullptr) {
            manager_->HoldEvents(true);
        }
    }
    ~EventHold() {
        if (manager_ != nullptr) {
            manager_->HoldEvents(false);
        }
    }
    EventHold(const EventHold&) = delete;
    EventHold& operator=(const EventHold&) = delete;

  private:
    CCategoryMgr* manager_;
};

// An array argument of a held event: its objects are held until the event is delivered.
template <class T>
class HeldArray {
  public:
    HeldArray(T* const* items, ULONG count) {
        for (ULONG i = 0; items != nullptr && i < count; ++i) {
            held_.emplace_back(items[i]);
            raw_.push_back(items[i]);
        }
    }
    // Each delivery gets its own copy (the sink interfaces take the array as not const).
    std::vector<T*> Copy() const { return raw_; }
    ULONG Count() const { return static_cast<ULONG>(raw_.size()); }

  private:
    std::vector<platform::com_ptr<T>> held_;
    std::vector<T*> raw_;
};

}  // namespace download
