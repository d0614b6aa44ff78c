// Critical sections, interlocked operations, events, semaphores, mutexes, threads and waits
// within one process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/posix/internal/wait.h"
#include "platform/win32.h"

// These tests take critical sections recursively and try them from other threads on purpose,
// which the lock analysis cannot follow.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

// Closes a handle at the end of a scope.
struct Handle {
    // The owned handle, also read directly by tests (for example compared with nullptr); a null
    // value is never passed to CloseHandle.
    HANDLE h = nullptr;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() {
        if (h) {
            CloseHandle(h);
        }
    }
    // The implicit conversion lets a Handle go straight into API calls and HANDLE arrays while
    // this object keeps ownership, so a handle taken this way must not be closed separately.
    operator HANDLE() const { return h; }
};

// Thread routine that turns its pointer-sized parameter back into a number and returns it as the
// exit code, so a parameter of 42 yields exit code 42.
DWORD WINAPI ReturnParameter(LPVOID parameter) {
    return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(parameter));
}

// The owner's TryEnter succeeds a second time and raises RecursionCount to 2. Another thread's
// TryEnter fails until both entries are left, and then succeeds.
TEST(CriticalSection, RecursiveForItsOwnerAndExclusiveForOthers) {
    CRITICAL_SECTION cs;
    InitializeCriticalSectionAndSpinCount(&cs, 4000);
    EnterCriticalSection(&cs);
    ASSERT_TRUE(TryEnterCriticalSection(&cs));
    EXPECT_EQ(cs.RecursionCount, 2);

    bool otherEntered = true;
    // The lambda runs on a fresh thread that is joined before the check, so otherEntered is
    // written before it is read.
    std::thread([&] { otherEntered = TryEnterCriticalSection(&cs) != FALSE; }).join();
    EXPECT_FALSE(otherEntered);

    // Two leaves match the Enter and the TryEnter; only after the second is the section free for
    // another thread.
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    std::thread([&] {
        otherEntered = TryEnterCriticalSection(&cs) != FALSE;
        // The other thread must leave what it entered before DeleteCriticalSection runs.
        if (otherEntered) {
            LeaveCriticalSection(&cs);
        }
    }).join();
    EXPECT_TRUE(otherEntered);
    DeleteCriticalSection(&cs);
}

// Increment and Decrement return the new value, while ExchangeAdd, Exchange and CompareExchange
// return the old one. Traced: 5 becomes 6 and then 5; ExchangeAdd returns 5 and leaves 15;
// Exchange returns 15 and leaves 1.
TEST(Interlocked, ReturnValuesFollowWindows) {
    LONG value = 5;
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&value, 10), 5);
    EXPECT_EQ(InterlockedExchange(&value, 1), 15);
    EXPECT_EQ(InterlockedCompareExchange(&value, 7, 2), 1);  // no match: unchanged
    EXPECT_EQ(value, 1);
    // Comparand 1 matches, so 7 is stored, but the old value 1 is still what comes back.
    EXPECT_EQ(InterlockedCompareExchange(&value, 7, 1), 1);
    EXPECT_EQ(value, 7);
    int a = 0;
    int b = 0;
    PVOID pointer = &a;
    // The pointer swap happens because pointer holds &a; the following exchange then returns the
    // &b just stored.
    EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, &b, &a), &a);
    EXPECT_EQ(InterlockedExchangePointer(&pointer, nullptr), &b);

    // Four threads each add 10000 without a lock; a single lost update would leave the count below
    // 40000.
    LONG counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                InterlockedIncrement(&counter);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 40000);
}

// Successive zero-time waits on a freshly created object, as each kind answers them.
TEST(WaitableObjects, SignalledStateAcrossSuccessiveWaits) {
    // Each case lists the expected result of each zero-timeout wait in turn, so the vector's
    // length is the number of waits made.
    struct Case {
        const char* what;
        HANDLE object;
        std::vector<DWORD> waits;
    } cases[] = {
        {"manual-reset event, set",
         CreateEventW(nullptr, TRUE, TRUE, nullptr),
         {WAIT_OBJECT_0, WAIT_OBJECT_0}},
        {"auto-reset event, set",
         CreateEventW(nullptr, FALSE, TRUE, nullptr),
         {WAIT_OBJECT_0, WAIT_TIMEOUT}},
        {"event, not set", CreateEventW(nullptr, TRUE, FALSE, nullptr), {WAIT_TIMEOUT}},
        {"semaphore 2 of 3",
         CreateSemaphoreW(nullptr, 2, 3, nullptr),
         {WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_TIMEOUT}},
        {"mutex, free (recursive)",
         CreateMutexW(nullptr, FALSE, nullptr),
         {WAIT_OBJECT_0, WAIT_OBJECT_0, WAIT_OBJECT_0}},
    };
    // The array holds raw handles, so each object is closed by hand after its waits.
    for (auto& c : cases) {
        ASSERT_NE(c.object, nullptr) << c.what;
        for (std::size_t i = 0; i < c.waits.size(); ++i) {
            // A zero timeout makes each wait a poll. Each successful wait consumes what its kind
            // consumes: an auto-reset event is cleared, a semaphore count drops by one, and a
            // mutex gains another ownership level.
            EXPECT_EQ(WaitForSingleObject(c.object, 0), c.waits[i]) << c.what << ", wait " << i;
        }
        CloseHandle(c.object);
    }
}

