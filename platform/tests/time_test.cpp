/*
 * Checks the Win32 time layer against fixed calendar points and against the host's clocks.
 * FILETIME and SYSTEMTIME are converted both ways from a table of tick counts. _gmtime64 is
 * checked against Unix seconds, and the system, tick and performance clocks against the C library.
 * Local-time conversion runs under a forced TZ. The helpers split a 64-bit count of 100 ns ticks
 * into the two 32-bit FILETIME halves and join them back, so each case can be written as one
 * number. The last test changes the process-wide TZ and restores it before returning.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "platform/win32.h"

namespace {
// The low 32 bits go to dwLowDateTime and the high 32 to dwHighDateTime. For example, 0x100000000
// gives low 0 and high 1.
FILETIME Ticks(unsigned long long ticks) {
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}
unsigned long long Ticks(const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}
}  // namespace

// Ticks count from 1601-01-01, so 0 must decode to that day, day of week 1 (Sunday being 0).
// 116444736000000000 decodes to 1970-01-01, day of week 4. The last case is the largest signed
// 64-bit count rounded down to whole milliseconds, just under the 0x8000000000000000 that must
// fail below.
TEST(Time, FileTimeAndSystemTimeConvert) {
    struct Case {
        unsigned long long ticks;
        SYSTEMTIME time;  // year, month, day of week, day, hour, minute, second, ms
    } cases[] = {
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
        {116444736000000000ULL, {1970, 1, 4, 1, 0, 0, 0, 0}},
        // 2000-02-29 23:59:59.999, a leap day in a century year
        {125963423999990000ULL, {2000, 2, 2, 29, 23, 59, 59, 999}},
        {0x7FFFFFFFFFFFFFFFULL - 0x7FFFFFFFFFFFFFFFULL % 10000ULL,
         {30828, 9, 4, 14, 2, 48, 5, 477}},
    };
    for (const auto& c : cases) {
        SYSTEMTIME st{};
        const FILETIME ft = Ticks(c.ticks);
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << c.ticks;
        EXPECT_EQ(st.wYear, c.time.wYear) << c.ticks;
        EXPECT_EQ(st.wMonth, c.time.wMonth) << c.ticks;
        EXPECT_EQ(st.wDayOfWeek, c.time.wDayOfWeek) << c.ticks;
        EXPECT_EQ(st.wDay, c.time.wDay) << c.ticks;
        EXPECT_EQ(st.wHour, c.time.wHour) << c.ticks;
        EXPECT_EQ(st.wMinute, c.time.wMinute) << c.ticks;
        EXPECT_EQ(st.wSecond, c.time.wSecond) << c.ticks;
        EXPECT_EQ(st.wMilliseconds, c.time.wMilliseconds) << c.ticks;
        // The round trip back to ticks is checked only up to year 30827, so the top case is
        // decoded but never encoded.
        if (c.time.wYear <= 30827) {
            FILETIME back{};
            ASSERT_TRUE(SystemTimeToFileTime(&st, &back)) << c.ticks;
            EXPECT_EQ(Ticks(back), c.ticks);
        }
    }
    // A count with the top bit set must be refused with ERROR_INVALID_PARAMETER rather than
    // decoded.
    const FILETIME tooLarge = Ticks(0x8000000000000000ULL);
    SYSTEMTIME st{};
    EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Each entry breaks exactly one field rule while its other fields stay in range, so a failure
    // points at that rule.
    const SYSTEMTIME invalid[] = {
        {2001, 2, 0, 29, 0, 0, 0, 0},   // not a leap year
        {1600, 12, 0, 31, 0, 0, 0, 0},  // before 1601
        {2000, 13, 0, 1, 0, 0, 0, 0},   // month
        {2000, 1, 0, 1, 24, 0, 0, 0},   // hour
        {2000, 1, 0, 1, 0, 0, 0, 1000}  // milliseconds
    };
    for (const auto& t : invalid) {
        FILETIME ft{};
        EXPECT_FALSE(SystemTimeToFileTime(&t, &ft)) << t.wYear << "-" << t.wMonth << "-" << t.wDay;
    }
}

// 32535215999 is the last second of the year 3000 and must still decode. One second later, any
// negative count and a null pointer must all give null. Weekdays count from Sunday as 0, so the
// epoch gives 4.
TEST(Time, GmTime64GivesUtcFields) {
    const struct {
        __time64_t seconds;
        int year, month, day, hour, minute, second, weekday;
    } cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4},
        {951825661, 2000, 2, 29, 12, 1, 1, 2},
        {32535215999, 3000, 12, 31, 23, 59, 59, 3},
    };
    for (const auto& c : cases) {
        const struct tm* fields = _gmtime64(&c.seconds);
        ASSERT_NE(fields, nullptr) << c.seconds;
        EXPECT_EQ(fields->tm_year + 1900, c.year);
        EXPECT_EQ(fields->tm_mon + 1, c.month);
        EXPECT_EQ(fields->tm_mday, c.day);
        EXPECT_EQ(fields->tm_hour, c.hour);
        EXPECT_EQ(fields->tm_min, c.minute);
        EXPECT_EQ(fields->tm_sec, c.second);
        EXPECT_EQ(fields->tm_wday, c.weekday);
    }
    for (const __time64_t bad :
         {static_cast<__time64_t>(-1), static_cast<__time64_t>(32535216000)}) {
        EXPECT_EQ(_gmtime64(&bad), nullptr);
    }
    EXPECT_EQ(_gmtime64(nullptr), nullptr);
}

TEST(Time, ClocksAgreeWithTheHost) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const long long unixNow = static_cast<long long>(time(nullptr));
    // Whole seconds since 1601 minus 11644473600, the seconds from 1601 to 1970, give Unix time.
    // The two clocks are read at slightly different moments, so up to 2 s of difference is
    // allowed.
    const long long fromFileTime = static_cast<long long>(Ticks(now) / 10000000ULL) - 11644473600LL;
    EXPECT_LE(std::llabs(fromFileTime - unixNow), 2);

    SYSTEMTIME utc{};
    GetSystemTime(&utc);
    tm expected{};
    const time_t t = time(nullptr);
    gmtime_r(&t, &expected);
    EXPECT_EQ(utc.wYear, expected.tm_year + 1900);
    // Only year and weekday are compared, since hours or seconds could change between the two
    // reads.
    EXPECT_EQ(utc.wDayOfWeek, expected.tm_wday);

    // The 32-bit count is the 64-bit one cut to its low part.
    const DWORD tick = GetTickCount();
    const ULONGLONG before = GetTickCount64();
    // Unsigned subtraction: the low 32 bits of the 64-bit count, read just after, may be ahead of
    // the 32-bit count by at most 100 ms.
    EXPECT_LE(static_cast<DWORD>(before) - tick, 100u);
    LARGE_INTEGER frequency;
    LARGE_INTEGER first;
    LARGE_INTEGER second;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    ASSERT_TRUE(QueryPerformanceCounter(&first));
    Sleep(20);
    ASSERT_TRUE(QueryPerformanceCounter(&second));
    // Counter ticks times 1000 divided by ticks per second gives elapsed milliseconds, which must
    // cover the 20 ms sleep. The tick count is held to at least 19.
    EXPECT_GE((second.QuadPart - first.QuadPart) * 1000 / frequency.QuadPart, 20);
    EXPECT_GE(GetTickCount64() - before, 19u);

    const FILETIME a = Ticks(5);
    const FILETIME b = Ticks(0x100000000ULL);
    // b has the larger high half but the smaller low half (0 against 5), so these results show the
    // comparison uses the whole 64-bit value.
    EXPECT_EQ(CompareFileTime(&a, &b), -1);
    EXPECT_EQ(CompareFileTime(&b, &a), 1);
    EXPECT_EQ(CompareFileTime(&a, &a), 0);
}

TEST(Time, LocalTimeUsesTheZoneOffset) {
    const char* saved = std::getenv("TZ");
    // The value is copied because the pointer getenv returns may not stay valid once setenv
    // changes the environment.
    const std::string previous = saved != nullptr ? saved : "";
    setenv("TZ", "UTC-05:30", 1);  // 5 h 30 min east of UTC, no daylight time
    tzset();
    const FILETIME utc = Ticks(116444736000000000ULL);
    FILETIME local{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    // 330 minutes times 60 s times 10,000,000 ticks a second is the expected shift to local time.
    EXPECT_EQ(Ticks(local) - Ticks(utc), 330ULL * 60 * 10000000ULL);
    FILETIME back{};
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    EXPECT_EQ(Ticks(back), Ticks(utc));
    TIME_ZONE_INFORMATION zone{};
    EXPECT_EQ(GetTimeZoneInformation(&zone), static_cast<DWORD>(TIME_ZONE_ID_UNKNOWN));
    // Bias is UTC minus local in minutes, so a zone ahead of UTC gives -330. With no daylight rule
    // the zone id is TIME_ZONE_ID_UNKNOWN.
    EXPECT_EQ(zone.Bias, -330);

    SYSTEMTIME st{};
    SYSTEMTIME utcNow{};
    GetLocalTime(&st);
    GetSystemTime(&utcNow);
    const int minutes = (st.wHour * 60 + st.wMinute) - (utcNow.wHour * 60 + utcNow.wMinute);
    // The clocks are read one after the other, so the minute may turn between them (331). The
    // local and UTC days may also differ, which shifts the difference by 1440.
    EXPECT_TRUE(minutes == 330 || minutes == 330 - 1440 || minutes == 331 || minutes == 331 - 1440)
        << minutes;
    // TZ is put back, or removed if it was unset, and tzset rereads it so later tests see the host
    // zone again.
    if (saved != nullptr) {
        setenv("TZ", previous.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}
