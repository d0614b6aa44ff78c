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
// objects): a change there made by any process ends the sleep as well. Or it can watch file
// descriptors (the process's message sockets): the thread then sleeps in ppoll on them and on an
// eventfd of its own, which a notifier writes in place of waking the word.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <vector>

#include "platform/posix/internal/futex.h"

namespace platform::detail {

class ThreadWaiter {
  public:
    using Clock = std::chrono::steady_clock;

    ThreadWaiter() = default;
    ThreadWaiter(const ThreadWaiter&) = delete;
    ThreadWaiter& operator=(const ThreadWaiter&) = delete;
    ~ThreadWaiter() {
        if (eventFd_ >= 0) {
            close(eventFd_);
            eventFd_ = -1;  // a late notifier must not write to a number the host gives again
        }
    }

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

    // The second half of Notify. The owner sleeps in one way at a time; a sleep that began
    // after the generation moved on returns at once, so waking the other way is never needed.
    void WakeSleeper() {
        if (polling_.load(std::memory_order_seq_cst)) {
            // One write per sleep: the first notifier since the sleep began writes, and the
            // count stays readable until the poller wakes, so later notifiers of the same sleep
            // (a producer posting on while the poller is being scheduled) need not.
            if (!pollWoken_.exchange(true, std::memory_order_seq_cst)) {
                const std::uint64_t one = 1;
                ssize_t written = write(eventFd_, &one, sizeof one);
                (void)written;  // a full counter still wakes the poller
            }
        } else {
            FutexWakeAll(Word(), false);
        }
    }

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

    // Like WaitUntil, but also ends when one of `fds` (at most kMaxPollFds) becomes readable;
    // `readable` gets a bit per descriptor that is. Returns false on time-out; an error (no
    // eventfd to be had) is reported as Unsupported through `failed` and nothing slept.
    bool PollUntil(std::uint32_t seen, Clock::time_point deadline, const int* fds,
                   std::size_t count, std::uint32_t* readable, bool* failed) {
        *readable = 0;
        *failed = false;
        if (count > kMaxPollFds || !EnsureEventFd()) {
            *failed = true;
            return true;
        }
        pollfd entries[kMaxPollFds + 1];
        for (std::size_t i = 0; i < count; ++i) {
            entries[i] = pollfd{fds[i], POLLIN, 0};
        }
        entries[count] = pollfd{eventFd_, POLLIN, 0};
        int rc;
        {
            // Cleared before the sleep is announced: a notifier that sees the sleeper after the
            // generation check then always finds it clear, or finds that another one wrote.
            pollWoken_.store(false, std::memory_order_seq_cst);
            Polling polling(polling_);
            Sleeping sleeping(sleepers_);
            if (Generation() != seen) {
                return true;
            }
            timespec timeout{};
            timespec* limit = nullptr;
            if (deadline != Clock::time_point::max()) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now())
                        .count();
                if (left > 0) {
                    timeout.tv_sec = static_cast<time_t>(left / 1000000000);
                    timeout.tv_nsec = static_cast<long>(left % 1000000000);
                }
                limit = &timeout;
            }
            rc = ppoll(entries, count + 1, limit, nullptr);
        }
        if (rc > 0 && (entries[count].revents & POLLIN) != 0) {
            std::uint64_t value;
            ssize_t got = read(eventFd_, &value, sizeof value);  // non-blocking: resets it
            (void)got;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (rc > 0 && (entries[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                *readable |= std::uint32_t{1} << i;
            }
        }
        return rc != 0 || Generation() != seen;
    }

    static constexpr std::size_t kMaxPollFds = 32;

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

    // Announces a sleep in ppoll (before the sleeper is counted) for the scope of the sleep.
    struct Polling {
        explicit Polling(std::atomic<bool>& flag) : flag_(flag) {
            flag_.store(true, std::memory_order_seq_cst);
        }
        ~Polling() { flag_.store(false, std::memory_order_seq_cst); }
        std::atomic<bool>& flag_;
    };

    // Made by the owner thread before its first ppoll sleep; notifiers read it only after seeing
    // `polling_` set, which the owner stores after it.
    bool EnsureEventFd() {
        if (eventFd_ < 0) {
            eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        }
        return eventFd_ >= 0;
    }

    const std::uint32_t* Word() const {
        return reinterpret_cast<const std::uint32_t*>(&generation_);
    }

    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);

    std::atomic<std::uint32_t> generation_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<bool> polling_{false};
    std::atomic<bool> pollWoken_{false};  // the eventfd was written during the current sleep
    int eventFd_ = -1;
};

// The calling thread's waiter (lives as long as the thread's other layer state).
ThreadWaiter& CurrentThreadWaiter();

}  // namespace platform::detail
