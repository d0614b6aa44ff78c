// The Lua class of the configuration store, run from Lua against files of the machine folder.
#include <fstream>
#include <iterator>

#include "support/zu_lua_fixture.h"

namespace {

// Each test starts with a factory global and an empty store cfg made from it.
class LuaConfigTest : public ZuLuaTest {
  protected:
    void SetUp() override {
        ZuLuaTest::SetUp();
        Expect(
            "factory = ZUGetObject('zu.config.config.factory')\n"
            "cfg = factory:create_instance()");
    }
    std::string ReadHost(const char* name) {
        std::ifstream in(machine_.DriveC() + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(LuaConfigTest, RoundTripsThroughAFile) {
    // Values go through a saved file and back; names or values the file format could not reproduce
    // (a line break, a ']' or '=' in the wrong place, an empty section) are refused with false and
    // leave the store clean.
    Expect(R"(
        assert(cfg:is_empty() and not cfg:is_dirty())
        assert(cfg:set_string('main', 'name', 'Grüße') == true)
        assert(cfg:set_uint32('main', 'count', 4294967295) == true)
        assert(cfg:set_uint64('main', 'big', 2^40 + 3) == true)
        assert(cfg:set_bool('other', 'on', true) == true)
        assert(cfg:is_dirty())
        assert(cfg:save('C:\\cfg.ini') == true)
        assert(not cfg:is_dirty())

        local back = factory:create_instance()
        assert(back:load('C:\\cfg.ini') == true)
        assert(back:get_section_count() == 2)
        assert(back:get_section(0) == 'main' and back:get_section(1) == 'other')
        assert(back:get_string('main', 'name', '') == 'Grüße')
        -- The 32-bit value comes back as a signed Lua integer.
        assert(back:get_uint32('main', 'count', 0) == -1)
        assert(back:get_uint64('main', 'big', 0) == 2^40 + 3)
        assert(back:get_bool('other', 'on', false) == true)
        assert(back:get_item_count(0) == 3)
        -- What the file could not give back is refused, and says so.
        assert(back:set_string('main', 'note', 'two\nlines') == false)
        assert(back:set_bool('a]\n[b', 'on', true) == false)
        assert(back:set_uint32('main', 'k=v', 1) == false)
        assert(back:set_uint64('', 'k', 1) == false)
        assert(back:get_string('main', 'note', 'none') == 'none')
        local key, value = back:get_item(0, 2)
        assert(key == 'big' and value == '1099511627779', value)
        assert(not back:is_dirty()))");
    const std::string bytes = ReadHost("cfg.ini");
    ASSERT_GE(bytes.size(), 2u);
    // A saved file starts with FF FE, the UTF-16 little-endian byte order mark.
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2));
}

TEST_F(LuaConfigTest, NumbersDefaultsAndPositions) {
    // num has leading digits, none has none, url holds two '#', and the last line has spaces
    // around key and value.
    std::ofstream(machine_.DriveC() + "/plain.ini", std::ios::binary)
        << "[s]\r\nnum=12abc\r\nnone=abc\r\nurl=http://x/#a#b\r\n k = v \r\n";
    // Numbers read their leading digits, 12abc as 12 and abc as 0, while a missing key gives the
    // default; spaces around key and value are kept, and out-of-range positions give nil, two nils
    // or a count of 0.
    Expect(R"(
        assert(cfg:load('C:\\plain.ini'))
        assert(cfg:get_uint32('s', 'num', 7) == 12)
        assert(cfg:get_uint32('s', 'none', 7) == 0)
        assert(cfg:get_uint32('s', 'missing', 7) == 7)
        assert(cfg:get_string('s', 'url', '') == 'http://x/#a')
        assert(cfg:get_string('s', ' k ', '') == ' v ')
        assert(cfg:get_string('s', 'missing', 'dflt') == 'dflt')
        assert(cfg:get_section(1) == nil and cfg:get_section(-1) == nil)
        assert(select('#', cfg:get_item(0, 9)) == 2 and cfg:get_item(0, 9) == nil)
        assert(cfg:get_item_count(5) == 0)
        -- Setting the stored value keeps a clean store clean; deleting leaves the flag alone.
        cfg:set_string('s', 'none', 'abc')
        assert(not cfg:is_dirty())
        assert(cfg:del_item('s', 'none') and not cfg:is_dirty())
        assert(not cfg:del_item('s', 'none') and not cfg:is_item_exist('s', 'none'))
        assert(cfg:is_section_exist('s') and cfg:del_section('s') and not cfg:del_section('s'))
        assert(cfg:load('C:\\missing.ini') == false and cfg:is_empty())
        cfg:set_string('t', 'k', 'v')
        cfg:clear()
        assert(cfg:is_empty() and not cfg:is_dirty())
        -- A folder cannot be written over: false, and the store stays dirty.
        cfg:set_string('t', 'k', 'v')
        assert(cfg:save('C:\\') == false and cfg:is_dirty()))");
}

// Twenty unreferenced stores and the fixture's cfg are all dropped, so one full collection
// finalizes each through __gc.
TEST_F(LuaConfigTest, CollectedStoresAreFreed) {
    // Leaks or a double free show up under the sanitizers.
    Expect(R"(
        for i = 1, 20 do
          local c = factory:create_instance()
          c:set_string('s', 'k', tostring(i))
        end
        cfg = nil
        collectgarbage('collect'))");
}

}  // namespace
