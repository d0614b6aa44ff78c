/*
 * Exposes the download core (an ITessary) to Lua as one process-wide CLuaDownloadKernel object,
 * its five standing event sinks and the method table Lua calls on it. Every Lua function starts by
 * resolving argument 1 to that object through Self; when no core is held, the core-backed methods
 * push E_FAIL and nothing else. Most table entries are generated rows that bind one ITessary slot
 * to argument descriptors, while LoadTask, CreateP2spTask, FindTask, GetTaskFromId and GetPeerId
 * are written out by hand. GetInstance must run first: it fills the object that Existing and
 * LuaCallQueue read.
 */
#include "download/lua/lua_download_kernel.h"

#include <string>
#include <utility>

#include "download/core/tasks/tessary.h"
#include "download/lua/lua_category_classes.h"
#include "download/lua/lua_tessary_classes.h"
#include "download/lua/lua_tessary_rows.h"
#include "platform/winsock.h"
#include "utility/peerid.h"
#include "utility/text.h"

namespace download {

namespace {

// Set once by GetInstance and never cleared or deleted, so Existing and LuaCallQueue return null
// only before the first GetInstance.
CLuaDownloadKernel* g_kernel = nullptr;

// The edition digit of the peer id when Lua gives none.
constexpr LONG kDefaultPeerIdEdition = 1048576;

// The object behind argument 1 as checked against kKernelClass; callers still test for null before
// using it.
CLuaDownloadKernel* Self(lua_State* L) {
    return static_cast<CLuaDownloadKernel*>(LuaCheckSelf(L, kKernelClass));
}

// Attach<sink>(event, function) and Detach<sink>(cookie) of one of the five standing sinks;
// without a core both answer E_FAIL alone.
template <class Sink, Sink& (CLuaDownloadKernel::*Get)()>
int AttachSink(lua_State* L) {
    // Get is a member-function pointer fixed at instantiation, so this one template serves all
    // five sinks. The Attach and Detach entries of a pair must name the same getter, or a cookie
    // would be looked up in another sink's table.
    CLuaDownloadKernel* self = Self(L);
    if (self == nullptr || self->Kernel() == nullptr) {
        return LuaPushResult(L, E_FAIL);
    }
    Sink& sink = (self->*Get)();
    return LuaAttachStandingSink(L, self->Kernel(), sink);
}

template <class Sink, Sink& (CLuaDownloadKernel::*Get)()>
int DetachSink(lua_State* L) {
    CLuaDownloadKernel* self = Self(L);
    if (self == nullptr || self->Kernel() == nullptr) {
        return LuaPushResult(L, E_FAIL);
    }
    Sink& sink = (self->*Get)();
    return LuaDetachStandingSink(L, self->Kernel(), sink);
}

int GetNetworkSettingAndStatusHelper(lua_State* L) {
    Self(L);
    return 0;
}

// GetPeerId([edition]): 0 and the peer id text, whatever the peer-id library does.
int GetPeerId(lua_State* L) {
    Self(L);
    // Argument 2 is optional; an absent value takes kDefaultPeerIdEdition.
    const LONG edition = LuaOptLong(L, 2, kDefaultPeerIdEdition);
    // The cast wraps a negative LONG; for example, -1 is passed as 0xFFFFFFFF.
    const std::string id = acquire_peerid(static_cast<std::uint32_t>(edition), std::wstring());
    LuaPushResult(L, S_OK);
    // Pushed with its explicit length, so any zero bytes inside the id are kept in the Lua string.
    lua_pushlstring(L, id.data(), id.size());
    return 2;
}

using K = CLuaDownloadKernel;

// The kernel interface of argument 1; without a core every method answers E_FAIL alone.
struct KernelSelf {
    // The policy the generated rows use to find their core: null when argument 1 resolves to
    // nothing or the object holds no core, and Missing is the answer pushed for that case.
    static platform::com_ptr<ITessary> Get(lua_State* L) {
        CLuaDownloadKernel* self = Self(L);
        return platform::com_ptr<ITessary>(self != nullptr ? self->Kernel() : nullptr);
    }
    static int Missing(lua_State* L) { return LuaPushResult(L, E_FAIL); }
};

// Bundles an ITessary member pointer and its argument descriptors into one lua_CFunction; the
// numbers in the descriptors are Lua stack indexes, starting at 2 because index 1 is the kernel
// object.
template <auto Slot, class... P>
constexpr lua_CFunction kRow = &rows::Row<KernelSelf, Slot, P...>;

using rows::Bool;
using rows::Int;
using rows::IntAs64;
using rows::OutInt;
using rows::OutObject;
using rows::OutText;
using rows::Text;
using rows::TextWhen;
using rows::UnusedText;

// LoadTask([handler, cookie]): the tasks come back through the handler's ItemLoaded and
// Complete, on this thread.
int LoadTask(lua_State* L) {
    CLuaDownloadKernel* self = Self(L);
    // The call lambda below captures this local by reference. That is sound only because
    // LuaCallAsync makes the core call before it returns.
    const platform::com_ptr<ITessary> kernel(self != nullptr ? self->Kernel() : nullptr);
    if (!kernel) {
        return LuaPushResult(L, E_FAIL);
    }
    // The handler is at index 2 and the cookie at index 3, and the sink is made only when a
    // handler is given. The maker captures self so that every event pushes this kernel object.
    // LuaCallAsync drops its own reference right after the core call, so the sink outlives that
    // call only through the references the core takes.
    return LuaCallAsync(
        L, 2, 3, [self] { return CreateOperationSink<CLuaLoadTaskCallback>(self); },
        [&kernel](IUnknown* sink, ULONG cookie) { return kernel->LoadTask(sink, cookie); });
}

// A full userdata's address, else null (light userdata and other values name no memory the
// binding can vouch for).
void* FullUserdata(lua_State* L, int index) {
    return lua_type(L, index) == LUA_TUSERDATA ? lua_touserdata(L, index) : nullptr;
}

// CreateP2spTask(url, referenceUrl, savePath, name, description[, cookie[, background[,
// urlLevel[, fileNameFixed[, socketInfo, data, dataLength[, openOnComplete]]]]]]): r and, when
// made, the new P2SP task. The core reads a whole protocol-information record from the socket
// block and dataLength bytes from the data buffer, so a socket block smaller than the record or
// a length beyond the buffer's own size is refused with E_INVALIDARG before any core call.
int CreateP2spTask(lua_State* L) {
    const auto kernel = KernelSelf::Get(L);
    if (!kernel) {
        return KernelSelf::Missing(L);
    }
    const CScopedBstr url = LuaCheckBstr(L, 2);
    const CScopedBstr referenceUrl = LuaCheckBstr(L, 3);
    const CScopedBstr savePath = LuaCheckBstr(L, 4);
    const CScopedBstr name = LuaCheckBstr(L, 5);
    const CScopedBstr description = LuaCheckBstr(L, 6);
    // An absent or nil cookie becomes an allocated empty BSTR rather than a null one.
    const CScopedBstr cookie =
        lua_isnoneornil(L, 7) ? CScopedBstr(SysAllocString(L"")) : LuaCheckBstr(L, 7);
    const BOOL background = LuaToBool(L, 8);
    const LONG urlLevel = LuaToLong(L, 9);
    const BOOL fileNameFixed = LuaToBool(L, 10);
    void* socketInfo = nullptr;
    void* data = nullptr;
    LONG dataLength = 0;
    // The socket block, data buffer and length are read only when argument 11 is given. In that
    // case argument 13 is required, and LuaCheckLong raises a Lua error if it is missing.
    if (!lua_isnoneornil(L, 11)) {
        socketInfo = FullUserdata(L, 11);
        // lua_objlen gives a full userdata's block size, so the check compares that size with the
        // record size. A value at 11 that is not a full userdata yields a null socketInfo and
        // skips the check.
        if (socketInfo != nullptr && lua_objlen(L, 11) < sizeof(WSAPROTOCOL_INFOW)) {
            return LuaPushResult(L, E_INVALIDARG);
        }
        data = FullUserdata(L, 12);
        dataLength = LuaCheckLong(L, 13);
        // A missing buffer forces the length to 0, so the core is never told to read bytes from
        // null. For example, with a 64-byte userdata a length of 64 passes, while 65 or -1 returns
        // E_INVALIDARG.
        if (data == nullptr) {
            dataLength = 0;
        } else if (dataLength < 0 || static_cast<std::size_t>(dataLength) > lua_objlen(L, 12)) {
            return LuaPushResult(L, E_INVALIDARG);
        }
    }
    // Read from index 14 whether or not the socket arguments were given.
    const LONG openOnComplete = LuaToLong(L, 14);
    platform::com_ptr<IP2spTask> task;
    const HRESULT hr =
        kernel->CreateP2spTask(url.Get(), referenceUrl.Get(), savePath.Get(), name.Get(),
                               description.Get(), cookie.Get(), background, urlLevel, fileNameFixed,
                               socketInfo, data, dataLength, openOnComplete, task.put());
    // detach hands the new reference to LuaPushObjectResult; on failure the pointer is still null.
    // The task is pushed as kP2spTaskClass, whereas FindTask pushes the same interface as
    // kTaskClass.
    return LuaPushObjectResult<CLuaTaskHolder, IP2spTask>(L, hr, task.detach(), kP2spTaskClass);
}

// FindTask(type, url, referenceUrl[, value]): nothing for a type other than 0; else r and the
// task found.
int FindTask(lua_State* L) {
    const auto kernel = KernelSelf::Get(L);
    if (!kernel) {
        return KernelSelf::Missing(L);
    }
    // Only type 0 is served; any other type returns no values at all, not an error code.
    if (LuaCheckLong(L, 2) != 0) {
        return 0;
    }
    std::wstring url;
    std::wstring referenceUrl;
    std::size_t length = 0;
    const char* text = luaL_checklstring(L, 3, &length);
    // Converted with the explicit byte length, so the text need not end at its first zero byte.
    zu::text::utf8_to_utf16(text, length, url);
    text = luaL_checklstring(L, 4, &length);
    zu::text::utf8_to_utf16(text, length, referenceUrl);
    // Argument 5 is optional and defaults to 0.
    const LONG value = LuaOptLong(L, 5, 0);
    platform::com_ptr<IP2spTask> task;
    const HRESULT hr = kernel->FindTask(0, url.c_str(), referenceUrl.c_str(), value, task.put());
    return LuaPushObjectResult<CLuaTaskHolder, IP2spTask>(L, hr, task.detach(), kTaskClass);
}

// GetTaskFromId(id): r and the task; the number is truncated to a signed 64-bit id.
int GetTaskFromId(lua_State* L) {
    const auto kernel = KernelSelf::Get(L);
    if (!kernel) {
        return KernelSelf::Missing(L);
    }
    // The signed 64-bit value is reinterpreted as unsigned and split into low and high 32-bit
    // halves. For example, 0x0000000500000007 is passed as 7 and 5, and -1 as 0xFFFFFFFF twice.
    const auto id = static_cast<std::uint64_t>(LuaCheckInt64(L, 2));
    platform::com_ptr<ITask> task;
    const HRESULT hr = kernel->GetTaskFromId(static_cast<ULONG>(id & 0xFFFFFFFFu),
                                             static_cast<ULONG>(id >> 32), task.put());
    return LuaPushObjectResult<CLuaTaskHolder, ITask>(L, hr, task.detach(), kTaskClass);
}

}  // namespace

// kernelEvents_ receives this object so every kernel event pushes it. events_ is set only when the
// core's concrete type is CTessary; for a null core or any other implementation it stays null.
CLuaDownloadKernel::CLuaDownloadKernel(ITessary* kernel) : kernel_(kernel), kernelEvents_(this) {
    if (auto* manager = dynamic_cast<CTessary*>(kernel)) {
        events_ = &manager->Events();
    }
}

CLuaDownloadKernel::~CLuaDownloadKernel() {
    // The sinks are members and die with this object, so any sink the core still holds is taken
    // off first. With a null core this does nothing.
    LuaDetachAttachedSinks(kernel_.get(), kernelEvents_, taskEvents_, taskStatusDetailEvents_,
                           p2spTaskEvents_, p2spTaskStatusDetailEvents_);
}

void* CLuaDownloadKernel::GetInstance(void* /*unused*/) {
    // Later calls return the cached object and never retry a core that failed to load.
    if (g_kernel != nullptr) {
        return g_kernel;
    }
    platform::com_ptr<IClassFactory> factory;
    platform::com_ptr<ITessary> kernel;
    // If the class object or CreateInstance fails, kernel stays null and the object is still made
    // and cached, so every core method then answers E_FAIL.
    if (SUCCEEDED(TessaryGetClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void()))) {
        factory->CreateInstance(nullptr, IID_ITessary, kernel.put_void());
    }
    // The constructor takes its own reference from the raw pointer, and the local com_ptr lets go
    // of its reference when this function returns.
    g_kernel = new CLuaDownloadKernel(kernel.get());
    return g_kernel;
}

