/*
 * Keeps one node of a tree of download categories as a COM object: its parent pointer, its ordered
 * children, up to four views indexed by type 0 to 3, and its stored text fields. Each change that
 * touches storage builds a batch and submits it to the category manager. When creating children,
 * reordering them, making views or setting fields, the in-memory change is either not made or put
 * back if its batch cannot be queued, and events are then posted through the manager. Deleting a
 * child and asking whether stored tasks remain submit an AwaitedBatch and block on its outcome.
 * Detach and Teardown cut a node from the manager, after which calls that need it return E_FAIL
 * and events are dropped.
 */
#include "download/core/views/category.h"

#include <algorithm>
#include <new>
#include <utility>

#include "download/core/base/enumerators.h"
#include "download/core/taskdb/awaited_batch.h"
#include "download/core/views/category_batches.h"
#include "download/core/views/category_mgr.h"
#include "platform/com.h"

namespace download {

namespace {

// Null maps to -1, the value used here for a missing neighbour and for the root's tasks.
std::int32_t RowIdOf(const CCategory* category) {
    return category != nullptr ? static_cast<std::int32_t>(category->Id()) : -1;
}

// Out of range gives -1, so the first and last child have -1 on their open side: with three
// children, i = -1 and i = 3 both yield -1.
std::int32_t SiblingId(const std::deque<platform::com_ptr<CCategory>>& list, std::ptrdiff_t i) {
    if (i < 0 || static_cast<std::size_t>(i) >= list.size()) {
        return -1;
    }
    return RowIdOf(list[static_cast<std::size_t>(i)].get());
}

}  // namespace

// After Detach manager_ is null, and the event is dropped without any call.
template <class Call>
void CCategory::FireCategoryEvent(Call call) {
    if (manager_ != nullptr) {
        manager_->PostCategoryEvent(std::move(call));
    }
}

// Uses nothrow new, so an allocation failure gives an empty com_ptr that callers check.
platform::com_ptr<CCategory> CCategory::Create(CCategoryMgr* manager, ULONG id, CCategory* parent) {
    return platform::com_ptr<CCategory>(new (std::nothrow) CCategory(manager, id, parent));
}

CCategory::~CCategory() {
    // Whatever still points here forgets this category.
    for (auto& child : children_) {
        // A child already attached under another parent keeps it; only back pointers to this node
        // are cleared.
        if (child->parent_ == this) {
            child->parent_ = nullptr;
        }
    }
    for (auto& view : views_) {
        if (view) {
            view->Detach();
        }
    }
}

// Each child gets Uninitializing before its own subtree is torn down and Uninitialized after, so
// the events nest depth first. The children list is moved out first, so it is already empty while
// the subtree ends. The views then fire their own pair and are detached, and Detach finally drops
// the manager.
void CCategory::Teardown() {
    if (manager_ == nullptr) {
        return;
    }
    // The events are delivered once the whole subtree has ended.
    const EventHold hold(manager_);
    std::deque<platform::com_ptr<CCategory>> children = std::move(children_);
    children_.clear();
    for (auto& child : children) {
        FireCategoryEvent([child](ICategoryEvent* sink) { sink->Uninitializing(child.get()); });
        child->Teardown();
        FireCategoryEvent([child](ICategoryEvent* sink) { sink->Uninitialized(child.get()); });
    }
    for (auto& view : views_) {
        if (view) {
            platform::com_ptr<CCategoryView> held = std::move(view);
            held->FireUninitializing();
            held->FireUninitialized();
            held->Detach();
        }
    }
    Detach();
}

// Views are moved out of their slots, so views_ ends with every slot empty. With parent_ and
// manager_ null, calls that need the manager return E_FAIL.
void CCategory::Detach() {
    for (auto& view : views_) {
        if (view) {
            platform::com_ptr<CCategoryView> held = std::move(view);
            held->Detach();
        }
    }
    parent_ = nullptr;
    manager_ = nullptr;
}

STDMETHODIMP CCategory::GetId(ULONG* id) {
    if (id == nullptr) {
        return E_INVALIDARG;
    }
    *id = id_;
    return S_OK;
}

STDMETHODIMP CCategory::GetParent(ICategory** out) {
    // *out must arrive null. The root, or a detached node, has no parent and gets E_FAIL.
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    if (parent_ == nullptr) {
        return E_FAIL;
    }
    *out = parent_;
    parent_->AddRef();
    return S_OK;
}

STDMETHODIMP CCategory::GetIndex(ULONG* index) {
    if (index == nullptr) {
        return E_INVALIDARG;
    }
    if (IsDetached()) {
        return E_FAIL;
    }
    // The root is index 0. A parent whose list does not contain this node gives 0xFFFFFFFF with
    // S_OK.
    if (parent_ == nullptr) {
        *index = 0;
        return S_OK;
    }
    const auto& siblings = parent_->children_;
    for (std::size_t i = 0; i < siblings.size(); ++i) {
        if (siblings[i].get() == this) {
            *index = static_cast<ULONG>(i);
            return S_OK;
        }
    }
    *index = 0xFFFFFFFFu;
    return S_OK;
}

// Makes one record per child, in child order. A view slot is filled only for a view with a stored
// id; the others keep their default values.
std::vector<CategoryChild> CCategory::ChildRecords() const {
    std::vector<CategoryChild> records;
    records.reserve(children_.size());
    for (const auto& child : children_) {
        CategoryChild record;
        record.categoryId = RowIdOf(child.get());
        for (ULONG type = 0; type < 4; ++type) {
            if (CCategoryView* view = child->View(type); view != nullptr && view->Id() != kNoId) {
                record.views[type] =
                    CategoryView{static_cast<std::int32_t>(view->Id()), view->StoredSortProperty()};
            }
        }
        records.push_back(record);
    }
    return records;
}

void CCategory::AttachChild(const platform::com_ptr<CCategory>& child, std::size_t index) {
    child->parent_ = this;
    // An index past the end appends: with two children, index 7 inserts at 2.
    index = std::min(index, children_.size());
    children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(index), child);
}

