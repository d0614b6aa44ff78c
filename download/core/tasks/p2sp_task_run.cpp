// Starting, stopping and polling a download task: the task builds and submits engine
// commands; the engine's answers come back through the poll's completion on this thread.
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

constexpr HRESULT kStartedOver = kTaskStartedOver;
constexpr std::uint32_t kFileCreatedColumn = 22;
constexpr std::uint32_t kResourceSizeColumn = 23;
constexpr std::uint32_t kCompletionTimeColumn = 25;
constexpr std::uint32_t kFailureCodeColumn = 28;
constexpr std::uint32_t kNameColumn = 15;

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

std::uint32_t Now() {
    return GetTickCount();
}

// The highest number a free name "stem (n).ext" is looked for with (the engine's bound).
constexpr int kMaxFreeNameNumber = 9999;

bool Lies(const std::wstring& path) {
    return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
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

bool CP2spTask::HasEngineTask() const {
    return engineTaskId_ > 0 &&
           EngineTaskHandleTable::Instance().Contains(static_cast<std::uint32_t>(engineTaskId_));
}

std::wstring CP2spTask::EngineUrl() const {
    std::wstring decoded;
    if (!IsGaldrenPrivateUrl(url_.c_str())) {
        return url_;
    }
    return DecodeGaldrenPrivateUrl(url_.c_str(), decoded) ? decoded : std::wstring();
}

HRESULT CP2spTask::EnsureEngineTask() {
    if (HasEngineTask()) {
        return S_OK;
    }
    engineTaskId_ = kNoEngineTask;
    // A stored name that leaves the save folder (an old or hand-edited row) never reaches the
    // engine, which would write and clean up beside it.
    if (!IsPlainFileName(name_)) {
        SetFailed(strathmere::kFailRefused);
        SetTaskStatus(TS_Failed);
        return E_INVALIDARG;
    }
    // The name is settled first: every road to an engine task passes here.
    MoveOffTakenName();
    HRESULT answer = S_OK;
    const std::wstring url = EngineUrl();
    TaskEngineOp op = TaskEngineOp::kCreateNewTask;
    bool deleteOld = false;
    // A partial file under the task's own name is the task's own unless another task of the
    // manager claims it: the task continues it whether or not it had recorded making it (the
    // engine takes it only when it was made from the task's URL, else it downloads under a
    // free name and leaves it), or, starting over, has it deleted first. A file another task
    // claims is neither continued nor deleted: the engine gives this task a free name. A
    // restart continues only what its start over kept: an emptied partial file beside what the
    // engine knew of the file, or nothing (a finished file's restart makes a new engine task).
    // Files a destroy is on its way to delete are another's (a task destroyed with its file,
    // of the same URL and name): never continued.
    bool beingDeleted = false;
    for (const std::wstring& file : EngineTempFilesOf(FullPath())) {
        beingDeleted =
            beingDeleted || (manager_ != nullptr && manager_->DeletesUnderWay()->Holds(file));
    }
    const bool owns = OwnsItsFile() && !beingDeleted;
    // A record a pending step leaves elsewhere is at the name by the time this engine step runs.
    const bool partial = IsContinuable() == S_OK || !pending_.Empty();
    const bool keptForStartOver = startOver_ && startOverKept_ && owns && !url.empty();
    if ((!startOver_ && owns && partial) || keptForStartOver) {
        if (handover_) {
            handover_->data.clear();
        }
        if (url.empty()) {
            SetTaskStatus(TS_Failed);
            return E_FAIL;
        }
        op = TaskEngineOp::kCreateContinuedTask;
    } else {
        // Nothing to continue. Where no file of the engine's lies at the name, not even the
        // record a finished download keeps until the task has stored its end, a whole file
        // there, whatever its size, is not known to be the download's (a user's, put there):
        // the task starts over, and the engine gives it a free name.
        if (fileCreated_) {
            answer = kStartedOver;
        }
        deleteOld = owns && fileCreated_;
    }
    if (manager_ == nullptr) {
        return E_FAIL;
    }
    auto& table = EngineTaskHandleTable::Instance();
    const std::uint32_t handle = table.Register();
    TaskEngineCommandPtr command;
    const platform::com_ptr<IUnknown> self(static_cast<ITask*>(this));
    HRESULT built = MakeEngineTaskCommand(op, self.get(), deleteOld ? 1 : 0, 0, command);
    if (SUCCEEDED(built)) {
        command->engineTaskId = static_cast<std::int32_t>(handle);
        command->text = url;
        command->text2 = referenceUrl_;
        command->text3 = description_;
        command->text4 = savePath_;
        command->text5 = name_;
        // A partial file put at the name before the engine task is made is not continued. The
        // one the task's engine task left when it stopped is its own, wherever and however its
        // own steps (a start over, a new name's move) left it since, and no other is; without
        // it, a plain start takes what lies there now (a start over's or a new name's files
        // move and empty on the way).
        if (const std::wstring target = FullPath(); leftPartial_ && !target.empty()) {
            PartialsAtAsk left;
            left.own.push_back(*leftPartial_);
            left.lying.push_back(EngineTempFilesOf(target).front());
            command->askedPartials = std::move(left);
        } else if (!startOver_ && !PendingMovesFiles() && !startsOverAtLoad_) {
            command->askedPartials = PartialsNow(true);
        }
        const platform::com_ptr<CP2spTask> held(this);
        command->completion = [held](TaskEngineCommand& done) { held->OnCreated(done); };
    }
    if (FAILED(SubmitEngine(built, std::move(command)))) {
        table.Remove(handle);
        if (answer == S_OK) {
            answer = E_FAIL;
        }
    } else {
        engineTaskId_ = static_cast<std::int32_t>(handle);
        leftPartial_.reset();
        engineNamed_ = false;
        madeEngineTask_ = true;
        startOver_ = false;
        startOverKept_ = false;
    }
    if (!detail_) {
        detail_ = platform::com_ptr<CP2spTaskStatusDetail>::adopt(CP2spTaskStatusDetail::Create());
        if (detail_) {
            detail_->Bind(this);
            FillDetail();
        }
    }
    if (answer == kStartedOver) {
        validReceived_ = 0;
        if (detail_) {
            detail_->SetTotalReceiveValidSize(0, true);
        }
    }
    if (!HasEngineTask()) {
        return answer == S_OK ? E_FAIL : answer;
    }
    ConfigureEngineTask();
    return answer;
}

bool CP2spTask::ClaimsFileAt(const std::wstring& path) const {
    if (destroyed_ || status_ == TS_Succeeded) {
        return false;
    }
    // A place a pending step may have left the record at is the task's until the step runs.
    for (const PendingPlace& place : pending_.Places()) {
        wchar_t there[MAX_PATH] = {};
        if (IsPlainFileName(place.name) && !path.empty() &&
            PathCombineW(there, savePath_.c_str(), place.name.c_str()) != nullptr &&
            _wcsicmp(OneFolderSpelling(there).c_str(), OneFolderSpelling(path).c_str()) == 0) {
            return true;
        }
    }
    if (!fileCreated_ && !(HasEngineTask() && engineNamed_)) {
        return false;
    }
    const std::wstring own = FullPath();
    // Compared in one spelling: the same file however each folder was written.
    return !own.empty() && !path.empty() &&
           _wcsicmp(OneFolderSpelling(own).c_str(), OneFolderSpelling(path).c_str()) == 0;
}

bool CP2spTask::NameTaken(const std::wstring& name) const {
    wchar_t path[MAX_PATH] = {};
    if (PathCombineW(path, savePath_.c_str(), name.c_str()) == nullptr) {
        return true;
    }
    // The engine tells of a partial file at the name; without an engine there is none of its
    // making, and only a file on disk takes the name.
    // Anything at the name takes it, as the engine's free-name rule has it: a link to nothing
    // too.
    bool partial = false;
    if (zu::download_files::EntryAt(path) || (UrlIsTempfileExist(path, partial) == 0 && partial)) {
        return true;
    }
    return manager_ != nullptr && manager_->OtherTaskClaimsFile(&managed_, path);
}

bool CP2spTask::MayWriteAt(const std::wstring& path) const {
    if (destroyed_ || !HasEngineTask() || engineNamed_) {
        return false;
    }
    const std::wstring own = FullPath();
    return !own.empty() && !path.empty() &&
           _wcsicmp(OneFolderSpelling(own).c_str(), OneFolderSpelling(path).c_str()) == 0;
}

bool CP2spTask::MayDeleteItsFiles() const {
    return OwnsItsFile() &&
           (manager_ == nullptr || !manager_->OtherTaskMayWriteFile(&managed_, FullPath()));
}

bool CP2spTask::OwnsItsFile() const {
    const std::wstring path = FullPath();
    if (path.empty()) {
        return false;
    }
    return manager_ == nullptr || !manager_->OtherTaskClaimsFile(&managed_, path);
}

void CP2spTask::OnCreated(const TaskEngineCommand& command) {
    if (command.succeeded || command.engineTaskId != engineTaskId_ || manager_ == nullptr) {
        return;
    }
    // The engine refused the task: it has no engine task and no poll will move it on. The
    // refusal is told as such, never as a failure without a code.
    engineTaskId_ = kNoEngineTask;
    SetFailed(strathmere::kFailRefused);
    SetTaskStatus(TS_Failed);
}

void CP2spTask::ConfigureEngineTask() {
    if (manager_ == nullptr) {
        return;
    }
    for (int i = 0; i < kProxySlots; ++i) {
        if (!proxies_[i]) {
            continue;
        }
        EngineProxyRecord record{};
        TaskEngineCommandPtr command;
        HRESULT hr = ToEngineProxyRecord(proxies_[i]->Value(), record);
        if (SUCCEEDED(hr)) {
            hr = MakeEngineProxyCommand(engineTaskId_, 1u << i, record, command);
        }
        SubmitEngine(hr, std::move(command));
    }
    {
        const std::uint32_t priority = specialType_ != -1
                                           ? static_cast<std::uint32_t>(specialType_)
                                           : (background_ ? 0x80000000u : 0x3FFFFFFFu);
        TaskEngineCommandPtr command;
        const HRESULT hr =
            MakeEngineValueCommand(TaskEngineOp::kPriority, engineTaskId_, priority, 0, command);
        SubmitEngine(hr, std::move(command));
    }
    if (detail_) {
        detail_->SetReceiveSize(0, true);
        detail_->SetSendSize(0);
    }
    // The name the engine gives the finished file.
    if (!name_.empty()) {
        TaskEngineCommandPtr command;
        const HRESULT hr = MakeEngineTextCommand(TaskEngineOp::kCompleteFileName, engineTaskId_,
                                                 name_.c_str(), command);
        SubmitEngine(hr, std::move(command));
    }
    // The first poll of the new engine task, saving what it brings.
    Poll(true);
    if (namingType_ == 3) {
        TaskEngineCommandPtr command;
        const HRESULT hr =
            MakeEngineTextCommand(TaskEngineOp::kFileName, engineTaskId_, name_.c_str(), command);
        SubmitEngine(hr, std::move(command));
    }
    if (!cookie_.empty()) {
        TaskEngineCommandPtr command;
        const HRESULT hr =
            MakeEngineTextCommand(TaskEngineOp::kCookie, engineTaskId_, cookie_.c_str(), command);
        SubmitEngine(hr, std::move(command));
    }
    if (handover_ && (!handover_->data.empty() || !handover_->socketInfo.empty())) {
        TaskEngineCommandPtr command;
        const HRESULT hr = MakeEngineBufferCommand(engineTaskId_, handover_->data.data(),
                                                   handover_->data.size(), command);
        if (SUCCEEDED(hr)) {
            command->record = handover_->socketInfo;
        }
        SubmitEngine(hr, std::move(command));
    }
    if (!header_.empty()) {
        TaskEngineCommandPtr command;
        const HRESULT hr = MakeEngineTextCommand(TaskEngineOp::kRequestHeader, engineTaskId_,
                                                 header_.c_str(), command);
        SubmitEngine(hr, std::move(command));
    }
    FreeAdditionInfo();
}

void CP2spTask::FreeAdditionInfo() {
    handover_.reset();
}

CP2spTask::SpeedMeters& CP2spTask::Meters() {
    if (!meters_) {
        meters_ = std::make_unique<SpeedMeters>();
    }
    return *meters_;
}

HRESULT CP2spTask::StartInEngine() {
    if (stopPolling_ && manager_ != nullptr) {
        // The engine task is on its way out: the start runs once the stop's poll is in.
        startAfterStop_ = true;
        SetTaskStatus(TS_StartPending);
        return S_OK;
    }
    zu::filesystem::dir_utility::make_dir_tree(savePath_.c_str());
    const HRESULT answer = EnsureEngineTask();
    if (!HasEngineTask()) {
        return answer;
    }
    TaskEngineCommandPtr command;
    const platform::com_ptr<IUnknown> self(static_cast<ITask*>(this));
    const HRESULT built =
        MakeEngineTaskCommand(TaskEngineOp::kStartTask, self.get(), 0, 0, command);
    if (SUCCEEDED(built) && manager_ != nullptr) {
        command->engineTaskId = engineTaskId_;
        lastProgressTick_ = 0;
        pollsSinceStart_ = 0;
        SetTaskStatus(TS_StartPending);
        manager_->Hub().Submit(std::move(command));
        return answer;
    }
    SetTaskStatus(TS_Failed);
    ReleaseEngineTask();
    return answer;
}

HRESULT CP2spTask::AnswerHeld(HeldEffect effect, const std::function<HRESULT()>& body) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    HRESULT hr = S_OK;
    {
        const CTessary::EventHold hold(manager_);
        hr = body();
    }
    if (FAILED(hr) || !Ended()) {
        return hr;
    }
    // A stop whose end was told (a waiting task stopped at once) is in place.
    const bool pending =
        status_ == TS_StartPending || status_ == TS_StopPending || status_ == TS_StartWaiting;
    if (effect == HeldEffect::kStart || pending) {
        return kDestroyedTaskAnswer;
    }
    return hr;
}

