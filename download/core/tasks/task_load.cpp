#include "download/core/tasks/task_load.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "download/core/taskdb/task_database.h"
#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/tessary.h"
#include "storage/database.h"
#include "storage/row_id_parts.h"
#include "storage/row_run.h"
#include "storage/statement_objects.h"

namespace download {

namespace {
// The stored tasks, each TaskBase row joined with its P2spTask row.
constexpr std::uint32_t kLoadTasksStatement = kTaskLoadStatement;
// The same rows for the TaskBase row ids ?1 to ?2, TaskBase read first: when the load's own
// statement reads TaskBase first in row-id order, the rows of consecutive row-id ranges,
// one range after the other, are its rows in its order.
constexpr wchar_t kTaskRangeQuery[] =
    L"SELECT * FROM $:TaskBase$ BaseTask CROSS JOIN $:P2spTask$ TaskP2sp ON BaseTask.TaskId = "
    L"TaskP2sp.TaskId WHERE BaseTask.rowid BETWEEN ?1 AND ?2";
// A load is read in parts at once from this many row ids a part, in at most this many parts.
constexpr std::uint64_t kMinPartRows = 1024;
constexpr std::uint64_t kMaxParts = 8;
// The tasks placed between two deliveries of the events their placing raised.
constexpr std::size_t kStepTasks = 1024;

const wchar_t* LoadStatementText() {
    for (const storage::StatementEntry* entry = kTaskDbStatements; entry->sql != nullptr; ++entry) {
        if (entry->id == kLoadTasksStatement) {
            return entry->sql;
        }
    }
    return nullptr;
}

// Rows made into tasks as they are read, a run of rows at a time, in row order.
class TaskPart final : public storage::RecordSet {
  public:
    TaskPart() : RecordSet(kLoadTasksStatement) {}

    void ReadRow(const storage::StatementRow& row) override {
        rows_.Append(row);
        if (rows_.RowCount() == kRunRows) {
            Make();
        }
    }

    // Makes the rows read since the last full run.
    void Make() {
        for (std::size_t i = 0; i < rows_.RowCount(); ++i) {
            const CP2spTask* previous = tasks_.empty() ? nullptr : tasks_.back().get();
            if (platform::com_ptr<CP2spTask> task = CP2spTask::FromRow(rows_.At(i), previous)) {
                tasks_.push_back(std::move(task));
            }
        }
        rows_.Clear();
    }

    std::vector<platform::com_ptr<CP2spTask>>& Tasks() { return tasks_; }

  private:
    static constexpr std::size_t kRunRows = 256;

    storage::RowRun rows_;
    std::vector<platform::com_ptr<CP2spTask>> tasks_;
};

}  // namespace

// The read of the stored tasks, which makes each run of rows into tasks as soon as it is
// read, so no row is kept. A large load is read in row-id parts at once, each on a
// connection and a thread of its own (making tasks is bound by the fresh memory it takes,
// which several threads take faster than one); otherwise the load's statement reads it on
// the worker. The tasks are shared with nothing until the load hands them, in row order, to
// the manager on the user-interface thread.
class TaskRowReader final : public download::Command {
  public:
    TaskRowReader() : Command(kLoadTasksStatement) {}

    // Worker thread: a row of the load's statement.
    void ReadRow(const storage::StatementRow& row) override {
        if (parts_.empty()) {
            parts_.push_back(std::make_unique<TaskPart>());
        }
        parts_.front()->ReadRow(row);
    }
    // Worker thread: the statement runs again (on a renewed file); what it read is dropped.
    void ClearRows() override {
        Command::ClearRows();
        parts_.clear();
        sidecarFolders_.clear();
    }

