// Letting a download task's engine task go, and having the engine delete the task's file. A
// finished download's engine task is let go only once the finished status is in the task file:
// until then the engine keeps what tells the file complete, so a run cut short before the
// status is stored finds the download complete instead of fetching it again. The release waits
// on the engine queue behind the status write, so a clean close lets it go too; a run that
// ended after the status was stored and before the engine task was let go (a kill, a write the
// transaction held) leaves that record beside the file: the next load deletes it.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "download/core/engine/engine_api.h"
#include "download/core/engine/engine_task_handle_table.h"
#include "download/core/taskdb/task_db_command.h"
#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/task_commands.h"
#include "download/core/tasks/tessary.h"
#include "utility/download_files.h"

namespace download {

namespace {

// The names (without the suffix) of the engine's sidecars in `folder` (ending in a separator)
// that lie beside no partial file: a sidecar beside one tells a download under way, never a
// completion.
std::vector<std::wstring> LeftSidecarNames(const std::wstring& folder) {
    const std::wstring kSuffix(zu::download_files::kSidecarSuffix);
    const std::size_t kSuffixLength = kSuffix.size();
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW((folder + L"*" + kSuffix).c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::wstring entry = found.cFileName;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            entry.size() > kSuffixLength) {
            names.push_back(entry.substr(0, entry.size() - kSuffixLength));
        }
    } while (FindNextFileW(find, &found));
    FindClose(find);
    std::erase_if(names, [&](const std::wstring& name) {
        return GetFileAttributesW(zu::download_files::PartialPath(folder + name).c_str()) !=
               INVALID_FILE_ATTRIBUTES;
    });
    return names;
}

// `folder` ending in a separator; empty for none.
std::wstring WithSeparator(std::wstring folder) {
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') {
        folder += L'\\';
    }
    return folder;
}

// A file a task stored finished holds, and the URL it came from as the engine was given it.
struct FinishedFile {
    std::wstring folder;
    std::wstring name;
    std::wstring url;
    std::wstring referenceUrl;
};

// Has the engine take in, on the engine queue's worker, a completion that a run ended before
// letting its engine task go left told beside a finished task's file: the sidecar of the
// task's URL that names the file, wherever in the task's folder it lies (beside the name the
// file was downloaded under, which a move to a free name at the end may have left behind).
// Whether a sidecar tells this task's completion is the engine's own rule: a continued engine
// task of the task's URL under the sidecar's name is complete at once then, under the task's
// name, and deleting it removes the sidecar; any other is deleted untouched. A sidecar beside
// a partial file tells a download under way, never a completion: only the others are put to
// the engine. Each folder is listed once.
class FinishedSidecarDrop final : public EngineCommand {
  public:
    explicit FinishedSidecarDrop(std::vector<FinishedFile> files) : files_(std::move(files)) {}

    HRESULT OnProcessed(HRESULT /*hr*/) override { return S_OK; }

    BOOL Execute() override {
        EngineApi::Instance().Load();
        if (!IsEngineLoaded()) {
            return TRUE;
        }
        std::sort(files_.begin(), files_.end(),
                  [](const FinishedFile& a, const FinishedFile& b) { return a.folder < b.folder; });
        for (auto first = files_.begin(); first != files_.end();) {
            const auto last = std::find_if(first, files_.end(), [&](const FinishedFile& file) {
                return file.folder != first->folder;
            });
            DropIn(first, last);
            first = last;
        }
        return TRUE;
    }

  private:
    using Files = std::vector<FinishedFile>::const_iterator;

    static void DropIn(Files first, Files last) {
        const std::wstring folder = WithSeparator(first->folder);
        if (folder.empty()) {
            return;
        }
        for (const std::wstring& name : LeftSidecarNames(folder)) {
            for (Files file = first; file != last; ++file) {
                if (TellsCompletion(*file, name)) {
                    break;
                }
            }
        }
    }

