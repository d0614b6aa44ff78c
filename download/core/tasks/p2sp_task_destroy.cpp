// Destroying a stored download task with its file, in an order a process ended at any point
// cannot break: the task's row takes the destroying status first (kDestroyingStatus, which
// keeps the status the task had, and with it the name, save path and whether the files at that
// name are the task's own to delete); only once that write is in the task file are the files
// deleted, and only once they are gone is the row deleted. A process ended before the mark is
// in leaves the task whole; one ended later leaves a marked row, which the next load never
// makes a task: it deletes the files as the live destroy does and then the row.
// A marked row's CompletionTime tells when the deletes were sent: the mark writes 0 (not sent
// yet; for a finished task, whose file nothing writes any more, the time of the mark), and
// once the engine writes the task's files no more the time they are sent (a FILETIME) is
// written, and stored, before they are. The next start deletes a file at the
// task's name only when it was last written by then: one written later (the same file
// downloaded again by other means) is not the task's and stays. A row marked by an earlier
// version keeps the task's completion stamp there (whole seconds since 1970, << 24), by when
// the task had last written its files.
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "download/core/engine/engine_api.h"
#include "download/core/taskdb/sqlite_api.h"
#include "download/core/taskdb/task_db_command.h"
#include "download/core/tasks/files_being_deleted.h"
#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/pending_move.h"
#include "download/core/tasks/task_commands.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tasks/text_utilities.h"
#include "storage/sqlite_text.h"
#include "storage/statement_objects.h"

