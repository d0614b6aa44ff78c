/*
 * Tests the Lua classes that wrap record interfaces. A table of DataClass entries pairs each class
 * with its Register function, with a pusher that builds a filled record or none at all, and with
 * its getters and the field number each one reads. The fixture registers every class before each
 * test. The tests then call each getter on a filled object and compare the result with the value
 * the fill helpers give for that field number. They also check that an object with no record
 * returns no values, that an empty record gives empty text and zero, and that a getter called on a
 * wrong self raises an error. The last tests check that lists, collection and a failed push leave
 * the module lock count where it started.
 */
#include "softmgr/lua_data_classes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "luabridge/testing/lua_fixture.h"
#include "softmgr/module_lock.h"
#include "support/record_fill.h"

namespace {

using softmgr::testing::IntValue;
using softmgr::testing::RealValue;
using softmgr::testing::SizeValue;
using softmgr::testing::TextValue;

// Picks how a getter's result is checked: an integer, UTF-8 text, a size above 2^31, or a real
// number.
enum Kind { kInt, kText, kSize, kReal };

struct Getter {
    const char* name;
    int field;  // number of the record field it reads, from 1
    Kind kind;
};

struct DataClass {
    const char* name;
    std::function<void(ZULRT_ENV)> registerClass;
    // Pushes an object whose record has every field filled (true) or no record (false).
    std::function<void(lua_State*, bool)> push;
    std::vector<Getter> getters;
};

// Returns a function that, when asked for a filled object, makes a record with factory and fills
// every field, and otherwise leaves it null. In both cases the record is handed to Class::Push. A
// failed ASSERT inside the lambda only returns from the lambda.
template <class Class, class Interface>
std::function<void(lua_State*, bool)> Pusher(HRESULT (*factory)(Interface**),
                                             void (*fill)(Interface*)) {
    return [factory, fill](lua_State* L, bool filled) {
        Interface* record = nullptr;
        if (filled) {
            ASSERT_EQ(factory(&record), S_OK);
            fill(record);
        }
        Class::Push(L, record);
    };
}

// Expands to the first three initializers of a DataClass: the class name as text, its Register
// function, and a Pusher that fills the interface's field list through SOFTMGR_TEST_FILL.
#define DATA_CLASS(Class, Interface, FIELDS, Factory) \
#Class, &Class::Register, Pusher < Class,         \
        Interface>                                    \
        (&Factory, [](Interface* record) { SOFTMGR_TEST_FILL(Interface, FIELDS, record); })

// Built once, on the first call, and shared by every test. The field numbers do not follow the
// getter order; for example, GetSoftwareScore reads field 7 right after GetSoftwareSummary reads
// field 5.
const std::vector<DataClass>& DataClasses() {
    static const std::vector<DataClass> classes = {
        {DATA_CLASS(CLuaBugFixData, IBugFixRecord, VELMORA_BUG_FIX_RECORD_FIELDS,
                    BugFixRecord::CreateInstance),
         {{"GetBugName", 1, kText},
          {"GetBugTitle", 2, kText},
          {"GetBugDesc", 3, kText},
          {"GetBugInfoUrl", 4, kText},
          {"GetBugPublishDate", 5, kText},
          {"GetBugDownloadUrl", 6, kText},
          {"GetBugSecLevel", 7, kText},
          {"GetSecurityBulletin", 8, kText},
          {"GetBugReleaseNote", 9, kText},
          {"GetBugSize", 10, kSize}}},
        {DATA_CLASS(CLuaCategorySoftwareData, ISoftwareRecord, VELMORA_SOFTWARE_RECORD_FIELDS,
                    CreateSoftwareRecordObject),
         {{"GetSoftwareSoftVerId", 1, kInt},
          {"GetSoftwareName", 2, kText},
          {"GetSoftwareSummary", 5, kText},
          {"GetSoftwareLogoURL", 8, kText},
          {"GetSoftwareScore", 7, kReal},
          {"GetSoftwareSize", 6, kSize},
          {"GetSoftwareVersion", 3, kText},
          {"GetSoftwareVersionInfo", 4, kText},
          {"GetSoftwareDownloadUrl", 9, kText},
          {"GetSoftwareUpdateTime", 10, kText},
          {"GetSoftwarePorperty", 11, kInt},
          {"GetSoftwareSystems", 12, kInt},
          {"GetSoftwareSoftwareId", 13, kInt},
          {"GetSoftwareDownloadTimes", 14, kInt},
          {"GetSoftwarePriority", 15, kInt}}},
        {DATA_CLASS(CLuaEachCategorySoftwareNumData, ICategorySoftwareNumRecord,
                    VELMORA_CATEGORY_SOFTWARE_NUM_RECORD_FIELDS,
                    CreateCategorySoftwareNumRecordObject),
         {{"GetCategoryId", 1, kInt}, {"GetCategorySoftwareNum", 2, kInt}}},
        {DATA_CLASS(CLuaInstalledSoftwareData, IInstalledSoftwareRecord,
                    VELMORA_INSTALLED_SOFTWARE_RECORD_FIELDS, CreateInstalledSoftwareRecordObject),
         {{"GetInstalledSoftVerID", 1, kInt},
          {"GetInstalledSoftName", 2, kText},
          {"GetInstalledSoftVersion", 3, kText},
          {"GetInstalledSoftVersionInfo", 4, kText},
          {"GetInstalledSoftSummmary", 5, kText},
          {"GetInstalledSoftSize", 6, kSize},
          {"GetInstalledSoftScore", 7, kReal},
          {"GetInstalledSoftLogoURL", 8, kText},
          {"GetInstalledSoftCategName", 9, kText},
          {"GetInstalledSoftUpdateTime", 10, kText},
          {"GetInstalledSoftUnInstallCmd", 11, kText},
          {"GetInstalledSoftInstallDate", 12, kText},
          {"GetInstalledSoftRegPath", 13, kText},
          {"GetInstalledSoftPorperty", 14, kInt},
          {"GetInstalledSoftSystems", 15, kInt},
          {"GetInstalledSoftwareID", 16, kInt},
          {"GetInstalledSoftwareDisplayIconPath", 17, kText}}},
        {DATA_CLASS(CLuaMustInstallCategoryData, IMustInstallCategoryRecord,
                    VELMORA_MUST_INSTALL_CATEGORY_RECORD_FIELDS,
                    CreateMustInstallCategoryRecordObject),
         {{"GetMustInstallCategoryId", 1, kInt},
          {"GetMustInstallCategoryName", 2, kText},
          {"GetMustInstallCategoryParent", 3, kInt},
          {"GetMustInstallCategoryOrder", 4, kInt}}},
        {DATA_CLASS(CLuaMustInstallSoftwareData, IMustInstallSoftwareRecord,
                    VELMORA_MUST_INSTALL_SOFTWARE_RECORD_FIELDS,
                    CreateMustInstallSoftwareRecordObject),
         {{"GetSoftCategCategoryId", 1, kInt},
          {"GetSoftCategSoftwareId", 2, kInt},
          {"GetSoftCategName", 3, kText}}},
        {DATA_CLASS(CLuaSearchSuggestData, ISearchSuggestRecord,
                    VELMORA_SEARCH_SUGGEST_RECORD_FIELDS, CreateSearchSuggestRecordObject),
         {{"GetSearchSuggestSoftwareId", 1, kInt}, {"GetSearchSuggestSoftwareName", 2, kText}}},
        {DATA_CLASS(CLuaSoftallCategoryData, ISoftallCategoryRecord,
                    VELMORA_SOFTALL_CATEGORY_RECORD_FIELDS, CreateSoftallCategoryRecordObject),
         {{"GetCategoryId", 1, kInt},
          {"GetCategoryName", 2, kText},
          {"GetCategoryParent", 3, kInt},
          {"GetCategoryOrder", 4, kInt},
          {"GetCategorySoftNum", 5, kInt}}},
        {DATA_CLASS(CLuaSoftwareInfo, ISoftwareInfoRecord, VELMORA_SOFTWARE_INFO_RECORD_FIELDS,
                    CreateSoftwareInfoRecordObject),
         {{"GetSoftverId", 1, kInt},
          {"GetSoftverName", 2, kText},
          {"GetSoftverSummary", 5, kText},
          {"GetSoftverLogoURL", 8, kText},
          {"GetSoftverScore", 7, kReal},
          {"GetSoftverSize", 6, kSize},
          {"GetSoftverVersion", 3, kText},
          {"GetSoftverVersionInfo", 4, kText},
          {"GetSoftverDownloadUrl", 9, kText},
          {"GetSoftverUpdateDate", 10, kText},
          {"GetSoftverIntroduce", 11, kText},
          {"GetSoftverPorperty", 12, kInt},
          {"GetSoftverSystems", 13, kInt},
          {"GetSoftSoftwareId", 14, kInt}}},
    };
    return classes;
}

class LuaDataClassesTest : public LuaFixture {
  protected:
    // Every class is registered first, so that Push can find its class.
    void SetUp() override {
        LuaFixture::SetUp();
        for (const DataClass& c : DataClasses()) {
            c.registerClass(env_);
        }
    }
    // The object becomes a Lua global, so its getters can be called from Lua text.
    void SetGlobal(const char* name, const DataClass& c, bool filled) {
        c.push(L_, filled);
        lua_setglobal(L_, name);
    }
    // How many values `expression` gives.
    int CountOf(const std::string& expression) {
        // select('#', ...) counts the values the expression returns, so a getter that returns
        // nothing counts as 0 and not as one nil.
        Push(("select('#', " + expression + ")").c_str());
        const int count = static_cast<int>(lua_tointeger(L_, -1));
        // The stack is emptied after each read, so that index -1 always refers to the value just
        // pushed.
        lua_settop(L_, 0);
        return count;
    }
};

TEST_F(LuaDataClassesTest, EveryGetterReadsItsField) {
    for (const DataClass& c : DataClasses()) {
        SCOPED_TRACE(c.name);
        SetGlobal("filled", c, true);
        for (const Getter& g : c.getters) {
            SCOPED_TRACE(g.name);
            const std::string call = std::string("filled:") + g.name + "()";
            // Each getter on a filled record has to return exactly one value.
            ASSERT_EQ(CountOf(call), 1);
            Push(call.c_str());
            switch (g.kind) {
                case kInt:
                    ASSERT_EQ(lua_type(L_, -1), LUA_TNUMBER);
                    EXPECT_EQ(lua_tointeger(L_, -1), IntValue(g.field));
                    break;
                case kSize:
                    ASSERT_EQ(lua_type(L_, -1), LUA_TNUMBER);
                    // The size is a Lua number above 2147483648, which shows it is not cut down to
                    // 32 bits.
                    EXPECT_EQ(lua_tonumber(L_, -1), static_cast<double>(SizeValue(g.field)));
                    EXPECT_GT(lua_tonumber(L_, -1), 2147483648.0);
                    break;
                case kReal:
                    ASSERT_EQ(lua_type(L_, -1), LUA_TNUMBER);
                    EXPECT_EQ(lua_tonumber(L_, -1), RealValue(g.field));
                    break;
                case kText: {
                    ASSERT_EQ(lua_type(L_, -1), LUA_TSTRING);
                    std::size_t size = 0;
                    const char* text = lua_tolstring(L_, -1, &size);
                    // Every text field holds the same fixed UTF-8 bytes, followed by a space and
                    // the field number, so a getter that reads the wrong field shows up as a wrong
                    // number.
                    EXPECT_EQ(std::string(text, size),
                              "\xE4\xB8\xAD\xE6\x96\x87 " + std::to_string(g.field));
                    break;
                }
            }
            lua_settop(L_, 0);
        }
    }
}

TEST_F(LuaDataClassesTest, EmptyRecordGivesEmptyTextAndNoRecordGivesNoValue) {
    for (const DataClass& c : DataClasses()) {
        SCOPED_TRACE(c.name);
        // An object whose holder has no record.
        SetGlobal("none", c, false);
        for (const Getter& g : c.getters) {
            SCOPED_TRACE(g.name);
            // When the holder has no record, every getter returns no values at all, not even nil.
            EXPECT_EQ(CountOf(std::string("none:") + g.name + "()"), 0);
        }
    }
    platform::com_ptr<IBugFixRecord> empty;
    ASSERT_EQ(BugFixRecord::CreateInstance(empty.put()), S_OK);
    // detach hands the record's reference over to Push.
    CLuaBugFixData::Push(L_, empty.detach());
    lua_setglobal(L_, "empty");
    Push("empty:GetBugName()");
    ASSERT_EQ(lua_type(L_, -1), LUA_TSTRING);
    EXPECT_STREQ(lua_tostring(L_, -1), "");
    lua_settop(L_, 0);
    Push("empty:GetBugSize()");
    // An empty record's size reads as 0.
    EXPECT_EQ(lua_tonumber(L_, -1), 0.0);
    lua_settop(L_, 0);
}

TEST_F(LuaDataClassesTest, GetterOnAnotherValueRaises) {
    SetGlobal("bug", DataClasses()[0], true);
    SetGlobal("software", DataClasses()[1], true);
    // Each call has a wrong self: an object of another class, a number, no argument, or a table.
    // Each one has to fail and report an error.
    const char* wrongSelves[] = {"bug.GetBugName(software)", "bug.GetBugName(5)",
                                 "bug.GetBugName()", "software.GetSoftwareName({})"};
    for (const char* call : wrongSelves) {
        SCOPED_TRACE(call);
        Errors().clear();
        EXPECT_FALSE(Run(call));
        ASSERT_FALSE(Errors().empty());
    }
}

TEST_F(LuaDataClassesTest, ListsArriveAsTablesWithHolesOrNil) {
    // An empty list is pushed as nil, not as an empty table.
    CLuaSearchSuggestData::PushList(L_, {});
    EXPECT_TRUE(lua_isnil(L_, -1));
    lua_settop(L_, 0);

    const long locksBefore = SoftmgrModuleLockCount();
    // Entry 1 stays null, so the list gets a hole at Lua index 2.
    std::vector<ISearchSuggestRecord*> records(3, nullptr);
    for (int i : {0, 2}) {
        ASSERT_EQ(CreateSearchSuggestRecordObject(&records[i]), S_OK);
        records[i]->PutSoftwareId(i + 10);
    }
    CLuaSearchSuggestData::PushList(L_, records);
    lua_setglobal(L_, "list");
    // The two records have ids 10 and 12, which sum to 22.
    Push("list[1]:GetSearchSuggestSoftwareId() + list[3]:GetSearchSuggestSoftwareId()");
    EXPECT_EQ(lua_tointeger(L_, -1), 22);
    lua_settop(L_, 0);
    // With list[2] nil and list[3] set, 2 cannot be a border of the table, so #list is never 2.
    Push("list[2] == nil and #list ~= 2");
    EXPECT_TRUE(lua_toboolean(L_, -1));
    lua_settop(L_, 0);
    // Each of the two live records holds one module lock.
    EXPECT_EQ(SoftmgrModuleLockCount(), locksBefore + 2);

    // Collection releases the records the objects held.
    ASSERT_TRUE(Run("list = nil; collectgarbage(); collectgarbage()"));
    // Once the list is collected, both records are released and the lock count is back to where it
    // started.
    EXPECT_EQ(SoftmgrModuleLockCount(), locksBefore);
}

TEST_F(LuaDataClassesTest, PushOfAnUnregisteredClassReleasesTheRecord) {
    const long locksBefore = SoftmgrModuleLockCount();
    ISearchSuggestRecord* record = nullptr;
    ASSERT_EQ(CreateSearchSuggestRecordObject(&record), S_OK);
    Errors().clear();
    // Pushing under a class name that was never registered gives nil and releases the record, so
    // the lock count does not change.
    CLuaSearchSuggestData::Push(L_, "Velmora.NotRegistered.class", record);
    EXPECT_TRUE(lua_isnil(L_, -1));
    lua_settop(L_, 0);
    EXPECT_EQ(SoftmgrModuleLockCount(), locksBefore);
}

}  // namespace
