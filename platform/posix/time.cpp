// Clocks, sleeping and conversions between FILETIME, SYSTEMTIME and the host's clocks.
#include "platform/time.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "platform/posix/internal/windowing.h"
#include "platform/utf.h"

namespace {

// FILETIME counts 100-nanosecond ticks, so one second is ten million of them.
constexpr long long kTicksPerSecond = 10000000LL;
constexpr long long kTicksPerDay = 86400LL * kTicksPerSecond;
// Days from 1601-01-01, where FILETIME counts from, to 1970-01-01, where the host clocks count
// from.
constexpr long long kDays1601To1970 = 134774;
// Largest FILETIME accepted, which keeps tick counts within a signed 64-bit value.
constexpr unsigned long long kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

unsigned long long ToTicks(const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

FILETIME FromTicks(unsigned long long ticks) {
    // Splits a tick count into the low and high 32-bit halves of a FILETIME; ToTicks joins them
    // back.
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    // Years are shifted to start in March so the leap day falls last: 1970-01-01 becomes day 306
    // of year 1969, era 4 and year of era 369 give day of era 135080, and 4 * 146097 + 135080 -
    // 719468 is 0.
    y -= m <= 2 ? 1 : 0;
    // Eras of 400 years hold 146097 days; the negative branch makes the division round down for
    // years before 0.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Inverse of DaysFromCivil: adding 719468 counts from 0000-03-01, then the era, year of era,
// March-based day of year and month are peeled off in turn, and January and February are moved
// back into the following year.
void CivilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2 ? 1 : 0;
}

timespec Now(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts;
}

long long NowNs(clockid_t clock) {
    const timespec ts = Now(clock);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Seconds are moved from 1970 to 1601 before scaling; nanoseconds are truncated to whole ticks, so
// 999 ns add 9 ticks.
unsigned long long NowTicks() {
    const timespec ts = Now(CLOCK_REALTIME);
    return static_cast<unsigned long long>(
        (static_cast<long long>(ts.tv_sec) + kDays1601To1970 * 86400LL) * kTicksPerSecond +
        ts.tv_nsec / 100);
}

// The local time's current offset from UTC, in seconds east.
long long CurrentUtcOffset() {
    // tm_gmtoff is seconds east of UTC for the local time now, e.g. 7200 at UTC+2, so it changes
    // when daylight saving starts or ends.
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    return local.tm_gmtoff;
}

}  // namespace

extern "C" void WINAPI Sleep(DWORD dwMilliseconds) {
    // Zero only gives up the rest of the time slice.
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    // An infinite sleep never returns; pause is repeated because a handled signal ends each call.
    if (dwMilliseconds == INFINITE) {
        for (;;) {
            pause();
        }
    }
    // 1500 ms becomes 1 second and 500000000 ns.
    timespec remaining{static_cast<time_t>(dwMilliseconds / 1000),
                       static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    // nanosleep writes the time still left when a signal interrupts it, so the loop resumes with
    // the remainder instead of restarting; any other error ends the sleep.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

extern "C" ULONGLONG WINAPI GetTickCount64() {
    // CLOCK_BOOTTIME keeps counting while the system is suspended.
    const timespec ts = Now(CLOCK_BOOTTIME);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000ULL +
           static_cast<ULONGLONG>(ts.tv_nsec) / 1000000ULL;
}

extern "C" DWORD WINAPI GetTickCount() {
    // Keeps the low 32 bits, so the value wraps to 0 after 2^32 ms, about 49.7 days.
    return static_cast<DWORD>(GetTickCount64());
}

// GetTickCount's clock (the boot clock) read at the coarse clock's cost: a precise read costs
// more than the rest of a message post. The boot clock's lead over the monotonic one (the time
// spent suspended) is measured again once a second and only ever grows, so times never go back
// and a resume from suspend is caught up within a second.
DWORD platform::detail::CoarseTickCount() {
    // LLONG_MIN marks the lead as not yet measured; any real measurement is larger, so the first
    // one always replaces it.
    static std::atomic<long long> lead{LLONG_MIN};
    static std::atomic<long long> measuredAt{0};
    const long long now = NowNs(CLOCK_MONOTONIC_COARSE);
    long long current = lead.load(std::memory_order_relaxed);
    // Remeasures on first use, or once at least a second of coarse time has passed since the last
    // measurement.
    if (current == LLONG_MIN || now - measuredAt.load(std::memory_order_relaxed) >= 1000000000LL) {
        const long long boot = NowNs(CLOCK_BOOTTIME);
        const long long measured = boot - NowNs(CLOCK_MONOTONIC);
        // Only raises the lead: when another thread stored a larger value, compare_exchange_weak
        // refreshes current and the loop stops because measured is no longer larger.
        while (measured > current &&
               !lead.compare_exchange_weak(current, measured, std::memory_order_relaxed)) {
        }
        measuredAt.store(now, std::memory_order_relaxed);
        // Reads back the winner, which may be another thread's larger measurement.
        current = lead.load(std::memory_order_relaxed);
    }
    // E.g. a coarse time of 5000000000 ns plus a 2000000000 ns lead gives 7000 ms; the DWORD cast
    // wraps as GetTickCount does.
    return static_cast<DWORD>((now + current) / 1000000LL);
}

extern "C" BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    const timespec ts = Now(CLOCK_MONOTONIC);
    // Ticks of 100 ns on the monotonic clock, matching the fixed frequency of ten million per
    // second reported by QueryPerformanceFrequency.
    lpPerformanceCount->QuadPart =
        static_cast<LONGLONG>(ts.tv_sec) * kTicksPerSecond + ts.tv_nsec / 100;
    return TRUE;
}

extern "C" BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    lpFrequency->QuadPart = kTicksPerSecond;
    return TRUE;
}

extern "C" void WINAPI GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    *lpSystemTimeAsFileTime = FromTicks(NowTicks());
}

extern "C" void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    const FILETIME now = FromTicks(NowTicks());
    FileTimeToSystemTime(&now, lpSystemTime);
}

