// The binary records, run from Lua: registration codes, byte layouts, decoding limits and
// defaults. Templates live for the process, so every test registers names of its own.
#include <string>

#include "support/yop_lua_fixture.h"

namespace {

// Fixture for the binary-record tests. On top of the yop fixture it defines four Lua globals:
// `bin`, `hex`, `one` and `try`. `hex` turns a string into "XX " per byte, trailing space
// included. When it gets nil it instead shows the value and code, as "nil,27000840". `one` wraps a
// single member in a struct named 'top' and registers it under a fresh name. Its opt defaults to
// no_struct_size, so encodings carry only the member's own bytes. `one` returns the name even when
// registration fails. `try` keeps only the registration code.
class YopBinaryTest : public YopLuaTest {
  protected:
    // Templates outlive the test's Lua state: each test numbers its own from a fresh base.
    static int NextSerialBase() {
        // Static, so it keeps counting across tests in the process: the first call gives 1000, the
        // next 2000. Names made by one() stay apart as long as a test registers fewer than 1000
        // templates through it.
        static int base = 0;
        return base += 1000;
    }

    void SetUp() override {
        YopLuaTest::SetUp();
        // The serial base is spliced into the Lua text as a number, so `serial` starts at the
        // test's base. The first call to one() then registers 'one1001', 'one2001' and so on.
        Expect(R"(
            bin = yop.encoding.binary
            function hex(bytes, code)
              if type(bytes) ~= 'string' then return tostring(bytes) .. ',' .. tostring(code) end
              return (bytes:gsub('.', function(c) return string.format('%02X ', c:byte()) end))
            end
            -- A struct template around one member, registered under a fresh name.
            serial = )" +
               std::to_string(NextSerialBase()) + R"(
            function one(member, opt)
              serial = serial + 1
              local name = 'one' .. serial
              local code = bin.register(name, {type = 'struct', name = 'top',
                                               opt = opt or {no_struct_size = true},
                                               member = {member}})
              return name, code
            end
            function try(member) return select(2, one(member)) end)");
    }
};

// Each case registers under a name no other test uses. Some cases go through try() for a fresh
// struct around one member. A top-level uint32 is refused, while a top-level list ('kept' below)
// is accepted. A max_size of 2.5 is refused, yet an assume_length of 3.000001 returns 0; the cases
// pin both.
TEST_F(YopBinaryTest, RegistrationCodes) {
    ExpectCases({
        {"bin.register('top_uint32', {type = 'uint32', name = 'x'})", "27000812"},
        {"bin.register('no_name', {type = 'struct', member = {}})", "27000803"},
        {"bin.register('no_type', {name = 'x'})", "27000802"},
        {"bin.register('type_number', {type = 5, name = 'x'})", "27000801"},
        {"bin.register('type_text', {type = 'int', name = 'x'})", "27000807"},
        {"bin.register('no_item', {type = 'list', name = 'x'})", "27000804"},
        {"bin.register('no_member', {type = 'struct', name = 'x'})", "27000805"},
        {"bin.register('holes', {type = 'struct', name = 'x', member = "
         "{[1] = {type = 'uint8', name = 'a'}, [3] = {type = 'uint8', name = 'b'}}})",
         "27000813"},
        {"bin.register('bad_key', {type = 'struct', name = 'x', member = {}, size = 1})",
         "27000806"},
        {"bin.register('x')", "27000002"},
        {"bin.register(1, {})", "27000001"},
        {"try({type = 'string', name = 's', opt = {big_endian = true}})", "27000815"},
        {"try({type = 'string', name = 's', opt = {max_size = 2.5}})", "27000809"},
        {"try({type = 'string', name = 's', opt = {assume_length = 0}})", "27000808"},
        {"try({type = 'string', name = 's', opt = {assume_length = 3.000001}})", "0"},
        {"try({type = 'string', name = 's', opt = {colour = 1}})", "27000810"},
        {"try({type = 'uint16', name = 'i', opt = {ipv4 = true}})", "27000815"},
        {"try({type = 'uint8', name = 'i', default = -1})", "27000814"},
        {"try({type = 'uint8', name = 'i', default = 'x'})", "27000814"},
        {"try({type = 'uint8', name = 'i', default = 0/0})", "27000814"},
        {"try({type = 'sint8', name = 'i', default = -1})", "0"},
        {"try({type = 'list', name = 'l', item = {type = 'uint8', name = 'i'}, default = 1})",
         "27000814"},
        {"try({type = 'string', name = 's', default = 'abc', opt = {max_size = 2}})", "27000816"},
        {"try({type = 'uint32', name = 'ip', default = '1.2.3', opt = {ipv4 = true}})", "27000845"},
    });
    // A name is kept once; the second registration is refused and the first stays.
    Expect(R"(
        assert(bin.register('kept', {type = 'list', name = 'l', item = {type = 'uint8', name = 'i'}}) == 0)
        assert(bin.register('kept', {type = 'struct', name = 's', member = {}}) == 27000811)
        assert(hex(bin.encode('kept', {7})) == '01 00 00 00 07 '))");
    // A schema that holds itself is refused, not recursed into.
    Expect(R"(
        local loop = {type = 'struct', name = 'loop'}
        loop.member = {loop}
        assert(bin.register('loop', loop) == 27000801))");
}