STDMETHODIMP CP2spTask::Start() {
    return AnswerHeld(HeldEffect::kStart, [&]() -> HRESULT {
        if (status_ == TS_Started) {
            return S_FALSE;
        }
        // A finished task whose file is there has nothing left to fetch (Restart fetches it again).
        if (status_ == TS_Succeeded && zu::filesystem::file_utility::is_file(FullPath().c_str())) {
            return S_FALSE;
        }
        if (const HRESULT stored = StoreTakesWrites(); FAILED(stored)) {
            return stored;
        }
        if (status_ == TS_StopPending && manager_ != nullptr) {
            // The engine task is on its way out (the stop's poll drops it): the start waits for
            // that poll and then makes the engine task anew.
            startAfterStop_ = true;
            return S_FALSE;
        }
        if (background_) {
            const HRESULT hr = StartInEngine();
            if (StartedInEngine(hr) && manager_ != nullptr) {
                manager_->AddRunning(&managed_);
            }
            return S_OK;
        }
        if (manager_ == nullptr) {
            return E_FAIL;
        }
        if (manager_->RunningCount() >= manager_->StartedTaskLimit()) {
            if (status_ != TS_StartWaiting) {
                manager_->EnqueueWaiting(&managed_);
            }
            return S_FALSE;
        }
        const HRESULT hr = StartInEngine();
        if (!StartedInEngine(hr)) {
            return hr;
        }
        manager_->AddRunning(&managed_);
        manager_->RemoveWaiting(&managed_);
        return S_OK;
    });
}

