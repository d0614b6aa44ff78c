/*
 * Exposes task objects, P2SP task objects, task status details and P2SP status details to Lua as
 * method tables. Most rows are built by rows::Row from a Self type and a list of argument and out
 * descriptors. A base Self accepts a userdata of either its own class or the derived class. A
 * derived Self accepts only its own class. Hand-written functions cover derived-object lookup,
 * SetProxy and user data; user data moves between Lua values and VARIANTs through
 * LuaToUserDataVariant and LuaPushUserDataVariant. Each table is a function-local static that ends
 * with kEnd.
 */
#include "download/lua/lua_task_classes.h"

#include <cmath>
#include <string>

#include "download/lua/lua_tessary_classes.h"
#include "download/lua/lua_tessary_rows.h"
#include "platform/com_ptr.h"
#include "utility/text.h"

namespace download {

namespace {

using platform::com_ptr;

// The held object of argument 1 when it is a userdata of the class (or of the derived one),
// else null.
template <class Holder>
typename Holder::Interface* HeldSelf(lua_State* L, const char* className,
                                     const char* derivedClassName) {
    // A missing slot and an empty holder both end as null, so callers test one pointer.
    void** slot = LuaSelfSlot(L, className, derivedClassName);
    auto* holder = slot != nullptr ? static_cast<Holder*>(*slot) : nullptr;
    return holder != nullptr ? holder->Get() : nullptr;
}

// The objects the four classes' rows work on; without one a method returns no values. A base
// class takes objects of either class; a derived class checks its objects and asks them for
// the derived interface on each call.
using TaskSelf = rows::Base<ITask, CLuaTaskHolder, kTaskClass, kP2spTaskClass>;
using P2spTaskSelf = rows::Checked<IP2spTask, CLuaTaskHolder, kP2spTaskClass>;
using StatusDetailSelf = rows::Base<ITaskStatusDetail, CLuaTaskStatusDetailHolder,
                                    kTaskStatusDetailClass, kP2spTaskStatusDetailClass>;
using P2spStatusDetailSelf =
    rows::Checked<IP2spTaskStatusDetail, CLuaTaskStatusDetailHolder, kP2spTaskStatusDetailClass>;

// Each alias fixes the Self type, so a table row only names the interface method and its
// descriptors. Int<2>, Text<2> and Bool<2> read Lua argument 2, and the Out descriptors stand for
// values the method writes back.
template <auto Slot, class... P>
constexpr lua_CFunction kTask = &rows::Row<TaskSelf, Slot, P...>;
template <auto Slot, class... P>
constexpr lua_CFunction kP2sp = &rows::Row<P2spTaskSelf, Slot, P...>;
template <auto Slot, class... P>
constexpr lua_CFunction kDetail = &rows::Row<StatusDetailSelf, Slot, P...>;
template <auto Slot, class... P>
constexpr lua_CFunction kP2spDetail = &rows::Row<P2spStatusDetailSelf, Slot, P...>;

using rows::Bool;
using rows::Int;
using rows::OutBool;
using rows::OutInt;
using rows::OutObject;
using rows::OutText;
using rows::OutU64;
using rows::Text;
using rows::TextWhen;
using TextIfAny = OutText<TextWhen::NotEmpty>;

// A VARIANT owned for the length of one call.
class CScopedVariant {
  public:
    // VariantInit makes the later VariantClear valid even when the call never fills the value.
    // Copying is deleted so that the VARIANT is cleared only once.
    CScopedVariant() { VariantInit(&value_); }
    CScopedVariant(const CScopedVariant&) = delete;
    CScopedVariant& operator=(const CScopedVariant&) = delete;
    ~CScopedVariant() { VariantClear(&value_); }
    VARIANT* get() { return &value_; }

