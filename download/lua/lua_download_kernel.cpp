#include "download/lua/lua_download_kernel.h"

#include <string>
#include <utility>

#include "download/core/tessary.h"
#include "download/lua/lua_category_classes.h"
#include "download/lua/lua_tessary_classes.h"
#include "utility/peerid.h"
#include "utility/text.h"

namespace download {

namespace {

CLuaDownloadKernel* g_kernel = nullptr;

// The edition digit of the peer id when Lua gives none.
constexpr LONG kDefaultPeerIdEdition = 1048576;

CLuaDownloadKernel* Self(lua_State* L) {
    return static_cast<CLuaDownloadKernel*>(LuaCheckSelf(L, kKernelClass));
}

// Whether the event at index k of the table is one that AttachFromLua would find, read the
// same way (a non-string, non-number raises the argument error here, before any core call).
bool KnowsEvent(lua_State* L, CLuaEventTable& table, int k) {
    if (lua_isnumber(L, k)) {
        return table.GetCallbacks(static_cast<int>(lua_tointeger(L, k))) != nullptr;
    }
    std::size_t length = 0;
    const char* name = luaL_checklstring(L, k, &length);
    std::wstring wide;
    zu::text::utf8_to_utf16(name, length, wide);
    return table.FindByName(wide) != nullptr;
}

// Attach<sink>(event, function): the sink goes to the core with the first function attached
// to it; results 0 and the cookie (unsigned 32-bit), the core's failure alone, or nothing
// when no function was attached.
template <class Sink, Sink& (CLuaDownloadKernel::*Get)()>
int AttachSink(lua_State* L) {
    CLuaDownloadKernel* self = Self(L);
    if (self == nullptr || self->Kernel() == nullptr) {
        return LuaPushResult(L, E_FAIL);
    }
    Sink& sink = (self->*Get)();
    CLuaEventTable& table = sink.Events();
    if (!lua_isfunction(L, 3) || !KnowsEvent(L, table, 2)) {
        return 0;
    }
    if (table.AttachedCount() == 0) {
        const HRESULT hr = self->Kernel()->AttachEvent(static_cast<IUnknown*>(&sink));
        if (FAILED(hr)) {
            return LuaPushResult(L, hr);
        }
    }
    const std::uint32_t cookie = table.AttachFromLua(L, 2);
    if (cookie == 0) {
        // Only a full cookie table gets here: the sink leaves the core with its last function.
        if (table.AttachedCount() == 0) {
            self->Kernel()->DetachEvent(static_cast<IUnknown*>(&sink));
        }
        return 0;
    }
    LuaPushResult(L, S_OK);
    lua_pushinteger(L, static_cast<lua_Integer>(cookie));
    return 2;
}

// Detach<sink>(cookie): the sink leaves the core with its last function; results 0, the
// core's failure alone, or nothing for a cookie that names no attached function.
template <class Sink, Sink& (CLuaDownloadKernel::*Get)()>
int DetachSink(lua_State* L) {
    CLuaDownloadKernel* self = Self(L);
    if (self == nullptr || self->Kernel() == nullptr) {
        return LuaPushResult(L, E_FAIL);
    }
    Sink& sink = (self->*Get)();
    CLuaEventTable& table = sink.Events();
    if (table.DetachFromLua(L, 2) == 0) {
        return 0;
    }
    if (table.AttachedCount() == 0) {
        const HRESULT hr = self->Kernel()->DetachEvent(static_cast<IUnknown*>(&sink));
        if (FAILED(hr)) {
            return LuaPushResult(L, hr);
        }
    }
    return LuaPushResult(L, S_OK);
}

int GetNetworkSettingAndStatusHelper(lua_State* L) {
    Self(L);
    return 0;
}

// GetPeerId([edition]): 0 and the peer id text, whatever the peer-id library does.
int GetPeerId(lua_State* L) {
    Self(L);
    const LONG edition = LuaOptLong(L, 2, kDefaultPeerIdEdition);
    const std::string id = acquire_peerid(static_cast<std::uint32_t>(edition), std::wstring());
    LuaPushResult(L, S_OK);
    lua_pushlstring(L, id.data(), id.size());
    return 2;
}

using K = CLuaDownloadKernel;

}  // namespace

CLuaDownloadKernel::CLuaDownloadKernel(ITessary* kernel) : kernel_(kernel), kernelEvents_(this) {}

CLuaDownloadKernel::~CLuaDownloadKernel() {
    // The core must not keep sinks that go away with this object.
    if (!kernel_) {
        return;
    }
    const std::pair<IUnknown*, std::size_t> sinks[] = {
        {&kernelEvents_, kernelEvents_.Events().AttachedCount()},
        {&taskEvents_, taskEvents_.Events().AttachedCount()},
        {&taskStatusDetailEvents_, taskStatusDetailEvents_.Events().AttachedCount()},
        {&p2spTaskEvents_, p2spTaskEvents_.Events().AttachedCount()},
        {&p2spTaskStatusDetailEvents_, p2spTaskStatusDetailEvents_.Events().AttachedCount()},
    };
    for (const auto& [sink, attached] : sinks) {
        if (attached != 0) {
            kernel_->DetachEvent(sink);
        }
    }
}

void* CLuaDownloadKernel::GetInstance(void* /*unused*/) {
    if (g_kernel != nullptr) {
        return g_kernel;
    }
    platform::com_ptr<IClassFactory> factory;
    platform::com_ptr<ITessary> kernel;
    if (SUCCEEDED(TessaryGetClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void()))) {
        factory->CreateInstance(nullptr, IID_ITessary, kernel.put_void());
    }
    g_kernel = new CLuaDownloadKernel(kernel.get());
    return g_kernel;
}