    // Whether the sidecar at `name` told the completion of `file`, which the engine took in
    // (and so removed it).
    static bool TellsCompletion(const FinishedFile& file, const std::wstring& name) {
        std::int32_t id = kNoEngineTask;
        if (EngineCreateContinuedTask(file.url.c_str(), file.referenceUrl.c_str(),
                                      file.folder.c_str(), name.c_str(), &id) != 0 ||
            id == kNoEngineTask) {
            return false;
        }
        strathmere::TaskInfo info{};
        const bool complete = EngineQueryTaskInfo(id, &info) == 0 &&
                              info.state == strathmere::kStateSucceeded &&
                              EngineFileName(info) == file.name;
        EngineDeleteTask(id);
        return complete;
    }

    std::vector<FinishedFile> files_;
};

}  // namespace

void CP2spTask::NoteFinishedFolder(std::vector<std::wstring>& folders) const {
    if (status_ == TS_Succeeded && !savePath_.empty() &&
        (folders.empty() || folders.back() != savePath_.str())) {
        folders.push_back(savePath_.str());
    }
}

std::vector<std::wstring> CP2spTask::FoldersWithLeftSidecars(std::vector<std::wstring> folders) {
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    std::erase_if(folders, [](const std::wstring& folder) {
        const std::wstring listed = WithSeparator(folder);
        return listed.empty() || LeftSidecarNames(listed).empty();
    });
    return folders;
}

void CP2spTask::DropFinishedSidecars(CTessary& manager,
                                     const std::vector<platform::com_ptr<CP2spTask>>& tasks,
                                     const std::vector<std::wstring>* onlyIn) {
    if (onlyIn != nullptr && onlyIn->empty()) {
        return;
    }
    std::vector<FinishedFile> files;
    for (const auto& task : tasks) {
        if (task && task->status_ == TS_Succeeded && IsPlainFileName(task->name_) &&
            (onlyIn == nullptr ||
             std::binary_search(onlyIn->begin(), onlyIn->end(), task->savePath_.str()))) {
            const std::wstring url = task->EngineUrl();
            if (!url.empty()) {
                files.push_back({task->savePath_.str(), task->name_, url, task->referenceUrl_});
            }
        }
    }
    if (files.empty()) {
        return;
    }
    std::unique_ptr<FinishedSidecarDrop> drop(new (std::nothrow)
                                                  FinishedSidecarDrop(std::move(files)));
    if (drop != nullptr) {
        manager.SubmitOnceEngineStarts(std::move(drop));
    }
}

void CP2spTask::ReleaseEngineTask(bool discard) {
    if (TaskEngineCommandPtr command = TakeEngineRelease(discard ? 1 : 0);
        command != nullptr && manager_ != nullptr) {
        manager_->Hub().Submit(std::move(command));
    }
}

TaskEngineCommandPtr CP2spTask::TakeEngineRelease(std::uint32_t value) {
    ReleaseFinishedEngineTask();
    if (engineTaskId_ == kNoEngineTask) {
        return nullptr;
    }
    TaskEngineCommandPtr command;
    if (manager_ != nullptr && HasEngineTask() &&
        SUCCEEDED(
            MakeEngineValueCommand(TaskEngineOp::kReleaseTask, engineTaskId_, value, 0, command))) {
        command->text = savePath_;
        // What it discards is what lies at the task's names now, or what the engine makes
        // there since: a file put in their place before the engine task is gone stays.
        if (value != 0) {
            command->askedPartials = PartialsNow();
            command->text3 = EngineUrl();
        }
    }
    engineTaskId_ = kNoEngineTask;
    return command;
}

