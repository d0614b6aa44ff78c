// Named kernel objects shared by the processes of one user and machine folder.
//
// Each name is a file under RuntimeFolder()/objects holding a small shared block. Every process
// that holds a handle to the object keeps a shared flock on the file, so the object lives while
// any process holds it and a process that dies lets go of it. Creating, opening and the last
// close in a process happen under an exclusive flock on the folder's ".lock" file, which closes
// the race between a last holder leaving and a new process opening.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/posix/internal/wait.h"

namespace platform::detail {

enum class NamedKind : std::uint32_t { Event = 1, Mutex = 2, Semaphore = 3, Mapping = 4 };

// The state every process sees. `lock` is a process-shared robust mutex: the state lock of an
// event or semaphore, the mutex itself (recursive) for a mutex.
struct SharedBlock {
    std::uint32_t magic;
    std::uint32_t kind;
    pthread_mutex_t lock;
    std::uint32_t manualReset;
    std::uint32_t signalled;
    std::int32_t count;
    std::int32_t maximum;
    std::uint32_t abandoned;  // a mutex whose owner died and that nobody has taken since
    std::uint64_t mappingSize;
    // Moves on after every change that may end a wait (an event set, a semaphore released, a
    // mutex given back): waiters of every process sleep on it as a futex.
    std::uint32_t wakeSequence;
    // Waiters that may be asleep on wakeSequence; a signal wakes the word only when there are.
    // A waiter that died leaves it too high, which costs a needless wake-up, nothing more.
    std::uint32_t wakeSleepers;
};

// Wakes the waiters of every process after a change to the block's state.
void WakeSharedWaiters(SharedBlock& block);

// Holds a shared block's lock for a scope, taking it over when its holder died.
class SharedBlockLock {
  public:
    explicit SharedBlockLock(SharedBlock& block);
    ~SharedBlockLock();
    SharedBlockLock(const SharedBlockLock&) = delete;
    SharedBlockLock& operator=(const SharedBlockLock&) = delete;

  private:
    SharedBlock& block_;
};

// One named object as this process sees it; every handle of the process to the name shares it.
class NamedObject : public Waitable {
  public:
    ~NamedObject() override;

    NamedKind Kind() const { return kind_; }
    SharedBlock& Block() { return *block_; }
    // Name of the POSIX shared memory holding a mapping's bytes.
    const std::string& SharedMemoryName() const { return shmName_; }

    bool TryAcquire(bool& abandoned) override {
        (void)abandoned;
        return false;
    }
    void WatchShared(std::vector<FutexWord>& words) override;
    void CountSharedSleeper(int delta) override;

    // Called once by OpenNamedObject.
    void Attach(int fd, SharedBlock* block, std::string path, std::string shmName, NamedKind kind);

  private:
    int fd_ = -1;
    SharedBlock* block_ = nullptr;
    std::string path_;
    std::string shmName_;
    NamedKind kind_ = NamedKind::Event;
};

// Initialises the shared block of a new object (and creates a mapping's shared memory under
// `shmName`); returns false with the last error set when it cannot.
using NamedInit = std::function<bool(SharedBlock& block, const std::string& shmName)>;

// Creates (create = true) or opens the object called `name`. Returns null with the last error
// set: ERROR_INVALID_HANDLE when the name belongs to an object of another kind,
// ERROR_FILE_NOT_FOUND when opening a name no process holds, ERROR_PATH_NOT_FOUND or
// ERROR_FILENAME_EXCED_RANGE for a bad name. `existed` tells whether the object was there.
std::shared_ptr<NamedObject> OpenNamedObject(
    const wchar_t* name, NamedKind kind, bool create, const NamedInit& init,
    const std::function<std::shared_ptr<NamedObject>()>& make, bool& existed);

// Makes the block's lock a process-shared robust mutex (recursive for a mutex).
bool InitSharedLock(SharedBlock& block, bool recursive);

}  // namespace platform::detail
