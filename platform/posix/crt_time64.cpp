// The C runtime's 64-bit calendar-time functions.
#include <cerrno>
#include <ctime>

#include "platform/time.h"

// Read from the precise clock: std::time may give the coarse clock's second, which can still be
// behind the time stamp of a file written a moment ago.
extern "C" __time64_t _time64(__time64_t* destination) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const auto now = static_cast<__time64_t>(ts.tv_sec);
    if (destination != nullptr) {
        *destination = now;
    }
    return now;
}

// Local calendar fields to seconds since 1970 UTC; fields are normalised in place. Times
// before 1970-01-01 00:00:00 UTC and after 3000-12-31 23:59:59 UTC give -1 (errno EINVAL) and
// leave the fields as they were, as MSVC's does.
extern "C" __time64_t _mktime64(struct tm* timeptr) {
    if (timeptr == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct tm fields = *timeptr;
    const std::time_t seconds = std::mktime(&fields);
    constexpr __time64_t kLast = 32535215999;  // 3000-12-31 23:59:59 UTC
    if (seconds < 0 || static_cast<__time64_t>(seconds) > kLast) {
        errno = EINVAL;
        return -1;
    }
    *timeptr = fields;
    return static_cast<__time64_t>(seconds);
}

extern "C" struct tm* _gmtime64(const __time64_t* sourceTime) {
    constexpr __time64_t kLast = 32535215999;  // 3000-12-31 23:59:59 UTC
    if (sourceTime == nullptr || *sourceTime < 0 || *sourceTime > kLast) {
        errno = EINVAL;
        return nullptr;
    }
    thread_local struct tm fields;
    const std::time_t seconds = static_cast<std::time_t>(*sourceTime);
    if (gmtime_r(&seconds, &fields) == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return &fields;
}