// ResetEvent clears a manual-reset event. A semaphore with count 1 and maximum 2 accepts one
// release and refuses the next, creation with an initial count above the maximum fails, and only
// the owning thread may release a mutex.
TEST(WaitableObjects, ResetSemaphoreLimitsAndMutexOwnership) {
    Handle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

    Handle semaphore(CreateSemaphoreW(nullptr, 1, 2, nullptr));
    LONG previous = -1;
    // previous receives the count before the release, 1, and the count is left at the maximum of
    // 2.
    ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(previous, 1);
    EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, &previous));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
    // An initial count of 3 over a maximum of 2 is rejected at creation, and no handle is
    // returned.
    EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Initial ownership TRUE makes this thread the owner, so the other thread's zero wait times
    // out and its release is refused.
    Handle mutex(CreateMutexW(nullptr, TRUE, nullptr));
    DWORD otherWait = 0;
    BOOL otherRelease = TRUE;
    DWORD otherError = 0;
    std::thread([&] {
        otherWait = WaitForSingleObject(mutex, 0);
        otherRelease = ReleaseMutex(mutex);
        otherError = GetLastError();
    }).join();
    EXPECT_EQ(otherWait, WAIT_TIMEOUT);
    EXPECT_FALSE(otherRelease);
    EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_NOT_OWNER));
    // The owner's single release succeeds; a second one finds the mutex no longer owned and fails
    // just as the other thread's release did.
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
}

// The worker takes the mutex and ends without releasing it. The next wait returns WAIT_ABANDONED,
// which still grants ownership.
TEST(WaitableObjects, MutexOfAnEndedThreadIsAbandoned) {
    Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    std::thread([&] { ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); }).join();
    EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED);
    // The new owner holds it normally from then on.
    EXPECT_TRUE(ReleaseMutex(mutex));
    // This zero wait succeeds because the release above freed the mutex; the final release leaves
    // it unowned when Handle closes it.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
}

