// Counting fakes of the category tree's interfaces and of the small records for the binding's
// tests: each records what the core would have been given and counts its references and the
// arrays it hands out and gets back.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "download/core/base/tessary_interfaces.h"
#include "download/lua/tests/support/fake_tessary.h"
#include "platform/com_ptr.h"

namespace download::testing {

// Reference counting that only counts, answering IUnknown and each of `Ids` (the test owns
// the object).
template <class Base, class... Ids>
class Multi : public Base {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        *object = nullptr;
        // The fold expression compares riid with each id in the pack, so Multi<X, A, B> answers
        // IUnknown, A and B, always with the same Base pointer.
        const bool known = riid == IID_IUnknown || ((riid == VELMORA_UUIDOF(Ids)) || ...);
        if (!known) {
            return E_NOINTERFACE;
        }
        *object = static_cast<Base*>(this);
        // A successful query adds one reference for the caller, so the binding's acquired
        // references show in refs until it releases them.
        AddRef();
        return S_OK;
    }
    // No lock, and no deletion when the count reaches zero: the test owns the storage, so an
    // unbalanced Release just drives refs below zero.
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }
    // AddRef calls minus Release calls, starting at 0; each successful QueryInterface also adds
    // one.
    int refs = 0;
};

// Arrays handed out by a fake and counted when given back.
struct ArrayLedger {
    // Allocates one element more than items holds and zero-fills it, so an empty vector still
    // yields a non-null array. For example, {3, 5} becomes {3, 5, 0}. The pointer stays in out
    // until TakeBack frees it.
    template <class T>
    T* HandOut(const std::vector<T>& items) {
        auto* array = static_cast<T*>(std::calloc(items.size() + 1, sizeof(T)));
        std::copy(items.begin(), items.end(), array);
        out.push_back(array);
        return array;
    }
    // True when the array was one handed out and not yet given back.
    bool TakeBack(const void* array) {
        // The pointer is matched only against outstanding arrays, so a second give-back of the
        // same array is no longer found and counts as unknown.
        const auto it = std::find(out.begin(), out.end(), array);
        if (it == out.end()) {
            ++unknown;
            return false;
        }
        ++givenBack;
        // Frees before erasing, so the iterator is still valid when it is dereferenced.
        Free(*it);
        out.erase(it);
        return true;
    }
    // Frees any array never given back. out.size() before destruction is the number a caller
    // failed to return.
    ~ArrayLedger() {
        for (void* array : out) {
            Free(array);
        }
    }
    // Arrays handed out and not yet given back, in hand-out order.
    std::vector<void*> out;
    // Successful give-backs of outstanding arrays.
    int givenBack = 0;
    // Pointers given back that were not outstanding, which covers foreign arrays and repeats of
    // one already freed.
    int unknown = 0;

  private:
    static void Free(void* array) { std::free(array); }
};

