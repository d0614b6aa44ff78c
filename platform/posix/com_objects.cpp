// COM initialisation counts and class creation: classes built into the layer first, then
// in-process servers registered in the registry.
#include <atomic>
#include <cwctype>
#include <map>
#include <mutex>
#include <string>

#include "platform/com.h"
#include "platform/posix/internal/com_servers.h"

namespace {

// Per-thread state: count holds the CoInitializeEx calls not yet matched by CoUninitialize, and
// model holds the model named by the first of them.
struct ThreadCom {
    ULONG count = 0;
    DWORD model = 0;
};
thread_local ThreadCom t_com;
// Initialisations in the multithreaded apartment, over all threads: while there is one, every
// thread of the process may use COM (the implicit multithreaded apartment).
std::atomic<long> g_multithreaded{0};

// COM calls need this thread initialised, or some thread initialised in the multithreaded
// apartment.
bool ComUsable() {
    return t_com.count > 0 || g_multithreaded.load() > 0;
}

// One lock guards both the built-in class map and the map of loaded server modules.
std::mutex& ClassLock() {
    static std::mutex lock;
    return lock;
}

std::map<CLSID, platform::BuiltInClassFactory>& BuiltInClasses() {
    // Starts with one class created by CreateShellLink; RegisterBuiltInClass adds, replaces or
    // removes entries.
    static std::map<CLSID, platform::BuiltInClassFactory> classes = {
        {CLSID{0x00021401, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}},
         &platform::detail::CreateShellLink},
    };
    return classes;
}

// A loaded in-process server, kept until CoFreeUnusedLibraries finds it unused.
struct ServerModule {
    void* module = nullptr;
    LPFNGETCLASSOBJECT getClassObject = nullptr;
    LPFNCANUNLOADNOW canUnloadNow = nullptr;
};
// Keyed by the server path folded to lower case, so paths that differ only in case share one
// loaded module.
std::map<std::wstring, ServerModule>& ServerModules() {
    static std::map<std::wstring, ServerModule> modules;
    return modules;
}

std::wstring FoldCase(std::wstring text) {
    for (auto& c : text) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return text;
}

// The class object handed out for a built-in class.
class BuiltInFactory final : public IClassFactory {
  public:
    // The count starts at one, held by the creator, who must Release it after taking the caller's
    // reference through QueryInterface.
    explicit BuiltInFactory(platform::BuiltInClassFactory create) : create_(create) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The count is atomic, so references may be taken and dropped from different threads.
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --refs_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        // The output is cleared first, so a creator that fails without writing leaves null.
        return create_(outer, riid, ppv);
    }
    // Does nothing: built-in classes live in this layer and are never unloaded.
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

  private:
    platform::BuiltInClassFactory create_;
    std::atomic<ULONG> refs_{1};
};

}  // namespace

