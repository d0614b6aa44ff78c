// The window manager's in-process state, shared by its three sources: the window table and
// classes (window_table.cpp), the per-thread message queues with sent messages and timers
// (window_queue.cpp), and the window and class functions (window.cpp).
//
// Locks: the table's lock (WindowTable().lock) guards the table, the classes and the mutable
// fields of every window; each queue's own lock guards that queue. A queue's lock is never held
// while taking the table's, and no window procedure runs under either.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/posix/internal/mutex.h"
#include "platform/posix/internal/waiter.h"
#include "platform/posix/internal/windowing.h"
#include "platform/window.h"

namespace platform::detail {

using Clock = std::chrono::steady_clock;

constexpr UINT kMinimumTimerElapse = USER_TIMER_MINIMUM;
inline const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

// A class name given as an atom (MAKEINTATOM) rather than a string.
inline bool IsAtomName(LPCWSTR name) {
    return (reinterpret_cast<ULONG_PTR>(name) >> 16) == 0;
}

class MessageQueue;
struct WindowClass;
struct Window;

struct WindowState {
    Mutex lock;
    std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> queues GUARDED_BY(lock);
    std::unordered_map<std::uintptr_t, std::shared_ptr<Window>> windows GUARDED_BY(lock);
    // Moves on (under `lock`) each time a window leaves `windows`: a thread may keep using the
    // window it last looked up for as long as the count stays the same.
    std::atomic<std::uint64_t> removals{0};
    std::vector<std::shared_ptr<WindowClass>> classes GUARDED_BY(lock);
    std::uint32_t nextIndex GUARDED_BY(lock) = 1;
    ATOM nextAtom GUARDED_BY(lock) = 0xC000;
    HWND foreground GUARDED_BY(lock) = nullptr;
};

// The process's window state; lives to process exit, past static destructors.
WindowState& WindowTable();

// Name and information are fixed once registered; the count of windows is the table's.
struct WindowClass {
    std::wstring name;
    ATOM atom = 0;
    WNDCLASSEXW info{};
    int windows GUARDED_BY(WindowTable().lock) = 0;
    bool system = false;
};

// A window of this process. The handle, class, instance, parent, owner thread and queue are
// fixed at creation; the fields set later are guarded by the table's lock.
struct Window {
    HWND handle = nullptr;
    std::shared_ptr<WindowClass> cls;
    std::atomic<WNDPROC> proc{nullptr};  // read without the table's lock when a message is handled
    LONG_PTR userData GUARDED_BY(WindowTable().lock) = 0;
    LONG_PTR id GUARDED_BY(WindowTable().lock) = 0;
    std::vector<BYTE> extra GUARDED_BY(WindowTable().lock);
    std::wstring text GUARDED_BY(WindowTable().lock);
    DWORD style GUARDED_BY(WindowTable().lock) = 0;
    DWORD exStyle GUARDED_BY(WindowTable().lock) = 0;
    HWND parent = nullptr;  // parent or owner; null for top-level and message-only windows
    HINSTANCE instance = nullptr;
    bool messageOnly = false;
    bool visible GUARDED_BY(WindowTable().lock) = false;
    bool destroying GUARDED_BY(WindowTable().lock) = false;
    DWORD threadId = 0;
    std::weak_ptr<MessageQueue> queue;
    std::string runtimeFolder;  // where the window is listed for other processes
};

// A message sent to a thread by another thread or process; `reply` runs once.
struct SentMessage {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    ULONG_PTR copyDataTag = 0;
    std::vector<BYTE> payload;
    bool hasCopyData = false;
    std::function<void(LRESULT, DWORD)> reply;
};

struct Timer {
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    UINT elapse = 0;
    TIMERPROC proc = nullptr;
    Clock::time_point due;
};

// The message queue of one thread. Other threads add posted and sent messages under `lock`
// and wake the owner through its waiter; the owner takes the posted messages to its own side
// all at once.
class MessageQueue {
  public:
    MessageQueue(DWORD thread, ThreadWaiter* waiter) : threadId(thread), waiter_(waiter) {}

    // Adds a posted message (its time stamp no earlier than the one before it) or a sent one,
    // and wakes the owner; false (and nothing added) when the owner thread has ended.
    bool Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) EXCLUDES(lock);
    bool Send(std::shared_ptr<SentMessage> sent) EXCLUDES(lock);

    // Whether a sent message may be waiting, read without the lock (a send that comes after
    // the read wakes the owner).
    bool MaySend() const { return sentWaiting_.load(std::memory_order_seq_cst); }
    // The sent list was emptied.
    void SentTaken() REQUIRES(lock) { sentWaiting_.store(false, std::memory_order_seq_cst); }

    // Owner thread only: moves the posted messages to the end of `taken`, dropping the ones
    // before `takenFirst`; returns where the moved ones start.
    std::size_t TakePosted() REQUIRES(lock);
    // Owner thread only, under `lock`: its look found no message for it, so the next post must
    // wake it.
    void OwnerMayWait() REQUIRES(lock) { ownerLooksAgain_ = false; }