// The first event is unset, so wait-any reports index 1 and consumes only that auto-reset event.
// The next call reports index 2, the semaphore, and a third finds nothing signalled.
TEST(WaitForMultipleObjects, WaitAnyTakesOnlyTheLowestSignalledObject) {
    Handle first(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    Handle second(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    Handle third(CreateSemaphoreW(nullptr, 1, 1, nullptr));
    HANDLE handles[] = {first, second, third};
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
    // The semaphore was not taken by that wait.
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
}

// The three-object wait-all fails on the unset event, yet neither the event nor the semaphore is
// consumed; the two-object wait-all that follows proves it by succeeding.
TEST(WaitForMultipleObjects, WaitAllTakesEverythingOrNothing) {
    Handle event(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    Handle semaphore(CreateSemaphoreW(nullptr, 1, 1, nullptr));
    Handle unset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE three[] = {event, semaphore, unset};
    EXPECT_EQ(WaitForMultipleObjects(3, three, TRUE, 0), WAIT_TIMEOUT);
    // Nothing was consumed by the failed wait-all.
    HANDLE two[] = {event, semaphore};
    EXPECT_EQ(WaitForMultipleObjects(2, two, TRUE, 0), WAIT_OBJECT_0);
    // That wait-all consumed both the auto-reset event and the one-count semaphore, so each now
    // times out.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);

    // A wait-all completes when the last object is signalled from another thread.
    ASSERT_TRUE(SetEvent(event));
    // This restores the first two objects so that only unset is missing, and the wait below then
    // depends on the setter thread.
    ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
    std::thread setter([&] { SetEvent(unset); });
    // The 5000 ms bound turns a lost wakeup into a failure instead of a hang. The setter may run
    // before or during the wait.
    EXPECT_EQ(WaitForMultipleObjects(3, three, TRUE, 5000), WAIT_OBJECT_0);
    setter.join();
}

// Every case must return WAIT_FAILED with its own Windows error: a zero count, more than
// MAXIMUM_WAIT_OBJECTS handles, one object twice under wait-all, and a value that names no open
// handle.
TEST(WaitForMultipleObjects, BadArgumentsFail) {
    Handle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HANDLE twice[] = {event, event};
    HANDLE bogus[] = {reinterpret_cast<HANDLE>(0x7777)};
    // One entry over the limit, all the same event; duplicates are allowed for wait-any, so only
    // the count is wrong here.
    std::vector<HANDLE> tooMany(MAXIMUM_WAIT_OBJECTS + 1, event);
    struct Case {
        DWORD count;
        const HANDLE* handles;
        BOOL waitAll;
        DWORD error;
    } cases[] = {
        {0, twice, FALSE, ERROR_INVALID_PARAMETER},
        {static_cast<DWORD>(tooMany.size()), tooMany.data(), FALSE, ERROR_INVALID_PARAMETER},
        {2, twice, TRUE, ERROR_INVALID_PARAMETER},
        {1, bogus, FALSE, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.waitAll, 0), WAIT_FAILED);
        // The count is streamed so that a failure shows which case it was. The zero-count case
        // passes twice only as a non-null array.
        EXPECT_EQ(GetLastError(), c.error) << c.count;
    }
    // The same object twice is fine for wait-any.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
}

// The setter may run before or after the wait begins; either way the auto-reset event must end the
// wait within 10 seconds.
TEST(WaitForMultipleObjects, WakesWhenAnotherThreadSignals) {
    Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    std::thread setter([&] { SetEvent(event); });
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    setter.join();
}

// WaitForObjects takes a predicate besides the handles. When the predicate ends the wait, the
// result is one past the last handle index, here WAIT_OBJECT_0 + 1 for a single handle.
TEST(WaitForObjects, ExtraConditionEndsTheWaitAfterTheObjects) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE handles[] = {event};
    std::atomic<bool> arrived{false};
    // The waiter belongs to this thread and is fetched here so the other thread can Notify it. The
    // flag is set before Notify, so the predicate reads true when the wait wakes.
    auto& waiter = platform::detail::CurrentThreadWaiter();
    std::thread poster([&] {
        arrived = true;
        waiter.Notify();
    });
    EXPECT_EQ(
        platform::detail::WaitForObjects(handles, 1, FALSE, 10000, [&] { return arrived.load(); }),
        WAIT_OBJECT_0 + 1);
    poster.join();
    // A signalled object wins over the extra condition.
    SetEvent(event);
    // With the event set and a predicate that is already true, index 0 for the object is returned,
    // so the handles are checked before the condition.
    EXPECT_EQ(platform::detail::WaitForObjects(handles, 1, FALSE, 0, [] { return true; }),
              WAIT_OBJECT_0);
    // No handles at all: only the condition.
    EXPECT_EQ(platform::detail::WaitForObjects(nullptr, 0, FALSE, 0, [] { return false; }),
              static_cast<DWORD>(WAIT_TIMEOUT));
}

// Three ways a thread ends are covered: returning from its routine (42 through ReturnParameter),
// ExitThread(7) from inside, and _endthreadex(9) for a thread begun with _beginthreadex.
TEST(Threads, ExitCodesAndWaitableHandles) {
    DWORD id = 0;
    Handle thread(CreateThread(nullptr, 0, ReturnParameter, reinterpret_cast<LPVOID>(42), 0, &id));
    ASSERT_NE(thread.h, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    // The handle is signalled when the thread ends, so the exit code is read only after this wait.
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(GetThreadId(thread), id);

    // The lambda has no captures, so it converts to the plain function pointer that CreateThread
    // takes. It ends through ExitThread rather than through a return.
    auto exits = [](LPVOID) -> DWORD { ExitThread(7); };
    // An explicit stack size of 64 * 1024 bytes is passed instead of the default 0.
    Handle exited(CreateThread(nullptr, 64 * 1024, exits, nullptr, 0, nullptr));
    ASSERT_EQ(WaitForSingleObject(exited, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(exited, &code));
    EXPECT_EQ(code, 7u);

    unsigned beginId = 0;
    auto begun = [](void*) -> unsigned { _endthreadex(9); };
    // _beginthreadex returns the handle as an integer; the cast lets the same wait and exit-code
    // calls apply.
    Handle viaCrt(
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, begun, nullptr, 0, &beginId)));
    ASSERT_EQ(WaitForSingleObject(viaCrt, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(viaCrt, &code));
    EXPECT_EQ(code, 9u);
    EXPECT_NE(beginId, 0u);
}

TEST(Threads, SuspendedThreadRunsAfterResume) {
    // A static, because a capture-less thread routine cannot reach a local. It is reset because a
    // static keeps its value across repeated runs of the test.
    static std::atomic<int> ran{0};
    ran = 0;
    auto body = [](LPVOID) -> DWORD {
        ran = 1;
        return 5;
    };
    Handle thread(CreateThread(nullptr, 0, body, nullptr, CREATE_SUSPENDED, nullptr));
    ASSERT_NE(thread.h, nullptr);
    DWORD code = 0;
    // A suspended thread has not ended, so its exit code reads STILL_ACTIVE and the 50 ms wait
    // below times out.
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(thread, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_BELOW_NORMAL));
    // ResumeThread returns the suspend count before the call: 1 from CREATE_SUSPENDED, and
    // dropping it to 0 lets the thread run. On the finished thread further down it returns 0.
    EXPECT_EQ(ResumeThread(thread), 1u);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(ResumeThread(thread), 0u);
}

// A thread whose id was not asked for at creation still tells it through its handle, also
// while it waits suspended; it is the id the thread itself sees.
TEST(Threads, IdNotAskedForAtCreationIsToldByTheHandle) {
    // A static for the same reason as ran above: the thread routine cannot capture.
    static std::atomic<DWORD> seen{0};
    seen = 0;
    auto body = [](LPVOID) -> DWORD {
        seen = GetCurrentThreadId();
        return 0;
    };
    // The loop runs once with the thread started at once and once suspended; in the suspended case
    // the id is read from the handle before the thread has run at all.
    for (const DWORD flags : {DWORD{0}, DWORD{CREATE_SUSPENDED}}) {
        Handle thread(CreateThread(nullptr, 0, body, nullptr, flags, nullptr));
        ASSERT_NE(thread.h, nullptr);
        // In the unsuspended case the thread may already have ended, and the handle must still
        // give its id.
        const DWORD id = GetThreadId(thread);
        EXPECT_NE(id, 0u);
        EXPECT_NE(id, GetCurrentThreadId());
        if (flags == CREATE_SUSPENDED) {
            EXPECT_EQ(ResumeThread(thread), 1u);
        }
        ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
        // The id the thread saw for itself must equal the one read from its handle.
        EXPECT_EQ(seen.load(), id);
    }
}

TEST(Threads, MutexHeldByAnEndingLayerThreadIsAbandoned) {
    Handle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    // The mutex handle travels as the thread parameter because the routine cannot capture. The
    // zero wait takes the mutex, and the thread then ends while still owning it.
    auto take = [](LPVOID m) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(m), 0); };
    Handle thread(CreateThread(nullptr, 0, take, mutex.h, 0, nullptr));
    HANDLE both[] = {thread, mutex};
    // The thread's end and the abandoned mutex are seen together.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10000), WAIT_ABANDONED_0 + 1);
    // WAIT_ABANDONED_0 + 1 names index 1, the mutex, and the wait made this thread its owner, so
    // it releases here.
    EXPECT_TRUE(ReleaseMutex(mutex));
}