HRESULT CP2spTask::StopInEngine(std::function<void(TaskEngineCommand&)> answered) {
    if (!HasEngineTask()) {
        return S_OK;
    }
    TaskEngineCommandPtr command;
    const platform::com_ptr<IUnknown> self(static_cast<ITask*>(this));
    const HRESULT built = MakeEngineTaskCommand(TaskEngineOp::kStopTask, self.get(), 0, 0, command);
    if (FAILED(built) || manager_ == nullptr) {
        return E_FAIL;
    }
    command->engineTaskId = engineTaskId_;
    command->completion = std::move(answered);
    if (status_ != TS_Succeeded) {
        SetTaskStatus(TS_StopPending);
    }
    manager_->Hub().Submit(std::move(command));
    return S_OK;
}

HRESULT CP2spTask::StopWithPoll() {
    if (!HasEngineTask() && status_ == TS_StartPending) {
        // A start still waiting for an earlier stop's poll: it starts nothing now.
        startAfterStop_ = false;
        SetTaskStatus(TS_Stopped);
    }
    const bool pending = HasEngineTask() && status_ != TS_Succeeded;
    const HRESULT hr = StopInEngine();
    if (SUCCEEDED(hr) && pending && manager_ != nullptr) {
        // Off the running list nothing polls the task: one poll after the stop brings the
        // engine's answer.
        TaskEngineCommandPtr command;
        const platform::com_ptr<IUnknown> self(static_cast<ITask*>(this));
        if (SUCCEEDED(MakeEngineTaskCommand(TaskEngineOp::kPoll, self.get(), 1, 0, command))) {
            command->engineTaskId = engineTaskId_;
            command->text = url_;
            const platform::com_ptr<CP2spTask> held(this);
            command->completion = [held](TaskEngineCommand& done) { held->OnPolled(done, true); };
            manager_->Hub().Submit(std::move(command));
            stopPolling_ = true;
        }
    }
    return hr;
}

