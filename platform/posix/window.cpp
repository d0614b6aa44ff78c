// Window classes, windows, per-thread message queues, sent messages and timers.
#include "platform/window.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal/wait.h"
#include "internal/waiter.h"
#include "internal/windowing.h"
#include "platform/debug.h"
#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/sync.h"
#include "platform/time.h"

namespace platform::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr UINT kMinimumTimerElapse = 10;  // USER_TIMER_MINIMUM
const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

// A class name given as an atom (MAKEINTATOM) rather than a string.
bool IsAtomName(LPCWSTR name) {
    return (reinterpret_cast<ULONG_PTR>(name) >> 16) == 0;
}

struct WindowClass {
    std::wstring name;
    ATOM atom = 0;
    WNDCLASSEXW info{};
    int windows = 0;
    bool system = false;
};

class MessageQueue;

struct Window {
    HWND handle = nullptr;
    std::shared_ptr<WindowClass> cls;
    std::atomic<WNDPROC> proc{nullptr};  // read without the table's lock when a message is handled
    LONG_PTR userData = 0;
    LONG_PTR id = 0;
    std::vector<BYTE> extra;
    std::wstring text;
    DWORD style = 0;
    DWORD exStyle = 0;
    HWND parent = nullptr;  // parent or owner; null for top-level and message-only windows
    HINSTANCE instance = nullptr;
    bool messageOnly = false;
    bool visible = false;
    bool destroying = false;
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
// and wake the owner through its waiter.
class MessageQueue {
  public:
    MessageQueue(DWORD thread, ThreadWaiter* waiter) : threadId(thread), waiter_(waiter) {}

    // Runs `add` under `lock` and wakes the owner; false (and nothing added) when the owner
    // thread has ended. The owner's waiter exists while the queue is alive, so the generation
    // moves on under the lock; the lock of the waiter is taken only when the owner may sleep.
    template <typename Add>
    bool Deliver(Add&& add) {
        bool sleeping;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!alive) {
                return false;
            }
            add();
            sleeping = waiter_->Signal();
        }
        if (sleeping) {
            WakeOwner();
        }
        return true;
    }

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
    std::mutex lock;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::vector<Timer> timers;
    bool quit = false;
    int quitCode = 0;
    bool alive = true;
    UINT_PTR nextThreadTimerId = 1;

  private:
    void WakeOwner() {
        std::lock_guard<std::mutex> guard(waiterLock_);
        if (attached_) {
            waiter_->WakeSleeper();
        }
    }

    std::mutex waiterLock_;
    ThreadWaiter* const waiter_;
    bool attached_ = true;  // false once the owner thread ended (its waiter may be gone)
};

struct WindowState {
    std::mutex lock;
    std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> queues;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Window>> windows;
    // Moves on (under `lock`) each time a window leaves `windows`: a thread may keep using the
    // window it last looked up for as long as the count stays the same.
    std::atomic<std::uint64_t> removals{0};
    std::vector<std::shared_ptr<WindowClass>> classes;
    std::uint32_t nextIndex = 1;
    ATOM nextAtom = 0xC000;
    HWND foreground = nullptr;
};

WindowState& State() {
    static auto* state = new WindowState;  // lives to process exit, past static destructors
    return *state;
}

void DestroyThreadWindows(DWORD threadId);

// Holds the thread's queue; at thread exit the queue dies, its windows go and waiting senders
// are released.
struct QueueHolder {
    std::shared_ptr<MessageQueue> queue;
    ~QueueHolder() {
        if (!queue) {
            return;
        }
        std::deque<std::shared_ptr<SentMessage>> pending;
        {
            std::lock_guard<std::mutex> guard(queue->lock);
            queue->alive = false;
            pending.swap(queue->sent);
        }
        queue->DetachWaiter();
        for (auto& sent : pending) {
            sent->reply(0, ERROR_INVALID_WINDOW_HANDLE);
        }
        DestroyThreadWindows(queue->threadId);
        std::lock_guard<std::mutex> guard(State().lock);
        State().queues.erase(queue->threadId);
    }
};

thread_local QueueHolder t_queue;

const std::shared_ptr<MessageQueue>& CurrentQueue() {
    // The waiter is made first so that it outlives the queue holder at thread exit.
    ThreadWaiter& waiter = CurrentThreadWaiter();
    if (!t_queue.queue) {
        auto queue = std::make_shared<MessageQueue>(CurrentThreadId(), &waiter);
        std::lock_guard<std::mutex> guard(State().lock);
        State().queues[queue->threadId] = queue;
        t_queue.queue = queue;
    }
    return t_queue.queue;
}

std::shared_ptr<MessageQueue> QueueOfThread(DWORD threadId) {
    std::lock_guard<std::mutex> guard(State().lock);
    auto it = State().queues.find(threadId);
    return it == State().queues.end() ? nullptr : it->second;
}

bool IsLocal(HWND hwnd) {
    return HandleProcess(hwnd) == CurrentProcessId();
}

// Removes a window from the table; called with the table's lock held.
void RemoveWindowLocked(std::unordered_map<std::uintptr_t, std::shared_ptr<Window>>::iterator it) {
    State().windows.erase(it);
    State().removals.fetch_add(1, std::memory_order_release);
}

void RemoveWindowLocked(HWND hwnd) {
    auto it = State().windows.find(reinterpret_cast<std::uintptr_t>(hwnd));
    if (it != State().windows.end()) {
        RemoveWindowLocked(it);
    }
}

// A window of this process found in the table, with its queue (null once the queue is gone).
struct WindowEntry {
    HWND hwnd = nullptr;
    std::uint64_t removals = 0;
    std::shared_ptr<Window> window;
    std::shared_ptr<MessageQueue> queue;
};

// Each thread keeps the window it last looked up, so that posting to and dispatching for the
// same window again takes no lock. The entry is reached through a plain pointer so that it
// stays usable, or is known to be gone, whatever order the thread's storage is destroyed in.
thread_local WindowEntry* t_lastWindow = nullptr;
thread_local bool t_lastWindowClosed = false;
struct LastWindowGuard {
    ~LastWindowGuard() {
        delete t_lastWindow;
        t_lastWindow = nullptr;
        t_lastWindowClosed = true;
    }
};
thread_local LastWindowGuard t_lastWindowGuard;

