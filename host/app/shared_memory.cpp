#include "host/app/shared_memory.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/utf.h"

namespace {
// How long a writer or the reader waits for the other to finish with the block.
constexpr DWORD kTurnWaitMs = 2000;
}  // namespace

CSharedMemory::Turn::Turn(HANDLE lock) : lock_(lock) {
    if (lock_ != nullptr) {
        const DWORD wait = WaitForSingleObject(lock_, kTurnWaitMs);
        // An abandoned mutex (a writer that was killed) is owned all the same.
        held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED_0;
    }
}

CSharedMemory::Turn::~Turn() {
    if (held_) {
        ReleaseMutex(lock_);
    }
}

CSharedMemory::CSharedMemory(const wchar_t* name) : name_(name ? name : L"") {}

CSharedMemory::~CSharedMemory() {
    if (view_ != nullptr) {
        UnmapViewOfFile(view_);
    }
}

int CSharedMemory::Create() {
    if (view_ != nullptr) {
        return 0;
    }
    // Low-integrity processes may open the block; security is reduced to the user's own
    // access on this platform, so no descriptor is built.
    mapping_.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBlockBytes,
                                      name_.c_str()));
    if (!mapping_) {
        return 0;
    }
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    view_ = MapViewOfFile(mapping_.get(), FILE_MAP_ALL_ACCESS, 0, 0, kBlockBytes);
    if (view_ == nullptr) {
        mapping_.reset();
        return 0;
    }
    lock_.reset(CreateMutexW(nullptr, FALSE, (name_ + L".turn").c_str()));
    if (existed) {
        return 0;
    }
    Turn turn(lock_.get());
    for (int i = 0; i < kSlotCount; ++i) {
        SetSlot(i, 0);
    }
    return 1;
}

// The slots are aligned 32-bit words at the start of the (page-aligned) view.
std::uint32_t CSharedMemory::Slot(int index) const {
    return std::atomic_ref<std::uint32_t>(static_cast<std::uint32_t*>(view_)[index])
        .load(std::memory_order_acquire);
}

void CSharedMemory::SetSlot(int index, std::uint32_t offset) {
    std::atomic_ref<std::uint32_t>(static_cast<std::uint32_t*>(view_)[index])
        .store(offset, std::memory_order_release);
}

long CSharedMemory::TextLength(std::uint32_t offset) const {
    if (offset < kFirstTextUnit || offset >= kTextUnits) {
        return -1;
    }
    const char16_t* units = Units();
    for (std::uint32_t i = offset; i < kTextUnits; ++i) {
        if (units[i] == 0) {
            return static_cast<long>(i - offset);
        }
    }
    return -1;
}

void CSharedMemory::Wipe() {
    std::memset(view_, 0, kBlockBytes);
}

int CSharedMemory::WriteSlot(const wchar_t* text) {
    full_ = false;
    if (text == nullptr || view_ == nullptr) {
        return -1;
    }
    Turn turn(lock_.get());
    int highest = -1;
    for (int i = kSlotCount - 1; i >= 0; --i) {
        if (Slot(i) != 0) {
            highest = i;
            break;
        }
    }
    if (highest == kSlotCount - 1) {
        full_ = true;
        return -1;
    }
    std::uint32_t start = kFirstTextUnit;
    if (highest >= 0) {
        const long previous = TextLength(Slot(highest));
        if (previous < 0) {
            return -1;  // a block that does not check out is not written to
        }
        start = Slot(highest) + static_cast<std::uint32_t>(previous) + 1;
    }
    const std::u16string units = platform::WideToUtf16(text);
    if (start >= kTextUnits || kTextUnits - start < units.size() + 1) {
        return -1;
    }
    const int slot = highest + 1;
    // The text first: the reader follows the offset as soon as it sees it.
    std::memcpy(Units() + start, units.c_str(), (units.size() + 1) * sizeof(char16_t));
    SetSlot(slot, start);
    return slot;
}

bool CSharedMemory::TakeText(std::wstring& text) {
    if (view_ == nullptr) {
        return false;
    }
    Turn turn(lock_.get());
    for (int i = 0; i < kSlotCount; ++i) {
        if (static_cast<std::int32_t>(Slot(i)) > static_cast<std::int32_t>(kBlockBytes)) {
            Wipe();
            return false;
        }
    }
    for (int i = 0; i < kSlotCount; ++i) {
        const std::uint32_t offset = Slot(i);
        if (offset == 0) {
            continue;
        }
        // The writer is another process: a slot must point at a terminated text inside the
        // text area, or the whole block is discarded.
        const long length = TextLength(offset);
        if (length < 0) {
            Wipe();
            return false;
        }
        // Copied before the slot is given back, and zeroed so that a stale offset can never
        // deliver it again.
        text = platform::Utf16ToWide(std::u16string_view(Units() + offset, length));
        std::memset(Units() + offset, 0, (static_cast<std::size_t>(length) + 1) * sizeof(char16_t));
        SetSlot(i, 0);
        return true;
    }
    return false;
}