STDMETHODIMP CP2spTask::Stop() {
    return AnswerHeld(HeldEffect::kStop, [&]() -> HRESULT {
        startAfterStop_ = false;
        if (status_ == TS_StartWaiting) {
            SetTaskStatus(TS_Stopped);
            if (manager_ != nullptr) {
                manager_->RemoveWaiting(&managed_);
            }
            return S_OK;
        }
        // A queued task leaves the queue whatever its status, or the scheduler starts it later.
        if (manager_ != nullptr) {
            manager_->RemoveWaiting(&managed_);
        }
        const HRESULT hr = StopWithPoll();
        if (SUCCEEDED(hr) && manager_ != nullptr) {
            manager_->RemoveRunning(&managed_);
        }
        return hr;
    });
}

STDMETHODIMP CP2spTask::Restart() {
    return AnswerHeld(HeldEffect::kStart, [&]() -> HRESULT {
        if (const HRESULT stored = StoreTakesWrites(); FAILED(stored)) {
            return stored;
        }
        startAfterStop_ = false;
        const bool wasWaiting = status_ == TS_StartWaiting;
        DropForStartOver();
        return StartAgain(wasWaiting);
    });
}

void CP2spTask::DropForStartOver(const std::wstring& nextName, std::uint32_t step) {
    // The engine task goes (it names its partial file, whatever name the task has seen so far);
    // one a stop's poll lets go of is gone before the start over runs (the start waits for
    // that poll).
    if (status_ == TS_Started || status_ == TS_StartPending) {
        if (!stopPolling_) {
            StopInEngine();
        }
        if (manager_ != nullptr) {
            manager_->RemoveRunning(&managed_);
        }
    }
    if (status_ == TS_Succeeded) {
        // A finished file is deleted and fetched anew: nothing of it is known any more (the
        // engine's record of it went at its completion, and the task keeps no validator).
        if (fileCreated_) {
            AskEngineToDeleteFile();
        }
        if (!stopPolling_) {
            ReleaseEngineTask(true);
        }
        startOverKept_ = false;
    } else {
        SubmitStartOver(nextName, fileCreated_, step);
        startOverKept_ = true;
    }
    SetFileCreated(false);
    startOver_ = true;
    received_ = 0;
    validReceived_ = 0;
    sent_ = 0;
    downloadingPeriod_ = 0;
    periodRunning_ = false;
    lastProgressTick_ = 0;
    pollsSinceStart_ = 0;
    if (detail_) {
        detail_->SetDownloadingPeriod(0);
        detail_->SetDownloadSpeed(0);
        detail_->SetFileCreated(false);
        detail_->SetSendSize(0);
        detail_->SetTotalReceiveValidSize(0, true);
    }
    WriteCounters();
}