// Finds a window of this process. The entry returned is the calling thread's kept one, valid
// until the thread looks up a window again, or `fallback` while the thread is ending.
const WindowEntry* LookupLocalWindow(HWND hwnd, WindowEntry& fallback) {
    if (hwnd == nullptr || !IsLocal(hwnd)) {
        return nullptr;
    }
    WindowEntry* entry = t_lastWindow;
    if (entry != nullptr && entry->hwnd == hwnd &&
        entry->removals == State().removals.load(std::memory_order_acquire)) {
        return entry;
    }
    if (entry == nullptr) {
        if (t_lastWindowClosed) {
            entry = &fallback;
        } else {
            entry = t_lastWindow = new WindowEntry;
            static_cast<void>(&t_lastWindowGuard);  // arms the guard for this thread
        }
    }
    std::shared_ptr<Window> window;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        auto it = State().windows.find(reinterpret_cast<std::uintptr_t>(hwnd));
        if (it == State().windows.end()) {
            return nullptr;
        }
        window = it->second;
        entry->removals = State().removals.load(std::memory_order_relaxed);
    }
    entry->hwnd = hwnd;
    entry->queue = window->queue.lock();
    entry->window = std::move(window);
    return entry;
}

std::shared_ptr<Window> FindLocalWindow(HWND hwnd) {
    WindowEntry fallback;
    const WindowEntry* entry = LookupLocalWindow(hwnd, fallback);
    return entry != nullptr ? entry->window : nullptr;
}

std::shared_ptr<Window> LocalWindowOrError(HWND hwnd) {
    auto window = FindLocalWindow(hwnd);
    if (!window) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    }
    return window;
}

std::optional<WindowRecord> FindRemoteWindow(HWND hwnd) {
    if (hwnd == nullptr || IsLocal(hwnd) || HandleProcess(hwnd) == 0) {
        return std::nullopt;
    }
    for (auto& record : ReadProcessWindows(HandleProcess(hwnd))) {
        if (record.hwnd == hwnd) {
            return record;
        }
    }
    return std::nullopt;
}

HWND DesktopHandle() {
    return MakeHandle(0, 1);
}

void Republish(const std::string& folder) {
    // One writer at a time, so an older snapshot never replaces a newer one.
    static std::mutex publishing;
    std::lock_guard<std::mutex> order(publishing);
    std::vector<WindowRecord> records;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        for (auto& [value, window] : State().windows) {
            if (window->runtimeFolder != folder || window->destroying) {
                continue;
            }
            WindowRecord record;
            record.hwnd = window->handle;
            record.threadId = window->threadId;
            record.messageOnly = window->messageOnly;
            record.visible = window->visible;
            record.className = window->cls->name;
            record.title = window->text;
            records.push_back(std::move(record));
        }
    }
    PublishWindows(folder, records);
}

bool MatchesClass(const WindowClass& cls, LPCWSTR name) {
    if (IsAtomName(name)) {
        return cls.atom == static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
    }
    return EqualNoCase(cls.name, name);
}

std::shared_ptr<WindowClass> FindClassLocked(LPCWSTR name) {
    for (auto& cls : State().classes) {
        if (MatchesClass(*cls, name)) {
            return cls;
        }
    }
    return nullptr;
}

std::shared_ptr<WindowClass> FindClass(LPCWSTR name) {
    std::lock_guard<std::mutex> guard(State().lock);
    return FindClassLocked(name);
}

void EnsureSystemClasses() {
    std::lock_guard<std::mutex> guard(State().lock);
    if (!State().classes.empty()) {
        return;
    }
    auto message = std::make_shared<WindowClass>();
    message->name = L"Message";
    message->atom = 0x8000;  // system classes have atoms below 0xC000
    message->system = true;
    message->info.cbSize = sizeof(WNDCLASSEXW);
    message->info.lpfnWndProc = DefWindowProcW;
    message->info.lpszClassName = message->name.c_str();
    State().classes.push_back(message);
}

LRESULT CallProc(const Window& window, UINT message, WPARAM wParam, LPARAM lParam) {
    const WNDPROC proc = window.proc.load(std::memory_order_acquire);
    return proc != nullptr ? proc(window.handle, message, wParam, lParam) : 0;
}

LRESULT CallProc(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam,
                 LPARAM lParam) {
    return CallProc(*window, message, wParam, lParam);
}

// Messages whose parameters point into the sender's memory cannot be handled when they come
// from another process (WM_COPYDATA is rebuilt from its carried bytes instead).
bool CarriesPointer(UINT message) {
    switch (message) {
        case WM_CREATE:
        case WM_NCCREATE:
        case WM_SETTEXT:
        case WM_GETTEXT:
        case WM_GETMINMAXINFO:
        case WM_WINDOWPOSCHANGED:
        case WM_NOTIFY:
        case WM_SETTINGCHANGE:
            return true;
        default:
            return false;
    }
}

void HandleSent(const std::shared_ptr<SentMessage>& sent) {
    auto window = FindLocalWindow(sent->hwnd);
    if (!window) {
        sent->reply(0, ERROR_INVALID_WINDOW_HANDLE);
        return;
    }
    LRESULT result;
    if (sent->hasCopyData) {
        COPYDATASTRUCT data{sent->copyDataTag, static_cast<DWORD>(sent->payload.size()),
                            sent->payload.empty() ? nullptr : sent->payload.data()};
        result = CallProc(window, sent->message, sent->wParam, reinterpret_cast<LPARAM>(&data));
    } else {
        result = CallProc(window, sent->message, sent->wParam, sent->lParam);
    }
    sent->reply(result, 0);
}

bool MatchesFilter(const MSG& msg, HWND hwnd, UINT low, UINT high) {
    if (hwnd == kThreadMessagesOnly) {
        if (msg.hwnd != nullptr) {
            return false;
        }
    } else if (hwnd != nullptr && msg.hwnd != hwnd) {
        return false;
    }
    if (low == 0 && high == 0) {
        return true;
    }
    return msg.message >= low && msg.message <= high;
}

