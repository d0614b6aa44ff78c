// The event sinks of the Lua binding: each turns the core's calls of one sink interface into
// calls of the Lua functions attached to that event. Standing sinks (one per interface, owned
// by a Lua-side object, any number of functions per event, attached by cookie) and operation
// sinks (made for one asynchronous call, one function per event, reference-counted).
// User-interface thread only: the core fires on the thread that owns the Lua state.
#pragma once

#include <lua.hpp>

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "download/core/base/event_firer.h"
#include "download/core/base/tessary_interfaces.h"
#include "download/lua/lua_tessary_classes.h"
#include "luabridge/lua_event_sink.h"
#include "luabridge/lua_event_table.h"
#include "platform/com_ptr.h"

namespace download {

// Values pushed for the events' arguments (found by CallInOutT through their namespace).

// A native object of a class that is not held (the kernel and category-manager objects).
struct LuaNativeArg {
    void* object;
    const char* className;
};
inline void LuaPushValue(lua_State* L, const LuaNativeArg& value) {
    if (value.object == nullptr || ZULRT_PushZUObject(L, value.className, value.object) != 0) {
        lua_pushnil(L);
    }
}

// A core object handed to Lua as a new userdata of its class with its own holder.
template <class Holder>
struct LuaHeldArg {
    typename Holder::Interface* object;
    const char* className;
};
template <class Holder>
void LuaPushValue(lua_State* L, const LuaHeldArg<Holder>& value) {
    LuaPushHolder<Holder>(L, value.object, value.className);
}

// The core's array, copied at the slot's call: a table of new userdata at 1 to n (a null
// element leaves its key unset), or nil for an empty array.
template <class Holder>
struct LuaHeldArrayArg {
    std::vector<typename Holder::Interface*> objects;
    const char* className;
};
template <class Holder>
void LuaPushValue(lua_State* L, const LuaHeldArrayArg<Holder>& value) {
    if (value.objects.empty()) {
        lua_pushnil(L);
        return;
    }
    lua_createtable(L, static_cast<int>(value.objects.size()), 0);
    int key = 1;
    for (auto* object : value.objects) {
        if (object != nullptr) {
            LuaPushHolder<Holder>(L, object, value.className);
            lua_rawseti(L, -2, key);
        }
        ++key;
    }
}

template <class Holder, class T>
LuaHeldArrayArg<Holder> CopyArray(T** items, ULONG count, const char* className) {
    LuaHeldArrayArg<Holder> copy{{}, className};
    if (items != nullptr) {
        copy.objects.assign(items, items + count);
    }
    return copy;
}

// A standing sink: not reference-counted (AddRef and Release answer 0); its owner embeds it.
template <class Interface>
class CLuaStandingSink : public Interface {
  public:
    explicit CLuaStandingSink(const LuaEventDescriptor* events)
        : events_(events, LuaEventOrder::AttachOrder) {}
    CLuaStandingSink(const CLuaStandingSink&) = delete;
    CLuaStandingSink& operator=(const CLuaStandingSink&) = delete;
    virtual ~CLuaStandingSink() = default;

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (riid != IID_IUnknown && riid != VELMORA_UUIDOF(Interface)) {
            return E_NOINTERFACE;
        }
        *object = static_cast<Interface*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 0; }
    STDMETHODIMP_(ULONG) Release() override { return 0; }

    CLuaEventTable& Events() { return events_; }
    // Whether the core holds the sink. Kept apart from the attached count: the functions of a
    // Lua state that closed leave the table without a Lua call, and the sink stays with the
    // core until a Detach of the next state's last function or the owner's end takes it off.
    bool InCore() const { return inCore_; }
    void SetInCore(bool inCore) { inCore_ = inCore; }

  protected:
    // Calls every function attached to the event (S_OK also when there is none); E_FAIL for
    // an event the table does not have. Once a function ends the session the event belongs
    // to, the functions after it do not hear it.
    template <class... Args>
    HRESULT Deliver(int id, const Args&... args) {
        return events_.FireWhile([] { return EventDeliveryScope::StillCurrent(); }, id, args...) !=
                       0
                   ? S_OK
                   : E_FAIL;
    }

