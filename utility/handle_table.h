// Table of values keyed by generation-tagged 32-bit ids: an 8-bit generation above a 24-bit
// slot index, so an id whose slot was freed and reused is recognised as stale. Every
// operation takes the table's lock and may come from any thread.
#pragma once

#include <cstdint>
#include <deque>

#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"

namespace zu {

template <typename Value>
class BasicHandleTable {
  public:
    static constexpr std::uint32_t kEndOfList = 0xFFFFFF;
    static constexpr std::uint32_t kInUse = 0xFFFFFE;
    // Slot indices 0 to 0xFFFFFD; the slot count 0xFFFFFE is refused.
    static constexpr std::uint32_t kMaxSlots = 0xFFFFFE;

    // `maxSlots` lowers the slot limit (tests fill a table without 16 million slots).
    explicit BasicHandleTable(std::uint32_t maxSlots = kMaxSlots)
        : maxSlots_(maxSlots < kMaxSlots ? maxSlots : kMaxSlots) {
        // Slot 0 starts free with generation 1, so the first id is 0x01000000 and id 0 is
        // never handed out.
        slots_.push_back(Slot{Value{}, 0x01000000u | kEndOfList});
    }
    BasicHandleTable(const BasicHandleTable&) = delete;
    BasicHandleTable& operator=(const BasicHandleTable&) = delete;

    // 0 and the new id on success; -1 when the table is full (`id` untouched).
    int Alloc(const Value& value, std::uint32_t& id) EXCLUDES(mutex_) {
        platform::object_lock lock(mutex_);
        if (freeHead_ == kEndOfList) {
            const auto n = static_cast<std::uint32_t>(slots_.size());
            if (n >= maxSlots_) {
                return -1;
            }
            slots_.push_back(Slot{value, kInUse});
            id = n;
            return 0;
        }
        const std::uint32_t index = freeHead_;
        Slot& slot = slots_[index];
        const std::uint32_t generation = slot.link & 0xFF000000u;
        id = generation | index;
        slot.value = value;
        freeHead_ = slot.link & 0xFFFFFFu;
        slot.link = generation | kInUse;
        return 0;
    }

    // 0 and a copy of the value when `id` is live; -1 otherwise.
    int Lookup(std::uint32_t id, Value& value) const EXCLUDES(mutex_) {
        platform::object_lock lock(mutex_);
        const Slot* slot = LiveSlot(id);
        if (slot == nullptr) {
            return -1;
        }
        value = slot->value;
        return 0;
    }
    int Get(std::uint32_t id, Value& value) const EXCLUDES(mutex_) { return Lookup(id, value); }

    // 0 when `id` was live and is now free; -1 for a stale, unknown or already freed id,
    // which changes nothing.
    int Free(std::uint32_t id) EXCLUDES(mutex_) {
        platform::object_lock lock(mutex_);
        Slot* slot = const_cast<Slot*>(LiveSlot(id));
        if (slot == nullptr) {
            return -1;
        }
        const std::uint32_t index = id & 0xFFFFFFu;
        std::uint32_t generation = ((slot->link >> 24) + 1) & 0xFFu;
        if (index == 0 && generation == 0) {
            generation = 1;
        }
        slot->value = Value{};
        slot->link = (generation << 24) | freeHead_;
        freeHead_ = index;
        return 0;
    }

    // Number of slots, used or free.
    std::size_t SlotCount() const EXCLUDES(mutex_) {
        platform::object_lock lock(mutex_);
        return slots_.size();
    }

  private:
    struct Slot {
        Value value;
        std::uint32_t link;
    };

    const Slot* LiveSlot(std::uint32_t id) const REQUIRES(mutex_) {
        const std::uint32_t index = id & 0xFFFFFFu;
        if (index >= slots_.size()) {
            return nullptr;
        }
        const Slot& slot = slots_[index];
        if ((slot.link & 0xFFFFFFu) != kInUse || (slot.link >> 24) != (id >> 24)) {
            return nullptr;
        }
        return &slot;
    }

    mutable platform::critical_section_object mutex_;
    std::deque<Slot> slots_ GUARDED_BY(mutex_);
    std::uint32_t freeHead_ GUARDED_BY(mutex_) = 0;
    std::uint32_t maxSlots_;
};

// A table of plain 32-bit values (the storage layer's timer ids, cookies and transaction numbers).
using HandleTable = BasicHandleTable<std::uint32_t>;

}  // namespace zu