void FillMessage(MSG* out, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    out->hwnd = hwnd;
    out->message = message;
    out->wParam = wParam;
    out->lParam = lParam;
    out->time = TickCount();
    out->pt = POINT{0, 0};
}

// One pass over the queue: sent messages first, then posted ones, the quit request, and a due
// timer only when nothing else waits. Returns true with *out filled when a message is found;
// `nextDue` gets the earliest time a timer of the filter may fire.
bool TakeMessage(MessageQueue& queue, MSG* out, HWND hwnd, UINT low, UINT high, bool remove,
                 Clock::time_point* nextDue) {
    std::unique_lock<std::mutex> guard(queue.lock);
    // Sent messages are handled outside the lock, as their handlers may post or send.
    while (!queue.sent.empty()) {
        auto sent = std::move(queue.sent.front());
        queue.sent.pop_front();
        guard.unlock();
        HandleSent(sent);
        guard.lock();
    }
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (MatchesFilter(*it, hwnd, low, high)) {
            *out = *it;
            if (remove) {
                queue.posted.erase(it);
            }
            return true;
        }
    }
    if (queue.quit) {
        FillMessage(out, nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0);
        if (remove) {
            queue.quit = false;
        }
        return true;
    }
    *nextDue = Clock::time_point::max();
    const auto now = Clock::now();
    Timer* due = nullptr;
    for (auto& timer : queue.timers) {
        MSG probe{};
        probe.hwnd = timer.hwnd;
        probe.message = WM_TIMER;
        if (!MatchesFilter(probe, hwnd, low, high)) {
            continue;
        }
        if (timer.due <= now && (due == nullptr || timer.due < due->due)) {
            due = &timer;
        }
        *nextDue = std::min(*nextDue, timer.due);
    }
    if (due == nullptr) {
        return false;
    }
    FillMessage(out, due->hwnd, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->proc));
    if (remove) {
        due->due = now + std::chrono::milliseconds(due->elapse);
    }
    return true;
}

// Waits for a message; false when `wait` is false and none is there.
bool RetrieveMessage(MSG* out, HWND hwnd, UINT low, UINT high, bool remove, bool wait) {
    const auto& queue = CurrentQueue();
    auto& waiter = CurrentThreadWaiter();
    for (;;) {
        const auto seen = waiter.Generation();
        Clock::time_point nextDue;
        if (TakeMessage(*queue, out, hwnd, low, high, remove, &nextDue)) {
            return true;
        }
        if (!wait) {
            return false;
        }
        if (nextDue == Clock::time_point::max()) {
            waiter.Wait(seen);
        } else {
            waiter.WaitUntil(seen, nextDue);
        }
    }
}

void DestroyThreadWindows(DWORD threadId) {
    std::vector<std::string> folders;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        for (auto it = State().windows.begin(); it != State().windows.end();) {
            if (it->second->threadId == threadId) {
                it->second->cls->windows--;
                folders.push_back(it->second->runtimeFolder);
                auto removed = it++;
                RemoveWindowLocked(removed);
            } else {
                ++it;
            }
        }
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (auto& folder : folders) {
        Republish(folder);
    }
}

bool PostToQueue(MessageQueue& queue, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Stamped under the queue's lock, so times never go back along the queue.
    return queue.Deliver([&] {
        MSG msg;
        FillMessage(&msg, hwnd, message, wParam, lParam);
        queue.posted.push_back(msg);
    });
}

bool SyncOnly(UINT message) {
    return message == WM_COPYDATA || message == WM_SETTEXT || message == WM_GETTEXT;
}

// Sends to a window of another thread of this process and waits for its owner to handle it.
bool SendToOtherThread(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam,
                       LPARAM lParam, DWORD timeoutMs, LRESULT* result) {
    auto queue = window->queue.lock();
    struct Outcome {
        std::mutex lock;
        bool done = false;
        LRESULT result = 0;
        DWORD error = 0;
        ThreadWaiter* waiter = nullptr;
    };
    auto outcome = std::make_shared<Outcome>();
    outcome->waiter = &CurrentThreadWaiter();
    CurrentQueue();  // the owner may send back to this thread while we wait
    auto sent = std::make_shared<SentMessage>();
    sent->hwnd = window->handle;
    sent->message = message;
    sent->wParam = wParam;
    sent->lParam = lParam;
    sent->reply = [outcome](LRESULT value, DWORD error) {
        std::lock_guard<std::mutex> guard(outcome->lock);
        outcome->done = true;
        outcome->result = value;
        outcome->error = error;
        if (outcome->waiter != nullptr) {
            outcome->waiter->Notify();
        }
    };
    if (!queue) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (!queue->Deliver([&] { queue->sent.push_back(sent); })) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    const bool finished = WaitHandlingSent(
        [&] {
            std::lock_guard<std::mutex> guard(outcome->lock);
            return outcome->done;
        },
        timeoutMs, nullptr);
    std::lock_guard<std::mutex> guard(outcome->lock);
    outcome->waiter = nullptr;
    if (!finished) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    if (outcome->error != 0) {
        SetLastError(outcome->error);
        return false;
    }
    *result = outcome->result;
    return true;
}

bool SendAny(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs,
             LRESULT* result) {
    *result = 0;
    if (hwnd != nullptr && !IsLocal(hwnd)) {
        // The owner process answers ERROR_INVALID_WINDOW_HANDLE for a window it does not have.
        return RemoteSend(hwnd, message, wParam, lParam, timeoutMs, result);
    }
    auto window = LocalWindowOrError(hwnd);
    if (!window) {
        return false;
    }
    if (window->threadId == CurrentThreadId()) {
        *result = CallProc(window, message, wParam, lParam);
        return true;
    }
    return SendToOtherThread(window, message, wParam, lParam, timeoutMs, result);
}