  private:
    CLuaEventTable events_;
    bool inCore_ = false;
};

// An operation sink: reference-counted; made with Create, which hands out the first reference.
template <class Interface>
class CLuaOperationSink : public Interface {
  public:
    CLuaOperationSink(const CLuaOperationSink&) = delete;
    CLuaOperationSink& operator=(const CLuaOperationSink&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (riid != IID_IUnknown && riid != VELMORA_UUIDOF(Interface)) {
            return E_NOINTERFACE;
        }
        *object = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++count_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --count_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    CLuaEventSink& Functions() { return functions_; }

  protected:
    explicit CLuaOperationSink(const LuaEventDescriptor* events) : functions_(events) {}
    virtual ~CLuaOperationSink() = default;

    // Calls the event's one function: S_OK when it ran without error, E_FAIL when there is
    // none or it failed.
    template <class... Args>
    HRESULT Deliver(int id, const Args&... args) {
        const platform::com_ptr<Interface> hold(this);  // the call may drop the last other one
        return functions_.Fire(id, args...) ? S_OK : E_FAIL;
    }

  private:
    ULONG count_ = 0;
    CLuaEventSink functions_;
};

// Makes an operation sink holding one reference.
template <class Sink, class... Args>
platform::com_ptr<Sink> CreateOperationSink(Args&&... args) {
    return platform::com_ptr<Sink>(new (std::nothrow) Sink(std::forward<Args>(args)...));
}

// The asynchronous form of a Lua method: without a handler (absent or nil) the core is called
// with no sink and 0; otherwise a new sink takes the handler (a function serves "Complete",
// a table gives a function per event by id + 1 or by name) and the core is called with it and
// the required integer cookie. Results: the core's result code, E_OUTOFMEMORY alone when the
// sink cannot be made, or nothing when the handler is neither a function nor a table.
// `call(IUnknown* sink, ULONG cookie)` makes the core call; `make()` the sink.
template <class Make, class Call>
int LuaCallAsync(lua_State* L, int handlerIndex, int cookieIndex, Make make, Call call) {
    if (lua_isnoneornil(L, handlerIndex)) {
        return LuaPushResult(L, call(nullptr, 0));
    }
    auto sink = make();
    if (!sink) {
        return LuaPushResult(L, E_OUTOFMEMORY);
    }
    if (!sink->Functions().AttachFromLua(L, handlerIndex)) {
        return 0;
    }
    const auto cookie = static_cast<ULONG>(LuaCheckLong(L, cookieIndex));
    const HRESULT hr = call(static_cast<IUnknown*>(sink.get()), cookie);
    sink.reset();
    return LuaPushResult(L, hr);
}

// A standing sink's Attach and Detach methods over the core object `core` that takes sinks
// through its AttachEvent and DetachEvent slots.

// Whether the event at index k is one that AttachFromLua would find, read the same way (a
// value that is neither a number nor a text raises the argument error before any core call).
bool LuaKnowsEvent(lua_State* L, CLuaEventTable& table, int k);

// Takes the sink off the core when it holds the sink and no function is attached to it.
template <class Core, class Interface>
HRESULT LuaLeaveCoreWhenUnused(Core* core, CLuaStandingSink<Interface>& sink) {
    if (!sink.InCore() || sink.Events().AttachedCount() != 0) {
        return S_OK;
    }
    const HRESULT hr = core->DetachEvent(static_cast<IUnknown*>(&sink));
    if (SUCCEEDED(hr)) {
        sink.SetInCore(false);
    }
    return hr;
}

// Attach(event, function) at indexes 2 and 3: the sink goes to the core with the first
// function attached to it; results 0 and the cookie (unsigned 32-bit), the core's failure
// alone, or nothing when no function was attached.
template <class Core, class Interface>
int LuaAttachStandingSink(lua_State* L, Core* core, CLuaStandingSink<Interface>& sink) {
    CLuaEventTable& table = sink.Events();
    if (!lua_isfunction(L, 3) || !LuaKnowsEvent(L, table, 2)) {
        return 0;
    }
    if (!sink.InCore()) {
        const HRESULT hr = core->AttachEvent(static_cast<IUnknown*>(&sink));
        if (FAILED(hr)) {
            return LuaPushResult(L, hr);
        }
        sink.SetInCore(true);
    }
    const std::uint32_t cookie = table.AttachFromLua(L, 2);
    if (cookie == 0) {
        // Only a full cookie table gets here: the sink leaves the core with its last function.
        LuaLeaveCoreWhenUnused(core, sink);
        return 0;
    }
    LuaPushResult(L, S_OK);
    lua_pushinteger(L, static_cast<lua_Integer>(cookie));
    return 2;
}

// Detach(cookie) at index 2: the sink leaves the core with its last function; results 0, the
// core's failure alone, or nothing for a cookie that names no attached function.
template <class Core, class Interface>
int LuaDetachStandingSink(lua_State* L, Core* core, CLuaStandingSink<Interface>& sink) {
    LuaCheckInt32Range(L, 2);
    if (sink.Events().DetachFromLua(L, 2) == 0) {
        return 0;
    }
    const HRESULT hr = LuaLeaveCoreWhenUnused(core, sink);
    return LuaPushResult(L, FAILED(hr) ? hr : S_OK);
}

// Takes the sinks the core holds off it (null core: nothing), so that the core keeps no sink
// that goes away with its owner.
template <class Core, class... Sinks>
void LuaDetachAttachedSinks(Core* core, Sinks&... sinks) {
    if (core == nullptr) {
        return;
    }
    const auto detach = [core](IUnknown* sink, bool inCore) {
        if (inCore) {
            core->DetachEvent(sink);
        }
    };
    (detach(static_cast<IUnknown*>(&sinks), sinks.InCore()), ...);
}

// Standing sinks

class CLuaDownloadKernelEventCallback final : public CLuaStandingSink<ITessaryEvent> {
  public:
    static const LuaEventDescriptor kEvents[];
    // `kernel` is the kernel Lua object pushed for every event.
    explicit CLuaDownloadKernelEventCallback(void* kernel)
        : CLuaStandingSink(kEvents), kernel_(kernel) {}
    STDMETHODIMP Initialized(ITessary*) override { return Deliver(0, Kernel()); }
    STDMETHODIMP Uninitializing(ITessary*) override { return Deliver(1, Kernel()); }
    STDMETHODIMP Uninitialized(ITessary*) override { return Deliver(2, Kernel()); }
    STDMETHODIMP PropertyChanged(ITessary*, ULONG id) override { return Deliver(3, Kernel(), id); }

