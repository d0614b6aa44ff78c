#include "softmgr/lua_zu_software_mgr.h"

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "luabridge/lua_registration.h"
#include "softmgr/result_sinks.h"
#include "softmgr/software_mgr.h"
#include "utility/text.h"

namespace {

// A BSTR freed at the end of the call, a Lua error included.
class OwnedBstr {
  public:
    // The whole text, a zero unit inside included.
    explicit OwnedBstr(const std::wstring& text)
        : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    OwnedBstr(OwnedBstr&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
    OwnedBstr& operator=(OwnedBstr&&) = delete;
    OwnedBstr(const OwnedBstr&) = delete;
    OwnedBstr& operator=(const OwnedBstr&) = delete;
    ~OwnedBstr() { SysFreeString(text_); }
    BSTR Get() const { return text_; }

  private:
    BSTR text_;
};

// The manager for one method call, held for the call; null (no values) for a wrong self or
// without a manager.
platform::com_ptr<ISoftwareMgr> Enter(lua_State* L) {
    if (LuaTestSelf(L, kZuSoftwareMgrClassName) == nullptr) {
        return {};
    }
    CSoftwareMgr* manager = CSoftwareMgr::GetInstancePtr();
    if (manager == nullptr) {
        return {};
    }
    manager->AddRef();
    return platform::com_ptr<ISoftwareMgr>::adopt(manager);
}

// The argument kinds of the manager's methods: `Read` takes the Lua value at its place (Lua
// raises its argument errors there), `Pass` hands what was read to the method.
// A number at `index` that fits `Held` (truncated toward zero, as Lua's own conversion does):
// one beyond its range is refused with the argument error rather than wrapped.
template <class Held>
Held FittingNumber(lua_State* L, int index) {
    const lua_Number number = lua_tonumber(L, index);
    constexpr auto kLow = static_cast<lua_Number>(std::numeric_limits<Held>::min());
    constexpr auto kHigh = static_cast<lua_Number>(std::numeric_limits<Held>::max());
    // NaN fails both tests.
    if (!(number > kLow - 1) || !(number < kHigh + 1)) {
        luaL_argerror(L, index, "number out of range");
    }
    return static_cast<Held>(number);
}
// A plain integer: 0 for a missing or non-number value.
struct Int {
    using Held = LONG;
    static LONG Read(lua_State* L, int index) {
        return lua_isnumber(L, index) != 0 ? FittingNumber<LONG>(L, index) : 0;
    }
    static LONG Pass(lua_State*, LONG value) { return value; }
};
// A required integer: the Lua argument error for a non-number.
struct CheckedInt {
    using Held = LONG;
    static LONG Read(lua_State* L, int index) {
        luaL_checknumber(L, index);
        return FittingNumber<LONG>(L, index);
    }
    static LONG Pass(lua_State*, LONG value) { return value; }
};
// A string as a BSTR: the Lua argument error for a non-string, the out-of-memory error when
// the copy cannot be made.
struct Text {
    using Held = OwnedBstr;
    static OwnedBstr Read(lua_State* L, int index) {
        std::size_t length = 0;
        const char* text = luaL_checklstring(L, index, &length);
        std::wstring wide;
        zu::text::utf8_to_utf16(text, length, wide);
        return OwnedBstr(wide);
    }
    static BSTR Pass(lua_State* L, const OwnedBstr& text) {
        if (text.Get() == nullptr) {
            luaL_error(L, "not enough memory");
        }
        return text.Get();
    }
};

// Reads the arguments `Args` from 2 on, in order, and calls `method` with them and `rest`;
// what the method returns.
template <class... Args, class Method, std::size_t... I, class... Rest>
auto CallWithArgs([[maybe_unused]] lua_State* L, Method method, std::index_sequence<I...>,
                  Rest... rest) {
    std::tuple<typename Args::Held...> held{Args::Read(L, static_cast<int>(2 + I))...};
    return method(Args::Pass(L, std::get<I>(held))..., rest...);
}

// A method that only hands its arguments to the manager's `Method`; no values.
template <auto Method, class... Args>
int Call(lua_State* L) {
    platform::com_ptr<ISoftwareMgr> manager = Enter(L);
    if (manager) {
        CallWithArgs<Args...>(
            L, [&](auto... values) { (manager.get()->*Method)(values...); },
            std::index_sequence_for<Args...>());
    }
    return 0;
}

// A query the manager refused (a failure code): no answer will come, so the code is the
// method's value; nothing for a started query (one that joined an equal one included).
int Refused(lua_State* L, HRESULT hr) {
    if (SUCCEEDED(hr) || hr == E_PENDING) {
        return 0;
    }
    lua_pushinteger(L, hr);
    return 1;
}

// The query shape: `call(manager, sink, cookie)` with the method's sink class, the Lua value
// at `function` attached to it and the cookie after it; none or nil there runs the query with
// no sink and cookie 0.
template <class Sink, class Call>
int Query(lua_State* L, int function, Call call) {
    platform::com_ptr<ISoftwareMgr> manager = Enter(L);
    if (!manager) {
        return 0;
    }
    if (lua_isnoneornil(L, function)) {
        return Refused(L, call(manager.get(), nullptr, 0));
    }
    Sink* created = nullptr;
    const HRESULT hr = Sink::CreateInstance(static_cast<CSoftwareMgr*>(manager.get()), &created);
    if (FAILED(hr)) {
        lua_pushinteger(L, hr);
        return 1;
    }
    platform::com_ptr<Sink> sink = platform::com_ptr<Sink>::adopt(created);
    if (!sink->AttachFromLua(L, function)) {
        return 0;
    }
    // Any 32-bit value, signed or not; one beyond 32 bits is refused.
    luaL_checknumber(L, function + 1);
    const lua_Number number = lua_tonumber(L, function + 1);
    if (!(number > -2147483649.0) || !(number < 4294967296.0)) {
        luaL_argerror(L, function + 1, "number out of range");
    }
    const auto cookie = static_cast<DWORD>(static_cast<std::int64_t>(number));
    // From here the sink answers exactly once, unless the manager refuses the query at once.
    sink->Expect(cookie);
    const int values = Refused(L, call(manager.get(), static_cast<IUnknown*>(sink.get()), cookie));
    if (values != 0) {
        sink->Dismiss();
    }
    return values;
}

// A query method: the arguments `Args` from 2 on, then the function and cookie of the sink.
template <class Sink, auto Method, class... Args>
int QueryCall(lua_State* L) {
    return Query<Sink>(L, static_cast<int>(2 + sizeof...(Args)),
                       [L](ISoftwareMgr* m, IUnknown* sink, DWORD cookie) {
                           return CallWithArgs<Args...>(
                               L, [m](auto... values) { return (m->*Method)(values...); },
                               std::index_sequence_for<Args...>(), sink, cookie);
                       });
}

// Attaches the function after the event at 2 to one of the manager's event tables; the
// cookie, or no values when nothing was attached.
int AttachEvent(lua_State* L, CLuaEventTable& (CSoftwareMgr::*table)()) {
    platform::com_ptr<ISoftwareMgr> manager = Enter(L);
    if (!manager) {
        return 0;
    }
    const std::uint32_t cookie = (CSoftwareMgr::GetInstancePtr()->*table)().AttachFromLua(L, 2);
    if (cookie == 0) {
        return 0;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(cookie));
    return 1;
}

int AttachSoftwareUpdateCallBack(lua_State* L) {
    return AttachEvent(L, &CSoftwareMgr::UpdateEvents);
}

int AttachDBUpdateCallBack(lua_State* L) {
    return AttachEvent(L, &CSoftwareMgr::DbUpdateEvents);
}

// The event and function pairs at 2, 3 and 4, 5: both cookies, the first alone when the
// second pair attaches nothing, no values when the first does not.
int AttachSoftwareInstalledCallBack(lua_State* L) {
    platform::com_ptr<ISoftwareMgr> manager = Enter(L);
    if (!manager) {
        return 0;
    }
    CLuaEventTable& events = CSoftwareMgr::GetInstancePtr()->InstalledEvents();
    const std::uint32_t first = events.AttachFromLua(L, 2);
    if (first == 0) {
        return 0;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(first));
    const std::uint32_t second = events.AttachFromLua(L, 4);
    if (second == 0) {
        return 1;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(second));
    return 2;
}

int GetAllCategory(lua_State* L) {
    platform::com_ptr<ISoftwareMgr> manager = Enter(L);
    if (!manager) {
        return 0;
    }
    const std::vector<CSoftwareMgr::CategoryEntry> cache =
        CSoftwareMgr::GetInstancePtr()->CategoryCache();
    std::vector<platform::com_ptr<ISoftallCategoryRecord>> records;
    if (!MakeCategoryRecords(cache, records)) {
        return 0;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(records.size()));
    if (records.empty()) {
        return 1;
    }
    LuaPushValue(L, LuaRecordArray<CLuaSoftallCategoryData>{records});
    return 2;
}

// A row of the method table: the Lua name is the manager's method name.
#define VELMORA_CALL(name, ...) \
    { #name, Call < &ISoftwareMgr::name __VA_OPT__(, ) __VA_ARGS__>, nullptr }
#define VELMORA_QUERY(name, Sink, ...) \
    { #name, QueryCall < Sink, &ISoftwareMgr::name __VA_OPT__(, ) __VA_ARGS__>, nullptr }

const LuaMethodEntry kMethods[] = {
    VELMORA_CALL(InsertSoftware, Int, Text, Int, Int),
    VELMORA_QUERY(LoadAllSoftwareCategory, CLuaLoadAllSoftwareCategoryCallback),
    VELMORA_QUERY(LoadMustInstallCategory, CLuaLoadMustInstallCategoryCallback),
    VELMORA_QUERY(LoadMustInstallSoftwareByCategoryID,
                  CLuaLoadMustInstallSoftwareByCategoryIDCallback, CheckedInt, CheckedInt),
    VELMORA_QUERY(LoadCategorySoftwareNum, CLuaLoadCategorySoftwareNumCallback),
    VELMORA_QUERY(LoadSoftwareByCategoryId, CLuaLoadSoftwareByCategoryIdCallback, CheckedInt,
                  CheckedInt, CheckedInt),
    VELMORA_QUERY(SearchSoftware, CLuaSearchSoftwareCallback, Text, CheckedInt),
    VELMORA_CALL(LoadSoftwareExp),
    VELMORA_CALL(LoadSoftverIdToSoftwareId),
    VELMORA_CALL(LoadSoftwareVerExp),
    {"AttachSoftwareInstalledCallBack", &AttachSoftwareInstalledCallBack, nullptr},
    {"AttachSoftwareUpdateCallBack", &AttachSoftwareUpdateCallBack, nullptr},
    {"AttachDBUpdateCallBack", &AttachDBUpdateCallBack, nullptr},
    VELMORA_QUERY(LoadDBVersion, CLuaLoadDBVersionCallback),
    VELMORA_CALL(UpdateDB, Text, CheckedInt),
    VELMORA_CALL(UpdateSoftewareFrequent, Text),
    VELMORA_CALL(UpdateSoftwareExpression, Text),
    VELMORA_CALL(UpdateSoftwareVersion, Text),
    VELMORA_CALL(UpdateSoftwareVerExpression, Text),
    VELMORA_CALL(UpdateSoftwareCagtegory, Text),
    VELMORA_CALL(UpdateMustInstallCategory, Text),
    VELMORA_CALL(UpdateMustInstallCategorySoftware, Text),
    VELMORA_CALL(UpdateDBVersion, CheckedInt, CheckedInt),
    {"GetAllCategory", &GetAllCategory, nullptr},
    VELMORA_QUERY(QuerySoftwareInfoBySoftVerId, CLuaQuerySoftwareInfoCallback, Int),
    VELMORA_QUERY(QuerySoftwareUpdate, CLuaQuerySoftwareUpdateCallback, Int),
    VELMORA_QUERY(QuerySoftwareInfoBySoftwareId, CLuaQuerySoftwareInfoCallback, Int, Int),
    VELMORA_QUERY(CheckSoftwareInstalledBySoftverID, CLuaCheckSoftwareInstalledCallback, Int),
    VELMORA_QUERY(QuerySoftverIdByPreSoftverID, CLuaQuerySoftverIdByPreSoftverIDCallback, Int),
    VELMORA_QUERY(QuerySoftwareMark, CLuaQuerySoftwareMarkCallback, Int, Int),
    VELMORA_QUERY(QuerySoftwareTopVersion, CLuaQuerySoftwareTopVersionCallback, Int),
    VELMORA_QUERY(QuerySearchSuggest, CLuaQuerySearchSuggestCallback, Text),
    VELMORA_QUERY(QuerySoftwareIDsBySoftwareName, CLuaQuerySoftwareIDsBySoftwareNameCallback, Text),
    VELMORA_QUERY(CheckSoftwareInstalledBySoftwareID, CLuaCheckSoftwareInstalledCallback, Int),
    {nullptr, nullptr, nullptr},
};

#undef VELMORA_CALL
#undef VELMORA_QUERY

void* Accessor(void* userData) {
    return CSoftwareMgr::GetInstance(userData);
}

}  // namespace

void CLuaZuSoftwareMgr::Register(ZULRT_ENV env) {
    RegisterLuaGlobalObject(env, LuaGlobalObjectRecord{&Accessor, nullptr, kObjectName,
                                                       kZuSoftwareMgrClassName, kMethods, nullptr});
}
