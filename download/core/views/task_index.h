// The display order of a category view's tasks: a sequence of entries (task and selection
// stamp) with a map from task to its stored number, so that the view can append, remove,
// find, select and reorder tasks. `CTaskIndex` adds new tasks at the end, `CReverseTaskIndex`
// at the front. Removed entries leave a hole that a running count skips and that is swept
// out later, so removing tasks one by one costs O(log n) each. Owner thread of the view.
#pragma once

#include <cstdint>
#include <vector>

#include "download/core/base/view_task.h"
#include "download/core/views/flat_map.h"

namespace download {

struct TaskIndexEntry {
    IViewTask* task = nullptr;
    std::uint32_t stamp = 0;  // 0: not selected; else the moment it was selected
};

// Whether the view still holds a task (asked for tasks an order left out).
class ITaskIndexOwner {
  public:
    virtual ~ITaskIndexOwner() = default;
    virtual bool HoldsTask(IViewTask* task) const = 0;
};

class CTaskIndex {
  public:
    enum SelectMode : std::uint32_t {
        kSelect = 0,
        kSelectOnly = 1,
        kUnselect = 2,
        kToggle = 3,
        kToggleOnly = 4,
    };
    static constexpr std::uint32_t kAllPositions = 0xFFFFFFFFu;

    explicit CTaskIndex(const ITaskIndexOwner* owner = nullptr) : CTaskIndex(owner, false) {}
    virtual ~CTaskIndex() = default;
    CTaskIndex(const CTaskIndex&) = delete;
    CTaskIndex& operator=(const CTaskIndex&) = delete;

    // Adds a task (unselected): its position (0 for the descending index).
    virtual long Add(IViewTask* task);
    virtual long AddAt(IViewTask*, std::size_t) { return -1; }  // not supported
    virtual long Clear() { return 0; }                          // does nothing
    // The position the task had, or -1 (nothing changes) when the index does not hold it.
    virtual long Remove(IViewTask* task, TaskIndexEntry* removed);
    // Inserts a run of entries before `position` (clamped to the end): the position.
    virtual long Insert(std::size_t position, const std::vector<TaskIndexEntry>& entries);
    virtual long IndexOf(IViewTask* task) const;
    // Moves the entries to the order of `order` (matched by task id); tasks the order leaves
    // out that the owner still holds are added again. Returns 1.
    virtual long Reorder(const std::vector<TaskIndexEntry>& order);

    // 1 when any entry changed. `positions` null: every position when `count` is
    // kAllPositions, else none. Positions at or past the end are skipped.
    int Select(std::uint32_t mode, const std::uint32_t* positions, std::uint32_t count);
    // The positions of the selected entries in the order they were selected.
    std::vector<std::uint32_t> GetSelected();

    std::size_t Size() const { return alive_; }
    std::size_t SelectedCount() const { return selectedCount_; }
    // The entry at a position from the front, or null past the end.
    const TaskIndexEntry* At(std::size_t position) const;
    // Entries from the front.
    std::vector<TaskIndexEntry> Entries() const;

  protected:
    CTaskIndex(const ITaskIndexOwner* owner, bool descending)
        : owner_(owner), descending_(descending) {}

  private:
    // Slots run in stored-number order: front to back when ascending, back to front when
    // descending. A removed entry leaves a slot with a null task.
    void Append(const TaskIndexEntry& entry);
    void Rebuild(const std::vector<TaskIndexEntry>& frontToBack);
    void SweepIfSparse();
    std::size_t AliveBefore(std::size_t slot) const;
    std::size_t SlotOfRank(std::size_t rank) const;
    void AddAlive(std::size_t slot, int delta);
    std::size_t PositionOfSlot(std::size_t slot) const;
    std::size_t SlotOfPosition(std::size_t position) const;
    bool Lookup(IViewTask* task, std::size_t& slot) const;
    std::uint32_t NewStamp();

    const ITaskIndexOwner* owner_;
    bool descending_;
    std::vector<TaskIndexEntry> slots_;
    std::vector<std::int32_t> tree_;  // Fenwick tree of live slots, 1-based
    FlatMap<IViewTask*, std::size_t> numbers_;
    std::size_t alive_ = 0;
    std::uint32_t nextStamp_ = 1;
    std::size_t selectedCount_ = 0;
};

class CReverseTaskIndex final : public CTaskIndex {
  public:
    explicit CReverseTaskIndex(const ITaskIndexOwner* owner = nullptr) : CTaskIndex(owner, true) {}
};

}  // namespace download