// 258 is 0x0102, so a plain uint16 writes 02 01 and big_endian writes 01 02. A string gets a
// 4-byte little-endian length before its bytes unless assume_length fixes it; a mismatched fixed
// length fails encoding. ipv4 writes the dotted parts in order, and big_endian reverses them. hex
// packs two digits per byte, so 'abc' fails. Numbers are cut toward zero: -2.9 becomes -2, which
// is FE FF, and the default 7.9 becomes 07.
TEST_F(YopBinaryTest, ByteLayouts) {
    ExpectCases({
        {"hex(bin.encode(one({type = 'uint16', name = 'v'}), {v = 258}))", "\"02 01 \""},
        {"hex(bin.encode(one({type = 'uint16', name = 'v', opt = {big_endian = true}}), "
         "{v = 258}))",
         "\"01 02 \""},
        {"hex(bin.encode(one({type = 'string', name = 'v'}), {v = 'abc'}))",
         "\"03 00 00 00 61 62 63 \""},
        {"hex(bin.encode(one({type = 'string', name = 'v', opt = {assume_length = 3}}), "
         "{v = 'abc'}))",
         "\"61 62 63 \""},
        {"bin.encode(one({type = 'string', name = 'v', opt = {assume_length = 4}}), {v = 'abc'})",
         "nil,27000847"},
        {"hex(bin.encode(one({type = 'uint32', name = 'v', opt = {ipv4 = true}}), "
         "{v = '10.1.2.3'}))",
         "\"0A 01 02 03 \""},
        {"hex(bin.encode(one({type = 'uint32', name = 'v', opt = {ipv4 = true, big_endian = "
         "true}}), {v = '10.1.2.3'}))",
         "\"03 02 01 0A \""},
        {"bin.encode(one({type = 'uint32', name = 'v', opt = {ipv4 = true}}), "
         "{v = '255.255.255.255'})",
         "nil,27000845"},
        {"hex(bin.encode(one({type = 'string', name = 'v', opt = {hex = true}}), "
         "{v = '0aFf'}))",
         "\"02 00 00 00 0A FF \""},
        {"bin.encode(one({type = 'string', name = 'v', opt = {hex = true}}), {v = 'abc'})",
         "nil,27000846"},
        {"hex(bin.encode(one({type = 'sint16', name = 'v'}), {v = -2.9}))", "\"FE FF \""},
        {"hex(bin.encode(one({type = 'uint8', name = 'v', default = 7.9}), {}))", "\"07 \""},
        {"bin.encode(one({type = 'uint8', name = 'v'}), {v = -1})", "nil,27000841"},
        {"bin.encode(one({type = 'uint8', name = 'v'}), {v = 'x'})", "nil,27000841"},
        {"bin.encode(one({type = 'string', name = 'v'}), {v = 5})", "nil,27000842"},
        {"bin.encode(one({type = 'list', name = 'v', item = {type = 'uint8', name = 'i'}}), "
         "{v = 5})",
         "nil,27000843"},
        {"bin.encode('no such template', {})", "nil,27000840"},
        {"bin.decode('no such template', '')", "nil,27000850"},
    });
    // Numbers without a 64-bit integer value are refused instead of converted.
    for (const char* value : {"0/0", "1/0", "-1/0", "2^64", "-2^63 * 2"}) {
        // NaN, both infinities, 2^64 and -2^64 all lie outside the sint64 range or have no integer
        // value, and each must give 27000841.
        EXPECT_EQ(Show(std::string("bin.encode(one({type = 'sint64', name = 'v'}), {v = ") + value +
                       "})"),
                  "nil,27000841")
            << value;
    }
    // 2^64 - 2^11 is 0xFFFFFFFFFFFFF800, the largest double under 2^64. It is written whole, low
    // byte first.
    EXPECT_EQ(Show("hex(bin.encode(one({type = 'uint64', name = 'v'}), {v = 2^64 - 2^11}))"),
              "\"00 F8 FF FF FF FF FF FF \"");
    // all_big_endian reaches every integer, length and count inside, and the struct's size.
    EXPECT_EQ(
        Show(R"(hex(bin.encode(one({type = 'struct', name = 'in', opt = {all_big_endian = true},
                       member = {{type = 'uint16', name = 'a'}, {type = 'string', name = 's'},
                                 {type = 'list', name = 'l', item = {type = 'uint8', name = 'i'}}}}),
                       {['in'] = {a = 1, s = 'x', l = {9}}})))"),
        "\"00 00 00 0C 00 01 00 00 00 01 78 00 00 00 01 09 \"");
}

