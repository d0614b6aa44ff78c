/*
 * Exposes the record objects to Lua as nine read-only classes, each with a table of getters that
 * Register hands to RegisterLuaClass under the class's name. A getter entry binds a Lua name to
 * one method of the class's record interface. LuaGet finds the holder behind self, calls that
 * method and turns its out-value into a Lua value by type: LONG as an integer, double and LONGLONG
 * as numbers, BSTR as a UTF-8 string. The __gc entry that closes each table deletes the holder and
 * with it the record reference.
 */
#include "softmgr/lua_data_classes.h"

#include <string>
#include <utility>

#include "luabridge/lua_registration.h"
#include "utility/text.h"

namespace {

// Frees a BSTR that a record getter handed out.
class BstrHolder {
  public:
    BstrHolder() = default;
    BstrHolder(const BstrHolder&) = delete;
    BstrHolder& operator=(const BstrHolder&) = delete;
    // The holder starts null, so a getter that writes no text leaves nothing to free, and
    // SysFreeString accepts null.
    ~BstrHolder() { SysFreeString(text_); }
    // Handed to the getter as its out-parameter; the text written there is owned and freed by this
    // holder.
    BSTR* Receive() { return &text_; }
    BSTR Get() const { return text_; }

  private:
    BSTR text_ = nullptr;
};

// The values a record getter hands out, pushed as Lua values.
void PushValue(lua_State* L, LONG value) {
    // A LONG always fits a lua_Integer, so the value arrives unchanged.
    lua_pushinteger(L, value);
}
void PushValue(lua_State* L, double value) {
    lua_pushnumber(L, value);
}
void PushValue(lua_State* L, LONGLONG value) {
    // Pushed as a lua_Number (a double), which holds every integer up to 2^53 exactly; larger
    // values are rounded, so 2^53 + 1 reads as 2^53.
    lua_pushnumber(L, static_cast<lua_Number>(value));
}
// A successful call without a text reads as the empty text.
void PushValue(lua_State* L, const BstrHolder& text) {
    // SysStringLen gives the length in UTF-16 units without relying on a terminator, so a text
    // holding a zero unit converts whole.
    std::string utf8;
    if (text.Get() != nullptr) {
        zu::text::utf16_to_utf8(text.Get(), SysStringLen(text.Get()), utf8);
    }
    lua_pushlstring(L, utf8.data(), utf8.size());
}

// Where a getter writes its value: the value itself, or the holder of a text.
template <class T>
struct GetterSlot {
    using Type = T;
    // For non-text values the getter writes straight into the local value.
    static T* Address(T& value) { return &value; }
};
template <>
struct GetterSlot<BSTR> {
    using Type = BstrHolder;
    // A BSTR getter writes into a BstrHolder instead, so the text is freed once PushValue has
    // copied it into Lua.
    static BSTR* Address(BstrHolder& text) { return text.Receive(); }
};

// Calls the getter and pushes its value; no value when it fails.
template <class I, class T>
int PushField(lua_State* L, I* record, HRESULT (STDMETHODCALLTYPE I::*get)(T*)) {
    // Value-initialised: a number starts at 0 and a text holder at null before the getter runs.
    typename GetterSlot<T>::Type value{};
    // Only failure codes give no value; S_FALSE and other success codes still push what the getter
    // wrote.
    if (FAILED((record->*get)(GetterSlot<T>::Address(value)))) {
        return 0;
    }
    PushValue(L, value);
    return 1;
}

// One getter: the self check raises for a value of another class; no record, no value.
template <class Class, auto Getter>
int LuaGet(lua_State* L) {
    auto* holder = LuaCheckSelf<CLuaRecordHolder>(L, Class::kClassName);
    if (holder == nullptr || holder->Get() == nullptr) {
        return 0;
    }
    // The holder stores IUnknown, but it was filled by CLuaDataClass<Interface>::Push for this
    // class name, so the pointer is the class's record interface and the static_cast recovers it.
    return PushField(L, static_cast<typename Class::RecordInterface*>(holder->Get()), Getter);
}

// Lua collected the object: its holder and the record reference go.
template <class Class>
int LuaCollect(lua_State* L) {
    // The userdata holds a pointer to the holder; luaL_checkudata raises if argument 1 is not an
    // object of this class.
    auto** slot = static_cast<CLuaRecordHolder**>(luaL_checkudata(L, 1, Class::kClassName));
    // The slot is set to null, so a getter called on the object after collection finds no holder
    // and gives no value.
    delete std::exchange(*slot, nullptr);
    return 0;
}

// The getter is a member pointer of the class's RecordInterface, so naming a method that interface
// lacks does not compile.
#define VELMORA_GETTER(Class, name, method) \
    { name, &LuaGet<Class, &Class::RecordInterface::method>, nullptr }
// Adds the __gc entry and the all-null row that ends the table; it must be the last entry of each
// table.
#define VELMORA_COLLECT(Class)               \
    {"__gc", &LuaCollect<Class>, nullptr}, { \
        nullptr, nullptr, nullptr            \
    }

using BugFix = CLuaBugFixData;
// The Lua name in each row is what scripts call and is not derived from the method name; renaming
// either side changes only that side.
const LuaMethodEntry kBugFixMethods[] = {
    VELMORA_GETTER(BugFix, "GetBugName", GetName),
    VELMORA_GETTER(BugFix, "GetBugTitle", GetTitle),
    VELMORA_GETTER(BugFix, "GetBugDesc", GetDesc),
    VELMORA_GETTER(BugFix, "GetBugInfoUrl", GetInfoUrl),
    VELMORA_GETTER(BugFix, "GetBugPublishDate", GetPublishDate),
    VELMORA_GETTER(BugFix, "GetBugDownloadUrl", GetDownloadUrl),
    VELMORA_GETTER(BugFix, "GetBugSecLevel", GetSecLevel),
    VELMORA_GETTER(BugFix, "GetSecurityBulletin", GetSecurityBulletin),
    VELMORA_GETTER(BugFix, "GetBugReleaseNote", GetReleaseNote),
    VELMORA_GETTER(BugFix, "GetBugSize", GetSize),
    VELMORA_COLLECT(BugFix)};

using CategorySoftware = CLuaCategorySoftwareData;
// Each table belongs to one class, so several tables can repeat a Lua name such as "GetCategoryId"
// without clashing.
const LuaMethodEntry kCategorySoftwareMethods[] = {
    VELMORA_GETTER(CategorySoftware, "GetSoftwareSoftVerId", GetSoftVerId),
    VELMORA_GETTER(CategorySoftware, "GetSoftwareName", GetName),
    VELMORA_GETTER(CategorySoftware, "GetSoftwareSummary", GetSummary),
    VELMORA_GETTER(CategorySoftware, "GetSoftwareLogoURL", GetLogoURL),
    VELMORA_GETTER(CategorySoftware, "GetSoftwareScore", GetScore),
    VELMORA_GETTER(CategorySoftware, "GetSoftwareSize", GetSize),
    VELMORA_GETTER(CategorySoftware, "GetSoftwareVersion", GetVersion),
    VELMORA_GETTER(CategorySoftware, "GetSoftwareVersionInfo", GetVersionInfo),
    VELMORA_GETTER(CategorySoftware, "GetSoftwareDownloadUrl", GetDownloadUrl),
    VELMORA_GETTER(CategorySoftware, "GetSoftwareUpdateTime", GetUpdateTime),
    VELMORA_GETTER(CategorySoftware, "GetSoftwarePorperty", GetPorperty),
    VELMORA_GETTER(CategorySoftware, "GetSoftwareSystems", GetSystems),
    VELMORA_GETTER(CategorySoftware, "GetSoftwareSoftwareId", GetSoftwareId),
    VELMORA_GETTER(CategorySoftware, "GetSoftwareDownloadTimes", GetDownloadTimes),
    VELMORA_GETTER(CategorySoftware, "GetSoftwarePriority", GetPriority),
    VELMORA_COLLECT(CategorySoftware)};

using CategoryNum = CLuaEachCategorySoftwareNumData;
const LuaMethodEntry kCategoryNumMethods[] = {
    VELMORA_GETTER(CategoryNum, "GetCategoryId", GetCategoryId),
    VELMORA_GETTER(CategoryNum, "GetCategorySoftwareNum", GetSoftwareNum),
    VELMORA_COLLECT(CategoryNum)};

using Installed = CLuaInstalledSoftwareData;
const LuaMethodEntry kInstalledMethods[] = {
    VELMORA_GETTER(Installed, "GetInstalledSoftVerID", GetSoftVerId),
    VELMORA_GETTER(Installed, "GetInstalledSoftName", GetName),
    VELMORA_GETTER(Installed, "GetInstalledSoftVersion", GetVersion),
    VELMORA_GETTER(Installed, "GetInstalledSoftVersionInfo", GetVersionInfo),
    VELMORA_GETTER(Installed, "GetInstalledSoftSummmary", GetSummary),
    VELMORA_GETTER(Installed, "GetInstalledSoftSize", GetSize),
    VELMORA_GETTER(Installed, "GetInstalledSoftScore", GetScore),
    VELMORA_GETTER(Installed, "GetInstalledSoftLogoURL", GetLogoURL),
    VELMORA_GETTER(Installed, "GetInstalledSoftCategName", GetCategName),
    VELMORA_GETTER(Installed, "GetInstalledSoftUpdateTime", GetUpdateTime),
    VELMORA_GETTER(Installed, "GetInstalledSoftUnInstallCmd", GetUnInstallCmd),
    VELMORA_GETTER(Installed, "GetInstalledSoftInstallDate", GetInstallDate),
    VELMORA_GETTER(Installed, "GetInstalledSoftRegPath", GetRegPath),
    VELMORA_GETTER(Installed, "GetInstalledSoftPorperty", GetPorperty),
    VELMORA_GETTER(Installed, "GetInstalledSoftSystems", GetSystems),
    VELMORA_GETTER(Installed, "GetInstalledSoftwareID", GetSoftwareId),
    VELMORA_GETTER(Installed, "GetInstalledSoftwareDisplayIconPath", GetDisplayIconPath),
    VELMORA_COLLECT(Installed)};

using MustCategory = CLuaMustInstallCategoryData;
const LuaMethodEntry kMustCategoryMethods[] = {
    VELMORA_GETTER(MustCategory, "GetMustInstallCategoryId", GetCategoryId),
    VELMORA_GETTER(MustCategory, "GetMustInstallCategoryName", GetName),
    VELMORA_GETTER(MustCategory, "GetMustInstallCategoryParent", GetParent),
    VELMORA_GETTER(MustCategory, "GetMustInstallCategoryOrder", GetOrder),
    VELMORA_COLLECT(MustCategory)};

using MustSoftware = CLuaMustInstallSoftwareData;
const LuaMethodEntry kMustSoftwareMethods[] = {
    VELMORA_GETTER(MustSoftware, "GetSoftCategCategoryId", GetCategoryId),
    VELMORA_GETTER(MustSoftware, "GetSoftCategSoftwareId", GetSoftwareId),
    VELMORA_GETTER(MustSoftware, "GetSoftCategName", GetName), VELMORA_COLLECT(MustSoftware)};

using Suggest = CLuaSearchSuggestData;
const LuaMethodEntry kSuggestMethods[] = {
    VELMORA_GETTER(Suggest, "GetSearchSuggestSoftwareId", GetSoftwareId),
    VELMORA_GETTER(Suggest, "GetSearchSuggestSoftwareName", GetSoftwareName),
    VELMORA_COLLECT(Suggest)};

using Softall = CLuaSoftallCategoryData;
// Both this table and kCategoryNumMethods offer "GetCategoryId"; which getter runs depends on the
// object's class, checked against kClassName.
const LuaMethodEntry kSoftallMethods[] = {VELMORA_GETTER(Softall, "GetCategoryId", GetCategoryId),
                                          VELMORA_GETTER(Softall, "GetCategoryName", GetName),
                                          VELMORA_GETTER(Softall, "GetCategoryParent", GetParent),
                                          VELMORA_GETTER(Softall, "GetCategoryOrder", GetOrder),
                                          VELMORA_GETTER(Softall, "GetCategorySoftNum", GetSoftNum),
                                          VELMORA_COLLECT(Softall)};

using Info = CLuaSoftwareInfo;
// The getter's type picks the Lua value: a BSTR method gives a string, a LONG one an integer,
// decided through GetterSlot and PushValue.
const LuaMethodEntry kInfoMethods[] = {
    VELMORA_GETTER(Info, "GetSoftverId", GetSoftverId),
    VELMORA_GETTER(Info, "GetSoftverName", GetName),
    VELMORA_GETTER(Info, "GetSoftverSummary", GetSummary),
    VELMORA_GETTER(Info, "GetSoftverLogoURL", GetLogoURL),
    VELMORA_GETTER(Info, "GetSoftverScore", GetScore),
    VELMORA_GETTER(Info, "GetSoftverSize", GetSize),
    VELMORA_GETTER(Info, "GetSoftverVersion", GetVersion),
    VELMORA_GETTER(Info, "GetSoftverVersionInfo", GetVersionInfo),
    VELMORA_GETTER(Info, "GetSoftverDownloadUrl", GetDownloadUrl),
    VELMORA_GETTER(Info, "GetSoftverUpdateDate", GetUpdateDate),
    VELMORA_GETTER(Info, "GetSoftverIntroduce", GetIntroduce),
    VELMORA_GETTER(Info, "GetSoftverPorperty", GetPorperty),
    VELMORA_GETTER(Info, "GetSoftverSystems", GetSystems),
    VELMORA_GETTER(Info, "GetSoftSoftwareId", GetSoftwareId),
    VELMORA_COLLECT(Info)};

#undef VELMORA_GETTER
#undef VELMORA_COLLECT

}  // namespace

