/*
 * Keeps the entries in `slots_` in stored-number order and counts live slots in a Fenwick tree
 * (`tree_`), so a display position and a slot convert in O(log n) through `AliveBefore` and
 * `SlotOfRank`, with `descending_` flipping the rank. `Append` is the only path that adds a slot.
 * `Rebuild` replays `Append` over a front-to-back list and is the only path that drops holes and
 * renumbers `numbers_`. `Remove` leaves a hole and may trigger a sweep, while `Insert` and
 * `Reorder` rebuild everything. Selection lives in each entry's stamp, and `Append`, `Remove` and
 * `Select` keep `selectedCount_` in step with it.
 */
#include "download/core/views/task_index.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

namespace download {

void CTaskIndex::Append(const TaskIndexEntry& entry) {
    const std::size_t slot = slots_.size();
    slots_.push_back(entry);
    // Node i covers slots (i - lowbit(i), i]; every slot before this one is counted already.
    const std::size_t i = slot + 1;
    // The lowest set bit of i, through two's complement. Example with no holes: slot 3 is node 4,
    // lowbit 4, covering slots 0 to 3, so the node stores 3 + 1 = 4. With holes, the live count of
    // slots [i - low, slot) comes from two prefix sums over nodes already built.
    const std::size_t low = i & (~i + 1);
    // Without holes every slot before this one is alive: the node covers low - 1 of them.
    const auto covered = static_cast<std::int32_t>(
        alive_ == slot ? low - 1 : AliveBefore(slot) - AliveBefore(i - low));
    tree_.push_back(covered + 1);
    // `Rebuild` renumbers every task, so a stored number holds only until the next sweep, `Insert`
    // or `Reorder`.
    numbers_[entry.task] = slot;
    ++alive_;
    if (entry.stamp != 0) {
        ++selectedCount_;
    }
}

// Sums the live flags of slots [0, slot), walking down by stripping the lowest set bit;
// AliveBefore(0) is 0.
std::size_t CTaskIndex::AliveBefore(std::size_t slot) const {
    std::size_t sum = 0;
    for (std::size_t i = slot; i > 0; i -= i & (~i + 1)) {
        sum += static_cast<std::size_t>(tree_[i - 1]);
    }
    return sum;
}

// Walks up every node covering the slot. `Remove` passes -1 so the slot stops counting while its
// hole stays in `slots_`.
void CTaskIndex::AddAlive(std::size_t slot, int delta) {
    for (std::size_t i = slot + 1; i <= tree_.size(); i += i & (~i + 1)) {
        tree_[i - 1] += delta;
    }
}

// Binary descent: takes the longest prefix whose live count stays at or below rank, so the next
// slot is the live one with exactly rank live slots before it; holes count 0 and are stepped over.
// Expects rank < alive_. Example: slots alive, hole, alive; rank 1 gives slot 2.
std::size_t CTaskIndex::SlotOfRank(std::size_t rank) const {
    std::size_t pos = 0;
    std::size_t step = 1;
    while (step * 2 <= tree_.size()) {
        step *= 2;
    }
    for (; step > 0; step /= 2) {
        if (pos + step <= tree_.size() && static_cast<std::size_t>(tree_[pos + step - 1]) <= rank) {
            pos += step;
            rank -= static_cast<std::size_t>(tree_[pos - 1]);
        }
    }
    return pos;
}

// Descending reverses ranks: with 5 live entries, rank 0 (the first slot) is position 4.
std::size_t CTaskIndex::PositionOfSlot(std::size_t slot) const {
    const std::size_t rank = AliveBefore(slot);
    return descending_ ? alive_ - 1 - rank : rank;
}

std::size_t CTaskIndex::SlotOfPosition(std::size_t position) const {
    return SlotOfRank(descending_ ? alive_ - 1 - position : position);
}

// Stamps come with the entries and `Append` recounts them. `nextStamp_` is not reset, so later
// selections still get larger stamps than kept ones. Descending replays the list back to front, so
// the front entry lands in the last slot.
void CTaskIndex::Rebuild(const std::vector<TaskIndexEntry>& frontToBack) {
    slots_.clear();
    tree_.clear();
    numbers_.clear();
    alive_ = 0;
    selectedCount_ = 0;
    slots_.reserve(frontToBack.size());
    tree_.reserve(frontToBack.size());
    if (descending_) {
        for (auto it = frontToBack.rbegin(); it != frontToBack.rend(); ++it) {
            Append(*it);
        }
    } else {
        for (const auto& entry : frontToBack) {
            Append(entry);
        }
    }
}

// Sweeps only when holes exceed both 64 and the live count: 100 live with 101 holes rebuilds, 10
// live with 60 holes does not. `Entries()` runs front to back, so the display order survives.
void CTaskIndex::SweepIfSparse() {
    const std::size_t holes = slots_.size() - alive_;
    if (holes > 64 && holes > alive_) {
        Rebuild(Entries());
    }
}

// The slot check rejects a stored number that no longer points at this task.
bool CTaskIndex::Lookup(IViewTask* task, std::size_t& slot) const {
    const auto found = numbers_.find(task);
    if (found == numbers_.end() || found->second >= slots_.size() ||
        slots_[found->second].task != task) {
        return false;
    }
    slot = found->second;
    return true;
}

// 0 means unselected, so after wrapping the counter restarts at 1.
std::uint32_t CTaskIndex::NewStamp() {
    if (nextStamp_ == 0) {
        nextStamp_ = 1;
    }
    return nextStamp_++;
}

// New slots go at the end of `slots_`, which is the back when ascending and the front when
// descending.
long CTaskIndex::Add(IViewTask* task) {
    Append({task, 0});
    return descending_ ? 0 : static_cast<long>(alive_ - 1);
}

long CTaskIndex::Remove(IViewTask* task, TaskIndexEntry* removed) {
    std::size_t slot = 0;
    if (!Lookup(task, slot)) {
        return -1;
    }
    // Taken before the hole is made, so it is the position the task had. The hole keeps the other
    // slots' numbers; a sweep may renumber them afterwards.
    const std::size_t position = PositionOfSlot(slot);
    if (removed != nullptr) {
        *removed = slots_[slot];
    }
    if (slots_[slot].stamp != 0) {
        --selectedCount_;
    }
    slots_[slot] = {};
    numbers_.erase(task);
    AddAlive(slot, -1);
    --alive_;
    SweepIfSparse();
    return static_cast<long>(position);
}

// Costs a full rebuild. The inserted entries keep their stamps and count toward `selectedCount_`.
long CTaskIndex::Insert(std::size_t position, const std::vector<TaskIndexEntry>& entries) {
    std::vector<TaskIndexEntry> all = Entries();
    position = std::min(position, all.size());
    all.insert(all.begin() + static_cast<std::ptrdiff_t>(position), entries.begin(), entries.end());
    Rebuild(all);
    return static_cast<long>(position);
}

long CTaskIndex::IndexOf(IViewTask* task) const {
    std::size_t slot = 0;
    return Lookup(task, slot) ? static_cast<long>(PositionOfSlot(slot)) : -1;
}

long CTaskIndex::Reorder(const std::vector<TaskIndexEntry>& order) {
    // With an empty index the order is taken as it stands: null tasks are dropped and stamps are
    // kept.
    if (alive_ == 0) {
        std::vector<TaskIndexEntry> taken;
        std::copy_if(order.begin(), order.end(), std::back_inserter(taken),
                     [](const TaskIndexEntry& entry) { return entry.task != nullptr; });
        Rebuild(taken);
        return 1;
    }
    std::vector<TaskIndexEntry> old = Entries();
    std::unordered_map<std::int64_t, std::size_t> byId;
    byId.reserve(old.size());
    for (std::size_t i = 0; i < old.size(); ++i) {
        // Each id maps to the first old entry carrying it. The placed entry is the old one, with
        // its own task pointer and stamp, not the one in `order`.
        byId.emplace(old[i].task->GetTaskId(), i);
    }
    std::vector<bool> moved(old.size(), false);
    std::vector<TaskIndexEntry> sorted;
    sorted.reserve(old.size());
    for (const auto& wanted : order) {
        if (wanted.task == nullptr) {
            continue;
        }
        const auto found = byId.find(wanted.task->GetTaskId());
        // Unknown ids, and repeats of an id already placed, are skipped.
        if (found == byId.end() || moved[found->second]) {
            continue;
        }
        moved[found->second] = true;
        sorted.push_back(old[found->second]);
    }
    Rebuild(sorted);
    // Left-out tasks come back through `Add`, so they lose their selection and land at the back
    // (the front when descending).
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (!moved[i] && (owner_ == nullptr || owner_->HoldsTask(old[i].task))) {
            Add(old[i].task);
        }
    }
    return 1;
}

