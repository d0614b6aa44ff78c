// A small in-process server for the COM creation tests: one class whose objects are dispatch
// objects with a default value. Uses only the interface declarations, nothing of the layer.
#include <atomic>

#include "platform/tests/support/com_test_server.h"

namespace {

// Live TestObjects; DllCanUnloadNow requires zero here and in g_locks.
std::atomic<long> g_objects{0};
// Counts references to the static factory together with LockServer locks.
std::atomic<long> g_locks{0};

class TestObject final : public IDispatch {
  public:
    // refs_ starts at 1, so whoever calls new owns one reference.
    TestObject() { ++g_objects; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    // The object deletes itself when the count reaches zero; with a private destructor, Release is
    // the only way it is destroyed.
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --refs_;
        if (left == 0)
            delete this;
        return left;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    // Only a property get of DISPID_VALUE with a result pointer succeeds; parameters are ignored
    // and kTestObjectValue comes back as VT_I4.
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result,
                        EXCEPINFO*, UINT*) override {
        if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || result == nullptr) {
            return DISP_E_MEMBERNOTFOUND;
        }
        result->vt = VT_I4;
        result->lVal = kTestObjectValue;
        return S_OK;
    }

  private:
    ~TestObject() { --g_objects; }
    std::atomic<ULONG> refs_{1};
};

class Factory final : public IClassFactory {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The factory is static: its references keep the module loaded like locks.
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++g_locks); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--g_locks); }
    // The new object starts at 1, QueryInterface adds one on success, and Release drops the
    // creator's share. On success the caller holds the only reference; on failure the object is
    // deleted and *ppv stays null.
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        auto* object = new TestObject();
        const HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        // Locks share g_locks with the factory's references, so either one keeps DllCanUnloadNow
        // at S_FALSE.
        lock ? ++g_locks : --g_locks;
        return S_OK;
    }
};

// A static object, so Release only decrements the count and never deletes.
Factory g_factory;

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid,
                                                                            REFIID riid,
                                                                            void** ppv) {
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    // Only the one test class is served; any other CLSID gets CLASS_E_CLASSNOTAVAILABLE with *ppv
    // already null.
    if (clsid != CLSID_VelmoraTestObject)
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    // S_OK only when no objects are alive and no factory references or locks remain.
    return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE;
}
