// Critical sections, events, mutexes and semaphores, unnamed (state in this process) and named
// (state in a block shared with other processes).
#include <cerrno>
#include <mutex>

#include "platform/posix/internal/named.h"
#include "platform/posix/internal/wait.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace platform::detail {
namespace {

// An unnamed event whose state lives only in this process. TryAcquire takes the signal and Undo
// gives back what TryAcquire took, so a wait that takes an event and then does not complete can
// restore it.
class EventObject : public Waitable {
  public:
    EventObject(bool manualReset, bool signalled) : manual_(manualReset), signalled_(signalled) {}

    // A manual-reset event stays signalled for every waiter; an auto-reset event is cleared by the
    // first waiter that takes it, so only one waiter gets through.
    bool TryAcquire(bool&) override {
        if (!signalled_) {
            return false;
        }
        if (!manual_) {
            signalled_ = false;
        }
        return true;
    }
    // Only an auto-reset event lost its signal in TryAcquire, so only that kind has anything to
    // put back.
    void Undo(bool) override {
        if (!manual_) {
            signalled_ = true;
        }
    }
    // Waiters are notified only when the event becomes signalled; resetting it just clears the
    // flag. SetEventState calls this with WaitLock held.
    void Set(bool signalled) {
        signalled_ = signalled;
        if (signalled) {
            NotifyWaiters();
        }
    }

  private:
    bool manual_;
    bool signalled_;
};

class SemaphoreObject : public Waitable {
  public:
    SemaphoreObject(LONG count, LONG maximum) : count_(count), maximum_(maximum) {}

    bool TryAcquire(bool&) override {
        if (count_ <= 0) {
            return false;
        }
        --count_;
        return true;
    }
    void Undo(bool) override { ++count_; }
    // The check compares amount with the room left (maximum_ - count_) rather than adding first,
    // so count_ + amount cannot overflow. Example: count 3, maximum 5, amount 3 gives 3 > 2, so
    // the call fails with ERROR_TOO_MANY_POSTS and leaves both the count and *previous untouched.
    bool Release(LONG amount, LONG* previous) {
        if (amount > maximum_ - count_) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return false;
        }
        // The previous count is reported before the increment, and only when the caller passed
        // somewhere to put it.
        if (previous) {
            *previous = count_;
        }
        count_ += amount;
        NotifyWaiters();
        return true;
    }

  private:
    LONG count_;
    LONG maximum_;
};

class MutexObject;

// The unnamed mutexes the thread owns; whatever is left when the thread ends is abandoned.
// The list is reached through a plain pointer so that it stays usable from other thread-exit
// code whatever order the thread's storage is destroyed in.
using OwnedList = std::vector<std::weak_ptr<MutexObject>>;
// Allocated on first use by Owned(); AbandonMutexesOfCurrentThread takes it back and frees it.
thread_local OwnedList* t_owned = nullptr;
struct OwnedGuard {
    ~OwnedGuard() { AbandonMutexesOfCurrentThread(); }
};
// Its destructor runs at thread exit and abandons whatever unnamed mutexes the thread still owns.
thread_local OwnedGuard t_ownedGuard;

// The first call on a thread allocates the list and touches t_ownedGuard, so the thread-exit guard
// exists for every thread that ever owned a mutex.
OwnedList& Owned() {
    if (t_owned == nullptr) {
        t_owned = new OwnedList;
        static_cast<void>(&t_ownedGuard);  // arms the guard for this thread
    }
    return *t_owned;
}

class MutexObject : public Waitable, public std::enable_shared_from_this<MutexObject> {
  public:
    // A thread that already owns the mutex only adds a level and is not added to the owned list
    // again. A new owner is told once that the previous owner abandoned the mutex; the flag is
    // cleared and the mutex is recorded in this thread's owned list.
    bool TryAcquire(bool& abandoned) override {
        const DWORD self = GetCurrentThreadId();
        if (owner_ == self) {
            ++recursion_;
            return true;
        }
        if (owner_ != 0) {
            return false;
        }
        owner_ = self;
        recursion_ = 1;
        abandoned = abandoned_;
        abandoned_ = false;
        Owned().push_back(weak_from_this());
        return true;
    }
    // Undo removes one level. When the last level goes, it clears ownership and puts back the
    // abandoned flag that TryAcquire cleared. It does not notify waiters.
    void Undo(bool abandoned) override {
        if (--recursion_ == 0) {
            Drop();
            abandoned_ = abandoned;
        }
    }
    // Only the owning thread may release. Waiters are woken only when the last recursion level is
    // released: a mutex taken twice needs two releases, and only the second one wakes anyone.
    bool Release() {
        if (owner_ != GetCurrentThreadId()) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        if (--recursion_ == 0) {
            Drop();
            NotifyWaiters();
        }
        return true;
    }
    // The owning thread ended.
    void Abandon() {
        // This is called from the owning thread's exit path. It does not call Drop, because that
        // path has already taken the owned list out of t_owned. The next acquirer sees abandoned
        // set to true.
        if (owner_ == GetCurrentThreadId()) {
            owner_ = 0;
            recursion_ = 0;
            abandoned_ = true;
            NotifyWaiters();
        }
    }