void CP2spTask::SubmitStartOver(const std::wstring& nextName, bool made, std::uint32_t step) {
    ReleaseFinishedEngineTask();
    // Taken while the task still holds its engine task, which may write beyond what it told.
    PartialsAtAsk asked = PartialsNow();
    std::int32_t engineTask = kNoEngineTask;
    if (!stopPolling_) {
        if (HasEngineTask()) {
            engineTask = engineTaskId_;
        }
        engineTaskId_ = kNoEngineTask;
    }
    if (manager_ == nullptr) {
        return;
    }
    // A file at the task's name that another task claims is that task's: it stays.
    const bool owns = OwnsItsFile();
    TaskEngineCommandPtr command;
    if (FAILED(MakeEngineValueCommand(TaskEngineOp::kReleaseTask, engineTask, kReleaseToStartOver,
                                      owns && made ? 1 : 0, command))) {
        return;
    }
    command->text = savePath_;
    command->text2 = owns ? name_ : std::wstring();
    command->text3 = EngineUrl();
    command->text4 = referenceUrl_;
    command->text5 = nextName;
    command->askedPartials = std::move(asked);
    if (step != 0) {
        const platform::com_ptr<CP2spTask> held(this);
        command->completion = [held, step](TaskEngineCommand& done) {
            if (done.succeeded) {
                held->PendingStepsDone(step);
            }
        };
    }
    manager_->Hub().Submit(std::move(command));
}

