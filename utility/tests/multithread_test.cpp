/*
 * Checks that critical_section lets its owning thread enter again while try_lock from another
 * thread fails, and that a named mutex opened with the existing-only flag never creates the
 * object. Ownership is per thread, so every probe of a held lock runs on a second thread.
 */
#include "utility/multithread.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/scoped_machine.h"

// These tests lock recursively and try the lock from other threads on purpose, which the lock
// analysis cannot follow.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace mt = zu::win32::multithread;

TEST(Locks, CriticalSectionIsReentrantAndTryLockSeesOtherOwners) {
    mt::critical_section section;
    section.lock();
    section.lock();  // the owner enters again
    // The owner's try_lock succeeds and adds a third level, which is why three unlocks follow.
    EXPECT_TRUE(section.try_lock());
    bool other = true;
    std::thread([&] { other = section.try_lock(); }).join();
    EXPECT_FALSE(other);
    section.unlock();
    section.unlock();
    section.unlock();
    // After all three unlocks another thread can take the section; it releases it again so nothing
    // stays held.
    std::thread([&] {
        other = section.try_lock();
        if (other) {
            section.unlock();
        }
    }).join();
    EXPECT_TRUE(other);
}

TEST(Locks, MutexOpenExistingCreatesNothing) {
    platform::testing::ScopedMachine machine;
    // With true the mutex only opens an existing object, so a name nobody created gives a null
    // handle.
    mt::mutex missing(true, L"velmora-test-missing-mutex");
    EXPECT_EQ(missing.handle(), nullptr);
    {
        mt::mutex opened_again(true, L"velmora-test-missing-mutex");
        EXPECT_EQ(opened_again.handle(), nullptr);  // the first attempt made nothing
    }
    mt::mutex created(false, L"velmora-test-shared-mutex");
    ASSERT_NE(created.handle(), nullptr);
    mt::mutex opened(true, L"velmora-test-shared-mutex");
    ASSERT_NE(opened.handle(), nullptr);

    created.lock();
    bool acquired = false;
    std::thread([&] {
        // A zero timeout tests ownership without blocking; the mutex held by this thread is not
        // available to the other.
        acquired = WaitForSingleObject(opened.handle(), 0) == WAIT_OBJECT_0;
    }).join();
    EXPECT_FALSE(acquired);
    created.unlock();

    mt::mutex unnamed;
    EXPECT_NE(unnamed.handle(), nullptr);
    // An unnamed mutex still gets a handle; scoped_lock releases it at the end of the test.
    mt::scoped_lock<mt::mutex> hold(unnamed);
}
