/*
 * Gtest cases drive the Lua runtime only through its public calls, with RecordError installed to
 * capture every report. SetUp takes one environment and one runtime reference, and TearDown gives
 * both back, which closes the state, so each test starts with a new Lua state. A Counter is the
 * native object behind userdata; its methods read its pointer from the userdata's first word.
 * Chunks run through Run, and results are read back from Lua globals.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zulrt.h"

namespace {

// value changes through Add; collected counts "__gc" calls that still found a pointer.
struct Counter {
    int value = 0;
    int collected = 0;
};

// Returned by Accessor and reset in SetUp.
Counter g_global;
std::vector<std::wstring> g_contexts;
std::vector<std::string> g_messages;

int RecordError(lua_State*, const wchar_t* context, const char* message) {
    g_contexts.push_back(context ? context : L"");
    g_messages.push_back(message ? message : "");
    return 0;
}

// Works because ZULRT_PushZUObject makes a one-pointer block; the pointer is null after the
// state's close cleared it.
Counter* Self(lua_State* L) {
    return *static_cast<Counter**>(lua_touserdata(L, 1));
}

int Add(lua_State* L) {
    Counter* c = Self(L);
    c->value += static_cast<int>(luaL_checkinteger(L, 2));
    lua_pushinteger(L, c->value);
    return 1;
}
int Get(lua_State* L) {
    lua_pushinteger(L, Self(L)->value);
    return 1;
}
int Collect(lua_State* L) {
    // A null pointer means the state was closed over a global object, which is not counted.
    if (Counter* c = Self(L)) {
        ++c->collected;
    }
    return 0;
}
int Describe(lua_State* L) {
    lua_pushstring(L, "derived");
    return 1;
}

// Including "__gc" is what makes collection of pushed objects observable.
const ZULRT_METHOD kBaseMethods[] = {{"Add", Add, nullptr},
                                     {"Get", Get, nullptr},
                                     {"__gc", Collect, nullptr},
                                     {nullptr, nullptr, nullptr}};
// Get maps to Describe to show that the derived class's own entry overrides the copied base one.
const ZULRT_METHOD kDerivedMethods[] = {
    {"Describe", Describe, nullptr}, {"Get", Describe, nullptr}, {nullptr, nullptr, nullptr}};

void* Accessor(void*) {
    return &g_global;
}

class RuntimeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_global = {};
        g_contexts.clear();
        g_messages.clear();
        ZULRT_ErrorHandle(RecordError);
        env_ = ZULRT_GetEnv(nullptr);
        runtime_ = ZULRT_GetRuntime(env_, nullptr);
        L_ = ZULRT_GetLuaState(runtime_);
        // Fails when the state could not be opened or the handles do not match.
        ASSERT_NE(L_, nullptr);
    }
    void TearDown() override {
        ZULRT_ReleaseRunTime(runtime_);
        // Releasing both references closes the state; the handler is removed after that.
        ZULRT_ReleaseEnv(env_);
        ZULRT_ErrorHandle(nullptr);
    }

    // Runs Lua text as a chunk; true when it ran without error.
    bool Run(const char* text, const wchar_t* name = L"test") {
        ZULRT_CHUNK chunk = nullptr;
        // Length -1 takes the text up to its terminating zero.
        if (ZULRT_CreateChunk(name, text, -1, &chunk) != 0) {
            return false;
        }
        const long rc = ZULRT_RunChunk(runtime_, chunk);
        ZULRT_ReleaseChunk(chunk);
        return rc == 0;
    }

    std::string GlobalString(const char* name) {
        lua_getglobal(L_, name);
        // Numbers also pass lua_isstring and come back as text.
        std::string value = lua_isstring(L_, -1) ? lua_tostring(L_, -1) : "<not a string>";
        lua_pop(L_, 1);
        return value;
    }

    ZULRT_ENV env_ = nullptr;
    ZULRT_RUNTIME runtime_ = nullptr;
    lua_State* L_ = nullptr;
};

TEST_F(RuntimeTest, GlobalObjectIsReachedByNameThroughItsAccessor) {
    ZULRT_RegisterGlobalObj(
        env_, {Accessor, nullptr, "Test.Counter", "Test.Counter.Class", kBaseMethods, nullptr});
    ASSERT_TRUE(Run(R"(
        local o = ZUGetObject("Test.Counter")
        o:Add(5)
        result = tostring(o:Add(2)) .. " " .. tostring(ZUGetObject("Test.Counter") == o)
            .. " " .. tostring(ZUGetObject("Test.Nothing"))
    )"));
    // Add(5) then Add(2) gives 7; the cached userdata makes the two lookups equal; an unknown name
    // gives nil.
    EXPECT_EQ(GlobalString("result"), "7 true nil");
    EXPECT_EQ(g_global.value, 7);
    lua_gc(L_, LUA_GCCOLLECT, 0);
    // The registry's cache keeps the userdata alive through a full collection.
    EXPECT_EQ(g_global.collected, 0);
    // Closing the state does not hand the global object to its class's "__gc".
    TearDown();
    EXPECT_EQ(g_global.collected, 0);
    // Reopening gives the fixture's own TearDown valid handles to release.
    SetUp();
}

TEST_F(RuntimeTest, PushedObjectAnswersItsMethodsAndIsCollected) {
    ZULRT_RegisterClass(env_, "Test.Base.Class", kBaseMethods, nullptr, 0);
    Counter object;
    lua_getglobal(L_, "print");  // any function below the argument
    lua_pop(L_, 1);
    ASSERT_EQ(ZULRT_PushZUObject(L_, "Test.Base.Class", &object), 0);
    // The pushed userdata is taken off the stack as the global obj.
    lua_setglobal(L_, "obj");
    ASSERT_TRUE(
        Run("obj:Add(3); same = getmetatable(obj) == debug.getregistry()['Test.Base.Class']; obj = "
            "nil"));
    lua_getglobal(L_, "same");
    EXPECT_TRUE(lua_toboolean(L_, -1));
    lua_pop(L_, 1);
    lua_gc(L_, LUA_GCCOLLECT, 0);
    EXPECT_EQ(object.value, 3);
    EXPECT_EQ(object.collected, 1);

    // An unknown class gives nil and a report.
    EXPECT_NE(ZULRT_PushZUObject(L_, "Test.Unknown.Class", &object), 0);
    EXPECT_TRUE(lua_isnil(L_, -1));
    lua_pop(L_, 1);
    // The report of the unknown class is the only one recorded in this test.
    EXPECT_EQ(g_messages.size(), 1u);
}

TEST_F(RuntimeTest, DerivedClassGetsBaseMethodsAndCollectorButKeepsItsOwn) {
    ZULRT_RegisterClass(env_, "Test.Base.Class", kBaseMethods, nullptr, 0);
    ZULRT_RegisterClass(env_, "Test.Derived.Class", kDerivedMethods, "Test.Base.Class", 0);
    Counter object;
    ZULRT_PushZUObject(L_, "Test.Derived.Class", &object);
    lua_setglobal(L_, "obj");
    // Add and the collector come from the base by copy, while Get resolves to the derived
    // Describe.
    ASSERT_TRUE(Run("obj:Add(4); result = obj:Describe() .. ' ' .. obj:Get(); obj = nil"));
    EXPECT_EQ(GlobalString("result"), "derived derived");
    lua_gc(L_, LUA_GCCOLLECT, 0);
    EXPECT_EQ(object.value, 4);
    EXPECT_EQ(object.collected, 1);

    // The registration fails because the base class was never registered.
    EXPECT_NE(ZULRT_RegisterClass(env_, "Test.Orphan.Class", kDerivedMethods, "Test.None", 0), 0);
}

TEST_F(RuntimeTest, LuaCallReportsErrorsUnderTheContextAndClearsTheCall) {
    lua_pushinteger(L_, 99);  // something of the caller's below the call
    luaL_loadstring(L_, "local a, b = ... ; return a + b, a * b");
    lua_pushinteger(L_, 3);
    lua_pushinteger(L_, 4);
    // Stack is 99, function, 3, 4, so the function is at index 2; its two results replace it,
    // leaving a top of 3.
    ASSERT_EQ(ZULRT_LuaCall(L_, 2, 2, L"Sum"), 0);
    ASSERT_EQ(lua_gettop(L_), 3);
    EXPECT_EQ(lua_tointeger(L_, -2), 7);
    EXPECT_EQ(lua_tointeger(L_, -1), 12);
    lua_settop(L_, 1);

    luaL_loadstring(L_, "error('boom')");
    lua_pushinteger(L_, 1);
    // The error leaves only the 99 below the call.
    EXPECT_NE(ZULRT_LuaCall(L_, 1, 1, L"My.Context"), 0);
    EXPECT_EQ(lua_gettop(L_), 1);
    ASSERT_EQ(g_contexts.size(), 1u);
    EXPECT_EQ(g_contexts[0], L"My.Context");
    EXPECT_NE(g_messages[0].find("boom"), std::string::npos);

    // A non-function below the arguments and a null context are reported too.
    lua_pushinteger(L_, 5);
    // With nargs 0 the value 5 is taken as the function and rejected; the null context is recorded
    // as an empty string.
    EXPECT_NE(ZULRT_LuaCall(L_, 0, 0, nullptr), 0);
    EXPECT_EQ(lua_gettop(L_), 1);
    EXPECT_EQ(g_contexts.size(), 2u);
}

TEST_F(RuntimeTest, SetGlobalIsSeenByLaterChunks) {
    // The dotted name is stored as one raw key of the globals table.
    ASSERT_TRUE(Run("ZUSetGlobal('a.b.c', 'value')"));
    ASSERT_TRUE(Run("result = _G['a.b.c']"));
    EXPECT_EQ(GlobalString("result"), "value");
}

TEST_F(RuntimeTest, ChunkErrorsAreReportedUnderTheChunkName) {
    // The syntax error comes from the load, the second error from the call; both are reported
    // under the chunk's name.
    EXPECT_FALSE(Run("this is not lua", L"broken.lua"));
    EXPECT_FALSE(Run("error('at run time')", L"raises.lua"));
    ASSERT_EQ(g_contexts.size(), 2u);
    EXPECT_EQ(g_contexts[0], L"broken.lua");
    EXPECT_EQ(g_contexts[1], L"raises.lua");
    // Neither failure leaves anything on the stack.
    EXPECT_EQ(lua_gettop(L_), 0);

    ZULRT_CHUNK chunk = nullptr;
    // Null text fails and leaves the out handle null.
    EXPECT_NE(ZULRT_CreateChunk(L"null", nullptr, 0, &chunk), 0);
    EXPECT_EQ(chunk, nullptr);
}

}  // namespace
