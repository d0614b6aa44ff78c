/*
 * Binds typed arguments to task-database commands, runs task-database batches so that writes keep
 * their order across failures, and builds the update statements for single task and category
 * fields. Each task update checks its statement type against an accepted list, then records the
 * task id as the batch's last task id through Begin. It binds the value or values first with the
 * task id after them, and appends the command through Finish. Proxies, request headers, URLs and
 * category values 57 and 58 are sealed before the command is made, so a failed seal returns E_FAIL
 * and adds nothing. TaskDbBatch::Execute works with TaskDatabase: kept writes run first, and a
 * failed batch is either kept behind them or reported as a lost write.
 */
#include "download/core/taskdb/task_db_command.h"

#include <algorithm>
#include <initializer_list>

#include "download/core/taskdb/task_database.h"
#include "download/core/taskdb/task_db_secret.h"
#include "platform/utf.h"
#include "storage/command_processor.h"

namespace download {

using storage::Variant;

void Command::SetArgInt32(std::size_t i, std::int32_t value) {
    Parameters().Set(i, Variant(value));
}

void Command::SetArgInt64(std::size_t i, std::uint32_t low, std::int32_t high) {
    Parameters().Set(i, Variant::FromInt64Halves(low, high));
}

void Command::SetArgInt64(std::size_t i, std::int64_t value) {
    Parameters().Set(i, Variant(value));
}

void Command::SetArgString(std::size_t i, const std::wstring& text) {
    Parameters().Set(i, Variant(text));
}

// A null pointer binds an empty wide-string variant without reading the text; the trailing int is
// never read.
void Command::SetArgText(std::size_t i, const wchar_t* text, std::ptrdiff_t length, int) {
    Parameters().Set(i,
                     text == nullptr ? Variant(std::wstring()) : Variant::FromText(text, length));
}

// A null pointer and a zero count both bind the same empty blob, so callers may pass data() of an
// empty container.
void Command::SetArgBlob(std::size_t i, const void* bytes, std::size_t count) {
    Parameters().Set(i, bytes == nullptr || count == 0 ? Variant::FromBlob(nullptr, 0)
                                                       : Variant::FromBlob(bytes, count));
}

void Command::SetArgBlobVector(std::size_t i, const std::vector<std::uint8_t>& bytes) {
    Parameters().Set(i, Variant::FromBlob(bytes));
}

void Command::SetArgValue(std::size_t i, std::unique_ptr<Variant> value) {
    Parameters().Set(i, std::move(value));
}

// A database set on this batch takes precedence over the base batch's.
storage::Database* TaskDbBatch::GetDatabase() {
    return database_ != nullptr ? database_ : CommandBatch::GetDatabase();
}

// True when any record set belongs to a task-database write statement; a batch of reads takes the
// plain path in Execute.
bool TaskDbBatch::WritesFile() {
    return std::any_of(RecordSets().begin(), RecordSets().end(), [](storage::RecordSet* set) {
        return set != nullptr && IsTaskDbWrite(set->StatementId());
    });
}

BOOL TaskDbBatch::Execute() {
    auto* database = dynamic_cast<TaskDatabase*>(GetDatabase());
    // A database other than TaskDatabase, or a batch with no write, runs without any ordering
    // against kept writes.
    if (database == nullptr || !WritesFile()) {
        return CommandBatch::Execute();
    }
    // Writes keep their order: none runs before those kept from before it.
    if (!database->RunKeptWrites(RetriesKeptWrites())) {
        database->KeepWrites(*this, database->WriteFailure());
        SetRunFailure(database->WriteFailure());
        return TRUE;
    }
    // The transaction state is read before running, so a transaction that the failure closed can
    // be told apart from none having been open.
    const bool inTransaction = database->InTransaction();
    const BOOL result = CommandBatch::Execute();
    if (FAILED(RunFailure()) && inTransaction && !database->InTransaction()) {
        // SQLite ended the open transaction with the failure: its writes go first.
        database->OnTransactionLost(RunFailure());
    }
    // There are three outcomes. A failure the database keeps queues this batch behind the kept
    // writes, success records the writes as part of the open transaction, and any other failure is
    // reported as a lost write.
    if (database->KeepsWriteFailure(RunFailure())) {
        database->KeepWrites(*this, RunFailure());
    } else if (SUCCEEDED(RunFailure())) {
        database->NoteWritesInTransaction(*this);
    } else {
        // Failed for a cause that will not pass (a key already taken, a run cut short): the
        // writes are gone, and the manager's next answers say so.
        database->NoteLostWrite(RunFailure());
    }
    return result;
}

namespace {

bool OneOf(std::uint32_t type, std::initializer_list<std::uint32_t> types) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// A command of `type` for `taskId`, recorded as the builder's last task id.
std::unique_ptr<download::Command> Begin(TaskDbBatch& builder, std::uint32_t type,
                                         std::int64_t taskId) {
    // The last task id is set as soon as the command is made, before it is filled or added, so
    // callers that can fail must do so before calling Begin.
    builder.SetLastTaskId(taskId);
    return std::make_unique<download::Command>(type);
}

HRESULT Finish(TaskDbBatch& builder, std::unique_ptr<download::Command> command) {
    builder.AddCommand(std::move(command));
    return S_OK;
}

}  // namespace

HRESULT AddTaskUrlUpdate(TaskDbBatch& builder, std::int64_t taskId, const wchar_t* url,
                         const wchar_t* referenceUrl) {
    // Their user information is sealed; a null text stays null.
    const std::optional<std::wstring> storedUrl =
        url != nullptr ? ProtectUrl(url) : std::optional<std::wstring>();
    const std::optional<std::wstring> storedReference =
        referenceUrl != nullptr ? ProtectUrl(referenceUrl) : std::optional<std::wstring>();
    // A text that was given but could not be protected fails the call before Begin, so neither the
    // batch nor its last task id changes. A null text is not an error.
    if ((url != nullptr && !storedUrl) || (referenceUrl != nullptr && !storedReference)) {
        return E_FAIL;
    }
    auto command = Begin(builder, 7, taskId);
    // An absent text reaches SetArgText as a null pointer; the task id goes last, at ?3.
    command->SetArgText(0, storedUrl ? storedUrl->c_str() : nullptr, -1);
    command->SetArgText(1, storedReference ? storedReference->c_str() : nullptr, -1);
    command->SetArgInt64At2(taskId);
    return Finish(builder, std::move(command));
}

HRESULT AddTaskTextUpdate(TaskDbBatch& builder, std::uint32_t type, std::int64_t taskId,
                          const wchar_t* text) {
    // Any type outside the list returns E_INVALIDARG before anything is recorded. The text goes to
    // ?1 and the task id to ?2.
    if (!OneOf(type, {11, 13, 14, 15, 18})) {
        return E_INVALIDARG;
    }
    auto command = Begin(builder, type, taskId);
    command->SetArgText(0, text, -1);
    command->SetArgInt64At1(taskId);
    return Finish(builder, std::move(command));
}

HRESULT AddTaskInt32Update(TaskDbBatch& builder, std::uint32_t type, std::int64_t taskId,
                           std::int32_t value) {
    // Same layout as the text update: the value at ?1 and the task id at ?2, after the type check.
    if (!OneOf(type, {8, 9, 16, 17, 22, 27, 28, 30, 31, 32, 33, 37, 38})) {
        return E_INVALIDARG;
    }
    auto command = Begin(builder, type, taskId);
    command->SetArgInt32(0, value);
    command->SetArgInt64At1(taskId);
    return Finish(builder, std::move(command));
}

HRESULT AddTaskInt64Update(TaskDbBatch& builder, std::uint32_t type, std::int64_t taskId,
                           std::int64_t value) {
    // 64-bit fields accept only these four statement types.
    if (!OneOf(type, {12, 23, 24, 25})) {
        return E_INVALIDARG;
    }
    auto command = Begin(builder, type, taskId);
    command->SetArgInt64(0, value);
    command->SetArgInt64At1(taskId);
    return Finish(builder, std::move(command));
}

HRESULT AddTaskBlobUpdate(TaskDbBatch& builder, std::uint32_t type, std::int64_t taskId,
                          const std::vector<std::uint8_t>& bytes) {
    // Only these three statement types take a blob; the bytes are bound unsealed.
    if (!OneOf(type, {10, 19, 20})) {
        return E_INVALIDARG;
    }
    auto command = Begin(builder, type, taskId);
    command->SetArgBlobVector(0, bytes);
    command->SetArgInt64At1(taskId);
    return Finish(builder, std::move(command));
}

HRESULT AddTaskStatusUpdate(TaskDbBatch& builder, std::int64_t taskId, std::int32_t status,
                            std::int64_t statusChangeTime) {
    auto command = Begin(builder, 21, taskId);
    command->SetArgInt32(0, status);
    command->SetArgInt64(1, statusChangeTime);
    command->SetArgInt64At2(taskId);
    return Finish(builder, std::move(command));
}

HRESULT AddTaskRecycleUpdate(TaskDbBatch& builder, std::int64_t taskId,
                             std::int64_t removingToRecycleTime, std::int64_t statusChangeTime) {
    auto command = Begin(builder, 26, taskId);
    command->SetArgInt64(0, removingToRecycleTime);
    command->SetArgInt64(1, statusChangeTime);
    command->SetArgInt64At2(taskId);
    return Finish(builder, std::move(command));
}

HRESULT AddTaskCountersUpdate(TaskDbBatch& builder, std::int64_t taskId, std::int64_t received,
                              std::int64_t sent, std::int64_t receivedValid,
                              std::int64_t downloadingPeriod) {
    // The four counters bind ?1 to ?4 in the given order, and the task id binds ?5.
    auto command = Begin(builder, 29, taskId);
    command->SetArgInt64(0, received);
    command->SetArgInt64(1, sent);
    command->SetArgInt64(2, receivedValid);
    command->SetArgInt64(3, downloadingPeriod);
    command->SetArgInt64At4(taskId);
    return Finish(builder, std::move(command));
}

HRESULT AddTaskProxyUpdate(TaskDbBatch& builder, std::int64_t taskId,
                           const std::vector<std::uint8_t>& proxy) {
    auto sealed = ProtectSecret(proxy);
    if (sealed == nullptr) {
        return E_FAIL;
    }
    auto command = Begin(builder, 34, taskId);
    command->SetArgValue(0, std::move(sealed));
    command->SetArgInt64At1(taskId);
    return Finish(builder, std::move(command));
}

HRESULT AddTaskHeaderUpdate(TaskDbBatch& builder, std::int64_t taskId, const std::wstring& header) {
    // The header has the same form as the P2SP row's header at insert: UTF-8 bytes, sealed. A
    // failed seal adds nothing.
    const std::string utf8 = platform::WideToUtf8(header);
    auto sealed = ProtectSecret(std::vector<std::uint8_t>(utf8.begin(), utf8.end()));
    if (sealed == nullptr) {
        return E_FAIL;
    }
    auto command = Begin(builder, 35, taskId);
    command->SetArgValue(0, std::move(sealed));
    command->SetArgInt64At1(taskId);
    return Finish(builder, std::move(command));
}

HRESULT AddTaskUserDataUpdate(TaskDbBatch& builder, std::int64_t taskId,
                              const std::string& userData) {
    auto command = Begin(builder, 36, taskId);
    // User data is stored unsealed as a raw blob, and an empty string binds an empty blob.
    command->SetArgBlob(0, userData.data(), userData.size());
    command->SetArgInt64At1(taskId);
    return Finish(builder, std::move(command));
}

namespace {

// Same statement and argument order as NextLink in the builders: ?1 is the next id and ?2 the
// category whose link changes.
std::unique_ptr<download::Command> NextSibling(std::int32_t categoryId, std::int32_t nextId) {
    auto command = std::make_unique<download::Command>(49);
    command->SetArgInt32(0, nextId);
    command->SetArgInt32(1, categoryId);
    return command;
}

}  // namespace

// Each move adds up to three commands. For 7 moved from between 5 and 9 to after 3, whose next was
// 4, they are NextSibling(5, 9), NextSibling(3, 7), then statement 50 with (newParent, 4, 7). A -1
// previous skips its link.
HRESULT CategoryBatch::AddItems(const std::vector<CategoryMove>& moves) {
    for (const CategoryMove& move : moves) {
        if (move.oldPrevious != -1) {
            AddCommand(NextSibling(move.oldPrevious, move.oldPreviousNext));
        }
        if (move.newPrevious != -1) {
            AddCommand(NextSibling(move.newPrevious, move.categoryId));
        }
        auto command = std::make_unique<download::Command>(50);
        command->SetArgInt32(0, move.newParent);
        command->SetArgInt32(1, move.newNext);
        command->SetArgInt32(2, move.categoryId);
        AddCommand(std::move(command));
    }
    return S_OK;
}

// Links are added in the map's ascending category-id order, one per entry.
HRESULT CategoryBatch::AddItems(const std::map<std::int32_t, std::int32_t>& nextSiblings) {
    for (const auto& [categoryId, nextId] : nextSiblings) {
        AddCommand(NextSibling(categoryId, nextId));
    }
    return S_OK;
}

HRESULT CategoryBatch::AddItems(std::uint32_t type, std::int32_t categoryId, const Variant& value) {
    // Only statements 51 to 58 are accepted. The value is bound at ?1 and the category id at ?2.
    if (type < 51 || type > 58) {
        return E_INVALIDARG;
    }
    auto command = std::make_unique<download::Command>(type);
    if (type == 57 || type == 58) {
        std::unique_ptr<Variant> sealed;
        std::size_t length = 0;
        // A blob value is sealed as its bytes, a blob with no bytes is sealed as an empty vector,
        // and any other value is sealed as its text form.
        if (const std::uint8_t* bytes = value.GetBlob(&length)) {
            sealed = ProtectSecret(std::vector<std::uint8_t>(bytes, bytes + length));
        } else if (value.GetType() == Variant::kBlob) {
            sealed = ProtectSecret({});
        } else {
            sealed = ProtectSecretText(value.ToString());
        }
        if (sealed == nullptr) {
            return E_FAIL;
        }
        command->SetArgValue(0, std::move(sealed));
    } else if (type == 54) {
        command->SetArgInt32(0, value.GetInt32());
    } else {
        command->SetArgString(0, value.ToString());
    }
    command->SetArgInt32(1, categoryId);
    AddCommand(std::move(command));
    return S_OK;
}

HRESULT CategoryBatch::AddItems(std::int32_t categoryId, std::int64_t taskId) {
    // Statement 37 is also accepted by AddTaskInt32Update. Here it records the task id as the
    // batch's last task id and binds the category at ?1.
    auto command = Begin(*this, 37, taskId);
    command->SetArgInt32(0, categoryId);
    command->SetArgInt64At1(taskId);
    AddCommand(std::move(command));
    return S_OK;
}

}  // namespace download
