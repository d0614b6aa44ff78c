// The yop namespace, the factory globals, the error table, the profiles folder and the
// utility library, run from Lua.
#include "support/yop_lua_fixture.h"
#include "utility/lua/yop_lua.h"

namespace {

using YopNamespaceTest = YopLuaTest;

TEST_F(YopNamespaceTest, DottedNamesReachObjectsOrCachedNamespaces) {
    // A registered dotted name on yop reaches the same userdata ZUGetObject returns. An unknown
    // one becomes a table whose only field, yop_name, holds the full dotted path; it is stored on
    // its parent, so a second lookup returns the same table.
    ExpectCases({
        {"yop.text.utf8 == ZUGetObject('yop.text.utf8')", "true"},
        {"type(yop.text.utf8)", "\"userdata\""},
        {"type(yop.nosuch.thing), yop.nosuch.thing.yop_name", "\"table\",\"yop.nosuch.thing\""},
        {"next(yop.nosuch.other, nil)", "\"yop_name\",\"yop.nosuch.other\""},
        {"yop.nosuch == yop.nosuch, rawget(yop, 'nosuch') ~= nil", "true,true"},
        {"yop.yop_name, yop.lua.utility == yop_get_object('yop.lua.utility')", "\"yop\",true"},
    });
}

TEST_F(YopNamespaceTest, GetAndCreateObject) {
    Expect("plain_global = 5 falsy = false");
    // yop_get_object returns the value and 0, plain globals included. A false value, an unknown
    // name, nil and a name with no factory all give nil and 27000001.
    ExpectCases({
        {"yop_get_object('yop.text.gbk') == yop.text.gbk", "true"},
        {"select(2, yop_get_object('yop.text.gbk'))", "0"},
        {"yop_get_object('plain_global')", "5,0"},
        {"yop_get_object('falsy')", "nil,27000001"},
        {"yop_get_object('no.such.name')", "nil,27000001"},
        {"yop_get_object(nil)", "nil,27000001"},
        {"yop_create_object('no.such')", "nil,27000001"},
    });
    // yop_create_object looks up the global named with '.factory' appended and calls its
    // create_instance with the name and argument. When that returns nil, the call raises a Lua
    // error instead of returning a code.
    Expect(R"(
        fake = {}
        function fake:create_instance(name, arg) return {name = name, arg = arg}, 0 end
        ZUSetGlobal('my.thing.factory', fake)
        local object, code = yop_create_object('my.thing', 7)
        assert(code == 0 and object.name == 'my.thing' and object.arg == 7)
        function fake:create_instance() return nil end
        assert(not pcall(yop_create_object, 'my.thing')))");
}

TEST_F(YopNamespaceTest, ErrorTableAndProfilesFolder) {
    const std::string fallback = yop::fallback_profiles_path();
    ASSERT_FALSE(fallback.empty());
    // The fallback path uses forward slashes only and ends in the folder pair checked below, with
    // a trailing slash.
    EXPECT_EQ(fallback.find('\\'), std::string::npos);
    EXPECT_EQ(fallback.substr(fallback.size() - 12), "Velmora/YOP/");
    ExpectCases({
        {"yop.error_code.none, yop.error_code.arg_count", "0,27000002"},
        {"yop.error_code.local_disk_decrypt, yop.error_code.base64_decode", "27001012,27000142"},
        {"yop_get_object('yop.error_code') == yop.error_code", "true"},
        {"yop.profiles_path == yop_get_object('yop.profiles_path')", "true"},
    });
    EXPECT_EQ(Show("yop.profiles_path"), "\"" + fallback + "\"");
    // The error table must hold exactly 85 entries, so adding or removing a code means updating
    // this count.
    Expect(R"(
        local count = 0
        for name, code in pairs(yop.error_code) do count = count + 1 end
        assert(count == 85, count))");
}

TEST_F(YopNamespaceTest, QuotedTextStaysData) {
    // Each text is turned into a Lua literal, evaluated by Push and read back with its length.
    // Quotes, backslashes, a closing long bracket, a newline, an embedded NUL and UTF-8 bytes must
    // all survive as data; the 18-byte length keeps the NUL a C string would end at.
    for (const std::string& text :
         {std::string("C:/a'b\"c\\d/"), std::string("x\n]]..os.exit()--\0y", 18),
          std::string("\xE4\xB8\xAD")}) {
        Push(yop::lua_quoted(text).c_str());
        std::size_t length = 0;
        const char* value = lua_tolstring(L_, -1, &length);
        EXPECT_EQ(std::string(value, length), text);
        lua_pop(L_, 1);
    }
}

TEST_F(YopNamespaceTest, Comparison) {
    // is_equal tolerates the small float difference shown but not a change of type, and
    // is_equal_value treats 1 and '1' as equal. is_subset needs each key of the first table in the
    // second, and gives false for a nil or non-table second argument.
    ExpectCases({
        {"yop.lua.utility.is_equal({a = 1}, {a = 1.000001})", "true"},
        {"yop.lua.utility.is_equal(1, '1')", "false"},
        {"yop.lua.utility.is_equal_value(1, '1')", "true"},
        {"yop.lua.utility.is_equal_value(1, 'x')", "false"},
        {"yop.lua.utility.is_equal({a = {b = 1}}, {a = {b = 1}, c = 2})", "false"},
        {"yop.lua.utility.is_subset({a = {b = 1}}, {a = {b = 1}, c = 2})", "true"},
        {"yop.lua.utility.is_subset({a = 1}, nil)", "false"},
        {"yop.lua.utility.is_subset({a = 1}, 5, true)", "false"},
    });
}

// The cycle check below matches [bc] because pairs gives no fixed order for which of b and c is
// met first.
TEST_F(YopNamespaceTest, DumpText) {
    // Each entry is a line: -(key) [value] for a leaf and +(key) for a table, with | continuing
    // under entries that are not last. A second argument of 1 stops after one level and prints
    // ..., and true as the third adds type names in braces.
    ExpectCases({
        {"yop.lua.utility.dump({x = 1})", "\"\\\n-(x) [1]\""},
        {"yop.lua.utility.dump(nil)", "\"nil\""},
        {"yop.lua.utility.dump(5)", "\" [5]\""},
        {"yop.lua.utility.dump({})", "\" [empty table]\""},
        {"yop.lua.utility.dump({x = 1}, nil, true)", "\"\\\n-(x){string} [1]{number}\""},
        // Children are indented under their key; the last entry's children get a blank.
        {"yop.lua.utility.dump({{7}, {8}})",
         "\"\\\n+(1)\\\n|   -(1) [7]\\\n+(2)\\\n    -(1) [8]\""},
        {"yop.lua.utility.dump({{7}}, 1)", "\"\\\n+(1)\\\n    ...\""},
    });
    // A table met again is named by the path of its first occurrence.
    Expect(R"(
        local inner = {}
        local root = {a = {b = inner}}
        root.a.c = inner
        root.a.me = root
        local text = yop.lua.utility.dump(root)
        assert(text:find('%+%(me%) {%.}'), text)
        assert(text:find('%+%([bc]%) {%.%(a%)%.%([bc]%)}'), text))");
}

}  // namespace