  private:
    LuaNativeArg Kernel() const { return {kernel_, kKernelClass}; }
    void* kernel_;
};

class CLuaTaskEventCallback final : public CLuaStandingSink<ITaskEvent> {
  public:
    static const LuaEventDescriptor kEvents[];
    CLuaTaskEventCallback() : CLuaStandingSink(kEvents) {}
    STDMETHODIMP StatusChanged(ITask* t, ULONG before) override {
        return Deliver(0, Task(t), before);
    }
    STDMETHODIMP InRecycleStateChanged(ITask* t) override { return Deliver(1, Task(t)); }
    STDMETHODIMP CategoryChanged(ITask* t) override { return Deliver(2, Task(t)); }
    STDMETHODIMP BackgroundChanged(ITask* t) override { return Deliver(3, Task(t)); }
    STDMETHODIMP SavePathChanged(ITask* t) override { return Deliver(4, Task(t)); }
    STDMETHODIMP NameChanged(ITask* t) override { return Deliver(5, Task(t)); }
    STDMETHODIMP DescriptionChanged(ITask* t) override { return Deliver(6, Task(t)); }
    STDMETHODIMP ExtraPropertyChanged(ITask* t, ULONG id) override {
        return Deliver(7, Task(t), id);
    }

  private:
    static LuaHeldArg<CLuaTaskHolder> Task(ITask* t) { return {t, kTaskClass}; }
};

class CLuaTaskStatusDetailEventCallback final : public CLuaStandingSink<ITaskStatusDetailEvent> {
  public:
    static const LuaEventDescriptor kEvents[];
    CLuaTaskStatusDetailEventCallback() : CLuaStandingSink(kEvents) {}
    STDMETHODIMP StatusDetailChanged(IUnknown* detail, ULONG value) override {
        return Deliver(0, LuaHeldArg<CLuaTaskStatusDetailHolder>{detail, kTaskStatusDetailClass},
                       value);
    }
};

class CLuaP2spTaskEventCallback final : public CLuaStandingSink<IP2spTaskEvent> {
  public:
    static const LuaEventDescriptor kEvents[];
    CLuaP2spTaskEventCallback() : CLuaStandingSink(kEvents) {}
    STDMETHODIMP UrlChanged(IP2spTask* t) override { return Deliver(0, Task(t)); }
    STDMETHODIMP ExtraPropertyChanged(IP2spTask* t, ULONG id) override {
        return Deliver(1, Task(t), id);
    }

