// Waitable kernel objects and the wait that every waiting function of the layer is built on.
// The state of every waitable object of the process is guarded by one lock (WaitLock), which
// keeps wait-all atomic. Objects whose state lives in memory shared with other processes also
// name a futex word there that a waiter sleeps on besides its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/posix/internal/handles.h"
#include "platform/posix/internal/waiter.h"
#include "platform/types.h"

namespace platform::detail {

// Guards the state of every Waitable of the process.
std::mutex& WaitLock();

// A kernel object a thread can wait for. Every member but WatchShared and CountSharedSleeper is
// called with WaitLock() held.
class Waitable : public Object {
  public:
    // Takes the object for the calling thread when it is signalled (an auto-reset event resets,
    // a semaphore counts down, a mutex gets its owner). `abandoned` is set when the object is a
    // mutex whose owner ended without releasing it.
    virtual bool TryAcquire(bool& abandoned) = 0;
    // Gives back what TryAcquire took, for a wait-all that could not take every object.
    virtual void Undo(bool abandoned) { (void)abandoned; }
    // True when the state can change without a Notify from this process and without a word
    // to sleep on (another process that is not a child): waits on it poll.
    virtual bool Polled() const { return false; }
    // Appends the words in shared memory whose change may end a wait for this object, with
    // their current values; called (without WaitLock) before the state is checked.
    virtual void WatchShared(std::vector<FutexWord>& words) { (void)words; }
    // Announces (+1) or withdraws (-1) a waiter that may sleep on the words of WatchShared.
    virtual void CountSharedSleeper(int delta) { (void)delta; }

    void AddWaiter(ThreadWaiter* waiter) { waiters_.push_back(waiter); }
    void RemoveWaiter(ThreadWaiter* waiter);
    // Wakes every thread waiting for this object; call after the state changed.
    void NotifyWaiters();

  private:
    std::vector<ThreadWaiter*> waiters_;
};

// Waits like WaitForMultipleObjects; when `extra` is given it is checked each time the
// thread's waiter wakes (and at the start), and the wait returns WAIT_OBJECT_0 + count
// when it yields true.
DWORD WaitForObjects(const HANDLE* handles, DWORD count, BOOL waitAll, DWORD milliseconds,
                     const std::function<bool()>& extra);

// The waitable object a handle names, pseudo handles included; null when there is none.
std::shared_ptr<Waitable> LookupWaitable(HANDLE handle);

// Objects for the pseudo handles GetCurrentThread() and GetCurrentProcess().
std::shared_ptr<Waitable> CurrentThreadObject();
std::shared_ptr<Waitable> CurrentProcessObject();

// Marks every unnamed mutex the calling thread owns as abandoned (the thread is ending).
void AbandonMutexesOfCurrentThread();

}  // namespace platform::detail
