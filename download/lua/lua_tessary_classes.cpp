/*
 * Registers the download kernel's global object and the Lua classes, giving each class the base
 * that kDerivedClasses pairs it with. It also checks userdata arguments, so that a base class's
 * argument also accepts objects of the class derived from it. The derived-to-base pairs are the
 * single table that both registration and argument checking read. Adding a derived class therefore
 * means adding it both to kDerivedClasses and to the registration list.
 */
#include "download/lua/lua_tessary_classes.h"

#include <cstring>

#include "download/lua/lua_category_classes.h"
#include "download/lua/lua_download_kernel.h"
#include "download/lua/lua_task_classes.h"
#include "luabridge/lua_registration.h"

namespace download {

namespace {

// Each derived class with the class it derives from.
constexpr struct {
    // Both members point to the class-name constants, so each comparison is by text and not by
    // pointer.
    const char* derived;
    const char* base;
} kDerivedClasses[] = {
    {kUrlInfoSettingClass, kUrlInfoClass},
    {kProxyInfoSettingClass, kProxyInfoClass},
    {kP2spTaskClass, kTaskClass},
    {kP2spTaskStatusDetailClass, kTaskStatusDetailClass},
};

// `metatable` must be an absolute stack index: pushing the registry's metatable here would shift a
// relative index like -1.
bool IsClassMetatable(lua_State* L, int metatable, const char* className) {
    luaL_getmetatable(L, className);
    const bool match = lua_rawequal(L, -1, metatable) != 0;
    lua_pop(L, 1);
    return match;
}

}  // namespace

// A linear search by string; a class that appears nowhere as `derived`, such as kTaskClass, has no
// base and gets null.
const char* LuaBaseClassOf(const char* className) {
    for (const auto& entry : kDerivedClasses) {
        if (std::strcmp(entry.derived, className) == 0) {
            return entry.base;
        }
    }
    return nullptr;
}

// For className kTaskClass, a P2spTask userdata fails the exact check. The loop then finds the
// pair whose base is Task and matches its derived metatable. With kP2spTaskClass, a plain Task is
// refused, since no pair has P2spTask as base.
void** LuaCheckObjectSlot(lua_State* L, int index, const char* className, int argument) {
    void* block = lua_touserdata(L, index);
    if (block != nullptr && lua_getmetatable(L, index)) {
        // The metatable's absolute index stays valid while IsClassMetatable pushes and pops above
        // it.
        const int metatable = lua_gettop(L);
        bool match = IsClassMetatable(L, metatable, className);
        for (const auto& entry : kDerivedClasses) {
            match = match || (std::strcmp(entry.base, className) == 0 &&
                              IsClassMetatable(L, metatable, entry.derived));
        }
        // Drops the metatable that lua_getmetatable pushed, so the stack is as it was on entry
        // whether or not the value matched.
        lua_pop(L, 1);
        if (match) {
            return static_cast<void**>(block);
        }
    }
    // When `index` differs from `argument`, the value being checked is an element of the table
    // that `argument` names.
    const char* message = index == argument ? lua_pushfstring(L, "%s expected, got %s", className,
                                                              luaL_typename(L, index))
                                            : lua_pushfstring(L, "%s expected in the table, got %s",
                                                              className, luaL_typename(L, index));
    // luaL_argerror raises a Lua error and does not return.
    luaL_argerror(L, argument, message);
    return nullptr;
}

void RegisterTessaryLuaClasses(ZULRT_ENV env) {
    if (env == nullptr) {
        return;
    }
    RegisterLuaGlobalObject(env, {&CLuaDownloadKernel::GetInstance, nullptr, kKernelObjectName,
                                  kKernelClass, CLuaDownloadKernel::Methods(), nullptr});
    const struct {
        const char* name;
        const LuaMethodEntry* methods;
    } classes[] = {
        {kUrlInfoClass, UrlInfoLuaMethods()},
        {kUrlInfoSettingClass, UrlInfoSettingLuaMethods()},
        {kTaskClass, TaskMethods()},
        {kProxyInfoClass, ProxyInfoLuaMethods()},
        {kProxyInfoSettingClass, ProxyInfoSettingLuaMethods()},
        {kP2spTaskClass, P2spTaskMethods()},
        {kEnumTaskClass, EnumTaskLuaMethods()},
        {kTaskStatusDetailClass, TaskStatusDetailMethods()},
        {kP2spTaskStatusDetailClass, P2spTaskStatusDetailMethods()},
        {kCategoryMgrClass, CategoryMgrLuaMethods()},
        {kCategoryClass, CategoryLuaMethods()},
        {kCategoryViewClass, CategoryViewLuaMethods()},
        {kEnumCategoryClass, EnumCategoryLuaMethods()},
        {kEnumCategoryViewClass, EnumCategoryViewLuaMethods()},
        {kMovingFileTaskInserterClass, MovingFileTaskInserterLuaMethods()},
        {kStorageTransactionClass, StorageTransactionLuaMethods()},
        {kSubsetFilterClass, SubsetFilterLuaMethods()},
        {kSubsetFilter2Class, SubsetFilter2LuaMethods()},
        {kViewDescriptionClass, ViewDescriptionLuaMethods()},
    };
    // Every class is registered with its base, or with null when it has none.
    for (const auto& c : classes) {
        RegisterLuaClass(env, c.name, c.methods, LuaBaseClassOf(c.name));
    }
}

}  // namespace download
