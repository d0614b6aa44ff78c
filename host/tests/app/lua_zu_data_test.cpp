// XML files as Lua tables through the data component stand-in that the counted loader loads.
#include "host/app/lua_zu_data.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/app/kelvane.h"
#include "luabridge/testing/lua_fixture.h"
#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

class ZUDataTest : public LuaFixture {
  protected:
    void SetUp() override {
        LuaFixture::SetUp();
        ASSERT_TRUE(LoadStatisticsModule(
            platform::FromHostPath(std::string(VELMORA_PROGRAM_DIR) + "/zu_data.dll").c_str()));
        CLuaZUData::Register(env_);
        ASSERT_TRUE(Run("xml = ZUGetObject('Velmora.Software.ZUData')"));
    }
    std::string Host(const std::string& name) { return machine.DriveC() + "/" + name; }
    void Write(const std::string& name, const std::string& bytes) {
        std::ofstream(Host(name), std::ios::binary) << bytes;
    }
    std::string Read(const std::string& name) {
        std::ifstream file(Host(name), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    platform::testing::ScopedMachine machine;
};

TEST_F(ZUDataTest, SavedTablesLoadBack) {
    ASSERT_TRUE(Run(R"(
        local original = {
            'first', 2.5, -7, true,
            name = '\195\169t\195\169 <&> "q"',
            space = '  ',
            nested = { list = {1, 2, {deep = 'x'}}, flag = false },
            [10] = 'ten',
            skipped = function() end,
        }
        xml:SaveTableToXML('C:\\Data\\t.xml', original)  -- no such folder: nothing written
        xml:SaveTableToXML('C:\\t.xml', original)
        local t = xml:GetTableFromXML('C:\\t.xml')
        shown = table.concat({
            t[1], t[2], t[3], tostring(t[4]), t.name, '[' .. t.space .. ']',
            t.nested.list[1] + t.nested.list[2], t.nested.list[3].deep,
            tostring(t.nested.flag), t[10], tostring(t.skipped),
            type(t[2]), type(t[10]) }, '|')
    )"));
    EXPECT_EQ(GlobalText("shown"),
              "first|2.5|-7|true|\xc3\xa9t\xc3\xa9 <&> \"q\"|[  ]|3|x|false|ten|nil|number|string");
    EXPECT_FALSE(std::filesystem::exists(Host("Data")));
}

TEST_F(ZUDataTest, FilesThatGiveNoTable) {
    Write("empty.xml", "");
    ASSERT_EQ(mkfifo(Host("fifo").c_str(), 0600), 0);
    Write("broken.xml", "<table><item key='a'>");
    Write("entity.xml",
          "<?xml version='1.0'?><!DOCTYPE t [<!ENTITY e SYSTEM 'file:///etc/passwd'>]>"
          "<table><item key='a'>&e;</item></table>");
    Write("plain.xml", "<config><server>host</server><item>one</item><item>two</item></config>");
    const struct {
        const char* path;
        const char* shown;
    } cases[] = {
        {"C:\\\\empty.xml", "nil"},
        {"C:\\\\missing.xml", "nil"},
        {"C:\\\\broken.xml", "nil"},
        {"C:\\\\", "nil"},
        {"C:\\\\fifo", "nil"},
        // Hand-written XML: element names are keys, "item" elements are numbered.
        {"C:\\\\plain.xml", "host,one,two"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("local t = xml:GetTableFromXML('") + c.path +
                                 "') shown = t == nil and 'nil' or "
                                 "table.concat({t.server, t[1], t[2]}, ',')";
        ASSERT_TRUE(Run(text.c_str())) << c.path;
        EXPECT_EQ(GlobalText("shown"), c.shown) << c.path;
    }
    // The external entity is never read.
    ASSERT_TRUE(
        Run("local t = xml:GetTableFromXML('C:\\\\entity.xml') "
            "shown = t == nil and 'nil' or tostring(t.a)"));
    EXPECT_EQ(GlobalText("shown").find("root:"), std::string::npos);
}

// A link standing at the name is replaced by the saved file, never written through.
TEST_F(ZUDataTest, ASavedTableNeverGoesThroughALinkAtItsName) {
    Write("victim.txt", "victim's");
    std::filesystem::create_symlink(Host("victim.txt"), Host("linked.xml"));
    ASSERT_TRUE(Run(R"(
        xml:SaveTableToXML('C:\\linked.xml', { name = 'saved' })
        shown = xml:GetTableFromXML('C:\\linked.xml').name
    )"));
    EXPECT_EQ(GlobalText("shown"), "saved");
    EXPECT_FALSE(std::filesystem::is_symlink(Host("linked.xml")));
    EXPECT_EQ(Read("victim.txt"), "victim's");
}

TEST_F(ZUDataTest, ATableThatCannotBeSavedLeavesTheFileAlone) {
    Write("keep.xml", "<table><item key='a'>kept</item></table>");
    ASSERT_TRUE(Run(R"(
        local loop = {} loop.self = loop
        xml:SaveTableToXML('C:\\keep.xml', loop)
        xml:SaveTableToXML('C:\\keep.xml', 'not a table')
        shown = xml:GetTableFromXML('C:\\keep.xml').a)"));
    EXPECT_EQ(GlobalText("shown"), "kept");
    EXPECT_EQ(lua_gettop(L_), 0);
}

}  // namespace
