/*
 * Compares tasks column by column and sorts them. `SortTasks` gathers one `TaskOrderRecord` per
 * task from a source, sorts the records with `OrderPredicate`, and hands the view the task ids in
 * the new order. `StartSort` picks the path: `SortInMemory` reads the view's own task list, while
 * `SortFromLoaded` reads the rows of a query the caller ran. Before its first sort a view is told
 * to record its unsorted order, and the new sort order is stored only after the ids are set.
 */
#include "download/core/views/task_ordering.h"

#include <algorithm>
#include <cmath>

#include "download/core/base/managed_task.h"
#include "download/core/views/pinyin.h"

namespace download {
namespace {

// Only its address is used, as the table of every record built here.
const int kOrderTable = 0;  // the comparison table the records name

template <class T>
int Compare(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Folds the sign of `ComparePinyin` into -1, 0 or 1.
int CompareText(const std::wstring& a, const std::wstring& b) {
    const int result = ComparePinyin(a, b);
    return result > 0 ? 1 : (result < 0 ? -1 : 0);
}

// The rank used by the status column. No status gets rank 1, and unlisted statuses share rank 0
// with TS_Succeeded, so they compare equal to it.
int StatusRank(ULONG status) {
    switch (status) {
        case TS_Succeeded:
            return 0;
        case TS_Failed:
            return 2;
        case TS_Stopped:
            return 3;
        case TS_StandBy:
            return 4;
        case TS_Unknown:
            return 5;
        case 9:
            return 6;
        case TS_StopPending:
            return 7;
        case TS_StartPending:
            return 8;
        case TS_StartWaiting:
            return 9;
        case TS_Started:
            return 10;
        default:
            return 0;
    }
}

// The fraction downloaded. A task of size 0 counts as complete only when it succeeded.
double Progress(const IViewTask& task) {
    const std::uint64_t size = task.GetFileSize();
    if (size == 0) {
        return task.GetTaskStatus() == TS_Succeeded ? 1.0 : 0.0;
    }
    return static_cast<double>(task.GetDownloadedSize()) / static_cast<double>(size);
}

// `RecordUnsortedOrder` is called before anything changes, so the view keeps its order from before
// any sort. `std::sort` is not stable, so tasks equal under every key may come out in any order.
template <class Source>
void SortTasks(ISortableView& view, const SortOrder& order, Source&& forEachTask) {
    if (!view.HasSortOrder()) {
        view.RecordUnsortedOrder();
    }
    std::vector<TaskOrderRecord> records;
    forEachTask([&](IViewTask* task) {
        TaskOrderRecord record;
        record.table = &kOrderTable;
        record.task = task;
        records.push_back(std::move(record));
    });
    std::sort(records.begin(), records.end(), OrderPredicate(order));
    std::vector<std::int64_t> ids;
    ids.reserve(records.size());
    for (const auto& record : records) {
        ids.push_back(record.task->GetTaskId());
    }
    view.SetTaskOrder(ids);
    view.StoreSortOrder(order);
}

}  // namespace

// Keys past `count`, or every key when `keys` is null, stay 0xFF, which ends the order.
SortOrder::SortOrder(const std::uint8_t* keys, std::uint32_t count) : SortOrder() {
    for (std::uint32_t i = 0; i < count && i < kSortKeyCount && keys != nullptr; ++i) {
        keys_[i] = keys[i];
    }
}

SortOrder SortOrder::FromProperty(const SortProperty& property) {
    return SortOrder(property.Bytes().data(), kSortKeyCount);
}

// Stops at the first key whose column is kSortColumnCount or more, so any keys after that end
// marker are ignored.
std::uint32_t SortOrder::KeyCount() const {
    std::uint32_t n = 0;
    while (n < kSortKeyCount && Column(n) < kSortColumnCount) {
        ++n;
    }
    return n;
}

// Also true for an empty order.
bool SortOrder::HasNoSqlColumn() const {
    const std::uint32_t n = KeyCount();
    for (std::uint32_t i = 0; i < n; ++i) {
        if (SortColumnSql(Column(i)) != nullptr) {
            return false;
        }
    }
    return true;
}

std::wstring SortOrder::ColumnList() const {
    return BuildSortColumnList(keys_.data(), KeyCount());
}

int CompareTasks(std::uint8_t column, const IViewTask& a, const IViewTask& b) {
    switch (column) {
        case 0:
            return CompareText(a.GetSavePath(), b.GetSavePath());
        case 1:
            return CompareText(a.GetFileName(), b.GetFileName());
        case 2:
            return CompareText(a.GetDescription(), b.GetDescription());
        case 3:
            return Compare(a.GetReceiveSize(), b.GetReceiveSize());
        case 4:
            return Compare(a.GetSendSize(), b.GetSendSize());
        case 5:
            return Compare(a.GetDownloadedSize(), b.GetDownloadedSize());
        case 6:
            return Compare(a.GetTotalSendSize(), b.GetTotalSendSize());
        case 7:
            return Compare(a.GetDownloadSpeed(), b.GetDownloadSpeed());
        case 8:
            return Compare(a.GetUploadSpeed(), b.GetUploadSpeed());
        case 9:
            return Compare(a.GetFileSize(), b.GetFileSize());
        case 10: {
            const ULONG sa = a.GetTaskStatus();
            const ULONG sb = b.GetTaskStatus();
            // Different statuses of equal rank compare equal.
            return sa == sb ? 0 : Compare(StatusRank(sa), StatusRank(sb));
        }
        case 11:
            return Compare(a.GetUsingResourceCount(), b.GetUsingResourceCount());
        case 12:
            return Compare(a.GetTotalResourceCount(), b.GetTotalResourceCount());
        case 13:
            return Compare(a.GetDownloadingSeconds(), b.GetDownloadingSeconds());
        case 14:
            return Compare(a.GetRemainderPeriod(), b.GetRemainderPeriod());
        // Compared as unsigned: an id, or below a recycle time, of -1 sorts after every
        // non-negative value.
        case 17:
            return Compare(static_cast<std::uint64_t>(a.GetTaskId()),
                           static_cast<std::uint64_t>(b.GetTaskId()));
        case 18: {
            const double pa = Progress(a);
            const double pb = Progress(b);
            // Progress values within 0.0001 count as equal, e.g. 0.50001 and 0.5.
            return std::fabs(pa - pb) < 0.0001 ? 0 : Compare(pa, pb);
        }
        case 19:
            return Compare(a.GetCompletionTime(), b.GetCompletionTime());
        case 20:
            return Compare(static_cast<std::uint64_t>(a.GetRemovingToRecycleTime()),
                           static_cast<std::uint64_t>(b.GetRemovingToRecycleTime()));
        default:  // 15, 16 and unknown columns
            return 0;
    }
}

// The first key that tells the tasks apart decides, reversed for a descending key. The extra
// comparisons break any remaining ties and are always ascending. When everything is equal the
// result is false.
bool OrderPredicate::operator()(const TaskOrderRecord& a, const TaskOrderRecord& b) const {
    for (std::uint32_t i = 0; i < keyCount_; ++i) {
        const int result = CompareTasks(order_.Column(i), *a.task, *b.task);
        if (result != 0) {
            return order_.IsDescending(i) ? result > 0 : result < 0;
        }
    }
    for (const auto& extra : extra_) {
        const int result = extra(a, b);
        if (result != 0) {
            return result < 0;
        }
    }
    return false;
}

// Sorts in memory when no key needs the query or every task is already loaded. Otherwise the
// caller runs the query with `ColumnList` and then calls `SortFromLoaded`.
SortStart StartSort(ISortableView& view, const SortOrder& order) {
    if (order.IsEmpty()) {
        return SortStart::kNothing;
    }
    if (order.HasNoSqlColumn() || view.AreAllTasksLoaded()) {
        SortInMemory(view, order);
        return SortStart::kSortedInMemory;
    }
    return SortStart::kNeedsQuery;
}

// A null task at an index is left out of the order.
void SortInMemory(ISortableView& view, const SortOrder& order) {
    SortTasks(view, order, [&](auto&& append) {
        const std::size_t count = view.GetTaskCount();
        for (std::size_t i = 0; i < count; ++i) {
            if (IViewTask* task = view.GetTaskAt(i)) {
                append(task);
            }
        }
    });
}

// Rows without an id, with a null id, or with an id the view does not know are skipped. Those
// tasks get no place in the ids passed to `SetTaskOrder`.
void SortFromLoaded(const storage::RecordSet& rows, ISortableView& view, const SortOrder& order) {
    SortTasks(view, order, [&](auto&& append) {
        for (std::size_t i = 0; i < rows.RowCount(); ++i) {
            const auto* row = rows.GetRow(i);
            const storage::Variant* id = row != nullptr ? row->At(0) : nullptr;
            if (id == nullptr || id->IsNull()) {
                continue;
            }
            if (IViewTask* task = view.FindTask(id->GetInt64())) {
                append(task);
            }
        }
    });
}

}  // namespace download