// SignalObjectAndWait releases the owned mutex and then takes the set auto-reset event in one
// call. Another thread can then take the mutex, and a second call from a thread that no longer
// owns it fails with ERROR_NOT_OWNER.
TEST(Handles, SignalObjectAndWaitAndDuplicates) {
    Handle mutex(CreateMutexW(nullptr, TRUE, nullptr));
    Handle event(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    // Releases the mutex, then takes the event.
    EXPECT_EQ(SignalObjectAndWait(mutex, event, 0, FALSE), WAIT_OBJECT_0);
    DWORD otherWait = WAIT_FAILED;
    std::thread([&] {
        otherWait = WaitForSingleObject(mutex, 0);
        // The other thread releases what it took, so the mutex is free, not abandoned, when that
        // thread ends.
        ReleaseMutex(mutex);
    }).join();
    EXPECT_EQ(otherWait, WAIT_OBJECT_0);
    EXPECT_EQ(SignalObjectAndWait(mutex, event, 0, FALSE), WAIT_FAILED);  // not the owner
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

    // A duplicate names the same object and outlives the original.
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    // Setting the event through the copy is seen through event, showing that both handles name one
    // object.
    ASSERT_TRUE(SetEvent(copy));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

    // GetCurrentThread is a pseudo handle; duplicating it gives a real handle whose exit code and
    // id can be queried.
    HANDLE self = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                                0, FALSE, DUPLICATE_SAME_ACCESS));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(self, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(GetThreadId(self), GetCurrentThreadId());
    EXPECT_TRUE(CloseHandle(self));
    // Both duplicates are raw handles, not held by Handle, so they are closed here.
    EXPECT_TRUE(CloseHandle(copy));
}

TEST(Threads, ThreadNotStartedByTheLayerSignalsItsHandleWhenItEnds) {
    HANDLE handle = nullptr;
    // A thread created by std::thread duplicates its own pseudo handle into a real one. After join
    // that handle must read as signalled.
    std::thread worker([&] {
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &handle, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
    });
    worker.join();
    ASSERT_NE(handle, nullptr);
    // After join the thread has already ended; the 10-second bound only keeps a wrong result from
    // hanging.
    EXPECT_EQ(WaitForSingleObject(handle, 10000), WAIT_OBJECT_0);
    CloseHandle(handle);
}

}  // namespace