void CopyText(const std::wstring& text, LPWSTR buffer, int size, int* copied) {
    *copied = 0;
    if (buffer == nullptr || size <= 0) {
        return;
    }
    const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(size - 1));
    std::wmemcpy(buffer, text.data(), n);
    buffer[n] = L'\0';
    *copied = static_cast<int>(n);
}

}  // namespace

// The process and thread ids are read from the kernel once and kept; a forked child reads
// them again (its only thread is the one that forked).
namespace {
std::atomic<DWORD> g_processId{0};
thread_local DWORD t_threadId = 0;

void ForgetIdsInChild() {
    g_processId.store(0, std::memory_order_relaxed);
    t_threadId = 0;
}

[[maybe_unused]] const int g_forgetIdsRegistered =
    pthread_atfork(nullptr, nullptr, ForgetIdsInChild);
}  // namespace

DWORD CurrentProcessId() {
    DWORD id = g_processId.load(std::memory_order_relaxed);
    if (id == 0) {
        id = static_cast<DWORD>(getpid());
        g_processId.store(id, std::memory_order_relaxed);
    }
    return id;
}
DWORD CurrentThreadId() {
    if (t_threadId == 0) {
        t_threadId = static_cast<DWORD>(syscall(SYS_gettid));
    }
    return t_threadId;
}

// Message times come from the same clock as GetTickCount, so the two compare.
DWORD TickCount() {
    return GetTickCount();
}

bool ProcessSentMessages() {
    const auto& queue = CurrentQueue();
    bool handled = false;
    for (;;) {
        std::shared_ptr<SentMessage> sent;
        {
            std::lock_guard<std::mutex> guard(queue->lock);
            if (queue->sent.empty()) {
                return handled;
            }
            sent = queue->sent.front();
            queue->sent.pop_front();
        }
        HandleSent(sent);
        handled = true;
    }
}

bool WaitHandlingSent(const std::function<bool()>& done, DWORD timeoutMs,
                      const std::function<bool()>& alive) {
    auto& waiter = CurrentThreadWaiter();
    const auto start = Clock::now();
    const auto deadline = timeoutMs == INFINITE ? Clock::time_point::max()
                                                : start + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto seen = waiter.Generation();
        ProcessSentMessages();
        if (done()) {
            return true;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        if (alive && !alive()) {
            return false;
        }
        auto until = deadline;
        if (alive) {
            until = std::min(until, now + std::chrono::milliseconds(250));
        }
        if (until == Clock::time_point::max()) {
            waiter.Wait(seen);
        } else {
            waiter.WaitUntil(seen, until);
        }
    }
}

bool DeliverIncoming(IncomingMessage message) {
    WindowEntry fallback;
    const WindowEntry* entry = LookupLocalWindow(message.hwnd, fallback);
    if (entry == nullptr) {
        return false;
    }
    const std::shared_ptr<MessageQueue> queue = entry->queue;
    if (CarriesPointer(message.message) || (message.message == WM_TIMER && message.lParam != 0)) {
        OutputDebugStringW(
            L"window messages: a message carrying a pointer from another "
            L"process was dropped");
        if (message.reply) {
            message.reply(0, 0);
        }
        return true;
    }
    if (!queue) {
        return false;
    }
    if (!message.reply) {
        return PostToQueue(*queue, message.hwnd, message.message, message.wParam, message.lParam);
    }
    auto sent = std::make_shared<SentMessage>();
    sent->hwnd = message.hwnd;
    sent->message = message.message;
    sent->wParam = message.wParam;
    sent->lParam = message.lParam;
    sent->hasCopyData = message.message == WM_COPYDATA;
    sent->copyDataTag = message.copyDataTag;
    sent->payload = std::move(message.payload);
    sent->reply = std::move(message.reply);
    return queue->Deliver([&] { queue->sent.push_back(std::move(sent)); });
}

}  // namespace platform::detail

using namespace platform::detail;

