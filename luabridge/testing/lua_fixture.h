// A fresh runtime Lua state per test, with Lua errors recorded instead of only reported.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zulrt.h"

class LuaFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        Errors().clear();
        ZULRT_ErrorHandle(&LuaFixture::RecordError);
        env_ = ZULRT_GetEnv(nullptr);
        runtime_ = ZULRT_GetRuntime(env_, nullptr);
        L_ = ZULRT_GetLuaState(runtime_);
        ASSERT_NE(L_, nullptr);
    }
    void TearDown() override {
        ZULRT_ReleaseRunTime(runtime_);
        ZULRT_ReleaseEnv(env_);
        ZULRT_ErrorHandle(nullptr);
    }

    struct Error {
        std::wstring context;
        std::string message;
    };
    static std::vector<Error>& Errors() {
        static std::vector<Error> errors;
        return errors;
    }

    // Runs Lua text; true when it ran without error. The stack is left as it was.
    bool Run(const char* text) {
        const int top = lua_gettop(L_);
        bool ok = luaL_loadstring(L_, text) == 0 && ZULRT_LuaCall(L_, 0, 0, L"test") == 0;
        lua_settop(L_, top);
        return ok;
    }
    // Pushes the Lua value of an expression.
    void Push(const char* expression) {
        const std::string text = std::string("return ") + expression;
        luaL_loadstring(L_, text.c_str());
        ASSERT_EQ(ZULRT_LuaCall(L_, 0, 1, L"test"), 0);
    }
    std::string GlobalText(const char* name) {
        lua_getglobal(L_, name);
        std::string value = lua_isstring(L_, -1) ? lua_tostring(L_, -1) : "<none>";
        lua_pop(L_, 1);
        return value;
    }

    ZULRT_ENV env_ = nullptr;
    ZULRT_RUNTIME runtime_ = nullptr;
    lua_State* L_ = nullptr;

  private:
    static int RecordError(lua_State*, const wchar_t* context, const char* message) {
        Errors().push_back({context ? context : L"", message ? message : ""});
        return 0;
    }
};