// Each Register hands its class name and table to RegisterLuaClass; it must run in the environment
// before an object of that class is pushed or used there.
void CLuaBugFixData::Register(ZULRT_ENV env) {
    RegisterLuaClass(env, kClassName, kBugFixMethods);
}
void CLuaCategorySoftwareData::Register(ZULRT_ENV env) {
    RegisterLuaClass(env, kClassName, kCategorySoftwareMethods);
}
void CLuaEachCategorySoftwareNumData::Register(ZULRT_ENV env) {
    RegisterLuaClass(env, kClassName, kCategoryNumMethods);
}
void CLuaInstalledSoftwareData::Register(ZULRT_ENV env) {
    RegisterLuaClass(env, kClassName, kInstalledMethods);
}
void CLuaMustInstallCategoryData::Register(ZULRT_ENV env) {
    RegisterLuaClass(env, kClassName, kMustCategoryMethods);
}
void CLuaMustInstallSoftwareData::Register(ZULRT_ENV env) {
    RegisterLuaClass(env, kClassName, kMustSoftwareMethods);
}
void CLuaSearchSuggestData::Register(ZULRT_ENV env) {
    RegisterLuaClass(env, kClassName, kSuggestMethods);
}
void CLuaSoftallCategoryData::Register(ZULRT_ENV env) {
    RegisterLuaClass(env, kClassName, kSoftallMethods);
}
// The last of the nine classes; every class is registered the same way, differing only in its name
// and table.
void CLuaSoftwareInfo::Register(ZULRT_ENV env) {
    RegisterLuaClass(env, kClassName, kInfoMethods);
}
