/*
 * Gathers a batch of task insertions and removals per view or category, plus the views whose
 * selection or unread count changed, while keeping a reference to every object named. Start resets
 * the journal, and each Record call appends to it and then passes through Touch, which closes the
 * batch and opens another once more than kFlushAfterMs went by since the last recorded change. End
 * takes the whole state out and commits the storage transaction begun by the first task change. It
 * then posts the events through the category manager under one EventHold.
 */
#include "download/core/views/batch_operation_journal.h"

#include <algorithm>

#include "download/core/views/category_mgr.h"
#include "platform/win32.h"

namespace download {

// Ticks default to GetTickCount, in milliseconds, and SetTickSource replaces the source.
BatchOperationJournal::BatchOperationJournal() : ticks_([] { return GetTickCount(); }) {}

// A journal still open at destruction delivers its events, through End with its default of
// delivery.
BatchOperationJournal::~BatchOperationJournal() {
    if (active_) {
        End();
    }
}

int BatchOperationJournal::Start() {
    if (active_) {
        return 1;
    }
    active_ = true;
    // The idle clock starts here, so the gap before the first change is measured from Start.
    lastActivity_ = ticks_();
    mask_ = 0;
    changes_.clear();
    selectionChanges_.clear();
    unreadChanges_.clear();
    held_.clear();
    return 0;
}

void BatchOperationJournal::Hold(IUnknown* object) {
    if (object != nullptr) {
        held_.emplace_back(object);
    }
}

void BatchOperationJournal::PrepareTransaction() {
    // A recorded task change means the first one already prepared the transaction, because
    // AddChange sets the kind bit only after calling here; later changes of the batch skip the
    // work.
    if ((mask_ & (kTaskInserted | kTaskRemoved)) != 0) {
        return;
    }
    // The transaction is made once, on first need, and kept across batches. A later batch only
    // begins it again when IsBegun does not report S_OK.
    if (!transaction_ && makeTransaction_) {
        makeTransaction_(transaction_.put());
    }
    if (transaction_ && transaction_->IsBegun() != S_OK) {
        transaction_->Begin();
    }
}

void BatchOperationJournal::Touch() {
    const DWORD now = ticks_();
    // DWORD subtraction keeps the gap right across the counter's wrap: last 0xFFFFFF00 and now
    // 0x100 give 0x200, or 512 ms. With last 10000 and now 16000 the gap of 6000 exceeds 5000, so
    // the batch, including the change just recorded, is delivered and a fresh one starts.
    if (now - lastActivity_ > kFlushAfterMs) {
        End();
        Start();
    } else {
        lastActivity_ = now;
    }
}

void BatchOperationJournal::AddChange(ICategoryView* view, ICategory* category, ITask** entries,
                                      ULONG count, ULONG kind) {
    PrepareTransaction();
    // Joined to the object's last change when that is of the same kind; otherwise a new change
    // keeps the object's insertions and removals in the order they happened.
    auto last = std::find_if(changes_.rbegin(), changes_.rend(), [&](const TaskChange& change) {
        return change.view == view && change.category == category;
    });
    // Example: view A inserts t1, view B inserts t2, then A inserts t3. The search finds A's
    // insertion and t3 joins it, giving [A +{t1,t3}, B +{t2}]. A then removing t1 adds a third
    // change, A -{t1}.
    if (last == changes_.rend() || last->kind != kind) {
        changes_.push_back(TaskChange{view, category, kind, {}});
        // push_back may have reallocated, so the iterator is taken afresh; rbegin is the change
        // just added.
        last = changes_.rbegin();
    }
    auto& list = last->tasks;
    // A null entries array still records the change, with no tasks, and sets its kind bit.
    if (entries != nullptr) {
        list.insert(list.end(), entries, entries + count);
    }
    Hold(view);
    Hold(category);
    for (ULONG i = 0; entries != nullptr && i < count; ++i) {
        Hold(entries[i]);
    }
    mask_ |= kind;
    Touch();
}

int BatchOperationJournal::RecordViewChange(ICategoryView* key, ITask** entries, ULONG count,
                                            ULONG kind) {
    if (!active_ || (kind != kTaskInserted && kind != kTaskRemoved)) {
        return 0;
    }
    AddChange(key, nullptr, entries, count, kind);
    return 1;
}

int BatchOperationJournal::RecordCategoryChange(ICategory* key, ITask** entries, ULONG count,
                                                ULONG kind) {
    if (!active_ || (kind != kTaskInserted && kind != kTaskRemoved)) {
        return 0;
    }
    AddChange(nullptr, key, entries, count, kind);
    return 1;
}

int BatchOperationJournal::Record(ICategoryView* key, ULONG kind) {
    if (!active_ || mask_ == 0 || (kind != kSelectionChanged && kind != kUnreadCountChanged)) {
        return 0;
    }
    mask_ |= kind;
    auto& list = kind == kSelectionChanged ? selectionChanges_ : unreadChanges_;
    // A view enters each list at most once, however often it is reported, and is held once.
    if (std::find(list.begin(), list.end(), key) == list.end()) {
        list.push_back(key);
        Hold(key);
    }
    Touch();
    return 1;
}

HRESULT BatchOperationJournal::End(bool deliver) {
    // A batch that recorded nothing just closes. Without a category manager the journal stays open
    // with all its records, so an End after SetCategoryMgr can still deliver them.
    if (!active_ || mask_ == 0) {
        active_ = false;
        return S_FALSE;
    }
    if (categoryMgr_ == nullptr) {
        return E_FAIL;
    }
    // The state is taken out and active_ cleared before Commit and any posting. A Start reached
    // from them therefore opens a new, empty batch instead of adding to this one.
    const ULONG mask = mask_;
    const std::vector<TaskChange> changes = std::move(changes_);
    changes_.clear();
    const std::vector<ICategoryView*> selectionChanges = selectionChanges_;
    const std::vector<ICategoryView*> unreadChanges = unreadChanges_;
    // What the events name lives until the last of them is delivered, whatever a sink drops.
    const Holds held = std::move(held_);
    held_.clear();
    active_ = false;

    // Only a task change began the transaction, through PrepareTransaction, so only then is there
    // work to commit.
    if ((mask & (kTaskInserted | kTaskRemoved)) != 0 && transaction_) {
        transaction_->Commit();
    }
    if (!deliver) {
        return S_OK;
    }
    // Every event of the batch is queued first: the handlers run once the batch is ended,
    // each event holding what it names.
    CCategoryMgr* manager = categoryMgr_;
    const EventHold hold(manager);
    // Each recorded change becomes one event, in recorded order. A change with a view key goes to
    // view sinks and one with a category key to category sinks, and each closure holds its key
    // through a com_ptr.
    for (const TaskChange& change : changes) {
        const bool inserted = change.kind == kTaskInserted;
        HeldArray<ITask> list(change.tasks.data(), static_cast<ULONG>(change.tasks.size()));
        if (change.view != nullptr) {
            manager->PostViewEvent([inserted, key = platform::com_ptr<ICategoryView>(change.view),
                                    list](ICategoryViewEvent* sink) {
                std::vector<ITask*> tasks = list.Copy();
                inserted ? sink->TaskInserted(key.get(), tasks.data(), list.Count())
                         : sink->TaskRemoved(key.get(), tasks.data(), list.Count());
            });
        } else {
            manager->PostCategoryEvent([inserted,
                                        key = platform::com_ptr<ICategory>(change.category),
                                        list](ICategoryEvent* sink) {
                std::vector<ITask*> tasks = list.Copy();
                inserted ? sink->TaskInserted(key.get(), tasks.data(), list.Count())
                         : sink->TaskRemoved(key.get(), tasks.data(), list.Count());
            });
        }
    }
    // Selection events follow all task events, one per view in first-reported order. Unread-count
    // events come last and go through QueueEvent straight to the manager's view firer.
    if ((mask & kSelectionChanged) != 0) {
        for (ICategoryView* key : selectionChanges) {
            manager->PostViewEvent(
                [held = platform::com_ptr<ICategoryView>(key)](ICategoryViewEvent* sink) {
                    sink->TaskSelectedChanged(held.get());
                });
        }
    }
    if ((mask & kUnreadCountChanged) != 0) {
        for (ICategoryView* key : unreadChanges) {
            manager->QueueEvent([manager, held = platform::com_ptr<ICategoryView>(key)] {
                manager->ViewFirer().FireCategoryViewUserUnreadTaskCountChanged(held.get());
            });
        }
    }
    return S_OK;
}

}  // namespace download
