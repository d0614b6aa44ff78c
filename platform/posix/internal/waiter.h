// Wake-ups for a waiting thread. A thread that waits (WaitForMultipleObjects, GetMessageW,
// MsgWaitForMultipleObjects, SendMessageW) sleeps on its own ThreadWaiter; anything that may
// end such a wait (an object signalled, a message posted or sent to the thread) calls Notify
// on the waiters concerned.
//
// A notification that finds nobody asleep costs two atomic operations: the generation moves
// on, and the lock and condition are touched only when the owner has announced that it sleeps.
// The generation and the sleeper count are sequentially consistent, so either the sleeper
// sees the new generation before it blocks, or the notifier sees the sleeper and wakes it
// under the lock it blocks with.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform::detail {

class ThreadWaiter {
  public:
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
    void WakeSleeper() {
        { std::lock_guard<std::mutex> guard(lock_); }
        cv_.notify_all();
    }

    // The current generation; read it before checking the condition the wait is for.
    std::uint64_t Generation() const { return generation_.load(std::memory_order_seq_cst); }

    // Sleeps until Notify was called after `seen` was read, or until the deadline passes.
    // Returns false on time-out.
    bool WaitUntil(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> guard(lock_);
        Sleeping sleeping(sleepers_);
        return cv_.wait_until(guard, deadline, [&] { return Generation() != seen; });
    }

    void Wait(std::uint64_t seen) {
        std::unique_lock<std::mutex> guard(lock_);
        Sleeping sleeping(sleepers_);
        cv_.wait(guard, [&] { return Generation() != seen; });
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

    std::mutex lock_;
    std::condition_variable cv_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<int> sleepers_{0};
};

// The calling thread's waiter (lives as long as the thread's other layer state).
ThreadWaiter& CurrentThreadWaiter();

}  // namespace platform::detail
