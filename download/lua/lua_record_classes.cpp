// The classes "Velmora.Tessary.StorageTransaction.Class", the proxy and URL records (each base
// class with its setting class) and the three enumerator classes.
#include <algorithm>
#include <vector>

#include "download/lua/lua_category_classes.h"
#include "download/lua/lua_tessary_classes.h"
#include "download/lua/lua_tessary_rows.h"

namespace download {

namespace {

using namespace rows;  // NOLINT(google-build-using-namespace): the row vocabulary

// A port: a required integer of which the core keeps 16 bits.
template <int N>
using Port = Int<N, USHORT>;

// Storage transaction: each method holds its own reference on the transaction for the call.

using TransactionSelf =
    Checked<IStorageTransaction, CLuaStorageTransactionHolder, kStorageTransactionClass>;
template <auto Slot>
constexpr lua_CFunction kTransaction = &Row<TransactionSelf, Slot>;

const LuaMethodEntry kTransactionMethods[] = {
    {"__gc", &LuaHolderGc<CLuaStorageTransactionHolder, kStorageTransactionClass>, nullptr},
    {"Begin", LuaDoor<kTransaction<&IStorageTransaction::Begin>>, nullptr},
    {"IsBegun", LuaDoor<kTransaction<&IStorageTransaction::IsBegun>>, nullptr},
    {"Commit", LuaDoor<kTransaction<&IStorageTransaction::Commit>>, nullptr},
    {"Rollback", LuaDoor<kTransaction<&IStorageTransaction::Rollback>>, nullptr},
    {nullptr, nullptr, nullptr},
};

// Records: the base class takes its object unchecked (its own or its setting class's), the
// setting class checks it and asks the held pointer for the setting interface per call.

// Pushes a new userdata of `className` holding the pointer of argument 1's holder.
template <class Holder>
int PushSameObject(lua_State* L, const Holder* holder, const char* className) {
    LuaPushHolder<Holder>(L, holder->Get(), className);
    return 1;
}

// ProxyInfo:GetDerivedObject(): the setting object of the same pointer when it answers the
// setting interface, else nothing.
int GetDerivedProxyObject(lua_State* L) {
    void** slot = LuaSelfSlot(L, kProxyInfoClass, kProxyInfoSettingClass);
    const auto* holder = slot != nullptr ? static_cast<CLuaProxyInfoHolder*>(*slot) : nullptr;
    if (!HeldInterface<IProxyInfoSetting>(holder)) {
        return 0;
    }
    return PushSameObject(L, holder, kProxyInfoSettingClass);
}

using ProxySelf = Base<IProxyInfo, CLuaProxyInfoHolder, kProxyInfoClass, kProxyInfoSettingClass>;
using ProxySettingSelf = Checked<IProxyInfoSetting, CLuaProxyInfoHolder, kProxyInfoSettingClass>;
using UrlSelf = Base<IUrlInfo, CLuaUrlInfoHolder, kUrlInfoClass, kUrlInfoSettingClass>;
using UrlSettingSelf = Checked<IUrlInfoSetting, CLuaUrlInfoHolder, kUrlInfoSettingClass>;

template <auto Slot, class... P>
constexpr lua_CFunction kProxy = &Row<ProxySelf, Slot, P...>;
template <auto Slot, class... P>
constexpr lua_CFunction kProxySetting = &Row<ProxySettingSelf, Slot, P...>;
template <auto Slot, class... P>
constexpr lua_CFunction kUrl = &Row<UrlSelf, Slot, P...>;
template <auto Slot, class... P>
constexpr lua_CFunction kUrlSetting = &Row<UrlSettingSelf, Slot, P...>;

// The one "__gc" of both record families: ends a holder of the class or its setting class.
int RecordGc(lua_State* L) {
    if (LuaSelfSlot(L, kProxyInfoClass, kProxyInfoSettingClass) != nullptr) {
        return LuaHolderGc<CLuaProxyInfoHolder, kProxyInfoClass, kProxyInfoSettingClass>(L);
    }
    return LuaHolderGc<CLuaUrlInfoHolder, kUrlInfoClass, kUrlInfoSettingClass>(L);
}

const LuaMethodEntry kProxyInfoMethods[] = {
    {"__gc", &RecordGc, nullptr},
    {"GetDerivedObject", LuaDoor<&GetDerivedProxyObject>, nullptr},
    {"GetProxyType", LuaDoor<kProxy<&IProxyInfo::GetProxyType, OutInt<ULONG>>>, nullptr},
    {"GetServer", LuaDoor<kProxy<&IProxyInfo::GetServer, OutText<>>>, nullptr},
    {"GetPort", LuaDoor<kProxy<&IProxyInfo::GetPort, OutInt<USHORT>>>, nullptr},
    {"GetUser", LuaDoor<kProxy<&IProxyInfo::GetUser, OutText<>>>, nullptr},
    {"GetPassword", LuaDoor<kProxy<&IProxyInfo::GetPassword, OutText<>>>, nullptr},
    {nullptr, nullptr, nullptr},
};

const LuaMethodEntry kProxyInfoSettingMethods[] = {
    {"GetBasedObject",
     LuaDoor<&GetBasedObject<CLuaProxyInfoHolder, kProxyInfoSettingClass, kProxyInfoClass>>,
     nullptr},
    {"SetProxyType", LuaDoor<kProxySetting<&IProxyInfoSetting::SetProxyType, Int<2>>>, nullptr},
    {"SetServer", LuaDoor<kProxySetting<&IProxyInfoSetting::SetServer, Text<2>>>, nullptr},
    {"SetPort", LuaDoor<kProxySetting<&IProxyInfoSetting::SetPort, Port<2>>>, nullptr},
    {"SetUser", LuaDoor<kProxySetting<&IProxyInfoSetting::SetUser, Text<2>>>, nullptr},
    {"SetPassword", LuaDoor<kProxySetting<&IProxyInfoSetting::SetPassword, Text<2>>>, nullptr},
    {nullptr, nullptr, nullptr},
};

const LuaMethodEntry kUrlInfoMethods[] = {
    {"__gc", &RecordGc, nullptr},
    {"GetSchema", LuaDoor<kUrl<&IUrlInfo::GetSchema, OutText<>>>, nullptr},
    {"GetUser", LuaDoor<kUrl<&IUrlInfo::GetUser, OutText<>>>, nullptr},
    {"GetPassword", LuaDoor<kUrl<&IUrlInfo::GetPassword, OutText<>>>, nullptr},
    {"GetHostName", LuaDoor<kUrl<&IUrlInfo::GetHostName, OutText<>>>, nullptr},
    {"GetPort", LuaDoor<kUrl<&IUrlInfo::GetPort, OutInt<USHORT>>>, nullptr},
    {"GetPath", LuaDoor<kUrl<&IUrlInfo::GetPath, OutText<>>>, nullptr},
    {nullptr, nullptr, nullptr},
};

const LuaMethodEntry kUrlInfoSettingMethods[] = {
    {"GetBasedObject",
     LuaDoor<&GetBasedObject<CLuaUrlInfoHolder, kUrlInfoSettingClass, kUrlInfoClass>>, nullptr},
    {"SetSchema", LuaDoor<kUrlSetting<&IUrlInfoSetting::SetSchema, Text<2>>>, nullptr},
    {"SetUser", LuaDoor<kUrlSetting<&IUrlInfoSetting::SetUser, Text<2>>>, nullptr},
    {"SetPassword", LuaDoor<kUrlSetting<&IUrlInfoSetting::SetPassword, Text<2>>>, nullptr},
    {"SetHostName", LuaDoor<kUrlSetting<&IUrlInfoSetting::SetHostName, Text<2>>>, nullptr},
    {"SetPort", LuaDoor<kUrlSetting<&IUrlInfoSetting::SetPort, Port<2>>>, nullptr},
    {"SetPath", LuaDoor<kUrlSetting<&IUrlInfoSetting::SetPath, Text<2>>>, nullptr},
    {nullptr, nullptr, nullptr},
};

// Enumerators: one template for the three classes.

// The most items one Next hands out; a larger or negative count is refused.
constexpr lua_Integer kMaxNextCount = 1048576;

template <class E, class EnumHolder, const char* EnumClass, class Item, class ItemHolder,
          const char* ItemClass>
struct Enumerator {
    using Self = Checked<E, EnumHolder, EnumClass>;