  private:
    // Drop removes the first list entry that is either this mutex or a mutex already destroyed,
    // then stops. It calls Owned(), which allocates a list if this thread has none.
    void Drop() {
        owner_ = 0;
        auto& list = Owned();
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (auto locked = it->lock(); !locked || locked.get() == this) {
                list.erase(it);
                break;
            }
        }
    }

    // Zero means no owner; otherwise it holds the owning thread's id.
    DWORD owner_ = 0;
    LONG recursion_ = 0;
    bool abandoned_ = false;
};

// The event state is in the shared block and guarded by the block's lock, so every process that
// opens the name sees the same flag.
class NamedEvent : public NamedObject {
  public:
    bool TryAcquire(bool&) override {
        SharedBlockLock lock(Block());
        if (!Block().signalled) {
            return false;
        }
        if (!Block().manualReset) {
            Block().signalled = 0;
        }
        return true;
    }
    // Another process may have looked while the event was taken: it must look again.
    void Undo(bool) override {
        {
            // The shared lock is released before WakeSharedWaiters runs, so woken processes do not
            // at once block on it.
            SharedBlockLock lock(Block());
            if (!Block().manualReset) {
                Block().signalled = 1;
            }
        }
        WakeSharedWaiters(Block());
    }
    // Setting the event wakes sleepers in other processes through the block's wake sequence, and
    // waiters in this process through NotifyWaiters. A reset wakes nobody.
    void Set(bool signalled) {
        {
            SharedBlockLock lock(Block());
            Block().signalled = signalled ? 1 : 0;
        }
        if (signalled) {
            WakeSharedWaiters(Block());
            NotifyWaiters();
        }
    }
};

// The count and maximum are in the shared block. Each read and change happens under the block's
// lock, so processes cannot both take the last unit.
class NamedSemaphore : public NamedObject {
  public:
    bool TryAcquire(bool&) override {
        SharedBlockLock lock(Block());
        if (Block().count <= 0) {
            return false;
        }
        --Block().count;
        return true;
    }
    void Undo(bool) override {
        {
            SharedBlockLock lock(Block());
            ++Block().count;
        }
        WakeSharedWaiters(Block());
    }
    bool Release(LONG amount, LONG* previous) {
        {
            SharedBlockLock lock(Block());
            // This is the same overflow-free room check as SemaphoreObject::Release, but made
            // under the shared lock so that another process cannot change the count between the
            // check and the add.
            if (amount > Block().maximum - Block().count) {
                SetLastError(ERROR_TOO_MANY_POSTS);
                return false;
            }
            if (previous) {
                *previous = Block().count;
            }
            Block().count += amount;
        }
        WakeSharedWaiters(Block());
        NotifyWaiters();
        return true;
    }
};

// The block's lock is the mutex: recursive and robust, so the kernel marks it when its owning
// thread or process ends.
class NamedMutex : public NamedObject {
  public:
    // The mutex is recursive, so the owning thread's trylock succeeds again. EOWNERDEAD means the
    // previous owner died holding it: the lock is made consistent, and this acquirer both owns it
    // and is told that it was abandoned.
    bool TryAcquire(bool& abandoned) override {
        const int rc = pthread_mutex_trylock(&Block().lock);
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(&Block().lock);
            abandoned = true;
        } else if (rc != 0) {
            return false;
        }
        // This flag is set by Undo. It carries an abandonment that pthread_mutex_consistent has
        // already cleared from the lock itself, so the next owner in any process still learns of
        // it.
        if (Block().abandoned) {
            abandoned = true;
            Block().abandoned = 0;
        }
        return true;
    }
    // If the acquire being undone reported abandonment, that fact is saved in the block before
    // unlocking, so it is not lost.
    void Undo(bool abandoned) override {
        if (abandoned) {
            Block().abandoned = 1;
        }
        pthread_mutex_unlock(&Block().lock);
        WakeSharedWaiters(Block());
    }
    // pthread_mutex_unlock on this robust mutex fails for a thread that does not own it, and that
    // failure is reported as ERROR_NOT_OWNER.
    bool Release() {
        if (pthread_mutex_unlock(&Block().lock) != 0) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        WakeSharedWaiters(Block());
        NotifyWaiters();
        return true;
    }
};

