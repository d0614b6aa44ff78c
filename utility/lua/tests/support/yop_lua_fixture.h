// Test support: a fresh machine folder and Lua state with the yop modules registered, and a
// reader that shows every result of a Lua expression as text.
#pragma once

#include <string>

#include "luabridge/testing/lua_fixture.h"
#include "platform/testing/scoped_machine.h"
#include "utility/lua/yop_lua.h"

class YopLuaTest : public LuaFixture {
  protected:
    void SetUp() override {
        LuaFixture::SetUp();
        RegisterYopLuaObjects(env_, runtime_);
        ASSERT_TRUE(Run(R"(
            function show(...)
              local parts = {}
              for i = 1, select('#', ...) do
                local v = select(i, ...)
                parts[i] = type(v) == 'string' and string.format('%q', v) or tostring(v)
              end
              return table.concat(parts, ',')
            end)"));
    }

    // Every result of the expression joined by ",", strings quoted: "nil" for one nil.
    std::string Show(const std::string& expression) {
        const std::string text = "shown = show(" + expression + ")";
        if (!Run(text.c_str())) {
            return "<error: " + LastError() + ">";
        }
        return GlobalText("shown");
    }
    // Runs Lua text and reports its error.
    void Expect(const std::string& text) { EXPECT_TRUE(Run(text.c_str())) << LastError(); }

    std::string LastError() { return Errors().empty() ? std::string() : Errors().back().message; }

    struct Case {
        const char* expression;
        const char* shown;
    };
    void ExpectCases(std::initializer_list<Case> cases) {
        for (const Case& c : cases) {
            EXPECT_EQ(Show(c.expression), c.shown) << c.expression;
        }
    }

    platform::testing::ScopedMachine machine_;
};