    // Next(n): r, then a table of the items fetched (a null item leaves its index empty), or
    // nil when none was fetched. n below 0 or above kMaxNextCount: E_INVALIDARG alone.
    static int Next(lua_State* L) {
        const auto enumerator = Self::Get(L);
        if (!enumerator) {
            return 0;
        }
        const lua_Integer n = luaL_checkinteger(L, 2);
        if (n < 0 || n > kMaxNextCount) {
            return LuaPushResult(L, E_INVALIDARG);
        }
        std::vector<Item*> array(static_cast<std::size_t>(n), nullptr);
        ULONG fetched = 0;
        const HRESULT hr = enumerator->Next(static_cast<ULONG>(n), array.data(), &fetched);
        // Every reference the core handed out is given back, also past a wrong count.
        std::vector<platform::com_ptr<Item>> items;
        items.reserve(array.size());
        for (Item* item : array) {
            items.push_back(platform::com_ptr<Item>::adopt(item));
        }
        const std::size_t count = std::min<std::size_t>(fetched, items.size());
        LuaPushResult(L, hr);
        if (count == 0) {
            lua_pushnil(L);
            return 2;
        }
        lua_createtable(L, static_cast<int>(count), 0);
        for (std::size_t i = 0; i < count; ++i) {
            if (items[i]) {
                LuaPushHolder<ItemHolder>(L, items[i].get(), ItemClass);
                lua_rawseti(L, -2, static_cast<int>(i + 1));
            }
        }
        return 2;
    }

