#include "download/lua/lua_tessary_classes.h"

#include "download/lua/lua_category_classes.h"
#include "download/lua/lua_download_kernel.h"
#include "download/lua/lua_task_classes.h"
#include "luabridge/lua_registration.h"

namespace download {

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
        {kUrlInfoClass, UrlInfoLuaMethods(), nullptr},
        {kUrlInfoSettingClass, UrlInfoSettingLuaMethods(), kUrlInfoClass},
        {kTaskClass, TaskMethods(), nullptr},
        {kProxyInfoClass, ProxyInfoLuaMethods(), nullptr},
        {kProxyInfoSettingClass, ProxyInfoSettingLuaMethods(), kProxyInfoClass},
        {kP2spTaskClass, P2spTaskMethods(), kTaskClass},
        {kEnumTaskClass, EnumTaskLuaMethods(), nullptr},
        {kTaskStatusDetailClass, TaskStatusDetailMethods(), nullptr},
        {kP2spTaskStatusDetailClass, P2spTaskStatusDetailMethods(), kTaskStatusDetailClass},
        {kCategoryMgrClass, CategoryMgrLuaMethods(), nullptr},
        {kCategoryClass, CategoryLuaMethods(), nullptr},
        {kCategoryViewClass, CategoryViewLuaMethods(), nullptr},
        {kEnumCategoryClass, EnumCategoryLuaMethods(), nullptr},
        {kEnumCategoryViewClass, EnumCategoryViewLuaMethods(), nullptr},
        {kMovingFileTaskInserterClass, MovingFileTaskInserterLuaMethods(), nullptr},
        {kStorageTransactionClass, StorageTransactionLuaMethods(), nullptr},
        {kSubsetFilterClass, SubsetFilterLuaMethods(), nullptr},
        {kSubsetFilter2Class, SubsetFilter2LuaMethods(), nullptr},
        {kViewDescriptionClass, ViewDescriptionLuaMethods(), nullptr},
    };
    for (const auto& c : classes) {
        RegisterLuaClass(env, c.name, c.methods, c.base);
    }
}

}  // namespace download
