// Holds a critical section for the rest of a scope; the thread-safety analysis sees it.
#pragma once

#include "platform/sync.h"
#include "platform/thread_annotations.h"

namespace platform {

// Enters the section when built and leaves it when destroyed, so every way out of the scope,
// returns and exceptions included, releases it exactly once; copying is deleted so no second owner
// can leave it again.
class SCOPED_CAPABILITY critical_section_lock {
  public:
    // The body is kept out of the analysis, while ACQUIRE(cs) still tells callers that cs is held
    // from here until the destructor's RELEASE().
    explicit critical_section_lock(CRITICAL_SECTION& cs) ACQUIRE(cs) NO_THREAD_SAFETY_ANALYSIS
        : cs_(cs) {
        EnterCriticalSection(&cs_);
    }
    ~critical_section_lock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { LeaveCriticalSection(&cs_); }
    critical_section_lock(const critical_section_lock&) = delete;
    critical_section_lock& operator=(const critical_section_lock&) = delete;

  private:
    // A reference, not a copy: the lock must not outlive the section it names.
    CRITICAL_SECTION& cs_;
};

// A critical section that initialises and deletes itself.
class CAPABILITY("mutex") critical_section_object {
  public:
    critical_section_object() { InitializeCriticalSection(&cs_); }
    ~critical_section_object() { DeleteCriticalSection(&cs_); }
    critical_section_object(const critical_section_object&) = delete;
    critical_section_object& operator=(const critical_section_object&) = delete;

    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { EnterCriticalSection(&cs_); }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { LeaveCriticalSection(&cs_); }
    // RETURN_CAPABILITY(this) lets the analysis treat a critical_section_lock built on this
    // reference as holding this object.
    CRITICAL_SECTION& native() RETURN_CAPABILITY(this) { return cs_; }

  private:
    CRITICAL_SECTION cs_;
};

// Scoped lock over a critical_section_object.
class SCOPED_CAPABILITY object_lock {
  public:
    // Goes through lock() and unlock(), so the analysis checks this class without being switched
    // off.
    explicit object_lock(critical_section_object& cs) ACQUIRE(cs) : cs_(cs) { cs_.lock(); }
    ~object_lock() RELEASE() { cs_.unlock(); }
    object_lock(const object_lock&) = delete;
    object_lock& operator=(const object_lock&) = delete;

  private:
    critical_section_object& cs_;
};

}  // namespace platform
