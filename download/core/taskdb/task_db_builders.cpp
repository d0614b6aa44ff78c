/*
 * Turns task, category, view and search requests into parameterized commands added to a
 * TaskDbBatch, and reads a finished batch's record sets back into answers. Each Add function fills
 * one or more Command objects by argument position and hands them to the batch with AddCommand.
 * Proxies, URLs and the request header are sealed before any argument is set, so a failed seal
 * returns E_FAIL and adds nothing. StoredImport relies on the category query being added before
 * the import rows. The query functions look only at statement ids, row counts and change counts,
 * and they skip null record sets.
 */
#include "download/core/taskdb/task_db_builders.h"

#include <algorithm>
#include <memory>

#include "download/core/taskdb/task_database.h"
#include "download/core/taskdb/task_db_secret.h"
#include "platform/utf.h"
#include "storage/sqlite_text.h"

namespace download {

namespace {

// Argument index of the key of the URL that an imported task must not share (?32 of the
// import: DownloadUrlKey), and of the status from which a row is being destroyed and shares it
// no longer (?33).
constexpr std::size_t kImportUrlKeyIndex = 31;
constexpr std::size_t kImportDestroyingIndex = 32;
// The text around where the URL's user information stands (DownloadUrlKey), empty for a URL
// without an authority (?34 and ?35).
constexpr std::size_t kImportUrlHeadIndex = 33;
constexpr std::size_t kImportUrlTailIndex = 34;
// Argument index of the task id that the P2SP row of an import checks (?10).
constexpr std::size_t kImportTaskIdIndex = 9;

// An absent id is bound as an empty blob (null pointer, zero length), not as 20 bytes, so the
// column holds no bytes for an unknown id.
void SetContentId(Command& command, std::size_t i, const std::optional<ContentIdBytes>& id) {
    if (id.has_value()) {
        command.SetArgBlob(i, id->data(), id->size());
    } else {
        command.SetArgBlob(i, nullptr, 0);
    }
}

// The TaskBase row's arguments in the order of the insert's parameters.
HRESULT FillTaskRow(Command& command, const TaskRecord& task) {
    // All three seals run before any argument is set. If the proxy or either URL cannot be
    // protected, E_FAIL returns with the command untouched, and AddTaskRows adds nothing.
    auto proxy = ProtectSecret(task.proxy);
    const std::optional<std::wstring> url = ProtectUrl(task.url);
    const std::optional<std::wstring> referenceUrl = ProtectUrl(task.referenceUrl);
    if (proxy == nullptr || !url || !referenceUrl) {
        return E_FAIL;
    }
    command.SetArgInt64At0(task.taskId);
    command.SetArgInt32(1, task.type);
    command.SetArgInt32(2, task.status);
    command.SetArgString(3, task.savePath);
    command.SetArgInt64(4, task.totalReceiveSize);
    command.SetArgInt64(5, task.totalSendSize);
    command.SetArgInt64(6, task.totalReceiveValidSize);
    command.SetArgInt64(7, task.totalUploadSize);
    command.SetArgInt64(8, task.creationTime);
    command.SetArgInt32(9, task.fileCreated);
    command.SetArgInt64(10, task.downloadingPeriod);
    command.SetArgInt64(11, task.removingToRecycleTime);
    command.SetArgInt32(12, task.failureErrorCode);
    command.SetArgString(13, *url);
    command.SetArgString(14, *referenceUrl);
    command.SetArgInt64(15, task.resourceSize);
    command.SetArgString(16, task.name);
    SetContentId(command, 17, task.cid);
    SetContentId(command, 18, task.gcid);
    command.SetArgString(19, task.description);
    // An all-zero query cid counts as unknown. Its 20 zero bytes become nullopt and are stored as
    // an empty blob, the same as an absent cid.
    const bool zeroQueryCid =
        std::all_of(task.resourceQueryCid.begin(), task.resourceQueryCid.end(),
                    [](std::uint8_t b) { return b == 0; });
    SetContentId(
        command, 20,
        zeroQueryCid ? std::nullopt : std::optional<ContentIdBytes>(task.resourceQueryCid));
    command.SetArgInt32(21, task.namingType);
    // Parameter 22 is always bound to an empty string; no record field feeds it.
    command.SetArgString(22, std::wstring());
    command.SetArgInt32(23, task.userRead);
    command.SetArgInt32(24, task.safeFlag);
    command.SetArgInt32(25, task.background);
    command.SetArgInt32(26, task.openOnComplete);
    // The sealed proxy variant is moved into the command, so `proxy` is empty after this line.
    command.SetArgValue(27, std::move(proxy));
    command.SetArgBlob(28, task.userData.data(), task.userData.size());
    command.SetArgInt32(29, task.categoryId);
    command.SetArgInt32(30, task.specialType);
    return S_OK;
}

HRESULT FillP2spRow(Command& command, const TaskRecord& task) {
    // The request header may carry credentials (Authorization): it is stored sealed.
    const std::string header = platform::WideToUtf8(task.httpRequestHeader);
    // Sealing comes before any argument, so a failure leaves the P2SP command unfilled and
    // AddTaskRows adds neither row.
    auto sealedHeader = ProtectSecret(std::vector<std::uint8_t>(header.begin(), header.end()));
    if (sealedHeader == nullptr) {
        return E_FAIL;
    }
    command.SetArgInt64At0(task.taskId);
    command.SetArgInt32(1, task.resourceUsageStrategy);
    command.SetArgInt32(2, task.resourceReportStrategy);
    command.SetArgString(3, task.cookie);
    command.SetArgInt32(4, task.originResourceSupportRange);
    command.SetArgInt64(5, task.originResourceThreadCount);
    command.SetArgInt32(6, task.fileNameFixed);
    command.SetArgInt32(7, task.retryTime);
    command.SetArgValue(8, std::move(sealedHeader));
    return S_OK;
}

// A command of `type` whose only argument, ?1, is a 32-bit id. It serves both the category query
// and the view delete.
std::unique_ptr<Command> OneId(std::uint32_t type, std::int32_t id) {
    auto command = std::make_unique<Command>(type);
    command->SetArgInt32(0, id);
    return command;
}

HRESULT AddTaskRows(TaskDbBatch& builder, const TaskRecord& task, bool import) {
    // Insert and import use different statements for both rows (0 and 2 for an insert, the import
    // statements otherwise); the import ones take the extra arguments bound below.
    auto base = std::make_unique<Command>(import ? kTaskImportStatement : 0);
    if (FAILED(FillTaskRow(*base, task))) {
        return E_FAIL;
    }
    auto p2sp = std::make_unique<Command>(import ? kTaskImportP2spStatement : 2);
    if (FAILED(FillP2spRow(*p2sp, task))) {
        return E_FAIL;
    }
    if (import) {
        // With categoryId -1 no category query is added, so StoredImport can never report such a
        // task's category missing. The query is added before the rows so that its record set comes
        // first.
        if (task.categoryId != -1) {
            builder.AddCommand(OneId(kCategoryRowQuery, task.categoryId));
        }
        std::wstring key;
        std::wstring head;
        std::wstring tail;
        // The key and the text around the user information are taken from the raw URL, not from
        // the protected text bound as ?14.
        DownloadUrlKey(task.url, key, head, tail);
        base->SetArgString(kImportUrlKeyIndex, key);
        base->SetArgInt64(kImportDestroyingIndex, kDestroyingStatus);
        base->SetArgString(kImportUrlHeadIndex, head);
        base->SetArgString(kImportUrlTailIndex, tail);
        // The P2SP import row binds the task id a second time, at ?10, in addition to ?1.
        p2sp->SetArgInt64(kImportTaskIdIndex, task.taskId);
    }
    // The last task id is recorded only after both rows are filled, so a failed seal leaves the
    // builder's last task id unchanged.
    builder.SetLastTaskId(task.taskId);
    builder.AddCommand(std::move(base));
    builder.AddCommand(std::move(p2sp));
    return S_OK;
}

// A statement on the category `categoryId` and the tasks that name it: ?1 the category, ?2 the
// status from which a row is being destroyed and names it no longer.
std::unique_ptr<Command> CategoryTaskCheck(std::uint32_t type, std::int32_t categoryId) {
    auto command = std::make_unique<Command>(type);
    command->SetArgInt32(0, categoryId);
    command->SetArgInt64(1, kDestroyingStatus);
    return command;
}

std::unique_ptr<Command> ViewRow(std::int32_t viewId, std::int32_t viewType,
                                 std::int32_t categoryId, std::int64_t sortProperty) {
    // The view row's arguments are ?1 view id, ?2 view type, ?3 category (-1 for an aggregate) and
    // ?4 sort property.
    auto command = std::make_unique<Command>(43);
    command->SetArgInt32(0, viewId);
    command->SetArgInt32(1, viewType);
    command->SetArgInt32(2, categoryId);
    command->SetArgInt64(3, sortProperty);
    return command;
}

// Sets the next-sibling link of `categoryId` to `nextId`. Note the argument order: ?1 is the next
// id and ?2 is the category whose link changes.
std::unique_ptr<Command> NextLink(std::int32_t categoryId, std::int32_t nextId) {
    auto command = std::make_unique<Command>(49);
    command->SetArgInt32(0, nextId);
    command->SetArgInt32(1, categoryId);
    return command;
}

}  // namespace

HRESULT AddTaskInsert(TaskDbBatch& builder, const TaskRecord& task) {
    return AddTaskRows(builder, task, false);
}

HRESULT AddTaskImport(TaskDbBatch& builder, const TaskRecord& task) {
    return AddTaskRows(builder, task, true);
}

// Walks the record sets in order. A category query with no rows marks the category missing, and
// the first import TaskBase set decides the answer: a changed row means stored, no change after a
// missing category means kImportCategoryMissing, and anything else means kept out. A batch with no
// import set is also reported as kept out.
int StoredImport(const storage::CommandBatch& batch) {
    bool categoryMissing = false;
    for (const storage::RecordSet* set : batch.RecordSets()) {
        if (set == nullptr) {
            continue;
        }
        if (set->StatementId() == kCategoryRowQuery && set->RowCount() == 0) {
            categoryMissing = true;
        } else if (set->StatementId() == kTaskImportStatement) {
            return set->Changes() > 0 ? kImportStored
                                      : (categoryMissing ? kImportCategoryMissing : kImportKeptOut);
        }
    }
    return kImportKeptOut;
}

bool IsLiveStateWrite(std::uint32_t id) {
    return IsTaskDbWrite(id) && id != kTaskImportStatement && id != kTaskImportP2spStatement;
}

bool WritesLiveState(const storage::CommandBatch& batch) {
    return std::any_of(batch.RecordSets().begin(), batch.RecordSets().end(),
                       [](const storage::RecordSet* set) {
                           return set != nullptr && IsLiveStateWrite(set->StatementId());
                       });
}

bool ReadsToldTaskRows(const storage::CommandBatch& batch) {
    return std::any_of(batch.RecordSets().begin(), batch.RecordSets().end(),
                       [](const storage::RecordSet* set) {
                           return set != nullptr && (set->StatementId() == kTaskLoadStatement ||
                                                     set->StatementId() == kNameSearchStatement ||
                                                     set->StatementId() == kCategoryTaskQuery);
                       });
}

HRESULT AddTaskDelete(TaskDbBatch& builder, std::int64_t taskId) {
    builder.SetLastTaskId(taskId);
    // Statements 4 and 5 each take the task id as ?1 and are added with no check.
    for (std::uint32_t type : {4u, 5u}) {
        auto command = std::make_unique<Command>(type);
        command->SetArgInt64At0(taskId);
        builder.AddCommand(std::move(command));
    }
    return S_OK;
}

HRESULT AddCategoryInsert(TaskDbBatch& builder, std::int32_t parentId,
                          const std::vector<CategoryChild>& children, std::size_t index) {
    // An index past the end returns before anything is added.
    if (index >= children.size()) {
        return kChildIndexNotFound;
    }
    const CategoryChild& child = children[index];
    auto row = std::make_unique<Command>(42);
    row->SetArgInt32(0, child.categoryId);
    row->SetArgInt32(1, parentId);
    // The new row's next sibling is the following child, or -1 when it is last. For children [5,
    // 7, 9] and index 1 the row is (7, parent, 9); for index 2 it is (9, parent, -1).
    row->SetArgInt32(2, index + 1 < children.size() ? children[index + 1].categoryId : -1);
    builder.AddCommand(std::move(row));
    // Views are taken by type index 0 to 3, and that index itself is bound as the view type; an
    // absent view adds nothing.
    for (int type = 0; type < kViewTypeCount; ++type) {
        if (const auto& view = child.views[static_cast<std::size_t>(type)]) {
            builder.AddCommand(ViewRow(view->viewId, type, child.categoryId, view->sortProperty));
        }
    }
    // The first child has no previous sibling to relink. For [5, 7, 9] and index 1, the link sets
    // 5's next to 7.
    if (index > 0) {
        builder.AddCommand(NextLink(children[index - 1].categoryId, child.categoryId));
    }
    return S_OK;
}

HRESULT AddCategoryDelete(TaskDbBatch& builder, const std::vector<CategoryChild>& children,
                          std::size_t index) {
    if (index >= children.size()) {
        return kChildIndexNotFound;
    }
    const std::int32_t categoryId = children[index].categoryId;
    // Only a child with a previous sibling needs that sibling relinked. For [5, 7, 9] and index 1
    // the command binds next 9, previous 5, the child 7 and kDestroyingStatus; index 0 skips this
    // step.
    if (index > 0) {
        const std::int32_t next = index + 1 < children.size() ? children[index + 1].categoryId : -1;
        auto link = std::make_unique<Command>(63);
        link->SetArgInt32(0, next);
        link->SetArgInt32(1, children[index - 1].categoryId);
        link->SetArgInt32(2, categoryId);
        link->SetArgInt64(3, kDestroyingStatus);
        builder.AddCommand(std::move(link));
    }
    // Statements 64 and 65 get the same category and destroying-status arguments as the final
    // query, whose record set FoundRows reads.
    builder.AddCommand(CategoryTaskCheck(64, categoryId));
    builder.AddCommand(CategoryTaskCheck(65, categoryId));
    builder.AddCommand(CategoryTaskCheck(kCategoryTaskQuery, categoryId));
    return S_OK;
}

HRESULT AddCategoryTaskQuery(TaskDbBatch& builder, std::int32_t categoryId) {
    builder.AddCommand(CategoryTaskCheck(kCategoryTaskQuery, categoryId));
    return S_OK;
}

// Returns 1 as soon as any category task query set has a row, and 0 otherwise, including for a
// batch with no such query.
int FoundRows(const storage::CommandBatch& batch) {
    return std::any_of(batch.RecordSets().begin(), batch.RecordSets().end(),
                       [](const storage::RecordSet* set) {
                           return set != nullptr && set->StatementId() == kCategoryTaskQuery &&
                                  set->RowCount() > 0;
                       })
               ? 1
               : 0;
}

HRESULT AddViewInsert(TaskDbBatch& builder, std::int32_t viewId, std::int32_t viewType,
                      std::int32_t categoryId, std::int64_t sortProperty) {
    builder.AddCommand(ViewRow(viewId, viewType, categoryId, sortProperty));
    return S_OK;
}

HRESULT AddViewDelete(TaskDbBatch& builder, std::int32_t viewId) {
    builder.AddCommand(OneId(46, viewId));
    return S_OK;
}

HRESULT AddViewSortUpdate(TaskDbBatch& builder, std::int32_t viewId, std::int64_t sortProperty) {
    auto command = std::make_unique<Command>(62);
    command->SetArgInt64(0, sortProperty);
    command->SetArgInt32(1, viewId);
    builder.AddCommand(std::move(command));
    return S_OK;
}

HRESULT AddNameSearch(TaskDbBatch& builder, std::int32_t categoryId, const std::wstring& text,
                      const std::wstring& whereText) {
    auto command = std::make_unique<Command>(kNameSearchStatement);
    // ?1 is 1 only for categoryId -1, meaning every category is searched; ?2 carries the id in
    // either case.
    command->SetArgInt32(0, categoryId == -1 ? 1 : 0);
    command->SetArgInt32(1, categoryId);
    // The user's text matches literally: its own %, _ and the escape character are escaped.
    command->SetArgString(2, L"%" + storage::LikeLiteral(text) + L"%");
    // The view's condition is set as the text of marker 1 of the statement rather than bound as a
    // value.
    command->SetMarkerText(1, whereText);
    builder.AddCommand(std::move(command));
    return S_OK;
}

std::vector<std::int64_t> TaskIdsOf(const storage::RecordSet& search) {
    // Holds one id per row, in row order. A missing row or first column leaves 0 at that position.
    std::vector<std::int64_t> ids(search.RowCount());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const storage::ParameterList* row = search.GetRow(i);
        const storage::Variant* id = row != nullptr ? row->At(0) : nullptr;
        ids[i] = id != nullptr ? id->GetInt64() : 0;
    }
    return ids;
}

}  // namespace download
