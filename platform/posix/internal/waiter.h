// Wake-ups for a waiting thread. A thread that waits (WaitForMultipleObjects, GetMessageW,
// MsgWaitForMultipleObjects, SendMessageW) sleeps on its own ThreadWaiter; anything that may
// end such a wait (an object signalled, a message posted or sent to the thread) calls Notify
// on the waiters concerned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform::detail {

class ThreadWaiter {
public:
    // Wakes the thread if it sleeps in Wait, or makes its next Wait return at once.
    void Notify() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++generation_;
        }
        cv_.notify_all();
    }

    // The current generation; read it before checking the condition the wait is for.
    std::uint64_t Generation() {
        std::lock_guard<std::mutex> guard(lock_);
        return generation_;
    }

    // Sleeps until Notify was called after `seen` was read, or until the deadline passes.
    // Returns false on time-out.
    bool WaitUntil(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> guard(lock_);
        return cv_.wait_until(guard, deadline, [&] { return generation_ != seen; });
    }

    void Wait(std::uint64_t seen) {
        std::unique_lock<std::mutex> guard(lock_);
        cv_.wait(guard, [&] { return generation_ != seen; });
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::uint64_t generation_ = 0;
};

// The calling thread's waiter (lives as long as the thread's other layer state).
ThreadWaiter& CurrentThreadWaiter();

}  // namespace platform::detail