  private:
    VARIANT value_;
};

// The userdata of the class or of the derived class at the index, else null.
void** ObjectSlotAt(lua_State* L, int index, const char* className, const char* derivedClassName) {
    // lua_getmetatable pushes nothing when it returns 0, so the early return leaves the stack as
    // it was.
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) {
        return nullptr;
    }
    bool match = false;
    // On each pass the object's metatable sits at -2 and the class metatable from the registry at
    // -1. An unregistered name pushes nil, which never compares equal. Only the pushed class
    // metatable is popped, so the object's metatable stays in place for the next comparison.
    for (const char* name : {className, derivedClassName}) {
        luaL_getmetatable(L, name);
        match = match || lua_rawequal(L, -1, -2) != 0;
        lua_pop(L, 1);
    }
    // Drops the object's metatable, so the stack ends as it began.
    lua_pop(L, 1);
    // The userdata block stores a pointer to the holder, so callers read the holder through *slot.
    return match ? static_cast<void**>(lua_touserdata(L, index)) : nullptr;
}

// A text argument read with lua_tolstring: a value that is no string or number is "".
std::wstring LooseText(lua_State* L, int index) {
    std::size_t length = 0;
    // lua_tolstring turns a number argument into its string in place, so 5 becomes "5". Nil,
    // booleans and tables return null and give an empty string.
    const char* text = lua_tolstring(L, index, &length);
    std::wstring wide;
    if (text != nullptr) {
        zu::text::utf8_to_utf16(text, length, wide);
    }
    return wide;
}

// The GUID of a user-data family: at most 39 characters of the text; a text that does not
// parse is GUID_NULL.
GUID UserDataGuid(lua_State* L, int index) {
    const std::wstring text = LooseText(L, index);
    // The zeroed buffer has room for 40 characters, but at most 39 are copied. The last character
    // therefore stays the terminator, because std::wstring::copy writes none. A longer text is cut
    // to 39 characters before parsing. A braced GUID of 38 characters fits whole.
    wchar_t buffer[40] = {};
    text.copy(buffer, 39);
    GUID guid = GUID_NULL;
    // Resetting on failure makes GUID_NULL the result, whatever the failed call left in guid.
    if (FAILED(CLSIDFromString(buffer, &guid))) {
        guid = GUID_NULL;
    }
    return guid;
}

CScopedBstr UserDataKey(lua_State* L, int index) {
    const std::wstring key = LooseText(L, index);
    // Passing the length keeps any embedded NUL characters of the Lua string in the BSTR.
    return CScopedBstr(SysAllocStringLen(key.c_str(), static_cast<UINT>(key.size())));
}

// Task

// GetDerivedObject(): the P2SP task object of the same task, or nothing.
int TaskGetDerivedObject(lua_State* L) {
    const com_ptr<ITask> task = TaskSelf::Get(L);
    com_ptr<IP2spTask> p2sp;
    // The query only tests whether the task has the P2SP interface. The new userdata holds the
    // ITask pointer under the P2SP class, and the P2SP rows query again on each call.
    if (!task || FAILED(task.query(IID_IP2spTask, p2sp)) || !p2sp) {
        return 0;
    }
    LuaPushHolder<CLuaTaskHolder>(L, task.get(), kP2spTaskClass);
    return 1;
}

// SetProxy(slots, proxy or nil): the proxy must be a ProxyInfo or ProxyInfoSetting object.
int TaskSetProxy(lua_State* L) {
    const com_ptr<ITask> task = TaskSelf::Get(L);
    if (!task) {
        return 0;
    }
    // The count is later cast to ULONG, so -1 reaches SetProxy as 4294967295.
    const LONG slots = LuaCheckLong(L, 2);
    com_ptr<IProxyInfo> proxy;
    // When argument 3 is absent or nil, proxy stays null and SetProxy gets a null pointer. An
    // empty holder, or a failed QueryInterface, also leaves proxy null.
    if (!lua_isnoneornil(L, 3)) {
        void** slot = ObjectSlotAt(L, 3, kProxyInfoClass, kProxyInfoSettingClass);
        if (slot == nullptr) {
            // Any other value raises a Lua type error on argument 3 that names the ProxyInfo
            // class.
            return luaL_typerror(L, 3, kProxyInfoClass);
        }
        const auto* holder = static_cast<CLuaProxyInfoHolder*>(*slot);
        if (holder != nullptr && holder->Get() != nullptr) {
            holder->Get()->QueryInterface(IID_IProxyInfo, proxy.put_void());
        }
    }
    return LuaPushResult(L, task->SetProxy(static_cast<ULONG>(slots), proxy.get()));
}

// SetUserData(guid, key, value)
int TaskSetUserData(lua_State* L) {
    const com_ptr<ITask> task = TaskSelf::Get(L);
    if (!task) {
        return 0;
    }
    const GUID guid = UserDataGuid(L, 2);
    const CScopedBstr key = UserDataKey(L, 3);
    CScopedVariant value;
    // Types other than number and string leave the value VT_EMPTY. The CScopedVariant clears the
    // value, including a BSTR, after SetUserData returns.
    LuaToUserDataVariant(L, 4, value.get());
    return LuaPushResult(L, task->SetUserData(guid, key.Get(), value.get()));
}

// GetUserData(guid, key): r, then nil after a failure, else the value (nil for a stored value
// that is neither a number nor a text).
int TaskGetUserData(lua_State* L) {
    const com_ptr<ITask> task = TaskSelf::Get(L);
    if (!task) {
        return 0;
    }
    const GUID guid = UserDataGuid(L, 2);
    const CScopedBstr key = UserDataKey(L, 3);
    CScopedVariant value;
    const HRESULT hr = task->GetUserData(guid, key.Get(), value.get());
    LuaPushResult(L, hr);
    // After a failure nil is pushed in place of whatever the core left in the VARIANT. The caller
    // always receives two values, with the result first.
    if (FAILED(hr)) {
        lua_pushnil(L);
    } else {
        LuaPushUserDataVariant(L, *value.get());
    }
    return 2;
}

// Status details

// GetDerivedObject(): the P2SP status-detail object of the same progress, or nothing.
int StatusDetailGetDerivedObject(lua_State* L) {
    // Works like TaskGetDerivedObject but on the raw held pointer. The pushed userdata shares that
    // pointer under the P2SP status-detail class.
    IUnknown* held =
        HeldSelf<CLuaTaskStatusDetailHolder>(L, kTaskStatusDetailClass, kP2spTaskStatusDetailClass);
    com_ptr<IP2spTaskStatusDetail> p2sp;
    if (held == nullptr ||
        FAILED(held->QueryInterface(IID_IP2spTaskStatusDetail, p2sp.put_void())) || !p2sp) {
        return 0;
    }
    LuaPushHolder<CLuaTaskStatusDetailHolder>(L, held, kP2spTaskStatusDetailClass);
    return 1;
}

// Every method table in this file ends with this all-null entry.
constexpr LuaMethodEntry kEnd = {nullptr, nullptr, nullptr};

}  // namespace