    // Worker thread, once the read is over: makes the last rows into tasks, and finds the
    // folders of the tasks stored finished where a sidecar lies beside no partial file (where
    // a run may have left one telling a completion; usually none), each listed once.
    void FindLeftSidecars() {
        std::vector<std::wstring> folders;
        for (const auto& part : parts_) {
            part->Make();
            for (const auto& task : part->Tasks()) {
                task->NoteFinishedFolder(folders);
            }
        }
        sidecarFolders_ = CP2spTask::FoldersWithLeftSidecars(std::move(folders));
    }
    // User-interface thread, once the read is over: FindLeftSidecars's folders, sorted.
    const std::vector<std::wstring>& SidecarFolders() const { return sidecarFolders_; }

    // Worker thread, before the load's statement runs: reads the tasks in parts at once when
    // that gives the statement's rows in its order. True when they were read, and when the
    // read was interrupted (the run then failed); false leaves the read to the statement,
    // with nothing kept.
    bool ReadInParts(storage::Database& database);

    // User-interface thread, once the read is over: every task, in row order.
    std::vector<platform::com_ptr<CP2spTask>> TakeTasks() {
        std::vector<platform::com_ptr<CP2spTask>> tasks;
        if (parts_.size() == 1) {
            parts_.front()->Make();
            tasks = std::move(parts_.front()->Tasks());
        } else {
            std::size_t count = 0;
            for (const auto& part : parts_) {
                count += part->Tasks().size();
            }
            tasks.reserve(count);
            for (const auto& part : parts_) {
                for (auto& task : part->Tasks()) {
                    tasks.push_back(std::move(task));
                }
            }
        }
        parts_.clear();
        return tasks;
    }

  private:
    std::vector<std::unique_ptr<TaskPart>> parts_;
    std::vector<std::wstring> sidecarFolders_;
};

bool TaskRowReader::ReadInParts(storage::Database& database) {
    const wchar_t* const statement = LoadStatementText();
    if (statement == nullptr) {
        return false;
    }
    std::wstring whole;
    std::wstring table;
    std::wstring ranged;
    storage::StatementTemplate::Expand(database, statement, whole, nullptr);
    storage::StatementTemplate::Expand(database, L"$:TaskBase$", table, nullptr);
    storage::StatementTemplate::Expand(database, kTaskRangeQuery, ranged, nullptr);
    const std::vector<storage::RowIdRange> ranges = storage::PlanRowIdParts(
        database, {whole, ranged, L"BaseTask", table}, kMaxParts, kMinPartRows);
    if (ranges.empty()) {
        return false;
    }
    std::vector<std::unique_ptr<TaskPart>> parts;
    std::vector<storage::RecordSet*> into;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        parts.push_back(std::make_unique<TaskPart>());
        into.push_back(parts.back().get());
    }
    // Each part makes its last rows into tasks on its own thread.
    switch (storage::ReadInRowIdParts(database, ranged, ranges, into,
                                      [&parts](std::size_t i) { parts[i]->Make(); })) {
        case storage::PartsRead::kInterrupted:
            SetRunStatus(0);
            return true;
        case storage::PartsRead::kFailed:
            // Whatever stopped a part (a lock held elsewhere, a damaged page) is left to the
            // load's statement, which reports it as it always has.
            return false;
        case storage::PartsRead::kRead:
            break;
    }
    parts_ = std::move(parts);
    SetRunStatus(1);
    return true;
}

TaskLoad::TaskLoad(CTessary* manager, RowHandler rows)
    : manager_(manager),
      rows_(std::move(rows)),
      session_(manager->Session()),
      liveWhenAsked_(manager->TaskIds()) {}

std::unique_ptr<TaskLoad> TaskLoad::Create(CTessary* manager, RowHandler rows) noexcept {
    const bool ownLoad = !rows;
    std::unique_ptr<TaskLoad> load(new (std::nothrow) TaskLoad(manager, std::move(rows)));
    if (load == nullptr) {
        return nullptr;
    }
    std::unique_ptr<download::Command> read;
    if (ownLoad) {
        auto* reader = new (std::nothrow) TaskRowReader();
        read.reset(reader);
        load->reader_ = reader;
    } else {
        read.reset(new (std::nothrow) download::Command(kLoadTasksStatement));
    }
    if (read == nullptr) {
        return nullptr;
    }
    load->AddCommand(std::move(read));
    return load;
}