HRESULT CCategory::MakeView(ULONG type, ULONG id) {
    if (type > 3) {
        return E_INVALIDARG;
    }
    // An existing view is kept and S_FALSE returned, so a second MakeView of one type makes
    // nothing.
    if (views_[type]) {
        return S_FALSE;
    }
    platform::com_ptr<CCategoryView> view = CCategoryView::Create(manager_, type, id, this);
    if (!view) {
        return E_OUTOFMEMORY;
    }
    views_[type] = view;
    return S_OK;
}

void CCategory::LoadValues(std::wstring name, std::wstring description, std::wstring defaultPath,
                           LONG iconIndex, std::wstring iconPath, std::wstring userName,
                           std::wstring password, std::string accountPassword) {
    name_ = std::move(name);
    description_ = std::move(description);
    defaultPath_ = std::move(defaultPath);
    iconIndex_ = iconIndex;
    iconPath_ = std::move(iconPath);
    userName_ = std::move(userName);
    password_ = std::move(password);
    accountPassword_ = std::move(accountPassword);
}

// The steps run in order: the id is allocated, the views of ChildViewTypes are made, the child is
// attached and its row queued. A failed view tears down the still unattached child, and a failed
// queue detaches it again, so no event is posted for a child that does not stay.
STDMETHODIMP CCategory::CreateChild(ULONG index, ICategory** out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    if (manager_ == nullptr || destroying_) {
        return E_FAIL;
    }
    const EventHold hold(manager_);
    ULONG id = 0;
    HRESULT hr = manager_->AllocateCategoryId(id);
    if (FAILED(hr)) {
        return hr;
    }
    platform::com_ptr<CCategory> child = Create(manager_, id, this);
    if (!child) {
        return E_OUTOFMEMORY;
    }
    const std::vector<ULONG> types = manager_->ChildViewTypes();
    for (ULONG type : types) {
        hr = child->MakeView(type, kNoId);
        if (FAILED(hr)) {
            child->Teardown();
            return hr;
        }
    }
    const std::size_t position = index >= children_.size() ? children_.size() : index;
    AttachChild(child, position);
    // The row is queued before anyone hears of the child: a child whose row cannot be
    // queued is not made.
    auto batch = std::make_unique<TypedCategoryBatch>(kCreateCategoryBatch);
    // ChildRecords is taken after AttachChild, so the records already include the new child at
    // position.
    hr = AddCategoryInsert(*batch, RowId(), ChildRecords(), position);
    if (SUCCEEDED(hr)) {
        hr = manager_->Submit(std::move(batch));
    }
    if (FAILED(hr)) {
        children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(position));
        child->Detach();
        return hr;
    }
    // Initialized is posted before ChildCreated, and both wait behind the hold.
    FireCategoryEvent([child](ICategoryEvent* sink) { sink->Initialized(child.get()); });
    FireCategoryEvent([self = platform::com_ptr<CCategory>(this), child](ICategoryEvent* sink) {
        sink->ChildCreated(self.get(), child.get());
    });
    *out = child.get();
    child->AddRef();
    return S_OK;
}