// VariantInit overwrites out without clearing it, so out must not already own data. Numbers become
// VT_I8 when they lie within 0.0001 of a whole value and VT_R8 otherwise. Strings become VT_BSTR.
// Any other type stays VT_EMPTY.
void LuaToUserDataVariant(lua_State* L, int index, VARIANT* out) {
    VariantInit(out);
    switch (lua_type(L, index)) {
        case LUA_TNUMBER: {
            const double number = lua_tonumber(L, index);
            // The nudge toward larger magnitude lets trunc land on the nearby whole number. For
            // example, 2.99995 becomes 3.00005, truncates to 3 and differs from it by 0.00005, so
            // it is stored as I8 3. By contrast, 2.5 truncates to 2, differs by 0.5 and stays R8.
            // For -2.99995 the nudge gives -3.00005, which truncates to -3.
            const double whole = std::trunc(number > 0 ? number + 0.0001 : number - 0.0001);
            // The bounds are -2^63 inclusive and 2^63 exclusive, the range of LONGLONG. So 1e19
            // stays R8, and the cast below cannot overflow.
            if (std::fabs(number - whole) < 0.0001 && whole >= -9223372036854775808.0 &&
                whole < 9223372036854775808.0) {
                V_VT(out) = VT_I8;
                V_I8(out) = static_cast<LONGLONG>(whole);
            } else {
                V_VT(out) = VT_R8;
                V_R8(out) = number;
            }
            break;
        }
        case LUA_TSTRING: {
            std::size_t length = 0;
            const char* text = lua_tolstring(L, index, &length);
            std::wstring wide;
            zu::text::utf8_to_utf16(text, length, wide);
            V_VT(out) = VT_BSTR;
            V_BSTR(out) = SysAllocStringLen(wide.c_str(), static_cast<UINT>(wide.size()));
            // When allocation fails, the type falls back to VT_EMPTY, so no null BSTR is marked as
            // present.
            if (V_BSTR(out) == nullptr) {
                V_VT(out) = VT_EMPTY;
            }
            break;
        }
        // Nil, booleans, tables, functions and userdata take this branch.
        default:
            break;
    }
}

// VT_I8 goes through lua_Number. Past 2^53 a value rounds, so 9007199254740993 reads back as
// 9007199254740992. Any VARIANT type other than R8, I8 and BSTR is pushed as nil.
void LuaPushUserDataVariant(lua_State* L, const VARIANT& value) {
    switch (V_VT(&value)) {
        case VT_R8:
            lua_pushnumber(L, V_R8(&value));
            break;
        case VT_I8:
            lua_pushnumber(L, static_cast<lua_Number>(V_I8(&value)));
            break;
        case VT_BSTR:
            LuaPushBstr(L, V_BSTR(&value));
            break;
        default:
            lua_pushnil(L);
            break;
    }
}

