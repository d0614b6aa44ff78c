// Automation dates as system times.
#include <cmath>
#include <cstdint>

#include "platform/update_agent.h"

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

INT WINAPI VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME lpSystemTime) {
    // 1 January 100 and the end of 31 December 9999.
    if (lpSystemTime == nullptr || !std::isfinite(vtime) || vtime < -657434.0 ||
        vtime >= 2958466.0) {
        return FALSE;
    }
    // The whole part counts days; the fraction is the time of that day, also before 1899.
    const double whole = std::trunc(vtime);
    const double fraction = std::fabs(vtime - whole);
    std::int64_t days = static_cast<std::int64_t>(whole);
    std::int64_t seconds = std::llround(fraction * 86400.0);
    if (seconds >= 86400) {
        seconds -= 86400;
        days += vtime < 0 ? -1 : 1;
    }
    int year = 0;
    int month = 0;
    int day = 0;
    CivilFromDays(days - 25569, year, month, day);
    // 1970-01-01 was a Thursday (4).
    const std::int64_t weekday = ((days - 25569) % 7 + 7 + 4) % 7;
    lpSystemTime->wYear = static_cast<WORD>(year);
    lpSystemTime->wMonth = static_cast<WORD>(month);
    lpSystemTime->wDay = static_cast<WORD>(day);
    lpSystemTime->wDayOfWeek = static_cast<WORD>(weekday);
    lpSystemTime->wHour = static_cast<WORD>(seconds / 3600);
    lpSystemTime->wMinute = static_cast<WORD>(seconds / 60 % 60);
    lpSystemTime->wSecond = static_cast<WORD>(seconds % 60);
    lpSystemTime->wMilliseconds = 0;
    return TRUE;
}
