// Counting fakes of the core's interfaces for the binding's tests: a kernel whose AttachEvent
// and DetachEvent are counted and keep the sink, and plain objects that count their references.
#pragma once

#include <vector>

#include "download/core/base/tessary_interfaces.h"
#include "download/core/tests/support/stub_category.h"
#include "download/core/tests/support/stub_task.h"
#include "platform/com_ptr.h"

namespace download::testing {

// Reference counting that only counts; the test owns the object. `Id` names the interface
// answered when `I` is a stub class implementing it.
template <class I, class Id = I>
class Counted : public I {
  public:
    // Reference-counting fakes of the core's kernel interface and of task, category, view and
    // plain IUnknown stubs. Counted wraps a stub or interface so that QueryInterface answers
    // IUnknown and one interface id, while AddRef and Release only move a public refs counter.
    // FakeTessary answers E_NOTIMPL from every kernel slot except AttachEvent, DetachEvent and
    // LoadTask, which count their calls and record what they were given. attachResult and
    // detachResult choose the HRESULTs of the event pair. The test owns each object, so a Release
    // to zero never destroys anything.
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        // With I = StubCategory and Id = ICategory, a query for ICategory answers this object cast
        // to ICategory. With the default Id = I, both comparisons reduce to I's own id and
        // IUnknown.
        if (riid == IID_IUnknown || riid == VELMORA_UUIDOF(Id)) {
            *object = static_cast<Id*>(this);
            // One reference for the caller on each successful query.
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Counts only, with no deletion, so an unbalanced Release leaves refs negative.
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }
    int refs = 0;
};

// Answers IP2spTask queries through StubP2spTask.
struct FakeTask : Counted<StubP2spTask, IP2spTask> {};
struct FakeCategory : Counted<StubCategory, ICategory> {};
struct FakeView : Counted<StubCategoryView, ICategoryView> {
    // Fixed id 1 and type 0, independent of any setter.
    STDMETHODIMP GetId(ULONG* id) override { return *id = 1, S_OK; }
    STDMETHODIMP GetType(ULONG* type) override { return *type = 0, S_OK; }
};
// Id defaults to IUnknown, so this object answers only IUnknown.
struct FakeUnknown : Counted<IUnknown> {};

// Every slot answers E_NOTIMPL except the event attach pair, which counts.
class FakeTessary : public Counted<ITessary> {
  public:
    STDMETHODIMP AttachEvent(IUnknown* sink) override {
        // The call is counted and the sink kept even when attachResult is set to a failure.
        ++attaches;
        sinks.push_back(sink);
        return attachResult;
    }
    STDMETHODIMP DetachEvent(IUnknown* sink) override {
        ++detaches;
        // Removes every matching sink, and the call is counted even when none matched.
        std::erase(sinks, sink);
        return detachResult;
    }
    STDMETHODIMP LoadTask(IUnknown* sink, ULONG cookie) override {
        // Each call overwrites the previously recorded sink and cookie.
        ++loads;
        loadSink = sink;
        loadCookie = cookie;
        return S_OK;
    }
    int loads = 0;
    platform::com_ptr<IUnknown> loadSink;
    ULONG loadCookie = 0;
    int attaches = 0;
    int detaches = 0;
    // Set to a failure to make AttachEvent report it after still recording the sink.
    HRESULT attachResult = S_OK;
    HRESULT detachResult = S_OK;
    std::vector<IUnknown*> sinks;

    STDMETHODIMP Initialize(const wchar_t*, LONG) override { return E_NOTIMPL; }
    STDMETHODIMP Uninitialize(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP InitializeDownloadInterface() override { return E_NOTIMPL; }
    STDMETHODIMP GetNetworkSettingAndStatusHelper(IUnknown**) override { return E_NOTIMPL; }
    STDMETHODIMP GetStoragePath(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP Refresh() override { return E_NOTIMPL; }
    STDMETHODIMP SetProductVersion(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP GetProductVersion(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SetProductFlag(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetProductFlag(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetListenPort(USHORT, USHORT) override { return E_NOTIMPL; }
    STDMETHODIMP GetListenPort(USHORT*, USHORT*) override { return E_NOTIMPL; }
    STDMETHODIMP SetCurrentLanguage(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP GetCurrentLanguage(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SetUploadSpeedLimit(LONG, LONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetUploadSpeedLimit(LONG*, LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetDownloadSpeedLimit(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetDownloadSpeedLimit(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetPartnerId(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP GetPartnerId(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SetPluginId(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP GetPluginId(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetPeerId(char*) override { return E_NOTIMPL; }
    STDMETHODIMP GetGlobalDownloadSpeed(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetGlobalUploadSpeed(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetStartedTaskLimit(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetStartedTaskLimit(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetStartLastTernimatedDownloadingTask(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP IsGaldrenPrivateUrl(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP ParseGaldrenPrivateUrl(const wchar_t*, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP CreateUrlInfoSetting(IUrlInfoSetting**) override { return E_NOTIMPL; }
    STDMETHODIMP ParseUrl(const wchar_t*, IUrlInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP MakeUrl(IUrlInfo*, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP IsSchemaSupported(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP ParseFileNameFromUrlPath(const wchar_t*, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP CreateP2spTask(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*,
                                const wchar_t*, const wchar_t*, BOOL, LONG, BOOL, void*, void*,
                                LONG, LONG, IP2spTask**) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP DestroyTask(ITask*, LONG) override { return E_NOTIMPL; }
    STDMETHODIMP FindTask(ULONG, const wchar_t*, const wchar_t*, LONG, IP2spTask**) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP GetTaskFromId(ULONG, ULONG, ITask**) override { return E_NOTIMPL; }
    STDMETHODIMP EnumTask(ULONG, IEnumTask**) override { return E_NOTIMPL; }
    STDMETHODIMP CreateStorageTransaction(IStorageTransaction**) override { return E_NOTIMPL; }
    STDMETHODIMP ImportDownloadedTask(const wchar_t*, const wchar_t*, const wchar_t*,
                                      const wchar_t*, const wchar_t*, LONG, LONGLONG) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP CreateProxyInfoSetting(IProxyInfoSetting**) override { return E_NOTIMPL; }
    // FakeCategoryKernel overrides this to hand out its manager.
    STDMETHODIMP GetCategoryMgr(ICategoryMgr**) override { return E_NOTIMPL; }
    STDMETHODIMP StartBatchOperationJournal() override { return E_NOTIMPL; }
    STDMETHODIMP IsBatchOperationJournalStarted() override { return E_NOTIMPL; }
    STDMETHODIMP EndBatchOperationJournal() override { return E_NOTIMPL; }
    // Returns a null object directly rather than through an HRESULT.
    CCategoryMgr* STDMETHODCALLTYPE GetCategoryMgrObject() override { return nullptr; }
};

}  // namespace download::testing
