// Wake-ups for a waiting thread. A thread that waits (WaitForMultipleObjects, GetMessageW,
// MsgWaitForMultipleObjects, SendMessageW) sleeps on its own ThreadWaiter; anything that may
// end such a wait (an object signalled, a message posted or sent to the thread) calls Notify
// on the waiters concerned.
//
// The waiter is a futex word, the generation. A notification that finds nobody asleep costs
// two atomic operations: the generation moves on, and the word is woken only when the owner
// has announced that it sleeps. The generation and the sleeper count are sequentially
// consistent, so either the sleeper sees the new generation before it blocks (the kernel
// compares the word before it sleeps), or the notifier sees the sleeper and wakes the word.
//
// A sleep can also watch words in memory shared with other processes (the state words of named
// objects): a change there made by any process ends the sleep as well.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/posix/internal/futex.h"

namespace platform::detail {

class ThreadWaiter {
  public:
    using Clock = std::chrono::steady_clock;

    // Wakes the thread if it sleeps in Wait, or makes its next Wait return at once.
    void Notify() {
        if (Signal()) {
            WakeSleeper();
        }
    }

    // The first half of Notify: moves the generation on and returns true when the owner may
    // be asleep, in which case WakeSleeper must follow (the waiter must still exist then).
    bool Signal() {
        generation_.fetch_add(1, std::memory_order_seq_cst);
        return sleepers_.load(std::memory_order_seq_cst) != 0;
    }

    // The second half of Notify.
    void WakeSleeper() { FutexWakeAll(Word(), false); }

    // The current generation; read it before checking the condition the wait is for.
    std::uint32_t Generation() const { return generation_.load(std::memory_order_seq_cst); }

    // Sleeps until Notify was called after `seen` was read, until one of `shared` (words other
    // processes change, with the values read before the condition was checked) moved on, or
    // until the deadline passes. Returns false on time-out. May return early (a spurious
    // wake-up): callers check their condition again.
    bool WaitUntil(std::uint32_t seen, Clock::time_point deadline,
                   const std::vector<FutexWord>& shared = {}) {
        Sleeping sleeping(sleepers_);
        if (Generation() != seen) {
            return true;
        }
        FutexWake wake;
        if (shared.empty()) {
            wake = FutexWait(Word(), seen, false, deadline);
        } else {
            std::vector<FutexWord> words;
            words.reserve(shared.size() + 1);
            words.push_back({Word(), seen, false});
            words.insert(words.end(), shared.begin(), shared.end());
            wake = FutexWaitAny(words.data(), words.size(), deadline);
            if (wake == FutexWake::Unsupported) {
                // A kernel without vectored waits: watch the shared words by re-checking often.
                const auto slice = Clock::now() + std::chrono::milliseconds(5);
                wake = FutexWait(Word(), seen, false, std::min(deadline, slice));
                if (wake == FutexWake::TimedOut && slice < deadline) {
                    wake = FutexWake::Woken;
                }
            }
        }
        return wake != FutexWake::TimedOut || Generation() != seen;
    }

    void Wait(std::uint32_t seen) {
        while (Generation() == seen) {
            WaitUntil(seen, Clock::time_point::max());
        }
    }

  private:
    // Announces a sleeper (before the generation is checked) for the scope of a wait.
    struct Sleeping {
        explicit Sleeping(std::atomic<int>& count) : count_(count) {
            count_.fetch_add(1, std::memory_order_seq_cst);
        }
        ~Sleeping() { count_.fetch_sub(1, std::memory_order_seq_cst); }
        std::atomic<int>& count_;
    };

    const std::uint32_t* Word() const {
        return reinterpret_cast<const std::uint32_t*>(&generation_);
    }

    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);

    std::atomic<std::uint32_t> generation_{0};
    std::atomic<int> sleepers_{0};
};

// The calling thread's waiter (lives as long as the thread's other layer state).
ThreadWaiter& CurrentThreadWaiter();

}  // namespace platform::detail
