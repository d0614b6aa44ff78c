// Threads: CreateThread, _beginthreadex, ExitThread, exit codes and thread handles.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/posix/internal/process.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace platform::detail {
namespace {

// Ends the thread's object when the thread ends: after its start routine, through ExitThread,
// or (for threads the layer did not start) when the thread's storage goes.
struct ThreadHolder {
    // Shared with the handle table and with StartData; it stays null until ThreadMain sets it or
    // CurrentThreadObject creates one.
    std::shared_ptr<ThreadObject> object;
    // Runs when thread storage is destroyed; it has no effect if the object already exited, so an
    // earlier exit code is kept.
    ~ThreadHolder() { Finish(0); }

    void Finish(DWORD exitCode) {
        if (!object) {
            return;
        }
        // Mutexes are abandoned before the object is signalled, so a waiter woken by the thread's
        // end already finds them abandoned.
        AbandonMutexesOfCurrentThread();
        std::lock_guard<std::mutex> guard(WaitLock());
        // Only the first Finish records a code and notifies; the later calls from Ending,
        // ExitThread or the destructor do nothing.
        if (!object->exited) {
            object->exited = true;
            object->exitCode = exitCode;
            object->NotifyWaiters();
        }
    }
};
thread_local ThreadHolder t_thread;
// Holds the start routine's result or ExitThread's code until Ending passes it to Finish.
thread_local DWORD t_exitCode = 0;

// Allocated by CreateThread and passed through pthread_create's void pointer; ThreadMain deletes
// it.
struct StartData {
    std::shared_ptr<ThreadObject> object;
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
};

// Runs on the new thread, which owns `argument`; unwinds through here when the thread calls
// ExitThread.
void* ThreadMain(void* argument) {
    std::shared_ptr<ThreadObject> object;
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    {
        // The fields are copied out first, so the start data is freed at the end of this block.
        const std::unique_ptr<StartData> data(static_cast<StartData*>(argument));
        object = data->object;
        start = data->start;
        parameter = data->parameter;
    }
    // Set before the gate, so CurrentThreadObject on this thread returns the same object the
    // handle refers to.
    t_thread.object = object;
    {
        std::unique_lock<std::mutex> gate(object->gateLock);
        // The id is published under gateLock and waiters are woken. A thread created suspended
        // then blocks here until ResumeThread brings the count to zero.
        object->threadId = GetCurrentThreadId();
        object->gate.notify_all();
        object->gate.wait(gate, [&] { return object->suspendCount == 0; });
    }
    // Its destructor runs both on a normal return and when ExitThread unwinds the stack, finishing
    // with whatever t_exitCode holds at that point.
    struct Ending {
        ~Ending() { t_thread.Finish(t_exitCode); }
    } ending;
    t_exitCode = start(parameter);
    return nullptr;
}

}  // namespace

std::shared_ptr<Waitable> CurrentThreadObject() {
    // Threads the layer did not start get an object on first request, so they can be waited on
    // too; their holder finishes it with code 0 when the thread ends.
    if (!t_thread.object) {
        t_thread.object = std::make_shared<ThreadObject>();
        t_thread.object->threadId = GetCurrentThreadId();
    }
    return t_thread.object;
}

}  // namespace platform::detail

using namespace platform::detail;

extern "C" DWORD WINAPI GetCurrentThreadId() {
    // The kernel thread id is fetched once per thread and cached.
    thread_local const DWORD id = static_cast<DWORD>(syscall(SYS_gettid));
    return id;
}

extern "C" HANDLE WINAPI GetCurrentThread() {
    // A constant pseudo-handle that is not registered in the handle table.
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2));
}

extern "C" HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize,
                                      LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                      DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (lpStartAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto data = std::make_unique<StartData>();
    data->object = std::make_shared<ThreadObject>();
    // A suspended thread starts with a count of 1 and waits at ThreadMain's gate before its start
    // routine runs.
    data->object->suspendCount = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
    data->start = lpStartAddress;
    data->parameter = lpParameter;
    // A reference of its own is kept, since the start data passes to the new thread and may be
    // freed before it is used here.
    const std::shared_ptr<ThreadObject> object = data->object;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Detached, because nothing joins; the thread's end is observed through its ThreadObject.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // Zero keeps the pthread default. Otherwise the size is raised to PTHREAD_STACK_MIN and
    // rounded up to whole pages: 70000 with 4096-byte pages becomes 73728, provided that is above
    // the minimum.
    if (dwStackSize != 0) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        std::size_t size = std::max<std::size_t>(dwStackSize, PTHREAD_STACK_MIN);
        size = (size + page - 1) / page * page;
        pthread_attr_setstacksize(&attributes, size);
    }
    pthread_t thread;
    const int rc = pthread_create(&thread, &attributes, ThreadMain, data.get());
    pthread_attr_destroy(&attributes);
    // Every creation failure is reported as out of memory; the start data is still owned here and
    // is freed on return.
    if (rc != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The new thread owns its start data now.
    data.release();
    // Its id is known once it runs: waited for only when asked for.
    if (lpThreadId) {
        *lpThreadId = object->ThreadId();
    }
    return AddHandle(object);
}

