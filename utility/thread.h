// The base of worker threads: a thread with a manual-reset stop event that its body watches.
// The owner starts and stops it from any one thread; the body runs on the new thread.
#pragma once

#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace zu::win32::multithread {

class thread {
  public:
    thread() = default;
    // Neither stops nor waits: the owner stops the thread first. A thread left running by a
    // failed timed stop keeps its handles until then.
    virtual ~thread() = default;
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;

    // Creates the stop event and the thread, resumed unless `suspended`. Does nothing when a
    // thread exists already.
    void start(bool suspended = false);
    // Signals the stop event, waits for the thread without limit and closes its handles.
    void stop();
    // Signals the stop event and waits up to `timeout_ms`. True when the thread ended (its
    // handles are then closed). A thread that did not end is never ended by force, whatever
    // `terminate` asks: it is left to end by itself, the answer is false and the handles stay.
    bool stop(DWORD timeout_ms, bool terminate, DWORD exit_code);

    HANDLE get_handle() const { return thread_.get(); }
    HANDLE get_stop_event() const { return stop_event_.get(); }
    DWORD get_id() const { return id_; }

  protected:
    // The thread body; its result is the thread's exit code.
    virtual DWORD run() = 0;

  private:
    static DWORD WINAPI entry(LPVOID self);
    void release_handles();

    DWORD id_ = 0;
    platform::unique_handle thread_;
    platform::unique_handle stop_event_;
};

}  // namespace zu::win32::multithread