  private:
    static LuaHeldArg<CLuaTaskHolder> Task(IP2spTask* t) { return {t, kP2spTaskClass}; }
};

class CLuaP2spTaskStatusDetailEventCallback final
    : public CLuaStandingSink<IP2spTaskStatusDetailEvent> {
  public:
    static const LuaEventDescriptor kEvents[];
    CLuaP2spTaskStatusDetailEventCallback() : CLuaStandingSink(kEvents) {}
    STDMETHODIMP StatusDetailChanged(IUnknown* detail, ULONG value) override {
        return Deliver(
            0, LuaHeldArg<CLuaTaskStatusDetailHolder>{detail, kP2spTaskStatusDetailClass}, value);
    }
};

class CLuaCategoryMgrEventCallback final : public CLuaStandingSink<ICategoryMgrEvent> {
  public:
    static const LuaEventDescriptor kEvents[];
    // `categoryMgr` is the category-manager Lua object pushed for every event.
    explicit CLuaCategoryMgrEventCallback(void* categoryMgr)
        : CLuaStandingSink(kEvents), categoryMgr_(categoryMgr) {}
    STDMETHODIMP Initialized(ICategoryMgr*) override { return Deliver(0, Mgr()); }
    STDMETHODIMP Uninitializing(ICategoryMgr*) override { return Deliver(1, Mgr()); }
    STDMETHODIMP Uninitialized(ICategoryMgr*) override { return Deliver(2, Mgr()); }
    STDMETHODIMP AggregateCategoryViewCreated(ICategoryMgr*, ULONG type) override {
        return Deliver(3, Mgr(), type);
    }
    STDMETHODIMP AggregateCategoryViewDestroying(ICategoryMgr*, ULONG type) override {
        return Deliver(4, Mgr(), type);
    }
    STDMETHODIMP AggregateCategoryViewDestroyed(ICategoryMgr*, ULONG type) override {
        return Deliver(5, Mgr(), type);
    }
    STDMETHODIMP CurrentCategoryViewChanged(ICategoryMgr*) override { return Deliver(6, Mgr()); }

