// The nine read-only Lua data classes over the record objects: each Lua object holds one
// record reference through a `CLuaRecordHolder` and offers one getter per field (texts as
// UTF-8). A getter called on a value of another class raises the Lua argument error; a holder
// without a record gives no value. Lua collecting an object releases its record. User-interface
// thread only.
#pragma once

#include <lua.hpp>

#include <memory>
#include <new>
#include <vector>

#include "platform/com_ptr.h"
#include "softmgr/record_objects.h"
#include "zulrt.h"

// The record reference that one Lua data object carries.
class CLuaRecordHolder {
  public:
    // Takes over the reference `record` carries; the one held before is released.
    void Attach(IUnknown* record) { record_ = platform::com_ptr<IUnknown>::adopt(record); }
    IUnknown* Get() const { return record_.get(); }

  private:
    platform::com_ptr<IUnknown> record_;
};

// Pushing of the objects of one data class; `Interface` is the record interface it reads.
template <class Interface>
class CLuaDataClass {
  public:
    using RecordInterface = Interface;

    // Pushes a new object of `className` that takes over the reference of `record`; when
    // the object cannot be made the reference is released and nil is pushed.
    static void Push(lua_State* L, const char* className, Interface* record);
    // Pushes a table holding the records at 1..n (a null record leaves its index empty), or
    // nil for an empty list. Takes over one reference per record.
    static void PushList(lua_State* L, const char* className,
                         const std::vector<Interface*>& records);
};

#define VELMORA_LUA_DATA_CLASS(Class, Interface, Name)                                     \
    class Class : public CLuaDataClass<Interface> {                                        \
      public:                                                                              \
        static constexpr const char kClassName[] = Name;                                   \
        static void Register(ZULRT_ENV env);                                               \
        using CLuaDataClass::Push;                                                         \
        using CLuaDataClass::PushList;                                                     \
        static void Push(lua_State* L, Interface* record) { Push(L, kClassName, record); } \
        static void PushList(lua_State* L, const std::vector<Interface*>& records) {       \
            PushList(L, kClassName, records);                                              \
        }                                                                                  \
    };

VELMORA_LUA_DATA_CLASS(CLuaBugFixData, IBugFixRecord, "Velmora.BugFixData.class")
VELMORA_LUA_DATA_CLASS(CLuaCategorySoftwareData, ISoftwareRecord,
                       "Velmora.CategorySoftwareData.class")
VELMORA_LUA_DATA_CLASS(CLuaEachCategorySoftwareNumData, ICategorySoftwareNumRecord,
                       "Velmora.EachCategory.SoftwareNumData.class")
VELMORA_LUA_DATA_CLASS(CLuaInstalledSoftwareData, IInstalledSoftwareRecord,
                       "Velmora.InstalledSoftwareData.class")
VELMORA_LUA_DATA_CLASS(CLuaMustInstallCategoryData, IMustInstallCategoryRecord,
                       "Velmora.MustInstallCategoryData.class")
VELMORA_LUA_DATA_CLASS(CLuaMustInstallSoftwareData, IMustInstallSoftwareRecord,
                       "Velmora.MustInstallSoftwareData.class")
VELMORA_LUA_DATA_CLASS(CLuaSearchSuggestData, ISearchSuggestRecord,
                       "Velmora.SearchSuggestData.class")
VELMORA_LUA_DATA_CLASS(CLuaSoftallCategoryData, ISoftallCategoryRecord,
                       "Velmora.SoftallCategoryData.class")
VELMORA_LUA_DATA_CLASS(CLuaSoftwareInfo, ISoftwareInfoRecord, "Velmora.SoftwareInfo.class")
#undef VELMORA_LUA_DATA_CLASS

template <class Interface>
void CLuaDataClass<Interface>::Push(lua_State* L, const char* className, Interface* record) {
    platform::com_ptr<Interface> owned = platform::com_ptr<Interface>::adopt(record);
    std::unique_ptr<CLuaRecordHolder> holder(new (std::nothrow) CLuaRecordHolder);
    if (holder == nullptr) {
        lua_pushnil(L);
        return;
    }
    holder->Attach(owned.detach());
    // The runtime pushes nil itself when it cannot make the object; a Lua error unwinds
    // through the holder.
    if (ZULRT_PushZUObject(L, className, holder.get()) == 0) {
        holder.release();
    }
}

template <class Interface>
void CLuaDataClass<Interface>::PushList(lua_State* L, const char* className,
                                        const std::vector<Interface*>& records) {
    if (records.empty()) {
        lua_pushnil(L);
        return;
    }
    // Every reference is owned first, so a Lua error part way releases the rest.
    std::vector<platform::com_ptr<Interface>> owned;
    owned.reserve(records.size());
    for (Interface* record : records) {
        owned.push_back(platform::com_ptr<Interface>::adopt(record));
    }
    lua_newtable(L);
    for (std::size_t i = 0; i < owned.size(); ++i) {
        if (owned[i]) {
            Push(L, className, owned[i].detach());
            lua_rawseti(L, -2, static_cast<int>(i + 1));
        }
    }
}
