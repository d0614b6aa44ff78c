// The library's exports, its class registration, the holders and the conventions, run in the
// runtime stand-in.
#include "download/lua/tessary_exports.h"

#include <gtest/gtest.h>

#include "download/lua/lua_download_kernel.h"
#include "download/lua/lua_tessary_classes.h"
#include "download/lua/lua_tessary_conventions.h"
#include "luabridge/testing/lua_fixture.h"
#include "support/fake_tessary.h"

namespace download {
namespace {

using testing::FakeCategory;
using testing::FakeTask;

// First in the program: nothing has made the process's kernel yet.
TEST(TessaryExportsTest, NullArgumentsMakeNothing) {
    // With null out-pointers the getter reports failure while registration reports success, and
    // neither may create the kernel; because the kernel then lives for the rest of the process,
    // these checks hold only before any other test has asked for it.
    EXPECT_FALSE(ZU_DKLH_GetTessary(nullptr));
    EXPECT_EQ(CLuaDownloadKernel::Existing(), nullptr);
    EXPECT_TRUE(ZU_DKLH_RegisterToEnv(nullptr));
    EXPECT_EQ(CLuaDownloadKernel::Existing(), nullptr);
}

// The first call creates the kernel; the second must hand back the same interface and leave
// Existing() unchanged, each call adding one reference.
TEST(TessaryExportsTest, GetTessaryMakesTheKernelOnceAndAddsAReferencePerCall) {
    ITessary* first = nullptr;
    ITessary* second = nullptr;
    ASSERT_TRUE(ZU_DKLH_GetTessary(&first));
    CLuaDownloadKernel* kernel = CLuaDownloadKernel::Existing();
    ASSERT_NE(kernel, nullptr);
    ASSERT_TRUE(ZU_DKLH_GetTessary(&second));
    EXPECT_EQ(first, second);
    EXPECT_EQ(CLuaDownloadKernel::Existing(), kernel);
    EXPECT_EQ(kernel->Kernel(), first);
    // The kernel object's own reference and the two of the caller.
    EXPECT_EQ(first->AddRef(), 4u);
    // Three releases undo the probe's AddRef and the two calls' references, leaving only the
    // kernel object's own.
    first->Release();
    first->Release();
    second->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the kernel lives for the process
}

TEST(TessaryExportsTest, ComEntryPoints) {
    platform::com_ptr<IClassFactory> factory;
    // Only the manager's class id yields a factory.
    EXPECT_EQ(DllGetClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void()), S_OK);
    EXPECT_TRUE(factory);
    void* other = nullptr;
    // An interface id is not a class id, so the call fails and clears the out pointer.
    EXPECT_EQ(DllGetClassObject(IID_ITessary, IID_IClassFactory, &other),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(other, nullptr);
    // Registration and unregistration are only checked for S_OK here.
    EXPECT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(DllUnregisterServer(), S_OK);
}

class TessaryClassesTest : public LuaFixture {
  protected:
    void SetUp() override {
        LuaFixture::SetUp();
        // Each test starts from a state in which every binding class is registered.
        ASSERT_TRUE(ZU_DKLH_RegisterToEnv(env_));
    }
    // Sets the global `name` to a new userdata of the class holding `object`.
    template <class Holder>
    void SetHeld(const char* name, typename Holder::Interface* object, const char* className) {
        // The holder's userdata is left on the stack and then popped into the global.
        LuaPushHolder<Holder>(L_, object, className);
        lua_setglobal(L_, name);
    }
    // A full collection runs the __gc of every unreachable holder, so reference counts can be
    // checked right after.
    void Collect() { lua_gc(L_, LUA_GCCOLLECT, 0); }
};

TEST_F(TessaryClassesTest, EveryClassIsRegisteredAndDerivedClassesShareTheirBaseGc) {
    const char* classes[] = {
        kKernelClass,
        kUrlInfoClass,
        kUrlInfoSettingClass,
        kTaskClass,
        kProxyInfoClass,
        kProxyInfoSettingClass,
        kP2spTaskClass,
        kEnumTaskClass,
        kTaskStatusDetailClass,
        kP2spTaskStatusDetailClass,
        kCategoryMgrClass,
        kCategoryClass,
        kCategoryViewClass,
        kEnumCategoryClass,
        kEnumCategoryViewClass,
        kMovingFileTaskInserterClass,
        kStorageTransactionClass,
        kSubsetFilterClass,
        kSubsetFilter2Class,
        kViewDescriptionClass,
    };
    // Each class name must have a metatable in the registry.
    for (const char* name : classes) {
        luaL_getmetatable(L_, name);
        EXPECT_TRUE(lua_istable(L_, -1)) << name;
        lua_pop(L_, 1);
    }
    const struct {
        const char* derived;
        const char* base;
    } pairs[] = {{kP2spTaskClass, kTaskClass},
                 {kP2spTaskStatusDetailClass, kTaskStatusDetailClass},
                 {kProxyInfoSettingClass, kProxyInfoClass},
                 {kUrlInfoSettingClass, kUrlInfoClass}};
    // After the four pushes the stack holds the derived metatable, the derived __gc, the base
    // metatable and the base __gc, so -3 is the derived __gc; the comparison is raw, so no
    // metamethod runs. For example, the P2sp task class must reuse the Task class's own __gc
    // function.
    for (const auto& pair : pairs) {
        luaL_getmetatable(L_, pair.derived);
        lua_getfield(L_, -1, "__gc");
        luaL_getmetatable(L_, pair.base);
        lua_getfield(L_, -1, "__gc");
        EXPECT_TRUE(lua_iscfunction(L_, -1)) << pair.base;
        EXPECT_TRUE(lua_rawequal(L_, -1, -3)) << pair.derived;
        lua_settop(L_, 0);
    }
    // Objects that the binding never releases have no "__gc".
    for (const char* name : {kCategoryMgrClass, kMovingFileTaskInserterClass, kKernelClass}) {
        // Without __gc, dropping such an object from Lua leaves its reference alone.
        luaL_getmetatable(L_, name);
        lua_getfield(L_, -1, "__gc");
        EXPECT_TRUE(lua_isnil(L_, -1)) << name;
        lua_settop(L_, 0);
    }
}

TEST_F(TessaryClassesTest, EachHolderOwnsOneReference) {
    FakeCategory category;
    SetHeld<CLuaCategoryHolder>("a", &category, kCategoryClass);
    SetHeld<CLuaCategoryHolder>("b", &category, kCategoryClass);
    // Each holder adds its own reference to the one object, so two holders give two.
    EXPECT_EQ(category.refs, 2);
    ASSERT_TRUE(Run("a = nil b = nil"));
    Collect();
    // Collecting both holders gives both references back.
    EXPECT_EQ(category.refs, 0);
}

TEST_F(TessaryClassesTest, DerivedObjectIsEndedByItsBaseGc) {
    FakeTask task;
    // A task held under the P2sp class, whose __gc is the Task class's.
    SetHeld<CLuaTaskHolder>("p2sp", &task, kP2spTaskClass);
    EXPECT_EQ(task.refs, 1);
    ASSERT_TRUE(Run("p2sp = nil"));
    Collect();
    EXPECT_EQ(task.refs, 0);
}

TEST_F(TessaryClassesTest, GcCalledFromLuaThenByTheCollectorReleasesOnce) {
    FakeTask task;
    FakeCategory category;
    SetHeld<CLuaTaskHolder>("t", &task, kP2spTaskClass);
    SetHeld<CLuaCategoryHolder>("c", &category, kCategoryClass);
    // Explicit __gc calls release at once; the repeated call on t must not release a second time.
    ASSERT_TRUE(Run("t:__gc() c:__gc() t:__gc()"));
    EXPECT_EQ(task.refs, 0);
    EXPECT_EQ(category.refs, 0);
    ASSERT_TRUE(Run("t = nil c = nil"));
    Collect();
    // The collector's later __gc on holders already ended leaves the counts at zero instead of
    // taking them below.
    EXPECT_EQ(task.refs, 0);
    EXPECT_EQ(category.refs, 0);
}

TEST_F(TessaryClassesTest, BaseClassMethodRefusesObjectsOfOtherClasses) {
    FakeCategory category;
    FakeTask task;
    SetHeld<CLuaCategoryHolder>("c", &category, kCategoryClass);
    SetHeld<CLuaTaskHolder>("t", &task, kTaskClass);
    // The Task class's "__gc" given a category, a number or nothing: no values, no release.
    ASSERT_TRUE(Run(R"(
        local gc = getmetatable(t).__gc
        counts = select('#', gc(c)) .. select('#', gc(5)) .. select('#', gc()))"));
    // select('#') counts what each call returned, so three zeros mean none of them returned a
    // value.
    EXPECT_EQ(GlobalText("counts"), "000");
    EXPECT_EQ(category.refs, 1);
    EXPECT_EQ(task.refs, 1);
    // A class without a derived class checks its argument and raises.
    EXPECT_FALSE(Run("getmetatable(c).__gc(t)"));
    EXPECT_EQ(task.refs, 1);
    ASSERT_TRUE(Run("c = nil t = nil"));
    // Collection runs here, while the fakes on this stack still exist, so their last release does
    // not come after they are gone.
    Collect();
}

TEST_F(TessaryClassesTest, Conventions) {
    LuaPushResult(L_, E_FAIL);
    // E_FAIL arrives as its signed 32-bit value, not as an unsigned number.
    EXPECT_EQ(lua_tointeger(L_, -1), -2147467259);
    LuaPushResult(L_, S_FALSE);
    EXPECT_EQ(lua_tointeger(L_, -1), 1);
    LuaPushBstr(L_, nullptr);
    // A null BSTR reads as the empty string.
    EXPECT_STREQ(lua_tostring(L_, -1), "");
    const struct {
        const char* text;
        std::int64_t expected;
    } numbers[] = {{"4294967296.9", 4294967296LL}, {"-2.5", -2}, {"1e300", INT64_MAX}};
    for (const auto& n : numbers) {
        Push(n.text);
        EXPECT_EQ(LuaCheckInt64(L_, -1), n.expected) << n.text;
    }
    LuaPushUInt64(L_, 1ULL << 40);
    // 2^40 is exact in a Lua number.
    EXPECT_EQ(lua_tonumber(L_, -1), 1099511627776.0);
    lua_settop(L_, 0);

    lua_pushstring(L_, "h\xc3\xa9");
    // UTF-8 in Lua becomes UTF-16 in the BSTR and comes back as the same bytes.
    CScopedBstr text = LuaCheckBstr(L_, 1);
    EXPECT_EQ(std::wstring(text.Get()), L"h\u00e9");
    LuaPushBstr(L_, text.Get());
    EXPECT_STREQ(lua_tostring(L_, -1), "h\xc3\xa9");
    lua_settop(L_, 0);

    // Object results: the code alone for no object; else a new holder, and the core's
    // reference is given back either way.
    FakeTask task;
    // A failed call with no object pushes only its code.
    EXPECT_EQ((LuaPushObjectResult<CLuaTaskHolder, ITask>(L_, E_FAIL, nullptr, kTaskClass)), 1);
    task.AddRef();  // as the core hands it out
    // Success pushes the code and a holder; the holder's reference replaces the core's, which is
    // released, so the count stays at 1.
    EXPECT_EQ((LuaPushObjectResult<CLuaTaskHolder, ITask>(L_, S_OK, &task, kTaskClass)), 2);
    EXPECT_EQ(task.refs, 1);
    EXPECT_TRUE(lua_isuserdata(L_, -1));
    lua_settop(L_, 0);
    Collect();
    // Collecting the holder gives back the last reference.
    EXPECT_EQ(task.refs, 0);
}

}  // namespace
}  // namespace download
