// Test support: a fresh machine folder and Lua state with the zu modules registered, and a
// reader that shows every result of a Lua expression as text.
#pragma once

#include <string>

#include "luabridge/testing/lua_fixture.h"
#include "platform/testing/scoped_machine.h"
#include "utility/lua/zu_lua.h"

class ZuLuaTest : public LuaFixture {
  protected:
    void SetUp() override {
        LuaFixture::SetUp();
        RegisterZuLuaObjects(env_);
        ASSERT_TRUE(Run(R"(
            function show(...)
              local parts = {}
              for i = 1, select('#', ...) do parts[i] = tostring((select(i, ...))) end
              return table.concat(parts, ',')
            end)"));
    }

    // Every result of the expression, joined by ",": "nil" for one nil, "" for none.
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

    platform::testing::ScopedMachine machine_;
};
