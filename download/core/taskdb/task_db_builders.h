// Builders of the task-database commands for task rows, category rows, category views and
// the name search, over plain values: the task and category objects fill the records and
// call these on the user-interface thread; the batch runs later on the task-database
// queue's worker.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "download/core/taskdb/task_db_command.h"
#include "platform/errors.h"

namespace download {

using ContentIdBytes = std::array<std::uint8_t, 20>;

// The stored status of a task being destroyed with its file: this value plus the status it had
// (TS_Unknown to TS_Failed), a value no live task ever has. A row with it is never loaded as a
// task: the load finishes the destroy (CP2spTask::FinishStoredDestroy). Such a row keeps out
// an import of the file it is deleting, whatever its URL, and no other import of its URL.
inline constexpr std::int64_t kDestroyingStatus = 0x44540000;

// The stored fields of one task: its TaskBase row and its P2spTask row.
struct TaskRecord {
    std::int64_t taskId = 0;
    std::int32_t type = 0;
    std::int32_t status = 0;
    std::wstring savePath;
    std::int64_t totalReceiveSize = 0;
    std::int64_t totalSendSize = 0;
    std::int64_t totalReceiveValidSize = 0;
    std::int64_t totalUploadSize = 0;
    std::int64_t creationTime = 0;
    std::int32_t fileCreated = 0;
    std::int64_t downloadingPeriod = 0;
    std::int64_t removingToRecycleTime = 0;
    std::int32_t failureErrorCode = 0;
    std::wstring url;
    std::wstring referenceUrl;
    std::int64_t resourceSize = 0;
    std::wstring name;
    // Unknown content ids are stored as empty blobs.
    std::optional<ContentIdBytes> cid;
    std::optional<ContentIdBytes> gcid;
    std::wstring description;
    // All zero: stored as an empty blob.
    ContentIdBytes resourceQueryCid{};
    std::int32_t namingType = 0;
    std::int32_t userRead = 0;
    std::int32_t safeFlag = 0;
    std::int32_t background = 0;
    std::int32_t openOnComplete = 0;
    // The serialized proxy settings; stored sealed.
    std::vector<std::uint8_t> proxy;
    std::string userData;
    std::int32_t categoryId = 0;
    std::int32_t specialType = 0;

    std::int32_t resourceUsageStrategy = 0;
    std::int32_t resourceReportStrategy = 0;
    std::wstring cookie;
    std::int32_t originResourceSupportRange = 0;
    std::int64_t originResourceThreadCount = 0;
    std::int32_t fileNameFixed = 0;
    std::int32_t retryTime = 0;
    // Stored as its UTF-8 form.
    std::wstring httpRequestHeader;
};

// A new task: its TaskBase row, then its P2spTask row. E_FAIL when the proxy cannot be
// sealed (nothing is added then).
HRESULT AddTaskInsert(TaskDbBatch& builder, const TaskRecord& task);
// An imported task: both rows, written only when its category (-1: none) is stored, no task
// has the record's URL yet and no task being destroyed with its file is deleting the record's
// file. The query for the category comes first, so that a refusal tells which it was.
HRESULT AddTaskImport(TaskDbBatch& builder, const TaskRecord& task);
// The statements of an import (its TaskBase row, then its P2spTask row), and the query for its
// category.
inline constexpr std::uint32_t kTaskImportStatement = 1;
inline constexpr std::uint32_t kTaskImportP2spStatement = 3;
inline constexpr std::uint32_t kCategoryRowQuery = 67;
// What the import `batch` did: its rows stored, kept out by a task, or kept out because its
// category is not stored (AwaitedBatch's test).
enum ImportVerdict : int { kImportKeptOut = 0, kImportStored = 1, kImportCategoryMissing = -1 };
int StoredImport(const storage::CommandBatch& batch);
// Whether the statement of `id` writes a row that a live object or a download stands behind:
// every write but an import's (an import makes no live object). A write statement added later
// is one of them unless it is named here.
bool IsLiveStateWrite(std::uint32_t id);
// Whether a statement of `batch` is such a write.
bool WritesLiveState(const storage::CommandBatch& batch);
// The reads of stored task rows whose rows the caller is told of: the load's (each row made a
// live task), the name search's (each row's id) and a category's task query (whether one is
// there: HasTask, DestroyChild; kCategoryTaskQuery).
inline constexpr std::uint32_t kTaskLoadStatement = 6;
inline constexpr std::uint32_t kNameSearchStatement = 60;
// Whether a statement of `batch` is such a read: asked inside a storage transaction, it may
// make known a row the transaction wrote.
bool ReadsToldTaskRows(const storage::CommandBatch& batch);
// Both rows of a task.
HRESULT AddTaskDelete(TaskDbBatch& builder, std::int64_t taskId);

// The four view types a category or an aggregate may hold.
inline constexpr int kViewTypeCount = 4;

// A category as its parent lists it: its id and its views by type (absent: nullopt).
struct CategoryView {
    std::int32_t viewId = 0;
    std::int64_t sortProperty = 0;
};
struct CategoryChild {
    std::int32_t categoryId = 0;
    std::array<std::optional<CategoryView>, kViewTypeCount> views;
};

// The child at `index` of `children` (the parent's child list, in sibling order) as a new
// row: its Category row, one CategoryView row per present view, and the previous sibling's
// link to it. kChildIndexNotFound when `index` is outside the list.
HRESULT AddCategoryInsert(TaskDbBatch& builder, std::int32_t parentId,
                          const std::vector<CategoryChild>& children, std::size_t index);
// The child at `index` removed: the previous sibling's link to the following one, then its
// views and its row, each only while no task row names the child (one being destroyed with its
// file aside), then the query for such a row: when it finds one (FoundRows), nothing was
// changed. kChildIndexNotFound when `index` is outside the list.
HRESULT AddCategoryDelete(TaskDbBatch& builder, const std::vector<CategoryChild>& children,
                          std::size_t index);
// The query whether a task row (one being destroyed with its file aside) names `categoryId`.
inline constexpr std::uint32_t kCategoryTaskQuery = 66;
HRESULT AddCategoryTaskQuery(TaskDbBatch& builder, std::int32_t categoryId);
// Whether a query of `batch` for the tasks of a category found one (1) or not (0).
int FoundRows(const storage::CommandBatch& batch);
// One view row; `categoryId` -1 for an aggregate view.
HRESULT AddViewInsert(TaskDbBatch& builder, std::int32_t viewId, std::int32_t viewType,
                      std::int32_t categoryId, std::int64_t sortProperty);
HRESULT AddViewDelete(TaskDbBatch& builder, std::int32_t viewId);
// The stored sort property of a view row.
HRESULT AddViewSortUpdate(TaskDbBatch& builder, std::int32_t viewId, std::int64_t sortProperty);

// The ids of tasks whose name contains `text` (taken literally) within `categoryId` (-1: every
// category) and the view's condition `whereText`.
HRESULT AddNameSearch(TaskDbBatch& builder, std::int32_t categoryId, const std::wstring& text,
                      const std::wstring& whereText);
// The task ids of a finished name search, in row order.
std::vector<std::int64_t> TaskIdsOf(const storage::RecordSet& search);

}  // namespace download
