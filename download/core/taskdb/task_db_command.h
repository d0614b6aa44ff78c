// Task-database commands: `Command` (one statement run with its arguments and results), the
// batch that runs commands inside savepoint 0 on the task-database queue's worker, the
// per-field task updates and the category batch builders. Built on the user-interface
// thread, run on the worker, handed back on the user-interface thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "storage/command.h"
#include "storage/record_set.h"
#include "storage/variant.h"

namespace download {

class TaskDatabase;

// A builder could not find the child at the given index.
inline constexpr HRESULT kChildIndexNotFound = static_cast<HRESULT>(0x84010003u);

// One statement of the task database: its type id is the statement id; argument index i
// binds ?(i+1). Setters grow the argument row with empty entries so that index i exists.
class Command : public storage::RecordSet {
  public:
    explicit Command(std::uint32_t typeId) : RecordSet(typeId) {}

    std::uint32_t TypeId() const { return StatementId(); }

    void SetArgInt32(std::size_t i, std::int32_t value);
    void SetArgInt64(std::size_t i, std::uint32_t low, std::int32_t high);
    void SetArgInt64(std::size_t i, std::int64_t value);
    void SetArgString(std::size_t i, const std::wstring& text);
    // `length` characters of `text` (-1: up to the terminator); a null text is empty.
    void SetArgText(std::size_t i, const wchar_t* text, std::ptrdiff_t length, int flag = 0);
    // A null pointer or a count of 0 gives an empty blob.
    void SetArgBlob(std::size_t i, const void* bytes, std::size_t count);
    void SetArgBlobVector(std::size_t i, const std::vector<std::uint8_t>& bytes);
    // Takes a prepared value (a sealed secret); a null value leaves the entry empty.
    void SetArgValue(std::size_t i, std::unique_ptr<storage::Variant> value);

    // The task id (or another 64-bit value) at a fixed index.
    void SetArgInt64At0(std::int64_t v) { SetArgInt64(0, v); }
    void SetArgInt64At1(std::int64_t v) { SetArgInt64(1, v); }
    void SetArgInt64At2(std::int64_t v) { SetArgInt64(2, v); }
    void SetArgInt64At3(std::int64_t v) { SetArgInt64(3, v); }
    void SetArgInt64At4(std::int64_t v) { SetArgInt64(4, v); }
    void SetArgInt64At5(std::int64_t v) { SetArgInt64(5, v); }
    void SetArgInt64At6(std::int64_t v) { SetArgInt64(6, v); }
    void SetArgInt64At8(std::int64_t v) { SetArgInt64(8, v); }
    void SetArgInt64At9(std::int64_t v) { SetArgInt64(9, v); }
    void SetArgInt64At10(std::int64_t v) { SetArgInt64(10, v); }
    void SetArgInt64At11(std::int64_t v) { SetArgInt64(11, v); }
    void SetArgInt64At15(std::int64_t v) { SetArgInt64(15, v); }
};

// Commands run in order on the task database, inside savepoint 0 when there is more than
// one; an after-child answer of 2 rolls back. Answers the task-database queue's id
// (IID_ICommandBase). Remembers the last task id a builder gave it.
class TaskDbBatch : public storage::CommandBatch {
  public:
    // `database` null: the database of the processor that runs the batch.
    explicit TaskDbBatch(TaskDatabase* database = nullptr) : database_(database) {}

    void AddCommand(std::unique_ptr<download::Command> command) { AddRecordSet(command.release()); }
    std::int64_t LastTaskId() const { return lastTaskId_; }
    void SetLastTaskId(std::int64_t taskId) { lastTaskId_ = taskId; }

    // A batch with a statement that writes.
    bool WritesFile() override;
    // Worker thread. A batch that writes runs after the writes kept from before (see
    // TaskDatabase::KeepWrites); while they still fail, or when its own run fails for a
    // cause that may pass, its writes are kept too and it completes with the failure.
    BOOL Execute() override;

  protected:
    storage::Database* GetDatabase() override;
    // The batch retries the kept writes even when they wait for a lock held elsewhere.
    virtual bool RetriesKeptWrites() const { return false; }

