/*
 * Checks the text helpers with table-driven cases: transcoding between wide text, UTF-8 and GBK,
 * the transcode template, replace_all, number formatting and parsing, text_to_bool and
 * format_size. Most destinations start out holding text, so the tests also show what each call
 * does to output it did not create.
 */
#include "utility/text.h"

#include <gtest/gtest.h>

namespace zt = zu::text;

// Each call passes either a null pointer with a nonzero length or a real pointer with length zero,
// and both must clear a destination that held "old", so callers can reuse strings without clearing
// them first.
TEST(Transcoding, NullOrEmptyInputEmptiesTheDestination) {
    std::string narrow = "old";
    std::wstring wide = L"old";
    zt::utf16_to_utf8(nullptr, 5, narrow);
    EXPECT_EQ(narrow, "");
    zt::utf8_to_utf16("abc", 0, wide);
    EXPECT_EQ(wide, L"");
    narrow = "old";
    zt::utf16_to_gbk(L"x", 0, narrow);
    EXPECT_EQ(narrow, "");
    wide = L"old";
    zt::gbk_to_utf16(nullptr, 3, wide);
    EXPECT_EQ(wide, L"");
    narrow = "old";
    zt::gbk_to_utf8(nullptr, 1, narrow);
    EXPECT_EQ(narrow, "");
}

// Each case is converted both ways and must come back unchanged. The embedded zero shows that the
// length, not a terminator, decides how much is read, and the 200-unit case makes the UTF-8 output
// four bytes per input unit.
TEST(Transcoding, RoundTripsAndLengthsBoundTheInput) {
    struct Case {
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        {L"plain", "plain"},
        {L"\x4e2d\x6587", "\xe4\xb8\xad\xe6\x96\x87"},
        {L"\x1F600", "\xf0\x9f\x98\x80"},  // outside the basic plane: four bytes
        {std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
        {std::wstring(200, L'\x1F600'),
         [] {
             std::string s;
             for (int i = 0; i < 200; ++i)
                 s += "\xf0\x9f\x98\x80";
             return s;
         }()},
    };
    for (const auto& c : cases) {
        std::string utf8;
        zt::utf16_to_utf8(c.wide.data(), c.wide.size(), utf8);
        EXPECT_EQ(utf8, c.utf8);
        std::wstring wide;
        zt::utf8_to_utf16(c.utf8.data(), c.utf8.size(), wide);
        EXPECT_EQ(wide, c.wide);
    }
    // Only three of the six units are passed, so the result stops at "abc".
    std::string part;
    zt::utf16_to_utf8(L"abcdef", 3, part);
    EXPECT_EQ(part, "abc");
}

// Per the expected text, each invalid run yields one replacement character and the valid letters
// around it survive.
TEST(Transcoding, InvalidUtf8BecomesReplacementCharacters) {
    std::wstring wide;
    const std::string bad =
        "a\xff"
        "b\xe4\xb8";
    zt::utf8_to_utf16(bad.data(), bad.size(), wide);
    EXPECT_EQ(wide,
              L"a\xfffd"
              L"b\xfffd");
}

// GBK is converted straight to and from wide text, and also through the UTF-8 pair, which must
// give the same bytes as the direct route.
TEST(Transcoding, GbkBothWays) {
    const std::string gbk = "\xd6\xd0\xce\xc4";  // two Chinese characters in GBK
    std::wstring wide;
    zt::gbk_to_utf16(gbk.data(), gbk.size(), wide);
    EXPECT_EQ(wide, L"\x4e2d\x6587");
    std::string back;
    zt::utf16_to_gbk(wide.data(), wide.size(), back);
    EXPECT_EQ(back, gbk);
    std::string utf8;
    zt::gbk_to_utf8(gbk.data(), gbk.size(), utf8);
    EXPECT_EQ(utf8, "\xe4\xb8\xad\xe6\x96\x87");
    std::string gbk2;
    zt::utf8_to_gbk(utf8.data(), utf8.size(), gbk2);
    EXPECT_EQ(gbk2, gbk);
}

// With the same encoding on both sides, transcode copies the bytes as they are, even invalid ones
// and an embedded zero; a different target encoding converts them.
TEST(Transcoding, SameEncodingPairCopiesBytesUnchanged) {
    const std::string invalid("\xff\xfe\x00z", 4);
    std::string out;
    zt::transcode<zt::utf8, zt::utf8>(invalid.data(), 4, out);
    EXPECT_EQ(out, std::string(invalid.data(), 4));
    std::wstring wout;
    zt::transcode<zt::utf8, zt::utf16>("hi", 2, wout);
    EXPECT_EQ(wout, L"hi");
}

// replace_all scans left to right without overlap, so "aaa" with "aa" gives "ba". ignore_case lets
// "%2b" match "%2B". An empty search returns the text unchanged, and a null argument gives an
// empty string.
TEST(ReplaceAll, Cases) {
    struct Case {
        const char* text;
        const char* search;
        const char* replacement;
        bool ignore_case;
        std::string expected;
    } cases[] = {
        {"aaa", "aa", "b", false, "ba"},
        {"a%2Bb%2bc", "%2B", "+", true, "a+b+c"},
        {"a%2Bb%2bc", "%2B", "+", false, "a+b%2bc"},
        {"abc", "", "x", false, "abc"},
        {nullptr, "a", "b", false, ""},
        {"abc", nullptr, "b", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zt::replace_all(c.text, c.search, c.replacement, c.ignore_case), c.expected);
    }
    EXPECT_EQ(zt::replace_all(L"XyXy", L"x", L"z", true), L"zyzy");
}

// Floats and doubles print with six decimals. Parsing reads a leading number, ignores what follows
// it, and yields 0 when there is no number.
TEST(NumberText, FormatsAndParses) {
    EXPECT_EQ(zt::long_to_wstring(-42), L"-42");
    EXPECT_EQ(zt::ulong_to_string(4294967295u), "4294967295");
    EXPECT_EQ(zt::longlong_to_string(-9223372036854775807LL - 1), "-9223372036854775808");
    EXPECT_EQ(zt::ulonglong_to_wstring(18446744073709551615ULL), L"18446744073709551615");
    EXPECT_EQ(zt::double_to_string(1.5), "1.500000");
    EXPECT_EQ(zt::float_to_wstring(2.25f), L"2.250000");
    EXPECT_DOUBLE_EQ(zt::string_to_double("3.75xyz"), 3.75);
    EXPECT_DOUBLE_EQ(zt::wstring_to_double(L"nothing"), 0.0);
    EXPECT_FLOAT_EQ(zt::wstring_to_float(L"-0.5"), -0.5f);

    struct BoolCase {
        const wchar_t* text;
        bool expected;
    } bools[] = {{L"TRUE", true}, {L"true", true}, {L"1", true},     {L"yes", false},
                 {L"01", false},  {L"", false},    {L"truee", false}};
    for (const auto& c : bools) {
        EXPECT_EQ(zt::text_to_bool(c.text), c.expected) << c.text;
    }
}

// A unit is used only when the size is above its bound, so exactly 1024 stays "1024B" and exactly
// 1048576 prints "1024.00KB".
TEST(NumberText, SizeText) {
    struct Case {
        double bytes;
        const char* expected;
    } cases[] = {
        {0, "0B"},
        {1024, "1024B"},
        {1025, "1.00KB"},
        {1048576, "1024.00KB"},
        {1048576.0 * 1.5, "1.50MB"},
        {1073741824.0 * 3, "3.00GB"},
        {1099511627776.0 * 2, "2.00TB"},
        {-1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zt::format_size(c.bytes), c.expected) << c.bytes;
    }
}