STDMETHODIMP CCategory::DestroyChild(ULONG index) {
    if (manager_ == nullptr) {
        return E_FAIL;
    }
    // kNoSuchChild comes first, then kChildNotEmpty for subchildren or live tasks, then the
    // store's answer. Only after all three does the tree change.
    if (index >= children_.size()) {
        return kNoSuchChild;
    }
    platform::com_ptr<CCategory> child = children_[index];
    // A task of the category that none of its views shows (their filters leave it out) keeps
    // it too: destroyed, the task would come back in no category.
    if (!child->children_.empty() || child->HasLiveTask(FALSE)) {
        return kChildNotEmpty;
    }
    // So does a task only the store holds (stored in an earlier session and not loaded yet,
    // imported into it, or written by a batch still queued): the rows go first, deleted only
    // while no task row names the child, and nothing else happens when they stay. Nothing runs
    // between the store's answer and the tree's change: the events are held until both are done.
    if (const HRESULT deleted = DeleteChildRows(index); deleted != S_OK) {
        return deleted;
    }
    const EventHold hold(manager_);
    const platform::com_ptr<CCategory> self(this);
    // From here CreateChild, InsertChild, CreateView and InsertTask on the child return E_FAIL,
    // and InsertChild passes it over, while its destruction events are posted.
    child->destroying_ = true;
    FireCategoryEvent(
        [self, child](ICategoryEvent* sink) { sink->ChildDestroying(self.get(), child.get()); });
    // Each view gets Uninitializing, CategoryViewDestroying, Uninitialized, detach and
    // CategoryViewDestroyed in that order, and the move empties its slot.
    for (ULONG type = 0; type < child->views_.size(); ++type) {
        platform::com_ptr<CCategoryView> view = std::move(child->views_[type]);
        if (!view) {
            continue;
        }
        view->FireUninitializing();
        FireCategoryEvent([child, view](ICategoryEvent* sink) {
            sink->CategoryViewDestroying(child.get(), view.get());
        });
        view->FireUninitialized();
        view->Detach();
        FireCategoryEvent([child, view](ICategoryEvent* sink) {
            sink->CategoryViewDestroyed(child.get(), view.get());
        });
    }
    // The child leaves the list before ChildDestroyed is posted. It is detached last, after its
    // final event holds a reference to it.
    children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(index));
    FireCategoryEvent(
        [self, child](ICategoryEvent* sink) { sink->ChildDestroyed(self.get(), child.get()); });
    child->Detach();
    return S_OK;
}

// Returns S_OK only when the batch was queued, ran and found no task rows. Submit or Wait failures
// come back as they are, and found rows give kChildNotEmpty.
HRESULT CCategory::DeleteChildRows(std::size_t index) {
    auto outcome = std::make_shared<AwaitedBatch::Outcome>();
    auto batch = std::make_unique<AwaitedBatch>(outcome, &FoundRows);
    HRESULT hr = AddCategoryDelete(*batch, ChildRecords(), index);
    if (SUCCEEDED(hr)) {
        hr = manager_->Submit(std::move(batch));
    }
    if (SUCCEEDED(hr)) {
        hr = outcome->Wait();
    }
    if (FAILED(hr)) {
        return hr;
    }
    return outcome->Found() ? kChildNotEmpty : S_OK;
}

// Removes and detaches a child without any row or event; an out-of-range index does nothing.
void CCategory::DropUntoldChild(std::size_t index) {
    if (index >= children_.size()) {
        return;
    }
    const platform::com_ptr<CCategory> child = children_[index];
    children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(index));
    child->Detach();
}

