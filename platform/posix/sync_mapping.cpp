// File mappings backed by memory: CreateFileMappingW on INVALID_HANDLE_VALUE (unnamed: a memfd;
// named: POSIX shared memory seen by other processes), OpenFileMappingW, MapViewOfFile,
// UnmapViewOfFile.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/posix/internal/files.h"
#include "platform/posix/internal/named.h"
#include "platform/sync.h"

namespace platform::detail {
namespace {

// MapViewOfFile offsets must be multiples of this value.
constexpr std::uint64_t kGranularity = 65536;

// What the views of a mapping need: its memory and size, whatever kind of mapping it is.
class MappingSource {
  public:
    virtual ~MappingSource() = default;
    // Descriptor is what mmap maps, Size bounds each view's offset and length, and Writable
    // decides whether shared writable views are allowed.
    virtual int Descriptor() const = 0;
    virtual std::uint64_t Size() const = 0;
    virtual bool Writable() const = 0;
};

// Memory of a memfd or a file.
class AnonymousMapping : public Object, public MappingSource {
  public:
    // Owns fd and closes it when destroyed. Size and writability are fixed at creation.
    AnonymousMapping(int fd, std::uint64_t size, bool writable)
        : fd_(fd), size_(size), writable_(writable) {}
    ~AnonymousMapping() override { close(fd_); }
    int Descriptor() const override { return fd_; }
    std::uint64_t Size() const override { return size_; }
    bool Writable() const override { return writable_; }