// The values sit at each type's edge: 255, -128, 65535, 4000000000 and -2000000000. ±2^53 is used
// for the 64-bit fields because those doubles are exact integers. 'a\0b' checks that an embedded
// zero survives, and each row key is exactly two bytes to fit assume_length 2. Decoding gets extra
// bytes appended, and must still return code 0 and an equal table.
TEST_F(YopBinaryTest, RoundTripsEveryType) {
    Expect(R"(
        local code = bin.register('every', {type = 'struct', name = 'top', member = {
          {type = 'uint8', name = 'u8'}, {type = 'sint8', name = 's8'},
          {type = 'uint16', name = 'u16'}, {type = 'sint16', name = 's16', opt = {big_endian = true}},
          {type = 'uint32', name = 'u32'}, {type = 'sint32', name = 's32'},
          {type = 'uint64', name = 'u64'}, {type = 'sint64', name = 's64'},
          {type = 'uint32', name = 'ip', opt = {ipv4 = true, big_endian = true}},
          {type = 'string', name = 'text'}, {type = 'string', name = 'h', opt = {hex = true}},
          {type = 'list', name = 'rows', item = {type = 'struct', name = 'row',
            member = {{type = 'string', name = 'k', opt = {assume_length = 2}}}}}}})
        assert(code == 0, code)
        local value = {u8 = 255, s8 = -128, u16 = 65535, s16 = -2, u32 = 4000000000,
                       s32 = -2000000000, u64 = 2^53, s64 = -2^53, ip = '192.168.0.1',
                       text = 'a\0b', h = '00FF10', rows = {{k = 'ab'}, {k = 'cd'}}}
        local bytes = assert(bin.encode('every', value))
        local back, code = bin.decode('every', bytes .. 'trailing bytes are ignored')
        assert(code == 0, code)
        assert(yop.lua.utility.is_equal(value, back), yop.lua.utility.dump(back)))");
}