// The first loop only checks, and the second moves each category while recording its old and new
// neighbours for the rows. Entries that are null, fail GetId, are unknown or are being destroyed
// pass the check. The second loop skips them, counting all but the null ones as gone.
STDMETHODIMP CCategory::InsertChild(ICategory** categories, LONG count, ULONG index) {
    if (categories == nullptr || count <= 0) {
        return E_INVALIDARG;
    }
    if (manager_ == nullptr || destroying_) {
        return E_FAIL;
    }
    // The root cannot go anywhere, and a category cannot go under itself or its own subtree:
    // such a call is refused before anything moves.
    for (LONG i = 0; i < count; ++i) {
        ULONG id = kNoId;
        if (categories[i] == nullptr || FAILED(categories[i]->GetId(&id))) {
            continue;
        }
        const CCategory* moved = manager_->FindCategoryById(id);
        if (moved == nullptr || moved->destroying_) {
            continue;
        }
        if (moved->parent_ == nullptr) {
            return E_INVALIDARG;
        }
        for (const CCategory* up = this; up != nullptr; up = up->parent_) {
            if (up == moved) {
                return E_INVALIDARG;
            }
        }
    }
    const EventHold events(manager_);
    std::vector<CategoryMove> moves;
    bool gone = false;
    HRESULT written = S_OK;
    for (LONG i = 0; i < count; ++i) {
        if (categories[i] == nullptr) {
            continue;
        }
        ULONG id = kNoId;
        CCategory* moved =
            FAILED(categories[i]->GetId(&id)) ? nullptr : manager_->FindCategoryById(id);
        if (moved == nullptr || moved->destroying_ || moved->parent_ == nullptr) {
            // A destroyed category cannot be inserted anywhere.
            gone = true;
            continue;
        }
        // A category cannot go under itself or its own subtree.
        bool ownSubtree = false;
        for (CCategory* up = this; up != nullptr; up = up->parent_) {
            ownSubtree = ownSubtree || up == moved;
        }
        if (ownSubtree) {
            continue;
        }
        platform::com_ptr<CCategory> hold(moved);
        CCategory* oldParent = moved->parent_;
        auto& oldList = oldParent->children_;
        const auto oldAt =
            std::find_if(oldList.begin(), oldList.end(),
                         [&](const auto& sibling) { return sibling.get() == moved; }) -
            oldList.begin();
        CategoryMove move{};
        move.categoryId = RowIdOf(moved);
        move.oldPrevious = SiblingId(oldList, oldAt - 1);
        move.oldPreviousNext = SiblingId(oldList, oldAt + 1);
        oldList.erase(oldList.begin() + oldAt);
        // Within one parent the removal shifts later positions down by one. Example: with children
        // A, B, C and A (oldAt 0) sent to index 2, B and C remain after the removal, index drops
        // to 1, and A lands between B and C.
        if (oldParent == this && index != 0xFFFFFFFFu &&
            static_cast<std::ptrdiff_t>(index) > oldAt) {
            --index;
        }
        // 0xFFFFFFFF, like any index past the end, appends.
        const std::size_t at = index >= children_.size() ? children_.size() : index;
        AttachChild(hold, at);
        index = static_cast<ULONG>(at);
        move.newParent = RowId();
        move.newPrevious = SiblingId(children_, static_cast<std::ptrdiff_t>(at) - 1);
        move.newNext = SiblingId(children_, static_cast<std::ptrdiff_t>(at) + 1);
        moves.push_back(move);
        // The next category goes right after this one, so a multi-category insert keeps the
        // caller's order.
        ++index;
    }
    // All moves go into one batch, queued after the tree has changed.
    if (!moves.empty()) {
        auto batch = std::make_unique<TypedCategoryBatch>(kInsertChildrenBatch);
        const HRESULT hr = batch->AddItems(moves);
        if (FAILED(hr)) {
            return hr;
        }
        written = manager_->Submit(std::move(batch));
    }
    // E_FAIL only when nothing moved and some entry was gone. Otherwise, with two entries of which
    // one is gone and the other moved and queued, the call returns S_FALSE; a queue failure
    // returns its own HRESULT.
    if (moves.empty() && gone) {
        return E_FAIL;
    }
    // The event carries the array exactly as the caller passed it.
    FireCategoryEvent(
        [self = platform::com_ptr<CCategory>(this),
         list = HeldArray<ICategory>(categories, static_cast<ULONG>(count))](ICategoryEvent* sink) {
            std::vector<ICategory*> copy = list.Copy();
            sink->ChildInserted(self.get(), copy.data(), list.Count());
        });
    // The tree has changed and its handlers know; a move whose rows could not be queued still
    // fails the call, and one that left some out says so.
    return FAILED(written) || !gone ? written : S_FALSE;
}

STDMETHODIMP CCategory::GetChild(ULONG index, ICategory** out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    if (index >= children_.size()) {
        return kChildIndexNotFound;
    }
    *out = children_[index].get();
    (*out)->AddRef();
    return S_OK;
}

STDMETHODIMP CCategory::GetChildCount(ULONG* count) {
    if (count == nullptr) {
        return E_INVALIDARG;
    }
    *count = static_cast<ULONG>(children_.size());
    return S_OK;
}

// Children whose IsPrivate is true are left out here, though GetChild and GetChildCount still
// include them.
STDMETHODIMP CCategory::EnumChild(IEnumCategory** out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    platform::com_ptr<CEnumCategory> list = CEnumCategory::Create();
    if (!list) {
        return E_OUTOFMEMORY;
    }
    for (auto& child : children_) {
        if (!child->IsPrivate()) {
            list->Append(static_cast<ICategory*>(child.get()));
        }
    }
    *out = list.detach();
    return S_OK;
}

