// Thread and process objects behind thread and process handles.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/internal/wait.h"

namespace platform::detail {

// A thread of this process. Signalled when the thread has ended.
class ThreadObject : public Waitable {
  public:
    bool TryAcquire(bool&) override { return exited; }

    // Guarded by WaitLock().
    bool exited = false;
    DWORD exitCode = 0;

    // The thread's id: set by the thread as it starts (a thread the layer did not start has
    // it from the start); waits for that.
    DWORD ThreadId() {
        std::unique_lock<std::mutex> hold(gateLock);
        gate.wait(hold, [&] { return threadId != 0; });
        return threadId;
    }

    // Start gate: the thread's id once it is known, and the gate of a thread created
    // suspended.
    std::mutex gateLock;
    std::condition_variable gate;
    DWORD threadId = 0;
    DWORD suspendCount = 0;
};

// A process: a child started here (reaped by a thread of its own), this process, or another
// process opened by id (watched through a pidfd, polled).
class ProcessObject : public Waitable {
  public:
    ~ProcessObject() override;

    bool TryAcquire(bool&) override;
    bool Polled() const override { return !child && !self; }

    pid_t pid = 0;
    std::uint64_t started = 0;  // the host's start time; 0 when it could not be read
    bool child = false;
    bool self = false;
    int pidfd = -1;
    // Guarded by WaitLock().
    bool exited = false;
    DWORD exitCode = 0;
    bool terminated = false;  // ended through TerminateProcess with `terminateCode`
    DWORD terminateCode = 0;
};

// The main thread of a child process: signalled when the process ends.
class ProcessThreadObject : public Waitable {
  public:
    explicit ProcessThreadObject(std::shared_ptr<ProcessObject> process)
        : process(std::move(process)) {}
    bool TryAcquire(bool& abandoned) override { return process->TryAcquire(abandoned); }
    bool Polled() const override { return process->Polled(); }

    std::shared_ptr<ProcessObject> process;
};

// The host path of the running program and the Windows folder holding it.
std::string ProgramHostPath();

}  // namespace platform::detail
