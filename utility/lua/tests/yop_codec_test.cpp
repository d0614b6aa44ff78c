// The bencoding and JSON modules, run from Lua: the documented texts and codes, round trips,
// and the nesting bound.
#include <cstring>
#include <string>

#include "support/yop_lua_fixture.h"
#include "utility/lua/yop_codec.h"
#include "utility/lua/yop_errors.h"

namespace {

// Fixture for the bencoding and JSON tests. entries() lists a table's pairs sorted by key as text,
// with nested tables in braces, and then appends ",code" when a second value is given. When the
// first value is not a table, it shows "value,code", as in "nil,27000030". nested(n) builds n
// levels: nested(1) is {} and nested(2) is {{}}.
class YopCodecTest : public YopLuaTest {
  protected:
    void SetUp() override {
        YopLuaTest::SetUp();
        Expect(R"(
            json = yop.encoding.json
            ben = yop.encoding.bencoding
            -- Decodes and shows the table's entries in key order.
            function entries(t, code)
              if type(t) ~= 'table' then return tostring(t) .. ',' .. tostring(code) end
              local keys = {}
              for k in pairs(t) do keys[#keys + 1] = k end
              table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
              local parts = {}
              for _, k in ipairs(keys) do
                local v = t[k]
                if type(v) == 'table' then v = '{' .. entries(v) .. '}' end
                parts[#parts + 1] = tostring(k) .. '=' .. tostring(v)
              end
              return table.concat(parts, ' ') .. (code and (',' .. code) or '')
            end
            -- A table nested n deep.
            function nested(n)
              local t = {}
              for i = 1, n - 1 do t = {t} end
              return t
            end)");
    }
};

// In the standard dialect booleans travel as the strings 'yop.true' and 'yop.false', and decode
// back to booleans. An empty table encodes as a dictionary. 2.5 and 1e15 go out as strings, while
// -99999999999999 stays an integer. A decoded integer must fit in 64 bits: -9223372036854775808
// passes, and one past either end fails.
TEST_F(YopCodecTest, StandardBencoding) {
    ExpectCases({
        {"ben.encode({1, 'a'})", "\"li1e1:ae\",0"},
        {"ben.encode({a = true})", "\"d1:a8:yop.truee\",0"},
        {"ben.encode({})", "\"de\",0"},
        {"ben.encode({2.5})", "\"l3:2.5e\",0"},
        {"ben.encode({1e15, -99999999999999})", "\"l5:1e+15i-99999999999999ee\",0"},
        // A small fraction prints without a "." but is no integer.
        {"ben.encode({1e-07})", "\"l5:1e-07e\",0"},
        {"ben.encode({[2] = 'x'})", "nil,27000011"},
        {"ben.encode({1, b = 2})", "nil,27000012"},
        {"ben.encode({a = 1, [true] = 2}) ", "nil,27000010"},
        {"ben.encode({print})", "nil,27000020"},
        {"ben.encode('x')", "nil,27000001"},
        {"ben.encode()", "nil,27000002"},
        {"ben.encode({}, {})", "nil,27000002"},
        {"ben.decode('i12e')", "12,0"},
        {"ben.decode('i-7e')", "-7,0"},
        {"ben.decode('i12ex')", "nil,27000610"},
        {"ben.decode('l1:a')", "nil,27000603"},
        {"ben.decode('l5:ab')", "nil,27000603"},
        {"ben.decode('i1.5e')", "nil,27000601"},
        {"ben.decode('ie')", "nil,27000601"},
        {"ben.decode('i1-2e')", "nil,27000601"},
        {"ben.decode('i9223372036854775808e')", "nil,27000601"},
        {"ben.decode('i-9223372036854775809e')", "nil,27000601"},
        {"ben.decode('i-9223372036854775808e')", "-9.2233720368548e+18,0"},
        {"ben.decode('i12')", "nil,27000601"},
        {"ben.decode('3x:abc')", "nil,27000602"},
        {"ben.decode('9:abc')", "nil,27000602"},
        {"ben.decode('99999999999999999999999:a')", "nil,27000602"},
        {"ben.decode('d1:a')", "nil,27000604"},
        {"ben.decode('dxe')", "nil,27000605"},
        {"ben.decode('d1:ai1xe')", "nil,27000601"},
        {"ben.decode('')", "nil,27000030"},
        {"ben.decode('x')", "nil,27000030"},
        {"ben.decode(5)", "nil,27000001"},
        {"ben.decode('8:yop.true')", "true,0"},
        {"ben.decode('9:yop.false')", "false,0"},
    });
    // 'd1:ali1ei2ee1:bd1:c0:ee' decodes as a, a list of 1 and 2, and b, a dictionary whose c is
    // the empty string. That empty string shows as "c=".
    EXPECT_EQ(Show("entries(ben.decode('d1:ali1ei2ee1:bd1:c0:ee'))"), "\"a={1=1 2=2} b={c=},0\"");
    // An integer dictionary key decodes as the number 1, not the string '1'.
    EXPECT_EQ(Show("entries(ben.decode('di1e1:xe'))"), "\"1=x,0\"");
}

// Each table must come back equal after encoding and decoding. The cases cover booleans inside
// lists, an embedded zero, quotes in a key, and an empty string.
TEST_F(YopCodecTest, BencodingRoundTrips) {
    Expect(R"(
        local same = yop.lua.utility.is_equal
        for _, t in ipairs({
          {1, 'two', {3, {x = 'y'}}, true, false},
          {['key "q"'] = 'a\0b', nested = {list = {'', 'x'}}},
        }) do
          local text, code = ben.encode(t)
          assert(code == 0, code)
          local back = ben.decode(text)
          assert(same(back, t), text)
        end)");
}

// Calls the C++ codec directly with dialect::typed, outside the Lua module.
TEST_F(YopCodecTest, TypedBencoding) {
    using yop::encoding::bencoding::dialect;
    // Pushes the value of the expression, encodes it from the top of the stack and pops it again,
    // so the stack ends as it began. It returns the text on success and the code as digits
    // otherwise.
    auto encode = [this](const char* expression) {
        Push(expression);
        std::string out;
        const int code = yop::encoding::bencoding::encode(L_, -1, dialect::typed, out);
        lua_pop(L_, 1);
        return code == 0 ? out : std::to_string(code);
    };
    // Every typed scalar is a string whose first byte names its type. "n3" is 2 bytes, so the
    // output is "2:n3".
    EXPECT_EQ(encode("3"), "2:n3");
    // Non-integers print with six decimals ("n2.500000" is 9 bytes), but 1e-7 and 1/3 keep the
    // forms shown. Unlike the standard dialect, an empty table becomes the list "le".
    EXPECT_EQ(encode("2.5"), "9:n2.500000");
    EXPECT_EQ(encode("-0.25"), "10:n-0.250000");
    EXPECT_EQ(encode("1e-7"), "6:n1e-07");
    EXPECT_EQ(encode("1/3"), "19:n0.3333333333333333");
    EXPECT_EQ(encode("'ab'"), "3:sab");
    EXPECT_EQ(encode("{}"), "le");
    EXPECT_EQ(encode("{true, false}"), "l1:t1:fe");
    // A table with a hole becomes a dictionary whose key is the typed number "n2" and whose value
    // is "sx".
    EXPECT_EQ(encode("{[2] = 'x'}"), "d2:n22:sxe");
    EXPECT_EQ(encode("{[{}] = 1}"), "27000010");
    EXPECT_EQ(encode("{print}"), "27000020");

    struct Decode {
        std::string text;
        int code;
        const char* shown;
    };
    // A null shown means only the code and the end position are checked. The last case is built
    // with an explicit length of 5, so the std::string keeps the byte after the embedded zero.
    const Decode cases[] = {
        {"2:xq", 27000606, nullptr},
        {"0:", 27000606, nullptr},
        {"1:n", 0, "0"},
        {"2:nx", 27000601, nullptr},
        {"i1e", 27000030, nullptr},
        {"6:n1e-07", 0, "1e-07"},
        {"l1:t3:sabe", 0, "true ab"},
        {std::string("3:s\0b", 5), 0, nullptr},
    };
    // pos starts at 0 and must end at the text's size on success. The decoded value is moved to
    // the global 'decoded' so Show can reach it.
    for (const Decode& c : cases) {
        std::size_t pos = 0;
        const int top = lua_gettop(L_);
        const int code =
            yop::encoding::bencoding::decode(L_, c.text.data(), c.text.size(), pos, dialect::typed);
        EXPECT_EQ(code, c.code) << c.text;
        if (code == 0) {
            EXPECT_EQ(pos, c.text.size());
            lua_setglobal(L_, "decoded");
            if (c.shown != nullptr) {
                // A table shows its first two entries joined by a space. Only that joined text is
                // a string, so only a shown value with a space gets the quotes Show adds. "0" and
                // "1e-07" are numbers and print bare.
                EXPECT_EQ(Show("type(decoded) == 'table' and table.concat({tostring(decoded[1]), "
                               "decoded[2]}, ' ') or decoded"),
                          std::string(std::strchr(c.shown, ' ') ? "\"" : "") + c.shown +
                              (std::strchr(c.shown, ' ') ? "\"" : ""))
                    << c.text;
            }
        }
        // Holds on success and failure alike: after lua_setglobal, the decoder must leave nothing
        // of its own on the stack.
        EXPECT_EQ(lua_gettop(L_), top) << c.text;
    }
}

TEST_F(YopCodecTest, JsonEncoding) {
    ExpectCases({
        {"json.encode({1, 2})", "\"[1,2]\",0"},
        {"json.encode({a = 'x'})", "\"{\\\"a\\\":\\\"x\\\"}\",0"},
        {"json.encode({})", "\"{}\",0"},
        {"json.encode({'\\t\\1'})", "\"[\\\"\\\\t\\\\u0001\\\"]\",0"},
        {"json.encode({'a\\0b'})", "\"[\\\"a\\\\u0000b\\\"]\",0"},
        {"json.encode({['k\"\\\\'] = 1})", "\"{\\\"k\\\\\\\"\\\\\\\\\\\":1}\",0"},
        {"json.encode({'\\31/\\127\\200'}) == '[\"\\\\u001F/\\127\\200\"]'", "true"},
        {"json.encode({true, 1.5, -0.25, 1e20, 123456789012345})",
         "\"[true,1.5,-0.25,1e+20,1.2345678901234e+14]\",0"},
        {"json.encode({[2] = 1})", "nil,27000011"},
        {"json.encode({1, a = 2})", "nil,27000012"},
        {"json.encode({a = 2, [1.5] = 1})", "nil,27000012"},
        {"json.encode({[true] = 1})", "nil,27000010"},
        {"json.encode({print})", "nil,27000020"},
    });
}

TEST_F(YopCodecTest, JsonDecoding) {
    ExpectCases({
        {"entries(json.decode('[1,null,3]'))", "\"1=1 3=3,0\""},
        {"entries(json.decode(' {\"a\" : [true, false], \"b\":{}} '))",
         "\"a={1=true 2=false} b={},0\""},
        {"json.decode('{\"a\":1} x')", "nil,27000706"},
        {"json.decode('[1,2')", "nil,27000705"},
        {"entries(json.decode('[1] \\t\\r\\n'))", "\"1=1,0\""},
        {"entries(json.decode('[1]\\0junk'))", "\"1=1,0\""},
        {"json.decode('5')", "nil,27000030"},
        {"json.decode('\"a\"')", "nil,27000030"},
        {"json.decode('')", "nil,27000030"},
        {"json.decode('[\"\\\\uD83D\\\\uDE00\"]')[1] == '\\240\\159\\152\\128'", "true"},
        {"json.decode('[\"\\\\u00e9\\\\/\\\\n\"]')[1] == '\\195\\169/\\n'", "true"},
        {"json.decode('[\"\\\\x\"]')", "nil,27000704"},
        {"json.decode('[\"\\\\u12G4\"]')", "nil,27000703"},
        {"json.decode('[\"\\\\uD83Dx\"]')", "nil,27000703"},
        {"json.decode('[\"a\\\\\\\\\"]')[1]", "\"a\\\\\""},
        {"json.decode('[\"abc')", "nil,27000701"},
        {"json.decode('[1 :2]')", "nil,27000702"},
        {"json.decode('{[1]:2}')", "nil,27000702"},
        {"json.decode('{1:2}')", "nil,27000030"},
        {"json.decode('[1 2]')", "nil,27000030"},
        {"json.decode('[1}')", "nil,27000701"},
        {"json.decode('[tru]')", "nil,27000020"},
        {"json.decode('[true')", "nil,27000705"},
        {"json.decode('{\"a\":-1')", "nil,27000705"},
        {"json.decode('[-]')", "nil,27000020"},
        {"json.decode('[1.5e3, -2]')[1]", "1500"},
        {"json.decode('[@]')", "nil,27000030"},
        {"json.decode()", "nil,27000002"},
        {"json.decode({})", "nil,27000001"},
    });
}

// The second table holds raw \1, \31, \127 and \200. The encoder escapes the first two and passes
// the rest through, and decoding must give back the same bytes.
TEST_F(YopCodecTest, JsonRoundTrips) {
    Expect(R"(
        local same = yop.lua.utility.is_equal
        for _, t in ipairs({
          {['a "quoted" \\ key\n'] = 'v', list = {1, 2.5, 'x\0y', {}, {false}}},
          {'\1\31\127 \200', {b = {c = {'deep'}}}},
        }) do
          local text, code = json.encode(t)
          assert(code == 0, code)
          local back, code2 = json.decode(text)
          assert(code2 == 0 and same(back, t), text)
        end)");
}

// For both codecs and both directions, 256 levels pass and 257 fail. A bencoded dictionary chain
// 300 deep fails with the dictionary code. 100000 unclosed '[' characters fail with the same code
// as 257 levels.
TEST_F(YopCodecTest, NestingIsBounded) {
    ExpectCases({
        {"select(2, json.encode(nested(256)))", "0"},
        {"json.encode(nested(257))", "nil,27000020"},
        {"select(2, ben.encode(nested(256)))", "0"},
        {"ben.encode(nested(257))", "nil,27000020"},
        {"json.decode(string.rep('[', 256) .. string.rep(']', 256)) ~= nil", "true"},
        {"json.decode(string.rep('[', 257) .. string.rep(']', 257))", "nil,27000705"},
        {"ben.decode(string.rep('l', 256) .. string.rep('e', 256)) ~= nil", "true"},
        {"ben.decode(string.rep('l', 257) .. string.rep('e', 257))", "nil,27000603"},
        {"ben.decode(string.rep('d1:a', 300) .. 'de' .. string.rep('e', 300))", "nil,27000604"},
        {"json.decode(string.rep('[', 100000))", "nil,27000705"},
    });
    // Tables that contain themselves, one through an array slot and one through a field, stop with
    // the same code 27000020 as nested(257).
    Expect(R"(
        local loop = {}
        loop[1] = loop
        local text, code = json.encode(loop)
        assert(text == nil and code == 27000020)
        local self = {}
        self.me = self
        text, code = ben.encode(self)
        assert(text == nil and code == 27000020))");
}

}  // namespace
