// The order of one serial queue after another: a command of the later queue runs only once
// every command the earlier queue took before it has had its turn (it ran, failed, was
// dropped or was deleted unrun). The earlier queue's commands take their turns when they are
// submitted (user-interface thread); turns end on any thread; the later queue's worker waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace storage {

class QueueOrder {
  public:
    // A new turn, pending until End.
    std::uint64_t Take();
    // The last turn taken so far; 0 before the first.
    std::uint64_t LastTaken() const;
    // The turn is over; a turn ended again, or never taken, is ignored.
    void End(std::uint64_t turn);
    // Blocks until no turn up to `turn` is pending: true. False once `stop` holds (checked
    // again on each Wake).
    bool WaitFor(std::uint64_t turn, const std::atomic<bool>& stop);
    // Wakes every wait, so that it sees its stop flag.
    void Wake();

  private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::uint64_t last_ = 0;
    std::set<std::uint64_t> pending_;
};

}  // namespace storage
