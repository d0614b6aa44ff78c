// The classes "Velmora.Tessary.CategoryView.Class",
// "Velmora.Tessary.Category.View.Description.Class",
// "Velmora.Tessary.CategoryViewSubsetFilter.Class" and
// "Velmora.Tessary.CategoryViewSubsetFilter2.Class".
#include "download/lua/lua_category_classes.h"
#include "download/lua/lua_event_callbacks.h"
#include "download/lua/lua_tessary_classes.h"
#include "download/lua/lua_tessary_rows.h"
#include "luabridge/lua_registration.h"

namespace download {

namespace {

using namespace rows;  // NOLINT(google-build-using-namespace): the row vocabulary

using ViewSelf = Checked<ICategoryView, CLuaCategoryViewHolder, kCategoryViewClass>;
using DescriptionSelf =
    Checked<ICategoryViewDescription, CLuaViewDescriptionHolder, kViewDescriptionClass>;
using FilterSelf = Checked<ICategoryViewSubsetFilter, CLuaSubsetFilterHolder, kSubsetFilterClass>;
using Filter2Self =
    Checked<ICategoryViewSubsetFilter2, CLuaSubsetFilter2Holder, kSubsetFilter2Class>;

using TaskArg = Object<2, ITask, CLuaTaskHolder, kTaskClass>;
using TaskOut = OutObject<ITask, CLuaTaskHolder, kTaskClass>;
using CategoryOut = OutObject<ICategory, CLuaCategoryHolder, kCategoryClass>;
using ViewOut = OutObject<ICategoryView, CLuaCategoryViewHolder, kCategoryViewClass>;
using EnumTaskOut = OutObject<IEnumTask, CLuaEnumTaskHolder, kEnumTaskClass>;
using DescriptionOut =
    OutObject<ICategoryViewDescription, CLuaViewDescriptionHolder, kViewDescriptionClass>;
using FilterOut = OutObject<ICategoryViewSubsetFilter, CLuaSubsetFilterHolder, kSubsetFilterClass>;
using Filter2Out =
    OutObject<ICategoryViewSubsetFilter2, CLuaSubsetFilter2Holder, kSubsetFilter2Class>;

// Each alias binds one finder to Row, so a table entry names only the slot and then its argument
// readers and result pushers in the slot's parameter order; for example
// kView<&ICategoryView::GetTask, Int<2>, TaskOut> reads argument 2 as the index, calls GetTask,
// and pushes r and then a new task object only when the core handed one out.
template <auto Slot, class... P>
constexpr lua_CFunction kView = &Row<ViewSelf, Slot, P...>;
template <auto Slot, class... P>
constexpr lua_CFunction kDescription = &Row<DescriptionSelf, Slot, P...>;
template <auto Slot, class... P>
constexpr lua_CFunction kFilter = &Row<FilterSelf, Slot, P...>;
template <auto Slot, class... P>
constexpr lua_CFunction kFilter2 = &Row<Filter2Self, Slot, P...>;

// View

int ViewGetAllTask(lua_State* L) {
    // The finder raises the Lua argument error when argument 1 is not a view and gives null for an
    // ended view, which answers no values here.
    const auto view = ViewSelf::Get(L);
    // The counted pointer keeps the view alive across LuaGetAllTask, which works on the raw
    // pointer.
    return view ? LuaGetAllTask(L, view.get()) : 0;
}

// MoveTask(indices, target).
int MoveTask(lua_State* L) {
    // The object is found before any argument is read, so a wrong self raises before a bad index
    // table does.
    const auto view = ViewSelf::Get(L);
    if (!view) {
        return 0;
    }
    // Argument 2 must be a table, because a number raises here; target is then cast to ULONG, so
    // -1 reaches the core as 0xFFFFFFFF.
    auto indices = CheckIntegerArray(L, 2);
    const LONG target = LuaCheckLong(L, 3);
    // An empty table passes a null array and a count of 0.
    return LuaPushResult(L, view->MoveTask(DataOrNull(indices), static_cast<ULONG>(indices.size()),
                                           static_cast<ULONG>(target)));
}

// SortTaskAsync(keys[, handler, cookie]).
int SortTaskAsync(lua_State* L) {
    // Same order as MoveTask: self first, then the required key table, then the handler.
    const auto view = ViewSelf::Get(L);
    if (!view) {
        return 0;
    }
    // The keys are checked before the handler, so SortTaskAsync(2, handler, cookie) raises with
    // the core never called.
    auto keys = CheckIntegerArray(L, 2);
    // The handler is argument 3 and its cookie argument 4; the first lambda makes the
    // sort-callback sink and the second makes the core call with the sink and cookie that
    // LuaCallAsync chose. As the tests show, with no handler the core gets a null sink and cookie
    // 0 and r is pushed, while a number where the handler goes gives no values and no call.
    return LuaCallAsync(
        L, 3, 4, [] { return CreateOperationSink<CLuaSortTaskCallback>(); },
        [&](IUnknown* sink, ULONG cookie) {
            return view->SortTaskAsync(DataOrNull(keys), static_cast<ULONG>(keys.size()), sink,
                                       cookie);
        });
}

// Calls a slot that hands out an integer array and gives the array back through its free
// slot; the copy of the array comes back.
template <auto Get, auto Free>
HRESULT TakeIntegerArray(ICategoryView* view, bool& given, std::vector<ULONG>& items) {
    ULONG* array = nullptr;
    ULONG count = 0;
    // The core owns the array it hands out, so it is copied into `items` before being given back;
    // the Lua table is built later from the copy.
    const HRESULT hr = (view->*Get)(&array, &count);
    // `given` is kept apart from `count`: a non-null array of zero entries still counts as handed
    // out and still goes back through Free.
    given = array != nullptr;
    if (array != nullptr) {
        items.assign(array, array + count);
        (view->*Free)(array);
    }
    return hr;
}

// GetTaskSortProperty(): r alone on a failure or without an array; else r and the keys (nil
// for none).
int GetTaskSortProperty(lua_State* L) {
    const auto view = ViewSelf::Get(L);
    if (!view) {
        return 0;
    }
    bool given = false;
    std::vector<ULONG> keys;
    const HRESULT hr =
        TakeIntegerArray<&ICategoryView::GetTaskSortProperty, &ICategoryView::FreeArray>(
            view.get(), given, keys);
    // r is pushed first in every case; what follows depends on the result.
    LuaPushResult(L, hr);
    // On a failure, or when the core handed out no array, only r is returned; for instance, E_FAIL
    // gives the single value -2147467259.
    if (FAILED(hr) || !given) {
        return 1;
    }
    // Keys {0x81, 2} come out as the table {129 2}; an empty array that was handed out gives nil.
    PushIntegersOrNil(L, keys);
    return 2;
}

// GetTaskSelected(): r and the selected positions (nil for none).
int GetTaskSelected(lua_State* L) {
    const auto view = ViewSelf::Get(L);
    if (!view) {
        return 0;
    }
    bool given = false;
    std::vector<ULONG> positions;
    const HRESULT hr =
        TakeIntegerArray<&ICategoryView::GetTaskSelected, &ICategoryView::FreeSelectedArray>(
            view.get(), given, positions);
    // Unlike GetTaskSortProperty, two values are returned whatever the result code: nil when no
    // positions came.
    LuaPushResult(L, hr);
    PushIntegersOrNil(L, positions);
    return 2;
}

// SelectTask(mode[, positions]): without positions (absent, nil or -1) the core gets null and
// 0; another number changes nothing and gives 0; a table gives its integers.
int SelectTask(lua_State* L) {
    const auto view = ViewSelf::Get(L);
    if (!view) {
        return 0;
    }
    // The mode is required, so nil raises before positions are looked at.
    const auto mode = static_cast<ULONG>(LuaCheckLong(L, 2));
    std::vector<ULONG> positions;
    // Only a real number counts here; a numeric string such as '1' falls to the table check below
    // and raises.
    if (lua_type(L, 3) == LUA_TNUMBER) {
        // -1 means no positions (null and 0 go to the core); any other number returns S_OK without
        // calling the core.
        if (lua_tointeger(L, 3) != -1) {
            return LuaPushResult(L, S_OK);
        }
    } else if (!lua_isnoneornil(L, 3)) {
        luaL_checktype(L, 3, LUA_TTABLE);
        // Each element must be an integer, so {'x'} raises; an empty table leaves `positions`
        // empty, which passes null and 0.
        positions = LuaReadArray<ULONG>(L, 3, [](lua_State* state, int at) {
            return static_cast<ULONG>(LuaCheckLong(state, at));
        });
    }
    return LuaPushResult(
        L, view->SelectTask(mode, DataOrNull(positions), static_cast<ULONG>(positions.size())));
}

// Each method goes through LuaDoor except "__gc", and the null row ends the table. The view's
// CreateSubsetFilter passes the pattern as a plain wide string (WideText), while the description's
// passes a BSTR (Text); PlainInt lets IsTaskSelected take a missing index as 0. IsActive has no
// result pusher, so it returns r alone.
const LuaMethodEntry kViewMethods[] = {
    {"__gc", &LuaHolderGc<CLuaCategoryViewHolder, kCategoryViewClass>, nullptr},
    {"GetId", LuaDoor<kView<&ICategoryView::GetId, OutInt<ULONG>>>, nullptr},
    {"GetType", LuaDoor<kView<&ICategoryView::GetType, OutInt<ULONG>>>, nullptr},
    {"GetCategory", LuaDoor<kView<&ICategoryView::GetCategory, CategoryOut>>, nullptr},
    {"GetTask", LuaDoor<kView<&ICategoryView::GetTask, Int<2>, TaskOut>>, nullptr},
    {"GetTaskCount", LuaDoor<kView<&ICategoryView::GetTaskCount, OutInt<ULONG>>>, nullptr},
    {"GetUserUnreadTaskCount",
     LuaDoor<kView<&ICategoryView::GetUserUnreadTaskCount, OutInt<ULONG>>>, nullptr},
    {"GetTaskIndex", LuaDoor<kView<&ICategoryView::GetTaskIndex, TaskArg, OutInt<ULONG>>>, nullptr},
    {"GetAllTask", LuaDoor<&ViewGetAllTask>, nullptr},
    {"EnumTask", LuaDoor<kView<&ICategoryView::EnumTask, Bool<2>, EnumTaskOut>>, nullptr},
    {"MoveTask", LuaDoor<&MoveTask>, nullptr},
    {"SortTaskAsync", LuaDoor<&SortTaskAsync>, nullptr},
    {"GetTaskSortProperty", LuaDoor<&GetTaskSortProperty>, nullptr},
    {"SelectTask", LuaDoor<&SelectTask>, nullptr},
    {"GetTaskSelected", LuaDoor<&GetTaskSelected>, nullptr},
    {"SetActive", LuaDoor<kView<&ICategoryView::SetActive, Bool<2>>>, nullptr},
    {"IsActive", LuaDoor<kView<&ICategoryView::IsActive>>, nullptr},
    {"CreateSubsetFilter",
     LuaDoor<kView<&ICategoryView::CreateSubsetFilter, Int<2>, WideText<3>, FilterOut>>, nullptr},
    {"GetActiveTaskCount", LuaDoor<kView<&ICategoryView::GetActiveTaskCount, OutInt<ULONG>>>,
     nullptr},
    {"GetSeletedTaskCount", LuaDoor<kView<&ICategoryView::GetSeletedTaskCount, OutInt<ULONG>>>,
     nullptr},
    {"IsTaskSelected", LuaDoor<kView<&ICategoryView::IsTaskSelected, PlainInt<2>>>, nullptr},
    {nullptr, nullptr, nullptr},
};

// View description

const LuaMethodEntry kDescriptionMethods[] = {
    {"__gc", &LuaHolderGc<CLuaViewDescriptionHolder, kViewDescriptionClass>, nullptr},
    {"GetViewId", LuaDoor<kDescription<&ICategoryViewDescription::GetViewId, OutInt<ULONG>>>,
     nullptr},
    {"SetViewId", LuaDoor<kDescription<&ICategoryViewDescription::SetViewId, Int<2>>>, nullptr},
    {"GetCategoryId",
     LuaDoor<kDescription<&ICategoryViewDescription::GetCategoryId, OutInt<ULONG>>>, nullptr},
    {"SetCategoryId", LuaDoor<kDescription<&ICategoryViewDescription::SetCategoryId, Int<2>>>,
     nullptr},
    {"GetViewType", LuaDoor<kDescription<&ICategoryViewDescription::GetViewType, OutInt<ULONG>>>,
     nullptr},
    {"SetViewType", LuaDoor<kDescription<&ICategoryViewDescription::SetViewType, Int<2>>>, nullptr},
    {"GetCategoryUserName",
     LuaDoor<kDescription<&ICategoryViewDescription::GetCategoryUserName, OutText<>>>, nullptr},
    {"SetCategoryUserName",
     LuaDoor<kDescription<&ICategoryViewDescription::SetCategoryUserName, Text<2>>>, nullptr},
    {"CreateSubsetFilter",
     LuaDoor<
         kDescription<&ICategoryViewDescription::CreateSubsetFilter, Int<2>, Text<3>, Filter2Out>>,
     nullptr},
    {nullptr, nullptr, nullptr},
};

// Subset filters

// FilterAsync([handler, cookie]).
int FilterAsync(lua_State* L) {
    // The handler is argument 2 and the cookie argument 3; with no handler the core gets a null
    // sink and cookie 0.
    const auto filter = FilterSelf::Get(L);
    if (!filter) {
        return 0;
    }
    return LuaCallAsync(
        L, 2, 3, [] { return CreateOperationSink<CLuaSubsetFilterCallback>(); },
        [&](IUnknown* sink, ULONG cookie) { return filter->FilterAsync(sink, cookie); });
}

// FilterAsync(flag[, handler, cookie]).
int Filter2Async(lua_State* L) {
    // The finder checks against the second filter class, so an object of the first filter class
    // raises here.
    const auto filter = Filter2Self::Get(L);
    if (!filter) {
        return 0;
    }
    // The flag is read as a boolean (absent or nil is FALSE), and this moves the handler and
    // cookie to arguments 3 and 4.
    const BOOL flag = LuaToBool(L, 2);
    return LuaCallAsync(
        L, 3, 4, [] { return CreateOperationSink<CLuaSubsetFilter2Callback>(); },
        [&](IUnknown* sink, ULONG cookie) { return filter->FilterAsync(flag, sink, cookie); });
}

// UnionSubset takes argument 2 only as an object of this filter class; the tests show that a
// second-class filter raises, and the reverse raises too.
const LuaMethodEntry kFilterMethods[] = {
    {"__gc", &LuaHolderGc<CLuaSubsetFilterHolder, kSubsetFilterClass>, nullptr},
    {"GetView", LuaDoor<kFilter<&ICategoryViewSubsetFilter::GetView, ViewOut>>, nullptr},
    {"FilterAsync", LuaDoor<&FilterAsync>, nullptr},
    {"GetTaskCount", LuaDoor<kFilter<&ICategoryViewSubsetFilter::GetTaskCount, OutInt<ULONG>>>,
     nullptr},
    {"GetTaskViewIndex",
     LuaDoor<kFilter<&ICategoryViewSubsetFilter::GetTaskViewIndex, Int<2>, OutInt<ULONG>>>,
     nullptr},
    {"EnumTask", LuaDoor<kFilter<&ICategoryViewSubsetFilter::EnumTask, EnumTaskOut>>, nullptr},
    {"UnionSubset",
     LuaDoor<
         kFilter<&ICategoryViewSubsetFilter::UnionSubset,
                 Object<2, ICategoryViewSubsetFilter, CLuaSubsetFilterHolder, kSubsetFilterClass>>>,
     nullptr},
    {nullptr, nullptr, nullptr},
};

// The second filter class reaches its description through GetViewDescription and, unlike the first
// class, has no GetView or GetTaskViewIndex.
const LuaMethodEntry kFilter2Methods[] = {
    {"__gc", &LuaHolderGc<CLuaSubsetFilter2Holder, kSubsetFilter2Class>, nullptr},
    {"GetTaskCount", LuaDoor<kFilter2<&ICategoryViewSubsetFilter2::GetTaskCount, OutInt<ULONG>>>,
     nullptr},
    {"EnumTask", LuaDoor<kFilter2<&ICategoryViewSubsetFilter2::EnumTask, EnumTaskOut>>, nullptr},
    {"UnionSubset",
     LuaDoor<kFilter2<
         &ICategoryViewSubsetFilter2::UnionSubset,
         Object<2, ICategoryViewSubsetFilter2, CLuaSubsetFilter2Holder, kSubsetFilter2Class>>>,
     nullptr},
    {"GetViewDescription",
     LuaDoor<kFilter2<&ICategoryViewSubsetFilter2::GetViewDescription, DescriptionOut>>, nullptr},
    {"FilterAsync", LuaDoor<&Filter2Async>, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

// These accessors hand the registration the null-terminated static tables; the pointers stay valid
// for the program's lifetime.
const LuaMethodEntry* CategoryViewLuaMethods() {
    return kViewMethods;
}
const LuaMethodEntry* ViewDescriptionLuaMethods() {
    return kDescriptionMethods;
}
const LuaMethodEntry* SubsetFilterLuaMethods() {
    return kFilterMethods;
}
const LuaMethodEntry* SubsetFilter2LuaMethods() {
    return kFilter2Methods;
}

}  // namespace download