extern "C" void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    // The realtime clock is read once, so the milliseconds belong to the same second as the
    // broken-down fields.
    const timespec ts = Now(CLOCK_REALTIME);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    lpSystemTime->wYear = static_cast<WORD>(local.tm_year + 1900);
    lpSystemTime->wMonth = static_cast<WORD>(local.tm_mon + 1);
    lpSystemTime->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    lpSystemTime->wDay = static_cast<WORD>(local.tm_mday);
    lpSystemTime->wHour = static_cast<WORD>(local.tm_hour);
    lpSystemTime->wMinute = static_cast<WORD>(local.tm_min);
    // A leap second (tm_sec 60) is clamped to 59, as SYSTEMTIME has no 60th second.
    lpSystemTime->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
    lpSystemTime->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}

extern "C" BOOL WINAPI FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    if (lpFileTime == nullptr || lpSystemTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const unsigned long long ticks = ToTicks(*lpFileTime);
    // Tick counts above kMaxFileTime, i.e. with the top bit set, are rejected.
    if (ticks > kMaxFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto days = static_cast<long long>(ticks / kTicksPerDay);
    const unsigned long long inDay = ticks % kTicksPerDay;
    long long year = 0;
    unsigned month = 0;
    unsigned day = 0;
    // days counts from 1601, while CivilFromDays counts from 1970.
    CivilFromDays(days - kDays1601To1970, year, month, day);
    lpSystemTime->wYear = static_cast<WORD>(year);
    lpSystemTime->wMonth = static_cast<WORD>(month);
    lpSystemTime->wDay = static_cast<WORD>(day);
    lpSystemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    lpSystemTime->wHour = static_cast<WORD>(inDay / (3600ULL * kTicksPerSecond));
    lpSystemTime->wMinute = static_cast<WORD>(inDay / (60ULL * kTicksPerSecond) % 60);
    lpSystemTime->wSecond = static_cast<WORD>(inDay / kTicksPerSecond % 60);
    // 10000 ticks make a millisecond.
    lpSystemTime->wMilliseconds = static_cast<WORD>(inDay / 10000ULL % 1000);
    return TRUE;
}

extern "C" BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    if (lpSystemTime == nullptr || lpFileTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SYSTEMTIME& t = *lpSystemTime;
    static const unsigned kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap years: 2000 is one, 1900 is not.
    const bool leap = (t.wYear % 4 == 0 && t.wYear % 100 != 0) || t.wYear % 400 == 0;
    // Rejects years outside 1601 to 30827 and impossible fields: 1900-02-29 fails because 1900 is
    // not a leap year. wDayOfWeek is neither checked nor used.
    if (t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
        t.wDay > kDaysInMonth[t.wMonth - 1] + (t.wMonth == 2 && leap ? 1 : 0) || t.wHour > 23 ||
        t.wMinute > 59 || t.wSecond > 59 || t.wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const long long days = DaysFromCivil(t.wYear, t.wMonth, t.wDay) + kDays1601To1970;
    // 1601-01-01 00:00:00.000 gives days 0 and ticks 0; each millisecond adds 10000 ticks.
    const long long ticks = days * kTicksPerDay +
                            ((t.wHour * 60LL + t.wMinute) * 60LL + t.wSecond) * kTicksPerSecond +
                            t.wMilliseconds * 10000LL;
    *lpFileTime = FromTicks(static_cast<unsigned long long>(ticks));
    return TRUE;
}

// Both directions use the offset in force now, as Windows does.
extern "C" BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* lpFileTime,
                                               LPFILETIME lpLocalFileTime) {
    if (lpFileTime == nullptr || lpLocalFileTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // At UTC+1, 3600 s become 36000000000 ticks added; a result before 1601 is rejected.
    const long long local =
        static_cast<long long>(ToTicks(*lpFileTime)) + CurrentUtcOffset() * kTicksPerSecond;
    if (local < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpLocalFileTime = FromTicks(static_cast<unsigned long long>(local));
    return TRUE;
}

extern "C" BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime,
                                               LPFILETIME lpFileTime) {
    if (lpFileTime == nullptr || lpLocalFileTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The offset is subtracted: local time at UTC+1 is one hour ahead of UTC.
    const long long utc =
        static_cast<long long>(ToTicks(*lpLocalFileTime)) - CurrentUtcOffset() * kTicksPerSecond;
    if (utc < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpFileTime = FromTicks(static_cast<unsigned long long>(utc));
    return TRUE;
}

extern "C" LONG WINAPI CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
    // Compares the full 64-bit tick counts as unsigned values, giving -1, 0 or 1.
    const unsigned long long a = ToTicks(*lpFileTime1);
    const unsigned long long b = ToTicks(*lpFileTime2);
    return a < b ? -1 : a > b ? 1 : 0;
}

extern "C" DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION lpTimeZoneInformation) {
    if (lpTimeZoneInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return TIME_ZONE_ID_INVALID;
    }
    TIME_ZONE_INFORMATION& info = *lpTimeZoneInformation;
    // Fields never set below, such as the transition dates, stay zero.
    std::memset(&info, 0, sizeof info);
    // tzset refreshes tzname from the environment before the names are read.
    tzset();
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // The standard offset is that of a date outside daylight time this year or, failing that,
    // the current one.
    long standardOffset = local.tm_gmtoff;
    long daylightOffset = standardOffset;
    bool hasDaylight = false;
    // Probes the 15th of every month of this year, with tm_isdst = -1 letting mktime decide
    // whether daylight time applies; the last probe in daylight time sets the daylight offset and
    // the last one outside it the standard offset.
    for (int month = 0; month < 12; ++month) {
        tm probe = local;
        probe.tm_mon = month;
        probe.tm_mday = 15;
        probe.tm_isdst = -1;
        const time_t t = mktime(&probe);
        tm resolved{};
        localtime_r(&t, &resolved);
        if (resolved.tm_isdst > 0) {
            hasDaylight = true;
            daylightOffset = resolved.tm_gmtoff;
        } else {
            standardOffset = resolved.tm_gmtoff;
        }
    }
    // Biases are minutes west of UTC: a standard offset of 3600 s east gives Bias -60, and
    // daylight at 7200 s then gives DaylightBias -60.
    info.Bias = static_cast<LONG>(-standardOffset / 60);
    info.DaylightBias =
        hasDaylight ? static_cast<LONG>(-(daylightOffset - standardOffset) / 60) : 0;
    const std::wstring standardName = platform::Utf8ToWide(tzname[0] != nullptr ? tzname[0] : "");
    const std::wstring daylightName = platform::Utf8ToWide(tzname[1] != nullptr ? tzname[1] : "");
    // At most 31 characters are copied; the zeroed 32nd element left by memset ends the name.
    std::wcsncpy(info.StandardName, standardName.c_str(), 31);
    std::wcsncpy(info.DaylightName, daylightName.c_str(), 31);
    // With no month in daylight time the zone is reported as TIME_ZONE_ID_UNKNOWN.
    if (!hasDaylight) {
        return TIME_ZONE_ID_UNKNOWN;
    }
    // Otherwise the current local time decides between daylight and standard.
    return local.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}
