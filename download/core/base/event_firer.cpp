/*
 * Compares COM objects by their IUnknown identity, which the firers use to hold at most one sink
 * per object. It also defines the typed fire methods of the manager's and the views' events. Each
 * passes a lambda to the shared Fire loop, and two of them first write a debug trace.
 */
#include "download/core/base/event_firer.h"

#include <string>

#include "platform/debug.h"

namespace download {

bool SameComObject(IUnknown* a, IUnknown* b) {
    // A null pointer equals only another null.
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    // Pointers to different interfaces of one object differ, so each side is asked for IUnknown
    // and those answers are compared.
    platform::com_ptr<IUnknown> identityA;
    platform::com_ptr<IUnknown> identityB;
    if (FAILED(a->QueryInterface(IID_IUnknown, identityA.put_void())) ||
        FAILED(b->QueryInterface(IID_IUnknown, identityB.put_void()))) {
        // If either side refuses IUnknown, only the raw pointers are compared.
        return a == b;
    }
    return identityA.get() == identityB.get();
}

HRESULT CTessaryEventFirer::FireInitialized(ITessary* manager) {
    // The lambda captures manager by reference; Fire runs it on each sink of its snapshot before
    // it returns.
    return Fire([&](ITessaryEvent* sink) { sink->Initialized(manager); });
}

HRESULT CTessaryEventFirer::FireUninitializing(ITessary* manager) {
    return Fire([&](ITessaryEvent* sink) { sink->Uninitializing(manager); });
}

HRESULT CTessaryEventFirer::FireUninitialized(ITessary* manager) {
    return Fire([&](ITessaryEvent* sink) { sink->Uninitialized(manager); });
}

HRESULT CTessaryEventFirer::FireTessaryPropertyChanged(ITessary* manager, ULONG propertyId) {
    const std::wstring trace =
        L"CTessaryEventFirer::FireTessaryPropertyChanged : ChangedProperty = " +
        std::to_wstring(propertyId);
    OutputDebugStringW(trace.c_str());
    return Fire([&](ITessaryEvent* sink) { sink->PropertyChanged(manager, propertyId); });
}

HRESULT CCategoryViewEventFirer::FireCategoryViewUserUnreadTaskCountChanged(ICategoryView* view) {
    ULONG id = 0;
    ULONG type = 0;
    // A null view is traced with id 0 and type 0 and is still delivered to the sinks.
    if (view != nullptr) {
        view->GetId(&id);
        view->GetType(&type);
    }
    const std::wstring trace =
        L"CCategoryViewEventFirer::FireCategoryViewUserUnreadTaskCountChanged : ViewId = " +
        std::to_wstring(id) + L", Type = " + std::to_wstring(type);
    OutputDebugStringW(trace.c_str());
    return Fire([&](ICategoryViewEvent* sink) { sink->UnreadTaskCountChanged(view); });
}

}  // namespace download
