// The category-manager Lua object and the classes "Velmora.Tessary.CategoryMgr.Class",
// "Velmora.Tessary.Category.Class" and "Velmora.Tessary.CategoryMovingFileTaskInserter.Class".
#include "download/lua/lua_category_classes.h"

#include <vector>

#include "download/lua/lua_download_kernel.h"
#include "download/lua/lua_tessary_classes.h"
#include "download/lua/lua_tessary_rows.h"

namespace download {

namespace rows {

// A non-table argument raises the Lua type error before anything is read; each element goes
// through LuaToLong and is cast to ULONG, so a negative number wraps.
std::vector<ULONG> CheckIntegerArray(lua_State* L, int index) {
    luaL_checktype(L, index, LUA_TTABLE);
    return LuaReadArray<ULONG>(L, index, [](lua_State* state, int at) {
        return static_cast<ULONG>(LuaToLong(state, at));
    });
}

// Pushes exactly one value, so callers can count on a fixed number of results.
void PushIntegersOrNil(lua_State* L, const std::vector<ULONG>& items) {
    if (items.empty()) {
        lua_pushnil(L);
        return;
    }
    LuaPushArray(L, items.data(), items.size(),
                 [](lua_State* state, ULONG value) { lua_pushinteger(state, value); });
}

}  // namespace rows

namespace {

using namespace rows;  // NOLINT(google-build-using-namespace): the row vocabulary

// Category manager

CLuaTessaryCategoryMgr* Mgr(lua_State* L) {
    // A null result means there is no object, and every caller then returns no values.
    return static_cast<CLuaTessaryCategoryMgr*>(LuaCheckSelf(L, kCategoryMgrClass));
}

// Adapts the category manager to the Self role that Row expects, giving back a counted pointer or
// null.
struct MgrSelf {
    static platform::com_ptr<ICategoryMgr> Get(lua_State* L) {
        CLuaTessaryCategoryMgr* self = Mgr(L);
        return platform::com_ptr<ICategoryMgr>(self != nullptr ? self->Manager() : nullptr);
    }
};

// A table-driven row over the category manager: Slot is the ICategoryMgr member, and P lists one
// reader or pusher per slot parameter, in order.
template <auto Slot, class... P>
constexpr lua_CFunction kMgr = &Row<MgrSelf, Slot, P...>;

// Attach<sink>(event, function) and Detach<sink>(cookie) of one of the three standing sinks.
template <class Sink, Sink& (CLuaTessaryCategoryMgr::*Get)()>
int AttachSink(lua_State* L) {
    // Get selects which of the three standing sinks the method works on, so one template serves
    // all three event families.
    CLuaTessaryCategoryMgr* self = Mgr(L);
    if (self == nullptr) {
        return 0;
    }
    Sink& sink = (self->*Get)();
    return LuaAttachStandingSink(L, self->Manager(), sink);
}

template <class Sink, Sink& (CLuaTessaryCategoryMgr::*Get)()>
int DetachSink(lua_State* L) {
    // Uses the same sink that AttachSink attached, reached through the same accessor.
    CLuaTessaryCategoryMgr* self = Mgr(L);
    if (self == nullptr) {
        return 0;
    }
    Sink& sink = (self->*Get)();
    return LuaDetachStandingSink(L, self->Manager(), sink);
}

// SetNecessaryCategoryViewType(types1, types2): two required tables of integers.
int SetNecessaryCategoryViewType(lua_State* L) {
    // Argument 1 is self. Both tables are read before the core is called, so a non-table argument
    // raises before anything changes. An empty table reaches the core as null with a count of 0.
    const auto manager = MgrSelf::Get(L);
    if (!manager) {
        return 0;
    }
    auto first = CheckIntegerArray(L, 2);
    auto second = CheckIntegerArray(L, 3);
    return LuaPushResult(L, manager->SetNecessaryCategoryViewType(
                                DataOrNull(first), static_cast<ULONG>(first.size()),
                                DataOrNull(second), static_cast<ULONG>(second.size())));
}

// Copies an array the core handed out (null or count 0: empty).
std::vector<ULONG> CopyCoreArray(const ULONG* items, ULONG count) {
    // A null pointer gives an empty vector even when the count is non-zero.
    return items != nullptr ? std::vector<ULONG>(items, items + count) : std::vector<ULONG>();
}

// GetNecessaryCategoryViewType(): r and two tables of integers (nil for an empty one). The
// core's arrays are copied and then given back to the core once through its release slot.
int GetNecessaryCategoryViewType(lua_State* L) {
    const auto manager = MgrSelf::Get(L);
    if (!manager) {
        return 0;
    }
    ULONG* first = nullptr;
    ULONG* second = nullptr;
    ULONG firstCount = 0;
    ULONG secondCount = 0;
    const HRESULT hr =
        manager->GetNecessaryCategoryViewType(&first, &firstCount, &second, &secondCount);
    // The copies are taken before the release call, so the Lua tables never read memory the core
    // has taken back.
    const auto firstCopy = CopyCoreArray(first, firstCount);
    const auto secondCopy = CopyCoreArray(second, secondCount);
    // Release is skipped only when both pointers are null; the result code is pushed whether or
    // not the core succeeded.
    if (first != nullptr || second != nullptr) {
        manager->ReleaseNecessaryCategoryViewTypeData(first, second);
    }
    LuaPushResult(L, hr);
    PushIntegersOrNil(L, firstCopy);
    PushIntegersOrNil(L, secondCopy);
    // Always three values: the result code and two tables or nils.
    return 3;
}

// One argument of ReleaseNecessaryCategoryViewTypeData: a table of integers, or one non-zero
// integer as a one-element array. False for a zero.
bool ReadReleaseArgument(lua_State* L, int index, std::vector<ULONG>& out) {
    // A missing or non-number argument reads as 0 and so fails. Example: 5 gives {5}.
    if (lua_istable(L, index)) {
        out = CheckIntegerArray(L, index);
        return true;
    }
    const LONG value = LuaToLong(L, index);
    if (value == 0) {
        return false;
    }
    out.assign(1, static_cast<ULONG>(value));
    return true;
}

// ReleaseNecessaryCategoryViewTypeData(a, b): the core gets the binding's own copies (null
// for an empty one), which are freed here after the call; a zero gives E_INVALIDARG alone.
int ReleaseNecessaryCategoryViewTypeData(lua_State* L) {
    const auto manager = MgrSelf::Get(L);
    if (!manager) {
        return 0;
    }
    std::vector<ULONG> first;
    std::vector<ULONG> second;
    // Short-circuits, so when the first argument fails the second is never read, and the core is
    // not called.
    if (!ReadReleaseArgument(L, 2, first) || !ReadReleaseArgument(L, 3, second)) {
        return LuaPushResult(L, E_INVALIDARG);
    }
    // An empty table reaches the core as null. The vectors outlive the call and are freed when the
    // function returns.
    return LuaPushResult(
        L, manager->ReleaseNecessaryCategoryViewTypeData(DataOrNull(first), DataOrNull(second)));
}

// LoadInitiallyAsync([handler, cookie]).
int LoadInitiallyAsync(lua_State* L) {
    // Arguments 2 and 3 are the optional handler and cookie.
    CLuaTessaryCategoryMgr* self = Mgr(L);
    if (self == nullptr) {
        return 0;
    }
    // Held in a local reference because the call lambda captures it by reference, so the lambda is
    // only valid while LuaCallAsync runs.
    const platform::com_ptr<ICategoryMgr> manager(self->Manager());
    return LuaCallAsync(
        L, 2, 3, [self] { return CreateOperationSink<CLuaLoadInitiallyCallback>(self); },
        [&](IUnknown* sink, ULONG cookie) { return manager->LoadInitiallyAsync(sink, cookie); });
}

using CategoryOut = OutObject<ICategory, CLuaCategoryHolder, kCategoryClass>;
using ViewOut = OutObject<ICategoryView, CLuaCategoryViewHolder, kCategoryViewClass>;
using EnumViewOut =
    OutObject<IEnumCategoryView, CLuaEnumCategoryViewHolder, kEnumCategoryViewClass>;
using EnumCategoryOut = OutObject<IEnumCategory, CLuaEnumCategoryHolder, kEnumCategoryClass>;
using EnumTaskOut = OutObject<IEnumTask, CLuaEnumTaskHolder, kEnumTaskClass>;
using DescriptionOut =
    OutObject<ICategoryViewDescription, CLuaViewDescriptionHolder, kViewDescriptionClass>;
using M = CLuaTessaryCategoryMgr;

// Null-terminated. There is no "__gc" entry: the object's life is held by the kernel object's
// shared pointer. Each attach and detach pair works on one sink.
const LuaMethodEntry kCategoryMgrMethods[] = {
    {"AttachCategoryMgrEvent",
     LuaDoor<&AttachSink<CLuaCategoryMgrEventCallback, &M::ManagerEvents>>, nullptr},
    {"DetachCategoryMgrEvent",
     LuaDoor<&DetachSink<CLuaCategoryMgrEventCallback, &M::ManagerEvents>>, nullptr},
    {"AttachCategoryEvent", LuaDoor<&AttachSink<CLuaCategoryEventCallback, &M::CategoryEvents>>,
     nullptr},
    {"DetachCategoryEvent", LuaDoor<&DetachSink<CLuaCategoryEventCallback, &M::CategoryEvents>>,
     nullptr},
    {"AttachCategoryViewEvent", LuaDoor<&AttachSink<CLuaCategoryViewEventCallback, &M::ViewEvents>>,
     nullptr},
    {"DetachCategoryViewEvent", LuaDoor<&DetachSink<CLuaCategoryViewEventCallback, &M::ViewEvents>>,
     nullptr},
    {"SetNecessaryCategoryViewType", LuaDoor<&SetNecessaryCategoryViewType>, nullptr},
    {"GetNecessaryCategoryViewType", LuaDoor<&GetNecessaryCategoryViewType>, nullptr},
    {"ReleaseNecessaryCategoryViewTypeData", LuaDoor<&ReleaseNecessaryCategoryViewTypeData>,
     nullptr},
    {"LoadInitiallyAsync", LuaDoor<&LoadInitiallyAsync>, nullptr},
    {"GetRootCategory", LuaDoor<kMgr<&ICategoryMgr::GetRootCategory, CategoryOut>>, nullptr},
    {"CreateAggregateCategoryView",
     LuaDoor<kMgr<&ICategoryMgr::CreateAggregateCategoryView, PlainInt<2>>>, nullptr},
    {"DestroyAggregateCategoryView",
     LuaDoor<kMgr<&ICategoryMgr::DestroyAggregateCategoryView, PlainInt<2>>>, nullptr},
    {"GetAggregateCategoryView",
     LuaDoor<kMgr<&ICategoryMgr::GetAggregateCategoryView, PlainInt<2>, ViewOut>>, nullptr},
    {"EnumAggregateCategoryView",
     LuaDoor<kMgr<&ICategoryMgr::EnumAggregateCategoryView, EnumViewOut>>, nullptr},
    {"FindCategory", LuaDoor<kMgr<&ICategoryMgr::FindCategory, Text<2>, CategoryOut>>, nullptr},
    {"SetCurrentCategoryView",
     LuaDoor<kMgr<&ICategoryMgr::SetCurrentCategoryView,
                  OptObject<2, ICategoryView, CLuaCategoryViewHolder, kCategoryViewClass>>>,
     nullptr},
    {"GetCurrentCategoryView", LuaDoor<kMgr<&ICategoryMgr::GetCurrentCategoryView, ViewOut>>,
     nullptr},
    {"GetCategoryFromId", LuaDoor<kMgr<&ICategoryMgr::GetCategoryFromId, PlainInt<2>, CategoryOut>>,
     nullptr},
    {"GetCategoryViewFromId",
     LuaDoor<kMgr<&ICategoryMgr::GetCategoryViewFromId, PlainInt<2>, ViewOut>>, nullptr},
    {"GetCurrentUserCategory", LuaDoor<kMgr<&ICategoryMgr::GetCurrentUserCategory, CategoryOut>>,
     nullptr},
    {"CreateCategoryViewDescription",
     LuaDoor<kMgr<&ICategoryMgr::CreateCategoryViewDescription, DescriptionOut>>, nullptr},
    {nullptr, nullptr, nullptr},
};

// Category

using CategorySelf = Checked<ICategory, CLuaCategoryHolder, kCategoryClass>;

// As kMgr, but the object is argument 1, checked against the category class and held as ICategory.
template <auto Slot, class... P>
constexpr lua_CFunction kCat = &Row<CategorySelf, Slot, P...>;

// InsertChild(categories, index): a table of categories or one category.
int InsertChild(lua_State* L) {
    const auto category = CategorySelf::Get(L);
    if (!category) {
        return 0;
    }
    // Argument 2 is either a table of categories or a single category; each element is checked
    // against the category class, and a wrong element raises.
    auto children = CheckObjectArray<CLuaCategoryHolder>(L, 2, kCategoryClass);
    // Required: a non-number index raises, unlike MoveChild's target, which falls back to 0.
    const LONG index = LuaCheckLong(L, 3);
    return LuaPushResult(
        L, category->InsertChild(DataOrNull(children), static_cast<LONG>(children.size()),
                                 static_cast<ULONG>(index)));
}

// MoveChild(indices, target).
int MoveChild(lua_State* L) {
    const auto category = CategorySelf::Get(L);
    if (!category) {
        return 0;
    }
    auto indices = CheckIntegerArray(L, 2);
    // A missing or non-number target reads as 0.
    const LONG target = LuaToLong(L, 3);
    return LuaPushResult(L,
                         category->MoveChild(DataOrNull(indices), static_cast<LONG>(indices.size()),
                                             static_cast<ULONG>(target)));
}

// InsertTask(tasks): a table of tasks or one task; an empty table gives the core null and 0.
int InsertTask(lua_State* L) {
    const auto category = CategorySelf::Get(L);
    if (!category) {
        return 0;
    }
    // One task or a table of tasks, each checked against the task class; the Lua arguments keep
    // them alive while the core uses the raw pointers.
    auto tasks = CheckObjectArray<CLuaTaskHolder>(L, 2, kTaskClass);
    return LuaPushResult(L,
                         category->InsertTask(DataOrNull(tasks), static_cast<LONG>(tasks.size())));
}

// CreateMovingFileTaskInserter(tasks): r and the inserter when the core made one.
int CreateMovingFileTaskInserter(lua_State* L) {
    const auto category = CategorySelf::Get(L);
    if (!category) {
        return 0;
    }
    auto tasks = CheckObjectArray<CLuaTaskHolder>(L, 2, kTaskClass);
    // The core writes the inserter through out, and LuaObjectCall pushes the result code and, if
    // made, an object of the inserter class.
    return LuaObjectCall<CLuaMovingFileTaskInserterHolder, ICategoryMovingFileTaskInserter>(
        L, kMovingFileTaskInserterClass, [&](ICategoryMovingFileTaskInserter** out) {
            return category->CreateMovingFileTaskInserter(DataOrNull(tasks),
                                                          static_cast<LONG>(tasks.size()), out);
        });
}

// Argument 2 is read as a boolean and passed to the core's GetAllTask; no category gives no
// values.
int CategoryGetAllTask(lua_State* L) {
    const auto category = CategorySelf::Get(L);
    return category ? LuaGetAllTask(L, category.get()) : 0;
}

// Null-terminated. Unlike the manager's table it has "__gc", which releases the category a holder
// keeps.
const LuaMethodEntry kCategoryMethods[] = {
    {"__gc", &LuaHolderGc<CLuaCategoryHolder, kCategoryClass>, nullptr},
    {"GetId", LuaDoor<kCat<&ICategory::GetId, OutInt<ULONG>>>, nullptr},
    {"GetParent", LuaDoor<kCat<&ICategory::GetParent, CategoryOut>>, nullptr},
    {"GetIndex", LuaDoor<kCat<&ICategory::GetIndex, OutInt<ULONG>>>, nullptr},
    {"CreateChild", LuaDoor<kCat<&ICategory::CreateChild, Int<2>, CategoryOut>>, nullptr},
    {"DestroyChild", LuaDoor<kCat<&ICategory::DestroyChild, Int<2>>>, nullptr},
    {"InsertChild", LuaDoor<&InsertChild>, nullptr},
    {"GetChild", LuaDoor<kCat<&ICategory::GetChild, PlainInt<2>, CategoryOut>>, nullptr},
    {"GetChildCount", LuaDoor<kCat<&ICategory::GetChildCount, OutInt<ULONG>>>, nullptr},
    {"EnumChild", LuaDoor<kCat<&ICategory::EnumChild, EnumCategoryOut>>, nullptr},
    {"MoveChild", LuaDoor<&MoveChild>, nullptr},
    {"CreateView", LuaDoor<kCat<&ICategory::CreateView, PlainInt<2>, ViewOut>>, nullptr},
    {"DestroyView", LuaDoor<kCat<&ICategory::DestroyView, PlainInt<2>>>, nullptr},
    {"GetView", LuaDoor<kCat<&ICategory::GetView, PlainInt<2>, ViewOut>>, nullptr},
    {"EnumView", LuaDoor<kCat<&ICategory::EnumView, EnumViewOut>>, nullptr},
    {"InsertTask", LuaDoor<&InsertTask>, nullptr},
    {"CreateMovingFileTaskInserter", LuaDoor<&CreateMovingFileTaskInserter>, nullptr},
    {"HasTask", LuaDoor<kCat<&ICategory::HasTask, Bool<2>>>, nullptr},
    {"GetAllTask", LuaDoor<&CategoryGetAllTask>, nullptr},
    {"EnumTask", LuaDoor<kCat<&ICategory::EnumTask, Bool<2>, EnumTaskOut>>, nullptr},
    {"SetName", LuaDoor<kCat<&ICategory::SetName, Text<2>>>, nullptr},
    {"GetName", LuaDoor<kCat<&ICategory::GetName, OutText<>>>, nullptr},
    {"SetDescription", LuaDoor<kCat<&ICategory::SetDescription, Text<2>>>, nullptr},
    {"GetDescription", LuaDoor<kCat<&ICategory::GetDescription, OutText<>>>, nullptr},
    {"SetDefaultPath", LuaDoor<kCat<&ICategory::SetDefaultPath, Text<2>>>, nullptr},
    {"GetDefaultPath", LuaDoor<kCat<&ICategory::GetDefaultPath, OutText<>>>, nullptr},
    {"SetIconIndex", LuaDoor<kCat<&ICategory::SetIconIndex, PlainInt<2>>>, nullptr},
    {"GetIconIndex", LuaDoor<kCat<&ICategory::GetIconIndex, OutInt<LONG>>>, nullptr},
    {"SetIconPath", LuaDoor<kCat<&ICategory::SetIconPath, Text<2>>>, nullptr},
    {"GetIconPath", LuaDoor<kCat<&ICategory::GetIconPath, OutText<>>>, nullptr},
    {"SetUserName", LuaDoor<kCat<&ICategory::SetUserName, Text<2>>>, nullptr},
    {"GetUserName", LuaDoor<kCat<&ICategory::GetUserName, OutText<>>>, nullptr},
    {"SetPassword", LuaDoor<kCat<&ICategory::SetPassword, Text<2>>>, nullptr},
    {"GetPassword", LuaDoor<kCat<&ICategory::GetPassword, OutText<>>>, nullptr},
    {nullptr, nullptr, nullptr},
};

// Moving-file task inserter: every method calls nothing and returns nothing.

int InserterDoesNothing(lua_State* L) {
    // Reads argument 1 unchecked and discards it; the method returns no values whatever it is
    // given.
    lua_touserdata(L, 1);
    return 0;
}

// The class has no "__gc": the core makes no inserter, and one it made would not be released.
const LuaMethodEntry kInserterMethods[] = {
    {"InsertAsync", LuaDoor<&InserterDoesNothing>, nullptr},
    {"Cancel", LuaDoor<&InserterDoesNothing>, nullptr},
    {"GetCategory", LuaDoor<&InserterDoesNothing>, nullptr},
    {"GetTotalFileSize", LuaDoor<&InserterDoesNothing>, nullptr},
    {"GetTotalFileMovedSize", LuaDoor<&InserterDoesNothing>, nullptr},
    {"GetCurrentFileSize", LuaDoor<&InserterDoesNothing>, nullptr},
    {"GetCurrentFileMovedSize", LuaDoor<&InserterDoesNothing>, nullptr},
    {"GetCurrentFileName", LuaDoor<&InserterDoesNothing>, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

// Only the manager-event sink receives the owning object; the category and view sinks are
// default-constructed.
CLuaTessaryCategoryMgr::CLuaTessaryCategoryMgr(ICategoryMgr* manager)
    : manager_(manager), managerEvents_(this) {}

// Runs before the members are destroyed, so manager_ still holds its reference while the attached
// sinks are detached from it.
CLuaTessaryCategoryMgr::~CLuaTessaryCategoryMgr() {
    LuaDetachAttachedSinks(manager_.get(), managerEvents_, categoryEvents_, viewEvents_);
}

// The first successful call creates the manager object and pushes the core's result code. Later
// calls push S_OK and reuse the kept object. When the core hands out no manager, only its result
// code is returned.
int LuaKernelGetCategoryMgr(lua_State* L) {
    auto* kernel = static_cast<CLuaDownloadKernel*>(LuaCheckSelf(L, kKernelClass));
    if (kernel == nullptr || kernel->Kernel() == nullptr) {
        return LuaPushResult(L, E_FAIL);
    }
    if (kernel->CategoryMgrObject() == nullptr) {
        ICategoryMgr* handed = nullptr;
        const HRESULT hr = kernel->Kernel()->GetCategoryMgr(&handed);
        // Adopts the core's reference so it is released when this scope ends; the new object holds
        // a reference of its own.
        const auto manager = platform::com_ptr<ICategoryMgr>::adopt(handed);
        if (!manager) {
            return LuaPushResult(L, hr);
        }
        // Created even when hr reports failure, provided the core still handed out a pointer.
        auto object = std::make_shared<CLuaTessaryCategoryMgr>(manager.get());
        kernel->SetCategoryMgrObject(object);
        LuaPushResult(L, hr);
    } else {
        LuaPushResult(L, S_OK);
    }
    // A non-zero result means the push failed, and nil stands in its place so two values are
    // always returned.
    if (ZULRT_PushZUObject(L, kCategoryMgrClass, kernel->CategoryMgrObject()) != 0) {
        lua_pushnil(L);
    }
    return 2;
}

// These accessors hand out the static tables, which stay valid for the life of the program.
const LuaMethodEntry* CategoryMgrLuaMethods() {
    return kCategoryMgrMethods;
}
const LuaMethodEntry* CategoryLuaMethods() {
    return kCategoryMethods;
}
const LuaMethodEntry* MovingFileTaskInserterLuaMethods() {
    return kInserterMethods;
}

}  // namespace download