// A null or empty name means an unnamed object, kept in this process only.
bool HasName(LPCWSTR name) {
    return name != nullptr && name[0] != L'\0';
}

// Registers the handle for a named object; ERROR_ALREADY_EXISTS or success as Windows reports.
HANDLE NamedHandle(const std::shared_ptr<NamedObject>& object, bool existed) {
    // A null object keeps the last error that OpenNamedObject set. A success still sets the last
    // error: ERROR_ALREADY_EXISTS if the name was already in use.
    if (!object) {
        return nullptr;
    }
    HANDLE handle = AddHandle(object);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// OpenNamedObject calls this factory only when it attaches a new object rather than returning one
// from its table.
template <typename T>
std::function<std::shared_ptr<NamedObject>()> Maker() {
    return [] { return std::make_shared<T>(); };
}

}  // namespace

void AbandonMutexesOfCurrentThread() {
    // The list is taken out of t_owned and freed on return, so a later Owned() on this thread
    // starts with a new, empty list.
    std::unique_ptr<OwnedList> owned(t_owned);
    t_owned = nullptr;
    if (!owned) {
        return;
    }
    // alive is declared before the guard, so its references are dropped only after WaitLock is
    // released. Any mutex destroyed as a result is destroyed outside that lock.
    std::vector<std::shared_ptr<MutexObject>> alive;  // released after the lock
    std::lock_guard<std::mutex> guard(WaitLock());
    for (auto& weak : *owned) {
        if (auto mutex = weak.lock()) {
            mutex->Abandon();
            alive.push_back(std::move(mutex));
        }
    }
}

}  // namespace platform::detail

using namespace platform::detail;

// critical sections

extern "C" void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    // LockSemaphore holds a heap recursive_mutex that does the real locking; DeleteCriticalSection
    // frees it. The other fields are bookkeeping only.
    cs->DebugInfo = nullptr;
    cs->LockCount = -1;
    cs->RecursionCount = 0;
    cs->OwningThread = nullptr;
    cs->LockSemaphore = new std::recursive_mutex;
    cs->SpinCount = 0;
}

extern "C" BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spin) {
    InitializeCriticalSection(cs);
    cs->SpinCount = spin;
    return TRUE;
}

extern "C" BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD spin, DWORD) {
    return InitializeCriticalSectionAndSpinCount(cs, spin);
}

extern "C" DWORD WINAPI SetCriticalSectionSpinCount(LPCRITICAL_SECTION cs, DWORD spin) {
    // The spin count is stored and returned, nothing more.
    const DWORD previous = static_cast<DWORD>(cs->SpinCount);
    cs->SpinCount = spin;
    return previous;
}

extern "C" void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs)
    NO_THREAD_SAFETY_ANALYSIS {  // the capability itself
    // Owner and count are written only after the lock is held, so only the holding thread ever
    // writes them.
    static_cast<std::recursive_mutex*>(cs->LockSemaphore)->lock();
    cs->OwningThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
    ++cs->RecursionCount;
}

extern "C" BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs)
    NO_THREAD_SAFETY_ANALYSIS {  // the capability itself
    if (!static_cast<std::recursive_mutex*>(cs->LockSemaphore)->try_lock()) {
        return FALSE;
    }
    cs->OwningThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
    ++cs->RecursionCount;
    return TRUE;
}

extern "C" void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs)
    NO_THREAD_SAFETY_ANALYSIS {  // the capability itself
    // OwningThread is cleared at the last level, before the unlock, so no other thread sees a
    // stale owner once it gets the lock.
    if (--cs->RecursionCount == 0) {
        cs->OwningThread = nullptr;
    }
    static_cast<std::recursive_mutex*>(cs->LockSemaphore)->unlock();
}

