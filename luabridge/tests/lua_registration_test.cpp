#include "luabridge/lua_registration.h"

#include "luabridge/testing/lua_fixture.h"

namespace {

int g_live = 0;  // live guards: a Lua error must not leave one behind

struct Guard {
    Guard() { ++g_live; }
    ~Guard() { --g_live; }
};

struct Counter {
    int value = 0;
};

constexpr char kClass[] = "Test.Counter.Class";
constexpr char kOther[] = "Test.Other.Class";

// Main-program style: a wrong self gives no results.
int LenientAdd(lua_State* L) {
    Guard guard;
    Counter* self = LuaTestSelf<Counter>(L, kClass);
    if (self == nullptr) {
        return 0;
    }
    self->value += static_cast<int>(luaL_checkinteger(L, 2));
    lua_pushinteger(L, self->value);
    return 1;
}

// Download-manager style: a wrong self raises the argument error.
int StrictGet(lua_State* L) {
    Guard guard;
    Counter* self = LuaCheckSelf<Counter>(L, kClass);
    if (self == nullptr) {
        return 0;
    }
    lua_pushinteger(L, self->value);
    return 1;
}

const LuaMethodEntry kMethods[] = {
    {"Add", LenientAdd, nullptr}, {"Get", StrictGet, nullptr}, {nullptr, nullptr, nullptr}};
const LuaMethodEntry kOtherMethods[] = {{nullptr, nullptr, nullptr}};

class RegistrationTest : public LuaFixture {
  protected:
    void SetUp() override {
        LuaFixture::SetUp();
        g_live = 0;
        // A table built on the stack: the runtime must not keep a pointer to it.
        LuaMethodEntry onStack[3] = {kMethods[0], kMethods[1], kMethods[2]};
        RegisterLuaGlobalObject(
            env_, {LuaGlobalInstance<Counter>, nullptr, "Test.Counter", kClass, onStack, nullptr});
        onStack[0] = {"Broken", nullptr, nullptr};
        RegisterLuaClass(env_, kOther, kOtherMethods);
    }
};

TEST_F(RegistrationTest, GlobalObjectIsTheProcessWideInstance) {
    ASSERT_TRUE(Run(R"(
        local o = ZUGetObject("Test.Counter")
        o:Add(2)
        result = o:Add(3) .. " " .. o:Get() .. " " .. tostring(o.Broken)
    )"));
    EXPECT_EQ(GlobalText("result"), "5 5 nil");
    auto* instance = static_cast<Counter*>(LuaGlobalInstance<Counter>(nullptr));
    EXPECT_EQ(instance->value, 5);
    EXPECT_EQ(LuaGlobalInstance<Counter>(reinterpret_cast<void*>(1)), instance);
    instance->value = 0;
}

TEST_F(RegistrationTest, SelfChecksOfBothKinds) {
    Counter other;
    ZULRT_PushZUObject(L_, kOther, &other);
    lua_setglobal(L_, "other");
    ASSERT_TRUE(Run(R"(
        local o = ZUGetObject("Test.Counter")
        local add = o.Add
        lenient = select('#', add(other, 1)) .. select('#', add(42, 1)) .. select('#', add())
    )"));
    EXPECT_EQ(GlobalText("lenient"), "000");
    EXPECT_EQ(g_live, 0);
    EXPECT_TRUE(Errors().empty());

    for (const char* call :
         {"ZUGetObject('Test.Counter').Get(other)", "ZUGetObject('Test.Counter').Get('text')",
          "ZUGetObject('Test.Counter').Get()"}) {
        SCOPED_TRACE(call);
        Errors().clear();
        EXPECT_FALSE(Run(call));
        ASSERT_EQ(Errors().size(), 1u);
        EXPECT_NE(Errors()[0].message.find("bad argument #1"), std::string::npos);
        EXPECT_EQ(g_live, 0);  // the guard's destructor ran while the error unwound
    }
    // A bad later argument raises through the lenient method too, and unwinds it.
    EXPECT_FALSE(Run("ZUGetObject('Test.Counter'):Add('x')"));
    EXPECT_EQ(g_live, 0);
}

TEST_F(RegistrationTest, NullObjectCountsAsNoObject) {
    ZULRT_PushZUObject(L_, kClass, nullptr);
    lua_setglobal(L_, "empty");
    ASSERT_TRUE(Run("n = select('#', empty:Add(1)) .. select('#', empty:Get())"));
    EXPECT_EQ(GlobalText("n"), "00");
}

}  // namespace
