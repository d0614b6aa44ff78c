/*
 * Builds the commands that carry a task's requests to the engine queue and its writes to the task
 * database. Each Make function resets `out`, checks that the op suits its argument shape, and
 * fills a TaskEngineCommand through Build. kOps pairs each op with its class id, and
 * TaskEngineClassId indexes that table by the op's value. StoredWrite runs a task-database batch
 * and tells a shared flag whether the write reached the store. It clears that flag when its
 * enclosing write group fails.
 */
#include "download/core/tasks/task_commands.h"

#include <new>

#include "download/core/engine/engine_commands.h"
#include "download/core/taskdb/task_db_builders.h"
#include "storage/database.h"

namespace download {

namespace {

struct OpShape {
    TaskEngineOp op;
    GUID classId;
};

// The entries are indexed by the enum's value, so their order must follow TaskEngineOp exactly.
// Moving an entry on either side hands out another op's class id.
constexpr OpShape kOps[] = {
    {TaskEngineOp::kMovedFile,
     {0xD380F01C, 0x49EA, 0x4305, {0x96, 0x26, 0x9C, 0x66, 0x6B, 0x4D, 0x7D, 0x44}}},
    {TaskEngineOp::kResourceUsageStrategy,
     {0x6DE1DF70, 0xA979, 0x47D9, {0x9C, 0xBE, 0x63, 0x7C, 0xFF, 0xCA, 0x23, 0x95}}},
    {TaskEngineOp::kResourceReportStrategy,
     {0xA70F72DB, 0xF58B, 0x4BEA, {0x83, 0x87, 0x5A, 0x2B, 0x4E, 0x1F, 0x1F, 0x7A}}},
    {TaskEngineOp::kCookie,
     {0x588A9C24, 0x4462, 0x4D3A, {0x8E, 0xE3, 0x64, 0x0D, 0x70, 0xA6, 0xFF, 0x8C}}},
    {TaskEngineOp::kOriginThreadCount,
     {0x9C0D97DB, 0xA5AA, 0x4BDC, {0xAC, 0x25, 0x57, 0x5A, 0x85, 0x64, 0x50, 0x18}}},
    {TaskEngineOp::kCompleteFileName,
     {0x893B5265, 0xF05C, 0x4A47, {0x9F, 0xE5, 0x34, 0xC7, 0x6B, 0xF5, 0x1C, 0xBE}}},
    {TaskEngineOp::kFileName,
     {0xB324D1AD, 0xA02D, 0x432E, {0x80, 0x63, 0x81, 0xE3, 0x86, 0x94, 0x71, 0x85}}},
    {TaskEngineOp::kRequestBuffer,
     {0x81638065, 0x6010, 0x4CBB, {0x8E, 0xB4, 0x54, 0xAE, 0x64, 0xDC, 0x4E, 0x27}}},
    {TaskEngineOp::kRequestHeader,
     {0x6E06D585, 0xEF00, 0x4080, {0xBC, 0x0A, 0x65, 0x26, 0xF0, 0xF3, 0x39, 0x05}}},
    {TaskEngineOp::kDeleteFile,
     {0x1FB8F49D, 0x229A, 0x40F5, {0x8B, 0xE0, 0xA2, 0x59, 0x72, 0xE3, 0xF3, 0x70}}},
    {TaskEngineOp::kCreateNewTask,
     {0x88900C25, 0x022C, 0x4800, {0x94, 0x9E, 0x8D, 0xB0, 0x71, 0xD2, 0x62, 0x8F}}},
    {TaskEngineOp::kCreateContinuedTask,
     {0x1B63C0CB, 0xC8AE, 0x4C10, {0xB9, 0x00, 0xF7, 0xE9, 0xC1, 0xC9, 0xB0, 0x2B}}},
    {TaskEngineOp::kPoll,
     {0x71684159, 0xB64F, 0x40F6, {0xB4, 0x67, 0x39, 0xFF, 0x12, 0x34, 0x4C, 0xCF}}},
    {TaskEngineOp::kChangeUrl,
     {0x7C7B7B14, 0x1353, 0x4D87, {0xA4, 0xA8, 0x28, 0x4A, 0x5D, 0x01, 0x76, 0x91}}},
    {TaskEngineOp::kProxy,
     {0xF333D250, 0xCF55, 0x4CD6, {0x9C, 0x80, 0x10, 0xB4, 0xFD, 0x93, 0x84, 0x25}}},
    {TaskEngineOp::kReleaseTask,
     {0x44978955, 0x6B89, 0x4D16, {0xAF, 0xEB, 0xE8, 0x99, 0x76, 0x6A, 0x07, 0xE5}}},
    {TaskEngineOp::kStopTask,
     {0x724588A7, 0xE4C4, 0x4C9B, {0x86, 0xB5, 0xF1, 0xA0, 0x13, 0x1A, 0xCA, 0xC6}}},
    {TaskEngineOp::kPriority,
     {0xFD2462F5, 0x0605, 0x4073, {0xBA, 0x38, 0xC0, 0x4D, 0xE6, 0x3D, 0x32, 0x1F}}},
    {TaskEngineOp::kStartTask,
     {0xA92F7B76, 0x561C, 0x4BD2, {0xA0, 0x0E, 0xFB, 0x13, 0x68, 0x9C, 0xEA, 0x47}}},
    {TaskEngineOp::kFinishPendingMove,
     {0x5E2C9A41, 0x7B3D, 0x4F0E, {0x9A, 0x61, 0x2D, 0xC4, 0x83, 0x15, 0xE7, 0x0B}}},
};

bool OneOf(TaskEngineOp op, std::initializer_list<TaskEngineOp> ops) {
    for (TaskEngineOp candidate : ops) {
        if (candidate == op) {
            return true;
        }
    }
    return false;
}

// Allocates the command of `op` and lets `fill` copy the arguments.
template <class Fill>
HRESULT Build(TaskEngineOp op, TaskEngineCommandPtr& out, Fill fill) noexcept {
    // Resetting before the try keeps `out` null whenever an exception is caught.
    out.reset();
    // Both the allocation and the copies made by `fill` (strings, byte vectors) can throw
    // bad_alloc. In either case the partly filled command is discarded.
    try {
        auto command = std::make_unique<TaskEngineCommand>(op);
        fill(*command);
        out = std::move(command);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Null arguments become empty texts, so the command's text fields are always built from a valid
// string.
const wchar_t* OrEmpty(const wchar_t* text) {
    return text != nullptr ? text : L"";
}

}  // namespace

const GUID& TaskEngineClassId(TaskEngineOp op) {
    // The op's value must lie within the 20 entries of kOps.
    return kOps[static_cast<std::size_t>(op)].classId;
}

BOOL TaskEngineCommand::Execute() {
    // A moved-file command runs as a notice whose result becomes Execute's result. Only the low 32
    // bits of the size are passed on.
    if (op_ == TaskEngineOp::kMovedFile) {
        MovedFileNotice notice{text, text2, contentId, static_cast<std::uint32_t>(size)};
        return notice.Run() != 0 ? TRUE : FALSE;
    }
    // Every other op reports TRUE whatever Run does.
    Run();
    return TRUE;
}

HRESULT MakeTaskDeleteCommand(std::int64_t taskId, std::unique_ptr<TaskDeleteCommand>& out) {
    out.reset();
    // The allocation uses nothrow new; a failure from AddTaskDelete is returned as is, with `out`
    // still null.
    std::unique_ptr<TaskDeleteCommand> command(new (std::nothrow) TaskDeleteCommand());
    if (command == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = AddTaskDelete(*command, taskId);
    if (FAILED(hr)) {
        return hr;
    }
    out = std::move(command);
    return S_OK;
}

BOOL StoredWrite::Execute() {
    // The batch runs first, and whether it counts as stored is judged afterwards from the
    // database's state.
    const BOOL result = TaskDbBatch::Execute();
    storage::Database* database = GetDatabase();
    // Inside a group of writes it is stored once the group is committed (a group that is not
    // fails it: OnWriteGroupEnded).
    stored_ = SUCCEEDED(RunFailure()) && database != nullptr &&
              (!database->InTransaction() || database->InWriteGroup());
    // The shared flag is set only when the write was stored and the batch itself succeeded.
    if (told_) {
        told_->store(stored_ && result != FALSE);
    }
    return result;
}

// Only a failed group changes anything; a successful end leaves the answer Execute gave.
void StoredWrite::OnWriteGroupEnded(HRESULT failure) {
    TaskDbBatch::OnWriteGroupEnded(failure);
    // Told before its turn ends, so the engine queue's command after it reads the final word.
    if (FAILED(failure)) {
        stored_ = false;
        if (told_) {
            told_->store(false);
        }
    }
}

HRESULT MakeEngineValueCommand(TaskEngineOp op, std::int32_t engineTaskId, std::uint32_t value,
                               std::uint32_t value2, TaskEngineCommandPtr& out) {
    out.reset();
    // These ops carry only a task id and two numbers; any other op is refused with `out` left
    // null.
    if (!OneOf(op, {TaskEngineOp::kResourceUsageStrategy, TaskEngineOp::kResourceReportStrategy,
                    TaskEngineOp::kOriginThreadCount, TaskEngineOp::kPriority,
                    TaskEngineOp::kReleaseTask, TaskEngineOp::kFinishPendingMove})) {
        return E_INVALIDARG;
    }
    return Build(op, out, [&](TaskEngineCommand& c) {
        c.engineTaskId = engineTaskId;
        c.value = value;
        c.value2 = value2;
    });
}

HRESULT MakeEngineTextCommand(TaskEngineOp op, std::int32_t engineTaskId, const wchar_t* text,
                              TaskEngineCommandPtr& out) {
    out.reset();
    // These ops carry one text; any other op is refused.
    if (!OneOf(op, {TaskEngineOp::kCookie, TaskEngineOp::kCompleteFileName, TaskEngineOp::kFileName,
                    TaskEngineOp::kRequestHeader})) {
        return E_INVALIDARG;
    }
    return Build(op, out, [&](TaskEngineCommand& c) {
        c.engineTaskId = engineTaskId;
        c.text = OrEmpty(text);
    });
}

HRESULT MakeEngineBufferCommand(std::int32_t engineTaskId, const void* bytes, std::size_t length,
                                TaskEngineCommandPtr& out) {
    // No op check is needed here; null bytes give an empty buffer whatever `length` says.
    return Build(TaskEngineOp::kRequestBuffer, out, [&](TaskEngineCommand& c) {
        c.engineTaskId = engineTaskId;
        if (bytes != nullptr) {
            const auto* begin = static_cast<const std::uint8_t*>(bytes);
            c.bytes.assign(begin, begin + length);
        }
    });
}

HRESULT MakeEngineTaskCommand(TaskEngineOp op, IUnknown* task, std::uint32_t value,
                              std::uint32_t value2, TaskEngineCommandPtr& out) {
    out.reset();
    // These ops act on a task object, so a null task is refused along with any op outside this
    // list.
    if (task == nullptr || !OneOf(op, {TaskEngineOp::kDeleteFile, TaskEngineOp::kCreateNewTask,
                                       TaskEngineOp::kCreateContinuedTask, TaskEngineOp::kPoll,
                                       TaskEngineOp::kStopTask, TaskEngineOp::kStartTask})) {
        return E_INVALIDARG;
    }
    return Build(op, out, [&](TaskEngineCommand& c) {
        c.task = task;
        c.value = value;
        c.value2 = value2;
    });
}

HRESULT MakeMovedFileCommand(const wchar_t* oldPath, const wchar_t* newPath,
                             const ContentId* contentId, std::uint64_t size,
                             TaskEngineCommandPtr& out) {
    return Build(TaskEngineOp::kMovedFile, out, [&](TaskEngineCommand& c) {
        c.text = OrEmpty(oldPath);
        c.text2 = OrEmpty(newPath);
        // A null content id leaves the command's default content id in place.
        if (contentId != nullptr) {
            c.contentId = *contentId;
        }
        c.size = size;
    });
}

HRESULT MakeChangeUrlCommand(std::int32_t engineTaskId, const wchar_t* folder, const wchar_t* name,
                             const wchar_t* url, const wchar_t* referenceUrl,
                             const wchar_t* previousUrl, bool made, TaskEngineCommandPtr& out) {
    return Build(TaskEngineOp::kChangeUrl, out, [&](TaskEngineCommand& c) {
        c.engineTaskId = engineTaskId;
        c.text = OrEmpty(folder);
        c.text2 = OrEmpty(name);
        c.text3 = OrEmpty(url);
        c.text4 = OrEmpty(referenceUrl);
        c.text5 = OrEmpty(previousUrl);
        // The `made` flag travels in `value` as 1 or 0.
        c.value = made ? 1 : 0;
    });
}

HRESULT MakeEngineProxyCommand(std::int32_t engineTaskId, std::uint32_t slotBit,
                               const EngineProxyRecord& record, TaskEngineCommandPtr& out) {
    return Build(TaskEngineOp::kProxy, out, [&](TaskEngineCommand& c) {
        c.engineTaskId = engineTaskId;
        // The slot bit goes in `value`. The record is copied byte for byte, all 788 bytes of the
        // packed engine layout.
        c.value = slotBit;
        const auto* begin = reinterpret_cast<const std::uint8_t*>(&record);
        c.bytes.assign(begin, begin + sizeof(record));
    });
}

}  // namespace download
