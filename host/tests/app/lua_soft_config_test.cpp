// The settings Lua object: calls whose section, key or text is not a text are refused.
#include "host/app/lua_soft_config.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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
        // The folder is set in every SetUp after the ini is written, so each test's config works
        // on that test's C:\Profiles\config.ini.
        CSoftConfig::GetInstance()->InitAt(L"C:\\Profiles\\");
        CLuaSoftConfig::Register(env_);
        ASSERT_TRUE(Run("config = ZUGetObject('ZUSoftConfig.Obj')"));
    }
    platform::testing::ScopedMachine machine;
};

// Each case is a Lua chunk whose returned values are shown as "<count>:<first value>". This
// separates a call that returned nothing ("0:nil") from one that returned nil ("1:nil").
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
    // All cases run in one Lua state and one file, in order. The first case's 'S'/'k' = 'v' is
    // what later reads such as GetString('S', 'k') return ("1:v"), and what refused sets must
    // leave unchanged.
    for (const auto& c : cases) {
        // count() returns select('#') and tostring of the first value. For GetString('S', {}, '')
        // nothing comes back, so count gives 0 and tostring(nil), making "0:nil".
        const std::string text = std::string(
                                     "local function count(...) return select('#', ...), "
                                     "tostring((...)) end "
                                     "local function run() ") +
                                 c.call + " end shown = table.concat({count(run())}, ':')";
        ASSERT_TRUE(Run(text.c_str())) << c.call;
        EXPECT_EQ(GlobalText("shown"), c.shown) << c.call;
    }
}

// What is set reads back as it was set, or is not set at all: a line break, a NUL, a "]" in the
// section or an "=" in the key would change what the file holds, and a long value is read whole.
TEST_F(LuaSoftConfigTest, ValuesReadBackAsSetOrAreRefused) {
    // The value 5 is the baseline. If the injected "[Catalogue]\nUpdateMaxMB=1" text got into the
    // file, GetInt would read 1, so "none5" shows the note was refused and 5 kept.
    ASSERT_TRUE(Run("config:SetString('Catalogue', 'UpdateMaxMB', '5')"));
    const struct {
        const char* set;
        const char* read;
        const char* shown;
    } cases[] = {
        {"config:SetString('Notes', 'text', 'one\\n[Catalogue]\\nUpdateMaxMB=1')",
         "config:GetString('Notes', 'text', 'none') .. config:GetInt('Catalogue', "
         "'UpdateMaxMB', 0)",
         "none5"},
        {"config:SetString('Notes', 'text', 'one\\rtwo')",
         "config:GetString('Notes', 'text', 'none')", "none"},
        {"config:SetString('No\\ntes', 'k', 'v')", "config:GetString('No\\ntes', 'k', 'none')",
         "none"},
        {"config:SetString('Notes', 'a\\nb', 'v')", "config:GetString('Notes', 'a\\nb', 'none')",
         "none"},
        {"config:SetString('Notes', 'nul', 'cut\\0here')",
         "config:GetString('Notes', 'nul', 'none')", "none"},
        {"config:SetValue('Notes', 'nul\\0', 'v')", "config:GetString('Notes', 'nul', 'none')",
         "none"},
        {"config:SetString('A]B', 'k', 'v')", "config:GetString('A]B', 'k', 'none')", "none"},
        {"config:SetString('Notes', 'a=b', 'v')", "config:GetString('Notes', 'a=b', 'none')",
         "none"},
        {"config:SetInt('Catalogue\\n', 'UpdateMaxMB', 1)",
         "config:GetInt('Catalogue', 'UpdateMaxMB', 0)", "5"},
        {"config:SetString('Notes', 'long', string.rep('x', 299) .. 'y')",
         "#config:GetString('Notes', 'long', '') .. config:GetString('Notes', 'long', ''):sub(-1)",
         "300y"},
        {"config:SetString('Notes', 'longer', string.rep('z', 70000))",
         "#config:GetString('Notes', 'longer', '')", "70000"},
        {"config:SetValue('Notes', 'n', 12)", "config:GetValue('Notes', 'n', 0)", "12"},
    };
    const std::string file = machine.DriveC() + "/Profiles/config.ini";
    // The whole file is read raw, so any byte a refused set adds or changes shows in the
    // comparison.
    auto bytes = [&file] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (const auto& c : cases) {
        const std::string before = bytes();
        // The read runs in the same chunk, right after the set, and tostring turns numbers such as
        // the 300 from # into text before comparing.
        const std::string text = std::string(c.set) + " shown = tostring(" + c.read + ")";
        ASSERT_TRUE(Run(text.c_str())) << c.set;
        EXPECT_EQ(GlobalText("shown"), c.shown) << c.set;
        // A refused value leaves the file as it was.
        if (std::string(c.shown) == "none" || std::string(c.shown) == "5" ||
            std::string(c.shown) == "none5") {
            // The check is chosen by the shown text. "5" is the SetInt whose section ends in a
            // line break, and "none"/"none5" are refused strings. Accepted cases such as "300y"
            // and "12" change the file and are not compared.
            EXPECT_EQ(bytes(), before) << c.set;
        }
    }
}

}  // namespace
