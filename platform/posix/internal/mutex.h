// A std::mutex the thread-safety analysis knows as a capability, and its scoped holder. The
// layer's own state (window table, message queues, registry, handle tables) is guarded by these
// so that GUARDED_BY/REQUIRES on that state are checked at compile time.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace platform::detail {

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
};

// Holds a Mutex for the rest of a scope; Unlock and Lock let a scope step out of it for a call
// that must run without it.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~MutexLock() RELEASE() {
        if (held_) {
            mutex_.Unlock();
        }
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() {
        mutex_.Unlock();
        held_ = false;
    }
    void Lock() ACQUIRE() {
        mutex_.Lock();
        held_ = true;
    }

  private:
    Mutex& mutex_;
    bool held_ = true;
};

}  // namespace platform::detail