void TaskLoad::SetSink(IUnknown* sink, ULONG cookie) {
    sink_.reset();
    cookie_ = 0;
    if (sink == nullptr) {
        return;
    }
    platform::com_ptr<ILoadTaskEvent> typed;
    if (SUCCEEDED(sink->QueryInterface(IID_ILoadTaskEvent, typed.put_void())) && typed) {
        sink_ = std::move(typed);
    }
    cookie_ = cookie;
}

BOOL TaskLoad::BeforeRecordSet(RecordSetList::iterator& it) {
    if (reader_ != nullptr && *it == reader_) {
        storage::Database* const database = GetDatabase();
        readInTransaction_ = database != nullptr && database->InTransaction();
        if (database != nullptr && reader_->ReadInParts(*database)) {
            reader_->FindLeftSidecars();
            return FALSE;
        }
    }
    return TRUE;
}

int TaskLoad::AfterRecordSet(RecordSetList::iterator& it) {
    if (reader_ != nullptr && *it == reader_) {
        reader_->FindLeftSidecars();
    }
    return 0;
}

BOOL TaskLoad::DeliverRecordSet(storage::RecordSet* recordSet) {
    if (reader_ != nullptr && recordSet == reader_) {
        std::vector<platform::com_ptr<CP2spTask>> tasks = reader_->TakeTasks();
        // A row of a task being destroyed with its file is never a task: its destroy is
        // finished once the other tasks are placed (they may claim its files), unless the task
        // was live when the load was asked (its destroy is on its way in this session).
        std::vector<platform::com_ptr<CP2spTask>> destroying;
        const auto wasLive = [&](const platform::com_ptr<CP2spTask>& task) {
            const auto id = static_cast<std::uint64_t>(task->Managed()->GetTaskId());
            return std::binary_search(liveWhenAsked_.begin(), liveWhenAsked_.end(), id);
        };
        for (platform::com_ptr<CP2spTask>& task : tasks) {
            if (task->DestroyingStored()) {
                // Read inside an open transaction, the mark may be in it and not yet in the
                // file: its files stay until a load reads it stored.
                if (!wasLive(task) && !readInTransaction_) {
                    destroying.push_back(std::move(task));
                }
                task.reset();
            }
        }
        tasks.erase(
            std::remove_if(tasks.begin(), tasks.end(), [](const auto& task) { return !task; }),
            tasks.end());
        CP2spTask::DropFinishedSidecars(*manager_, tasks, &reader_->SidecarFolders());
        std::size_t placed = 0;
        for (platform::com_ptr<CP2spTask>& task : tasks) {
            // A handler may end the session: no row becomes a task of a closing or later one.
            if (!manager_->IsSessionOpen(session_)) {
                return TRUE;
            }
            PlaceLoadedTask(*manager_, task.get(), sink_.get(), cookie_, wasLive(task));
            task.reset();
            // The views' events of a step's tasks reach their handlers before the next step,
            // so a large load keeps a step's events waiting, not one for every task.
            if (++placed % kStepTasks == 0) {
                manager_->GetCategoryMgrObject()->Events().DeliverBetweenSteps();
            }
        }
        for (platform::com_ptr<CP2spTask>& task : destroying) {
            if (!manager_->IsSessionOpen(session_)) {
                return TRUE;
            }
            CP2spTask::FinishStoredDestroy(*manager_, *task.get());
        }
        return TRUE;
    }
    if (!manager_->IsSessionOpen(session_)) {
        return TRUE;
    }
    return rows_(*recordSet, sink_.get(), cookie_) ? TRUE : FALSE;
}

void TaskLoad::OnComplete(HRESULT hr) {
    if (sink_) {
        // A load its session's close ended answers a failure.
        sink_->Complete(manager_, manager_->IsSessionOpen(session_) ? hr : E_ABORT, cookie_);
    }
}

}  // namespace download