int CTaskIndex::Select(std::uint32_t mode, const std::uint32_t* positions, std::uint32_t count) {
    // Returns 0 with no change for a mode above kToggleOnly.
    if (mode > kToggleOnly) {
        return 0;
    }
    // Only compacts; positions keep their meaning because `Rebuild` preserves order.
    SweepIfSparse();
    std::vector<std::uint32_t> chosen;
    if (positions != nullptr) {
        for (std::uint32_t i = 0; i < count; ++i) {
            if (positions[i] < alive_) {
                chosen.push_back(positions[i]);
            }
        }
    } else if (count == kAllPositions) {
        for (std::size_t p = 0; p < alive_; ++p) {
            chosen.push_back(static_cast<std::uint32_t>(p));
        }
    }
    bool changed = false;
    // Counts only flips between selected and unselected. Giving an already selected entry a new
    // stamp sets the stamp but is not a change.
    const auto apply = [&](TaskIndexEntry& entry, std::uint32_t stamp) {
        if ((entry.stamp != 0) != (stamp != 0)) {
            changed = true;
            if (stamp != 0) {
                ++selectedCount_;
            } else {
                --selectedCount_;
            }
        }
        entry.stamp = stamp;
    };
    // The exclusive modes first clear every live entry not chosen; the chosen ones are then
    // handled as in the plain modes.
    if (mode == kSelectOnly || mode == kToggleOnly) {
        std::vector<bool> kept(slots_.size(), false);
        for (std::uint32_t p : chosen) {
            kept[SlotOfPosition(p)] = true;
        }
        for (std::size_t s = 0; s < slots_.size(); ++s) {
            if (slots_[s].task != nullptr && !kept[s]) {
                apply(slots_[s], 0);
            }
        }
    }
    // Positions are applied in the given order, so stamps follow it. kUnselect leaves stamp 0, and
    // a position listed twice under a toggle mode is flipped twice.
    for (std::uint32_t p : chosen) {
        TaskIndexEntry& entry = slots_[SlotOfPosition(p)];
        std::uint32_t stamp = 0;
        if (mode == kSelect || mode == kSelectOnly) {
            stamp = NewStamp();
        } else if (mode == kToggle || mode == kToggleOnly) {
            stamp = entry.stamp != 0 ? 0 : NewStamp();
        }
        apply(entry, stamp);
    }
    return changed ? 1 : 0;
}

// Stops scanning once `selectedCount_` entries are found. The stable sort by stamp gives selection
// order, with ties left in position order.
std::vector<std::uint32_t> CTaskIndex::GetSelected() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> found;  // stamp, position
    const std::vector<TaskIndexEntry> entries = Entries();
    for (std::size_t p = 0; p < entries.size() && found.size() < selectedCount_; ++p) {
        if (entries[p].stamp != 0) {
            found.emplace_back(entries[p].stamp, static_cast<std::uint32_t>(p));
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::uint32_t> result;
    result.reserve(found.size());
    for (const auto& item : found) {
        result.push_back(item.second);
    }
    return result;
}

const TaskIndexEntry* CTaskIndex::At(std::size_t position) const {
    return position < alive_ ? &slots_[SlotOfPosition(position)] : nullptr;
}

// Live slots in slot order, reversed when descending so the result always runs from the front.
std::vector<TaskIndexEntry> CTaskIndex::Entries() const {
    std::vector<TaskIndexEntry> result;
    result.reserve(alive_);
    for (const auto& entry : slots_) {
        if (entry.task != nullptr) {
            result.push_back(entry);
        }
    }
    if (descending_) {
        std::reverse(result.begin(), result.end());
    }
    return result;
}

}  // namespace download