  private:
    int fd_;
    std::uint64_t size_;
    bool writable_;
};

class NamedMapping : public NamedObject, public MappingSource {
  public:
    // fd_ stays -1 until OpenMemory succeeds, so only an opened descriptor is closed.
    ~NamedMapping() override {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // Opens the shared memory of the (already attached) object.
    bool OpenMemory() {
        // Opens without O_CREAT, so it only finds memory that already exists under the object's
        // name.
        fd_ = shm_open(SharedMemoryName().c_str(), O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        return true;
    }
    int Descriptor() const override { return fd_; }
    std::uint64_t Size() const override {
        // The size comes from the shared block, so every opener sees the creator's size.
        // const_cast is there because Block() is not const.
        return const_cast<NamedMapping*>(this)->Block().mappingSize;
    }
    bool Writable() const override { return true; }

  private:
    int fd_ = -1;
};

// Views keep their mapping alive after its handle is closed, as on Windows.
struct View {
    // The byte count munmap needs to release the view.
    std::size_t length;
    // Holding the mapping object keeps its descriptor open while the view exists.
    std::shared_ptr<Object> mapping;
    bool writable = false;
};

std::mutex& ViewsLock() {
    // Allocated and never deleted, so the lock and the table are not destroyed while static
    // destructors run.
    static auto* lock = new std::mutex;
    return *lock;
}
std::map<const void*, View>& Views() {
    static auto* views = new std::map<const void*, View>;
    return *views;
}

bool Writable(DWORD protect) {
    // PAGE_WRITECOPY counts as writable here. FileMappingHandle excludes it for file-backed
    // mappings.
    return (protect & (PAGE_READWRITE | PAGE_EXECUTE_READWRITE | PAGE_WRITECOPY)) != 0;
}

HANDLE NamedMappingHandle(LPCWSTR name, bool create, std::uint64_t size) {
    bool existed = false;
    auto object = OpenNamedObject(
        name, NamedKind::Mapping, create,
        [&](SharedBlock& block, const std::string& shmName) {
            const int fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                SetLastError(ERROR_ACCESS_DENIED);
                return false;
            }
            const bool sized = ftruncate(fd, static_cast<off_t>(size)) == 0;
            // This descriptor is closed at once. NamedMapping reopens the memory by name in
            // OpenMemory.
            close(fd);
            if (!sized) {
                shm_unlink(shmName.c_str());
                SetLastError(ERROR_DISK_FULL);
                return false;
            }
            block.mappingSize = size;
            return true;
        },
        [] { return std::make_shared<NamedMapping>(); }, existed);
    if (!object) {
        return nullptr;
    }
    auto mapping = std::static_pointer_cast<NamedMapping>(object);
    {
        // Threads of one process can receive the same object, so the check and the open run under
        // this lock and the descriptor is opened once.
        static std::mutex openLock;  // handles of one process share the object
        std::lock_guard<std::mutex> guard(openLock);
        if (mapping->Descriptor() < 0 && !mapping->OpenMemory()) {
            return nullptr;
        }
    }
    HANDLE handle = AddHandle(mapping);
    // ERROR_ALREADY_EXISTS tells a creating caller it attached to an existing mapping, while the
    // handle is still returned.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// A mapping of an open file: views see and change the file's bytes.
HANDLE FileMappingHandle(HANDLE hFile, DWORD protect, std::uint64_t size, LPCWSTR name) {
    auto file = LookupHandleAs<File>(hFile);
    if (!file) {
        return nullptr;
    }
    if (name != nullptr && name[0] != L'\0') {
        SetLastError(ERROR_NOT_SUPPORTED);  // named mappings are backed by memory only
        return nullptr;
    }
    struct stat st;
    if (fstat(file->Fd(), &st) != 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        return nullptr;
    }
    // Copy-on-write views never write to the file, so PAGE_WRITECOPY does not require a writable
    // file.
    const bool writable = Writable(protect) && !(protect & PAGE_WRITECOPY);
    // A writable mapping requires the file to have been opened for writing.
    if (writable && (fcntl(file->Fd(), F_GETFL) & O_ACCMODE) == O_RDONLY) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
    // A size of zero means the whole file, so an empty file leaves nothing to map.
    if (size == 0) {
        if (fileSize == 0) {
            SetLastError(ERROR_FILE_INVALID);
            return nullptr;
        }
        size = fileSize;
    } else if (size > fileSize) {
        // Windows grows the file to the mapping's size.
        if (!writable || ftruncate(file->Fd(), static_cast<off_t>(size)) != 0) {
            SetLastError(writable ? ERROR_DISK_FULL : ERROR_ACCESS_DENIED);
            return nullptr;
        }
    }
    // A duplicated descriptor lets the mapping outlive the file handle it came from.
    const int fd = fcntl(file->Fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return AddHandle(std::make_shared<AnonymousMapping>(fd, size, writable));
}

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

extern "C" HANDLE WINAPI CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect,
                                            DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow,
                                            LPCWSTR lpName) {
    // The high and low halves form one 64-bit size: high 1 with low 0 gives 4 GiB.
    const std::uint64_t size =
        (static_cast<std::uint64_t>(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;
    if (hFile != INVALID_HANDLE_VALUE) {
        return FileMappingHandle(hFile, flProtect, size, lpName);
    }
    // Memory-backed mappings need an explicit, nonzero size.
    if (size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (lpName != nullptr && lpName[0] != L'\0') {
        return NamedMappingHandle(lpName, true, size);
    }
    // Unnamed memory is a memfd sized with ftruncate. The name string is only a label.
    const int fd = memfd_create("velmora-mapping", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return AddHandle(std::make_shared<AnonymousMapping>(fd, size, Writable(flProtect)));
}

extern "C" HANDLE WINAPI OpenFileMappingW(DWORD, BOOL, LPCWSTR lpName) {
    if (lpName == nullptr || lpName[0] == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // create is false, so no memory is made, and the size passed is unused because NamedMapping
    // reads it from the shared block.
    HANDLE handle = NamedMappingHandle(lpName, false, 0);
    if (handle) {
        SetLastError(ERROR_SUCCESS);
    }
    return handle;
}

extern "C" LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess,
                                       DWORD dwFileOffsetHigh, DWORD dwFileOffsetLow,
                                       SIZE_T dwNumberOfBytesToMap) {
    std::shared_ptr<Object> object = LookupHandle(hFileMappingObject);
    // Any handle that is not a mapping gives ERROR_INVALID_HANDLE.
    auto* source = dynamic_cast<MappingSource*>(object.get());
    if (source == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const std::uint64_t offset =
        (static_cast<std::uint64_t>(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
    // For example, offset 65536 passes and 4096 fails.
    if (offset % kGranularity != 0) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    const std::uint64_t size = source->Size();
    // The offset must lie inside the mapping and the view must end within it: size 100000 at
    // offset 65536 allows at most 34464 bytes. A count of 0 maps to the end.
    if (offset >= size || dwNumberOfBytesToMap > size - offset) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const std::size_t length = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : size - offset;
    // FILE_MAP_ALL_ACCESS holds the FILE_MAP_COPY bit but asks for a shared writable view.
    const bool copy =
        (dwDesiredAccess & FILE_MAP_COPY) != 0 && dwDesiredAccess != FILE_MAP_ALL_ACCESS;
    // Write, copy and all-access requests all map pages writable. Copy views use MAP_PRIVATE, so
    // their writes never reach the source, and they are allowed even on read-only sources.
    const bool write = (dwDesiredAccess & (FILE_MAP_WRITE | FILE_MAP_COPY)) != 0 ||
                       dwDesiredAccess == FILE_MAP_ALL_ACCESS;
    if (write && !source->Writable() && !copy) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const int flags = copy ? MAP_PRIVATE : MAP_SHARED;
    void* address = mmap(nullptr, length, write ? PROT_READ | PROT_WRITE : PROT_READ, flags,
                         source->Descriptor(), static_cast<off_t>(offset));
    if (address == MAP_FAILED) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(ViewsLock());
    // Views are keyed by base address, which UnmapViewOfFile, VirtualQuery and FlushViewOfFile
    // look up.
    Views()[address] = View{length, object, write};
    return address;
}

extern "C" BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress) {
    // Declared before the guard, so it is destroyed after the unlock. The mapping's destructor,
    // which may close a descriptor, therefore runs outside ViewsLock.
    std::shared_ptr<Object> mapping;  // released after the lock
    std::lock_guard<std::mutex> guard(ViewsLock());
    auto& views = Views();
    // Only an exact base address returned by MapViewOfFile is found.
    auto it = views.find(lpBaseAddress);
    if (it == views.end()) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    munmap(const_cast<void*>(lpBaseAddress), it->second.length);
    mapping = std::move(it->second.mapping);
    views.erase(it);
    return TRUE;
}

extern "C" SIZE_T WINAPI VirtualQuery(LPCVOID lpAddress, PMEMORY_BASIC_INFORMATION lpBuffer,
                                      SIZE_T dwLength) {
    if (lpBuffer == nullptr || dwLength < sizeof(MEMORY_BASIC_INFORMATION)) {
        SetLastError(ERROR_BAD_LENGTH);
        return 0;
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const auto address = reinterpret_cast<std::uintptr_t>(lpAddress);
    std::lock_guard<std::mutex> guard(ViewsLock());
    auto& views = Views();
    // upper_bound followed by one step back gives the view with the greatest start not above
    // lpAddress.
    auto it = views.upper_bound(lpAddress);
    if (it == views.begin()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    --it;
    const auto start = reinterpret_cast<std::uintptr_t>(it->first);
    // The length is rounded up to whole pages: 5000 bytes with 4096-byte pages covers 8192.
    const std::size_t pages = (it->second.length + page - 1) / page * page;
    if (address >= start + pages) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The region runs from the page holding lpAddress to the view's end: an address of start +
    // 5000 gives base start + 4096 and RegionSize 4096.
    const std::uintptr_t base = address / page * page;
    *lpBuffer = MEMORY_BASIC_INFORMATION{};
    lpBuffer->BaseAddress = reinterpret_cast<PVOID>(base);
    lpBuffer->AllocationBase = const_cast<void*>(it->first);
    lpBuffer->AllocationProtect = it->second.writable ? PAGE_READWRITE : PAGE_READONLY;
    lpBuffer->RegionSize = start + pages - base;
    lpBuffer->State = MEM_COMMIT;
    lpBuffer->Protect = lpBuffer->AllocationProtect;
    lpBuffer->Type = MEM_MAPPED;
    return sizeof(MEMORY_BASIC_INFORMATION);
}

extern "C" BOOL WINAPI FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T) {
    std::lock_guard<std::mutex> guard(ViewsLock());
    // Succeeds only for the base address of a registered view.
    if (Views().find(lpBaseAddress) == Views().end()) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    return TRUE;
}