// The static table is built on the first call, and every later call returns the same pointer. The
// __gc row is given both class names, so it ends holders of either the task class or the P2SP task
// class.
const LuaMethodEntry* TaskMethods() {
    using Detail = OutObject<ITaskStatusDetail, CLuaTaskStatusDetailHolder, kTaskStatusDetailClass>;
    using Proxy = OutObject<IProxyInfo, CLuaProxyInfoHolder, kProxyInfoClass>;
    using Category = OutObject<ICategory, CLuaCategoryHolder, kCategoryClass>;
    // GetProxy reads its slot number from argument 2 and hands back the proxy as a ProxyInfo
    // object.
    static const LuaMethodEntry methods[] = {
        {"__gc", &LuaHolderGc<CLuaTaskHolder, kTaskClass, kP2spTaskClass>, nullptr},
        {"GetDerivedObject", LuaDoor<&TaskGetDerivedObject>, nullptr},
        {"GetId", LuaDoor<kTask<&ITask::GetId, OutU64<LONGLONG>>>, nullptr},
        {"GetType", LuaDoor<kTask<&ITask::GetType, OutInt<ULONG>>>, nullptr},
        {"GetStatus", LuaDoor<kTask<&ITask::GetStatus, OutInt<ULONG>>>, nullptr},
        {"SetUserRead", LuaDoor<kTask<&ITask::SetUserRead, Bool<2>>>, nullptr},
        {"IsUserRead", LuaDoor<kTask<&ITask::IsUserRead>>, nullptr},
        {"Start", LuaDoor<kTask<&ITask::Start>>, nullptr},
        {"Stop", LuaDoor<kTask<&ITask::Stop>>, nullptr},
        {"IsInRecycle", LuaDoor<kTask<&ITask::IsInRecycle>>, nullptr},
        {"RemoveToRecycle", LuaDoor<kTask<&ITask::RemoveToRecycle>>, nullptr},
        {"RecoverFromRecycle", LuaDoor<kTask<&ITask::RecoverFromRecycle>>, nullptr},
        {"IsDestroyed", LuaDoor<kTask<&ITask::IsDestroyed>>, nullptr},
        {"IsBackground", LuaDoor<kTask<&ITask::IsBackground>>, nullptr},
        {"SetBackground", LuaDoor<kTask<&ITask::SetBackground, Bool<2>>>, nullptr},
        {"GetUrl", LuaDoor<kTask<&ITask::GetUrl, TextIfAny>>, nullptr},
        {"GetReferenceUrl", LuaDoor<kTask<&ITask::GetReferenceUrl, TextIfAny>>, nullptr},
        {"GetCid", LuaDoor<kTask<&ITask::GetCid, rows::OutContentId>>, nullptr},
        {"GetGcid", LuaDoor<kTask<&ITask::GetGcid, rows::OutContentId>>, nullptr},
        {"GetStatusDetail", LuaDoor<kTask<&ITask::GetStatusDetail, Detail>>, nullptr},
        {"Commit", LuaDoor<kTask<&ITask::Commit>>, nullptr},
        {"IsCommited", LuaDoor<kTask<&ITask::IsCommited>>, nullptr},
        {"GetSavePath", LuaDoor<kTask<&ITask::GetSavePath, TextIfAny>>, nullptr},
        {"SetSavePath", LuaDoor<kTask<&ITask::SetSavePath, Text<2>>>, nullptr},
        {"GetName", LuaDoor<kTask<&ITask::GetName, TextIfAny>>, nullptr},
        {"SetDescription", LuaDoor<kTask<&ITask::SetDescription, Text<2>>>, nullptr},
        {"GetDescription", LuaDoor<kTask<&ITask::GetDescription, TextIfAny>>, nullptr},
        {"IsContinuable", LuaDoor<kTask<&ITask::IsContinuable>>, nullptr},
        {"GetCreationTime", LuaDoor<kTask<&ITask::GetCreationTime, OutU64<LONGLONG>>>, nullptr},
        {"GetCompletionTime", LuaDoor<kTask<&ITask::GetCompletionTime, OutU64<LONGLONG>>>, nullptr},
        {"GetRemovingToRecycleTime",
         LuaDoor<kTask<&ITask::GetRemovingToRecycleTime, OutU64<LONGLONG>>>, nullptr},
        {"Rename", LuaDoor<kTask<&ITask::Rename, Text<2>>>, nullptr},
        {"Restart", LuaDoor<kTask<&ITask::Restart>>, nullptr},
        {"GetFailureErrorCode", LuaDoor<kTask<&ITask::GetFailureErrorCode, OutInt<ULONG>>>,
         nullptr},
        {"GetUrlLevel", LuaDoor<kTask<&ITask::GetUrlLevel, OutInt<ULONG>>>, nullptr},
        {"SetOpenOnComplete", LuaDoor<kTask<&ITask::SetOpenOnComplete, Bool<2>>>, nullptr},
        {"GetOpenOnComplete", LuaDoor<kTask<&ITask::GetOpenOnComplete, OutBool<ULONG>>>, nullptr},
        {"SetProxy", LuaDoor<&TaskSetProxy>, nullptr},
        {"GetProxy", LuaDoor<kTask<&ITask::GetProxy, Int<2>, Proxy>>, nullptr},
        {"SetUserData", LuaDoor<&TaskSetUserData>, nullptr},
        {"GetUserData", LuaDoor<&TaskGetUserData>, nullptr},
        {"GetCategory", LuaDoor<kTask<&ITask::GetCategory, Category>>, nullptr},
        {"SetSpecialType", LuaDoor<kTask<&ITask::SetSpecialType, Int<2>>>, nullptr},
        {"GetSpecialType", LuaDoor<kTask<&ITask::GetSpecialType, OutInt<LONG>>>, nullptr},
        kEnd,
    };
    return methods;
}