    static const LuaMethodEntry* Methods() {
        static const LuaMethodEntry methods[] = {
            {"Next", LuaDoor<&Next>, nullptr},
            {"Skip", LuaDoor<&Row<Self, &E::Skip, Int<2>>>, nullptr},
            {"Reset", LuaDoor<&Row<Self, &E::Reset>>, nullptr},
            {"Clone", LuaDoor<&Row<Self, &E::Clone, OutObject<E, EnumHolder, EnumClass>>>, nullptr},
            {"__gc", &LuaHolderGc<EnumHolder, EnumClass>, nullptr},
            {nullptr, nullptr, nullptr},
        };
        return methods;
    }
};

using EnumTaskClass =
    Enumerator<IEnumTask, CLuaEnumTaskHolder, kEnumTaskClass, ITask, CLuaTaskHolder, kTaskClass>;
using EnumCategoryClass = Enumerator<IEnumCategory, CLuaEnumCategoryHolder, kEnumCategoryClass,
                                     ICategory, CLuaCategoryHolder, kCategoryClass>;
using EnumCategoryViewClass =
    Enumerator<IEnumCategoryView, CLuaEnumCategoryViewHolder, kEnumCategoryViewClass, ICategoryView,
               CLuaCategoryViewHolder, kCategoryViewClass>;

}  // namespace

const LuaMethodEntry* StorageTransactionLuaMethods() {
    return kTransactionMethods;
}
const LuaMethodEntry* ProxyInfoLuaMethods() {
    return kProxyInfoMethods;
}
const LuaMethodEntry* ProxyInfoSettingLuaMethods() {
    return kProxyInfoSettingMethods;
}
const LuaMethodEntry* UrlInfoLuaMethods() {
    return kUrlInfoMethods;
}
const LuaMethodEntry* UrlInfoSettingLuaMethods() {
    return kUrlInfoSettingMethods;
}
const LuaMethodEntry* EnumTaskLuaMethods() {
    return EnumTaskClass::Methods();
}
const LuaMethodEntry* EnumCategoryLuaMethods() {
    return EnumCategoryClass::Methods();
}
const LuaMethodEntry* EnumCategoryViewLuaMethods() {
    return EnumCategoryViewClass::Methods();
}

}  // namespace download
