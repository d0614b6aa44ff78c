// The category manager embedded in the download manager: its three sink lists (the manager's
// own events, and the events of every category and every view), its life events, the id
// counters that the manager's Initialize seeds, and the relays of task insertions,
// removals, selection and unread-count changes, which go through the batch operation
// journal while one is started. The category tree and its views are not kept yet: the hooks
// that the manager and the tasks call do nothing, and the other slots answer E_NOTIMPL.
// User-interface thread only.
#pragma once

#include <cstdint>
#include <functional>

#include "download/core/event_firer.h"
#include "download/core/managed_task.h"
#include "download/core/tessary_internal.h"

namespace download {

class CCategoryMgr final : public ICategoryMgr {
  public:
    // "None" of the id counters.
    static constexpr ULONG kNoId = 0xFFFFFFFFu;

    explicit CCategoryMgr(ITessaryInternal* owner) : owner_(owner) {}
    CCategoryMgr(const CCategoryMgr&) = delete;
    CCategoryMgr& operator=(const CCategoryMgr&) = delete;
    ~CCategoryMgr() = default;

    // The owner asked for the hub, the journal and the account (a test may set its own).
    void SetOwner(ITessaryInternal* owner) { owner_ = owner; }
    ITessaryInternal* Owner() const { return owner_; }

    // Fires Initialized; a negative result fails the manager's Initialize.
    HRESULT Initialize();
    // Fires Uninitializing, then Uninitialized.
    HRESULT Uninitialize();
    bool IsInitialized() const { return initialized_; }

    // Seeds the counters from the largest stored id (kNoId when none), by the manager's rule.
    void SeedNextCategoryId(ULONG seed) { Seed(nextCategoryId_, seed); }
    void SeedNextViewId(ULONG seed) { Seed(nextViewId_, seed); }
    ULONG NextCategoryId() const { return nextCategoryId_; }
    ULONG NextViewId() const { return nextViewId_; }

    // Hooks of the manager and the tasks.
    void PlaceLoadedTask(IManagedTask* /*task*/) {}
    int NotifyTaskChanged(IManagedTask* task, ULONG changeMask) {
        if (taskChanged_) {
            taskChanged_(task, changeMask);
        }
        return 1;
    }
    // Sees every task change handed to the views (tests).
    void SetTaskChangeObserver(std::function<void(IManagedTask*, ULONG)> observer) {
        taskChanged_ = std::move(observer);
    }
    void OnTaskLeaving(IManagedTask* /*task*/) {}
    void PeriodicRefresh() {}
    void Refresh() {}

    CCategoryMgrEventFirer& ManagerFirer() { return managerFirer_; }
    CCategoryEventFirer& CategoryFirer() { return categoryFirer_; }
    CCategoryViewEventFirer& ViewFirer() { return viewFirer_; }

    // IUnknown: the object lives as long as the download manager.
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override { return 0; }
    STDMETHODIMP_(ULONG) Release() override { return 0; }

    STDMETHODIMP AttachEvent(IUnknown* sink) override;
    STDMETHODIMP DetachEvent(IUnknown* sink) override;
    STDMETHODIMP SetNecessaryCategoryViewType(const ULONG*, ULONG, const ULONG*, ULONG) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP GetNecessaryCategoryViewType(ULONG**, ULONG*, ULONG**, ULONG*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP ReleaseNecessaryCategoryViewTypeData(ULONG*, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP LoadInitiallyAsync(IUnknown*, ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetRootCategory(ICategory**) override { return E_NOTIMPL; }
    STDMETHODIMP CreateAggregateCategoryView(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP DestroyAggregateCategoryView(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetAggregateCategoryView(ULONG, ICategoryView**) override { return E_NOTIMPL; }
    STDMETHODIMP EnumAggregateCategoryView(IEnumCategoryView**) override { return E_NOTIMPL; }
    STDMETHODIMP FindCategory(BSTR, ICategory**) override { return E_NOTIMPL; }
    STDMETHODIMP SetCurrentCategoryView(ICategoryView*) override { return E_NOTIMPL; }
    STDMETHODIMP GetCurrentCategoryView(ICategoryView**) override { return E_NOTIMPL; }
    STDMETHODIMP GetCategoryFromId(ULONG, ICategory**) override { return E_NOTIMPL; }
    STDMETHODIMP GetCategoryViewFromId(ULONG, ICategoryView**) override { return E_NOTIMPL; }
    STDMETHODIMP GetCurrentUserCategory(ICategory**) override { return E_NOTIMPL; }
    STDMETHODIMP CreateCategoryViewDescription(ICategoryViewDescription**) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP NotifyViewTaskInserted(ICategoryView* view, ITask** tasks, ULONG count) override;
    STDMETHODIMP NotifyViewTaskRemoved(ICategoryView* view, ITask** tasks, ULONG count) override;
    STDMETHODIMP NotifyViewTaskSelectedChanged(ICategoryView* view) override;
    STDMETHODIMP NotifyViewUserUnreadTaskCountChanged(ICategoryView* view) override;
    STDMETHODIMP NotifyCategoryTaskInserted(ICategory* category, ITask** tasks,
                                            ULONG count) override;
    STDMETHODIMP NotifyCategoryTaskRemoved(ICategory* category, ITask** tasks,
                                           ULONG count) override;

  private:
    static void Seed(ULONG& counter, ULONG seed);
    // The owner's journal when it is started; null otherwise.
    BatchOperationJournal* StartedJournal();

    ITessaryInternal* owner_;
    CCategoryMgrEventFirer managerFirer_;
    CCategoryEventFirer categoryFirer_;
    CCategoryViewEventFirer viewFirer_;
    bool initialized_ = false;
    ULONG nextCategoryId_ = kNoId;
    ULONG nextViewId_ = kNoId;
    std::function<void(IManagedTask*, ULONG)> taskChanged_;
};

}  // namespace download
