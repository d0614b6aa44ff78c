// Waiting for kernel objects: WaitForSingleObject, WaitForMultipleObjects and the wait they
// share with the message functions.
#include <algorithm>
#include <chrono>

#include "platform/posix/internal/wait.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace platform::detail {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait re-checks objects that cannot wake it (other processes that are not
// children).
constexpr auto kPollInterval = std::chrono::milliseconds(5);

// Takes the objects the wait asks for, or nothing; WAIT_TIMEOUT when they are not signalled.
DWORD TryTake(const std::vector<std::shared_ptr<Waitable>>& objects, bool waitAll) {
    // In wait-any mode the objects are tried in order and the first one taken ends the scan, so a
    // lower index wins when several are signalled: with objects 0 and 2 both ready, only object 0
    // is acquired and the result is WAIT_OBJECT_0, or WAIT_ABANDONED_0 if it was abandoned.
    if (!waitAll) {
        for (std::size_t i = 0; i < objects.size(); ++i) {
            bool abandoned = false;
            if (objects[i]->TryAcquire(abandoned)) {
                return static_cast<DWORD>((abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i);
            }
        }
        return WAIT_TIMEOUT;
    }
    // Wait-all mode is all or nothing: each object's abandoned flag is kept so that a later
    // failure can hand it back to Undo.
    std::vector<bool> abandoned(objects.size(), false);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        bool wasAbandoned = false;
        if (!objects[i]->TryAcquire(wasAbandoned)) {
            // Rolls back the objects already taken, newest first: with three objects where the
            // third fails, Undo runs on object 1 and then object 0, so nothing stays held.
            while (i-- > 0) {
                objects[i]->Undo(abandoned[i]);
            }
            return WAIT_TIMEOUT;
        }
        abandoned[i] = wasAbandoned;
    }
    // Every object is now held; the lowest abandoned index is reported, so WAIT_OBJECT_0 means
    // none of them was abandoned.
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (abandoned[i]) {
            return static_cast<DWORD>(WAIT_ABANDONED_0 + i);
        }
    }
    return WAIT_OBJECT_0;
}

}  // namespace

// One process-wide mutex guards TryTake and the waiter lists of every object, so a wait-all takes
// its whole set without another waiter taking part of it in between.
std::mutex& WaitLock() {
    static auto* lock = new std::mutex;  // lives to process exit, past static destructors
    return *lock;
}

// Searching by pointer and ignoring a waiter that is not listed makes a second removal harmless;
// WaitForObjects calls this under WaitLock.
void Waitable::RemoveWaiter(ThreadWaiter* waiter) {
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it != waiters_.end()) {
        waiters_.erase(it);
    }
}

// Only wakes the waiters: each one then runs TryTake again in its own loop, so notifying takes no
// object and a woken waiter may still find nothing to take.
void Waitable::NotifyWaiters() {
    for (ThreadWaiter* waiter : waiters_) {
        waiter->Notify();
    }
}

// The current-process and current-thread pseudo handles resolve to their own objects; any other
// handle goes through the handle table, and a handle that is unknown or names something that is
// not a Waitable gives null.
std::shared_ptr<Waitable> LookupWaitable(HANDLE handle) {
    if (handle == GetCurrentProcess()) {
        return CurrentProcessObject();
    }
    if (handle == GetCurrentThread()) {
        return CurrentThreadObject();
    }
    return std::dynamic_pointer_cast<Waitable>(LookupHandle(handle));
}