CLuaDownloadKernel* CLuaDownloadKernel::Existing() {
    return g_kernel;
}

const LuaMethodEntry* CLuaDownloadKernel::Methods() {
    static const LuaMethodEntry methods[] = {
        {"GetNetworkSettingAndStatusHelper", &GetNetworkSettingAndStatusHelper, nullptr},
        {"AttachEvent", &AttachSink<CLuaDownloadKernelEventCallback, &K::KernelEvents>, nullptr},
        {"DetachEvent", &DetachSink<CLuaDownloadKernelEventCallback, &K::KernelEvents>, nullptr},
        {"GetCategoryMgr", &LuaKernelGetCategoryMgr, nullptr},
        {"AttachTaskEvent", &AttachSink<CLuaTaskEventCallback, &K::TaskEvents>, nullptr},
        {"DetachTaskEvent", &DetachSink<CLuaTaskEventCallback, &K::TaskEvents>, nullptr},
        {"AttachTaskStatusDetailEvent",
         &AttachSink<CLuaTaskStatusDetailEventCallback, &K::TaskStatusDetailEvents>, nullptr},
        {"DetachTaskStatusDetailEvent",
         &DetachSink<CLuaTaskStatusDetailEventCallback, &K::TaskStatusDetailEvents>, nullptr},
        {"AttachP2spTaskEvent", &AttachSink<CLuaP2spTaskEventCallback, &K::P2spTaskEvents>,
         nullptr},
        {"DetachP2spTaskEvent", &DetachSink<CLuaP2spTaskEventCallback, &K::P2spTaskEvents>,
         nullptr},
        {"AttachP2spTaskStatusDetailEvent",
         &AttachSink<CLuaP2spTaskStatusDetailEventCallback, &K::P2spTaskStatusDetailEvents>,
         nullptr},
        {"DetachP2spTaskStatusDetailEvent",
         &DetachSink<CLuaP2spTaskStatusDetailEventCallback, &K::P2spTaskStatusDetailEvents>,
         nullptr},
        {"GetPeerId", &GetPeerId, nullptr},
        {nullptr, nullptr, nullptr},
    };
    return methods;
}

HRESULT TessaryGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
    return GetTessaryClassObject(clsid, riid, out);
}

HRESULT TessaryCanUnloadNow() {
    return TessaryModuleLockCount() == 0 ? S_OK : S_FALSE;
}

}  // namespace download
