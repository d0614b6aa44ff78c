// A file's time as servers tell it, read to the instant it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace strathmere {

// The instant (seconds since 1970, UTC) a file's time names, in every form it is told or kept
// in: an HTTP date (IMF-fixdate, RFC 850 with a two-digit year, asctime; any case, spaces
// loose), an FTP MDTM time (YYYYMMDDhhmmss[.sss]) and the seconds an FTP time is kept as. None
// when the text names no instant: such a time is unknown.
std::optional<std::int64_t> ReadInstant(std::string_view text);

// An instant as an HTTP date is sent (IMF-fixdate).
std::string HttpDate(std::int64_t instant);

// How two times a file was told with compare: the same instant (to the fraction of a second
// when both tell one), another, or unknown (one is missing or names no instant). Two alike
// texts name the same time whatever they say.
enum class TimeMatch { kSame, kOther, kUnknown };
TimeMatch CompareTimes(std::string_view a, std::string_view b);

}  // namespace strathmere
