// The zlib module, run from Lua and natively: round trips, refused input and the output cap.
#include <zlib.h>

#include <string>

#include "support/yop_lua_fixture.h"
#include "utility/lua/yop_errors.h"
#include "utility/lua/yop_zlib.h"

namespace {

class YopZlibTest : public YopLuaTest {
  protected:
    void SetUp() override {
        YopLuaTest::SetUp();
        Expect("zlib = yop.compress.zlib");
    }
    // The output cap is shared by the native calls and the Lua module, as the last check of
    // OutputPastTheCapIsRefused shows. It is reset after each test so one test's cap cannot reach
    // the next.
    void TearDown() override {
        yop::zlib::set_max_output(yop::zlib::kDefaultMaxOutput);
        YopLuaTest::TearDown();
    }
};

TEST_F(YopZlibTest, RoundTripsAndRefusals) {
    // Covers empty input, zero bytes inside the text and a million zeros; each must come back
    // equal with code 0.
    Expect(R"(
        for _, text in ipairs({'', '\0', 'a\0b\0', string.rep('velmora ', 1000),
                               string.rep('\0', 1000000)}) do
          local packed, code = zlib.compress(text)
          assert(code == 0 and type(packed) == 'string', code)
          local back, code = zlib.decompress(packed)
          assert(code == 0 and back == text, #text)
        end)");
    // Empty, foreign and truncated input (the last two bytes dropped) all fail with the same code.
    // The argument checks follow the other modules.
    ExpectCases({
        {"zlib.decompress('this is no zlib stream')", "nil,27000103"},
        {"zlib.decompress('')", "nil,27000103"},
        {"zlib.decompress(zlib.compress('abc'):sub(1, -3))", "nil,27000103"},
        {"zlib.compress()", "nil,27000002"},
        {"zlib.compress('a', 'b')", "nil,27000002"},
        {"zlib.decompress(5)", "nil,27000001"},
    });
}

TEST_F(YopZlibTest, OutputPastTheCapIsRefused) {
    // The default cap is 64 << 20 = 67,108,864 bytes; zeros is 67,108,865 bytes, which level 9
    // packs into a small stream.
    EXPECT_EQ(yop::zlib::max_output(), std::size_t{64} << 20);
    // A small stream of one byte past the default cap.
    const std::string zeros((std::size_t{64} << 20) + 1, '\0');
    // compressBound sizes a buffer for any input of that length. compress2 writes the real size
    // back into size, and the resize trims the buffer to it.
    uLongf size = compressBound(static_cast<uLong>(zeros.size()));
    std::string bomb(size, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(bomb.data()), &size,
                        reinterpret_cast<const Bytef*>(zeros.data()), zeros.size(), 9),
              Z_OK);
    bomb.resize(size);
    std::string out;
    // Decompression stops at the cap instead of producing the whole text, and out is left empty.
    EXPECT_EQ(yop::zlib::decompress(bomb.data(), bomb.size(), out), yop::error::zlib_decompress);
    EXPECT_TRUE(out.empty());

    // Exactly at a lowered cap the stream still fits; one byte under it does not.
    const std::string text(5000, 'x');
    std::string packed;
    ASSERT_EQ(yop::zlib::compress(text.data(), text.size(), packed), 0);
    // A cap of exactly 5000 against 5000 bytes succeeds; 4999 fails.
    yop::zlib::set_max_output(5000);
    EXPECT_EQ(yop::zlib::decompress(packed.data(), packed.size(), out), 0);
    EXPECT_EQ(out, text);
    yop::zlib::set_max_output(4999);
    EXPECT_EQ(yop::zlib::decompress(packed.data(), packed.size(), out),
              yop::error::zlib_decompress);
    // The extra parentheses keep only compress's first result, so decompress gets the packed text
    // alone. The Lua module obeys the 4999 cap set natively.
    EXPECT_EQ(Show("zlib.decompress((zlib.compress(string.rep('x', 5000))))"), "nil,27000103");
}

}  // namespace
