// Polling a download task and applying what the engine answers: its progress, sizes, name and
// final status, and the counters and status writes that follow from them.
#include <algorithm>
#include <cstring>

#include "download/core/engine/engine_api.h"
#include "download/core/engine/engine_task_handle_table.h"
#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/p2sp_task_writes.h"
#include "download/core/tasks/task_commands.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tasks/text_utilities.h"
#include "platform/win32.h"
#include "utility/download_files.h"
#include "utility/filesystem.h"

namespace download {

namespace {

constexpr std::uint32_t kFileCreatedColumn = 22;
constexpr std::uint32_t kResourceSizeColumn = 23;
constexpr std::uint32_t kCompletionTimeColumn = 25;
constexpr std::uint32_t kFailureCodeColumn = 28;

ULONG MapEngineState(std::int32_t state) {
    switch (state) {
        case 0:
        case 1:
        case 2:
            return TS_Started;
        case 10:
            return TS_Stopped;
        case 11:
            return TS_Succeeded;
        case 12:
            return TS_Failed;
        default:
            return TS_Unknown;
    }
}

// The engine's file name in a poll's answer, bounded by its field.
std::wstring EngineNameOf(const strathmere::TaskInfo& info) {
    const std::uint32_t length = std::min<std::uint32_t>(info.file_name_length, 1024);
    std::wstring name;
    if (length != 0) {
        const int room =
            MultiByteToWideChar(CP_ACP, 0, info.file_name, static_cast<int>(length), nullptr, 0);
        if (room > 0) {
            name.resize(static_cast<std::size_t>(room));
            MultiByteToWideChar(CP_ACP, 0, info.file_name, static_cast<int>(length), name.data(),
                                room);
        }
    }
    return name;
}

}  // namespace

void CP2spTask::WriteCounters() {
    countersDirty_ = false;
    WriteWith([&](TaskDbBatch& b) {
        return AddTaskCountersUpdate(b, id_, static_cast<std::int64_t>(received_),
                                     static_cast<std::int64_t>(sent_),
                                     static_cast<std::int64_t>(validReceived_),
                                     static_cast<std::int64_t>(DownloadSeconds()));
    });
}

void CP2spTask::SetFileCreated(bool created) {
    if (created == fileCreated_) {
        return;
    }
    fileCreated_ = created;
    WriteWith([&](TaskDbBatch& b) {
        return AddTaskInt32Update(b, kFileCreatedColumn, id_, created ? 1 : 0);
    });
}

void CP2spTask::SetResourceSize(std::uint64_t size) {
    if (size == 0 || size == resourceSize_) {
        return;
    }
    resourceSize_ = size;
    WriteWith([&](TaskDbBatch& b) {
        return AddTaskInt64Update(b, kResourceSizeColumn, id_, static_cast<std::int64_t>(size));
    });
}

void CP2spTask::SetSucceeded() {
    if (manager_ != nullptr) {
        completionTime_ = static_cast<std::int64_t>(manager_->NextTimeStamp());
        WriteWith([&](TaskDbBatch& b) {
            return AddTaskInt64Update(b, kCompletionTimeColumn, id_, completionTime_);
        });
        Notify(kChangeCompletionTime);
    }
    const bool changed = validReceived_ != resourceSize_ || received_ != resourceSize_;
    validReceived_ = resourceSize_;
    received_ = resourceSize_;
    if (detail_) {
        detail_->SetTotalReceiveValidSize(resourceSize_, true);
        detail_->SetResourceSize(resourceSize_);
        detail_->SetFlag(CP2spTaskStatusDetail::kOriginUsed, originUsed_);
        detail_->SetFlag(CP2spTaskStatusDetail::kOriginSupportsRange, originSupportsRange_);
    }
    // A success ends what an earlier failure recorded.
    SetFailed(0);
    SetTaskStatus(TS_Succeeded);
    if (changed) {
        WriteCounters();
    }
}

void CP2spTask::SetFailed(ULONG code) {
    if (code != failureCode_) {
        failureCode_ = code;
        WriteWith([&](TaskDbBatch& b) {
            return AddTaskInt32Update(b, kFailureCodeColumn, id_, static_cast<std::int32_t>(code));
        });
    }
}

std::uint64_t CP2spTask::DownloadSeconds() const {
    std::uint64_t seconds = downloadingPeriod_;
    if (periodRunning_) {
        seconds += (GetTickCount() - periodStart_) / 1000;
    }
    return seconds;
}

void CP2spTask::Poll(bool save) {
    if (manager_ == nullptr || !HasEngineTask()) {
        return;
    }
    TaskEngineCommandPtr command;
    const platform::com_ptr<IUnknown> self(static_cast<ITask*>(this));
    if (FAILED(MakeEngineTaskCommand(TaskEngineOp::kPoll, self.get(), save ? 1 : 0, 0, command))) {
        return;
    }
    command->engineTaskId = engineTaskId_;
    std::wstring url = url_;
    std::wstring decoded;
    if (IsGaldrenPrivateUrl(url.c_str()) && DecodeGaldrenPrivateUrl(url.c_str(), decoded)) {
        url = decoded;
    }
    command->text = url;
    const platform::com_ptr<CP2spTask> held(this);
    command->completion = [held](TaskEngineCommand& done) { held->OnPolled(done, false); };
    manager_->Hub().Submit(std::move(command));
}

void CP2spTask::OnPolled(TaskEngineCommand& command, bool afterStop) {
    if (afterStop) {
        stopPolling_ = false;
    }
    if (destroyed_) {
        if (afterStop && Files().discardAfterStop) {
            ChangeFiles().discardAfterStop = false;
            DiscardDroppedPartial(command);
        }
        return;
    }
    // A task of an ended session takes no more answers: its row keeps what was last told.
    if (manager_ == nullptr) {
        return;
    }
    // An answer about an engine task that is no longer the task's own (a restart made a new
    // one, or an earlier answer let it go) changes nothing.
    if (command.engineTaskId != engineTaskId_) {
        if (afterStop) {
            StartAfterStop();
        }
        return;
    }
    if (command.queryTick == 0) {
        if (afterStop && status_ == TS_StopPending) {
            SetTaskStatus(TS_Stopped);
        }
        if (afterStop) {
            StartAfterStop();
        }
        return;
    }
    if (afterStop) {
        KeepLeftPartial(command);
    }
    // The poll's events wait until the task holds all of its answer: the hub's answers come in
    // holding the manager's events.
    ApplyPoll(command);
    if (afterStop) {
        StartAfterStop();
    }
}

void CP2spTask::KeepLeftPartial(const TaskEngineCommand& command) {
    const strathmere::TaskInfo& info = command.info;
    if (files_) {
        files_->leftPartial.reset();
    }
    const std::wstring name = EngineNameOf(info);
    if (info.file_created == 0 || name.empty() || !IsPlainFileName(name)) {
        return;
    }
    // The file the engine's record names: one put at the name before this look is not it.
    const std::wstring target = JoinPath(savePath_, name);
    const std::vector<std::wstring> files = EngineTempFilesOf(target);
    if (FileStamp left; !files.empty() && StampOf(files.front(), left) &&
                        (left.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                        RecordedPartial(target, left) != RecordedFile::kNotIt) {
        ChangeFiles().leftPartial = left;
    }
}

void CP2spTask::DiscardDroppedPartial(const TaskEngineCommand& command) {
    const strathmere::TaskInfo& info = command.info;
    // Only a poll that let go of the engine task (a later release found none) tells of a
    // file the engine touches no more.
    std::wstring dropped;
    if (command.queryTick != 0 && info.state > 2 && info.file_created != 0) {
        const std::wstring name = EngineNameOf(info);
        wchar_t path[MAX_PATH] = {};
        if (!name.empty() && IsPlainFileName(name) &&
            PathCombineW(path, savePath_.c_str(), name.c_str()) != nullptr) {
            dropped = path;
        }
    }
    // The engine finished the download before the task heard: its whole file is the one
    // destroyed (one of another size at the name is not it: a user's, put in its place).
    const bool finished = !dropped.empty() && info.state == kEngineFinished;
    const bool whole = finished && IsFileOfSize(dropped, info.file_size);
    // A task destroyed with its file while stored deletes it once its row is marked.
    if (Files().destroyPlan != nullptr) {
        DroppedPartialIn(std::move(dropped), finished, whole);
        return;
    }
    if (!dropped.empty()) {
        DiscardTempFilesAsked(dropped, EngineUrl(), &Files().discardAsk, finished);
        if (whole) {
            DeleteFileWhenIt(dropped, [size = info.file_size](const FileStamp& there) {
                return there.size == size;
            });
        }
    }
}

void CP2spTask::ApplyPoll(TaskEngineCommand& command) {
    const strathmere::TaskInfo& info = command.info;
    ULONG next = MapEngineState(info.state);
    bool save = command.value != 0;
    bool dirty = false;
    const std::uint32_t now = command.queryTick;

    if (info.bytes_downloaded > validReceived_) {
        validReceived_ = info.bytes_downloaded;
        dirty = true;
    }
    originUsed_ = info.origin_resource_used != 0;

    std::uint64_t totalSent = sent_;
    if (detail_) {
        ULONGLONG detailSent = 0;
        ULONGLONG detailReceived = 0;
        detail_->GetSendSize(&detailSent);
        detail_->GetReceiveSize(&detailReceived);
        totalSent = sent_ + (info.bytes_sent - detailSent);
        const std::uint64_t totalReceived = received_ + (info.bytes_received - detailReceived);
        if (totalSent != 0 && totalSent != sent_) {
            sent_ = totalSent;
            dirty = true;
        }
        if (totalReceived != 0 && totalReceived != received_) {
            received_ = totalReceived;
            dirty = true;
            lastProgressTick_ = now;
        }
    }
    if (lastProgressTick_ == 0) {
        lastProgressTick_ = now;
    }

    // The file's size first: a task that completes at its first poll ends with its sizes.
    SetFileCreated(info.file_created != 0);
    SetResourceSize(info.file_size);
    originSupportsRange_ = info.origin_supports_ranges != 0;

    // The engine's file name, taken only when it stays in its folder.
    const std::wstring engineName = EngineNameOf(info);
    // The reported name: a new engine name as it is; the same one again gives the task's own
    // stem with the engine's extension. An engine name without an extension keeps the task's
    // name as it is: the same poll again never cuts another piece off it. No engine name
    // reports nothing.
    if (!engineName.empty() && IsPlainFileName(engineName)) {
        std::wstring reported;
        if (engineName != Files().engineName) {
            ChangeFiles().engineName = engineName;
            reported = engineName;
        } else if (const std::size_t engineDot = engineName.rfind(L'.');
                   engineDot != std::wstring::npos && engineDot + 1 < engineName.size()) {
            const std::size_t dot = name_.rfind(L'.');
            reported = (dot == std::wstring::npos ? name_ : name_.substr(0, dot)) +
                       engineName.substr(engineDot);
        } else {
            reported = name_;
        }
        if (!reported.empty() && IsPlainFileName(reported)) {
            SetNameValue(reported.c_str());
        }
        engineNamed_ = true;
    }

    if (command.gcidReceived) {
        gcid_ = command.gcid;
    }
    if (info.cid_valid != 0 && (!cid_ || *cid_ == command.cid)) {
        cid_ = command.cid;
    }

    // The whole file the engine finished, as it told it: a file of another size at its name
    // (a user's, put in its place before the task heard) is not the download, which failed.
    if (const std::wstring whole =
            next == TS_Succeeded && !engineName.empty() && IsPlainFileName(engineName)
                ? JoinPath(savePath_, engineName)
                : std::wstring();
        !whole.empty() && GetFileAttributesW(whole.c_str()) != INVALID_FILE_ATTRIBUTES &&
        !IsFileOfSize(whole, info.file_size)) {
        next = TS_Failed;
        command.failureCode = strathmere::kFailLocalFile;
    }
    if (next == TS_Succeeded) {
        SetSucceeded();
    }
    if (next != TS_Succeeded && next != TS_Failed &&
        now - lastProgressTick_ > static_cast<std::uint32_t>(retryTime_) * 1000u &&
        (received_ == 0 || judgeIgnoreReceived_ != 0) && HasEngineTask()) {
        TaskEngineCommandPtr stop;
        const platform::com_ptr<IUnknown> self(static_cast<ITask*>(this));
        if (SUCCEEDED(MakeEngineTaskCommand(TaskEngineOp::kStopTask, self.get(), 0, 0, stop)) &&
            manager_ != nullptr) {
            stop->engineTaskId = engineTaskId_;
            manager_->Hub().Submit(std::move(stop));
        }
        next = TS_Failed;
    }
    if (next == TS_Failed) {
        SetFailed(static_cast<ULONG>(command.failureCode));
    }
    if (next == TS_Stopped || next == TS_Failed) {
        FreeAdditionInfo();
    }

    const bool finishing = next == TS_Succeeded || next == TS_Failed ||
                           ((status_ == TS_StartWaiting || status_ == TS_StopPending) &&
                            (next == TS_Stopped || next == TS_Unknown));
    if (finishing) {
        save = true;
        if (next == TS_Succeeded) {
            ReleaseEngineTaskOnceStored();
        } else {
            ReleaseEngineTask();
        }
    }

    if (next == TS_Stopped) {
        if (status_ == TS_StopPending) {
            SetTaskStatus(TS_Stopped);
        }
    } else if (next == TS_Started) {
        // An answer asked for before a stop whose poll is still awaited tells of the engine
        // task before the stop: a start waiting for that poll stays pending until it is in.
        if (status_ != TS_StartWaiting && status_ != TS_StopPending && !stopPolling_) {
            SetTaskStatus(TS_Started);
        }
    } else if (next != TS_Succeeded) {
        SetTaskStatus(next);
    }

    if (detail_) {
        std::uint32_t downloadSpeed = 0;
        std::uint32_t uploadSpeed = 0;
        if (next == TS_Started) {
            ULONGLONG previous = 0;
            detail_->GetReceiveSize(&previous);
            SpeedMeters& meters = Meters();
            if (previous == 0) {
                meters.receive.Reset(info.bytes_received, now);
            }
            meters.receive.AddSample(info.bytes_received, now);
            downloadSpeed = meters.receive.GetSpeed();
            detail_->GetSendSize(&previous);
            if (previous == 0) {
                meters.send.Reset(info.bytes_sent, now);
            }
            meters.send.AddSample(info.bytes_sent, now);
            uploadSpeed = meters.send.GetSpeed();
        } else {
            Meters().receive.Reset(info.bytes_received, now);
            Meters().send.Reset(info.bytes_sent, now);
        }
        ULONG flags = 0;
        ULONG columns = 0;
        if (detail_->SetDownloadSpeed(downloadSpeed)) {
            flags |= 0x10;
            columns |= 0x80;
            if (downloadSpeed != 0 && !periodRunning_) {
                periodRunning_ = true;
                periodStart_ = now;
            } else if (downloadSpeed == 0 && periodRunning_) {
                downloadingPeriod_ += (now - periodStart_) / 1000;
                periodRunning_ = false;
            }
        }
        if (detail_->SetUploadSpeed(uploadSpeed)) {
            flags |= 0x20;
            columns |= 0x100;
        }
        if (detail_->SetReceiveSize(info.bytes_received, false)) {
            flags |= 0x01;
            columns |= 0x08;
        }
        if (detail_->SetSendSize(info.bytes_sent)) {
            flags |= 0x02;
            columns |= 0x10;
        }
        if (detail_->SetDownloadingPeriod(DownloadSeconds())) {
            flags |= 0x200;
            columns |= 0x2000;
        }
        if (detail_->SetTotalReceiveValidSize(validReceived_, false)) {
            flags |= 0x04;
            columns |= 0x20;
        }
        const std::uint64_t left =
            resourceSize_ > validReceived_ ? resourceSize_ - validReceived_ : 0;
        const std::uint64_t remainder =
            downloadSpeed == 0 ? 0 : (left + downloadSpeed - 1) / downloadSpeed;
        if (detail_->SetRemainderPeriod(remainder)) {
            flags |= 0x400;
            columns |= 0x4000;
        }
        if (detail_->SetFileCreated(fileCreated_)) {
            flags |= 0x80;
        }
        if (detail_->SetResourceSize(resourceSize_)) {
            flags |= 0x40;
            columns |= 0x200;
        }
        if (totalSent != 0 && detail_->SetTotalSendSize(totalSent)) {
            flags |= 0x08;
            columns |= 0x40;
        }
        ULONG p2sp = 0;
        if (detail_->SetFlag(CP2spTaskStatusDetail::kOriginUsed, originUsed_)) {
            p2sp |= 0x1;
        }
        if (detail_->SetFlag(CP2spTaskStatusDetail::kOriginSupportsRange, originSupportsRange_)) {
            p2sp |= 0x2;
        }
        if (detail_->SetUsingResourceCount(info.using_resource_count)) {
            p2sp |= 0x4;
            columns |= 0x800;
        }
        if (detail_->SetAdditionalResourceCount(info.additional_resource_count)) {
            p2sp |= 0x8;
        }
        if (detail_->SetTotalResourceCount(info.total_resource_count)) {
            p2sp |= 0x10;
            columns |= 0x1000;
        }
        if (detail_->SetServerResourceCount(info.server_resource_count)) {
            p2sp |= 0x20;
        }
        const platform::com_ptr<CP2spTaskStatusDetail> detail(detail_);
        if (flags != 0) {
            RaiseEvent([detail, flags](CTessary& manager, CP2spTask&) {
                manager.TaskStatusDetailFirer().Fire([&](ITaskStatusDetailEvent* sink) {
                    sink->StatusDetailChanged(static_cast<ITaskStatusDetail*>(detail.get()), flags);
                });
            });
        }
        if (p2sp != 0) {
            RaiseEvent([detail, p2sp](CTessary& manager, CP2spTask&) {
                manager.P2spTaskStatusDetailFirer().Fire([&](IP2spTaskStatusDetailEvent* sink) {
                    sink->StatusDetailChanged(static_cast<ITaskStatusDetail*>(detail.get()), p2sp);
                });
            });
        }
        if (columns != 0) {
            Notify(columns);
        }
    }
    ++pollsSinceStart_;
    // Sizes seen by the polls that do not save are written by the next one that does.
    countersDirty_ = countersDirty_ || dirty;
    if (save && countersDirty_) {
        WriteCounters();
    }
}

void CP2spTask::StartAfterStop() {
    if (!startAfterStop_) {
        return;
    }
    startAfterStop_ = false;
    if (destroyed_) {
        return;
    }
    if (status_ == TS_Stopped) {
        Start();
    } else if (status_ == TS_StartPending && !HasEngineTask()) {
        // An engine start that waited for the poll (the task is on the running list already).
        StartInEngine();
    }
}

}  // namespace download