// Gathers the children at indices into one run, in first-mention order and counting duplicates
// once, and places the run so it covers the target. Example: with A B C D E, indices {0, 3} and
// target 2, one selected child (A) is at or before 2. The rest is B C E, start is 3 - 1 = 2, and
// the order becomes B C A D E with A at 2. Only children whose next sibling changed are written,
// here C (now before A) and A (now before D).
STDMETHODIMP CCategory::MoveChild(const ULONG* indices, LONG count, ULONG target) {
    if (indices == nullptr || count <= 0) {
        return E_INVALIDARG;
    }
    if (manager_ == nullptr) {
        return E_FAIL;
    }
    const std::size_t size = children_.size();
    for (LONG i = 0; i < count; ++i) {
        if (indices[i] >= size) {
            return kChildIndexNotFound;
        }
    }
    // Every index is checked before the target, and the target must name an existing position.
    if (target >= size) {
        return E_FAIL;
    }
    // Maps each child's row id to the row id of the child after it, with -1 for the last.
    std::map<std::int32_t, std::int32_t> before;
    for (std::size_t i = 0; i < size; ++i) {
        before[RowIdOf(children_[i].get())] =
            SiblingId(children_, static_cast<std::ptrdiff_t>(i) + 1);
    }
    std::vector<bool> selected(size, false);
    std::vector<platform::com_ptr<CCategory>> run;
    for (LONG i = 0; i < count; ++i) {
        if (!selected[indices[i]]) {
            selected[indices[i]] = true;
            run.push_back(children_[indices[i]]);
        }
    }
    // How many of the selected stood at or before the target: they end at the target.
    std::size_t atOrBefore = 0;
    for (std::size_t i = 0; i <= target; ++i) {
        atOrBefore += selected[i] ? 1 : 0;
    }
    std::vector<platform::com_ptr<CCategory>> rest;
    for (std::size_t i = 0; i < size; ++i) {
        if (!selected[i]) {
            rest.push_back(children_[i]);
        }
    }
    // The run starts so that its atOrBefore-th member lands on the target position.
    std::size_t start = target + 1 >= atOrBefore ? target + 1 - atOrBefore : 0;
    // The start stays between 0 and the end of rest.
    start = std::min(start, rest.size());
    std::deque<platform::com_ptr<CCategory>> order(rest.begin(), rest.begin() + start);
    order.insert(order.end(), run.begin(), run.end());
    order.insert(order.end(), rest.begin() + start, rest.end());
    // previous keeps the old order so it can be put back.
    std::deque<platform::com_ptr<CCategory>> previous = std::exchange(children_, std::move(order));
    std::map<std::int32_t, std::int32_t> changed;
    for (std::size_t i = 0; i < size; ++i) {
        const std::int32_t id = RowIdOf(children_[i].get());
        const std::int32_t next = SiblingId(children_, static_cast<std::ptrdiff_t>(i) + 1);
        if (before[id] != next) {
            changed[id] = next;
        }
    }
    if (!changed.empty()) {
        auto batch = std::make_unique<TypedCategoryBatch>(kMoveChildrenBatch);
        HRESULT hr = batch->AddItems(changed);
        if (SUCCEEDED(hr)) {
            hr = manager_->Submit(std::move(batch));
        }
        if (FAILED(hr)) {
            // An order whose rows cannot be queued is not taken.
            children_ = std::move(previous);
            return hr;
        }
    }
    return S_OK;
}

// Writable needs a stored id. When the slot already holds a view, that view is handed out as it
// is, with no row queued, and CategoryViewCreated is still posted.
STDMETHODIMP CCategory::CreateView(ULONG type, ICategoryView** out) {
    if (out == nullptr || *out != nullptr || type > 3) {
        return E_INVALIDARG;
    }
    if (destroying_) {
        return E_FAIL;
    }
    if (const HRESULT writable = Writable(); FAILED(writable)) {
        return writable;
    }
    const EventHold hold(manager_);
    if (!views_[type]) {
        HRESULT hr = MakeView(type, kNoId);
        if (FAILED(hr)) {
            return hr;
        }
        CCategoryView* view = views_[type].get();
        // A row is queued only for a view whose Id is not kNoId. When that queue fails, the new
        // view leaves its slot detached and no event is posted.
        if (view->Id() != kNoId) {
            auto batch = std::make_unique<TypedCategoryBatch>(kCreateViewBatch);
            hr =
                AddViewInsert(*batch, static_cast<std::int32_t>(view->Id()),
                              static_cast<std::int32_t>(type), RowId(), view->StoredSortProperty());
            if (SUCCEEDED(hr)) {
                hr = manager_->Submit(std::move(batch));
            }
            if (FAILED(hr)) {
                platform::com_ptr<CCategoryView> failed = std::move(views_[type]);
                failed->Detach();
                return hr;
            }
        }
    }
    // view takes its own reference here, and the later detach hands that reference to the caller
    // without another AddRef.
    platform::com_ptr<CCategoryView> view = views_[type];
    FireCategoryEvent([self = platform::com_ptr<CCategory>(this), view](ICategoryEvent* sink) {
        sink->CategoryViewCreated(self.get(), view.get());
    });
    *out = view.detach();
    return S_OK;
}

