// Futex calls: sleeping on a 32-bit word until another thread, of this process or of any
// process that maps the same memory, moves it on and wakes the word.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

namespace platform::detail {

// A word to sleep on and the value it must still hold for the sleep to start. `shared` is
// true for a word in memory that other processes map.
struct FutexWord {
    const std::uint32_t* address;
    std::uint32_t expected;
    bool shared;
};

// Results of a sleep.
enum class FutexWake {
    Woken,        // woken, interrupted, or a word no longer held its expected value
    TimedOut,     // the deadline passed
    Unsupported,  // the kernel cannot wait on these words at once (too old, or too many words)
};

inline timespec FutexDeadline(std::chrono::steady_clock::time_point deadline) {
    // steady_clock is CLOCK_MONOTONIC, the clock an absolute futex deadline is measured on.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    return ts;
}

// Sleeps while `*word == expected`, until woken or until the deadline (time_point::max() for
// none).
inline FutexWake FutexWait(const std::uint32_t* word, std::uint32_t expected, bool shared,
                           std::chrono::steady_clock::time_point deadline) {
    const bool infinite = deadline == std::chrono::steady_clock::time_point::max();
    timespec ts = infinite ? timespec{} : FutexDeadline(deadline);
    const int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    const long rc = syscall(SYS_futex, word, op, expected, infinite ? nullptr : &ts, nullptr,
                            FUTEX_BITSET_MATCH_ANY);
    return rc != 0 && errno == ETIMEDOUT ? FutexWake::TimedOut : FutexWake::Woken;
}

// The most words one sleep can watch.
constexpr std::size_t kMaxFutexWords = 128;  // FUTEX_WAITV_MAX

// Sleeps while every word holds its expected value, until one is woken or the deadline passes.
inline FutexWake FutexWaitAny(const FutexWord* words, std::size_t count,
                              std::chrono::steady_clock::time_point deadline) {
    if (count == 1) {
        return FutexWait(words[0].address, words[0].expected, words[0].shared, deadline);
    }
#if defined(SYS_futex_waitv) && defined(FUTEX_32)
    if (count > kMaxFutexWords) {
        return FutexWake::Unsupported;
    }
    futex_waitv vector[kMaxFutexWords] = {};
    for (std::size_t i = 0; i < count; ++i) {
        vector[i].val = words[i].expected;
        vector[i].uaddr = reinterpret_cast<std::uintptr_t>(words[i].address);
        vector[i].flags = FUTEX_32 | (words[i].shared ? 0 : FUTEX_PRIVATE_FLAG);
    }
    const bool infinite = deadline == std::chrono::steady_clock::time_point::max();
    timespec ts = infinite ? timespec{} : FutexDeadline(deadline);
    const long rc = syscall(SYS_futex_waitv, vector, static_cast<unsigned>(count), 0,
                            infinite ? nullptr : &ts, CLOCK_MONOTONIC);
    if (rc >= 0) {
        return FutexWake::Woken;
    }
    if (errno == ENOSYS) {
        return FutexWake::Unsupported;
    }
    return errno == ETIMEDOUT ? FutexWake::TimedOut : FutexWake::Woken;
#else
    return FutexWake::Unsupported;
#endif
}

// Wakes every thread sleeping on the word.
inline void FutexWakeAll(const std::uint32_t* word, bool shared) {
    syscall(SYS_futex, word, FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG), INT_MAX, nullptr,
            nullptr, 0);
}

}  // namespace platform::detail