// Filter handed out by FakeCategoryView::CreateSubsetFilter. FilterAsync counts its calls and
// records the sink and cookie, GetTaskCount always reports 4, and UnionSubset keeps the pointer it
// is given without adding a reference.
struct FakeSubsetFilter : Multi<ICategoryViewSubsetFilter, ICategoryViewSubsetFilter> {
    STDMETHODIMP GetView(ICategoryView**) override { return E_NOTIMPL; }
    STDMETHODIMP FilterAsync(IUnknown* s, ULONG c) override {
        ++filters;
        sink = s;
        cookie = c;
        return S_OK;
    }
    STDMETHODIMP GetTaskCount(ULONG* count) override { return *count = 4, S_OK; }
    STDMETHODIMP GetTaskViewIndex(ULONG, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EnumTask(IEnumTask**) override { return E_NOTIMPL; }
    STDMETHODIMP UnionSubset(ICategoryViewSubsetFilter* other) override {
        united = other;
        return S_OK;
    }
    int filters = 0;
    platform::com_ptr<IUnknown> sink;
    ULONG cookie = 0;
    ICategoryViewSubsetFilter* united = nullptr;
};

// Filter handed out by FakeDescription::CreateSubsetFilter. FilterAsync counts its calls and
// records the flag, sink and cookie, then answers E_NOTIMPL, so the caller sees a failure even
// though the call was captured. GetTaskCount always reports 0.
struct FakeSubsetFilter2 : Multi<ICategoryViewSubsetFilter2, ICategoryViewSubsetFilter2> {
    STDMETHODIMP GetViewDescription(ICategoryViewDescription**) override { return E_NOTIMPL; }
    STDMETHODIMP FilterAsync(BOOL f, IUnknown* s, ULONG c) override {
        ++filters;
        flag = f;
        sink = s;
        cookie = c;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetTaskCount(ULONG* count) override { return *count = 0, S_OK; }
    STDMETHODIMP EnumTask(IEnumTask**) override { return E_NOTIMPL; }
    STDMETHODIMP UnionSubset(ICategoryViewSubsetFilter2*) override { return S_OK; }
    int filters = 0;
    BOOL flag = FALSE;
    platform::com_ptr<IUnknown> sink;
    ULONG cookie = 0;
};

// The view id round-trips through SetViewId and GetViewId. GetCategoryUserName fails and writes a
// null string. CreateSubsetFilter records its pattern and hands out the member filter.
struct FakeDescription : Multi<ICategoryViewDescription, ICategoryViewDescription> {
    STDMETHODIMP GetViewId(ULONG* id) override { return *id = viewId, S_OK; }
    STDMETHODIMP SetViewId(ULONG id) override { return viewId = id, S_OK; }
    STDMETHODIMP GetCategoryId(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetCategoryId(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetViewType(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetViewType(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetCategoryUserName(BSTR* out) override { return *out = nullptr, E_FAIL; }
    STDMETHODIMP SetCategoryUserName(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP CreateSubsetFilter(ULONG, BSTR p, ICategoryViewSubsetFilter2** out) override {
        pattern = p;
        // SysStringLen gives the BSTR's stored length. This can exceed pattern.size() when the
        // string holds an embedded null, because assigning a pointer to std::wstring stops at the
        // first null.
        patternLength = SysStringLen(p);
        *out = &filter;
        // The filter is a member, so the pointer stays valid as long as this description. The
        // AddRef stands for the reference the caller receives.
        filter.AddRef();
        return S_OK;
    }
    ULONG viewId = 0;
    std::wstring pattern;
    UINT patternLength = 0;
    FakeSubsetFilter2 filter;
};

// A view that records its selection and sort calls and hands out counted arrays.
struct FakeCategoryView : Multi<StubCategoryView, ICategoryView> {
    STDMETHODIMP GetType(ULONG* out) override { return *out = type, S_OK; }
    // Copies count keys starting at k and replaces the previous call's record. A count of 0
    // records an empty list.
    STDMETHODIMP SortTaskAsync(const ULONG* k, ULONG count, IUnknown* s, ULONG c) override {
        keys.assign(k, k + count);
        sink = s;
        cookie = c;
        return S_OK;
    }
    // When sortResult is a failure, the out pointer is null but the count still reports
    // sortKeys.size(), so only the HRESULT tells the caller there is no array. On success the keys
    // arrive in a ledger array that FreeArray gives back.
    STDMETHODIMP GetTaskSortProperty(ULONG** out, ULONG* count) override {
        *out = sortResult == S_OK ? arrays.HandOut(sortKeys) : nullptr;
        *count = static_cast<ULONG>(sortKeys.size());
        return sortResult;
    }
    // FreeArray and FreeSelectedArray share one ledger, so an array given back through either call
    // is counted the same way.
    STDMETHODIMP FreeArray(ULONG* array) override {
        arrays.TakeBack(array);
        return S_OK;
    }
    // Always hands out an array, even for an empty selection (then one zero slot), whereas the
    // node and the manager answer null for empty lists.
    STDMETHODIMP GetTaskSelected(ULONG** out, ULONG* count) override {
        *out = arrays.HandOut(selected);
        *count = static_cast<ULONG>(selected.size());
        return S_OK;
    }
    STDMETHODIMP FreeSelectedArray(ULONG* array) override {
        arrays.TakeBack(array);
        return S_OK;
    }
    // Each call appends one Select. For a null positions pointer, null is true and positions stays
    // empty whatever count says. For example, SelectTask(2, {4, 9}, 2) records {2, false, {4, 9}}.
    STDMETHODIMP SelectTask(ULONG mode, const ULONG* positions, ULONG count) override {
        selects.push_back({mode, positions == nullptr, std::vector<ULONG>()});
        if (positions != nullptr) {
            selects.back().positions.assign(positions, positions + count);
        }
        return S_OK;
    }
    STDMETHODIMP CreateSubsetFilter(ULONG, const wchar_t* p,
                                    ICategoryViewSubsetFilter** out) override {
        // Same hand-out pattern as FakeDescription, but with this view's FakeSubsetFilter and a
        // plain wide-string pattern.
        pattern = p;
        *out = &filter;
        filter.AddRef();
        return S_OK;
    }
    struct Select {
        ULONG mode;
        // True when SelectTask got a null positions pointer, which tells that case apart from an
        // empty list.
        bool null;
        std::vector<ULONG> positions;
    };
    ULONG type = 1;
    std::vector<Select> selects;
    std::vector<ULONG> keys;
    platform::com_ptr<IUnknown> sink;
    ULONG cookie = 0;
    // Set to a failure to make GetTaskSortProperty return a null array with that HRESULT.
    HRESULT sortResult = S_OK;
    std::vector<ULONG> sortKeys;
    std::vector<ULONG> selected;
    std::wstring pattern;
    FakeSubsetFilter filter;
    ArrayLedger arrays;
};

// An enumerator over a fixed list of items; clones are kept by the first one.
template <class E, class Item>
class FakeEnum final : public Multi<E, E> {
  public:
    explicit FakeEnum(std::vector<Item*> items) : items_(std::move(items)) {}
    // Copies up to count items from the current position and adds a reference to each for the
    // caller. Returns kEnumEnd when fewer than count remained. For example, with 3 items at
    // position 2 and count 2, one item is fetched, fetched is 1 and the result is kEnumEnd. A
    // count of 0 answers S_OK with nothing fetched.
    STDMETHODIMP Next(ULONG count, Item** out, ULONG* fetched) override {
        // Counts every call, including ones that fetch nothing.
        ++nexts;
        ULONG n = 0;
        while (n < count && position_ < items_.size()) {
            out[n] = items_[position_++];
            out[n]->AddRef();
            ++n;
        }
        *fetched = n;
        return n == count ? S_OK : kEnumEnd;
    }
    STDMETHODIMP Skip(ULONG count) override {
        // Clamped to the list's end, so skipping past it leaves the enumerator exhausted and still
        // answers S_OK.
        position_ = std::min(items_.size(), position_ + count);
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        position_ = 0;
        return S_OK;
    }
    // The clone starts at this enumerator's position and has its own counters. It is owned by
    // clones, so it lives until the original is destroyed, whatever its refs says.
    STDMETHODIMP Clone(E** out) override {
        clones.push_back(std::make_unique<FakeEnum>(items_));
        clones.back()->position_ = position_;
        *out = clones.back().get();
        (*out)->AddRef();
        return S_OK;
    }
    STDMETHODIMP GetCount(ULONG* count) override {
        *count = static_cast<ULONG>(items_.size());
        return S_OK;
    }
    int nexts = 0;
    std::vector<std::unique_ptr<FakeEnum>> clones;

  private:
    std::vector<Item*> items_;
    std::size_t position_ = 0;
};

// A category that records what it is given and hands out its tasks and views.
struct FakeCategoryNode : Multi<StubCategory, ICategory> {
    // Always answers id 7.
    STDMETHODIMP GetId(ULONG* id) override { return *id = 7, S_OK; }
    STDMETHODIMP InsertChild(ICategory** items, LONG count, ULONG index) override {
        // A negative count is clamped to 0 so the range stays valid. The children are stored
        // without added references, and each call replaces the previous record.
        children.assign(items, items + std::max<LONG>(count, 0));
        childIndex = index;
        return S_OK;
    }
    STDMETHODIMP MoveChild(const ULONG* indices, LONG count, ULONG target) override {
        moved.assign(indices, indices + std::max<LONG>(count, 0));
        moveTarget = target;
        return S_OK;
    }
    STDMETHODIMP InsertTask(ITask** items, LONG count) override {
        ++inserts;
        // Lets a test tell a null array from an empty one. A null array with count 0 gives an
        // empty range.
        insertedNull = items == nullptr;
        inserted.assign(items, items + std::max<LONG>(count, 0));
        return S_OK;
    }
    STDMETHODIMP GetAllTask(BOOL, ITask*** out, ULONG* count) override {
        for (ITask* task : tasks) {
            // Each task gets one reference for the caller before the array is built, so those
            // references show in the tasks' refs until they are released.
            task->AddRef();
        }
        *out = tasks.empty() ? nullptr : arrays.HandOut(tasks);
        *count = static_cast<ULONG>(tasks.size());
        return S_OK;
    }
    STDMETHODIMP FreeTaskArray(ITask** array) override {
        arrays.TakeBack(array);
        return S_OK;
    }
    STDMETHODIMP EnumView(IEnumCategoryView** out) override {
        *out = &views;
        views.AddRef();
        return S_OK;
    }
    STDMETHODIMP GetName(BSTR* out) override {
        *out = SysAllocString(L"Kategorie \u00e4");
        return S_OK;
    }
    STDMETHODIMP SetName(const wchar_t* text) override {
        name = text;
        return S_OK;
    }
    std::vector<ICategory*> children;
    ULONG childIndex = 0;
    std::vector<ULONG> moved;
    ULONG moveTarget = 0;
    int inserts = 0;
    bool insertedNull = false;
    std::vector<ITask*> inserted;
    std::vector<ITask*> tasks;
    std::wstring name;
    // Starts with an empty view list, so Next answers kEnumEnd at once.
    FakeEnum<IEnumCategoryView, ICategoryView> views{{}};
    ArrayLedger arrays;
};

// The category manager: attach pair counted, necessary view types handed out as counted arrays.
class FakeCategoryMgr : public Multi<ICategoryMgr, ICategoryMgr> {
  public:
    STDMETHODIMP AttachEvent(IUnknown* sink) override {
        ++attaches;
        sinks.push_back(sink);
        return S_OK;
    }
    STDMETHODIMP DetachEvent(IUnknown* sink) override {
        ++detaches;
        // std::erase removes every equal entry, so one detach clears a sink that was attached
        // twice.
        std::erase(sinks, sink);
        return S_OK;
    }
    STDMETHODIMP SetNecessaryCategoryViewType(const ULONG* a, ULONG na, const ULONG* b,
                                              ULONG nb) override {
        // Each list replaces the stored one. a and b are read for na and nb elements.
        first.assign(a, a + na);
        second.assign(b, b + nb);
        return S_OK;
    }
    STDMETHODIMP GetNecessaryCategoryViewType(ULONG** a, ULONG* na, ULONG** b, ULONG* nb) override {
        *a = first.empty() ? nullptr : arrays.HandOut(first);
        *na = static_cast<ULONG>(first.size());
        *b = second.empty() ? nullptr : arrays.HandOut(second);
        *nb = static_cast<ULONG>(second.size());
        return S_OK;
    }
    STDMETHODIMP ReleaseNecessaryCategoryViewTypeData(ULONG* a, ULONG* b) override {
        ++releases;
        released.clear();
        for (ULONG* array : {a, b}) {
            // A pointer this manager handed out goes back to the ledger. Any other non-null
            // pointer only has its first element read into released, which is cleared on every
            // call. For example, releasing a handed-out a together with a caller's b = {6} leaves
            // released = {6}.
            if (array != nullptr && !arrays.TakeBack(array)) {
                released.push_back(array[0]);  // the caller's own array: read, not freed
            }
        }
        return S_OK;
    }
    STDMETHODIMP LoadInitiallyAsync(IUnknown* s, ULONG c) override {
        sink = s;
        cookie = c;
        return S_OK;
    }
    STDMETHODIMP GetRootCategory(ICategory** out) override {
        *out = &root;
        root.AddRef();
        return S_OK;
    }
    STDMETHODIMP CreateAggregateCategoryView(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP DestroyAggregateCategoryView(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetAggregateCategoryView(ULONG, ICategoryView** out) override {
        *out = &view;
        view.AddRef();
        return S_OK;
    }
    STDMETHODIMP EnumAggregateCategoryView(IEnumCategoryView**) override { return E_NOTIMPL; }
    // Lookup always fails and writes a null category.
    STDMETHODIMP FindCategory(BSTR, ICategory** out) override { return *out = nullptr, E_FAIL; }
    STDMETHODIMP SetCurrentCategoryView(ICategoryView* v) override {
        ++currentSets;
        // Stored as a raw pointer without a reference, and counted in currentSets.
        current = v;
        return S_OK;
    }
    STDMETHODIMP GetCurrentCategoryView(ICategoryView**) override { return E_NOTIMPL; }
    STDMETHODIMP GetCategoryFromId(ULONG, ICategory**) override { return E_NOTIMPL; }
    STDMETHODIMP GetCategoryViewFromId(ULONG, ICategoryView**) override { return E_NOTIMPL; }
    STDMETHODIMP GetCurrentUserCategory(ICategory**) override { return E_NOTIMPL; }
    STDMETHODIMP CreateCategoryViewDescription(ICategoryViewDescription** out) override {
        *out = &description;
        description.AddRef();
        return S_OK;
    }
    STDMETHODIMP NotifyViewTaskInserted(ICategoryView*, ITask**, ULONG) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP NotifyViewTaskRemoved(ICategoryView*, ITask**, ULONG) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP NotifyViewTaskSelectedChanged(ICategoryView*) override { return E_NOTIMPL; }
    STDMETHODIMP NotifyViewUserUnreadTaskCountChanged(ICategoryView*) override { return E_NOTIMPL; }
    STDMETHODIMP NotifyCategoryTaskInserted(ICategory*, ITask**, ULONG) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP NotifyCategoryTaskRemoved(ICategory*, ITask**, ULONG) override {
        return E_NOTIMPL;
    }

    int attaches = 0;
    int detaches = 0;
    std::vector<IUnknown*> sinks;
    std::vector<ULONG> first;
    std::vector<ULONG> second;
    int releases = 0;
    std::vector<ULONG> released;
    platform::com_ptr<IUnknown> sink;
    ULONG cookie = 0;
    int currentSets = 0;
    ICategoryView* current = nullptr;
    // The objects the getters hand out live inside the manager, so no pointer they return stays
    // valid past the manager's lifetime.
    FakeCategoryNode root;
    FakeCategoryView view;
    FakeDescription description;
    ArrayLedger arrays;
};

// A proxy record answering both record interfaces.
struct FakeProxy : Multi<IProxyInfoSetting, IProxyInfo, IProxyInfoSetting> {
    STDMETHODIMP GetProxyType(ULONG* out) override { return *out = type, S_OK; }
    STDMETHODIMP GetServer(BSTR* out) override {
        return *out = SysAllocString(server.c_str()), S_OK;
    }
    STDMETHODIMP GetPort(USHORT* out) override { return *out = port, S_OK; }
    // GetUser fails and GetPassword succeeds, both writing a null string, so both outcomes of a
    // null BSTR can be tested.
    STDMETHODIMP GetUser(BSTR* out) override { return *out = nullptr, E_FAIL; }
    STDMETHODIMP GetPassword(BSTR* out) override { return *out = nullptr, S_OK; }
    STDMETHODIMP SetProxyType(ULONG value) override { return type = value, S_OK; }
    // Only type, server and port are stored. SetUser and SetPassword accept and discard their
    // text.
    STDMETHODIMP SetServer(const wchar_t* text) override { return server = text, S_OK; }
    STDMETHODIMP SetPort(USHORT value) override { return port = value, S_OK; }
    STDMETHODIMP SetUser(const wchar_t*) override { return S_OK; }
    STDMETHODIMP SetPassword(const wchar_t*) override { return S_OK; }
    ULONG type = 0;
    std::wstring server;
    USHORT port = 0;
};

// A URL record answering both record interfaces.
struct FakeUrl : Multi<IUrlInfoSetting, IUrlInfo, IUrlInfoSetting> {
    // Schema and path are fixed. Host and port start as example.org and 80 and can be changed
    // through the setters.
    STDMETHODIMP GetSchema(BSTR* out) override { return *out = SysAllocString(L"http"), S_OK; }
    STDMETHODIMP GetUser(BSTR* out) override { return *out = nullptr, S_OK; }
    STDMETHODIMP GetPassword(BSTR* out) override { return *out = nullptr, S_OK; }
    STDMETHODIMP GetHostName(BSTR* out) override {
        return *out = SysAllocString(host.c_str()), S_OK;
    }
    STDMETHODIMP GetPort(USHORT* out) override { return *out = port, S_OK; }
    STDMETHODIMP GetPath(BSTR* out) override { return *out = SysAllocString(L"/a"), S_OK; }
    STDMETHODIMP SetSchema(const wchar_t*) override { return S_OK; }
    STDMETHODIMP SetUser(const wchar_t*) override { return S_OK; }
    STDMETHODIMP SetPassword(const wchar_t*) override { return S_OK; }
    STDMETHODIMP SetHostName(const wchar_t* text) override { return host = text, S_OK; }
    STDMETHODIMP SetPort(USHORT value) override { return port = value, S_OK; }
    STDMETHODIMP SetPath(const wchar_t*) override { return S_OK; }
    std::wstring host = L"example.org";
    USHORT port = 80;
};

struct FakeTransaction : Multi<IStorageTransaction, IStorageTransaction> {
    // Records refs at the moment Begin runs, so a test can see how many references the caller held
    // during the call.
    STDMETHODIMP Begin() override {
        refsInCall = refs;
        begun = true;
        return S_OK;
    }
    STDMETHODIMP IsBegun() override { return begun ? S_OK : S_FALSE; }
    // Commit succeeds only after Begin and ends the transaction, so a second Commit without a new
    // Begin answers E_FAIL.
    STDMETHODIMP Commit() override { return begun ? (begun = false, S_OK) : E_FAIL; }
    STDMETHODIMP Rollback() override { return E_NOTIMPL; }
    bool begun = false;
    int refsInCall = 0;
};

// A kernel that hands out the category manager.
class FakeCategoryKernel : public FakeTessary {
  public:
    STDMETHODIMP GetCategoryMgr(ICategoryMgr** out) override {
        // Counts every call and hands out the same member manager, with one reference added per
        // call.
        ++managerCalls;
        *out = &manager;
        manager.AddRef();
        return S_OK;
    }
    int managerCalls = 0;
    FakeCategoryMgr manager;
};

}  // namespace download::testing
