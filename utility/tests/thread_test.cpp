/*
 * Tests the multithread thread class through a worker whose run counts its calls and blocks on an
 * event, and then tests the reference-counted singleton_ex. Each thread test runs with a
 * ScopedMachine member in place. The cases cover a repeated start, stop reaping a thread that has
 * ended, a suspended start, and a stop that times out, keeps the thread and leaves a debug trace.
 */
#include "utility/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/debug.h"
#include "platform/testing/scoped_machine.h"
#include "platform/unique_handle.h"
#include "utility/singleton_ex.h"

namespace mt = zu::win32::multithread;

namespace {

// Ends when its stop event is set, unless told to ignore it; then it waits for `release`.
class worker : public mt::thread {
  public:
    // The release event is manual-reset and starts unset, so a worker told to ignore its stop
    // event blocks until release is called.
    explicit worker(bool ignore_stop = false)
        : ignore_stop_(ignore_stop), release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    void release() { SetEvent(release_.get()); }
    std::atomic<int> runs{0};

  protected:
    // Counts each entry so the tests can check that run happened exactly once, then returns 42,
    // which the test reads back as the thread's exit code.
    DWORD run() override {
        ++runs;
        WaitForSingleObject(ignore_stop_ ? release_.get() : get_stop_event(), INFINITE);
        return 42;
    }

  private:
    bool ignore_stop_;
    platform::unique_handle release_;
};

class Thread : public ::testing::Test {
  protected:
    platform::testing::ScopedMachine machine;
};

TEST_F(Thread, RunsUntilStoppedAndReturnsItsExitCode) {
    worker w;
    // Before start there is no thread to wait on, so stop returns false.
    EXPECT_FALSE(w.stop(10, false, 0));  // nothing to stop
    w.start();
    HANDLE handle = w.get_handle();
    const DWORD id = w.get_id();
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(w.get_stop_event(), nullptr);
    w.start();  // a second start does nothing
    EXPECT_EQ(w.get_handle(), handle);
    EXPECT_EQ(w.get_id(), id);
    SetEvent(w.get_stop_event());
    ASSERT_EQ(WaitForSingleObject(handle, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(handle, &code));
    EXPECT_EQ(code, 42u);
    // The thread has already ended, so stop succeeds and clears the handle, the stop event and the
    // id.
    EXPECT_TRUE(w.stop(10000, false, 0));
    EXPECT_EQ(w.get_handle(), nullptr);
    EXPECT_EQ(w.get_stop_event(), nullptr);
    EXPECT_EQ(w.get_id(), 0u);
    EXPECT_EQ(w.runs.load(), 1);
}

TEST_F(Thread, StartsSuspendedWhenAsked) {
    worker w;
    w.start(true);
    ASSERT_NE(w.get_handle(), nullptr);
    // The 30 ms wait times out and runs stays 0, so the thread exists but does not run until
    // ResumeThread.
    EXPECT_EQ(WaitForSingleObject(w.get_handle(), 30), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(w.runs.load(), 0);
    ResumeThread(w.get_handle());
    w.stop();
    EXPECT_EQ(w.runs.load(), 1);
    EXPECT_EQ(w.get_handle(), nullptr);
}

TEST_F(Thread, TimedStopNeverEndsAThreadByForce) {
    worker w(true);
    w.start();
    // Drains earlier traces so that the count below covers only the two timed stops.
    platform::TakeDebugTraces();
    // With and without the terminate flag, a 20 ms stop on a thread that ignores its stop event
    // fails and leaves the thread running.
    for (bool terminate : {false, true}) {
        EXPECT_FALSE(w.stop(20, terminate, 7));
        EXPECT_NE(w.get_handle(), nullptr);  // the handles are kept
        EXPECT_NE(w.get_stop_event(), nullptr);
        EXPECT_EQ(WaitForSingleObject(w.get_handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    const auto traces = platform::TakeDebugTraces();
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_NE(traces[0].find(L"did not end"), std::wstring::npos);
    // The trace names the thread's id, which can still be read because the failed stop kept it.
    EXPECT_NE(traces[0].find(std::to_wstring(w.get_id())), std::wstring::npos);
    // Letting run return is what allows the next stop to succeed and clear the handles.
    w.release();
    EXPECT_TRUE(w.stop(10000, false, 0));
    EXPECT_EQ(w.get_handle(), nullptr);
}

struct counted {
    static inline int alive = 0;
    counted() { ++alive; }
    ~counted() { --alive; }
};

// create_instance builds the object only on its first call and raises the use count on every call;
// destroy_instance lowers the count, deletes the object only when the count reaches zero, and does
// nothing when there is no instance.
TEST_F(Thread, SingletonLivesWhileItHasUsers) {
    using single = zu::design_pattern::singleton_ex<counted>;
    EXPECT_EQ(single::get_instance(), nullptr);
    single::destroy_instance();  // nothing to destroy
    single::create_instance();
    counted* first = single::get_instance();
    ASSERT_NE(first, nullptr);
    single::create_instance();
    EXPECT_EQ(single::get_instance(), first);
    EXPECT_EQ(single::get_use_count(), 2);
    single::destroy_instance();
    EXPECT_EQ(single::get_instance(), first);
    EXPECT_EQ(counted::alive, 1);
    single::destroy_instance();
    EXPECT_EQ(single::get_instance(), nullptr);
    EXPECT_EQ(counted::alive, 0);
    EXPECT_EQ(single::get_use_count(), 0);
}

}  // namespace
