/*
 * Implements a named shared-memory block guarded by a named mutex, laid out as a 4-byte size
 * header followed by the payload. Creating takes the mutex, maps header plus the requested size,
 * writes the size, and zeroes the payload only when this call made the mutex. Opening takes the
 * mutex and maps the whole existing mapping; later access is bounded by the mapped region, not the
 * header. A failure in either path closes whatever was acquired, so the object can be opened
 * again.
 */
#include "utility/share_memory.h"

#include <cstring>
#include <string>

#include "utility/error.h"

namespace zu::win32::multiprocess {
namespace {
constexpr DWORD kMutexWaitMs = 10000;
constexpr std::size_t kHeaderSize = sizeof(std::uint32_t);

std::wstring mutex_name(const wchar_t* name) {
    // Distinct suffixes keep the mutex and the mapping, which share one kernel namespace, from
    // colliding with each other.
    return std::wstring(name) + L"{0552B021-385F-42ff-9575-B13473D97923}";
}

std::wstring mapping_name(const wchar_t* name) {
    return std::wstring(name) + L"{00D765BD-E15C-49fc-85F3-8D9175531AEF}";
}

// Holds the named mutex taken by a wait until the scope ends.
class mutex_release {
  public:
    explicit mutex_release(HANDLE mutex) : mutex_(mutex) {}
    ~mutex_release() { ReleaseMutex(mutex_); }
    mutex_release(const mutex_release&) = delete;
    mutex_release& operator=(const mutex_release&) = delete;

  private:
    HANDLE mutex_;
};

bool wait_acquired(HANDLE mutex) {
    return WaitForSingleObject(mutex, kMutexWaitMs) == WAIT_OBJECT_0;
}
}  // namespace

share_memory::~share_memory() {
    if (view_ != nullptr) {
        UnmapViewOfFile(view_);
    }
}

bool share_memory::open(const wchar_t* name, std::uint32_t size, bool open_existing,
                        bool read_only) {
    // A read-only create is refused, since a block made here must be writable to hold its header.
    if (!open_existing && read_only) {
        SetLastError(zu::error::wrong_input_parameter);
        return false;
    }
    if (view_ != nullptr || mapping_ || mutex_ || name == nullptr || *name == L'\0') {
        return false;
    }
    // The bound keeps header plus payload within the 32-bit length passed to the mapping.
    if (!open_existing && (size == 0 || size > UINT32_MAX - kHeaderSize)) {
        return false;
    }
    const bool opened = open_existing ? open_block(name, read_only) : create_block(name, size);
    if (!opened) {
        close();
    }
    return opened;
}

bool share_memory::create_block(const wchar_t* name, std::uint32_t size) {
    // When the mutex is new, this thread owns it at once; when it existed, the ownership request
    // is ignored, hence the wait below.
    mutex_.reset(CreateMutexW(nullptr, TRUE, mutex_name(name).c_str()));
    if (!mutex_) {
        return false;
    }
    // Read straight after CreateMutexW, before another call can change the last error.
    const bool made_here = GetLastError() != ERROR_ALREADY_EXISTS;
    if (!made_here && !wait_acquired(mutex_.get())) {
        return false;
    }
    mutex_release release(mutex_.get());
    const std::size_t length = kHeaderSize + size;
    mapping_.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(length), mapping_name(name).c_str()));
    if (!mapping_) {
        return false;
    }
    // Exactly the length asked: a block that exists with a smaller mapping cannot be mapped
    // that far, so its header never claims more than it holds.
    view_ = static_cast<std::uint8_t*>(
        MapViewOfFile(mapping_.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, length));
    if (view_ == nullptr) {
        return false;
    }
    view_length_ = length;
    std::memcpy(view_, &size, kHeaderSize);
    if (made_here) {
        clear(view_ + kHeaderSize, size);
    }
    return true;
}

bool share_memory::open_block(const wchar_t* name, bool read_only) {
    // The mutex is only opened here, so a missing block fails without creating anything.
    mutex_.reset(OpenMutexW(MUTEX_ALL_ACCESS, TRUE, mutex_name(name).c_str()));
    if (!mutex_ || !wait_acquired(mutex_.get())) {
        return false;
    }
    mutex_release release(mutex_.get());
    const DWORD access = read_only ? FILE_MAP_READ : FILE_MAP_READ | FILE_MAP_WRITE;
    mapping_.reset(OpenFileMappingW(access, FALSE, mapping_name(name).c_str()));
    if (!mapping_) {
        return false;
    }
    view_ = static_cast<std::uint8_t*>(MapViewOfFile(mapping_.get(), access, 0, 0, 0));
    if (view_ == nullptr) {
        return false;
    }
    // The header is another process's word: what is mapped bounds every access.
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(view_, &info, sizeof info) != sizeof info || info.RegionSize < kHeaderSize) {
        return false;
    }
    // RegionSize covers whole pages, so it can exceed what the creator asked for; a 4000-byte
    // payload plus header maps as one 4096-byte page.
    view_length_ = info.RegionSize;
    return true;
}

void share_memory::close() {
    if (view_ != nullptr) {
        UnmapViewOfFile(view_);
        view_ = nullptr;
    }
    view_length_ = 0;
    mutex_.reset();
    mapping_.reset();
}

std::uint8_t* share_memory::data() const {
    return view_ != nullptr ? view_ + kHeaderSize : nullptr;
}

std::uint32_t share_memory::size() const {
    if (view_ == nullptr) {
        return 0;
    }
    std::uint32_t size = 0;
    std::memcpy(&size, view_, kHeaderSize);
    // Any process that opens the block can write the header: one that claims more than is
    // mapped leaves no payload to read.
    return size <= mapped_payload_size() ? size : 0;
}

bool share_memory::write_size(std::uint32_t size) {
    if (view_ == nullptr || size > mapped_payload_size()) {
        return false;
    }
    std::memcpy(view_, &size, kHeaderSize);
    return true;
}

std::uint32_t share_memory::mapped_payload_size() const {
    if (view_ == nullptr) {
        return 0;
    }
    const std::size_t payload = view_length_ - kHeaderSize;
    // Clamped where a mapped region could exceed 32 bits.
    return payload > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(payload);
}

void share_memory::clear(void* pointer, std::size_t length) {
    if (pointer != nullptr) {
        std::memset(pointer, 0, length);
    }
}

}  // namespace zu::win32::multiprocess
