#include "download/lua/lua_tessary_classes.h"

#include "download/lua/lua_category_classes.h"
#include "download/lua/lua_download_kernel.h"
#include "download/lua/lua_task_classes.h"
#include "lua/lua_registration.h"

namespace download {

namespace {

constexpr LuaMethodEntry kEnd = {nullptr, nullptr, nullptr};

// A class whose only method so far is its "__gc".
template <lua_CFunction Gc>
const LuaMethodEntry* GcOnly() {
    static const LuaMethodEntry methods[] = {{"__gc", Gc, nullptr}, kEnd};
    return methods;
}

// A class without "__gc": its objects are never released by the binding.
const LuaMethodEntry* NoMethods() {
    static const LuaMethodEntry methods[] = {kEnd};
    return methods;
}

// Derived classes have no "__gc" of their own: the runtime gives them their base's.
const LuaMethodEntry* DerivedMethods() {
    return NoMethods();
}

}  // namespace

void RegisterTessaryLuaClasses(ZULRT_ENV env) {
    if (env == nullptr) {
        return;
    }
    RegisterLuaGlobalObject(env, {&CLuaDownloadKernel::GetInstance, nullptr, kKernelObjectName,
                                  kKernelClass, CLuaDownloadKernel::Methods(), nullptr});
    const struct {
        const char* name;
        const LuaMethodEntry* methods;
        const char* base;
    } classes[] = {
        {kUrlInfoClass,
         GcOnly<LuaHolderGc<CLuaUrlInfoHolder, kUrlInfoClass, kUrlInfoSettingClass>>(), nullptr},
        {kUrlInfoSettingClass, DerivedMethods(), kUrlInfoClass},
        {kTaskClass, TaskMethods(), nullptr},
        {kProxyInfoClass,
         GcOnly<LuaHolderGc<CLuaProxyInfoHolder, kProxyInfoClass, kProxyInfoSettingClass>>(),
         nullptr},
        {kProxyInfoSettingClass, DerivedMethods(), kProxyInfoClass},
        {kP2spTaskClass, P2spTaskMethods(), kTaskClass},
        {kEnumTaskClass, GcOnly<LuaHolderGc<CLuaEnumTaskHolder, kEnumTaskClass>>(), nullptr},
        {kTaskStatusDetailClass, TaskStatusDetailMethods(), nullptr},
        {kP2spTaskStatusDetailClass, P2spTaskStatusDetailMethods(), kTaskStatusDetailClass},
        {kCategoryMgrClass, NoMethods(), nullptr},
        {kCategoryClass, GcOnly<LuaHolderGc<CLuaCategoryHolder, kCategoryClass>>(), nullptr},
        {kCategoryViewClass, GcOnly<LuaHolderGc<CLuaCategoryViewHolder, kCategoryViewClass>>(),
         nullptr},
        {kEnumCategoryClass, GcOnly<LuaHolderGc<CLuaEnumCategoryHolder, kEnumCategoryClass>>(),
         nullptr},
        {kEnumCategoryViewClass,
         GcOnly<LuaHolderGc<CLuaEnumCategoryViewHolder, kEnumCategoryViewClass>>(), nullptr},
        {kMovingFileTaskInserterClass, NoMethods(), nullptr},
        {kStorageTransactionClass,
         GcOnly<LuaHolderGc<CLuaStorageTransactionHolder, kStorageTransactionClass>>(), nullptr},
        {kSubsetFilterClass, GcOnly<LuaHolderGc<CLuaSubsetFilterHolder, kSubsetFilterClass>>(),
         nullptr},
        {kSubsetFilter2Class, GcOnly<LuaHolderGc<CLuaSubsetFilter2Holder, kSubsetFilter2Class>>(),
         nullptr},
        {kViewDescriptionClass,
         GcOnly<LuaHolderGc<CLuaViewDescriptionHolder, kViewDescriptionClass>>(), nullptr},
    };
    for (const auto& c : classes) {
        const LuaMethodEntry* methods = CategoryAndRecordMethods(c.name);
        RegisterLuaClass(env, c.name, methods != nullptr ? methods : c.methods, c.base);
    }
}

}  // namespace download