// A type with no view returns S_OK. The delete row is queued before anything changes, so on
// failure the view stays. ClearCurrentViewIf runs before the view is detached, and no category
// event is posted.
STDMETHODIMP CCategory::DestroyView(ULONG type) {
    if (type > 3) {
        return E_INVALIDARG;
    }
    if (manager_ == nullptr) {
        return E_FAIL;
    }
    if (!views_[type]) {
        return S_OK;
    }
    if (views_[type]->Id() != kNoId) {
        auto batch = std::make_unique<TypedCategoryBatch>(kDestroyViewBatch);
        HRESULT hr = AddViewDelete(*batch, static_cast<std::int32_t>(views_[type]->Id()));
        if (SUCCEEDED(hr)) {
            hr = manager_->Submit(std::move(batch));
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
    const EventHold hold(manager_);
    platform::com_ptr<CCategoryView> view = std::move(views_[type]);
    manager_->ClearCurrentViewIf(view.get());
    view->Detach();
    return S_OK;
}

STDMETHODIMP CCategory::GetView(ULONG type, ICategoryView** out) {
    if (out == nullptr || *out != nullptr || type > 3) {
        return E_INVALIDARG;
    }
    if (!views_[type]) {
        return E_FAIL;
    }
    *out = views_[type].get();
    (*out)->AddRef();
    return S_OK;
}

STDMETHODIMP CCategory::EnumView(IEnumCategoryView** out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    platform::com_ptr<CEnumCategoryView> list = CEnumCategoryView::Create();
    if (!list) {
        return E_OUTOFMEMORY;
    }
    for (auto& view : views_) {
        if (view) {
            list->Append(static_cast<ICategoryView*>(view.get()));
        }
    }
    *out = list.detach();
    return S_OK;
}

// Each task is checked and taken from its old category, through a TaskRemoving event, removal from
// each of that category's views and NotifyCategoryTaskRemoved. It is then given this category, the
// root giving null and -1. All rows go into one batch afterwards, and null entries are skipped
// without counting as refused.
STDMETHODIMP CCategory::InsertTask(ITask** tasks, LONG count) {
    if (tasks == nullptr || count <= 0) {
        return E_INVALIDARG;
    }
    if (manager_ == nullptr || destroying_) {
        return E_FAIL;
    }
    // The tasks move only with rows the task file takes.
    if (const HRESULT writable = manager_->TakesWrites(); FAILED(writable)) {
        return writable;
    }
    const EventHold hold(manager_);
    std::vector<ITask*> collected;
    bool refused = false;
    for (LONG i = 0; i < count; ++i) {
        if (tasks[i] == nullptr) {
            continue;
        }
        platform::com_ptr<IManagedTask> task;
        if (FAILED(tasks[i]->QueryInterface(IID_IManagedTask, task.put_void())) || !task) {
            refused = true;
            continue;
        }
        // A destroyed task, or one of another session, is in no category of this one.
        LONGLONG taskId = 0;
        tasks[i]->GetId(&taskId);
        // A task is refused when FindTask for its id yields another object, so only the object
        // this session knows under that id moves.
        if (task->IsDestroyed() || manager_->FindTask(taskId).get() != task.get()) {
            refused = true;
            continue;
        }
        const auto oldId = static_cast<ULONG>(task->GetTaskCategoryId());
        if (CCategory* old = oldId == kNoId ? nullptr : manager_->FindCategoryById(oldId)) {
            ITask* one = tasks[i];
            FireCategoryEvent([held = platform::com_ptr<ICategory>(old),
                               moving = platform::com_ptr<ITask>(one)](ICategoryEvent* sink) {
                ITask* list = moving.get();
                sink->TaskRemoving(held.get(), &list, 1);
            });
            for (auto& view : old->views_) {
                if (view) {
                    view->RemoveTaskInternal(task.get());
                }
            }
            manager_->NotifyCategoryTaskRemoved(old, &one, 1);
        }
        if (parent_ == nullptr) {
            task->SetTaskCategory(nullptr, -1);
        } else {
            task->SetTaskCategory(this, RowId());
        }
        manager_->NotifyTaskChanged(task.get(), CCategoryMgr::kChangeCategory);
        collected.push_back(tasks[i]);
    }
    // Example: with three tasks, one refused and the batch queued, the result is S_FALSE; all
    // refused gives E_FAIL; only null entries gives S_OK.
    HRESULT hr = S_OK;
    if (!collected.empty()) {
        auto batch = std::make_unique<TypedCategoryBatch>(kInsertTasksBatch);
        for (ITask* task : collected) {
            LONGLONG id = 0;
            task->GetId(&id);
            hr = batch->AddItems(parent_ == nullptr ? -1 : RowId(), id);
            if (FAILED(hr)) {
                break;
            }
        }
        if (SUCCEEDED(hr)) {
            hr = manager_->Submit(std::move(batch));
        }
        // Runs whatever the batch returned, so a queue failure comes back as the result with the
        // move already made.
        manager_->NotifyCategoryTaskInserted(this, collected.data(),
                                             static_cast<ULONG>(collected.size()));
    } else if (refused) {
        return E_FAIL;
    }
    // Some moved and some were refused: the caller is told not all of them went.
    return FAILED(hr) || !refused ? hr : S_FALSE;
}

// S_OK as soon as a live task is found. Otherwise the store is asked, which blocks on its answer.
STDMETHODIMP CCategory::HasTask(BOOL includeChildren) {
    if (HasLiveTask(includeChildren)) {
        return S_OK;
    }
    // A detached category answers what it held; one in the tree also what the store holds.
    return manager_ != nullptr ? HasStoredTask(includeChildren) : S_FALSE;
}

// The Walk callback ignores every category other than this one unless includeChildren is set. The
// views answer first through HoldsTasks, then the owner's task list.
bool CCategory::HasLiveTask(BOOL includeChildren) {
    bool live = false;
    Walk([&](CCategory* category) {
        if (category != this && !includeChildren) {
            return;
        }
        for (auto& view : category->views_) {
            live = live || (view && view->HoldsTasks());
        }
    });
    if (live) {
        return true;
    }
    // A task that none of the views shows (their filters leave it out) counts too.
    std::vector<platform::com_ptr<ITask>> inside;
    CollectTasks(includeChildren, inside);
    return !inside.empty();
}

// The root queries -1, and includeChildren adds each category that the children's Walk visits.
// After the first failure no more queries are added. Found rows give S_OK and none give S_FALSE.
HRESULT CCategory::HasStoredTask(BOOL includeChildren) {
    auto outcome = std::make_shared<AwaitedBatch::Outcome>();
    auto batch = std::make_unique<AwaitedBatch>(outcome, &FoundRows);
    HRESULT hr = AddCategoryTaskQuery(*batch, parent_ == nullptr ? -1 : RowId());
    if (includeChildren) {
        for (auto& child : children_) {
            child->Walk([&](CCategory* category) {
                if (SUCCEEDED(hr)) {
                    hr = AddCategoryTaskQuery(*batch, category->RowId());
                }
            });
        }
    }
    if (SUCCEEDED(hr)) {
        hr = manager_->Submit(std::move(batch));
    }
    if (SUCCEEDED(hr)) {
        hr = outcome->Wait();
    }
    if (FAILED(hr)) {
        return hr;
    }
    return outcome->Found() ? S_OK : S_FALSE;
}

// Returns S_OK in every case and leaves out untouched when there is no owner. includeChildren adds
// only the direct children's tasks, and tasks that give no ITask are left out.
HRESULT CCategory::CollectTasks(BOOL includeChildren, std::vector<platform::com_ptr<ITask>>& out) {
    std::vector<platform::com_ptr<IManagedTask>> tasks;
    ITessaryInternal* owner = manager_ != nullptr ? manager_->Owner() : nullptr;
    if (owner == nullptr) {
        return S_OK;
    }
    owner->CollectTasksOfCategory(parent_ == nullptr ? -1 : RowId(), tasks);
    if (includeChildren) {
        for (auto& child : children_) {
            owner->CollectTasksOfCategory(child->RowId(), tasks);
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

STDMETHODIMP CCategory::GetAllTask(BOOL includeChildren, ITask*** tasks, ULONG* count) {
    if (tasks == nullptr || *tasks != nullptr || count == nullptr) {
        return E_INVALIDARG;
    }
    std::vector<platform::com_ptr<ITask>> list;
    CollectTasks(includeChildren, list);
    // The array and count come from HandOutTaskArray, and FreeTaskArray takes the array back.
    return HandOutTaskArray(list, tasks, count, E_OUTOFMEMORY);
}

STDMETHODIMP CCategory::FreeTaskArray(ITask** tasks) {
    if (tasks == nullptr) {
        return E_INVALIDARG;
    }
    // delete[] frees only the array; nothing is called on its entries here.
    delete[] tasks;
    return S_OK;
}

STDMETHODIMP CCategory::EnumTask(BOOL includeChildren, IEnumTask** out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    std::vector<platform::com_ptr<ITask>> list;
    CollectTasks(includeChildren, list);
    return MakeTaskEnumerator(list, out);
}

// SysAllocStringLen copies size() characters, embedded nulls included; a null result is reported
// as out of memory.
HRESULT CCategory::GetText(const std::wstring& value, BSTR* out) {
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    *out = SysAllocStringLen(value.c_str(), static_cast<UINT>(value.size()));
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// A detached category gets E_FAIL and one with id kNoId gets E_ACCESSDENIED, so for such a
// category the setters and CreateView change nothing.
HRESULT CCategory::Writable() const {
    if (manager_ == nullptr) {
        return E_FAIL;
    }
    return id_ == kNoId ? E_ACCESSDENIED : S_OK;
}

// An equal value returns S_OK with no row and no event. Otherwise the new value is stored first
// and put back when the batch cannot be built or queued. fire, when given, is posted only after
// the row is queued. The type number goes to the batch beside the row id and the value.
HRESULT CCategory::SetText(std::wstring& field, const wchar_t* value, std::uint32_t type,
                           const GUID& batchType, void (*fire)(ICategoryEvent*, CCategory*)) {
    if (value == nullptr) {
        return E_INVALIDARG;
    }
    if (const HRESULT writable = Writable(); FAILED(writable)) {
        return writable;
    }
    if (field == value) {
        return S_OK;
    }
    const std::wstring old = field;
    field = value;
    auto batch = std::make_unique<TypedCategoryBatch>(batchType);
    HRESULT hr = batch->AddItems(type, RowId(), storage::Variant(field));
    if (SUCCEEDED(hr)) {
        hr = manager_->Submit(std::move(batch));
    }
    if (FAILED(hr)) {
        // A value whose write cannot be queued (its seal fails) is not taken.
        field = old;
        return hr;
    }
    if (fire != nullptr) {
        FireCategoryEvent([self = platform::com_ptr<CCategory>(this), fire](ICategoryEvent* sink) {
            fire(sink, self.get());
        });
    }
    return S_OK;
}

STDMETHODIMP CCategory::SetName(const wchar_t* name) {
    return SetText(name_, name, 51, kSetNameBatch,
                   [](ICategoryEvent* sink, CCategory* category) { sink->NameChanged(category); });
}

STDMETHODIMP CCategory::SetDescription(const wchar_t* text) {
    return SetText(
        description_, text, 52, kSetDescriptionBatch,
        [](ICategoryEvent* sink, CCategory* category) { sink->DescriptionChanged(category); });
}

STDMETHODIMP CCategory::SetDefaultPath(const wchar_t* path) {
    return SetText(
        defaultPath_, path, 53, kSetDefaultPathBatch,
        [](ICategoryEvent* sink, CCategory* category) { sink->DefaultPathChanged(category); });
}

STDMETHODIMP CCategory::SetIconPath(const wchar_t* path) {
    return SetText(
        iconPath_, path, 55, kSetIconPathBatch,
        [](ICategoryEvent* sink, CCategory* category) { sink->IconPathChanged(category); });
}

// The user name and the password below are stored without any event.
STDMETHODIMP CCategory::SetUserName(const wchar_t* name) {
    return SetText(userName_, name, 56, kSetUserNameBatch, nullptr);
}

STDMETHODIMP CCategory::SetPassword(const wchar_t* password) {
    return SetText(password_, password, 57, kSetPasswordBatch, nullptr);
}

// Unlike SetText, the field changes only after its row is queued.
STDMETHODIMP CCategory::SetIconIndex(LONG index) {
    if (const HRESULT writable = Writable(); FAILED(writable)) {
        return writable;
    }
    if (iconIndex_ == index) {
        return S_OK;
    }
    auto batch = std::make_unique<TypedCategoryBatch>(kSetIconIndexBatch);
    HRESULT hr = batch->AddItems(54, RowId(), storage::Variant(static_cast<std::int32_t>(index)));
    if (SUCCEEDED(hr)) {
        hr = manager_->Submit(std::move(batch));
    }
    if (FAILED(hr)) {
        // A value whose write cannot be queued is not taken.
        return hr;
    }
    iconIndex_ = index;
    FireCategoryEvent([self = platform::com_ptr<CCategory>(this)](ICategoryEvent* sink) {
        sink->IconIndexChanged(self.get());
    });
    return S_OK;
}

STDMETHODIMP CCategory::GetIconIndex(LONG* out) {
    if (out == nullptr) {
        return E_INVALIDARG;
    }
    *out = iconIndex_;
    return S_OK;
}

// The string's bytes go to storage as a blob, and no event is posted.
HRESULT CCategory::SetAccountPassword(const std::string& password) {
    if (const HRESULT writable = Writable(); FAILED(writable)) {
        return writable;
    }
    if (accountPassword_ == password) {
        return S_OK;
    }
    auto batch = std::make_unique<TypedCategoryBatch>(kSetAccountPasswordBatch);
    const std::vector<std::uint8_t> bytes(password.begin(), password.end());
    HRESULT hr = batch->AddItems(58, RowId(), storage::Variant::FromBlob(bytes));
    if (SUCCEEDED(hr)) {
        hr = manager_->Submit(std::move(batch));
    }
    if (FAILED(hr)) {
        return hr;
    }
    accountPassword_ = password;
    return S_OK;
}

}  // namespace download
