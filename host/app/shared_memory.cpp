#include "app/shared_memory.h"

#include <cstdint>
#include <cstring>

#include "platform/utf.h"

CSharedMemory::CSharedMemory(const wchar_t* name) : name_(name ? name : L"") {}

CSharedMemory::~CSharedMemory() {
    if (view_ != nullptr) {
        UnmapViewOfFile(view_);
    }
    if (mapping_ != nullptr) {
        CloseHandle(mapping_);
    }
}

int CSharedMemory::Create() {
    if (view_ != nullptr) {
        return 0;
    }
    // Low-integrity processes may open the block; security is reduced to the user's own
    // access on this platform, so no descriptor is built.
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBlockBytes,
                                  name_.c_str());
    if (mapping_ == nullptr) {
        return 0;
    }
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    view_ = MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, kBlockBytes);
    if (view_ == nullptr) {
        CloseHandle(mapping_);
        mapping_ = nullptr;
        return 0;
    }
    if (existed) {
        return 0;
    }
    for (int i = 0; i < kSlotCount; ++i) {
        SetSlot(i, 0);
    }
    return 1;
}

std::uint32_t CSharedMemory::Slot(int index) const {
    std::uint32_t value;
    std::memcpy(&value, static_cast<const char*>(view_) + index * 4, 4);
    return value;
}

void CSharedMemory::SetSlot(int index, std::uint32_t offset) {
    std::memcpy(static_cast<char*>(view_) + index * 4, &offset, 4);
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
    if (text == nullptr || view_ == nullptr) {
        return -1;
    }
    int highest = -1;
    for (int i = kSlotCount - 1; i >= 0; --i) {
        if (Slot(i) != 0) {
            highest = i;
            break;
        }
    }
    if (highest == kSlotCount - 1) {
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
    SetSlot(slot, start);
    std::memcpy(Units() + start, units.c_str(), (units.size() + 1) * sizeof(char16_t));
    return slot;
}

bool CSharedMemory::TakeText(std::wstring& text) {
    if (view_ == nullptr) {
        return false;
    }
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
        SetSlot(i, 0);
        text = platform::Utf16ToWide(std::u16string_view(Units() + offset, length));
        return true;
    }
    return false;
}