const LuaMethodEntry* P2spTaskMethods() {
    using T = IP2spTask;
    // GetBasedObject returns the same pointer as a task-class userdata. The kP2sp rows return no
    // values when argument 1 is not a P2SP task userdata. SetFileName reads a text from argument 2
    // and booleans from arguments 3 and 4.
    static const LuaMethodEntry methods[] = {
        {"GetBasedObject",
         LuaDoor<&rows::GetBasedObject<CLuaTaskHolder, kP2spTaskClass, kTaskClass>>, nullptr},
        {"SetFileName", LuaDoor<kP2sp<&T::SetFileName, Text<2>, Bool<3>, Bool<4>>>, nullptr},
        {"SetResourceUsageStrategy", LuaDoor<kP2sp<&T::SetResourceUsageStrategy, Int<2>>>, nullptr},
        {"GetResourceUsageStrategy", LuaDoor<kP2sp<&T::GetResourceUsageStrategy, OutInt<ULONG>>>,
         nullptr},
        {"SetResourceReportStrategy", LuaDoor<kP2sp<&T::SetResourceReportStrategy, Int<2>>>,
         nullptr},
        {"GetResourceReportStrategy", LuaDoor<kP2sp<&T::GetResourceReportStrategy, OutInt<ULONG>>>,
         nullptr},
        {"SetCookie", LuaDoor<kP2sp<&T::SetCookie, Text<2>>>, nullptr},
        {"GetCookie", LuaDoor<kP2sp<&T::GetCookie, OutText<>>>, nullptr},
        {"SetOriginResourceThreadCount",
         LuaDoor<kP2sp<&T::SetOriginResourceThreadCount, Int<2>, Int<3>>>, nullptr},
        {"GetOriginResourceThreadCount",
         LuaDoor<kP2sp<&T::GetOriginResourceThreadCount, OutInt<ULONG>, OutInt<ULONG>>>, nullptr},
        {"SetFileNameFixed", LuaDoor<kP2sp<&T::SetFileNameFixed, Bool<2>>>, nullptr},
        {"IsFileNameFixed", LuaDoor<kP2sp<&T::IsFileNameFixed>>, nullptr},
        {"SetRetryTime", LuaDoor<kP2sp<&T::SetRetryTime, Int<2>>>, nullptr},
        {"GetRetryTime", LuaDoor<kP2sp<&T::GetRetryTime, OutInt<ULONG>>>, nullptr},
        {"SetJudgeDownloadFailIgnoreRecvByte",
         LuaDoor<kP2sp<&T::SetJudgeDownloadFailIgnoreRecvByte, Bool<2>>>, nullptr},
        {"GetJudgeDownloadFailIgnoreRecvByte",
         LuaDoor<kP2sp<&T::GetJudgeDownloadFailIgnoreRecvByte, OutBool<ULONG>>>, nullptr},
        {"SetOriginRequestHeader", LuaDoor<kP2sp<&T::SetOriginRequestHeader, Text<2>>>, nullptr},
        {"GetOriginRequestHeader",
         LuaDoor<kP2sp<&T::GetOriginRequestHeader, OutText<TextWhen::Given>>>, nullptr},
        {"ChangeUrl", LuaDoor<kP2sp<&T::ChangeUrl, Text<2>, Text<3>>>, nullptr},
        kEnd,
    };
    return methods;
}