void CP2spTask::ReleaseEngineTaskOnceStored() {
    if (engineTaskId_ == kNoEngineTask) {
        return;
    }
    ReleaseFinishedEngineTask();
    finishedEngineTask_ = engineTaskId_;
    engineTaskId_ = kNoEngineTask;
    const std::int32_t handle = finishedEngineTask_;
    const auto stored = std::make_shared<std::atomic<bool>>(false);
    // A destroyed task lets its engine task go either way. A stored status's release is
    // already queued behind the write (below).
    WriteSucceededThen(
        [handle](CP2spTask& task, bool written) {
            if (task.finishedEngineTask_ != handle) {
                return;
            }
            if (written) {
                task.finishedEngineTask_ = kNoEngineTask;
            } else if (task.destroyed_) {
                task.ReleaseFinishedEngineTask();
            }
        },
        stored);
    // The release goes on the engine queue at once, behind the status write, and runs only once
    // that write reached the file: no answer of the write has to come back to the owner thread
    // first, so a clean close, which runs what the queues hold before the engine stops, lets
    // the engine task go and its record beside the file with it.
    TaskEngineCommandPtr command;
    if (manager_ != nullptr &&
        EngineTaskHandleTable::Instance().Contains(static_cast<std::uint32_t>(handle)) &&
        SUCCEEDED(MakeEngineValueCommand(TaskEngineOp::kReleaseTask, handle, 0, 0, command))) {
        command->text = savePath_;
        command->onlyWhenStored = stored;
        manager_->Hub().Submit(std::move(command));
    }
}

void CP2spTask::DropSidecarOnceStored() {
    WriteSucceededThen([](CP2spTask& task, bool stored) {
        if (stored && !task.Ended() && task.status_ == TS_Succeeded &&
            task.engineTaskId_ == kNoEngineTask) {
            DropFinishedSidecars(*task.manager_, {platform::com_ptr<CP2spTask>(&task)});
        }
    });
}

void CP2spTask::WriteSucceededThen(std::function<void(CP2spTask&, bool)> then,
                                   std::shared_ptr<std::atomic<bool>> stored) {
    if (manager_ == nullptr) {
        return;
    }
    // The status is written once more in a write of its own that tells whether it reached the
    // file.
    const platform::com_ptr<CP2spTask> held(this);
    std::unique_ptr<StoredWrite> write(new (std::nothrow) StoredWrite(
        [held, then = std::move(then)](bool written) { then(*held.get(), written); },
        std::move(stored)));
    if (write == nullptr ||
        FAILED(AddTaskStatusUpdate(*write, id_, static_cast<std::int32_t>(TS_Succeeded),
                                   statusChangeTime_))) {
        manager_->Database().NoteLostWrite(E_FAIL);
        return;
    }
    manager_->Hub().Submit(std::move(write));
}

void CP2spTask::ReleaseFinishedEngineTask() {
    if (finishedEngineTask_ == kNoEngineTask) {
        return;
    }
    const std::int32_t handle = finishedEngineTask_;
    finishedEngineTask_ = kNoEngineTask;
    TaskEngineCommandPtr command;
    if (manager_ != nullptr &&
        EngineTaskHandleTable::Instance().Contains(static_cast<std::uint32_t>(handle)) &&
        SUCCEEDED(MakeEngineValueCommand(TaskEngineOp::kReleaseTask, handle, 0, 0, command))) {
        command->text = savePath_;
        manager_->Hub().Submit(std::move(command));
    }
}

std::vector<FileStamp> CP2spTask::PartialFilesNow(bool anyLength) const {
    std::vector<FileStamp> made;
    // With no engine task writing it and no new name's step pending (whose start over begins
    // the download anew), the partial file holds exactly what the task has of the download: a
    // file of another size at its name is not it. One an engine task still writes holds at
    // least that.
    // A start takes what lies there now from what the task holds on (the engine may have
    // written more than the task stored before a process ended), or whatever lies there when
    // it starts over (which empties it); never a file put there since.
    // An engine task may have begun the download anew from its first byte (an answer that
    // ignored the range), and a start over or a new name's step empties the file: the file is
    // then below what the task was told.
    const platform::object_lock filesHeld(DownloadFilesLock());
    const bool live = HasEngineTask() || stopPolling_;
    const bool moves = PendingMovesFiles();
    const bool exact = !anyLength && !live && !moves;
    const std::uint64_t atLeast = live || startOver_ || moves ? 0 : validReceived_;
    const std::uint64_t atMost = exact                              ? validReceived_
                                 : resourceSize_ != 0 && !anyLength ? resourceSize_
                                                                    : ~std::uint64_t{0};
    // The file the task's stopped engine task left is the download's partial file, whatever
    // its size, and no other is.
    const bool left = Files().leftPartial && !HasEngineTask() && !stopPolling_;
    const std::uint64_t from = left ? 0 : atLeast;
    const std::uint64_t to = left ? ~std::uint64_t{0} : atMost;
    // The URLs a record of the download may name: its own and each pending place's (none when
    // one of them is not known: then no record tells the file).
    const std::vector<PendingPlace> places = OwnPendingPlaces();
    const std::wstring url = EngineUrl();
    const std::vector<std::wstring> urls =
        url.empty() ? std::vector<std::wstring>{} : RecordUrls(url, places);
    AddPartialFilesAt(savePath_, name_, places, from, to, made, urls);
    // The name the engine last told, when the task has taken another since.
    if (!Files().engineName.empty() && Files().engineName != name_ &&
        IsPlainFileName(Files().engineName)) {
        AddPartialFilesAt(savePath_, Files().engineName, {}, from, to, made, urls);
    }
    if (left) {
        std::erase_if(made, [this](const FileStamp& found) {
            return !IsSameMadeFile(*Files().leftPartial, found);
        });
        // Gone from its names since (deleted or moved away by anyone), it is the download's all
        // the same: a record naming it is the download's.
        if (made.empty()) {
            made.push_back(*Files().leftPartial);
        }
    }
    return made;
}

