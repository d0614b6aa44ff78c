/*
 * Filters over category views. A view's filter runs a name search as a batch on the manager and
 * keeps the task ids it returns in a list sorted by id, each paired with the loaded task and its
 * place in the view when found. A description records the manager's session and makes a second
 * kind of filter that keeps tasks sorted by pointer. Two filters of the same view, or of the same
 * description, can be merged by union. Most calls answer E_FAIL once the view is closed or the
 * description's session has moved on.
 */
#include "download/core/views/category_filters.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "download/core/base/enumerators.h"
#include "download/core/taskdb/task_db_builders.h"
#include "download/core/views/category.h"
#include "download/core/views/category_batches.h"
#include "download/core/views/category_mgr.h"
#include "platform/com.h"

namespace download {

namespace {

// The name search of a view filter; its rows become the filter's entries on completion.
class SubsetFilterBatch final : public TypedCategoryBatch {
  public:
    // The session given here is the one current at submit time; both the row delivery and the
    // completion compare it with the manager's current one.
    SubsetFilterBatch(platform::com_ptr<CCategoryViewSubsetFilter> filter,
                      platform::com_ptr<ISubsetFilterEvent> sink, ULONG cookie,
                      std::uint64_t session)
        : TypedCategoryBatch(kSubsetFilterBatch),
          filter_(std::move(filter)),
          sink_(std::move(sink)),
          cookie_(cookie),
          session_(session) {}

  protected:
    BOOL DeliverRecordSet(storage::RecordSet* rows) override {
        // A search belongs to its session and its view: once either ended, what it read is
        // not kept.
        if (rows != nullptr && SessionOpen()) {
            // OnFound merges these ids into the filter's sorted list, so rows from several
            // deliveries add up and no id is stored twice.
            filter_->OnFound(TaskIdsOf(*rows));
        }
        return TRUE;
    }
    void OnComplete(HRESULT hr) override {
        // With no sink there is no one to tell; the rows found so far have already gone to the
        // filter.
        if (!sink_) {
            return;
        }
        // The lambda holds its own references to the filter and the sink, so it can still run from
        // the manager's queue after this batch is gone.
        auto complete = [filter = filter_, sink = sink_, cookie = cookie_](HRESULT result) {
            // A search cut off (its view destroyed or its session ended) did not happen.
            sink->Complete(static_cast<ICategoryViewSubsetFilter*>(filter.get()),
                           filter->View()->IsClosed() ? E_ABORT : result, cookie);
        };
        CCategoryMgr* manager = filter_->View()->Manager();
        // A view with no manager has left the tree, so the sink hears E_ABORT at once instead of
        // through the queue.
        if (manager == nullptr) {
            complete(E_ABORT);
            return;
        }
        // QueueCompletion passes E_ABORT instead of hr if the session has closed by delivery, and
        // also calls with E_ABORT if the event is dropped because the session changed.
        manager->QueueCompletion(session_, hr, std::move(complete));
    }

  private:
    bool SessionOpen() const {
        CCategoryMgr* manager = filter_->View()->Manager();
        return manager != nullptr && manager->IsSessionOpen(session_);
    }

