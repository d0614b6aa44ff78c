// The registry of named objects shared between processes (see internal/named.h).
#include "platform/posix/internal/named.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>

#include "platform/machine.h"
#include "platform/posix/internal/futex.h"
#include "platform/utf.h"

namespace platform::detail {
namespace {

constexpr std::uint32_t kMagic = 0x564B4F43;  // "VKOC"
constexpr std::size_t kBlockSize = 4096;

// Serialises create, open and last close within the process; guards the name table.
std::mutex& NamedLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

std::map<std::string, std::weak_ptr<NamedObject>>& NamedTable() {
    static auto* table = new std::map<std::string, std::weak_ptr<NamedObject>>;
    return *table;
}

std::string ObjectsFolder() {
    std::string folder = RuntimeFolder() + "/objects";
    mkdir(folder.c_str(), 0700);
    return folder;
}

// The exclusive lock on the objects folder that create, open and last close take between
// processes.
class FolderLock {
  public:
    explicit FolderLock(const std::string& folder) {
        fd_ = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    int fd_ = -1;
};

std::uint64_t Fnv1a(const std::string& text, std::uint64_t seed) {
    std::uint64_t hash = seed;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001b3ull;
    }
    return hash;
}

std::string HashText(const std::string& text) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%016llx%016llx",
                  static_cast<unsigned long long>(Fnv1a(text, 0xcbf29ce484222325ull)),
                  static_cast<unsigned long long>(Fnv1a(text, 0x84222325cbf29ce4ull)));
    return buffer;
}

