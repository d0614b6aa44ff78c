// The settings Lua object: calls whose section, key or text is not a text are refused.
#include "host/app/lua_soft_config.h"

#include <filesystem>

#include "host/app/soft_config.h"
#include "luabridge/testing/lua_fixture.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

class LuaSoftConfigTest : public LuaFixture {
  protected:
    void SetUp() override {
        LuaFixture::SetUp();
        std::filesystem::create_directories(machine.DriveC() + "/Profiles");
        WritePrivateProfileStringW(L"Download", L"DefaultPath", L"C:\\Down",
                                   L"C:\\Profiles\\config.ini");
        CSoftConfig::GetInstance()->InitAt(L"C:\\Profiles\\");
        CLuaSoftConfig::Register(env_);
        ASSERT_TRUE(Run("config = ZUGetObject('ZUSoftConfig.Obj')"));
    }
    platform::testing::ScopedMachine machine;
};

TEST_F(LuaSoftConfigTest, ValuesWithoutTextAreRefused) {
    const struct {
        const char* call;
        const char* shown;
    } cases[] = {
        {"config:SetString('S', 'k', 'v') return config:GetString('S', 'k', '')", "1:v"},
        {"config:SetInt('S', 5, 7) return config:GetInt('S', '5', 0)", "1:7"},
        {"return config:GetValue('S', 'k', 0)", "1:0"},
        {"return config:GetValue('S', 'k', false)", "1:nil"},
        {"return config:GetString('S', {}, '')", "0:nil"},
        {"return config:GetString('S', 'k', true)", "0:nil"},
        // A nil default is allowed: the empty text, or the stored value.
        {"return config:GetString('S', 'missing', nil)", "1:"},
        {"return config:GetString('S', 'k')", "1:v"},
        {"return config:GetInt('S', 'missing')", "1:0"},
        {"return config:GetInt(nil, 'k', 0)", "0:nil"},
        {"return config:GetValue('S', function() end, 'd')", "0:nil"},
        {"config:SetString('S', 'k', {}) return config:GetString('S', 'k', '')", "1:v"},
        {"config:SetString(false, 'k', 'w') return config:GetString('S', 'k', '')", "1:v"},
        {"config:SetValue('S', 'k', true) return config:GetString('S', 'k', '')", "1:v"},
        {"config:SetInt({}, 'n', 3) return config:GetInt('S', 'n', -1)", "1:-1"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string(
                                     "local function count(...) return select('#', ...), "
                                     "tostring((...)) end "
                                     "local function run() ") +
                                 c.call + " end shown = table.concat({count(run())}, ':')";
        ASSERT_TRUE(Run(text.c_str())) << c.call;
        EXPECT_EQ(GlobalText("shown"), c.shown) << c.call;
    }
}

}  // namespace
