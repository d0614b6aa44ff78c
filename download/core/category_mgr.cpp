/*
 * Fans out the category manager's life events and the changes of its views and categories to the
 * attached sinks. Each of the six Notify relays asks StartedJournal for the owner's batch
 * operation journal. When there is none, or when the journal's record call answers 0, the event
 * goes to the sinks at once; any other answer leaves the event with the journal. Attach and detach
 * act on all three sink lists together.
 */
#include "download/core/category_mgr.h"

#include "download/core/batch_operation_journal.h"

namespace download {

// Only IUnknown and ICategoryMgr are answered. No AddRef is made, because AddRef and Release do
// nothing for this object.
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

// The flag is set before Initialized fires, so a sink that reads IsInitialized during the event
// sees true.
HRESULT CCategoryMgr::Initialize() {
    initialized_ = true;
    managerFirer_.Fire([this](ICategoryMgrEvent* sink) { sink->Initialized(this); });
    return S_OK;
}

// Uninitializing fires while the flag is still true and Uninitialized fires after it is cleared,
// so sinks can tell the two phases apart.
HRESULT CCategoryMgr::Uninitialize() {
    managerFirer_.Fire([this](ICategoryMgrEvent* sink) { sink->Uninitializing(this); });
    initialized_ = false;
    managerFirer_.Fire([this](ICategoryMgrEvent* sink) { sink->Uninitialized(this); });
    return S_OK;
}

// Keeps the counter above every stored id. From kNoId with seed 5 it becomes 6. At 8 with seed 5
// it stays 8. At 5 with seed 5 it becomes 6. A kNoId seed only turns a kNoId counter into 0.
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

// The sink is offered to all three lists, and each list keeps it only if it serves that list's
// events. S_OK means at least one list took it.
STDMETHODIMP CCategoryMgr::AttachEvent(IUnknown* sink) {
    if (sink == nullptr) {
        return E_INVALIDARG;
    }
    const bool manager = managerFirer_.Attach(sink);
    const bool category = categoryFirer_.Attach(sink);
    const bool view = viewFirer_.Attach(sink);
    return manager || category || view ? S_OK : kNoSinkListConcerned;
}

STDMETHODIMP CCategoryMgr::DetachEvent(IUnknown* sink) {
    if (sink == nullptr) {
        return E_INVALIDARG;
    }
    const bool manager = managerFirer_.Detach(sink);
    const bool category = categoryFirer_.Detach(sink);
    const bool view = viewFirer_.Detach(sink);
    return manager || category || view ? S_OK : kNoSinkListConcerned;
}

// A journal that exists but is not started counts as no journal, so events are then fired at once.
BatchOperationJournal* CCategoryMgr::StartedJournal() {
    BatchOperationJournal* journal =
        owner_ != nullptr ? owner_->GetBatchOperationJournal() : nullptr;
    return journal != nullptr && journal->IsStarted() ? journal : nullptr;
}

// The same tasks pointer and count are handed to the journal or to the sinks unchanged.
STDMETHODIMP CCategoryMgr::NotifyViewTaskInserted(ICategoryView* view, ITask** tasks, ULONG count) {
    BatchOperationJournal* journal = StartedJournal();
    if (journal == nullptr ||
        journal->RecordViewChange(view, tasks, count, BatchOperationJournal::kTaskInserted) == 0) {
        viewFirer_.Fire([&](ICategoryViewEvent* sink) { sink->TaskInserted(view, tasks, count); });
    }
    return S_OK;
}

STDMETHODIMP CCategoryMgr::NotifyViewTaskRemoved(ICategoryView* view, ITask** tasks, ULONG count) {
    BatchOperationJournal* journal = StartedJournal();
    if (journal == nullptr ||
        journal->RecordViewChange(view, tasks, count, BatchOperationJournal::kTaskRemoved) == 0) {
        viewFirer_.Fire([&](ICategoryViewEvent* sink) { sink->TaskRemoved(view, tasks, count); });
    }
    return S_OK;
}

// Selection and unread-count changes carry no task list, so the journal records only the view and
// the kind of change.
STDMETHODIMP CCategoryMgr::NotifyViewTaskSelectedChanged(ICategoryView* view) {
    BatchOperationJournal* journal = StartedJournal();
    if (journal == nullptr ||
        journal->Record(view, BatchOperationJournal::kSelectionChanged) == 0) {
        viewFirer_.Fire([&](ICategoryViewEvent* sink) { sink->TaskSelectedChanged(view); });
    }
    return S_OK;
}

STDMETHODIMP CCategoryMgr::NotifyViewUserUnreadTaskCountChanged(ICategoryView* view) {
    BatchOperationJournal* journal = StartedJournal();
    if (journal == nullptr ||
        journal->Record(view, BatchOperationJournal::kUnreadCountChanged) == 0) {
        viewFirer_.FireCategoryViewUserUnreadTaskCountChanged(view);
    }
    return S_OK;
}

// Category changes use categoryFirer_ and view changes use viewFirer_, so a sink receives only the
// event kinds its list accepted at attach time.
STDMETHODIMP CCategoryMgr::NotifyCategoryTaskInserted(ICategory* category, ITask** tasks,
                                                      ULONG count) {
    BatchOperationJournal* journal = StartedJournal();
    if (journal == nullptr ||
        journal->RecordCategoryChange(category, tasks, count,
                                      BatchOperationJournal::kTaskInserted) == 0) {
        categoryFirer_.Fire(
            [&](ICategoryEvent* sink) { sink->TaskInserted(category, tasks, count); });
    }
    return S_OK;
}

STDMETHODIMP CCategoryMgr::NotifyCategoryTaskRemoved(ICategory* category, ITask** tasks,
                                                     ULONG count) {
    BatchOperationJournal* journal = StartedJournal();
    if (journal == nullptr ||
        journal->RecordCategoryChange(category, tasks, count,
                                      BatchOperationJournal::kTaskRemoved) == 0) {
        categoryFirer_.Fire(
            [&](ICategoryEvent* sink) { sink->TaskRemoved(category, tasks, count); });
    }
    return S_OK;
}

}  // namespace download
