// The category-manager, category, view, filter, record and enumerator classes over counting
// fakes of the core's interfaces.
#include "download/lua/lua_category_classes.h"

#include <gtest/gtest.h>

#include <memory>

#include <string>

#include "download/lua/lua_download_kernel.h"
#include "download/lua/tessary_exports.h"
#include "luabridge/testing/lua_fixture.h"
#include "support/fake_category.h"
#include "support/lua_show.h"

namespace download {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the fakes

// Each test starts with the classes registered in env_, the fixture's own kernel over the fakes as
// global k, the show helper loaded, and the manager object as global m.
class CategoryClassesTest : public LuaFixture {
  protected:
    void SetUp() override {
        LuaFixture::SetUp();
        ZU_DKLH_RegisterToEnv(env_);
        // k is this fixture's kernel, not the process kernel that ZU_DKLH_GetTessary hands out, so
        // every core call lands on fake_.
        ZULRT_PushZUObject(L_, kKernelClass, &kernel_);
        lua_setglobal(L_, "k");
        ASSERT_TRUE(Run(kLuaShow));
        // The first result, r, is dropped; m is the manager object.
        ASSERT_TRUE(Run("_, m = k:GetCategoryMgr()"));
    }
    // The results of a Lua call, as text ("" for none, "<error>" for a Lua error).
    std::string Results(const std::string& call) {
        // show joins the values with commas, so r 0 and two tables come out as "0,{1 2},{3}", and
        // nil shows as "nil". Any Lua error, including an argument error, gives "<error>", and a
        // call with no values gives "".
        return Run(("results = show(" + call + ")").c_str()) ? GlobalText("results") : "<error>";
    }
    template <class Holder>
    void SetGlobal(const char* name, typename Holder::Interface* object, const char* className) {
        // The new userdata takes its own reference on `object`; the tests check that every such
        // reference goes back to 0 after collection.
        LuaPushHolder<Holder>(L_, object, className);
        lua_setglobal(L_, name);
    }
    // The native pointer stored in the userdata an expression gives.
    void* Stored(const char* expression) {
        // Reads the first pointer stored in the userdata block, which the tests compare with the
        // kernel's manager object; a value that is not userdata gives null.
        Push(expression);
        void* block = lua_touserdata(L_, -1);
        void* stored = block != nullptr ? *static_cast<void**>(block) : nullptr;
        lua_pop(L_, 1);
        return stored;
    }
    // Two full collection cycles run before the tests check reference counts.
    void Collect() { ASSERT_TRUE(Run("collectgarbage() collectgarbage()")); }