const LuaMethodEntry* TaskStatusDetailMethods() {
    using D = ITaskStatusDetail;
    // Follows the same pattern as TaskMethods. The __gc row accepts status-detail userdata of
    // either class, and the sizes and periods come back through OutU64.
    static const LuaMethodEntry methods[] = {
        {"__gc",
         &LuaHolderGc<CLuaTaskStatusDetailHolder, kTaskStatusDetailClass,
                      kP2spTaskStatusDetailClass>,
         nullptr},
        {"GetDerivedObject", LuaDoor<&StatusDetailGetDerivedObject>, nullptr},
        {"GetTask", LuaDoor<kDetail<&D::GetTask, OutObject<ITask, CLuaTaskHolder, kTaskClass>>>,
         nullptr},
        {"GetReceiveSize", LuaDoor<kDetail<&D::GetReceiveSize, OutU64<ULONGLONG>>>, nullptr},
        {"GetSendSize", LuaDoor<kDetail<&D::GetSendSize, OutU64<ULONGLONG>>>, nullptr},
        {"GetTotalReceiveValidSize",
         LuaDoor<kDetail<&D::GetTotalReceiveValidSize, OutU64<ULONGLONG>>>, nullptr},
        {"GetTotalSendSize", LuaDoor<kDetail<&D::GetTotalSendSize, OutU64<ULONGLONG>>>, nullptr},
        {"GetDownloadSpeed", LuaDoor<kDetail<&D::GetDownloadSpeed, OutInt<ULONG>>>, nullptr},
        {"GetUploadSpeed", LuaDoor<kDetail<&D::GetUploadSpeed, OutInt<ULONG>>>, nullptr},
        {"GetResourceSize", LuaDoor<kDetail<&D::GetResourceSize, OutU64<ULONGLONG>>>, nullptr},
        {"IsFileCreated", LuaDoor<kDetail<&D::IsFileCreated>>, nullptr},
        {"GetDownloadingPeriod", LuaDoor<kDetail<&D::GetDownloadingPeriod, OutU64<ULONGLONG>>>,
         nullptr},
        {"GetRemainderPeriod", LuaDoor<kDetail<&D::GetRemainderPeriod, OutU64<ULONGLONG>>>,
         nullptr},
        kEnd,
    };
    return methods;
}

const LuaMethodEntry* P2spTaskStatusDetailMethods() {
    using D = IP2spTaskStatusDetail;
    // GetBasedObject gives back the same pointer as a base status-detail userdata. Every other row
    // checks for the P2SP status-detail class and queries IP2spTaskStatusDetail on each call.
    static const LuaMethodEntry methods[] = {
        {"GetBasedObject",
         LuaDoor<&rows::GetBasedObject<CLuaTaskStatusDetailHolder, kP2spTaskStatusDetailClass,
                                       kTaskStatusDetailClass>>,
         nullptr},
        {"IsOriginResourceUsed", LuaDoor<kP2spDetail<&D::IsOriginResourceUsed>>, nullptr},
        {"IsOriginResourceSupportRange", LuaDoor<kP2spDetail<&D::IsOriginResourceSupportRange>>,
         nullptr},
        {"GetUsingResourceCount", LuaDoor<kP2spDetail<&D::GetUsingResourceCount, OutInt<ULONG>>>,
         nullptr},
        {"GetAdditionalResourceCount",
         LuaDoor<kP2spDetail<&D::GetAdditionalResourceCount, OutInt<ULONG>>>, nullptr},
        {"GetTotalResourceCount", LuaDoor<kP2spDetail<&D::GetTotalResourceCount, OutInt<ULONG>>>,
         nullptr},
        {"GetServerResourceCount", LuaDoor<kP2spDetail<&D::GetServerResourceCount, OutInt<ULONG>>>,
         nullptr},
        {"IsCidReceived", LuaDoor<kP2spDetail<&D::IsCidReceived>>, nullptr},
        {"IsGcidReceived", LuaDoor<kP2spDetail<&D::IsGcidReceived>>, nullptr},
        kEnd,
    };
    return methods;
}

}  // namespace download
