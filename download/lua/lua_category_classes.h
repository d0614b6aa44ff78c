// The Lua classes of the category tree and of the smaller records: the category-manager Lua
// object with its three standing sinks, the category, view, view-description and subset-filter
// classes, the storage transaction, proxy and URL records, and the three enumerators.
// User-interface thread only.
#pragma once

#include <lua.hpp>

#include "download/core/base/tessary_interfaces.h"
#include "download/lua/lua_event_callbacks.h"
#include "luabridge/lua_registration.h"
#include "platform/com_ptr.h"

namespace download {

// The category-manager Lua object: made once by the kernel's GetCategoryMgr and kept by the
// kernel object. Each of its sinks is attached to the core's category manager while a Lua
// function is attached to it.
class CLuaTessaryCategoryMgr {
  public:
    // Holds its own reference on `manager` (not null).
    explicit CLuaTessaryCategoryMgr(ICategoryMgr* manager);
    CLuaTessaryCategoryMgr(const CLuaTessaryCategoryMgr&) = delete;
    CLuaTessaryCategoryMgr& operator=(const CLuaTessaryCategoryMgr&) = delete;
    // Detaches the sinks that are still attached to the core.
    ~CLuaTessaryCategoryMgr();

    ICategoryMgr* Manager() const { return manager_.get(); }
    CLuaCategoryMgrEventCallback& ManagerEvents() { return managerEvents_; }
    CLuaCategoryEventCallback& CategoryEvents() { return categoryEvents_; }
    CLuaCategoryViewEventCallback& ViewEvents() { return viewEvents_; }

  private:
    platform::com_ptr<ICategoryMgr> manager_;
    CLuaCategoryMgrEventCallback managerEvents_;
    CLuaCategoryEventCallback categoryEvents_;
    CLuaCategoryViewEventCallback viewEvents_;
};

// The kernel's GetCategoryMgr: 0 and the kernel's category-manager object when it has one;
// else the core's result code and, when the core handed out its category manager, a new
// category-manager object that the kernel keeps from then on.
int LuaKernelGetCategoryMgr(lua_State* L);

// The method tables of the category, view, filter, record and enumerator classes (a derived
// class's lacks "__gc": the runtime gives it its base's; the category manager and the
// moving-file task inserter have none).
const LuaMethodEntry* CategoryMgrLuaMethods();
const LuaMethodEntry* CategoryLuaMethods();
const LuaMethodEntry* MovingFileTaskInserterLuaMethods();
const LuaMethodEntry* CategoryViewLuaMethods();
const LuaMethodEntry* ViewDescriptionLuaMethods();
const LuaMethodEntry* SubsetFilterLuaMethods();
const LuaMethodEntry* SubsetFilter2LuaMethods();
const LuaMethodEntry* StorageTransactionLuaMethods();
const LuaMethodEntry* ProxyInfoLuaMethods();
const LuaMethodEntry* ProxyInfoSettingLuaMethods();
const LuaMethodEntry* UrlInfoLuaMethods();
const LuaMethodEntry* UrlInfoSettingLuaMethods();
const LuaMethodEntry* EnumTaskLuaMethods();
const LuaMethodEntry* EnumCategoryLuaMethods();
const LuaMethodEntry* EnumCategoryViewLuaMethods();

}  // namespace download
