// `FlatMap`: a hash map for small keys (pointers, ids) kept in one array with open addressing
// (linear probing; an erased entry pulls the entries after it back, so no marks are left),
// for the per-task tables of the category views: no allocation per entry and about half the
// memory of a node-based map. The subset of std::unordered_map the views use; an insertion
// or an erasure invalidates every iterator and every pointer into the map. One thread at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace download {

template <typename Key, typename Value>
class FlatMap {
    static_assert(std::is_integral_v<Key> || std::is_pointer_v<Key>, "small keys only");

  public:
    using value_type = std::pair<Key, Value>;

    template <bool Const>
    class Iterator {
      public:
        using Map = std::conditional_t<Const, const FlatMap, FlatMap>;
        using Entry = std::conditional_t<Const, const value_type, value_type>;

        Iterator(Map* map, std::size_t slot) : map_(map), slot_(slot) { Skip(); }
        operator Iterator<true>() const requires(!Const) { return Iterator<true>(map_, slot_); }

        Entry& operator*() const { return map_->slots_[slot_]; }
        Entry* operator->() const { return &map_->slots_[slot_]; }
        Iterator& operator++() {
            ++slot_;
            Skip();
            return *this;
        }
        bool operator==(const Iterator& other) const { return slot_ == other.slot_; }

      private:
        friend class FlatMap;
        void Skip() {
            while (slot_ < map_->used_.size() && !map_->used_[slot_]) {
                ++slot_;
            }
        }
        Map* map_;
        std::size_t slot_;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, used_.size()); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, used_.size()); }

    iterator find(Key key) { return iterator(this, Find(key)); }
    const_iterator find(Key key) const { return const_iterator(this, Find(key)); }
    std::size_t count(Key key) const { return Find(key) != used_.size() ? 1 : 0; }

    // Inserts (key, Value(args...)) unless the key is there; the entry and whether it is new.
    template <typename... Args>
    std::pair<iterator, bool> try_emplace(Key key, Args&&... args) {
        Grow(size_ + 1);
        std::size_t slot = Home(key);
        while (used_[slot]) {
            if (slots_[slot].first == key) {
                return {iterator(this, slot), false};
            }
            slot = (slot + 1) & Mask();
        }
        slots_[slot] = value_type(key, Value(std::forward<Args>(args)...));
        used_[slot] = 1;
        ++size_;
        return {iterator(this, slot), true};
    }
    Value& operator[](Key key) { return try_emplace(key).first->second; }

    std::size_t erase(Key key) {
        const std::size_t slot = Find(key);
        if (slot == used_.size()) {
            return 0;
        }
        EraseSlot(slot);
        return 1;
    }
    void erase(const_iterator it) { EraseSlot(it.slot_); }

    void clear() {
        slots_.clear();
        used_.clear();
        size_ = 0;
    }

  private:
    // At most 7 in 8 slots are taken.
    static std::size_t CapacityFor(std::size_t count) {
        std::size_t capacity = 8;
        while (capacity - capacity / 8 < count) {
            capacity *= 2;
        }
        return capacity;
    }

    std::size_t Mask() const { return used_.size() - 1; }

    // Keys that are pointers or ids differ mostly in their middle bits: mixed so that every
    // bit counts.
    std::size_t Home(Key key) const {
        std::uint64_t bits;
        if constexpr (std::is_pointer_v<Key>) {
            bits = reinterpret_cast<std::uintptr_t>(key);
        } else {
            bits = static_cast<std::uint64_t>(key);
        }
        bits ^= bits >> 33;
        bits *= 0xFF51AFD7ED558CCDull;
        bits ^= bits >> 33;
        return static_cast<std::size_t>(bits) & Mask();
    }

    std::size_t Find(Key key) const {
        if (size_ == 0) {
            return used_.size();
        }
        for (std::size_t slot = Home(key); used_[slot]; slot = (slot + 1) & Mask()) {
            if (slots_[slot].first == key) {
                return slot;
            }
        }
        return used_.size();
    }

    void Grow(std::size_t count) {
        if (!used_.empty() && used_.size() - used_.size() / 8 >= count) {
            return;
        }
        std::vector<value_type> slots = std::move(slots_);
        std::vector<std::uint8_t> used = std::move(used_);
        const std::size_t capacity = CapacityFor(count);
        slots_ = std::vector<value_type>(capacity);
        used_ = std::vector<std::uint8_t>(capacity, 0);
        for (std::size_t i = 0; i < used.size(); ++i) {
            if (used[i]) {
                std::size_t slot = Home(slots[i].first);
                while (used_[slot]) {
                    slot = (slot + 1) & Mask();
                }
                slots_[slot] = std::move(slots[i]);
                used_[slot] = 1;
            }
        }
    }

    // Empties `slot` and moves back each later entry of the run that may stand in it.
    void EraseSlot(std::size_t slot) {
        // Let go of the entry once the map is whole again.
        [[maybe_unused]] const value_type removed = std::move(slots_[slot]);
        std::size_t hole = slot;
        for (std::size_t next = (hole + 1) & Mask(); used_[next]; next = (next + 1) & Mask()) {
            const std::size_t home = Home(slots_[next].first);
            // The entry at `next` may move to the hole when its home is not in (hole, next].
            const bool stays =
                hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
            if (!stays) {
                slots_[hole] = std::move(slots_[next]);
                hole = next;
            }
        }
        slots_[hole] = value_type();
        used_[hole] = 0;
        --size_;
    }

    std::vector<value_type> slots_;
    std::vector<std::uint8_t> used_;
    std::size_t size_ = 0;
};

}  // namespace download
