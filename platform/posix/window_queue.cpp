// Per-thread message queues: posted and sent messages, quit requests and timers, the waits
// that handle sent messages, messages arriving from other processes, and the message functions.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "platform/debug.h"
#include "platform/errors.h"
#include "platform/posix/internal/wait.h"
#include "platform/posix/internal/window_state.h"
#include "platform/sync.h"
#include "platform/time.h"

namespace platform::detail {
namespace {

// Set when the thread's queue has ended at thread exit. Trivially destructible, so it can still
// be read by the destructors and exit functions that run after the queue holder's.
thread_local bool t_queueEnded = false;

// Holds the thread's queue; at thread exit the queue dies, its windows go and waiting senders
// are released.
struct QueueHolder {
    std::shared_ptr<MessageQueue> queue;
    ~QueueHolder() {
        t_queueEnded = true;
        if (!queue) {
            return;
        }
        std::deque<std::shared_ptr<SentMessage>> pending;
        {
            MutexLock guard(queue->lock);
            queue->alive = false;
            pending.swap(queue->sent);
        }
        queue->DetachWaiter();
        for (auto& sent : pending) {
            sent->reply(0, ERROR_INVALID_WINDOW_HANDLE);
        }
        DestroyThreadWindows(queue->threadId);
        {
            MutexLock guard(WindowTable().lock);
            WindowTable().queues.erase(queue->threadId);
        }
        queue.reset();
    }
};

thread_local QueueHolder t_queue;

}  // namespace

const std::shared_ptr<MessageQueue>& CurrentQueue() {
    if (t_queueEnded) {
        // Kept for the whole process, so it is there for exit functions as well.
        static const auto* const none = new std::shared_ptr<MessageQueue>();
        SetLastError(ERROR_INVALID_THREAD_ID);
        return *none;
    }
    // The waiter is made first so that it outlives the queue holder at thread exit.
    ThreadWaiter& waiter = CurrentThreadWaiter();
    if (!t_queue.queue) {
        auto queue = std::make_shared<MessageQueue>(CurrentThreadId(), &waiter);
        MutexLock guard(WindowTable().lock);
        WindowTable().queues[queue->threadId] = queue;
        t_queue.queue = queue;
    }
    return t_queue.queue;
}

std::shared_ptr<MessageQueue> QueueOfThread(DWORD threadId) {
    MutexLock guard(WindowTable().lock);
    auto it = WindowTable().queues.find(threadId);
    return it == WindowTable().queues.end() ? nullptr : it->second;
}

namespace {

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
    out->time = CoarseTickCount();
    out->pt = POINT{0, 0};
}

// One pass over the queue: sent messages first, then posted ones, the quit request, and a due
// timer only when nothing else waits. Returns true with *out filled when a message is found;
// `nextDue` gets the earliest time a timer of the filter may fire.
// Finds the first message the filter takes among the owner's posted messages from `from` on.
bool TakePostedMessage(MessageQueue& queue, std::size_t from, MSG* out, HWND hwnd, UINT low,
                       UINT high, bool remove) {
    auto& taken = queue.taken;
    for (std::size_t i = std::max(from, queue.takenFirst); i < taken.size(); ++i) {
        if (MatchesFilter(taken[i], hwnd, low, high)) {
            *out = taken[i];
            if (remove) {
                if (i == queue.takenFirst) {
                    ++queue.takenFirst;
                } else {
                    taken.erase(taken.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
            return true;
        }
    }
    return false;
}

bool TakeMessage(MessageQueue& queue, MSG* out, HWND hwnd, UINT low, UINT high, bool remove,
                 Clock::time_point* nextDue) {
    // Sent messages are handled first, outside the lock, as their handlers may post or send.
    if (queue.MaySend()) {
        ProcessSentMessages();
    }
    // Posted messages the owner has already taken need no lock.
    if (TakePostedMessage(queue, 0, out, hwnd, low, high, remove)) {
        return true;
    }
    MutexLock guard(queue.lock);
    const std::size_t looked = queue.TakePosted();
    if (TakePostedMessage(queue, looked, out, hwnd, low, high, remove)) {
        return true;
    }
    queue.OwnerMayWait();
    if (queue.quit) {
        FillMessage(out, nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0);
        if (remove) {
            queue.quit = false;
        }
        return true;
    }
    *nextDue = Clock::time_point::max();
    if (queue.timers.empty()) {
        return false;
    }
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
    if (!queue) {
        return false;
    }
    auto& waiter = CurrentThreadWaiter();
    CollectIncoming();
    for (;;) {
        const auto seen = waiter.Generation();
        Clock::time_point nextDue;
        if (TakeMessage(*queue, out, hwnd, low, high, remove, &nextDue)) {
            return true;
        }
        if (!wait) {
            return false;
        }
        WaitReadingMessages(seen, nextDue);
    }
}

}  // namespace

bool MessageQueue::Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    MSG msg;
    FillMessage(&msg, hwnd, message, wParam, lParam);
    bool sleeping;
    {
        MutexLock guard(lock);
        if (!alive) {
            return false;
        }
        // Threads read the clock before they take the lock: keep times in queue order (a stamp
        // a minute or more behind is a tick count that went round, kept as it is).
        const auto behind = static_cast<std::int32_t>(lastTime_ - msg.time);
        if (behind > 0 && behind < 60000) {
            msg.time = lastTime_;
        }
        lastTime_ = msg.time;
        posted.push_back(msg);
        if (ownerLooksAgain_) {
            // The owner has not looked since the post that woke it, and it looks before it
            // sleeps: this message is found then.
            return true;
        }
        ownerLooksAgain_ = true;
        sleeping = waiter_->Signal();
    }
    Delivered(sleeping);
    return true;
}

std::size_t MessageQueue::TakePosted() {
    // A buffer grown by a burst is let go once it is drained.
    constexpr std::size_t kKeptCapacity = 4096;
    taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(takenFirst));
    takenFirst = 0;
    if (taken.empty()) {
        if (taken.capacity() > kKeptCapacity) {
            taken = {};
        }
        taken.swap(posted);
        return 0;
    }
    const std::size_t first = taken.size();
    taken.insert(taken.end(), posted.begin(), posted.end());
    posted.clear();
    return first;
}

bool MessageQueue::Send(std::shared_ptr<SentMessage> message) {
    bool sleeping;
    {
        MutexLock guard(lock);
        if (!alive) {
            return false;
        }
        sent.push_back(std::move(message));
        sentWaiting_.store(true, std::memory_order_seq_cst);
        sleeping = waiter_->Signal();
    }
    Delivered(sleeping);
    return true;
}

namespace {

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
    // The owner may send back to this thread while we wait (SendAny saw the queue not ended).
    CurrentQueue();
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
    if (!queue->Send(sent)) {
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

}  // namespace

bool SendAny(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs,
             LRESULT* result) {
    *result = 0;
    if (t_queueEnded) {
        // Waiting for the answer needs the thread's queue (and its waiter).
        SetLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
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

bool ProcessSentMessages() {
    const auto& queue = CurrentQueue();
    if (!queue) {
        return false;
    }
    bool handled = false;
    for (;;) {
        std::shared_ptr<SentMessage> sent;
        {
            MutexLock guard(queue->lock);
            if (queue->sent.empty()) {
                queue->SentTaken();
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
    constexpr auto kAliveInterval = std::chrono::milliseconds(250);
    auto nextAliveCheck = start;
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
        auto until = deadline;
        if (alive) {
            // Asked at the start (the peer may already be gone) and every quarter second.
            if (now >= nextAliveCheck) {
                if (!alive()) {
                    return false;
                }
                nextAliveCheck = now + kAliveInterval;
            }
            until = std::min(until, nextAliveCheck);
        }
        WaitReadingMessages(seen, until);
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
        return queue->Post(message.hwnd, message.message, message.wParam, message.lParam);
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
    return queue->Send(std::move(sent));
}

}  // namespace platform::detail

using namespace platform::detail;

extern "C" {

BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (hWnd != nullptr && hWnd != kThreadMessagesOnly && !FindLocalWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    if (!RetrieveMessage(lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true, true)) {
        return -1;  // the thread's queue has ended
    }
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
            if (!queue) {
                return 0;
            }
            MutexLock guard(queue->lock);
            for (auto& timer : queue->timers) {
                if (timer.hwnd == lpMsg->hwnd && timer.id == lpMsg->wParam &&
                    reinterpret_cast<LPARAM>(timer.proc) == lpMsg->lParam) {
                    proc = timer.proc;
                }
            }
        }
        if (proc != nullptr) {
            proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, CoarseTickCount());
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
        const auto& queue = CurrentQueue();
        return queue && queue->Post(nullptr, Msg, wParam, lParam) ? TRUE : FALSE;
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
    if (queue == nullptr || !queue->Post(hWnd, Msg, wParam, lParam)) {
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
    if (!queue || !queue->Post(nullptr, Msg, wParam, lParam)) {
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
    if (!queue) {
        return;
    }
    {
        MutexLock guard(queue->lock);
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
    if (!queue) {
        return 0;
    }
    const UINT elapse = std::max(uElapse, kMinimumTimerElapse);
    MutexLock guard(queue->lock);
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
    if (!queue) {
        return FALSE;
    }
    MutexLock guard(queue->lock);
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
    if (!queue) {
        return WAIT_FAILED;
    }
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
    // Messages from other processes reach the queue through the receiver thread meanwhile.
    std::optional<ReceiverNeeded> receiver;
    if (dwWakeMask != 0) {
        CollectIncoming();
        receiver.emplace();
    }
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