namespace download {

namespace {

constexpr std::uint32_t kSavePathColumn = 14;
constexpr std::uint32_t kNameColumn = 15;
constexpr std::uint32_t kFileCreatedColumn = 22;
constexpr std::uint32_t kCompletionTimeColumn = 25;
// A marked row (never a task again) keeps its file's stamp where a task keeps a content id,
// and an unfinished task's the partial files its download made where a task keeps another.
constexpr std::uint32_t kFileStampColumn = 10;
constexpr std::uint32_t kMadePartialsColumn = 20;
constexpr int kSqliteRow = 100;

// 100 ns units from 1601 to 1970.
constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ULL;

std::uint64_t FileTimeNow() {
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// When a marked row's deletes were sent (a FILETIME), 0 when they were not: an earlier
// version's completion stamp is read as the end of its second.
std::uint64_t DeletesSentAt(std::int64_t stored) {
    if (stored <= 0) {
        return 0;
    }
    const auto value = static_cast<std::uint64_t>(stored);
    if (value >= kFileTimeOf1970) {
        return value;
    }
    return kFileTimeOf1970 + ((value >> 24) + 1) * 10000000ULL - 1;
}

// Deletes the row of a task whose files are gone, while its session is open (else the mark
// stays and the next start deletes it).
void DeleteMarkedRow(CTessary& manager, std::uint64_t session, std::int64_t taskId) {
    if (!manager.IsSessionOpen(session)) {
        return;
    }
    manager.DeletesUnderWay()->DropStored(taskId);
    std::unique_ptr<TaskDeleteCommand> remove;
    if (SUCCEEDED(MakeTaskDeleteCommand(taskId, remove))) {
        manager.Hub().Submit(std::move(remove));
    } else {
        manager.Database().NoteLostWrite(E_OUTOFMEMORY);
    }
}

}  // namespace

struct CP2spTask::DestroyPlan {
    CTessary* manager = nullptr;
    std::uint64_t session = 0;
    std::int64_t taskId = 0;
    bool markAnswered = false;
    bool marked = false;  // the mark is in the task file
    bool awaitingStop = false;
    bool awaitingStopPoll = false;
    // A step of a new name or URL queued before the destroy has not run yet.
    bool awaitingPending = false;
    bool moved = false;  // the time the deletes are sent was asked to be written
    // The whole file the engine finished unseen joined the files the download made.
    bool partialsTaken = false;
    bool timeAnswered = false;
    // Held until the mark is in: the engine task's release (with its partial file) and the
    // delete of the files at the task's name.
    std::unique_ptr<TaskEngineCommand> release;
    std::unique_ptr<TaskEngineCommand> fileDelete;
    // The partial file a stop's poll let go of, and the whole file the engine had finished
    // there (announced then: only that file, as it was, is deleted).
    std::wstring droppedPartial;
    FileDeleteHold droppedFinished;
    // The engine had finished it: no partial file at its name is the download's.
    bool droppedWasFinished = false;
    // The URL of the download, and what lay at its names when the destroy was asked: a
    // partial file put at the dropped one's name since stays.
    std::wstring droppedUrl;
    PartialsAtAsk droppedAsk;
    int deletesDue = 0;
    bool deleteFailed = false;
};

HRESULT CP2spTask::StartDestroyWithFile() {
    auto plan = std::make_shared<DestroyPlan>();
    plan->manager = manager_;
    plan->session = manager_->Session();
    plan->taskId = id_;
    // The files at the task's name are its own to delete when a live destroy deletes them:
    // a finished file it made, or the partial file and its sidecar of an unfinished task
    // (its engine task's, whether or not the task has heard of them), none that another task
    // claims.
    const bool ownFiles = MayDeleteItsFiles() && (fileCreated_ || status_ != TS_Succeeded);
    const auto stamp = static_cast<std::int64_t>(manager_->NextTimeStamp());
    std::unique_ptr<StoredWrite> mark(new (std::nothrow) StoredWrite([plan](bool stored) {
        plan->markAnswered = true;
        plan->marked = stored;
        AdvanceDestroy(plan);
    }));
    if (mark == nullptr) {
        return E_OUTOFMEMORY;
    }
    const auto status = static_cast<std::int32_t>(kDestroyingStatus + status_);
    // A finished file is written no more: the time of the mark already tells it from a file
    // put at its name later, should the session end before the deletes are sent.
    const auto markTime =
        status_ == TS_Succeeded ? static_cast<std::int64_t>(FileTimeNow()) : std::int64_t{0};
    // The folder in the spelling an import's is compared in, however the task was given it.
    const std::wstring markedFolder = OneFolderSpelling(savePath_);
    // The finished file the destroy is made for, as it is now: a later start deletes it only
    // while it is still that file, untouched.
    // No file there now: a stamp no file has, so that no file put there later is taken.
    std::vector<std::uint8_t> fileStamp;
    // An unfinished download's partial files, however its engine writes them until it stops: a
    // file put at their names later is not one of them.
    if (status_ != TS_Succeeded && ownFiles &&
        FAILED(AddTaskBlobUpdate(*mark, kMadePartialsColumn, id_,
                                 MadeFilesBytes(PartialFilesNow())))) {
        return E_FAIL;
    }
    if (status_ == TS_Succeeded && ownFiles) {
        FileStamp now;
        if (!StampOf(FullPath(), now) || !IsItsFinishedFile(now)) {
            now = FileStamp{};
            now.written = ~std::uint64_t{0};
            now.size = ~std::uint64_t{0};
        }
        fileStamp = StampBytes(now);
    }
    if ((!fileStamp.empty() &&
         FAILED(AddTaskBlobUpdate(*mark, kFileStampColumn, id_, fileStamp))) ||
        FAILED(AddTaskStatusUpdate(*mark, id_, status, stamp)) ||
        FAILED(AddTaskInt32Update(*mark, kFileCreatedColumn, id_, ownFiles ? 1 : 0)) ||
        FAILED(AddTaskInt64Update(*mark, kCompletionTimeColumn, id_, markTime)) ||
        FAILED(AddTaskTextUpdate(*mark, kSavePathColumn, id_, markedFolder.c_str())) ||
        FAILED(AddTaskTextUpdate(*mark, kNameColumn, id_, name_.c_str()))) {
        return E_FAIL;
    }
    if (const HRESULT hr = manager_->Hub().Submit(std::move(mark)); hr != S_OK) {
        return FAILED(hr) ? hr : E_FAIL;
    }
    ChangeFiles().destroyPlan = std::move(plan);
    return S_OK;
}

void CP2spTask::HoldForDestroy(std::unique_ptr<TaskEngineCommand> release,
                               std::unique_ptr<TaskEngineCommand> fileDelete) {
    Files().destroyPlan->release = std::move(release);
    Files().destroyPlan->fileDelete = std::move(fileDelete);
    if (Files().destroyPlan->fileDelete != nullptr) {
        // The delete runs on its texts alone; held by the task's own plan, it holds no task.
        Files().destroyPlan->fileDelete->task.reset();
        // A load of the marked row in this session (its deletes under way, not sent, or
        // failed) finishes the destroy on the same file.
        if (Files().destroyPlan->fileDelete->onlyHeldFile) {
            manager_->DeletesUnderWay()->HoldStored(id_, Files().destroyPlan->fileDelete->hold);
        }
    }
    Files().destroyPlan->awaitingStopPoll = Files().discardAfterStop;
    // A step of a new name or URL still queued writes the task's files when it runs (the start
    // over empties the partial file): the time the deletes are sent is taken after it. A
    // command of no engine task runs nothing; it only takes its turn on the engine queue.
    TaskEngineCommandPtr turn;
    if (!Files().pending.Empty() &&
        SUCCEEDED(MakeEngineValueCommand(TaskEngineOp::kPriority, kNoEngineTask, 0, 0, turn))) {
        const std::shared_ptr<DestroyPlan> plan = Files().destroyPlan;
        plan->awaitingPending = true;
        turn->completion = [plan](TaskEngineCommand&) {
            plan->awaitingPending = false;
            AdvanceDestroy(plan);
        };
        if (FAILED(manager_->Hub().Submit(std::move(turn)))) {
            plan->awaitingPending = false;
        }
    }
}

void CP2spTask::StopForDestroy() {
    const std::shared_ptr<DestroyPlan> plan = Files().destroyPlan;
    if (plan == nullptr || !HasEngineTask()) {
        StopInEngine();
        return;
    }
    // Until the stop has run the engine may still write the task's files: the time the
    // deletes are sent is taken after it.
    plan->awaitingStop = true;
    if (FAILED(StopInEngine([plan](TaskEngineCommand&) {
            plan->awaitingStop = false;
            AdvanceDestroy(plan);
        }))) {
        plan->awaitingStop = false;
    }
}

void CP2spTask::DroppedPartialIn(std::wstring path, bool finished, bool whole) {
    const std::shared_ptr<DestroyPlan> plan = Files().destroyPlan;
    if (whole && manager_ != nullptr) {
        plan->droppedFinished = FilesBeingDeleted::Announce(manager_->DeletesUnderWay(), path);
    }
    plan->droppedPartial = std::move(path);
    plan->droppedWasFinished = finished;
    plan->droppedUrl = EngineUrl();
    plan->droppedAsk = Files().discardAsk;
    plan->awaitingStopPoll = false;
    AdvanceDestroy(plan);
}

void CP2spTask::AdvanceDestroy(const std::shared_ptr<DestroyPlan>& plan) {
    if (plan->awaitingStop || plan->awaitingStopPoll || plan->awaitingPending) {
        return;
    }
    // The engine has just stopped: a whole file it finished unseen, announced by the stop's
    // poll, is one the download made (the next start deletes it too, as it was then). Partial
    // files it made since the destroy began go with its release, under the name it gave them.
    TaskEngineCommand* fileDelete = plan->fileDelete.get();
    if (!plan->partialsTaken && plan->droppedFinished != nullptr && fileDelete != nullptr &&
        fileDelete->ownPartials) {
        plan->partialsTaken = true;
        if (!IsOneOfMadeFiles(*fileDelete->ownPartials, *plan->droppedFinished)) {
            fileDelete->ownPartials->push_back(*plan->droppedFinished);
        }
    }
    if (!plan->markAnswered || plan->moved) {
        return;
    }
    plan->moved = true;
    CTessary& manager = *plan->manager;
    if (!plan->marked || !manager.IsSessionOpen(plan->session)) {
        SendDestroyDeletes(plan, false);
        return;
    }
    // The engine writes the task's files no more (its stop and the stop's poll are in): the
    // time the deletes are sent goes into the row first, so that the next start tells the
    // task's files from later ones.
    const auto sent = static_cast<std::int64_t>(FileTimeNow());
    std::unique_ptr<StoredWrite> time(
        new (std::nothrow) StoredWrite([plan](bool stored) { SendDestroyDeletes(plan, stored); }));
    if (time == nullptr ||
        (plan->partialsTaken &&
         FAILED(AddTaskBlobUpdate(*time, kMadePartialsColumn, plan->taskId,
                                  MadeFilesBytes(*plan->fileDelete->ownPartials)))) ||
        FAILED(AddTaskInt64Update(*time, kCompletionTimeColumn, plan->taskId, sent)) ||
        manager.Hub().Submit(std::move(time)) != S_OK) {
        SendDestroyDeletes(plan, false);
    }
}

void CP2spTask::SendDestroyDeletes(const std::shared_ptr<DestroyPlan>& plan, bool timeStored) {
    if (plan->timeAnswered) {
        return;
    }
    plan->timeAnswered = true;
    CTessary& manager = *plan->manager;
    const bool open = manager.IsSessionOpen(plan->session);
    if (!timeStored || !open) {
        // The mark or the time is not in the file (refused, kept back to be written later, or
        // held by a transaction): nothing is deleted, and the engine task goes without its
        // file. A mark that reaches the file later has the next start finish the destroy.
        if (open && plan->release != nullptr) {
            plan->release->value = 0;
            manager.Hub().Submit(std::move(plan->release));
        }
        plan->fileDelete.reset();
        return;
    }
    if (!plan->droppedPartial.empty() &&
        DiscardTempFilesAsked(plan->droppedPartial, plan->droppedUrl, &plan->droppedAsk,
                              plan->droppedWasFinished) != 0) {
        plan->deleteFailed = true;
    }
    if (plan->droppedFinished != nullptr &&
        DeleteFileWhenIt(plan->droppedPartial,
                         [&finished = *plan->droppedFinished](const FileStamp& there) {
                             return IsStampedFile(finished, there);
                         }) == TakenFile::kFailed) {
        plan->deleteFailed = true;
    }
    plan->droppedFinished.reset();
    for (auto* held : {&plan->release, &plan->fileDelete}) {
        if (*held == nullptr) {
            continue;
        }
        // The release's own answer tells whether the engine task was still there, not
        // whether its file went: only the file delete's counts.
        const bool counts = held == &plan->fileDelete;
        (*held)->completion = [plan, counts](TaskEngineCommand& done) {
            if (counts && !done.succeeded) {
                plan->deleteFailed = true;
            }
            if (--plan->deletesDue == 0 && !plan->deleteFailed) {
                DeleteMarkedRow(*plan->manager, plan->session, plan->taskId);
            }
        };
        ++plan->deletesDue;
        if (FAILED(manager.Hub().Submit(std::move(*held)))) {
            // Not queued: no answer comes, and the row keeps its mark.
            --plan->deletesDue;
            plan->deleteFailed = true;
        }
    }
    if (plan->deletesDue == 0 && !plan->deleteFailed) {
        DeleteMarkedRow(manager, plan->session, plan->taskId);
    }
}

namespace {

// Runs `each` over the task table's rows `select` (with ?1 and ?2 bound) reads; nothing when
// the table cannot be read (no task table yet).
void ForEachStoredRow(storage::Database& database, const wchar_t* select, std::int64_t first,
                      std::int64_t second, const std::function<void(sqlite3_stmt*)>& each) {
    std::wstring sql;
    storage::StatementTemplate::Expand(database, select, sql, nullptr);
    SqliteApi& api = SqliteApi::Instance();
    const std::u16string text = storage::ToUtf16(sql);
    sqlite3_stmt* statement = nullptr;
    if (database.Handle() == nullptr ||
        api.prepare16_v2(database.Handle(), text.c_str(), -1, &statement, nullptr) != 0) {
        if (statement != nullptr) {
            api.finalize(statement);
        }
        return;
    }
    api.bind_int64(statement, 1, first);
    api.bind_int64(statement, 2, second);
    while (api.step(statement) == kSqliteRow) {
        each(statement);
    }
    api.finalize(statement);
}

PendingMove PendingMoveOf(sqlite3_stmt* statement, int column) {
    SqliteApi& api = SqliteApi::Instance();
    const auto* bytes = static_cast<const std::uint8_t*>(api.column_blob(statement, column));
    const auto length = static_cast<std::size_t>(api.column_bytes(statement, column));
    return PendingMove::Decode(bytes != nullptr ? std::vector<std::uint8_t>(bytes, bytes + length)
                                                : std::vector<std::uint8_t>{});
}

}  // namespace

void CP2spTask::ClaimStoredTasks(CTessary& manager) {
    SqliteApi& api = SqliteApi::Instance();
    std::map<std::int64_t, std::vector<std::wstring>> claims;
    // Every unfinished row: its files are its own until it is loaded (and then it claims them
    // itself), whatever a task made before the load asks.
    ForEachStoredRow(
        manager.Database(),
        L"SELECT TaskId, SavePath, Name, ResourceQueryCid, FileCreated FROM $:TaskBase$ WHERE "
        L"Status<?1 AND Status<>?2",
        kDestroyingStatus, TS_Succeeded, [&](sqlite3_stmt* statement) {
            const std::wstring folder = storage::FromUtf16(api.column_text16(statement, 1));
            std::vector<std::wstring> paths;
            const auto add = [&](const std::wstring& name) {
                if (const std::wstring path = JoinPath(folder, name); !path.empty()) {
                    paths.push_back(OneFolderSpelling(path));
                }
            };
            // The name once the task has made its files there (as a loaded task claims it).
            if (api.column_int64(statement, 4) != 0) {
                add(storage::FromUtf16(api.column_text16(statement, 2)));
            }
            const PendingMove pending = PendingMoveOf(statement, 3);
            for (const PendingPlace& place : pending.Places()) {
                add(place.name);
            }
            claims[api.column_int64(statement, 0)] = std::move(paths);
        });
    manager.ClaimForStoredTasks(std::move(claims));
}

void CP2spTask::AnnounceStoredDestroys(CTessary& manager) {
    const std::shared_ptr<FilesBeingDeleted>& underWay = manager.DeletesUnderWay();
    underWay->ForgetStored();
    SqliteApi& api = SqliteApi::Instance();
    ForEachStoredRow(
        manager.Database(),
        L"SELECT TaskId, SavePath, Name, CompletionTime, ResourceQueryCid, Status, Gcid FROM "
        L"$:TaskBase$ WHERE Status>=?1 AND Status<=?2 AND FileCreated=1",
        kDestroyingStatus, kDestroyingStatus + TS_Failed, [&](sqlite3_stmt* statement) {
            const std::int64_t taskId = api.column_int64(statement, 0);
            const std::wstring folder = storage::FromUtf16(api.column_text16(statement, 1));
            const std::wstring name = storage::FromUtf16(api.column_text16(statement, 2));
            wchar_t path[MAX_PATH] = {};
            if (!IsPlainFileName(name) ||
                PathCombineW(path, folder.c_str(), name.c_str()) == nullptr) {
                return;
            }
            if (api.column_int64(statement, 5) != kDestroyingStatus + TS_Succeeded) {
                // An unfinished task's destroy deletes its partial file and record, at its name
                // and wherever a new name still pending left them: the partial files its
                // download made, when its mark kept them.
                std::vector<FileStamp> made;
                const bool known = MadeFilesFromBytes(
                    api.column_blob(statement, 6),
                    static_cast<std::size_t>(api.column_bytes(statement, 6)), made);
                FilesBeingDeleted::AnnounceStoredTemps(
                    underWay, taskId,
                    TempFilesToDelete(folder, name, PendingMoveOf(statement, 4).Places(),
                                      known ? &made : nullptr));
            } else {
                FileStamp kept;
                const void* bytes = api.column_blob(statement, 4);
                const bool stamped = StampFromBytes(
                    bytes, static_cast<std::size_t>(api.column_bytes(statement, 4)), kept);
                FilesBeingDeleted::AnnounceStored(underWay, taskId, path,
                                                  DeletesSentAt(api.column_int64(statement, 3)),
                                                  stamped ? &kept : nullptr);
            }
        });
}

void CP2spTask::FinishStoredDestroy(CTessary& manager, CP2spTask& task) {
    const std::uint64_t session = manager.Session();
    const std::int64_t taskId = task.id_;
    // The files are those its destroy marked as its own, deleted as that destroy deletes
    // them (the same command, resolved the same way), unless another task claims them now.
    task.AttachManager(&manager);
    const bool ownFiles = task.fileCreated_ && task.OwnsItsFile();
    std::unique_ptr<TaskEngineCommand> fileDelete = ownFiles ? task.FileDeleteCommand() : nullptr;
    task.AttachManager(nullptr);
    const std::shared_ptr<FilesBeingDeleted>& underWay = manager.DeletesUnderWay();
    if (!ownFiles) {
        DeleteMarkedRow(manager, session, taskId);
        return;
    }
    if (fileDelete == nullptr) {
        return;  // not built: the row keeps its mark
    }
    // The finished file is the one the session's start found at the name, or the one this
    // session's destroy of the row was made for: not one put there later. Neither (none was
    // there, or that destroy has deleted it already): no finished file is deleted.
    bool matched = false;
    if (fileDelete->onlyHeldFile) {
        FileDeleteHold found;
        underWay->StoredHold(taskId, found, &matched);
        fileDelete->hold = std::move(found);
    }
    // Once the deletes were sent, a file written later at the name is not the task's; a file
    // that still matches the stamp the mark kept is the task's whatever its time says.
    fileDelete->writtenNotAfter = matched ? 0 : DeletesSentAt(task.completionTime_);
    // An unfinished download's partial files are those its destroy found (its row keeps them),
    // not whatever lies at their names now.
    if (task.status_ != TS_Succeeded) {
        fileDelete->ownPartials = task.Files().storedPartials;
    }
    fileDelete->completion = [manager = &manager, session, taskId](TaskEngineCommand& done) {
        if (done.succeeded) {
            DeleteMarkedRow(*manager, session, taskId);
        }
    };
    manager.SubmitOnceEngineStarts(std::move(fileDelete));
}

}  // namespace download