DWORD WaitForObjects(const HANDLE* handles, DWORD count, BOOL waitAll, DWORD milliseconds,
                     const std::function<bool()>& extra) {
    // A count of zero is accepted only when an extra condition is given, as for a message wait
    // with no handles.
    if (count > MAXIMUM_WAIT_OBJECTS || (count == 0 && !extra) || (count > 0 && !handles)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<Waitable>> objects;
    bool polled = false;
    for (DWORD i = 0; i < count; ++i) {
        auto object = LookupWaitable(handles[i]);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // In wait-all mode each object may be named only once; duplicates in wait-any mode are
        // accepted.
        if (waitAll && std::find(objects.begin(), objects.end(), object) != objects.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        // One polled object is enough to make every sleep of this wait wake at least every
        // kPollInterval.
        polled = polled || object->Polled();
        objects.push_back(std::move(object));
    }

    // Waiters that may sleep on the objects' shared words announce themselves first, so that a
    // signal from another process after the state was checked wakes the word.
    struct SharedSleeper {
        const std::vector<std::shared_ptr<Waitable>>& objects;
        // Records whether the constructor added a count, so the destructor removes exactly what
        // was added on every exit path.
        const bool counted;
        SharedSleeper(const std::vector<std::shared_ptr<Waitable>>& list, bool count)
            : objects(list), counted(count) {
            if (counted) {
                for (auto& object : objects) {
                    object->CountSharedSleeper(1);
                }
            }
        }
        ~SharedSleeper() {
            if (counted) {
                for (auto& object : objects) {
                    object->CountSharedSleeper(-1);
                }
            }
        }
        SharedSleeper(const SharedSleeper&) = delete;
        SharedSleeper& operator=(const SharedSleeper&) = delete;
    } sharedSleeper(objects, milliseconds != 0);
    // Refilled on each pass by WatchShared and handed to WaitUntil.
    std::vector<FutexWord> shared;

    ThreadWaiter& waiter = CurrentThreadWaiter();
    const bool infinite = milliseconds == INFINITE;
    const Clock::time_point deadline = infinite
                                           ? Clock::time_point::max()
                                           : Clock::now() + std::chrono::milliseconds(milliseconds);
    bool registered = false;
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        // The generation is read before the objects are checked: a Notify that lands after the
        // check changes it, so WaitUntil returns at once instead of missing the wake.
        const std::uint32_t seen = waiter.Generation();
        shared.clear();
        if (milliseconds != 0) {
            for (auto& object : objects) {
                object->WatchShared(shared);
            }
        }
        {
            std::lock_guard<std::mutex> guard(WaitLock());
            result = TryTake(objects, waitAll != FALSE);
            // The waiter registers once, on the first failed attempt, and stays registered through
            // every later pass until the wait ends.
            if (result == WAIT_TIMEOUT && !registered && milliseconds != 0) {
                for (auto& object : objects) {
                    object->AddWaiter(&waiter);
                }
                registered = true;
            }
        }
        if (result != WAIT_TIMEOUT) {
            break;
        }
        // Called outside the wait lock: it may take locks of its own that are held while
        // objects are signalled.
        if (extra && extra()) {
            // The extra condition reports the index just past the handles, e.g. WAIT_OBJECT_0 + 2
            // for a two-handle wait.
            result = WAIT_OBJECT_0 + count;
            break;
        }
        const Clock::time_point now = Clock::now();
        // The deadline is checked only after an attempt, so a zero timeout still tries each object
        // once.
        if (!infinite && now >= deadline) {
            break;
        }
        waiter.WaitUntil(seen, polled ? std::min(deadline, now + kPollInterval) : deadline, shared);
    }
    // Removal takes the same lock as AddWaiter and runs however the loop ended: an object taken, a
    // timeout, or the extra condition.
    if (registered) {
        std::lock_guard<std::mutex> guard(WaitLock());
        for (auto& object : objects) {
            object->RemoveWaiter(&waiter);
        }
    }
    return result;
}

}  // namespace platform::detail

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return platform::detail::WaitForObjects(&hHandle, 1, FALSE, dwMilliseconds, nullptr);
}

extern "C" DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL) {
    // The alertable flag is ignored, so this behaves as WaitForSingleObject.
    return platform::detail::WaitForObjects(&hHandle, 1, FALSE, dwMilliseconds, nullptr);
}

extern "C" DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                               DWORD dwMilliseconds) {
    return platform::detail::WaitForObjects(lpHandles, nCount, bWaitAll, dwMilliseconds, nullptr);
}

extern "C" DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles,
                                                 BOOL bWaitAll, DWORD dwMilliseconds, BOOL) {
    return platform::detail::WaitForObjects(lpHandles, nCount, bWaitAll, dwMilliseconds, nullptr);
}
