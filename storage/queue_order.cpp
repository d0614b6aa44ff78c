#include "storage/queue_order.h"

namespace storage {

std::uint64_t QueueOrder::Take() {
    const std::lock_guard<std::mutex> hold(lock_);
    pending_.insert(++last_);
    return last_;
}

std::uint64_t QueueOrder::LastTaken() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return last_;
}

void QueueOrder::End(std::uint64_t turn) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (pending_.erase(turn) == 0) {
            return;
        }
    }
    changed_.notify_all();
}

bool QueueOrder::WaitFor(std::uint64_t turn, const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> hold(lock_);
    // Turns may end out of order (the earlier queue runs by priority): the wait is over when
    // the oldest pending turn is a later one.
    const auto over = [&] { return pending_.empty() || *pending_.begin() > turn; };
    changed_.wait(hold, [&] { return stop || over(); });
    return over();
}

void QueueOrder::Wake() {
    {
        // Taken so that a waiter between its check and its sleep is not missed.
        const std::lock_guard<std::mutex> hold(lock_);
    }
    changed_.notify_all();
}

}  // namespace storage