extern "C" std::uintptr_t __cdecl _beginthreadex(void* security, unsigned stack_size,
                                                 unsigned(__stdcall* start_address)(void*),
                                                 void* arglist, unsigned initflag,
                                                 unsigned* thrdaddr) {
    // The id goes through a DWORD and is copied out, since thrdaddr points to an unsigned.
    DWORD id = 0;
    // The routine's signature differs only in the return type's name (unsigned vs DWORD).
    HANDLE handle = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stack_size,
                                 reinterpret_cast<LPTHREAD_START_ROUTINE>(start_address), arglist,
                                 initflag, thrdaddr != nullptr ? &id : nullptr);
    if (thrdaddr) {
        *thrdaddr = id;
    }
    return reinterpret_cast<std::uintptr_t>(handle);
}

extern "C" void WINAPI ExitThread(DWORD dwExitCode) {
    // Stored first so that Ending, which runs during pthread_exit's unwind, finishes with this
    // code if nothing has finished the object yet.
    t_exitCode = dwExitCode;
    if (t_thread.object) {
        // A thread the layer did not start has no ThreadMain to finish its object.
        t_thread.Finish(dwExitCode);
    }
    pthread_exit(nullptr);
}

extern "C" void __cdecl _endthreadex(unsigned retval) {
    ExitThread(retval);
}

extern "C" BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    auto object = LookupWaitable(hThread);
    // Held while reading exited and exitCode, the same lock Finish takes when it writes them.
    std::lock_guard<std::mutex> guard(WaitLock());
    if (auto* thread = dynamic_cast<ThreadObject*>(object.get())) {
        if (lpExitCode) {
            *lpExitCode = thread->exited ? thread->exitCode : STILL_ACTIVE;
        }
        return TRUE;
    }
    if (auto* main = dynamic_cast<ProcessThreadObject*>(object.get())) {
        bool unused = false;
        // A handle to a process's main thread takes its exit state from the process object.
        const bool ended = main->process->TryAcquire(unused);
        if (lpExitCode) {
            *lpExitCode = ended ? main->process->exitCode : STILL_ACTIVE;
        }
        return TRUE;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

extern "C" DWORD WINAPI ResumeThread(HANDLE hThread) {
    auto object = LookupWaitable(hThread);
    if (auto* thread = dynamic_cast<ThreadObject*>(object.get())) {
        std::lock_guard<std::mutex> guard(thread->gateLock);
        const DWORD previous = thread->suspendCount;
        // The count is decremented only while positive, and the thread is woken when it reaches
        // zero. A thread created suspended returns 1 on the first call and 0 on any later call.
        if (previous > 0 && --thread->suspendCount == 0) {
            thread->gate.notify_all();
        }
        return previous;
    }
    // Process main-thread handles are never suspended here, so resuming one is a no-op that
    // returns 0.
    if (dynamic_cast<ProcessThreadObject*>(object.get())) {
        return 0;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
}

extern "C" BOOL WINAPI SetThreadPriority(HANDLE hThread, int) {
    // Only the handle is checked; the priority argument is ignored.
    if (!LookupWaitable(hThread)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

extern "C" int WINAPI GetThreadPriority(HANDLE hThread) {
    if (!LookupWaitable(hThread)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return THREAD_PRIORITY_NORMAL;
}

extern "C" DWORD WINAPI GetThreadId(HANDLE Thread) {
    auto object = LookupWaitable(Thread);
    if (auto* thread = dynamic_cast<ThreadObject*>(object.get())) {
        // ThreadId supplies the id that the new thread publishes once it runs; a process
        // main-thread handle answers with the process id.
        return thread->ThreadId();
    }
    if (auto* main = dynamic_cast<ProcessThreadObject*>(object.get())) {
        return static_cast<DWORD>(main->process->pid);
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}