    // Declared before owned_, so the fake is built first and destroyed after the kernel that
    // points at it.
    FakeCategoryKernel fake_;
    // The kernel's sinks hold references into the Lua state: the kernel goes first.
    void TearDown() override {
        owned_.reset();
        LuaFixture::TearDown();
    }
    std::unique_ptr<CLuaDownloadKernel> owned_ = std::make_unique<CLuaDownloadKernel>(&fake_);
    // Valid only until TearDown resets owned_.
    CLuaDownloadKernel& kernel_ = *owned_;
    FakeCategoryMgr& mgr_ = fake_.manager;
};

// E_INVALIDARG printed as a signed 32-bit result code, the form in which results reach Lua.
const std::string kInvalidArg = "-2147024809";

TEST_F(CategoryClassesTest, OneManagerObjectWhoseSinksAttachOnce) {
    // r 0 followed by the manager object.
    EXPECT_EQ(Results("k:GetCategoryMgr()").substr(0, 2), "0,");
    ASSERT_NE(kernel_.CategoryMgrObject(), nullptr);
    EXPECT_EQ(Stored("select(2, k:GetCategoryMgr())"), kernel_.CategoryMgrObject());
    EXPECT_EQ(Stored("m"), kernel_.CategoryMgrObject());
    // The fixture's call and the two above reached the core once: the kernel keeps the manager
    // object and hands the same one out again.
    EXPECT_EQ(fake_.managerCalls, 1);
    ASSERT_TRUE(Run("f = function() end"));
    EXPECT_EQ(Results("m:AttachCategoryEvent('TaskInserted', f)"), "0,16777216");
    // A second handler on the same event interface, given by number, gets cookie 1 from the
    // binding; attaches stays 1, so no second sink was attached to the core.
    EXPECT_EQ(Results("select(2, k:GetCategoryMgr()):AttachCategoryEvent(10, f)"), "0,1");
    // An unknown event name gives no values.
    EXPECT_EQ(Results("m:AttachCategoryViewEvent('NoSuchEvent', f)"), "");
    EXPECT_EQ(mgr_.attaches, 1);
    EXPECT_EQ(Results("m:DetachCategoryEvent(1)"), "0");
    // Detaching cookie 1 answers 0 but leaves the core's sink in place; only cookie 16777216
    // detaches it, and a repeated detach gives no values.
    EXPECT_EQ(mgr_.detaches, 0);
    EXPECT_EQ(Results("m:DetachCategoryEvent(16777216)"), "0");
    EXPECT_EQ(mgr_.detaches, 1);
    EXPECT_EQ(Results("m:DetachCategoryEvent(16777216)"), "");

    // Each pair has its own sink; the manager object detaches what is left when it ends.
    EXPECT_EQ(Results("m:AttachCategoryMgrEvent('CurrentCategoryViewChanged', f)"), "0,16777216");
    EXPECT_EQ(Results("m:AttachCategoryViewEvent('ActiveChanged', f)"), "0,16777216");
    ASSERT_EQ(mgr_.sinks.size(), 2u);
    EXPECT_NE(mgr_.sinks[0], mgr_.sinks[1]);
    // Dropping the kernel's manager object detaches both remaining sinks and gives back every
    // reference on the fake manager.
    kernel_.SetCategoryMgrObject(nullptr);
    EXPECT_TRUE(mgr_.sinks.empty());
    EXPECT_EQ(mgr_.refs, 0);
}

TEST_F(CategoryClassesTest, ManagerEventsCarryTheManagerObject) {
    ASSERT_TRUE(
        Run("m:AttachCategoryMgrEvent('AggregateCategoryViewCreated', function(o, t)"
            " seen = o seenType = t end)"));
    ASSERT_EQ(mgr_.sinks.size(), 1u);
    platform::com_ptr<ICategoryMgrEvent> sink;
    // The sink is reached through IUnknown and queried for the manager-event interface, as the
    // core would do.
    ASSERT_EQ(platform::com_ptr<IUnknown>(mgr_.sinks[0]).query(IID_ICategoryMgrEvent, sink), S_OK);
    sink->AggregateCategoryViewCreated(&mgr_, 2);
    // The handler got the kernel's manager object, not a new one, and the type as an integer.
    EXPECT_EQ(Stored("seen"), kernel_.CategoryMgrObject());
    EXPECT_EQ(GlobalText("seenType"), "2");
    ASSERT_TRUE(Run("m:DetachCategoryMgrEvent(16777216)"));
}

TEST_F(CategoryClassesTest, NecessaryViewTypesGoBackToTheCoreOnce) {
    // Nothing handed out: two nils and no release call.
    EXPECT_EQ(Results("m:GetNecessaryCategoryViewType()"), "0,nil,nil");
    EXPECT_EQ(mgr_.releases, 0);
    EXPECT_EQ(Results("m:SetNecessaryCategoryViewType({1, 2}, {3})"), "0");
    // The two arrays come back as tables; the single release call gave back both arrays and left
    // none outstanding.
    EXPECT_EQ(Results("m:GetNecessaryCategoryViewType()"), "0,{1 2},{3}");
    EXPECT_EQ(mgr_.releases, 1);
    EXPECT_EQ(mgr_.arrays.givenBack, 2);
    EXPECT_TRUE(mgr_.arrays.out.empty());
    EXPECT_EQ(Results("m:SetNecessaryCategoryViewType({}, {0})"), "0");
    // An empty table set on the core comes back as nil.
    EXPECT_EQ(Results("m:GetNecessaryCategoryViewType()"), "0,nil,{0}");
    EXPECT_TRUE(mgr_.arrays.out.empty());
    // Both arguments must be tables here: a number or nil raises.
    EXPECT_EQ(Results("m:SetNecessaryCategoryViewType({1}, 2)"), "<error>");
    EXPECT_EQ(Results("m:SetNecessaryCategoryViewType(nil, {})"), "<error>");

    // Lua's own arrays: the core reads the binding's copies; a zero is refused before the core.
    const struct {
        const char* call;
        std::string results;
        std::vector<ULONG> released;
    } cases[] = {
        {"m:ReleaseNecessaryCategoryViewTypeData({4, 9}, 5)", "0", {4, 5}},
        {"m:ReleaseNecessaryCategoryViewTypeData(6, {})", "0", {6}},
        {"m:ReleaseNecessaryCategoryViewTypeData(0, {1})", kInvalidArg, {}},
        {"m:ReleaseNecessaryCategoryViewTypeData({1}, nil)", kInvalidArg, {}},
    };
    // Each case records what the fake's release call received; a refused call (E_INVALIDARG, as
    // with a zero or nil) must not reach the core at all.
    for (const auto& c : cases) {
        const int before = mgr_.releases;
        mgr_.released.clear();
        EXPECT_EQ(Results(c.call), c.results) << c.call;
        EXPECT_EQ(mgr_.releases - before, c.released.empty() ? 0 : 1) << c.call;
        EXPECT_EQ(mgr_.released, c.released) << c.call;
    }
}

TEST_F(CategoryClassesTest, CurrentViewAndObjectResults) {
    // nil and an absent view both reach the core as null.
    EXPECT_EQ(Results("m:SetCurrentCategoryView(nil)"), "0");
    EXPECT_EQ(Results("m:SetCurrentCategoryView()"), "0");
    EXPECT_EQ(mgr_.currentSets, 2);
    EXPECT_EQ(mgr_.current, nullptr);
    ASSERT_TRUE(Run("_, v = m:GetAggregateCategoryView(1)"));
    EXPECT_EQ(Results("m:SetCurrentCategoryView(v)"), "0");
    EXPECT_EQ(mgr_.current, static_cast<ICategoryView*>(&mgr_.view));
    // A manager object where a view goes raises before the core, which is why currentSets moves
    // only from 2 to 3.
    EXPECT_EQ(Results("m:SetCurrentCategoryView(m)"), "<error>");
    EXPECT_EQ(mgr_.currentSets, 3);

    // A failed object result gives r alone, while a failed text result such as GetDescription
    // still pushes "".
    EXPECT_EQ(Results("m:FindCategory('x')"), "-2147467259");  // no object: r alone
    EXPECT_EQ(Results("m:GetCurrentCategoryView()"), "-2147467263");
    ASSERT_TRUE(Run("_, root = m:GetRootCategory() _, root2 = m:GetRootCategory()"));
    // Each GetRootCategory call makes a new holder with its own reference.
    EXPECT_EQ(mgr_.root.refs, 2);  // a holder each
    EXPECT_EQ(Results("root:GetId()"), "0,7");
    // The core's wide name comes back as UTF-8, and SetName turns UTF-8 into the wide string the
    // fake stores.
    EXPECT_EQ(Results("root:GetName()"), "0,Kategorie \xC3\xA4");
    EXPECT_EQ(Results("root:SetName('N\xC3\xA4me')"), "0");
    EXPECT_EQ(mgr_.root.name, L"N\u00e4me");
    EXPECT_EQ(Results("root:GetDescription()"), "-2147467263,");
    ASSERT_TRUE(Run("root = nil root2 = nil v = nil"));
    Collect();
    EXPECT_EQ(mgr_.root.refs, 0);
    EXPECT_EQ(mgr_.view.refs, 0);
}

TEST_F(CategoryClassesTest, LoadInitiallyInTheAsynchronousForm) {
    // Without a handler, the core gets a null sink and cookie 0.
    EXPECT_EQ(Results("m:LoadInitiallyAsync()"), "0");
    EXPECT_FALSE(mgr_.sink);
    EXPECT_EQ(mgr_.cookie, 0u);
    EXPECT_EQ(Results("m:LoadInitiallyAsync(function(o, hr, c) done = hr .. ':' .. c end, 5)"),
              "0");
    EXPECT_EQ(mgr_.cookie, 5u);
    platform::com_ptr<ILoadInitiallyEvent> sink;
    ASSERT_EQ(mgr_.sink.query(IID_ILoadInitiallyEvent, sink), S_OK);
    mgr_.sink.reset();
    // The handler receives the object, the result code and the cookie the core passed back.
    EXPECT_EQ(sink->Complete(&mgr_, S_OK, 5), S_OK);
    EXPECT_EQ(GlobalText("done"), "0:5");
}

TEST_F(CategoryClassesTest, TaskArraysInAndOut) {
    FakeTask a;
    FakeTask b;
    SetGlobal<CLuaTaskHolder>("a", &a, kTaskClass);
    SetGlobal<CLuaTaskHolder>("b", &b, kTaskClass);
    SetGlobal<CLuaTaskHolder>("p", &b, kP2spTaskClass);
    ASSERT_TRUE(Run("_, root = m:GetRootCategory()"));
    FakeCategoryNode& root = mgr_.root;

    // An empty table reaches the core as a null array.
    EXPECT_EQ(Results("root:InsertTask({})"), "0");
    EXPECT_TRUE(root.insertedNull);
    EXPECT_TRUE(root.inserted.empty());
    // A single object is taken as an array of one.
    EXPECT_EQ(Results("root:InsertTask(a)"), "0");
    EXPECT_EQ(root.inserted, (std::vector<ITask*>{&a}));
    EXPECT_EQ(Results("root:InsertTask({b, a})"), "0");
    EXPECT_EQ(root.inserted, (std::vector<ITask*>{&b, &a}));
    // A derived object is taken as its base object.
    EXPECT_EQ(Results("root:InsertTask({a, p})"), "0");
    // The p2sp-task userdata holds &b and is accepted where a task goes, so the order {a, p}
    // reaches the core as {&a, &b}.
    EXPECT_EQ(root.inserted, (std::vector<ITask*>{&a, &b}));
    // A number raises with no core call, so only four of the five calls were counted as inserts.
    EXPECT_EQ(Results("root:InsertTask(5)"), "<error>");
    EXPECT_EQ(root.inserts, 4);

    EXPECT_EQ(Results("root:MoveChild({3, 1}, 2)"), "0");
    EXPECT_EQ(root.moved, (std::vector<ULONG>{3, 1}));
    EXPECT_EQ(root.moveTarget, 2u);
    EXPECT_EQ(Results("root:InsertChild(root, 4)"), "0");
    EXPECT_EQ(root.children, (std::vector<ICategory*>{&root}));

    // With no tasks handed out, only r is returned.
    EXPECT_EQ(Results("root:GetAllTask(true)"), "0");  // nothing handed out: r alone
    root.tasks = {&a, &b};
    ASSERT_TRUE(Run("r, all = root:GetAllTask(true)"));
    EXPECT_EQ(GlobalText("r"), "0");
    EXPECT_EQ(Results("#all, all[1] ~= nil, all[2] ~= nil"), "2,true,true");
    // The task array went back through the category's free slot once, and the adopted tasks were
    // released when `all` was collected.
    EXPECT_EQ(root.arrays.givenBack, 1);
    EXPECT_TRUE(root.arrays.out.empty());
    ASSERT_TRUE(Run("a = nil b = nil p = nil all = nil"));
    Collect();
    EXPECT_EQ(a.refs, 0);
    EXPECT_EQ(b.refs, 0);
}

TEST_F(CategoryClassesTest, TheInserterDoesNothing) {
    FakeUnknown inserter;
    SetGlobal<CLuaMovingFileTaskInserterHolder>("ins", &inserter, kMovingFileTaskInserterClass);
    // Every listed method gives no values, whether called on the object or with a number as self.
    for (const char* method :
         {"InsertAsync", "Cancel", "GetCategory", "GetTotalFileSize", "GetTotalFileMovedSize",
          "GetCurrentFileSize", "GetCurrentFileMovedSize", "GetCurrentFileName"}) {
        EXPECT_EQ(Results(std::string("ins:") + method + "(1, 2)"), "") << method;
        EXPECT_EQ(Results(std::string("ins.") + method + "(5)"), "") << method;
    }
    // The class has no "__gc": the test ends the holder itself.
    Push("ins");
    lua_pushcfunction(
        L_, (&LuaHolderGc<CLuaMovingFileTaskInserterHolder, kMovingFileTaskInserterClass>));
    lua_insert(L_, -2);
    ASSERT_EQ(lua_pcall(L_, 1, 0, 0), 0);
    EXPECT_EQ(inserter.refs, 0);
}

TEST_F(CategoryClassesTest, ViewSelectionForms) {
    FakeCategoryView& view = mgr_.view;
    ASSERT_TRUE(Run("_, v = m:GetAggregateCategoryView(1)"));
    // `called` says whether the core's SelectTask ran, and `null` whether it received a null
    // positions array.
    const struct {
        const char* call;
        const char* results;
        bool called;
        bool null;
        std::vector<ULONG> positions;
    } cases[] = {
        {"v:SelectTask(0)", "0", true, true, {}},
        {"v:SelectTask(1, nil)", "0", true, true, {}},
        {"v:SelectTask(1, -1)", "0", true, true, {}},
        {"v:SelectTask(2, 5)", "0", false, false, {}},
        {"v:SelectTask(3, {4, 5})", "0", true, false, {4, 5}},
        {"v:SelectTask(4, {})", "0", true, true, {}},
        {"v:SelectTask(0, '1')", "<error>", false, false, {}},
        {"v:SelectTask(0, {'x'})", "<error>", false, false, {}},
        {"v:SelectTask(nil, {1})", "<error>", false, false, {}},
    };
    for (const auto& c : cases) {
        view.selects.clear();
        EXPECT_EQ(Results(c.call), c.results) << c.call;
        ASSERT_EQ(view.selects.size(), c.called ? 1u : 0u) << c.call;
        if (c.called) {
            EXPECT_EQ(view.selects[0].null, c.null) << c.call;
            EXPECT_EQ(view.selects[0].positions, c.positions) << c.call;
        }
    }
}

TEST_F(CategoryClassesTest, ViewArraysGoBackThroughTheirSlots) {
    FakeCategoryView& view = mgr_.view;
    ASSERT_TRUE(Run("_, v = m:GetAggregateCategoryView(1)"));
    view.sortResult = E_FAIL;
    // A failing sort-property call gives r alone.
    EXPECT_EQ(Results("v:GetTaskSortProperty()"), "-2147467259");
    view.sortResult = S_OK;
    EXPECT_EQ(Results("v:GetTaskSortProperty()"), "0,nil");
    view.sortKeys = {0x81, 2};
    // 0x81 shows as 129.
    EXPECT_EQ(Results("v:GetTaskSortProperty()"), "0,{129 2}");
    EXPECT_EQ(Results("v:GetTaskSelected()"), "0,nil");
    view.selected = {3};
    EXPECT_EQ(Results("v:GetTaskSelected()"), "0,{3}");
    // Every array the fake handed out was given back through its own free slot.
    EXPECT_EQ(view.arrays.givenBack, 4);
    EXPECT_TRUE(view.arrays.out.empty());

    // Sorting: the keys always; a handler only with its cookie.
    EXPECT_EQ(Results("v:SortTaskAsync({1, 130})"), "0");
    EXPECT_EQ(view.keys, (std::vector<ULONG>{1, 130}));
    EXPECT_FALSE(view.sink);
    // 7 sits where the handler goes: no values, and the keys stay those of the previous call.
    EXPECT_EQ(Results("v:SortTaskAsync({2}, 7)"), "");  // no handler: no values, no call
    EXPECT_EQ(view.keys, (std::vector<ULONG>{1, 130}));
    // The number for keys raises before the handler is looked at.
    EXPECT_EQ(Results("v:SortTaskAsync(2, function() end, 1)"), "<error>");
    // A table with a Complete field is accepted as the handler.
    EXPECT_EQ(Results("v:SortTaskAsync({3}, {Complete = function(o, hr, c) sorted = c end}, 8)"),
              "0");
    platform::com_ptr<ISortTaskEvent> sink;
    ASSERT_EQ(view.sink.query(IID_ISortTaskEvent, sink), S_OK);
    view.sink.reset();
    // Completing with cookie 8 calls the table's Complete, which stores the cookie.
    sink->Complete(&view, S_OK, 8);
    EXPECT_EQ(GlobalText("sorted"), "8");
    EXPECT_EQ(Results("v:GetType()"), "0,1");
}

TEST_F(CategoryClassesTest, SubsetFilters) {
    FakeCategoryView& view = mgr_.view;
    FakeDescription& description = mgr_.description;
    ASSERT_TRUE(Run(R"(_, v = m:GetAggregateCategoryView(1)
                       _, f = v:CreateSubsetFilter(0, 'ab')
                       _, d = m:CreateCategoryViewDescription()
                       _, f2 = d:CreateSubsetFilter(1, 'cd'))"));
    EXPECT_EQ(view.pattern, L"ab");
    EXPECT_EQ(description.pattern, L"cd");
    // The description's filter pattern arrives as a BSTR, whose length prefix is 2, while the
    // view's arrives as a plain wide string.
    EXPECT_EQ(description.patternLength, 2u);  // a BSTR, its length in front

    EXPECT_EQ(Results("f:FilterAsync()"), "0");
    EXPECT_EQ(view.filter.filters, 1);
    EXPECT_FALSE(view.filter.sink);
    EXPECT_EQ(view.filter.cookie, 0u);
    EXPECT_EQ(Results("f:FilterAsync(function() end, 3)"), "0");
    EXPECT_TRUE(view.filter.sink);
    EXPECT_EQ(view.filter.cookie, 3u);
    view.filter.sink.reset();
    // The core's own failing result comes back; it still got the flag TRUE and a null sink.
    EXPECT_EQ(Results("f2:FilterAsync(true)"), "-2147467263");
    EXPECT_EQ(description.filter.flag, TRUE);
    EXPECT_FALSE(description.filter.sink);

    EXPECT_EQ(Results("f:UnionSubset(f)"), "0");
    EXPECT_EQ(view.filter.united, static_cast<ICategoryViewSubsetFilter*>(&view.filter));
    // Filters of the two classes are not accepted in place of each other, in either direction.
    EXPECT_EQ(Results("f:UnionSubset(f2)"), "<error>");
    EXPECT_EQ(Results("f2:UnionSubset(f)"), "<error>");
    EXPECT_EQ(Results("f:GetTaskCount()"), "0,4");
    EXPECT_EQ(Results("d:SetViewId(12)"), "0");
    EXPECT_EQ(Results("d:GetViewId()"), "0,12");
    // A failed text result still pushes "".
    EXPECT_EQ(Results("d:GetCategoryUserName()"), "-2147467259,");
    ASSERT_TRUE(Run("v = nil f = nil d = nil f2 = nil"));
    Collect();
    EXPECT_EQ(view.filter.refs, 0);
    EXPECT_EQ(description.filter.refs, 0);
    EXPECT_EQ(description.refs, 0);
}

// Checks its argument against the URL-info class, as the kernel's MakeUrl does.
int CheckUrlInfo(lua_State* L) {
    luaL_checkudata(L, 1, kUrlInfoClass);
    lua_pushinteger(L, 0);
    return 1;
}

TEST_F(CategoryClassesTest, UrlAndProxyRecords) {
    FakeUrl url;
    FakeProxy proxy;
    lua_register(L_, "checkurl", &CheckUrlInfo);
    SetGlobal<CLuaUrlInfoHolder>("setting", &url, kUrlInfoSettingClass);
    SetGlobal<CLuaProxyInfoHolder>("px", &proxy, kProxyInfoClass);

    // A setting object is of its own class, so luaL_checkudata against the URL-info class raises.
    EXPECT_EQ(Results("checkurl(setting)"), "<error>");
    EXPECT_EQ(Results("setting:SetHostName('h\xC3\xB6st')"), "0");
    // The port keeps 16 bits, so 65536 + 8080 is stored as 8080.
    EXPECT_EQ(Results("setting:SetPort(65536 + 8080)"), "0");
    ASSERT_TRUE(Run("based = setting:GetBasedObject()"));
    // GetBasedObject gives a URL-info object holding the same record, so it passes the check and
    // reads what the setting wrote.
    EXPECT_EQ(Results("checkurl(based)"), "0");
    EXPECT_EQ(Results("based:GetHostName()"), "0,h\xC3\xB6st");
    EXPECT_EQ(Results("based:GetPort()"), "0,8080");
    EXPECT_EQ(Results("setting:GetSchema()"), "0,http");  // a setting object reads too
    // The base class has no setters, and its finder gives no values for a non-object instead of
    // raising.
    EXPECT_EQ(Results("based.SetPort"), "nil");
    EXPECT_EQ(Results("based.GetSchema(5)"), "");  // the base class: no values for a non-object
    // The setting class is checked, so a base object as self raises.
    EXPECT_EQ(Results("setting.SetPort(based, 1)"), "<error>");

    EXPECT_EQ(Results("px:GetPort()"), "0,0");
    EXPECT_EQ(Results("px:GetUser()"), "-2147467259,");
    ASSERT_TRUE(Run("writable = px:GetDerivedObject()"));
    // The derived object is a second holder with its own reference.
    EXPECT_EQ(proxy.refs, 2);
    EXPECT_EQ(Results("writable:SetServer('proxy.example')"), "0");
    EXPECT_EQ(Results("writable:SetPort(3128)"), "0");
    EXPECT_EQ(Results("writable:SetProxyType(2)"), "0");
    EXPECT_EQ(Results("writable:GetServer()"), "0,proxy.example");
    EXPECT_EQ(Results("px:GetProxyType()"), "0,2");
    EXPECT_EQ(Results("writable:GetBasedObject():GetPort()"), "0,3128");
    ASSERT_TRUE(Run("px = nil writable = nil setting = nil based = nil"));
    Collect();
    EXPECT_EQ(proxy.refs, 0);
    EXPECT_EQ(url.refs, 0);

    // A record that does not answer the setting interface has no derived object.
    FakeUrl plainUrl;
    // This proxy refuses the setting interface, so GetDerivedObject finds nothing and gives no
    // values.
    struct PlainProxy : FakeProxy {
        STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
            return riid == IID_IProxyInfoSetting ? (*object = nullptr, E_NOINTERFACE)
                                                 : FakeProxy::QueryInterface(riid, object);
        }
    } plain;
    SetGlobal<CLuaProxyInfoHolder>("px", &plain, kProxyInfoClass);
    EXPECT_EQ(Results("px:GetDerivedObject()"), "");
    ASSERT_TRUE(Run("px = nil"));
    Collect();
    EXPECT_EQ(plain.refs, 0);
}

TEST_F(CategoryClassesTest, TransactionHoldsItsOwnReferencePerCall) {
    FakeTransaction transaction;
    SetGlobal<CLuaStorageTransactionHolder>("t", &transaction, kStorageTransactionClass);
    EXPECT_EQ(Results("t:IsBegun()"), "1");
    EXPECT_EQ(Results("t:Begin()"), "0");
    // During the call the fake saw two references: the holder's and the one the row takes for the
    // call.
    EXPECT_EQ(transaction.refsInCall, 2);
    EXPECT_EQ(Results("t:IsBegun()"), "0");
    EXPECT_EQ(Results("t:Commit()"), "0");
    // A second Commit reaches the core and returns its failure.
    EXPECT_EQ(Results("t:Commit()"), "-2147467259");
    EXPECT_EQ(Results("t:Rollback()"), "-2147467263");
    // The manager is not a transaction, so Begin raises.
    EXPECT_EQ(Results("t.Begin(m)"), "<error>");
    // __gc is called by hand before collection, and the count still ends at 0 once the userdata is
    // collected.
    ASSERT_TRUE(Run("t:__gc() t = nil"));
    Collect();
    EXPECT_EQ(transaction.refs, 0);
}

TEST_F(CategoryClassesTest, EnumeratorsHandOutWhatWasFetched) {
    FakeTask tasks[3];
    FakeEnum<IEnumTask, ITask> enumerator({&tasks[0], &tasks[1], &tasks[2]});
    SetGlobal<CLuaEnumTaskHolder>("e", &enumerator, kEnumTaskClass);

    // A count of 0 is passed to the core and gives nil items.
    EXPECT_EQ(Results("e:Next(0)"), "0,nil");
    EXPECT_EQ(enumerator.nexts, 1);
    EXPECT_EQ(Results("e:Next(1) ~= nil, select(2, e:Next(1))[1] ~= nil"), "true,true");
    EXPECT_EQ(Results("e:Reset()"), "0");
    ASSERT_TRUE(Run("r, items = e:Next(10)"));
    EXPECT_EQ(GlobalText("r"), std::to_string(static_cast<std::int32_t>(kEnumEnd)));
    EXPECT_EQ(Results("#items"), "3");
    EXPECT_EQ(Results("e:Next(10)"), std::to_string(static_cast<std::int32_t>(kEnumEnd)) + ",nil");
    const int nexts = enumerator.nexts;
    // Out-of-range counts are refused with E_INVALIDARG before the core: nexts does not move.
    for (const char* count : {"-1", "1048577", "4294967296"}) {
        EXPECT_EQ(Results(std::string("e:Next(") + count + ")"), kInvalidArg) << count;
    }
    EXPECT_EQ(enumerator.nexts, nexts);
    EXPECT_EQ(Results("e:Next('x')"), "<error>");

    EXPECT_EQ(Results("e:Reset()"), "0");
    EXPECT_EQ(Results("e:Skip(2)"), "0");
    ASSERT_TRUE(Run("_, c = e:Clone()"));
    EXPECT_EQ(Results("getmetatable(c) == getmetatable(e)"), "true");
    // The clone starts where e stood after Skip(2), so one task is left.
    EXPECT_EQ(Results("#select(2, c:Next(5))"), "1");
    EXPECT_EQ(Results("e.Next(c, 1)"),
              std::to_string(static_cast<std::int32_t>(kEnumEnd)) + ",nil");

    // A category's view enumerator is of its own class and checks its objects.
    ASSERT_TRUE(Run("_, root = m:GetRootCategory() _, ev = root:EnumView()"));
    EXPECT_EQ(Results("ev:Next(2)"), std::to_string(static_cast<std::int32_t>(kEnumEnd)) + ",nil");
    EXPECT_EQ(Results("getmetatable(select(2, ev:Clone())) == getmetatable(ev)"), "true");
    // The view enumerator checks self against its own class, so a task enumerator raises.
    EXPECT_EQ(Results("ev.Next(e, 1)"), "<error>");

    ASSERT_TRUE(Run("e = nil c = nil items = nil root = nil ev = nil"));
    Collect();
    EXPECT_EQ(enumerator.refs, 0);
    for (const auto& task : tasks) {
        EXPECT_EQ(task.refs, 0);
    }
    EXPECT_EQ(mgr_.root.views.refs, 0);
}

// The process's kernel over the real core: the view types it hands out go back to it on every
// call (LeakSanitizer sees what one call would lose).
class RealCategoryMgrTest : public LuaFixture {};

TEST_F(RealCategoryMgrTest, NecessaryViewTypesLeaveNothingBehind) {
    ZU_DKLH_RegisterToEnv(env_);
    ITessary* core = nullptr;
    ASSERT_TRUE(ZU_DKLH_GetTessary(&core));
    // The reference taken by ZU_DKLH_GetTessary is adopted so it is given back when the test ends.
    const platform::com_ptr<ITessary> owned = platform::com_ptr<ITessary>::adopt(core);
    ASSERT_TRUE(Run(kLuaShow));
    // If the Set call fails, the first Get result becomes the expected one; each of the 1000 calls
    // must then match it.
    ASSERT_TRUE(Run(R"(
        k = ZUGetObject("Velmora.DownloadKernel")
        _, m = k:GetCategoryMgr()
        set = m:SetNecessaryCategoryViewType({1, 2}, {3})
        expected = set == 0 and "0,{1 2},{3}" or nil
        same = 0
        for i = 1, 1000 do
            local got = show(m:GetNecessaryCategoryViewType())
            if expected == nil then expected = got end
            if got == expected then same = same + 1 end
        end)"));
    EXPECT_EQ(GlobalText("same"), "1000");
}

}  // namespace
}  // namespace download
