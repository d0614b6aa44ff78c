/*
 * Tests that ExtractWithRegExp returns the text of the first brace group in the leftmost match. It
 * returns an empty string when the pattern fails to compile, does not match, or its first group
 * took no part. The cases cover lazy and greedy repeats, shorthand classes, anchors, alternation,
 * negation and back references. The last tests check that pathological or very deeply nested
 * patterns finish and give empty output.
 */
#include "detect/reg_exp.h"

#include <gtest/gtest.h>

namespace {

using vestibar::ExtractWithRegExp;

TEST(RegExpTest, FirstGroupOfLeftmostMatch) {
    struct Case {
        const wchar_t* value;
        const wchar_t* pattern;
        const wchar_t* expected;
    };
    // {T|the} gives T because the group tries T first at position 0. On it's 'quoted' here, {\q}
    // pairs the first two single quotes, giving 's '. In {x}|{b} the match runs through the second
    // group, leaving the first unset and the result empty.
    const Case cases[] = {
        {L"Foo Player 12.3.45 (x86)", L"{\\z\\.\\z\\.\\z}", L"12.3.45"},
        {L"1:57", L"{[0-9]?[0-9]}:{[0-9][0-9]}", L"1"},
        {L"version=7.1 build 9", L"=({[0-9.]+})", L"7.1"},
        {L"<abc><def>", L"{<.*?>}", L"<abc>"},
        {L"<abc><def>", L"{<.*>}", L"<abc><def>"},
        {L"path \"C:\\a b\\x.exe\" /S", L"{\\q}", L"\"C:\\a b\\x.exe\""},
        {L"it's 'quoted' here", L"{\\q}", L"'s '"},
        {L"ab12cd", L"{\\w}", L"ab"},
        {L"  \t x", L"\\b+{\\c}", L"x"},
        {L"fF09z", L"{\\h+}", L"fF09"},
        {L"x1y", L"{\\a\\d\\a}", L"x1y"},
        {L"line\r\nnext", L"\\n{\\w}", L"next"},
        {L"abab", L"^{ab}$", L""},
        {L"ab", L"^{ab}$", L"ab"},
        {L"xab", L"^{ab}", L""},
        {L"The the", L"{T|the}", L"T"},
        {L"1,23,456;", L"{(\\d+,)*\\d+}", L"1,23,456"},
        {L"ab ac", L"{a!b.}", L"ac"},
        {L"<b>x</b>", L"<{.*?}>.*?</\\0>", L"b"},
        {L"a+b", L"{a\\+b}", L"a+b"},
        {L"a]b", L"{[\\]]}", L"]"},
        {L"-x", L"{[-x]+}", L"-x"},
        {L"abc", L"{x}|{b}", L""},  // the first group did not take part
        {L"abc", L"abc", L""},      // no group
        {L"abc", L"{z}", L""},      // no match
        {L"", L"{a*}", L""},
        {L"ABC", L"{abc}", L""},  // case-sensitive
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExtractWithRegExp(c.value, c.pattern), c.expected)
            << c.value << L" ~ " << c.pattern;
    }
}

TEST(RegExpTest, PatternsThatDoNotCompileGiveEmpty) {
    for (const wchar_t* pattern : {L"{abc", L"abc}", L"(a", L"a)", L"[abc", L"*a", L"a**", L"+",
                                   L"?", L"a|*", L"[z-a]", L"\\", L"!", L"{}}", L""}) {
        EXPECT_EQ(ExtractWithRegExp(L"abc", pattern), L"") << pattern;
    }
}

// Each subject is 1000 a's with no b, c or x, so every one of these patterns must fail to match.
TEST(RegExpTest, HostilePatternsEndQuickly) {
    const std::wstring value(1000, L'a');
    // Nested repeats and empty loops would run forever or for ages in a naive matcher.
    for (const wchar_t* pattern : {L"{(a*)*b}", L"{(a|a)*b}", L"{((a+)+)+b}", L"{(a?)*}$b",
                                   L"{(()*)*}", L"{(!b)*}c", L"{(.*)*(.*)*(.*)*x}"}) {
        EXPECT_EQ(ExtractWithRegExp(value, pattern), L"") << pattern;
    }
    // Deep nesting is refused rather than recursed into.
    std::wstring deep(100000, L'(');
    deep += L"{a}";
    deep += std::wstring(100000, L')');
    EXPECT_EQ(ExtractWithRegExp(L"a", deep), L"");
    std::wstring negations(100000, L'!');
    negations += L"{a}";
    EXPECT_EQ(ExtractWithRegExp(L"a", negations), L"");
}

// Empty iterations still count: (a*)* spans all of aab, and (a*)+ matches b through one empty pass
// of a*.
TEST(RegExpTest, EmptyIterationsStillMatch) {
    EXPECT_EQ(ExtractWithRegExp(L"aab", L"{(a*)*b}"), L"aab");
    EXPECT_EQ(ExtractWithRegExp(L"xyz", L"{(a?)*}"), L"");
    EXPECT_EQ(ExtractWithRegExp(L"b", L"{(a*)+b}"), L"b");
}

}  // namespace