PartialsAtAsk CP2spTask::PartialsNow(bool anyLength) const {
    const platform::object_lock filesHeld(DownloadFilesLock());
    PartialsAtAsk ask;
    ask.own = PartialFilesNow(anyLength);
    AddPartialNamesLyingAt(savePath_, name_, OwnPendingPlaces(), ask.lying);
    if (!Files().engineName.empty() && Files().engineName != name_ &&
        IsPlainFileName(Files().engineName)) {
        AddPartialNamesLyingAt(savePath_, Files().engineName, {}, ask.lying);
    }
    return ask;
}

bool CP2spTask::IsItsFinishedFile(const FileStamp& found) const {
    // A folder that took the name is no download: the delete made for it fails, and the mark
    // stays until the name is free.
    if ((found.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || completionTime_ <= 0) {
        return true;
    }
    return found.size == resourceSize_;
}

void CP2spTask::AskEngineToDeleteFile() {
    if (TaskEngineCommandPtr command = FileDeleteCommand(); command != nullptr) {
        manager_->Hub().Submit(std::move(command));
    }
}

TaskEngineCommandPtr CP2spTask::FileDeleteCommand() {
    // A file at the task's name that another task claims (a rename put the task on it) is
    // that task's: it stays.
    if (manager_ == nullptr || !MayDeleteItsFiles()) {
        return nullptr;
    }
    TaskEngineCommandPtr command;
    const platform::com_ptr<IUnknown> self(static_cast<ITask*>(this));
    if (FAILED(MakeEngineTaskCommand(TaskEngineOp::kDeleteFile, self.get(), status_,
                                     static_cast<std::uint32_t>(downloadingPeriod_), command))) {
        return nullptr;
    }
    command->text = savePath_;
    command->text2 = name_;
    command->text3 = url_;
    command->text4 = referenceUrl_;
    if (status_ == TS_Succeeded) {
        // The file there now is the one deleted, when it is the task's own, and until it is,
        // an import of it is kept out, however it names the file.
        command->hold = FilesBeingDeleted::Announce(manager_->DeletesUnderWay(), FullPath());
        if (command->hold != nullptr && !IsItsFinishedFile(*command->hold)) {
            command->hold.reset();
        }
        command->onlyHeldFile = true;
    } else {
        // The partial file and its record go, from the task's name and from wherever a new
        // name still pending left them: until they do, an import of either is kept out.
        command->pendingPlaces = OwnPendingPlaces();
        command->ownPartials = PartialFilesNow();
        for (const std::wstring& file :
             TempFilesToDelete(savePath_, name_, command->pendingPlaces, nullptr)) {
            if (FileDeleteHold held =
                    FilesBeingDeleted::Announce(manager_->DeletesUnderWay(), file)) {
                command->tempHolds.push_back(std::move(held));
            }
        }
    }
    command->size = resourceSize_;
    command->size2 = validReceived_;
    if (cid_) {
        command->cid = *cid_;
    }
    return command;
}

}  // namespace download
