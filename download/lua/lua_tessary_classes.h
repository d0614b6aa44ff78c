// The Lua classes of the download manager: their names, the holder each keeps, and the
// registration of the twenty classes and the global object "Velmora.DownloadKernel".
// User-interface thread only.
#pragma once

#include "download/core/base/tessary_interfaces.h"
#include "download/lua/lua_tessary_conventions.h"
#include "zulrt.h"

namespace download {

inline constexpr char kKernelObjectName[] = "Velmora.DownloadKernel";
inline constexpr char kKernelClass[] = "Velmora.DownloadKernel.Class";
inline constexpr char kUrlInfoClass[] = "Velmora.Tessary.UrlInfo.Class";
inline constexpr char kUrlInfoSettingClass[] = "Velmora.Tessary.UrlInfoSetting.Class";
inline constexpr char kTaskClass[] = "Velmora.Tessary.Task.Class";
inline constexpr char kProxyInfoClass[] = "Velmora.Tessary.ProxyInfo.Class";
inline constexpr char kProxyInfoSettingClass[] = "Velmora.Tessary.ProxyInfoSetting.Class";
inline constexpr char kP2spTaskClass[] = "Velmora.Tessary.Task.P2spTask.Class";
inline constexpr char kEnumTaskClass[] = "Velmora.Tessary.EnumTask.Class";
inline constexpr char kTaskStatusDetailClass[] = "Velmora.Tessary.TaskStatusDetail.Class";
inline constexpr char kP2spTaskStatusDetailClass[] = "Velmora.Tessary.P2spTaskStatusDetail.Class";
inline constexpr char kCategoryMgrClass[] = "Velmora.Tessary.CategoryMgr.Class";
inline constexpr char kCategoryClass[] = "Velmora.Tessary.Category.Class";
inline constexpr char kCategoryViewClass[] = "Velmora.Tessary.CategoryView.Class";
inline constexpr char kEnumCategoryClass[] = "Velmora.Tessary.EnumCategory.Class";
inline constexpr char kEnumCategoryViewClass[] = "Velmora.Tessary.EnumCategoryView.Class";
inline constexpr char kMovingFileTaskInserterClass[] =
    "Velmora.Tessary.CategoryMovingFileTaskInserter.Class";
inline constexpr char kStorageTransactionClass[] = "Velmora.Tessary.StorageTransaction.Class";
inline constexpr char kSubsetFilterClass[] = "Velmora.Tessary.CategoryViewSubsetFilter.Class";
inline constexpr char kSubsetFilter2Class[] = "Velmora.Tessary.CategoryViewSubsetFilter2.Class";
inline constexpr char kViewDescriptionClass[] = "Velmora.Tessary.Category.View.Description.Class";

// The holder of each class's userdata. A derived class keeps its base class's holder (the
// derived interface stored as the base one), so the base's methods and "__gc" serve it.
using CLuaTaskHolder = CLuaObjectHolderT<ITask>;                 // Task, P2spTask
using CLuaTaskStatusDetailHolder = CLuaObjectHolderT<IUnknown>;  // and P2spTaskStatusDetail
using CLuaEnumTaskHolder = CLuaObjectHolderT<IEnumTask>;
using CLuaEnumCategoryHolder = CLuaObjectHolderT<IEnumCategory>;
using CLuaEnumCategoryViewHolder = CLuaObjectHolderT<IEnumCategoryView>;
using CLuaSubsetFilterHolder = CLuaObjectHolderT<IUnknown>;
using CLuaSubsetFilter2Holder = CLuaObjectHolderT<IUnknown>;
using CLuaCategoryHolder = CLuaPlainHolder<ICategory>;
using CLuaCategoryViewHolder = CLuaPlainHolder<ICategoryView>;
using CLuaViewDescriptionHolder = CLuaPlainHolder<IUnknown>;
using CLuaStorageTransactionHolder = CLuaPlainHolder<IStorageTransaction>;
using CLuaProxyInfoHolder = CLuaPlainHolder<IUnknown>;  // and ProxyInfoSetting
using CLuaUrlInfoHolder = CLuaPlainHolder<IUrlInfo>;    // and UrlInfoSetting
using CLuaMovingFileTaskInserterHolder = CLuaPlainHolder<IUnknown>;

// The class `className` derives from, or null for a class of its own.
const char* LuaBaseClassOf(const char* className);
// The pointer slot of the value at `index` when it is a userdata of `className` or of a class
// derived from it (a base class's arguments take objects of either). Otherwise raises the
// argument error for `argument`: the call's argument, which for an element of a table is the
// table's.
void** LuaCheckObjectSlot(lua_State* L, int index, const char* className, int argument);

// Registers the classes and the global object in their fixed order (each base class before
// its derived class); a null environment registers nothing.
void RegisterTessaryLuaClasses(ZULRT_ENV env);

}  // namespace download
