/*
 * Runs a derived class's run() on a new Win32 thread and stops it through a manual-reset event the
 * body watches. start() creates the event, then the thread. Either stop() sets the event and waits
 * on the thread handle; once the thread has ended, release_handles() closes both handles and
 * zeroes the id.
 */
#include "utility/thread.h"

#include <cwchar>

namespace zu::win32::multithread {

DWORD WINAPI thread::entry(LPVOID self) {
    return static_cast<thread*>(self)->run();
}

void thread::start(bool suspended) {
    if (thread_) {
        return;
    }
    // The event exists before the thread so the body can wait on it at once; manual reset keeps it
    // signalled for every later wait.
    platform::unique_handle stop_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop_event) {
        return;
    }
    stop_event_ = std::move(stop_event);
    DWORD id = 0;
    // Created suspended so the handle and id are stored before run() begins; a failed start leaves
    // both handles empty, so start() can be tried again.
    HANDLE handle = CreateThread(nullptr, 0, &thread::entry, this, CREATE_SUSPENDED, &id);
    if (handle == nullptr) {
        stop_event_.reset();
        return;
    }
    thread_.reset(handle);
    id_ = id;
    if (!suspended) {
        ResumeThread(handle);
    }
}

void thread::stop() {
    if (!thread_) {
        return;
    }
    SetEvent(stop_event_.get());
    WaitForSingleObject(thread_.get(), INFINITE);
    release_handles();
}

bool thread::stop(DWORD timeout_ms, bool terminate, DWORD exit_code) {
    if (!thread_) {
        return false;
    }
    SetEvent(stop_event_.get());
    if (WaitForSingleObject(thread_.get(), timeout_ms) == WAIT_OBJECT_0) {
        release_handles();
        return true;
    }
    // No forced end: the body may hold locks or state that a kill would leave broken.
    wchar_t trace[160];
    swprintf(trace, sizeof trace / sizeof trace[0],
             L"zu::thread: thread %lu did not end within %lu ms (terminate %d, code %lu); left "
             L"to end by itself\n",
             static_cast<unsigned long>(id_), static_cast<unsigned long>(timeout_ms),
             terminate ? 1 : 0, static_cast<unsigned long>(exit_code));
    OutputDebugStringW(trace);
    return false;
}

void thread::release_handles() {
    thread_.reset();
    stop_event_.reset();
    id_ = 0;
}

}  // namespace zu::win32::multithread