extern "C" {

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx) {
    if (lpwcx == nullptr || lpwcx->cbSize != sizeof(WNDCLASSEXW) ||
        lpwcx->lpszClassName == nullptr || lpwcx->cbWndExtra < 0 || lpwcx->cbClsExtra < 0 ||
        (!IsAtomName(lpwcx->lpszClassName) && lpwcx->lpszClassName[0] == L'\0') ||
        IsAtomName(lpwcx->lpszClassName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    EnsureSystemClasses();
    std::lock_guard<std::mutex> guard(State().lock);
    if (auto existing = FindClassLocked(lpwcx->lpszClassName); existing && !existing->system) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto cls = std::make_shared<WindowClass>();
    cls->name = lpwcx->lpszClassName;
    cls->info = *lpwcx;
    cls->info.lpszClassName = cls->name.c_str();
    cls->info.lpszMenuName = nullptr;
    cls->atom = State().nextAtom++;
    if (State().nextAtom == 0) {
        State().nextAtom = 0xC000;
    }
    // A class of the application is found before a system class of the same name.
    State().classes.insert(State().classes.begin(), cls);
    return cls->atom;
}

ATOM WINAPI RegisterClassW(const WNDCLASSW* lpWndClass) {
    if (lpWndClass == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WNDCLASSEXW ex{};
    ex.cbSize = sizeof ex;
    ex.style = lpWndClass->style;
    ex.lpfnWndProc = lpWndClass->lpfnWndProc;
    ex.cbClsExtra = lpWndClass->cbClsExtra;
    ex.cbWndExtra = lpWndClass->cbWndExtra;
    ex.hInstance = lpWndClass->hInstance;
    ex.hIcon = lpWndClass->hIcon;
    ex.hCursor = lpWndClass->hCursor;
    ex.hbrBackground = lpWndClass->hbrBackground;
    ex.lpszMenuName = lpWndClass->lpszMenuName;
    ex.lpszClassName = lpWndClass->lpszClassName;
    return RegisterClassExW(&ex);
}

BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
    if (lpClassName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(State().lock);
    auto& classes = State().classes;
    for (auto it = classes.begin(); it != classes.end(); ++it) {
        if (!(*it)->system && MatchesClass(**it, lpClassName)) {
            if ((*it)->windows > 0) {
                SetLastError(ERROR_CLASS_HAS_WINDOWS);
                return FALSE;
            }
            classes.erase(it);
            return TRUE;
        }
    }
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
}

BOOL WINAPI GetClassInfoExW(HINSTANCE, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx) {
    if (lpszClass == nullptr || lpwcx == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    EnsureSystemClasses();
    auto cls = FindClass(lpszClass);
    if (!cls) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    *lpwcx = cls->info;
    lpwcx->cbSize = sizeof(WNDCLASSEXW);
    return static_cast<BOOL>(cls->atom);
}

HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName,
                            DWORD dwStyle, int X, int Y, int nWidth, int nHeight, HWND hWndParent,
                            HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
    if (lpClassName == nullptr) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    EnsureSystemClasses();
    auto cls = FindClass(lpClassName);
    if (!cls) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    const bool messageOnly = hWndParent == HWND_MESSAGE;
    HWND parent = nullptr;
    if (!messageOnly && hWndParent != nullptr && hWndParent != DesktopHandle()) {
        if (!IsWindow(hWndParent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        parent = hWndParent;
    }
    if ((dwStyle & WS_CHILD) != 0 && parent == nullptr && !messageOnly) {
        SetLastError(ERROR_TLW_WITH_WSCHILD);
        return nullptr;
    }
    const auto& queue = CurrentQueue();
    auto window = std::make_shared<Window>();
    window->cls = cls;
    window->proc.store(cls->info.lpfnWndProc, std::memory_order_relaxed);
    window->extra.assign(static_cast<std::size_t>(cls->info.cbWndExtra), 0);
    window->style = dwStyle;
    window->exStyle = dwExStyle;
    window->parent = parent;
    window->instance = hInstance;
    window->id = (dwStyle & WS_CHILD) != 0 ? reinterpret_cast<LONG_PTR>(hMenu) : 0;
    window->messageOnly = messageOnly;
    window->threadId = queue->threadId;
    window->queue = queue;
    window->runtimeFolder = platform::RuntimeFolder();
    {
        std::lock_guard<std::mutex> guard(State().lock);
        auto& state = State();
        const std::uint32_t limit = MaxHandleIndex();
        for (std::uint32_t tries = 0; tries <= limit; ++tries) {
            std::uint32_t index = state.nextIndex;
            state.nextIndex = index >= limit ? 1 : index + 1;
            HWND candidate = MakeHandle(CurrentProcessId(), index);
            if (state.windows.count(reinterpret_cast<std::uintptr_t>(candidate)) == 0) {
                window->handle = candidate;
                break;
            }
        }
        if (window->handle == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        state.windows[reinterpret_cast<std::uintptr_t>(window->handle)] = window;
        cls->windows++;
    }
    EnsureEndpoint();
    HWND hwnd = window->handle;

    CREATESTRUCTW create{};
    create.lpCreateParams = lpParam;
    create.hInstance = hInstance;
    create.hMenu = hMenu;
    create.hwndParent = hWndParent;
    create.cx = nWidth;
    create.cy = nHeight;
    create.x = X;
    create.y = Y;
    create.style = static_cast<LONG>(dwStyle);
    create.lpszName = lpWindowName;
    create.lpszClass = lpClassName;
    create.dwExStyle = dwExStyle;
    if (CallProc(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) == 0) {
        CallProc(window, WM_NCDESTROY, 0, 0);
        std::lock_guard<std::mutex> guard(State().lock);
        RemoveWindowLocked(hwnd);
        cls->windows--;
        return nullptr;
    }
    if (CallProc(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    if (!IsWindow(hwnd)) {
        return nullptr;  // destroyed while being created
    }
    if ((dwStyle & WS_VISIBLE) != 0) {
        window->visible = true;
    }
    Republish(window->runtimeFolder);
    return hwnd;
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
    auto window = LocalWindowOrError(hWnd);
    if (!window) {
        return FALSE;
    }
    if (window->threadId != CurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> guard(State().lock);
        if (window->destroying) {
            return TRUE;
        }
        window->destroying = true;
        window->visible = false;
        if (State().foreground == hWnd) {
            State().foreground = nullptr;
        }
    }
    Republish(window->runtimeFolder);
    {
        const auto& queue = CurrentQueue();
        std::lock_guard<std::mutex> guard(queue->lock);
        auto& timers = queue->timers;
        timers.erase(std::remove_if(timers.begin(), timers.end(),
                                    [&](const Timer& t) { return t.hwnd == hWnd; }),
                     timers.end());
    }
    CallProc(window, WM_DESTROY, 0, 0);
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        for (auto& [value, other] : State().windows) {
            if (other->parent == hWnd && !other->destroying) {
                children.push_back(other->handle);
            }
        }
    }
    for (HWND child : children) {
        DestroyWindow(child);
    }
    CallProc(window, WM_NCDESTROY, 0, 0);
    {
        std::lock_guard<std::mutex> guard(State().lock);
        RemoveWindowLocked(hWnd);
        window->cls->windows--;
    }
    return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) {
    if (hWnd == nullptr) {
        return FALSE;
    }
    if (hWnd == DesktopHandle()) {
        return TRUE;
    }
    if (IsLocal(hWnd)) {
        return FindLocalWindow(hWnd) ? TRUE : FALSE;
    }
    return FindRemoteWindow(hWnd) ? TRUE : FALSE;
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    auto window = LocalWindowOrError(hWnd);
    if (!window) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(State().lock);
    LONG_PTR previous = 0;
    switch (nIndex) {
        case GWLP_USERDATA:
            previous = window->userData;
            window->userData = dwNewLong;
            break;
        case GWLP_WNDPROC:
            previous = reinterpret_cast<LONG_PTR>(window->proc.exchange(
                reinterpret_cast<WNDPROC>(dwNewLong), std::memory_order_acq_rel));
            break;
        case GWLP_ID:
            previous = window->id;
            window->id = dwNewLong;
            break;
        case GWL_STYLE:
            previous = window->style;
            window->style = static_cast<DWORD>(dwNewLong);
            break;
        case GWL_EXSTYLE:
            previous = window->exStyle;
            window->exStyle = static_cast<DWORD>(dwNewLong);
            break;
        default:
            if (nIndex < 0 ||
                static_cast<std::size_t>(nIndex) + sizeof(LONG_PTR) > window->extra.size()) {
                SetLastError(ERROR_INVALID_INDEX);
                return 0;
            }
            std::memcpy(&previous, window->extra.data() + nIndex, sizeof previous);
            std::memcpy(window->extra.data() + nIndex, &dwNewLong, sizeof dwNewLong);
            break;
    }
    // A previous value of 0 is told apart from failure by the last error.
    SetLastError(0);
    return previous;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
    auto window = LocalWindowOrError(hWnd);
    if (!window) {
        return 0;
    }
    std::lock_guard<std::mutex> guard(State().lock);
    switch (nIndex) {
        case GWLP_USERDATA:
            return window->userData;
        case GWLP_WNDPROC:
            return reinterpret_cast<LONG_PTR>(window->proc.load(std::memory_order_acquire));
        case GWLP_HINSTANCE:
            return reinterpret_cast<LONG_PTR>(window->instance);
        case GWLP_HWNDPARENT:
            return reinterpret_cast<LONG_PTR>(window->parent);
        case GWLP_ID:
            return window->id;
        case GWL_STYLE:
            return static_cast<LONG_PTR>(window->style | (window->visible ? WS_VISIBLE : 0));
        case GWL_EXSTYLE:
            return window->exStyle;
        default:
            if (nIndex < 0 ||
                static_cast<std::size_t>(nIndex) + sizeof(LONG_PTR) > window->extra.size()) {
                SetLastError(ERROR_INVALID_INDEX);
                return 0;
            }
            LONG_PTR value;
            std::memcpy(&value, window->extra.data() + nIndex, sizeof value);
            return value;
    }
}

LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
    if (nIndex >= 0) {
        auto window = LocalWindowOrError(hWnd);
        if (!window) {
            return 0;
        }
        std::lock_guard<std::mutex> guard(State().lock);
        if (static_cast<std::size_t>(nIndex) + sizeof(LONG) > window->extra.size()) {
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
        LONG previous;
        std::memcpy(&previous, window->extra.data() + nIndex, sizeof previous);
        std::memcpy(window->extra.data() + nIndex, &dwNewLong, sizeof dwNewLong);
        SetLastError(0);
        return previous;
    }
    return static_cast<LONG>(SetWindowLongPtrW(hWnd, nIndex, dwNewLong));
}

LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex) {
    if (nIndex >= 0) {
        auto window = LocalWindowOrError(hWnd);
        if (!window) {
            return 0;
        }
        std::lock_guard<std::mutex> guard(State().lock);
        if (static_cast<std::size_t>(nIndex) + sizeof(LONG) > window->extra.size()) {
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
        LONG value;
        std::memcpy(&value, window->extra.data() + nIndex, sizeof value);
        return value;
    }
    return static_cast<LONG>(GetWindowLongPtrW(hWnd, nIndex));
}

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    if (lpString != nullptr && nMaxCount > 0) {
        lpString[0] = L'\0';
    }
    if (auto window = FindLocalWindow(hWnd)) {
        if (window->threadId == CurrentThreadId()) {
            return static_cast<int>(CallProc(window, WM_GETTEXT,
                                             static_cast<WPARAM>(std::max(nMaxCount, 0)),
                                             reinterpret_cast<LPARAM>(lpString)));
        }
        std::wstring text;
        {
            std::lock_guard<std::mutex> guard(State().lock);
            text = window->text;
        }
        int copied;
        CopyText(text, lpString, nMaxCount, &copied);
        return copied;
    }
    if (auto remote = FindRemoteWindow(hWnd)) {
        int copied;
        CopyText(remote->title, lpString, nMaxCount, &copied);
        return copied;
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
}

int WINAPI GetWindowTextLengthW(HWND hWnd) {
    if (auto window = FindLocalWindow(hWnd)) {
        if (window->threadId == CurrentThreadId()) {
            return static_cast<int>(CallProc(window, WM_GETTEXTLENGTH, 0, 0));
        }
        std::lock_guard<std::mutex> guard(State().lock);
        return static_cast<int>(window->text.size());
    }
    if (auto remote = FindRemoteWindow(hWnd)) {
        return static_cast<int>(remote->title.size());
    }
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    auto window = LocalWindowOrError(hWnd);
    if (!window) {
        return FALSE;
    }
    LRESULT result = 0;
    if (!SendAny(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString), INFINITE, &result)) {
        return FALSE;
    }
    return result != 0 ? TRUE : FALSE;
}

int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
    std::wstring name;
    if (auto window = FindLocalWindow(hWnd)) {
        name = window->cls->name;
    } else if (auto remote = FindRemoteWindow(hWnd)) {
        name = remote->className;
    } else {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpClassName == nullptr || nMaxCount <= 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    int copied;
    CopyText(name, lpClassName, nMaxCount, &copied);
    return copied;
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    auto window = LocalWindowOrError(hWnd);
    if (!window) {
        return FALSE;
    }
    bool previous;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        previous = window->visible;
        window->visible = nCmdShow != SW_HIDE;
    }
    if (previous != (nCmdShow != SW_HIDE)) {
        Republish(window->runtimeFolder);
    }
    return previous ? TRUE : FALSE;
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
    if (auto window = FindLocalWindow(hWnd)) {
        std::lock_guard<std::mutex> guard(State().lock);
        return window->visible ? TRUE : FALSE;
    }
    if (auto remote = FindRemoteWindow(hWnd)) {
        return remote->visible ? TRUE : FALSE;
    }
    return FALSE;
}

BOOL WINAPI UpdateWindow(HWND hWnd) {
    return IsWindow(hWnd);
}

BOOL WINAPI SetForegroundWindow(HWND hWnd) {
    if (!IsWindow(hWnd)) {
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(State().lock);
    State().foreground = hWnd;
    return TRUE;
}

HWND WINAPI GetForegroundWindow() {
    std::lock_guard<std::mutex> guard(State().lock);
    return State().foreground;
}

HWND WINAPI GetDesktopWindow() {
    return DesktopHandle();
}

HWND WINAPI GetParent(HWND hWnd) {
    auto window = LocalWindowOrError(hWnd);
    if (!window) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(State().lock);
    return window->parent;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    DWORD thread = 0;
    if (auto window = FindLocalWindow(hWnd)) {
        thread = window->threadId;
    } else if (auto remote = FindRemoteWindow(hWnd)) {
        thread = remote->threadId;
    } else {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpdwProcessId != nullptr) {
        *lpdwProcessId = HandleProcess(hWnd);
    }
    return thread;
}

HWND WINAPI FindWindowExW(HWND hWndParent, HWND hWndChildAfter, LPCWSTR lpszClass,
                          LPCWSTR lpszWindow) {
    const bool messageOnly = hWndParent == HWND_MESSAGE;
    if (hWndParent != nullptr && !messageOnly && hWndParent != DesktopHandle()) {
        SetLastError(ERROR_FILE_NOT_FOUND);  // only top-level and message-only windows are listed
        return nullptr;
    }
    std::vector<WindowRecord> candidates;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        std::vector<std::shared_ptr<Window>> local;
        for (auto& [value, window] : State().windows) {
            if (!window->destroying && window->parent == nullptr) {
                local.push_back(window);
            }
        }
        std::sort(local.begin(), local.end(), [](const auto& a, const auto& b) {
            return HandleIndex(a->handle) < HandleIndex(b->handle);
        });
        for (auto& window : local) {
            WindowRecord record;
            record.hwnd = window->handle;
            record.messageOnly = window->messageOnly;
            record.className = window->cls->name;
            record.title = window->text;
            candidates.push_back(std::move(record));
        }
    }
    for (auto& record : ReadOtherProcessesWindows()) {
        candidates.push_back(std::move(record));
    }
    bool started = hWndChildAfter == nullptr;
    for (auto& record : candidates) {
        if (!started) {
            started = record.hwnd == hWndChildAfter;
            continue;
        }
        if (record.messageOnly != messageOnly) {
            continue;
        }
        if (lpszClass != nullptr) {
            if (IsAtomName(lpszClass)) {
                auto cls = FindClass(lpszClass);
                if (!cls || !EqualNoCase(cls->name, record.className)) {
                    continue;
                }
            } else if (!EqualNoCase(record.className, lpszClass)) {
                continue;
            }
        }
        if (lpszWindow != nullptr && record.title != lpszWindow) {
            continue;
        }
        return record.hwnd;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    return FindWindowExW(nullptr, nullptr, lpClassName, lpWindowName);
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    switch (Msg) {
        case WM_NCCREATE: {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
            if (auto window = FindLocalWindow(hWnd); window && create != nullptr &&
                                                     create->lpszName != nullptr &&
                                                     !IsAtomName(create->lpszName)) {
                std::lock_guard<std::mutex> guard(State().lock);
                window->text = create->lpszName;
            }
            return TRUE;
        }
        case WM_SETTEXT: {
            auto window = FindLocalWindow(hWnd);
            if (!window) {
                return FALSE;
            }
            {
                std::lock_guard<std::mutex> guard(State().lock);
                window->text = lParam != 0 ? reinterpret_cast<LPCWSTR>(lParam) : L"";
            }
            Republish(window->runtimeFolder);
            return TRUE;
        }
        case WM_GETTEXT: {
            auto window = FindLocalWindow(hWnd);
            if (!window) {
                return 0;
            }
            std::wstring text;
            {
                std::lock_guard<std::mutex> guard(State().lock);
                text = window->text;
            }
            int copied;
            CopyText(text, reinterpret_cast<LPWSTR>(lParam), static_cast<int>(wParam), &copied);
            return copied;
        }
        case WM_GETTEXTLENGTH: {
            auto window = FindLocalWindow(hWnd);
            if (!window) {
                return 0;
            }
            std::lock_guard<std::mutex> guard(State().lock);
            return static_cast<LRESULT>(window->text.size());
        }
        case WM_CLOSE:
            DestroyWindow(hWnd);
            return 0;
        case WM_QUERYENDSESSION:
            return TRUE;
        default:
            return 0;
    }
}

LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam,
                               LPARAM lParam) {
    if (lpPrevWndFunc == nullptr) {
        return 0;
    }
    return lpPrevWndFunc(hWnd, Msg, wParam, lParam);
}

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (hWnd != nullptr && hWnd != kThreadMessagesOnly && !FindLocalWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    RetrieveMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, true);
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                         UINT wRemoveMsg) {
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (hWnd != nullptr && hWnd != kThreadMessagesOnly && !FindLocalWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return RetrieveMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0,
                           false)
               ? TRUE
               : FALSE;
}

BOOL WINAPI TranslateMessage(const MSG* lpMsg) {
    // No keyboard input reaches this layer, so there is never a character message to make.
    (void)lpMsg;
    return FALSE;
}

LRESULT WINAPI DispatchMessageW(const MSG* lpMsg) {
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
        // Only the procedure of a live timer of this thread is called, so a forged WM_TIMER
        // cannot jump to an arbitrary address.
        TIMERPROC proc = nullptr;
        {
            const auto& queue = CurrentQueue();
            std::lock_guard<std::mutex> guard(queue->lock);
            for (auto& timer : queue->timers) {
                if (timer.hwnd == lpMsg->hwnd && timer.id == lpMsg->wParam &&
                    reinterpret_cast<LPARAM>(timer.proc) == lpMsg->lParam) {
                    proc = timer.proc;
                }
            }
        }
        if (proc != nullptr) {
            proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, TickCount());
        }
        return 0;
    }
    if (lpMsg->hwnd == nullptr) {
        return 0;
    }
    WindowEntry fallback;
    const WindowEntry* entry = LookupLocalWindow(lpMsg->hwnd, fallback);
    if (entry == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (entry->window->threadId != CurrentThreadId()) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return 0;
    }
    // CallProc reads the window before the procedure runs, which may look up other windows
    // and so let go of this one.
    return CallProc(*entry->window, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (SyncOnly(Msg)) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return FALSE;
    }
    if (hWnd == nullptr) {
        return PostToQueue(*CurrentQueue(), nullptr, Msg, wParam, lParam) ? TRUE : FALSE;
    }
    if (hWnd == HWND_BROADCAST) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!IsLocal(hWnd)) {
        return RemotePost(hWnd, Msg, wParam, lParam) ? TRUE : FALSE;
    }
    WindowEntry fallback;
    const WindowEntry* entry = LookupLocalWindow(hWnd, fallback);
    MessageQueue* queue = entry != nullptr ? entry->queue.get() : nullptr;
    if (queue == nullptr || !PostToQueue(*queue, hWnd, Msg, wParam, lParam)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (SyncOnly(Msg)) {
        SetLastError(ERROR_MESSAGE_SYNC_ONLY);
        return FALSE;
    }
    auto queue = QueueOfThread(idThread);
    if (!queue || !PostToQueue(*queue, nullptr, Msg, wParam, lParam)) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return TRUE;
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    SendAny(hWnd, Msg, wParam, lParam, INFINITE, &result);
    return result;
}

LRESULT WINAPI SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT,
                                   UINT uTimeout, PDWORD_PTR lpdwResult) {
    LRESULT result = 0;
    if (!SendAny(hWnd, Msg, wParam, lParam, uTimeout, &result)) {
        return 0;
    }
    if (lpdwResult != nullptr) {
        *lpdwResult = static_cast<DWORD_PTR>(result);
    }
    return 1;
}

void WINAPI PostQuitMessage(int nExitCode) {
    const auto& queue = CurrentQueue();
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        queue->quit = true;
        queue->quitCode = nExitCode;
    }
    queue->Wake();
}

UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    if (hWnd != nullptr) {
        auto window = LocalWindowOrError(hWnd);
        if (!window) {
            return 0;
        }
        if (window->threadId != CurrentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    }
    const auto& queue = CurrentQueue();
    const UINT elapse = std::max(uElapse, kMinimumTimerElapse);
    std::lock_guard<std::mutex> guard(queue->lock);
    UINT_PTR id = nIDEvent;
    Timer* existing = nullptr;
    for (auto& timer : queue->timers) {
        if (timer.hwnd == hWnd && timer.id == id) {
            existing = &timer;
        }
    }
    if (hWnd == nullptr && existing == nullptr) {
        // A timer without a window gets a new id of its own.
        do {
            id = queue->nextThreadTimerId++;
        } while (std::any_of(queue->timers.begin(), queue->timers.end(),
                             [&](const Timer& t) { return t.hwnd == nullptr && t.id == id; }));
    }
    Timer timer{hWnd, id, elapse, lpTimerFunc, Clock::now() + std::chrono::milliseconds(elapse)};
    if (existing != nullptr) {
        *existing = timer;
    } else {
        queue->timers.push_back(timer);
    }
    return hWnd == nullptr ? id : (id != 0 ? id : 1);
}

BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    const auto& queue = CurrentQueue();
    std::lock_guard<std::mutex> guard(queue->lock);
    auto& timers = queue->timers;
    auto it = std::find_if(timers.begin(), timers.end(),
                           [&](const Timer& t) { return t.hwnd == hWnd && t.id == uIDEvent; });
    if (it == timers.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    timers.erase(it);
    return TRUE;
}

}  // extern "C"