  private:
    LuaNativeArg Mgr() const { return {categoryMgr_, kCategoryMgrClass}; }
    void* categoryMgr_;
};

class CLuaCategoryEventCallback final : public CLuaStandingSink<ICategoryEvent> {
  public:
    static const LuaEventDescriptor kEvents[];
    CLuaCategoryEventCallback() : CLuaStandingSink(kEvents) {}
    STDMETHODIMP Initialized(ICategory* c) override { return Deliver(0, Cat(c)); }
    STDMETHODIMP Uninitializing(ICategory* c) override { return Deliver(1, Cat(c)); }
    STDMETHODIMP Uninitialized(ICategory* c) override { return Deliver(2, Cat(c)); }
    STDMETHODIMP ChildCreated(ICategory* c, ICategory* child) override {
        return Deliver(3, Cat(c), Cat(child));
    }
    STDMETHODIMP ChildDestroying(ICategory* c, ICategory* child) override {
        return Deliver(4, Cat(c), Cat(child));
    }
    STDMETHODIMP ChildDestroyed(ICategory* c, ICategory* child) override {
        return Deliver(5, Cat(c), Cat(child));
    }
    STDMETHODIMP ChildInserted(ICategory* c, ICategory** children, ULONG count) override {
        return Deliver(6, Cat(c), CopyArray<CLuaCategoryHolder>(children, count, kCategoryClass));
    }
    STDMETHODIMP CategoryViewCreated(ICategory* c, ICategoryView* v) override {
        return Deliver(7, Cat(c), View(v));
    }
    STDMETHODIMP CategoryViewDestroying(ICategory* c, ICategoryView* v) override {
        return Deliver(8, Cat(c), View(v));
    }
    STDMETHODIMP CategoryViewDestroyed(ICategory* c, ICategoryView* v) override {
        return Deliver(9, Cat(c), View(v));
    }
    STDMETHODIMP TaskInserted(ICategory* c, ITask** tasks, ULONG count) override {
        return Deliver(10, Cat(c), Tasks(tasks, count));
    }
    STDMETHODIMP TaskRemoving(ICategory* c, ITask** tasks, ULONG count) override {
        return Deliver(11, Cat(c), Tasks(tasks, count));
    }
    STDMETHODIMP TaskRemoved(ICategory* c, ITask** tasks, ULONG count) override {
        return Deliver(12, Cat(c), Tasks(tasks, count));
    }
    STDMETHODIMP NameChanged(ICategory* c) override { return Deliver(13, Cat(c)); }
    STDMETHODIMP DescriptionChanged(ICategory* c) override { return Deliver(14, Cat(c)); }
    STDMETHODIMP DefaultPathChanged(ICategory* c) override { return Deliver(15, Cat(c)); }
    STDMETHODIMP IconIndexChanged(ICategory* c) override { return Deliver(16, Cat(c)); }
    STDMETHODIMP IconPathChanged(ICategory* c) override { return Deliver(17, Cat(c)); }

  private:
    static LuaHeldArg<CLuaCategoryHolder> Cat(ICategory* c) { return {c, kCategoryClass}; }
    static LuaHeldArg<CLuaCategoryViewHolder> View(ICategoryView* v) {
        return {v, kCategoryViewClass};
    }
    static LuaHeldArrayArg<CLuaTaskHolder> Tasks(ITask** tasks, ULONG count) {
        return CopyArray<CLuaTaskHolder>(tasks, count, kTaskClass);
    }
};

class CLuaCategoryViewEventCallback final : public CLuaStandingSink<ICategoryViewEvent> {
  public:
    static const LuaEventDescriptor kEvents[];
    CLuaCategoryViewEventCallback() : CLuaStandingSink(kEvents) {}
    STDMETHODIMP Initialized(ICategoryView* v) override { return Deliver(0, View(v)); }
    STDMETHODIMP Uninitializing(ICategoryView* v) override { return Deliver(1, View(v)); }
    STDMETHODIMP Uninitialized(ICategoryView* v) override { return Deliver(2, View(v)); }
    STDMETHODIMP TaskInserted(ICategoryView* v, ITask** tasks, ULONG count) override {
        return Deliver(3, View(v), Tasks(tasks, count));
    }
    STDMETHODIMP TaskRemoving(ICategoryView* v, ITask** tasks, ULONG count) override {
        return Deliver(4, View(v), Tasks(tasks, count));
    }
    STDMETHODIMP TaskRemoved(ICategoryView* v, ITask** tasks, ULONG count) override {
        return Deliver(5, View(v), Tasks(tasks, count));
    }
    STDMETHODIMP TaskMoving(ICategoryView* v, ITask** tasks, ULONG count, ULONG value) override {
        return Deliver(6, View(v), Tasks(tasks, count), value);
    }
    STDMETHODIMP TaskMoved(ICategoryView* v, ITask** tasks, ULONG count, ULONG value) override {
        return Deliver(7, View(v), Tasks(tasks, count), value);
    }
    STDMETHODIMP TaskSorted(ICategoryView* v, ULONG value) override {
        return Deliver(8, View(v), value);
    }
    STDMETHODIMP UnreadTaskCountChanged(ICategoryView* v) override { return Deliver(9, View(v)); }
    STDMETHODIMP TaskSelectedChanged(ICategoryView* v) override { return Deliver(10, View(v)); }
    STDMETHODIMP ActiveChanged(ICategoryView* v) override { return Deliver(11, View(v)); }