extern "C" void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    delete static_cast<std::recursive_mutex*>(cs->LockSemaphore);
    cs->LockSemaphore = nullptr;
}

// events

extern "C" HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                                      LPCWSTR lpName) {
    // An unnamed event is a plain in-process object. For a named event, the init lambda runs only
    // when the shared block is set up afresh. An existing event keeps its own reset mode and
    // state, and the arguments are ignored.
    if (!HasName(lpName)) {
        return AddHandle(
            std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE));
    }
    bool existed = false;
    auto object = OpenNamedObject(
        lpName, NamedKind::Event, true,
        [&](SharedBlock& block, const std::string&) {
            block.manualReset = bManualReset ? 1 : 0;
            block.signalled = bInitialState ? 1 : 0;
            return InitSharedLock(block, false);
        },
        Maker<NamedEvent>(), existed);
    return NamedHandle(object, existed);
}

extern "C" HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR lpName, DWORD dwFlags,
                                        DWORD) {
    return CreateEventW(sa, (dwFlags & CREATE_EVENT_MANUAL_RESET) != 0,
                        (dwFlags & CREATE_EVENT_INITIAL_SET) != 0, lpName);
}

extern "C" HANDLE WINAPI OpenEventW(DWORD, BOOL, LPCWSTR lpName) {
    if (!HasName(lpName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool existed = false;
    // With create false, the null init is never used: a name that nobody holds yields
    // ERROR_FILE_NOT_FOUND.
    auto object =
        OpenNamedObject(lpName, NamedKind::Event, false, nullptr, Maker<NamedEvent>(), existed);
    if (!object) {
        return nullptr;
    }
    return AddHandle(object);
}

namespace {
// The handle is looked up before WaitLock is taken. Both kinds of event are then changed under
// WaitLock. Any other kind of object gives ERROR_INVALID_HANDLE.
BOOL SetEventState(HANDLE hEvent, bool signalled) {
    auto object = LookupHandle(hEvent);
    std::lock_guard<std::mutex> guard(WaitLock());
    if (auto* event = dynamic_cast<EventObject*>(object.get())) {
        event->Set(signalled);
        return TRUE;
    }
    if (auto* named = dynamic_cast<NamedEvent*>(object.get())) {
        named->Set(signalled);
        return TRUE;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}
}  // namespace

extern "C" BOOL WINAPI SetEvent(HANDLE hEvent) {
    return SetEventState(hEvent, true);
}

extern "C" BOOL WINAPI ResetEvent(HANDLE hEvent) {
    return SetEventState(hEvent, false);
}

// mutexes

extern "C" HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
    if (!HasName(lpName)) {
        auto mutex = std::make_shared<MutexObject>();
        // Initial ownership is taken through TryAcquire under WaitLock, so the creating thread
        // records the mutex in its owned list just as a wait would.
        if (bInitialOwner) {
            std::lock_guard<std::mutex> guard(WaitLock());
            bool abandoned = false;
            mutex->TryAcquire(abandoned);
        }
        return AddHandle(mutex);
    }
    bool existed = false;
    auto object = OpenNamedObject(
        lpName, NamedKind::Mutex, true,
        [](SharedBlock& block, const std::string&) { return InitSharedLock(block, true); },
        Maker<NamedMutex>(), existed);
    // An already existing named mutex is not taken, even when bInitialOwner asks for it. The
    // caller learns that the name existed from ERROR_ALREADY_EXISTS.
    if (object && !existed && bInitialOwner) {
        std::lock_guard<std::mutex> guard(WaitLock());
        bool abandoned = false;
        object->TryAcquire(abandoned);
    }
    return NamedHandle(object, existed);
}

extern "C" HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR lpName, DWORD dwFlags,
                                        DWORD) {
    return CreateMutexW(sa, (dwFlags & CREATE_MUTEX_INITIAL_OWNER) != 0, lpName);
}

extern "C" HANDLE WINAPI OpenMutexW(DWORD, BOOL, LPCWSTR lpName) {
    if (!HasName(lpName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool existed = false;
    auto object =
        OpenNamedObject(lpName, NamedKind::Mutex, false, nullptr, Maker<NamedMutex>(), existed);
    return object ? AddHandle(object) : nullptr;
}

extern "C" BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    auto object = LookupHandle(hMutex);
    std::lock_guard<std::mutex> guard(WaitLock());
    if (auto* mutex = dynamic_cast<MutexObject*>(object.get())) {
        return mutex->Release() ? TRUE : FALSE;
    }
    if (auto* named = dynamic_cast<NamedMutex*>(object.get())) {
        return named->Release() ? TRUE : FALSE;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

// semaphores

extern "C" HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount,
                                          LONG lMaximumCount, LPCWSTR lpName) {
    // Example: initial 3 with maximum 2, or any maximum of 0 or less, fails with
    // ERROR_INVALID_PARAMETER before any object is made.
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!HasName(lpName)) {
        return AddHandle(std::make_shared<SemaphoreObject>(lInitialCount, lMaximumCount));
    }
    bool existed = false;
    auto object = OpenNamedObject(
        lpName, NamedKind::Semaphore, true,
        [&](SharedBlock& block, const std::string&) {
            block.count = lInitialCount;
            block.maximum = lMaximumCount;
            return InitSharedLock(block, false);
        },
        Maker<NamedSemaphore>(), existed);
    return NamedHandle(object, existed);
}

extern "C" HANDLE WINAPI OpenSemaphoreW(DWORD, BOOL, LPCWSTR lpName) {
    if (!HasName(lpName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool existed = false;
    auto object = OpenNamedObject(lpName, NamedKind::Semaphore, false, nullptr,
                                  Maker<NamedSemaphore>(), existed);
    return object ? AddHandle(object) : nullptr;
}

extern "C" BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount,
                                        LPLONG lpPreviousCount) {
    auto object = LookupHandle(hSemaphore);
    // A count of zero or less is rejected before WaitLock is taken and before the handle's kind is
    // checked.
    if (lReleaseCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(WaitLock());
    if (auto* semaphore = dynamic_cast<SemaphoreObject*>(object.get())) {
        return semaphore->Release(lReleaseCount, lpPreviousCount) ? TRUE : FALSE;
    }
    if (auto* named = dynamic_cast<NamedSemaphore*>(object.get())) {
        return named->Release(lReleaseCount, lpPreviousCount) ? TRUE : FALSE;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

// handles

extern "C" DWORD WINAPI SignalObjectAndWait(HANDLE hObjectToSignal, HANDLE hObjectToWaitOn,
                                            DWORD dwMilliseconds, BOOL) {
    // The object to signal is matched by kind. An event is set, a mutex is released and a
    // semaphore gets one count. Any other handle leaves signalled FALSE, so the call returns
    // WAIT_FAILED without waiting.
    auto object = LookupHandle(hObjectToSignal);
    BOOL signalled = FALSE;
    if (dynamic_cast<EventObject*>(object.get()) || dynamic_cast<NamedEvent*>(object.get())) {
        signalled = SetEvent(hObjectToSignal);
    } else if (dynamic_cast<MutexObject*>(object.get()) ||
               dynamic_cast<NamedMutex*>(object.get())) {
        signalled = ReleaseMutex(hObjectToSignal);
    } else if (dynamic_cast<SemaphoreObject*>(object.get()) ||
               dynamic_cast<NamedSemaphore*>(object.get())) {
        signalled = ReleaseSemaphore(hObjectToSignal, 1, nullptr);
    } else {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    if (!signalled) {
        return WAIT_FAILED;
    }
    return WaitForSingleObject(hObjectToWaitOn, dwMilliseconds);
}

extern "C" BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                                       HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle, DWORD,
                                       BOOL, DWORD dwOptions) {
    // Handles are duplicated within this process only.
    if (hSourceProcessHandle != GetCurrentProcess() ||
        hTargetProcessHandle != GetCurrentProcess() || lpTargetHandle == nullptr) {
        // Either process handle other than the current process, or a missing output pointer, fails
        // the whole call.
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The waitable lookup is tried first and the general handle lookup second. Either way the new
    // handle shares the same object.
    std::shared_ptr<Object> object = LookupWaitable(hSourceHandle);
    if (!object) {
        object = LookupHandle(hSourceHandle);
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpTargetHandle = AddHandle(object);
    // The source is closed only after the new handle exists, so the object is never left without a
    // handle in between.
    if (dwOptions & DUPLICATE_CLOSE_SOURCE) {
        RemoveHandle(hSourceHandle);
    }
    return TRUE;
}
