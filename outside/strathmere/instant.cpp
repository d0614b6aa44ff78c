/*
 * Turns time texts into seconds since 1970 UTC and back, and decides whether two time texts name
 * the same moment. ReadInstant reads an all-digit text as an FTP MDTM stamp or as plain seconds,
 * and hands anything else to ReadHttpDate. ReadHttpDate splits the lower-cased text into words and
 * matches the three HTTP date forms. Both paths end in Instant, which checks field ranges and
 * counts days with DaysFromCivil. HttpDate runs the inverse day-to-date steps to print an
 * IMF-fixdate. CompareTimes parses both texts, uses Fraction to tell apart MDTM stamps that differ
 * below the second, and falls back to exact text equality when either text cannot be read.
 */
#include "instant.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <vector>

namespace strathmere {
namespace {

// Lower-case because input is lowered before matching. Index plus one gives the month number, so
// "nov" yields 11.
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
// The weekday lists only let a leading weekday be skipped; that weekday is never checked against
// the date.
constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool AllDigits(std::string_view text) {
    if (text.empty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The caller must pass digits only, and an empty text gives 0. There is no overflow check, but no
// caller passes more than 14 digits.
std::int64_t Number(std::string_view digits) {
    std::int64_t value = 0;
    for (const char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

bool IsLeap(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Month must be 1 to 12. Instant tests the month before calling this, and the short-circuit `||`
// keeps a bad month from indexing kLength.
int DaysIn(std::int64_t year, int month) {
    static constexpr int kLength[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kLength[month - 1];
}

// Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
    // Counts years from March so that a leap day falls at the end of the counted year; the era
    // division floors for negative years. Trace of 1970-01-01: year 1969, era 4, of_era 369,
    // of_year 306, of_cycle 135080, and 4*146097 + 135080 - 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t of_era = year - era * 400;
    const std::int64_t of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t of_cycle = of_era * 365 + of_era / 4 - of_era / 100 + of_year;
    return era * 146097 + of_cycle - 719468;
}

std::optional<std::int64_t> Instant(std::int64_t year, int month, int day, int hour, int minute,
                                    int second) {
    // Seconds up to 60 admit a leap second, which lands on the first second of the next minute.
    // Negative clock fields cannot arrive because they are read from digits.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysIn(year, month) || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// "hh:mm:ss"
bool ReadClock(std::string_view text, int& hour, int& minute, int& second) {
    if (text.size() != 8 || text[2] != ':' || text[5] != ':' || !AllDigits(text.substr(0, 2)) ||
        !AllDigits(text.substr(3, 2)) || !AllDigits(text.substr(6, 2)))
        return false;
    hour = static_cast<int>(Number(text.substr(0, 2)));
    minute = static_cast<int>(Number(text.substr(3, 2)));
    second = static_cast<int>(Number(text.substr(6, 2)));
    return true;
}

template <std::size_t N>
int IndexOf(const std::array<std::string_view, N>& names, std::string_view word) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == word)
            return static_cast<int>(i);
    }
    return -1;
}

// The three HTTP date forms, read by their parts: a weekday, a day, a month's name, a year, a
// clock and the zone (GMT; asctime tells none) in the order each form sets them.
std::optional<std::int64_t> ReadHttpDate(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    const std::string lower = Lower(text);
    // Blank, tab, comma and hyphen all separate words, and runs of them make no empty words. So
    // asctime's "Nov  6" yields two words and "06-Nov-94" yields three.
    for (const char c : lower) {
        if (c == ' ' || c == '\t' || c == ',' || c == '-') {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    std::size_t at = 0;
    if (at < words.size() && (IndexOf(kDays, words[at]) >= 0 || IndexOf(kLongDays, words[at]) >= 0))
        ++at;
    const std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(at),
                                        words.end());
    int month = 0, hour = 0, minute = 0, second = 0;
    std::string day, year;
    // The fixdate and RFC 850 forms need a day of at most two digits, a four- or two-digit year
    // and a gmt or utc zone. Words sun, 06, nov, 1994, 08:49:37, gmt leave five in rest after the
    // weekday is skipped.
    if (rest.size() == 5 && AllDigits(rest[0]) && rest[0].size() <= 2 &&
        IndexOf(kMonths, rest[1]) >= 0 && AllDigits(rest[2]) &&
        (rest[2].size() == 4 || rest[2].size() == 2) && ReadClock(rest[3], hour, minute, second) &&
        (rest[4] == "gmt" || rest[4] == "utc")) {
        // IMF-fixdate "06 Nov 1994 08:49:37 GMT", RFC 850 "06-Nov-94 08:49:37 GMT"
        day = rest[0];
        month = IndexOf(kMonths, rest[1]) + 1;
        year = rest[2];
    } else if (rest.size() == 4 && IndexOf(kMonths, rest[0]) >= 0 && AllDigits(rest[1]) &&
               rest[1].size() <= 2 && ReadClock(rest[2], hour, minute, second) &&
               AllDigits(rest[3]) && rest[3].size() == 4) {
        // asctime "Nov  6 08:49:37 1994"
        month = IndexOf(kMonths, rest[0]) + 1;
        day = rest[1];
        year = rest[3];
    } else {
        return std::nullopt;
    }
    // A two-digit year of 94 becomes 1994, and 05 becomes 2005.
    std::int64_t full_year = Number(year);
    // A two-digit year is of this century or, from 70 on, of the last (no file is older).
    if (year.size() == 2)
        full_year += full_year < 70 ? 2000 : 1900;
    return Instant(full_year, month, static_cast<int>(Number(day)), hour, minute, second);
}

// The text without the blanks and tabs around it.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The fraction of the second an MDTM time tells ("YYYYMMDDhhmmss.sss"), its trailing zeros
// dropped; none for another form.
std::optional<std::string> Fraction(std::string_view text) {
    // The dot must come right after exactly 14 digits. A fraction of ".500" gives "5", and ".000"
    // gives an empty string, which still counts as a fraction.
    text = Trimmed(text);
    const std::size_t dot = text.find('.');
    if (dot != 14 || !AllDigits(text.substr(0, dot)) || !AllDigits(text.substr(dot + 1)))
        return std::nullopt;
    std::string fraction(text.substr(dot + 1));
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    return fraction;
}

}  // namespace

// An all-digit text, optionally with an all-digit fraction, is read as digits only. Fourteen
// digits make an MDTM stamp whose fraction is left out of the value. At most 12 digits without a
// dot are plain seconds. Other digit texts, such as 13 digits or "12.5", give nothing without
// trying the HTTP forms.
std::optional<std::int64_t> ReadInstant(std::string_view text) {
    text = Trimmed(text);
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    if (AllDigits(whole) && (dot == std::string_view::npos || AllDigits(text.substr(dot + 1)))) {
        // MDTM "YYYYMMDDhhmmss[.sss]" (CompareTimes compares the fraction as well).
        if (whole.size() == 14) {
            return Instant(Number(whole.substr(0, 4)), static_cast<int>(Number(whole.substr(4, 2))),
                           static_cast<int>(Number(whole.substr(6, 2))),
                           static_cast<int>(Number(whole.substr(8, 2))),
                           static_cast<int>(Number(whole.substr(10, 2))),
                           static_cast<int>(Number(whole.substr(12, 2))));
        }
        // Seconds since 1970, as an FTP time is kept.
        if (dot == std::string_view::npos && whole.size() <= 12)
            return Number(whole);
        return std::nullopt;
    }
    return ReadHttpDate(text);
}

std::string HttpDate(std::int64_t instant) {
    // Floor division for times before 1970: an instant of -1 gives days -1 and seconds 86399.
    const std::int64_t days = (instant >= 0 ? instant : instant - 86399) / 86400;
    const std::int64_t seconds = instant - days * 86400;
    // Civil date from days since 1970-01-01.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t of_era = z - era * 146097;
    const std::int64_t year_of_era =
        (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    const std::int64_t of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t mp = (5 * of_year + 2) / 153;
    const int day = static_cast<int>(of_year - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    // The list starts at Thursday because day 0, 1970-01-01, was a Thursday; the double modulo
    // below keeps the index in 0 to 6 for negative day counts.
    static constexpr const char* kDayNames[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::int64_t weekday = ((days % 7) + 7) % 7;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02lld:%02lld:%02lld GMT",
                  kDayNames[weekday], day, kMonthNames[month - 1], static_cast<long long>(year),
                  static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

// Either text empty gives kUnknown. When both parse to equal seconds, fractions are compared only
// if both texts carry one. So ".5" against ".500" is the same, ".5" against ".25" is other, and a
// stamp with a fraction against one without is the same. Unreadable texts give kSame only when
// they are identical, and never kOther.
TimeMatch CompareTimes(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty())
        return TimeMatch::kUnknown;
    const std::optional<std::int64_t> first = ReadInstant(a);
    const std::optional<std::int64_t> second = ReadInstant(b);
    if (first && second) {
        if (*first != *second)
            return TimeMatch::kOther;
        // Two times told to a fraction of the second are the same only to that fraction.
        const std::optional<std::string> a_fraction = Fraction(a);
        const std::optional<std::string> b_fraction = Fraction(b);
        return a_fraction && b_fraction && *a_fraction != *b_fraction ? TimeMatch::kOther
                                                                      : TimeMatch::kSame;
    }
    return a == b ? TimeMatch::kSame : TimeMatch::kUnknown;
}

}  // namespace strathmere
