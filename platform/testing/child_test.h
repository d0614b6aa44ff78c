// Test support: one test of the running test program, run afresh in a process of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace platform::testing {

// Runs the test `name` ("Suite.DISABLED_Case": a hidden test, run only when asked for) of this
// test program in a new process, spawned and exec'd rather than forked: a forked copy of a
// process that already runs threads may find a lock (the allocator's, a registry's) held by a
// thread it no longer has, and its fork handlers run before anything else. The child gets this
// process's environment with `environment` ("NAME=value") added or replaced, and none of its
// descriptors beyond the standard three and the line it tells on (see TellParent). Every wait is
// bounded; a child still running at the end is killed and reaped.
class ChildTest {
  public:
    ChildTest(const std::string& name, const std::vector<std::string>& environment);
    ~ChildTest();
    ChildTest(const ChildTest&) = delete;
    ChildTest& operator=(const ChildTest&) = delete;

    bool Started() const { return pid_ > 0; }
    // Waits until the child tells (TellParent) within `timeout`; false when it ended or the
    // time passed first.
    bool WaitTold(std::chrono::milliseconds timeout);
    // Waits for the child to end within `timeout`, killing it past that. Returns its exit code,
    // or -1 when a signal ended it (also when it was killed here) or it was never started.
    int Wait(std::chrono::milliseconds timeout);
    // Kills the child and reaps it; returns as Wait does.
    int Kill();

  private:
    pid_t pid_ = -1;
    int told_ = -1;    // the reading end of the line the child tells on
    int status_ = -1;  // the exit code, once reaped
};

// Waits for the child process `pid` to end within `timeout`, killing it past that, and reaps
// it. Returns its exit code, or -1 when a signal ended it (also when it was killed here).
int WaitForChild(pid_t pid, std::chrono::milliseconds timeout);

// In a child run by ChildTest: tells the parent it is ready. False when not run that way or
// the parent is gone.
bool TellParent();

}  // namespace platform::testing