// File name for an object name: the name itself where it is plain, escaped otherwise, hashed
// when long.
std::string FileNameFor(const std::string& utf8) {
    std::string out = "o-";
    for (unsigned char c : utf8) {
        if (std::isalnum(c) || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
        }
    }
    if (out.size() > 180) {
        out = "h-" + HashText(utf8);
    }
    return out;
}

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
    std::size_t n = std::wcslen(prefix);
    if (text.size() < n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (std::towlower(static_cast<wint_t>(text[i])) !=
            std::towlower(static_cast<wint_t>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// The object name without its namespace prefix; false (last error set) for an invalid name.
bool NormaliseName(const wchar_t* name, std::wstring& out) {
    std::wstring text(name);
    if (text.size() > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    if (StartsWithNoCase(text, L"Global\\")) {
        text.erase(0, 7);
    } else if (StartsWithNoCase(text, L"Local\\")) {
        text.erase(0, 6);
    }
    if (text.find(L'\\') != std::wstring::npos) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    out = text;
    return true;
}

SharedBlock* MapBlock(int fd) {
    void* address = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return address == MAP_FAILED ? nullptr : static_cast<SharedBlock*>(address);
}

void SetErrorFromErrno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            SetLastError(ERROR_ACCESS_DENIED);
            break;
        case ENOSPC:
            SetLastError(ERROR_DISK_FULL);
            break;
        case EMFILE:
        case ENFILE:
            SetLastError(ERROR_TOO_MANY_OPEN_FILES);
            break;
        default:
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            break;
    }
}

}  // namespace

SharedBlockLock::SharedBlockLock(SharedBlock& block) : block_(block) {
    if (pthread_mutex_lock(&block_.lock) == EOWNERDEAD) {
        pthread_mutex_consistent(&block_.lock);
    }
}

SharedBlockLock::~SharedBlockLock() {
    pthread_mutex_unlock(&block_.lock);
}

bool InitSharedLock(SharedBlock& block, bool recursive) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    if (recursive) {
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    }
    const int rc = pthread_mutex_init(&block.lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (rc != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

void WakeSharedWaiters(SharedBlock& block) {
    std::atomic_ref<std::uint32_t>(block.wakeSequence).fetch_add(1, std::memory_order_seq_cst);
    if (std::atomic_ref<std::uint32_t>(block.wakeSleepers).load(std::memory_order_seq_cst) != 0) {
        FutexWakeAll(&block.wakeSequence, true);
    }
}

void NamedObject::WatchShared(std::vector<FutexWord>& words) {
    words.push_back(
        {&block_->wakeSequence,
         std::atomic_ref<std::uint32_t>(block_->wakeSequence).load(std::memory_order_seq_cst),
         true});
    if (kind_ != NamedKind::Mutex) {
        return;
    }
    // A mutex whose owning thread ends without giving it back: the kernel marks the lock word
    // and wakes one sleeper on it, provided the word says that someone waits. Set that bit (as
    // the C library does before it sleeps on the lock) and watch the word too.
    std::atomic_ref<std::uint32_t> lockWord(
        *reinterpret_cast<std::uint32_t*>(&block_->lock.__data.__lock));
    std::uint32_t value = lockWord.load(std::memory_order_seq_cst);
    const std::uint32_t owner = value & FUTEX_TID_MASK;
    if (owner == 0 || (value & FUTEX_OWNER_DIED) != 0 ||
        owner == static_cast<std::uint32_t>(gettid())) {
        return;  // free or abandoned (the next try takes it), or ours (the next try takes it again)
    }
    if ((value & FUTEX_WAITERS) == 0 &&
        !lockWord.compare_exchange_strong(value, value | FUTEX_WAITERS,
                                          std::memory_order_seq_cst)) {
        return;  // changed meanwhile: the next try sees the new state
    }
    words.push_back({reinterpret_cast<const std::uint32_t*>(&block_->lock.__data.__lock),
                     value | FUTEX_WAITERS, true});
}

void NamedObject::CountSharedSleeper(int delta) {
    std::atomic_ref<std::uint32_t>(block_->wakeSleepers)
        .fetch_add(static_cast<std::uint32_t>(delta), std::memory_order_seq_cst);
}

void NamedObject::Attach(int fd, SharedBlock* block, std::string path, std::string shmName,
                         NamedKind kind) {
    fd_ = fd;
    block_ = block;
    path_ = std::move(path);
    shmName_ = std::move(shmName);
    kind_ = kind;
}

NamedObject::~NamedObject() {
    if (fd_ < 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(NamedLock());
    {
        FolderLock folderLock(ObjectsFolder());
        // The last holder on the machine removes the name; a new opener waits for the folder lock
        // and then finds no file, or a file that it sets up afresh.
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            unlink(path_.c_str());
            if (kind_ == NamedKind::Mapping) {
                shm_unlink(shmName_.c_str());
            }
        }
        // A mutex still owned by a thread of this process stays on that thread's robust list,
        // which the C library and the kernel walk: its memory must stay mapped.
        const pid_t owner = block_->lock.__data.__owner & 0x3fffffff;
        const bool ownedHere =
            kind_ == NamedKind::Mutex && owner != 0 &&
            access(("/proc/self/task/" + std::to_string(owner)).c_str(), F_OK) == 0;
        if (!ownedHere) {
            munmap(block_, kBlockSize);
        }
        close(fd_);
    }
    auto& table = NamedTable();
    auto it = table.find(path_);
    if (it != table.end() && it->second.expired()) {
        table.erase(it);
    }
}

std::shared_ptr<NamedObject> OpenNamedObject(
    const wchar_t* name, NamedKind kind, bool create, const NamedInit& init,
    const std::function<std::shared_ptr<NamedObject>()>& make, bool& existed) {
    existed = false;
    std::wstring plain;
    if (!NormaliseName(name, plain)) {
        return nullptr;
    }
    const std::string folder = ObjectsFolder();
    const std::string path = folder + "/" + FileNameFor(WideToUtf8(plain));
    const std::string shmName = "/velmora-" + HashText(path);

    // Declared before the guard: should it hold the last reference, its destructor (which takes
    // the lock) runs after the guard let go.
    std::shared_ptr<NamedObject> found;
    std::lock_guard<std::mutex> guard(NamedLock());
    auto& table = NamedTable();
    if (auto it = table.find(path); it != table.end()) {
        if ((found = it->second.lock())) {
            if (found->Kind() != kind) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            existed = true;
            return found;
        }
    }

    FolderLock folderLock(folder);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd < 0) {
        if (errno == ENOENT) {
            SetLastError(ERROR_FILE_NOT_FOUND);
        } else {
            SetErrorFromErrno(errno);
        }
        return nullptr;
    }
    // Nobody holding the file means the object is gone (or never was): its file is stale.
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    SharedBlock* block = nullptr;
    if (held) {
        flock(fd, LOCK_SH);
        struct stat st;
        if (fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= kBlockSize) {
            block = MapBlock(fd);
        }
        if (block == nullptr || block->magic != kMagic ||
            block->kind != static_cast<std::uint32_t>(kind)) {
            if (block != nullptr) {
                munmap(block, kBlockSize);
            }
            close(fd);
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        existed = true;
    } else {
        if (!create) {
            // Left behind by processes that died: nobody can reach it any more.
            unlink(path.c_str());
            shm_unlink(shmName.c_str());
            close(fd);
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        if (ftruncate(fd, 0) != 0 || ftruncate(fd, kBlockSize) != 0 ||
            (block = MapBlock(fd)) == nullptr) {
            SetErrorFromErrno(errno);
            unlink(path.c_str());
            close(fd);
            return nullptr;
        }
        shm_unlink(shmName.c_str());
        block->kind = static_cast<std::uint32_t>(kind);
        if (!init(*block, shmName)) {
            munmap(block, kBlockSize);
            unlink(path.c_str());
            close(fd);
            return nullptr;
        }
        block->magic = kMagic;
        flock(fd, LOCK_SH);
    }
    std::shared_ptr<NamedObject> object = make();
    object->Attach(fd, block, path, shmName, kind);
    table[path] = object;
    return object;
}

}  // namespace platform::detail