void CP2spTask::PendingStepsDone(std::uint32_t step) {
    // The list as it is now is written: a step queued since stays listed, and the writes of
    // one task are stored in order, so no later list is undone.
    if (!pending_.StepsDone(step) || manager_ == nullptr || destroyed_) {
        return;
    }
    const std::vector<std::uint8_t> places = pending_.Encode();
    WriteWith(
        [&](TaskDbBatch& b) { return AddTaskBlobUpdate(b, kPendingMoveColumn, id_, places); });
}

bool CP2spTask::PendingMovesFiles() const {
    return std::any_of(pending_.Places().begin(), pending_.Places().end(),
                       [this](const PendingPlace& place) {
                           return _wcsicmp(place.name.c_str(), name_.c_str()) != 0;
                       });
}

std::vector<PendingPlace> CP2spTask::OwnPendingPlaces() const {
    std::vector<PendingPlace> places;
    for (const PendingPlace& place : pending_.Places()) {
        const std::wstring path = JoinPath(savePath_, place.name);
        if (path.empty()) {
            continue;
        }
        // A place another task claims holds that task's record now.
        if (manager_ == nullptr || !manager_->OtherTaskClaimsFile(&managed_, path.c_str())) {
            places.push_back(place);
        }
    }
    return places;
}

void CP2spTask::FinishPendingMoveAtLoad() {
    SubmitPendingMove(true, {});
}

void CP2spTask::SubmitPendingMove(bool whenEngineStarts, const std::wstring& alsoFrom) {
    if (pending_.Empty() || manager_ == nullptr) {
        return;
    }
    const std::uint32_t step = pending_.LastStep();
    TaskEngineCommandPtr command;
    if (FAILED(MakeEngineValueCommand(TaskEngineOp::kFinishPendingMove, kNoEngineTask, 0, 0,
                                      command))) {
        return;  // the list stays for the next start; the record is the task's meanwhile
    }
    command->text = savePath_;
    command->text2 = name_;
    command->text3 = EngineUrl();
    command->text4 = referenceUrl_;
    command->pendingPlaces = OwnPendingPlaces();
    if (!alsoFrom.empty()) {
        // The oldest place: each file is taken from there only when no listed place holds it.
        PendingPlace from{alsoFrom, PendingUrlKey(EngineUrl())};
        from.startsOver = false;
        command->pendingPlaces.insert(command->pendingPlaces.begin(), std::move(from));
    }
    const platform::com_ptr<CP2spTask> held(this);
    command->completion = [held, step](TaskEngineCommand& done) {
        if (done.succeeded) {
            held->PendingStepsDone(step);
        }
    };
    if (whenEngineStarts) {
        manager_->SubmitOnceEngineStarts(std::move(command));
    } else {
        manager_->Hub().Submit(std::move(command));
    }
}