    platform::com_ptr<CCategoryViewSubsetFilter> filter_;
    platform::com_ptr<ISubsetFilterEvent> sink_;
    ULONG cookie_;
    std::uint64_t session_;
};

}  // namespace

// Without a manager the session is 0 and Ended always answers true.
CCategoryViewDescription::CCategoryViewDescription(CCategoryMgr* manager)
    : manager_(manager), session_(manager != nullptr ? manager->Session() : 0) {}

bool CCategoryViewDescription::Ended() const {
    // A new manager session ends every description made before it, so all of its calls then fail.
    return manager_ == nullptr || manager_->Session() != session_;
}

platform::com_ptr<CCategoryViewDescription> CCategoryViewDescription::Create(
    CCategoryMgr* manager) {
    return platform::com_ptr<CCategoryViewDescription>(new (std::nothrow)
                                                           CCategoryViewDescription(manager));
}

STDMETHODIMP CCategoryViewDescription::GetCategoryUserName(BSTR* out) {
    if (Ended()) {
        return E_FAIL;
    }
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = SysAllocStringLen(userName_.c_str(), static_cast<UINT>(userName_.size()));
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CCategoryViewDescription::SetCategoryUserName(const wchar_t* name) {
    if (Ended()) {
        return E_FAIL;
    }
    // A null name clears the stored user name.
    userName_ = name != nullptr ? name : L"";
    return S_OK;
}

STDMETHODIMP CCategoryViewDescription::CreateSubsetFilter(ULONG flags, BSTR pattern,
                                                          ICategoryViewSubsetFilter2** out) {
    if (Ended()) {
        return E_FAIL;
    }
    if (pattern == nullptr || out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    platform::com_ptr<CCategoryViewSubsetFilter2> made =
        CCategoryViewSubsetFilter2::Create(this, flags, flags == 0 ? pattern : nullptr);
    if (!made) {
        return E_FAIL;
    }
    *out = made.detach();
    return S_OK;
}

platform::com_ptr<CCategoryViewSubsetFilter> CCategoryViewSubsetFilter::Create(
    CCategoryView* view, ULONG flags, const wchar_t* pattern) {
    platform::com_ptr<CCategoryViewSubsetFilter> made(new (std::nothrow)
                                                          CCategoryViewSubsetFilter());
    if (made) {
        made->view_ = platform::com_ptr<CCategoryView>(view);
        made->flags_ = flags;
        made->pattern_ = pattern != nullptr ? pattern : L"";
        // A view without a category gives the same value as CCategory::kNoId.
        made->categoryId_ = view->Category() != nullptr ? view->Category()->Id() : 0xFFFFFFFFu;
    }
    return made;
}

STDMETHODIMP CCategoryViewSubsetFilter::GetView(ICategoryView** out) {
    if (view_->IsClosed()) {
        return E_FAIL;
    }
    if (out == nullptr || *out != nullptr) {
        return E_POINTER;
    }
    *out = view_.get();
    (*out)->AddRef();
    return S_OK;
}

STDMETHODIMP CCategoryViewSubsetFilter::FilterAsync(IUnknown* sink, ULONG cookie) {
    CCategoryMgr* manager = view_->Manager();
    if (manager == nullptr || view_->IsClosed()) {
        return E_FAIL;
    }
    platform::com_ptr<ISubsetFilterEvent> events;
    if (sink != nullptr) {
        // If the sink lacks ISubsetFilterEvent, events stays empty and the search still runs, but
        // OnComplete returns without telling anyone.
        sink->QueryInterface(IID_ISubsetFilterEvent, events.put_void());
    }
    auto batch =
        std::make_unique<SubsetFilterBatch>(platform::com_ptr<CCategoryViewSubsetFilter>(this),
                                            std::move(events), cookie, manager->Session());
    const HRESULT hr =
        AddNameSearch(*batch, static_cast<std::int32_t>(categoryId_), pattern_, view_->WhereText());
    return FAILED(hr) ? hr : manager->Submit(std::move(batch));
}

void CCategoryViewSubsetFilter::OnFound(const std::vector<std::int64_t>& taskIds) {
    CCategoryMgr* manager = view_->Manager();
    if (manager == nullptr) {
        return;
    }
    // Ids whose task is not loaded still get an entry, with no task and the default viewIndex.
    for (std::int64_t id : taskIds) {
        Entry entry;
        entry.taskId = id;
        entry.task = manager->FindTask(id);
        if (entry.task) {
            const long position = view_->PositionOf(entry.task.get());
            // A negative position means the task is not in the view, so viewIndex keeps its
            // default.
            if (position >= 0) {
                entry.viewIndex = static_cast<ULONG>(position);
            }
        }
        // The lower_bound on taskId keeps entries_ sorted and unique: with entries 3 and 7, id 5
        // goes between them and a second 7 is skipped.
        const auto at =
            std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const Entry& e, std::int64_t value) { return e.taskId < value; });
        if (at == entries_.end() || at->taskId != id) {
            entries_.insert(at, std::move(entry));
        }
    }
}

STDMETHODIMP CCategoryViewSubsetFilter::GetTaskCount(ULONG* count) {
    if (view_->IsClosed()) {
        return E_FAIL;
    }
    if (count == nullptr) {
        return E_POINTER;
    }
    *count = static_cast<ULONG>(entries_.size());
    return S_OK;
}

STDMETHODIMP CCategoryViewSubsetFilter::GetTaskViewIndex(ULONG index, ULONG* viewIndex) {
    if (view_->IsClosed()) {
        return E_FAIL;
    }
    if (index >= entries_.size()) {
        return E_INVALIDARG;
    }
    if (viewIndex == nullptr) {
        return E_POINTER;
    }
    *viewIndex = entries_[index].viewIndex;
    return S_OK;
}

STDMETHODIMP CCategoryViewSubsetFilter::EnumTask(IEnumTask** out) {
    if (view_->IsClosed()) {
        return E_FAIL;
    }
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    platform::com_ptr<CEnumTask> list = CEnumTask::Create();
    if (!list) {
        return E_OUTOFMEMORY;
    }
    for (auto& entry : entries_) {
        // Entries without a loaded task are skipped, so the enumerator can hold fewer tasks than
        // GetTaskCount reports.
        if (entry.task) {
            list->Append(entry.task.get());
        }
    }
    *out = list.detach();
    return S_OK;
}

STDMETHODIMP CCategoryViewSubsetFilter::UnionSubset(ICategoryViewSubsetFilter* other) {
    if (view_->IsClosed()) {
        return E_FAIL;
    }
    auto* theirs = dynamic_cast<CCategoryViewSubsetFilter*>(other);
    // Only filters of the very same view can merge; any other object, including a Filter2, gets
    // E_INVALIDARG.
    if (theirs == nullptr || theirs->view_.get() != view_.get()) {
        return E_INVALIDARG;
    }
    if (theirs->entries_.empty()) {
        // An empty other filter leaves this one unchanged and answers S_FALSE.
        return S_FALSE;
    }
    std::vector<Entry> merged;
    merged.reserve(entries_.size() + theirs->entries_.size());
    std::size_t a = 0;
    std::size_t b = 0;
    // This is a two-way merge of lists sorted by id, and equal ids keep this filter's entry: [2,5]
    // with [5,9] gives [2,5,9], with the 5 taken from here.
    while (a < entries_.size() || b < theirs->entries_.size()) {
        if (b == theirs->entries_.size() ||
            (a < entries_.size() && entries_[a].taskId < theirs->entries_[b].taskId)) {
            merged.push_back(entries_[a++]);
        } else if (a == entries_.size() || theirs->entries_[b].taskId < entries_[a].taskId) {
            merged.push_back(theirs->entries_[b++]);
        } else {
            merged.push_back(entries_[a++]);
            ++b;
        }
    }
    entries_ = std::move(merged);
    return S_OK;
}

platform::com_ptr<CCategoryViewSubsetFilter2> CCategoryViewSubsetFilter2::Create(
    CCategoryViewDescription* description, ULONG flags, const wchar_t* pattern) {
    platform::com_ptr<CCategoryViewSubsetFilter2> made(new (std::nothrow)
                                                           CCategoryViewSubsetFilter2());
    if (made) {
        // This filter holds a reference to its description, which keeps it alive as long as the
        // filter is.
        made->description_ = platform::com_ptr<CCategoryViewDescription>(description);
        made->flags_ = flags;
        made->pattern_ = pattern != nullptr ? pattern : L"";
    }
    return made;
}

STDMETHODIMP CCategoryViewSubsetFilter2::GetViewDescription(ICategoryViewDescription** out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    if (!description_ || description_->Ended()) {
        return E_FAIL;
    }
    *out = description_.get();
    (*out)->AddRef();
    return S_OK;
}

STDMETHODIMP CCategoryViewSubsetFilter2::GetTaskCount(ULONG* count) {
    if (description_->Ended()) {
        return E_FAIL;
    }
    if (count == nullptr) {
        return E_POINTER;
    }
    *count = static_cast<ULONG>(tasks_.size());
    return S_OK;
}

STDMETHODIMP CCategoryViewSubsetFilter2::EnumTask(IEnumTask** out) {
    if (description_->Ended()) {
        return E_FAIL;
    }
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    // tasks_ is only ever filled by UnionSubset; Create leaves it empty.
    return MakeTaskEnumerator(tasks_, out);
}

STDMETHODIMP CCategoryViewSubsetFilter2::UnionSubset(ICategoryViewSubsetFilter2* other) {
    if (description_->Ended()) {
        return E_FAIL;
    }
    auto* theirs = dynamic_cast<CCategoryViewSubsetFilter2*>(other);
    // Both filters must come from the same description object, not just an equal one.
    if (theirs == nullptr || theirs->description_.get() != description_.get()) {
        return E_INVALIDARG;
    }
    if (theirs->tasks_.empty()) {
        return S_FALSE;
    }
    for (auto& task : theirs->tasks_) {
        // tasks_ stays sorted by pointer address, so lower_bound finds either the insert point or
        // a duplicate: with tasks at A<C, B goes between them and a second C is skipped.
        const auto at =
            std::lower_bound(tasks_.begin(), tasks_.end(), task,
                             [](const auto& x, const auto& y) { return x.get() < y.get(); });
        if (at == tasks_.end() || at->get() != task.get()) {
            tasks_.insert(at, task);
        }
    }
    return S_OK;
}

}  // namespace download