  private:
    static LuaHeldArg<CLuaCategoryViewHolder> View(ICategoryView* v) {
        return {v, kCategoryViewClass};
    }
    static LuaHeldArrayArg<CLuaTaskHolder> Tasks(ITask** tasks, ULONG count) {
        return CopyArray<CLuaTaskHolder>(tasks, count, kTaskClass);
    }
};

// Operation sinks ("Complete" is event 0 in each)

class CLuaLoadTaskCallback final : public CLuaOperationSink<ILoadTaskEvent> {
  public:
    static const LuaEventDescriptor kEvents[];
    explicit CLuaLoadTaskCallback(void* kernel) : CLuaOperationSink(kEvents), kernel_(kernel) {}
    STDMETHODIMP ItemLoaded(ITessary*, ULONG cookie, ITask* t) override {
        return Deliver(1, Kernel(), cookie, LuaHeldArg<CLuaTaskHolder>{t, kTaskClass});
    }
    STDMETHODIMP Complete(ITessary*, HRESULT result, ULONG cookie) override {
        return Deliver(0, Kernel(), result, cookie);
    }

  private:
    LuaNativeArg Kernel() const { return {kernel_, kKernelClass}; }
    void* kernel_;
};

class CLuaSortTaskCallback final : public CLuaOperationSink<ISortTaskEvent> {
  public:
    static const LuaEventDescriptor kEvents[];
    CLuaSortTaskCallback() : CLuaOperationSink(kEvents) {}
    STDMETHODIMP Complete(ICategoryView* v, HRESULT result, ULONG cookie) override {
        return Deliver(0, LuaHeldArg<CLuaCategoryViewHolder>{v, kCategoryViewClass}, result,
                       cookie);
    }
};

class CLuaSubsetFilterCallback final : public CLuaOperationSink<ISubsetFilterEvent> {
  public:
    static const LuaEventDescriptor kEvents[];
    CLuaSubsetFilterCallback() : CLuaOperationSink(kEvents) {}
    STDMETHODIMP Complete(IUnknown* filter, HRESULT result, ULONG cookie) override {
        return Deliver(0, LuaHeldArg<CLuaSubsetFilterHolder>{filter, kSubsetFilterClass}, result,
                       cookie);
    }
};

class CLuaSubsetFilter2Callback final : public CLuaOperationSink<ISubsetFilter2Event> {
  public:
    static const LuaEventDescriptor kEvents[];
    CLuaSubsetFilter2Callback() : CLuaOperationSink(kEvents) {}
    STDMETHODIMP ItemFound(IUnknown* filter, ULONG value, ITask* t) override {
        return Deliver(1, Filter(filter), value, LuaHeldArg<CLuaTaskHolder>{t, kTaskClass});
    }
    STDMETHODIMP Complete(IUnknown* filter, HRESULT result, ULONG cookie) override {
        return Deliver(0, Filter(filter), result, cookie);
    }

  private:
    static LuaHeldArg<CLuaSubsetFilter2Holder> Filter(IUnknown* f) {
        return {f, kSubsetFilter2Class};
    }
};

class CLuaLoadInitiallyCallback final : public CLuaOperationSink<ILoadInitiallyEvent> {
  public:
    static const LuaEventDescriptor kEvents[];
    explicit CLuaLoadInitiallyCallback(void* categoryMgr)
        : CLuaOperationSink(kEvents), categoryMgr_(categoryMgr) {}
    STDMETHODIMP CategoryLoaded(ICategoryMgr*, ULONG cookie, ICategory* c) override {
        return Deliver(1, Mgr(), cookie, LuaHeldArg<CLuaCategoryHolder>{c, kCategoryClass});
    }
    STDMETHODIMP CategoryViewLoaded(ICategoryMgr*, ULONG cookie, ICategoryView* v) override {
        return Deliver(2, Mgr(), cookie, LuaHeldArg<CLuaCategoryViewHolder>{v, kCategoryViewClass});
    }
    STDMETHODIMP Complete(ICategoryMgr*, HRESULT result, ULONG cookie) override {
        return Deliver(0, Mgr(), result, cookie);
    }

  private:
    LuaNativeArg Mgr() const { return {categoryMgr_, kCategoryMgrClass}; }
    void* categoryMgr_;
};

}  // namespace download
