// The order of a category view's tasks: the sort order, the comparison of two tasks
// under one sortable column, the per-task order records and predicate, and the two ways a
// sort is carried out (in memory at once, or over the rows of the view's task query when not
// every task is loaded). The result reaches the view as its task ids in order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "download/core/base/view_task.h"
#include "download/core/views/view_sort_property.h"
#include "platform/com.h"
#include "platform/com_ptr.h"
#include "storage/record_set.h"

namespace download {

// Up to eight key bytes (column in bits 0-6, descending in bit 7). A column of 127 or above
// 20 ends the order.
class SortOrder {
  public:
    SortOrder() { keys_.fill(0xFF); }
    SortOrder(const std::uint8_t* keys, std::uint32_t count);
    static SortOrder FromProperty(const SortProperty& property);

    std::uint32_t KeyCount() const;
    std::uint8_t Column(std::uint32_t i) const { return keys_[i] & kSortKeyEnd; }
    bool IsDescending(std::uint32_t i) const { return (keys_[i] & kSortDescending) != 0; }
    bool IsEmpty() const { return KeyCount() == 0; }
    // True when no key's column is read by the task query.
    bool HasNoSqlColumn() const;
    // The task query's column list for the keys.
    std::wstring ColumnList() const;
    const std::array<std::uint8_t, kSortKeyCount>& Keys() const { return keys_; }
    bool operator==(const SortOrder& other) const = default;

  private:
    std::array<std::uint8_t, kSortKeyCount> keys_{};
};

// -1 when `a` comes before `b` in ascending order under the column, 0 when equal, else 1.
int CompareTasks(std::uint8_t column, const IViewTask& a, const IViewTask& b);

// One task being sorted. The cache holds named values for comparisons that read them (no
// sort here sets the flag that uses it); copies share its objects.
struct TaskOrderRecord {
    const void* table = nullptr;
    IViewTask* task = nullptr;
    std::uint32_t flags = 0;
    std::uint32_t reserved = 0;
    std::map<std::wstring, platform::com_ptr<IUnknown>> cache;
};

class OrderPredicate {
  public:
    using Extra = std::function<int(const TaskOrderRecord&, const TaskOrderRecord&)>;
    explicit OrderPredicate(const SortOrder& order, std::vector<Extra> extra = {})
        : order_(order), keyCount_(order.KeyCount()), extra_(std::move(extra)) {}
    // True when `a` comes before `b`.
    bool operator()(const TaskOrderRecord& a, const TaskOrderRecord& b) const;

  private:
    SortOrder order_;
    std::uint32_t keyCount_;
    std::vector<Extra> extra_;
};

// What a sort needs of its view.
class ISortableView {
  public:
    virtual ~ISortableView() = default;
    // The number of task indexes (the view loads its task list first when needed).
    virtual std::size_t GetTaskCount() = 0;
    // The task at an index, or null.
    virtual IViewTask* GetTaskAt(std::size_t index) = 0;
    virtual bool AreAllTasksLoaded() = 0;
    // The view's task of an id, or null.
    virtual IViewTask* FindTask(std::int64_t taskId) = 0;
    // Puts the view's tasks in the order of the ids.
    virtual void SetTaskOrder(const std::vector<std::int64_t>& taskIds) = 0;
    virtual bool HasSortOrder() = 0;
    // Keeps the current, unsorted order (before the first sort).
    virtual void RecordUnsortedOrder() = 0;
    virtual void StoreSortOrder(const SortOrder& order) = 0;
};

enum class SortStart {
    kNothing,         // empty order
    kSortedInMemory,  // done
    kNeedsQuery,      // run the view's task query with the order's column list, then
                      // SortFromLoaded
};

// Sorts at once when it can; else tells the caller to query.
SortStart StartSort(ISortableView& view, const SortOrder& order);
void SortInMemory(ISortableView& view, const SortOrder& order);
// Sorts the tasks of the rows (column 0 the task id); rows without a task are skipped.
void SortFromLoaded(const storage::RecordSet& rows, ISortableView& view, const SortOrder& order);

}  // namespace download