// le32 builds four little-endian bytes; for example, 1048577 (0x100001) becomes 01 00 10 00.
// 'sized' keeps its 4-byte size prefix with max_size 4, and 'short' sets defaults on b and c for
// records cut short.
TEST_F(YopBinaryTest, DecodingLimitsAndShortRecords) {
    Expect(R"(
        list_name = one({type = 'list', name = 'l', item = {type = 'uint8', name = 'i'}})
        limited = one({type = 'list', name = 'l', item = {type = 'uint8', name = 'i'},
                       opt = {max_size = 2}})
        text_name = one({type = 'string', name = 's'})
        rows = one({type = 'list', name = 'l', item = {type = 'struct', name = 'r',
          opt = {no_struct_size = true}, member = {{type = 'uint32', name = 'a'}}}})
        empties = one({type = 'list', name = 'l', item = {type = 'struct', name = 'r',
          opt = {no_struct_size = true}, member = {}}})
        local sixteen = {}
        for i = 1, 16 do
          sixteen[i] = {type = 'struct', name = 'e' .. i, opt = {no_struct_size = true}, member = {}}
        end
        nested = one({type = 'list', name = 'l', item = {type = 'struct', name = 'r',
          opt = {no_struct_size = true}, member = sixteen}})
        sized = bin.register('sized', {type = 'struct', name = 'top', opt = {max_size = 4},
                                       member = {{type = 'uint8', name = 'a'}}})
        short = bin.register('short', {type = 'struct', name = 'top', opt = {no_struct_size = true},
          member = {{type = 'uint16', name = 'a'}, {type = 'uint32', name = 'b', default = 77},
                    {type = 'sint8', name = 'c', default = -5}}})
        function le32(n) return string.char(n % 256, math.floor(n / 256) % 256,
                                            math.floor(n / 65536) % 256, math.floor(n / 16777216)) end)");
    // A count or size above the limit fails even when no bytes follow it: 1048577 items, 4194305
    // string bytes, 3 items against max_size 2, or a struct size of 5 against 4. At 1048576 items
    // the count passes, so the missing bytes fail instead. In 'short', '\1\0\2' gives a = 1 from
    // 01 00, leaving a single byte for the four-byte b.
    ExpectCases({
        {"bin.decode(list_name, le32(1048577))", "nil,27000856"},
        {"#bin.decode(list_name, le32(3) .. 'abc').l", "3"},
        {"bin.decode(limited, le32(3) .. 'abc')", "nil,27000856"},
        {"bin.decode(limited, 'ab')", "nil,27000852"},
        // A count is believed no further than the bytes that are left.
        {"bin.decode(list_name, le32(1048576))", "nil,27000852"},
        {"bin.decode(list_name, le32(3) .. 'ab')", "nil,27000852"},
        {"bin.decode(rows, le32(1048576))", "nil,27000852"},
        {"#bin.decode(empties, le32(3)).l", "3"},
        // Items that take no bytes: the values made are bounded by the input's size.
        {"#bin.decode(empties, le32(65000)).l", "65000"},
        {"bin.decode(empties, le32(70000))", "nil,27000856"},
        {"bin.decode(empties, le32(1048576))", "nil,27000856"},
        {"bin.decode(nested, le32(1048576))", "nil,27000856"},
        {"#bin.decode(nested, le32(3000)).l", "3000"},
        {"#bin.decode(list_name, le32(300000) .. string.rep('x', 300000)).l", "300000"},
        {"bin.decode(text_name, le32(4194305))", "nil,27000854"},
        {"bin.decode(text_name, le32(5) .. 'abc')", "nil,27000851"},
        {"bin.decode(text_name, 'ab')", "nil,27000851"},
        {"bin.decode('sized', le32(5) .. 'x')", "nil,27000855"},
        {"bin.decode('sized', 'x')", "nil,27000853"},
        // The record stops inside b: b and c take their defaults.
        {"bin.decode('short', '\\1\\0\\2')['a']", "1"},
        {"bin.decode('short', '\\1\\0\\2')['b'], bin.decode('short', '\\1\\0\\2')['c']", "77,-5"},
        {"bin.decode('short', 5)", "nil,27000001"},
        {"bin.decode('short')", "nil,27000002"},
    });
}

// Schema and value tables are read raw: a raising __index neither escapes the module nor
// changes what it reads.
TEST_F(YopBinaryTest, MetatablesAreNotConsulted) {
    // The raising metatables sit on both the schema tables and the value table. If any lookup went
    // through __index, pcall would return false. The expected bytes are the struct size 1 (01 00
    // 00 00) and then a's default 7, which is taken from the raw member table.
    Expect(R"(
        local raising = {__index = function() error('consulted') end}
        local schema = setmetatable({type = 'struct', name = 'top', member = {
          setmetatable({type = 'uint8', name = 'a', default = 7}, raising)}}, raising)
        local ok, code = pcall(bin.register, 'raw.schema', schema)
        assert(ok and code == 0, tostring(code))
        local ok, bytes = pcall(bin.encode, 'raw.schema', setmetatable({}, raising))
        assert(ok and bytes == '\1\0\0\0\7', tostring(bytes)))");
}

}  // namespace