void CP2spTask::MoveOffTakenName() {
    // A finished download's restart: the whole file at the name is its own, on its way out.
    if (manager_ == nullptr || status_ == TS_Succeeded || (startOver_ && !startOverKept_)) {
        return;
    }
    const std::wstring target = FullPath();
    const std::vector<std::wstring> atName = EngineTempFilesOf(target);
    if (target.empty() || atName.size() != 2) {
        return;
    }
    // Where the task's two files lie that a pending step has not brought to the name yet, seen
    // whole: a step on its way is done or not begun.
    bool partialElsewhere = false;
    bool recordElsewhere = false;
    bool partialAtName = false;
    bool recordAtName = false;
    bool fileAtName = false;
    // A partial file the engine's record beside it does not name is another's, put there: it
    // is never carried (nor counted as the task's).
    const auto partialLies = [](const std::wstring& at, const std::wstring& partial) {
        FileStamp there;
        return Lies(partial) &&
               !(StampOf(partial, there) && RecordedPartial(at, there) == RecordedFile::kNotIt);
    };
    {
        const platform::object_lock filesHeld(DownloadFilesLock());
        // What another put at a place since (a note or another URL's record at its record's
        // name, a file beside none while the task's record names its own) is not the task's.
        const std::vector<PendingPlace> places = OwnPendingPlaces();
        for (const PendingPlace& place : places) {
            if (_wcsicmp(place.name.c_str(), name_.c_str()) == 0) {
                continue;
            }
            const std::wstring at = JoinPath(savePath_, place.name);
            const std::vector<std::wstring> files = EngineTempFilesOf(at);
            const PlaceFiles own =
                TaskFilesAtPlace(savePath_, name_, places, place.name, EngineUrl());
            partialElsewhere =
                partialElsewhere || (files.size() == 2 && own.partial && partialLies(at, files[0]));
            recordElsewhere = recordElsewhere || (files.size() == 2 && own.record);
        }
        partialAtName = partialLies(target, atName[0]);
        recordAtName = Lies(atName[1]);
        fileAtName = Lies(target);
    }
    // Without a pending step, only a download the task's engine made at the name is moved: its
    // partial file beside its record (a record alone beside a whole file is the engine's
    // finished download, which it takes as such).
    if (!partialElsewhere && !recordElsewhere &&
        !(fileCreated_ && OwnsItsFile() && partialAtName && recordAtName)) {
        return;
    }
    // A file at the name that is not the task's: the whole file (the task is unfinished), and a
    // partial file or record while the task's own lies elsewhere, unless an engine task of this
    // session may have made it there (a pair of them beside a pair elsewhere is the download's
    // own too).
    const bool othersAtName = !madeEngineTask_ && (partialElsewhere && recordElsewhere
                                                       ? partialAtName != recordAtName
                                                       : (partialElsewhere && partialAtName) ||
                                                             (recordElsewhere && recordAtName));
    if (!fileAtName && !othersAtName) {
        return;
    }
    // The task's own files at the name (a plain stopped download, or a move cut short between
    // its renames) are carried from there too.
    const bool ownAtName =
        (!partialElsewhere && partialAtName) || (!recordElsewhere && recordAtName);
    const std::wstring free = FreeNameBeside(name_);
    if (free.empty()) {
        return;  // the engine gives the download a free name of its own, as before
    }
    const std::wstring before = name_;
    // The name, and the place the task's files lie at until the engine has carried them, are
    // stored before the engine moves anything: a start after a kill carries them to the stored
    // name. A place holding another's file beside the task's is never listed (a destroy would
    // take what lies there): it is carried from now only.
    const bool listed = ownAtName && !othersAtName;
    PendingMove pending = pending_;
    if (listed) {
        pending.Add(before, EngineUrl(), false);
    }
    const std::vector<std::uint8_t> places = pending.Encode();
    const HRESULT written = Write([&](TaskDbBatch& b) {
        const HRESULT hr = AddTaskTextUpdate(b, kNameColumn, id_, free.c_str());
        return FAILED(hr) || !listed ? hr : AddTaskBlobUpdate(b, kPendingMoveColumn, id_, places);
    });
    if (FAILED(written)) {
        return;
    }
    pending_ = std::move(pending);
    SetNameValue(free.c_str());
    SubmitPendingMove(false, ownAtName && !listed ? before : std::wstring());
}