    void Wake() {
        std::lock_guard<std::mutex> guard(waiterLock_);
        if (attached_) {
            waiter_->Notify();
        }
    }
    void DetachWaiter() {
        std::lock_guard<std::mutex> guard(waiterLock_);
        attached_ = false;
    }

    const DWORD threadId;

    // The owner's side, on cache lines of its own (posting threads write the lock's).
    // Posted messages the owner took, oldest first, from `takenFirst` on. The two lists trade
    // their buffers, so a steady flow of messages allocates nothing.
    alignas(64) std::vector<MSG> taken;
    std::size_t takenFirst = 0;

    alignas(64) Mutex lock;
    std::vector<MSG> posted GUARDED_BY(lock);
    std::deque<std::shared_ptr<SentMessage>> sent GUARDED_BY(lock);
    std::vector<Timer> timers GUARDED_BY(lock);
    bool quit GUARDED_BY(lock) = false;
    int quitCode GUARDED_BY(lock) = 0;
    bool alive GUARDED_BY(lock) = true;
    UINT_PTR nextThreadTimerId GUARDED_BY(lock) = 1;

  private:
    // The owner's waiter exists while the queue is alive, so the generation moves on under the
    // lock; the owner's word is woken only when the owner may sleep.
    void Delivered(bool sleeping) {
        if (sleeping) {
            std::lock_guard<std::mutex> guard(waiterLock_);
            if (attached_) {
                waiter_->WakeSleeper();
            }
        }
    }

    // Set by a post that woke the owner, cleared when the owner looks and finds no message for
    // it. While it is set the owner looks again before it sleeps, so further posts need not
    // move its waiter on.
    bool ownerLooksAgain_ GUARDED_BY(lock) = false;
    DWORD lastTime_ GUARDED_BY(lock) = 0;  // the time stamp of the newest post
    std::mutex waiterLock_;
    ThreadWaiter* const waiter_;
    bool attached_ = true;  // false once the owner thread ended (its waiter may be gone)
    // Read by the owner at every look, written by sends only.
    alignas(64) std::atomic<bool> sentWaiting_{false};
};

// Queues (window_queue.cpp).

// The calling thread's queue, made on first use; null (with ERROR_INVALID_THREAD_ID) once the
// thread's queue has ended at thread exit, for the destructors and exit functions that run later
// on the thread: they find no queue, and none is made again.
const std::shared_ptr<MessageQueue>& CurrentQueue() EXCLUDES(WindowTable().lock);
std::shared_ptr<MessageQueue> QueueOfThread(DWORD threadId) EXCLUDES(WindowTable().lock);
// Sends to a window of any thread or process and waits for the answer.
bool SendAny(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs,
             LRESULT* result);

// The window table (window_table.cpp).

bool IsLocal(HWND hwnd);
HWND DesktopHandle();
// Removes a window from the table.
void RemoveWindowLocked(HWND hwnd) REQUIRES(WindowTable().lock);

// A window of this process found in the table, with its queue (null once the queue is gone).
struct WindowEntry {
    HWND hwnd = nullptr;
    std::uint64_t removals = 0;
    std::shared_ptr<Window> window;
    std::shared_ptr<MessageQueue> queue;
};

// Finds a window of this process. The entry returned is the calling thread's kept one, valid
// until the thread looks up a window again, or `fallback` while the thread is ending.
const WindowEntry* LookupLocalWindow(HWND hwnd, WindowEntry& fallback) EXCLUDES(WindowTable().lock);
std::shared_ptr<Window> FindLocalWindow(HWND hwnd) EXCLUDES(WindowTable().lock);
// FindLocalWindow, with ERROR_INVALID_WINDOW_HANDLE when there is none.
std::shared_ptr<Window> LocalWindowOrError(HWND hwnd) EXCLUDES(WindowTable().lock);
// A window of another process, read from that process's published list.
std::optional<WindowRecord> FindRemoteWindow(HWND hwnd);
// Rewrites this process's published window list in `folder`.
void Republish(const std::string& folder) EXCLUDES(WindowTable().lock);
// Removes the windows of an ended thread (without WM_DESTROY) and republishes.
void DestroyThreadWindows(DWORD threadId) EXCLUDES(WindowTable().lock);

bool MatchesClass(const WindowClass& cls, LPCWSTR name);
// A class of the module `instance` (null: the program's own), an application global class or a
// system class, in that order.
HINSTANCE ClassInstance(HINSTANCE instance);
std::shared_ptr<WindowClass> FindClassLocked(LPCWSTR name, HINSTANCE instance)
    REQUIRES(WindowTable().lock);
std::shared_ptr<WindowClass> FindClass(LPCWSTR name, HINSTANCE instance)
    EXCLUDES(WindowTable().lock);
// Registers the system classes ("Message") once.
void EnsureSystemClasses() EXCLUDES(WindowTable().lock);

// Calls the window's procedure (none of the layer's locks held).
LRESULT CallProc(const Window& window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CallProc(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace platform::detail
