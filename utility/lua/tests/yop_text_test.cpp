// The text modules, run from Lua: GBK and UTF-8 validity, UTF-8 characters and conversions.
#include "support/yop_lua_fixture.h"

namespace {

class YopTextTest : public YopLuaTest {
  protected:
    void SetUp() override {
        YopLuaTest::SetUp();
        // Binds the three modules to short globals, replacing any utf8 global already in the
        // state, so the cases can call them by name.
        Expect("utf8 = yop.text.utf8 gbk = yop.text.gbk tc = yop.text.transcode");
    }
};

TEST_F(YopTextTest, Validity) {
    // For GBK, a pair starting with 129 accepts 64 and 127 as its second byte and refuses 255, 128
    // cannot start a pair, and a lead byte at the very end is refused. UTF-8 refuses a lone
    // continuation byte (128) and a cut sequence, yet accepts the five-byte forms led by 248 and
    // 254. Non-strings give false.
    ExpectCases({
        {"gbk.is_valid('\\65\\129\\64')", "true"},
        {"gbk.is_valid('a\\129')", "false"},
        {"gbk.is_valid('\\128\\64')", "false"},
        {"gbk.is_valid('\\129\\127'), gbk.is_valid('\\129\\255')", "true,false"},
        {"gbk.is_valid(''), gbk.is_valid('\\0\\255')", "true,true"},
        {"gbk.is_valid(5), gbk.is_valid()", "false,false"},
        // The last argument is the one checked.
        {"gbk.is_valid(5, 'a')", "true"},
        {"utf8.is_valid('\\195\\169'), utf8.is_valid('\\228\\184')", "true,false"},
        {"utf8.is_valid('\\128'), utf8.is_valid('\\0\\128')", "false,true"},
        {"utf8.is_valid('\\248\\128\\128\\128\\128')", "true"},
        {"utf8.is_valid('\\254\\128\\128\\128\\128'), utf8.is_valid('\\195a')", "true,false"},
    });
}

TEST_F(YopTextTest, Characters) {
    // get_char_count returns the count and 0 and takes exactly one string; a zero byte counts as a
    // character, so 'a\0b' gives 3. get_all_char returns one string per character, so 'a' plus a
    // two-byte character gives two entries.
    ExpectCases({
        {"utf8.get_char_count('\\195\\169')", "1,0"},
        {"utf8.get_char_count('a\\0b')", "3,0"},
        {"utf8.get_char_count('')", "0,0"},
        {"utf8.get_char_count('\\228\\184')", "nil,27000131"},
        {"utf8.get_char_count('\\128')", "nil,27000131"},
        {"utf8.get_char_count()", "nil,27000002"},
        {"utf8.get_char_count('a', 'b')", "nil,27000002"},
        {"utf8.get_char_count(12)", "nil,27000001"},
        {"utf8.get_all_char('a\\195\\169')[1], #utf8.get_all_char('a\\195\\169')", "\"a\",2"},
        {"utf8.get_all_char('a\\195\\169')[2] == '\\195\\169'", "true"},
        {"utf8.get_all_char('a\\228\\184')", "nil,27000131"},
        {"utf8.get_all_char({})", "nil,27000001"},
    });
}

TEST_F(YopTextTest, Conversions) {
    // UTF-16 here is low byte first with no terminator, so 'A' becomes 'A\0'. utf16_to_utf8 leaves
    // out a trailing odd byte ('x'). Unlike the other modules, a wrong argument gives a single nil
    // with no code.
    ExpectCases({
        {"tc.utf8_to_utf16('A') == 'A\\0'", "true"},
        {"tc.utf8_to_utf16('\\240\\159\\152\\128') == '\\61\\216\\0\\222'", "true"},
        {"tc.utf16_to_utf8('A\\0\\233\\0x') == 'A\\195\\169'", "true"},
        {"tc.utf16_to_utf8('\\61\\216\\0\\222') == '\\240\\159\\152\\128'", "true"},
        {"tc.utf8_to_gbk('\\228\\184\\173') == '\\214\\208'", "true"},
        {"tc.gbk_to_utf8('\\214\\208') == '\\228\\184\\173'", "true"},
        // Terminated results end at a zero byte.
        {"tc.gbk_to_utf8('a\\0b')", "\"a\""},
        {"tc.gbk_to_utf8('a', 'b')", "nil"},
        {"tc.utf8_to_utf16()", "nil"},
        {"tc.utf16_to_utf8(5)", "nil"},
    });
}

}  // namespace