std::wstring CP2spTask::FreeNameBeside(const std::wstring& name) const {
    // As the engine names a file whose name is taken: "stem (n).ext".
    for (int n = 1; n <= kMaxFreeNameNumber; ++n) {
        const std::wstring candidate = zu::download_files::NumberedName(name, n);
        if (candidate.empty()) {
            return {};
        }
        const bool listed = std::any_of(
            pending_.Places().begin(), pending_.Places().end(), [&](const PendingPlace& place) {
                return _wcsicmp(place.name.c_str(), candidate.c_str()) == 0;
            });
        if (!listed && IsPlainFileName(candidate) && !NameTaken(candidate)) {
            return candidate;
        }
    }
    return {};
}

HRESULT CP2spTask::StartAgain(bool wasWaiting) {
    if (background_) {
        const HRESULT hr = StartInEngine();
        if (StartedInEngine(hr) && manager_ != nullptr) {
            manager_->AddRunning(&managed_);
        }
        return hr;
    }
    if (manager_ == nullptr) {
        return E_FAIL;
    }
    if (manager_->RunningCount() >= manager_->StartedTaskLimit()) {
        if (!wasWaiting) {
            manager_->EnqueueWaiting(&managed_);
        }
        return S_OK;
    }
    const HRESULT hr = StartInEngine();
    if (!StartedInEngine(hr)) {
        return hr;
    }
    manager_->AddRunning(&managed_);
    manager_->RemoveWaiting(&managed_);
    return hr;
}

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
        seconds += (Now() - periodStart_) / 1000;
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
        if (afterStop && discardAfterStop_) {
            discardAfterStop_ = false;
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
    {
        // The poll's events wait until the task holds all of its answer.
        const CTessary::EventHold hold(manager_);
        ApplyPoll(command);
    }
    if (afterStop) {
        StartAfterStop();
    }
}

void CP2spTask::KeepLeftPartial(const TaskEngineCommand& command) {
    const strathmere::TaskInfo& info = command.info;
    leftPartial_.reset();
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
        leftPartial_ = left;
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
    if (destroyPlan_ != nullptr) {
        DroppedPartialIn(std::move(dropped), finished, whole);
        return;
    }
    if (!dropped.empty()) {
        DiscardTempFilesAsked(dropped, EngineUrl(), &discardAsk_, finished);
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
    // stem with the engine's extension. No engine name reports nothing.
    if (!engineName.empty() && IsPlainFileName(engineName)) {
        std::wstring reported;
        if (engineName != engineName_) {
            engineName_ = engineName;
            reported = engineName;
        } else {
            const std::size_t dot = name_.rfind(L'.');
            reported = dot == std::wstring::npos ? name_ : name_.substr(0, dot);
            const std::size_t engineDot = engineName.rfind(L'.');
            if (engineDot != std::wstring::npos && engineDot + 1 < engineName.size()) {
                reported += engineName.substr(engineDot);
            }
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
        Lies(whole) && !IsFileOfSize(whole, info.file_size)) {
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
