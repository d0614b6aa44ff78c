/*
 * Tests the version utilities on executables built on a scoped machine's drive C: reading the four
 * fixed version numbers, formatting them with a chosen separator, and comparing version texts in
 * two different ways.
 */
#include "utility/version_utility.h"

#include <gtest/gtest.h>

#include "platform/testing/pe_builder.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace vu = zu::win32::version_utility;

TEST(VersionUtility, ReadsFixedVersions) {
    platform::testing::ScopedMachine machine;
    platform::testing::PeVersionInfo info;
    info.fileVersion = "10.2.65535.7";
    platform::testing::BuildPeWithVersion(machine.DriveC() + "/app/setup.exe", info);
    // The second file is built without version information, so reading its version must give an
    // empty string.
    info.withVersion = false;
    platform::testing::BuildPeWithVersion(machine.DriveC() + "/app/plain.exe", info);

    std::uint16_t a, b, c, d;
    ASSERT_TRUE(vu::get_file_version_numbers(L"C:\\app\\setup.exe", a, b, c, d));
    EXPECT_EQ(a, 10);
    EXPECT_EQ(b, 2);
    // 65535 is the largest value a 16-bit part can hold, so this checks that no part is cut short.
    EXPECT_EQ(c, 65535);
    EXPECT_EQ(d, 7);
    EXPECT_EQ(vu::get_file_version(L"C:\\app\\setup.exe", L'.'), L"10.2.65535.7");
    EXPECT_EQ(vu::get_file_version(L"C:\\app\\setup.exe", L','), L"10,2,65535,7");
    EXPECT_EQ(vu::get_file_version(L"C:\\app\\plain.exe", L'.'), L"");
    EXPECT_EQ(vu::get_file_version(L"C:\\app\\missing.exe", L'.'), L"");
    // The last error is cleared first, so the check shows that the empty path set it and that it
    // is not left over from an earlier call.
    SetLastError(0);
    EXPECT_EQ(vu::get_file_version(L"", L'.'), L"");
    EXPECT_EQ(GetLastError(), 20100001u);
}

// compare_version needs four numeric parts in each text and compares them as numbers, so 1.10 is
// above 1.9. When a text can't be read it returns false, and result is then not checked.
TEST(VersionUtility, ComparesVersionTexts) {
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        bool ok;
        int result;
    } cases[] = {
        {L"1.2.3.4", L"1,2,3,4", true, 0},  // separators need not match
        {L"1.10.0.0", L"1.9.0.0", true, 1},
        {L"1.9.0.0", L"1.10.0.0", true, -1},
        {L"2.0.0.1", L"2.0.0.0", true, 1},
        {L"1.2.3", L"1.2.3.4", false, 0},  // three numbers: six fields read
        {L"x.1.2.3", L"1.2.3.4", false, 0},
    };
    for (const auto& c : cases) {
        int result = 99;
        EXPECT_EQ(vu::compare_version(c.a, c.b, result), c.ok) << c.a << L" " << c.b;
        if (c.ok) {
            EXPECT_EQ(result, c.result) << c.a << L" " << c.b;
        }
    }
    int result = 0;
    SetLastError(0);
    EXPECT_FALSE(vu::compare_version(L"", L"1.2.3.4", result));
    EXPECT_EQ(GetLastError(), 20100001u);
}

// compare_dotted_version returns -1, 0 or 1. An empty text sorts below any other, an empty part
// between dots counts like zero, and the table also covers texts with different part counts and
// numbers without dots.
TEST(VersionUtility, ComparesDottedVersionsByNumericParts) {
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        int expected;
    };
    const Case cases[] = {
        {L"1.10", L"1.9", 1},   {L"1.9", L"1.10", -1},  {L"2.0.1", L"2.0.0", 1},
        {L"1.2", L"1.2.0", -1}, {L"1.2.0", L"1.2", -1}, {L"10", L"9", -1},
        {L"", L"", 0},          {L"", L"1.0", -1},      {L"1.0", L"", 1},
        {L"1.0", L"1.0", 0},    {L"1..2", L"1.0.2", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vu::compare_dotted_version(c.a, c.b), c.expected)
            << platform::WideToUtf8(std::wstring(c.a) + L" vs " + c.b);
    }
}