namespace platform {

void RegisterBuiltInClass(REFCLSID clsid, BuiltInClassFactory create) {
    std::lock_guard<std::mutex> guard(ClassLock());
    // A null creator unregisters the class; otherwise the entry is added or replaced.
    if (create == nullptr) {
        BuiltInClasses().erase(clsid);
    } else {
        BuiltInClasses()[clsid] = create;
    }
}

}  // namespace platform

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID, DWORD dwCoInit) {
    // Only the apartment-threaded bit is kept, so other flags are ignored and the model is either
    // apartment-threaded or COINIT_MULTITHREADED, which is zero.
    const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    // A repeated call on the same thread must name the same model; it then only raises the count
    // and returns S_FALSE.
    if (t_com.count > 0) {
        if (t_com.model != model) {
            return RPC_E_CHANGED_MODE;
        }
        ++t_com.count;
        return S_FALSE;
    }
    t_com.model = model;
    t_com.count = 1;
    // Only a thread's first multithreaded initialisation raises the process-wide count; its last
    // CoUninitialize lowers it.
    if (model == COINIT_MULTITHREADED) {
        ++g_multithreaded;
    }
    return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

void WINAPI CoUninitialize() {
    // Extra calls at count zero do nothing.
    if (t_com.count > 0 && --t_com.count == 0 && t_com.model == COINIT_MULTITHREADED) {
        --g_multithreaded;
    }
}

HRESULT WINAPI OleInitialize(LPVOID pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

void WINAPI OleUninitialize() {
    CoUninitialize();
}

HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid,
                                LPVOID* ppv) {
    if (ppv == nullptr) {
        return E_INVALIDARG;
    }
    *ppv = nullptr;
    if (!ComUsable()) {
        return CO_E_NOTINITIALIZED;
    }
    // Only in-process contexts are served; any other context reports the class as not registered.
    if (!(dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) {
        return REGDB_E_CLASSNOTREG;
    }
    platform::BuiltInClassFactory builtIn = nullptr;
    {
        std::lock_guard<std::mutex> guard(ClassLock());
        auto it = BuiltInClasses().find(rclsid);
        if (it != BuiltInClasses().end()) {
            builtIn = it->second;
        }
    }
    if (builtIn != nullptr) {
        // Built-in classes are checked before the registry, so they win over a registered server
        // with the same CLSID.
        auto* factory = new BuiltInFactory(builtIn);
        HRESULT hr = factory->QueryInterface(riid, ppv);
        // Drops the creator's reference: the factory lives on only through the caller's reference,
        // and is deleted here if QueryInterface failed.
        factory->Release();
        return hr;
    }

    std::wstring path;
    HRESULT hr = platform::detail::FindInprocServer(rclsid, path);
    if (FAILED(hr)) {
        return hr;
    }
    LPFNGETCLASSOBJECT getClassObject = nullptr;
    {
        std::lock_guard<std::mutex> guard(ClassLock());
        auto& modules = ServerModules();
        const std::wstring key = FoldCase(path);
        auto it = modules.find(key);
        // Each folded path is loaded at most once; later lookups reuse its stored
        // DllGetClassObject.
        if (it == modules.end()) {
            ServerModule loaded;
            hr = platform::detail::LoadServerModule(path, loaded.module, loaded.getClassObject,
                                                    loaded.canUnloadNow);
            // Nothing is added on failure, so the next request tries to load the module again.
            if (FAILED(hr)) {
                return hr;
            }
            it = modules.emplace(key, loaded).first;
        }
        getClassObject = it->second.getClassObject;
    }
    // Called outside the lock: the server may create classes of its own.
    hr = getClassObject(rclsid, riid, ppv);
    if (FAILED(hr)) {
        *ppv = nullptr;
    }
    return hr;
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) {
        return hr;
    }
    // The analyzer cannot follow the reference count: CoGetClassObject handed out a reference.
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDelete)
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    // The factory's reference from CoGetClassObject is dropped whether or not creation succeeded.
    factory->Release();
    if (FAILED(hr)) {
        *ppv = nullptr;
    }
    return hr;
}

void WINAPI CoFreeUnusedLibraries() {
    std::lock_guard<std::mutex> guard(ClassLock());
    auto& modules = ServerModules();
    for (auto it = modules.begin(); it != modules.end();) {
        // Modules without DllCanUnloadNow are never unloaded; erase returns the next entry, so the
        // loop continues safely.
        if (it->second.canUnloadNow != nullptr && it->second.canUnloadNow() == S_OK) {
            platform::detail::UnloadServerModule(it->second.module);
            it = modules.erase(it);
        } else {
            ++it;
        }
    }
}

HRESULT WINAPI CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
    if (lpszProgID == nullptr || lpclsid == nullptr) {
        return E_INVALIDARG;
    }
    *lpclsid = GUID_NULL;
    CLSID clsid;
    HRESULT hr = platform::detail::FindProgIdClass(lpszProgID, clsid);
    if (FAILED(hr)) {
        return hr;
    }
    *lpclsid = clsid;
    return S_OK;
}

}  // extern "C"