  private:
    TaskDatabase* database_;
    std::int64_t lastTaskId_ = 0;
};

// Runs the writes the task database keeps back (TaskDatabase::KeepWrites) once more; then
// calls `done` on the user-interface thread.
class KeptWritesRetry final : public TaskDbBatch {
  public:
    explicit KeptWritesRetry(std::function<void()> done) : done_(std::move(done)) {}
    bool WritesFile() override { return true; }
    // Shut-down retries the kept writes once itself.
    bool MustRunAtStop() override { return false; }

  protected:
    bool RetriesKeptWrites() const override { return true; }
    void OnComplete(HRESULT /*hr*/) override {
        if (done_) {
            done_();
        }
    }

  private:
    std::function<void()> done_;
};

// Per-field task updates: each records `taskId` as the builder's last task id and appends
// one command of its type with the value and the task id at their statement's indexes.
// E_INVALIDARG for a type the factory does not build; E_FAIL when a secret cannot be sealed.
HRESULT AddTaskUrlUpdate(TaskDbBatch& builder, std::int64_t taskId, const wchar_t* url,
                         const wchar_t* referenceUrl);  // 7
// 11 StatisticsReferenceUrl, 13 Cookie, 14 SavePath, 15 Name, 18 Description.
HRESULT AddTaskTextUpdate(TaskDbBatch& builder, std::uint32_t type, std::int64_t taskId,
                          const wchar_t* text);
// 8, 9, 16, 17, 22, 27, 28, 30, 31, 32, 33, 37, 38.
HRESULT AddTaskInt32Update(TaskDbBatch& builder, std::uint32_t type, std::int64_t taskId,
                           std::int32_t value);
// 12, 23, 24, 25.
HRESULT AddTaskInt64Update(TaskDbBatch& builder, std::uint32_t type, std::int64_t taskId,
                           std::int64_t value);
// 10 ResourceQueryCid, 19 Cid, 20 Gcid: 20-byte content ids (other lengths stored as given).
HRESULT AddTaskBlobUpdate(TaskDbBatch& builder, std::uint32_t type, std::int64_t taskId,
                          const std::vector<std::uint8_t>& bytes);
HRESULT AddTaskStatusUpdate(TaskDbBatch& builder, std::int64_t taskId, std::int32_t status,
                            std::int64_t statusChangeTime);  // 21
HRESULT AddTaskRecycleUpdate(TaskDbBatch& builder, std::int64_t taskId,
                             std::int64_t removingToRecycleTime,
                             std::int64_t statusChangeTime);  // 26
HRESULT AddTaskCountersUpdate(TaskDbBatch& builder, std::int64_t taskId, std::int64_t received,
                              std::int64_t sent, std::int64_t receivedValid,
                              std::int64_t downloadingPeriod);  // 29
// 34: the whole serialized proxy value, stored sealed.
HRESULT AddTaskProxyUpdate(TaskDbBatch& builder, std::int64_t taskId,
                           const std::vector<std::uint8_t>& proxy);
// 35: the UTF-8 form of the header text.
HRESULT AddTaskHeaderUpdate(TaskDbBatch& builder, std::int64_t taskId, const std::wstring& header);
// 36: the bytes of a narrow string.
HRESULT AddTaskUserDataUpdate(TaskDbBatch& builder, std::int64_t taskId,
                              const std::string& userData);

// {CategoryId, old previous sibling, NextId for that sibling, new ParentId, new previous
// sibling, new NextId}; -1 = none.
struct CategoryMove {
    std::int32_t categoryId;
    std::int32_t oldPrevious;
    std::int32_t oldPreviousNext;
    std::int32_t newParent;
    std::int32_t newPrevious;
    std::int32_t newNext;
};

// Category rows written in one batch.
class CategoryBatch : public TaskDbBatch {
  public:
    using TaskDbBatch::TaskDbBatch;

    // Per move: unlink from the old previous sibling (49), link after the new previous
    // sibling (49), then ParentId and NextId (50).
    HRESULT AddItems(const std::vector<CategoryMove>& moves);
    // One 49 per entry, in ascending CategoryId order.
    HRESULT AddItems(const std::map<std::int32_t, std::int32_t>& nextSiblings);
    // One category field, types 51-58 (IconIndex an int32, AccountPassword bytes, the rest
    // text); Password (57) and AccountPassword (58) are stored sealed.
    HRESULT AddItems(std::uint32_t type, std::int32_t categoryId, const storage::Variant& value);
    // The category of a task (37).
    HRESULT AddItems(std::int32_t categoryId, std::int64_t taskId);
};

}  // namespace download
