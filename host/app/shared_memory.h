// The hand-over block through which a second instance passes its command line to the first:
// a named 8192-byte mapping of three slot offsets and the packed UTF-16 texts they point to.
// The first instance reads it on its user-interface thread; writers are other processes. A
// writer stores its text before it publishes the slot's offset (release; the reader loads it
// with acquire), and writers and the reader take turns through a named mutex beside the block.
#pragma once

#include <cstdint>
#include <string>

#include "platform/unique_handle.h"
#include "platform/win32.h"

class CSharedMemory {
  public:
    static constexpr DWORD kBlockBytes = 8192;
    static constexpr DWORD kBlockUnits = kBlockBytes / 2;  // UTF-16 units
    static constexpr DWORD kTextUnits = 4096;              // texts end before this unit
    static constexpr DWORD kFirstTextUnit = 12;
    static constexpr int kSlotCount = 3;

    explicit CSharedMemory(const wchar_t* name);
    ~CSharedMemory();
    CSharedMemory(const CSharedMemory&) = delete;
    CSharedMemory& operator=(const CSharedMemory&) = delete;

    // Creates or opens the block: 1 when it was created (slots cleared), 0 when it existed
    // or could not be made (IsOpen tells which).
    int Create();
    bool IsOpen() const { return view_ != nullptr; }

    // Stores the text in the next free slot; the slot index, or -1 when the slots are full,
    // the text does not fit or the block is not open.
    int WriteSlot(const wchar_t* text);
    // Whether WriteSlot found every slot taken the last time it ran.
    bool WasFull() const { return full_; }

    // Takes the oldest handed-over text out of the block: copies it, zeroes its units, then
    // clears its slot. False when there is none. A block whose slots or texts do not check out
    // is wiped and gives false.
    bool TakeText(std::wstring& text);

  private:
    std::uint32_t Slot(int index) const;
    void SetSlot(int index, std::uint32_t offset);
    char16_t* Units() const { return static_cast<char16_t*>(view_); }
    // Length of the text at the offset, or -1 when it has no terminator inside the text area.
    long TextLength(std::uint32_t offset) const;
    void Wipe();

    // Holds the block's mutex for a scope; a mutex that cannot be had within the wait leaves
    // the block unguarded rather than the user-interface thread stuck.
    class Turn {
      public:
        explicit Turn(HANDLE lock);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

      private:
        HANDLE lock_;
        bool held_ = false;
    };

    std::wstring name_;
    platform::unique_handle mapping_;
    platform::unique_handle lock_;
    void* view_ = nullptr;
    bool full_ = false;
};