CLuaDownloadKernel* CLuaDownloadKernel::Existing() {
    return g_kernel;
}

EventQueue* LuaCallQueue() {
    // Null before the first GetInstance, and also when the core is not a CTessary.
    return g_kernel != nullptr ? g_kernel->Events() : nullptr;
}

const LuaMethodEntry* CLuaDownloadKernel::Methods() {
    // A function-local static, built on first call and kept for the process's life. The all-null
    // entry at the end marks where the table stops.
    static const LuaMethodEntry methods[] = {
        {"Initialize", LuaDoor<kRow<&ITessary::Initialize, Text<2>, UnusedText<3>>>, nullptr},
        {"Uninitialize", LuaDoor<kRow<&ITessary::Uninitialize, UnusedText<2>>>, nullptr},
        {"InitializeDownloadInterface", LuaDoor<kRow<&ITessary::InitializeDownloadInterface>>,
         nullptr},
        {"LoadTask", LuaDoor<&LoadTask>, nullptr},
        {"GetNetworkSettingAndStatusHelper", LuaDoor<&GetNetworkSettingAndStatusHelper>, nullptr},
        {"GetStoragePath", LuaDoor<kRow<&ITessary::GetStoragePath, OutText<TextWhen::Succeeded>>>,
         nullptr},
        {"Refresh", LuaDoor<kRow<&ITessary::Refresh>>, nullptr},
        {"AttachEvent", LuaDoor<&AttachSink<CLuaDownloadKernelEventCallback, &K::KernelEvents>>,
         nullptr},
        {"DetachEvent", LuaDoor<&DetachSink<CLuaDownloadKernelEventCallback, &K::KernelEvents>>,
         nullptr},
        {"AttachTaskEvent", LuaDoor<&AttachSink<CLuaTaskEventCallback, &K::TaskEvents>>, nullptr},
        {"DetachTaskEvent", LuaDoor<&DetachSink<CLuaTaskEventCallback, &K::TaskEvents>>, nullptr},
        {"AttachTaskStatusDetailEvent",
         LuaDoor<&AttachSink<CLuaTaskStatusDetailEventCallback, &K::TaskStatusDetailEvents>>,
         nullptr},
        {"DetachTaskStatusDetailEvent",
         LuaDoor<&DetachSink<CLuaTaskStatusDetailEventCallback, &K::TaskStatusDetailEvents>>,
         nullptr},
        {"AttachP2spTaskEvent", LuaDoor<&AttachSink<CLuaP2spTaskEventCallback, &K::P2spTaskEvents>>,
         nullptr},
        {"DetachP2spTaskEvent", LuaDoor<&DetachSink<CLuaP2spTaskEventCallback, &K::P2spTaskEvents>>,
         nullptr},
        {"AttachP2spTaskStatusDetailEvent",
         LuaDoor<
             &AttachSink<CLuaP2spTaskStatusDetailEventCallback, &K::P2spTaskStatusDetailEvents>>,
         nullptr},
        {"DetachP2spTaskStatusDetailEvent",
         LuaDoor<
             &DetachSink<CLuaP2spTaskStatusDetailEventCallback, &K::P2spTaskStatusDetailEvents>>,
         nullptr},
        {"SetProductVersion", LuaDoor<kRow<&ITessary::SetProductVersion, Text<2>>>, nullptr},
        {"GetProductVersion", LuaDoor<kRow<&ITessary::GetProductVersion, OutText<>>>, nullptr},
        {"SetProductFlag", LuaDoor<kRow<&ITessary::SetProductFlag, Int<2>>>, nullptr},
        {"GetProductFlag", LuaDoor<kRow<&ITessary::GetProductFlag, OutInt<ULONG>>>, nullptr},
        {"SetListenPort", LuaDoor<kRow<&ITessary::SetListenPort, Int<2>, Int<3>>>, nullptr},
        {"GetListenPort", LuaDoor<kRow<&ITessary::GetListenPort, OutInt<USHORT>, OutInt<USHORT>>>,
         nullptr},
        {"SetCurrentLanguage", LuaDoor<kRow<&ITessary::SetCurrentLanguage, Text<2>>>, nullptr},
        {"GetCurrentLanguage", LuaDoor<kRow<&ITessary::GetCurrentLanguage, OutText<>>>, nullptr},
        {"SetUploadSpeedLimit", LuaDoor<kRow<&ITessary::SetUploadSpeedLimit, Int<2>, Int<3>>>,
         nullptr},
        {"GetUploadSpeedLimit",
         LuaDoor<kRow<&ITessary::GetUploadSpeedLimit, OutInt<LONG>, OutInt<LONG>>>, nullptr},
        {"SetDownloadSpeedLimit", LuaDoor<kRow<&ITessary::SetDownloadSpeedLimit, Int<2>>>, nullptr},
        {"GetDownloadSpeedLimit", LuaDoor<kRow<&ITessary::GetDownloadSpeedLimit, OutInt<ULONG>>>,
         nullptr},
        {"SetPartnerId", LuaDoor<kRow<&ITessary::SetPartnerId, Text<2>>>, nullptr},
        {"GetPartnerId", LuaDoor<kRow<&ITessary::GetPartnerId, OutText<>>>, nullptr},
        {"SetPluginId", LuaDoor<kRow<&ITessary::SetPluginId, Text<2>>>, nullptr},
        {"GetPluginId", LuaDoor<kRow<&ITessary::GetPluginId, OutText<>>>, nullptr},
        {"GetPeerId", LuaDoor<&GetPeerId>, nullptr},
        {"GetGlobalDownloadSpeed", LuaDoor<kRow<&ITessary::GetGlobalDownloadSpeed, OutInt<ULONG>>>,
         nullptr},
        {"GetGlobalUploadSpeed", LuaDoor<kRow<&ITessary::GetGlobalUploadSpeed, OutInt<ULONG>>>,
         nullptr},
        {"SetStartedTaskLimit", LuaDoor<kRow<&ITessary::SetStartedTaskLimit, Int<2>>>, nullptr},
        {"GetStartedTaskLimit", LuaDoor<kRow<&ITessary::GetStartedTaskLimit, OutInt<ULONG>>>,
         nullptr},
        {"SetStartLastTernimatedDownloadingTask",
         LuaDoor<kRow<&ITessary::SetStartLastTernimatedDownloadingTask, Bool<2>>>, nullptr},
        {"IsGaldrenPrivateUrl", LuaDoor<kRow<&ITessary::IsGaldrenPrivateUrl, rows::AnsiText<2>>>,
         nullptr},
        {"ParseGaldrenPrivateUrl",
         LuaDoor<kRow<&ITessary::ParseGaldrenPrivateUrl, Text<2>, OutText<>>>, nullptr},
        {"CreateUrlInfoSetting",
         LuaDoor<kRow<&ITessary::CreateUrlInfoSetting,
                      OutObject<IUrlInfoSetting, CLuaUrlInfoHolder, kUrlInfoSettingClass>>>,
         nullptr},
        {"ParseUrl",
         LuaDoor<kRow<&ITessary::ParseUrl, Text<2>,
                      OutObject<IUrlInfo, CLuaUrlInfoHolder, kUrlInfoClass>>>,
         nullptr},
        {"MakeUrl",
         LuaDoor<kRow<&ITessary::MakeUrl,
                      rows::Object<2, IUrlInfo, CLuaUrlInfoHolder, kUrlInfoClass>, OutText<>>>,
         nullptr},
        {"IsSchemaSupported", LuaDoor<kRow<&ITessary::IsSchemaSupported, Text<2>>>, nullptr},
        {"ParseFileNameFromUrlPath",
         LuaDoor<kRow<&ITessary::ParseFileNameFromUrlPath, Text<2>, OutText<>>>, nullptr},
        {"CreateP2spTask", LuaDoor<&CreateP2spTask>, nullptr},
        {"DestroyTask",
         LuaDoor<kRow<&ITessary::DestroyTask, rows::Object<2, ITask, CLuaTaskHolder, kTaskClass>,
                      Int<3>>>,
         nullptr},
        {"FindTask", LuaDoor<&FindTask>, nullptr},
        {"GetTaskFromId", LuaDoor<&GetTaskFromId>, nullptr},
        {"EnumTask",
         LuaDoor<kRow<&ITessary::EnumTask, Int<2>,
                      OutObject<IEnumTask, CLuaEnumTaskHolder, kEnumTaskClass>>>,
         nullptr},
        {"CreateStorageTransaction",
         LuaDoor<kRow<&ITessary::CreateStorageTransaction,
                      OutObject<IStorageTransaction, CLuaStorageTransactionHolder,
                                kStorageTransactionClass>>>,
         nullptr},
        {"ImportDownloadedTask",
         LuaDoor<kRow<&ITessary::ImportDownloadedTask, Text<2>, Text<3>, Text<4>, Text<5>, Text<6>,
                      Int<7>, IntAs64<8>>>,
         nullptr},
        {"GetCategoryMgr", LuaDoor<&LuaKernelGetCategoryMgr>, nullptr},
        {"StartBatchOperationJournal", LuaDoor<kRow<&ITessary::StartBatchOperationJournal>>,
         nullptr},
        {"IsBatchOperationJournalStarted", LuaDoor<kRow<&ITessary::IsBatchOperationJournalStarted>>,
         nullptr},
        {"EndBatchOperationJournal", LuaDoor<kRow<&ITessary::EndBatchOperationJournal>>, nullptr},
        {nullptr, nullptr, nullptr},
    };
    return methods;
}

HRESULT TessaryGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
    return GetTessaryClassObject(clsid, riid, out);
}

HRESULT TessaryCanUnloadNow() {
    // S_OK only when the module's lock count is exactly zero.
    return TessaryModuleLockCount() == 0 ? S_OK : S_FALSE;
}

}  // namespace download
