/*
 * Pins the comparison helpers with tables: CompareVersion's -1, 0 or 1, case-blind string equality
 * and containment, and MultiContain in ordered and unordered mode.
 */
#include "detect/compare.h"

#include <gtest/gtest.h>

namespace {

TEST(CompareVersionTest, Table) {
    struct Case {
        const wchar_t* left;
        const wchar_t* right;
        int expected;
    };
    // Parts compare as numbers, so 1.02 equals 1.2 and 10.0.1 beats 9.9.9. Unequal undotted sides,
    // and sides with different part counts, give -1 in either order, so swapping the sides does
    // not always flip the sign.
    const Case cases[] = {
        {L"", L"", 0},
        {L"", L"1", -1},
        {L"1", L"", 1},
        {L"10.0.1", L"9.9.9", 1},
        {L"9.9.9", L"10.0.1", -1},
        {L"1.02", L"1.2", 0},
        {L"5", L"5", 0},
        {L"5", L"6", -1},
        {L"6", L"5", -1},  // without a dot neither side has parts
        {L"5", L"5.0", -1},
        {L"5.0", L"5", -1},
        {L"1.2", L"1.2.0", -1},
        {L"1.2.0", L"1.2", -1},
        {L"1.2.3.4", L"1.2.3.4", 0},
        {L"1.2.3.5", L"1.2.3.4", 1},
        {L"1.a.3", L"1.0.3", 0},    // a part without digits reads as 0
        {L"1. 7b.0", L"1.7.0", 0},  // leading white space, digits up to the first other
        {L"1.-2", L"1.0", -1},      // sign
        {L"1.99999999999", L"1.2147483647", 0},  // saturates like the C runtime
        {L"2.", L"2.0", 0},                      // an empty part is 0
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompareVersion(c.left, c.right), c.expected) << c.left << L" vs " << c.right;
    }
}

// Only ASCII letters fold: É and é stay different, and a trailing space makes two strings unequal.
TEST(CompareStringTest, EqualityIgnoresOnlyLatinCase) {
    EXPECT_EQ(CompareStringEqual(L"Foo Player", L"fOO pLAYER"), 1);
    EXPECT_EQ(CompareStringEqual(L"Foo", L"Foo "), 0);
    EXPECT_EQ(CompareStringEqual(L"\u00C9diteur", L"\u00E9diteur"), 0);
    EXPECT_EQ(CompareStringEqual(L"", L""), 1);
}

// An empty needle is contained in anything, so NoContain with it gives 0; NoContain folds case
// too, so FOO counts as found in Foo.
TEST(CompareStringTest, Containment) {
    EXPECT_EQ(CompareStringContain(L"Foo Media Player 2", L"media player"), 1);
    EXPECT_EQ(CompareStringContain(L"Foo", L"Bar"), 0);
    EXPECT_EQ(CompareStringContain(L"Foo", L""), 1);
    EXPECT_EQ(CompareStringContain(L"", L""), 1);
    EXPECT_EQ(CompareStringContain(L"\u00C9", L"\u00E9"), 0);
    EXPECT_EQ(CompareStringNoContain(L"Foo", L""), 0);
    EXPECT_EQ(CompareStringNoContain(L"Foo", L"bar"), 1);
    EXPECT_EQ(CompareStringNoContain(L"Foo", L"FOO"), 0);
}

// Pieces split at '*' and empty pieces are skipped. Ordered mode looks for each piece after the
// end of the previous match, so "a*a" needs two a's; unordered mode looks for each piece from the
// start, so a single a satisfies both pieces.
TEST(MultiContainTest, OrderedAndUnordered) {
    struct Case {
        const wchar_t* value;
        const wchar_t* pattern;
        int ordered;
        int unordered;
    };
    const Case cases[] = {
        {L"abc def ghi", L"abc*ghi", 1, 1},
        {L"abc def ghi", L"ghi*abc", 0, 1},
        {L"abc def ghi", L"", 1, 1},
        {L"abc def ghi", L"***", 1, 1},
        {L"", L"*", 1, 1},
        {L"abc def ghi", L"**abc**def*", 1, 1},
        {L"abc def ghi", L"ABC", 0, 0},  // case-sensitive
        {L"abcabc", L"bca*abc", 0, 1},   // overlapping pieces only without order
        {L"aXa", L"a*a", 1, 1},
        {L"a", L"a*a", 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vestibar::MultiContain(c.value, c.pattern, true), c.ordered)
            << c.value << L" / " << c.pattern;
        EXPECT_EQ(vestibar::MultiContain(c.value, c.pattern, false), c.unordered)
            << c.value << L" / " << c.pattern;
    }
}

}  // namespace