extern "C" DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD nCount, const HANDLE* pHandles,
                                                    DWORD dwMilliseconds, DWORD dwWakeMask,
                                                    DWORD dwFlags) {
    const auto& queue = CurrentQueue();
    const BOOL waitAll = (dwFlags & MWMO_WAITALL) ? TRUE : FALSE;
    const auto start = Clock::now();
    // True when the queue holds a message; `nextDue` gets the time the next timer fires.
    Clock::time_point nextDue = Clock::time_point::max();
    auto hasMessage = [&]() {
        MSG probe;
        nextDue = Clock::time_point::max();
        return TakeMessage(*queue, &probe, nullptr, 0, 0, false, &nextDue);
    };
    std::function<bool()> extra;
    if (dwWakeMask == QS_SENDMESSAGE) {
        // Only sent messages wake the caller: they are handled here, posted ones stay queued.
        extra = [] { return ProcessSentMessages(); };
    } else if (dwWakeMask != 0) {
        extra = hasMessage;
    }
    for (;;) {
        if (extra && extra()) {
            if (nCount == 0) {
                return WAIT_OBJECT_0;
            }
            // Signalled objects come before the queue, as on Windows.
            const DWORD objects = WaitForObjects(pHandles, nCount, waitAll, 0, nullptr);
            return objects == WAIT_TIMEOUT ? WAIT_OBJECT_0 + nCount : objects;
        }
        DWORD slice = dwMilliseconds;
        const auto now = Clock::now();
        if (dwMilliseconds != INFINITE) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
            slice = elapsed >= dwMilliseconds ? 0 : dwMilliseconds - static_cast<DWORD>(elapsed);
        }
        if (extra && nextDue != Clock::time_point::max()) {
            // Wake up when the next timer is due, since nothing notifies the thread then.
            const auto untilDue =
                std::chrono::duration_cast<std::chrono::milliseconds>(nextDue - now).count() + 1;
            const DWORD due = untilDue <= 0 ? 0 : static_cast<DWORD>(untilDue);
            slice = std::min(slice, due);
        }
        const DWORD result = WaitForObjects(pHandles, nCount, waitAll, slice, extra);
        if (result != WAIT_TIMEOUT) {
            return result;
        }
        if (dwMilliseconds != INFINITE &&
            Clock::now() - start >= std::chrono::milliseconds(dwMilliseconds)) {
            return WAIT_TIMEOUT;
        }
    }
}

extern "C" DWORD WINAPI MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles,
                                                  BOOL fWaitAll, DWORD dwMilliseconds,
                                                  DWORD dwWakeMask) {
    return MsgWaitForMultipleObjectsEx(nCount, pHandles, dwMilliseconds, dwWakeMask,
                                       fWaitAll ? MWMO_WAITALL : 0);
}
