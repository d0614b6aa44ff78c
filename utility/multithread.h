// Locks: a critical section (re-entrant for its owning thread) and a mutex (unnamed, or named
// and shared between processes). Any thread.
#pragma once

#include "platform/thread_annotations.h"
#include "platform/win32.h"

namespace zu::win32::multithread {

class CAPABILITY("mutex") critical_section {
  public:
    critical_section();
    virtual ~critical_section();
    critical_section(const critical_section&) = delete;
    critical_section& operator=(const critical_section&) = delete;

    void lock() ACQUIRE();
    void unlock() RELEASE();
    // False when the system offers no try-enter; else whether the section was entered.
    bool try_lock() TRY_ACQUIRE(true);

  private:
    CRITICAL_SECTION section_;
};

class mutex {
  public:
    // An unnamed mutex that nobody owns.
    mutex();
    // With open_existing and a non-empty name, only opens the existing mutex of that name (the
    // handle stays null when there is none); otherwise creates one, named when the name is
    // non-empty, not initially owned.
    mutex(bool open_existing, const wchar_t* name);
    virtual ~mutex();
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    void lock();
    void unlock();
    HANDLE handle() const { return handle_; }

  private:
    HANDLE handle_ = nullptr;
};

// Holds a lock for the life of a scope.
template <typename Lock>
class SCOPED_CAPABILITY scoped_lock {
  public:
    explicit scoped_lock(Lock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~scoped_lock() RELEASE() { lock_.unlock(); }
    scoped_lock(const scoped_lock&) = delete;
    scoped_lock& operator=(const scoped_lock&) = delete;

  private:
    Lock& lock_;
};

}  // namespace zu::win32::multithread
