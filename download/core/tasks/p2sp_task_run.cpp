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
constexpr std::uint32_t kNameColumn = 15;

bool Lies(const std::wstring& path) {
    return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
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
    const bool partial = IsContinuable() == S_OK || !Files().pending.Empty();
    const bool keptForStartOver = startOver_ && Files().startOverKept && owns && !url.empty();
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
        if (const std::wstring target = FullPath(); Files().leftPartial && !target.empty()) {
            PartialsAtAsk left;
            left.own.push_back(*Files().leftPartial);
            left.lying.push_back(EngineTempFilesOf(target).front());
            command->askedPartials = std::move(left);
        } else if (!startOver_ && !PendingMovesFiles() && !Files().startsOverAtLoad) {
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
        if (files_) {
            files_->leftPartial.reset();
            files_->startOverKept = false;
        }
        engineNamed_ = false;
        madeEngineTask_ = true;
        startOver_ = false;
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
    for (const PendingPlace& place : Files().pending.Places()) {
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
    // Its handlers run before it answers, also when the call came in by a door that holds.
    if (manager_ != nullptr) {
        manager_->Events().TellBeforeAnswer();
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
        if (files_) {
            files_->startOverKept = false;
        }
    } else {
        SubmitStartOver(nextName, fileCreated_, step);
        ChangeFiles().startOverKept = true;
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
    if (files_ == nullptr || !files_->pending.StepsDone(step) || manager_ == nullptr ||
        destroyed_) {
        return;
    }
    const std::vector<std::uint8_t> places = Files().pending.Encode();
    WriteWith(
        [&](TaskDbBatch& b) { return AddTaskBlobUpdate(b, kPendingMoveColumn, id_, places); });
}

bool CP2spTask::PendingMovesFiles() const {
    return std::any_of(Files().pending.Places().begin(), Files().pending.Places().end(),
                       [this](const PendingPlace& place) {
                           return _wcsicmp(place.name.c_str(), name_.c_str()) != 0;
                       });
}

std::vector<PendingPlace> CP2spTask::OwnPendingPlaces() const {
    std::vector<PendingPlace> places;
    for (const PendingPlace& place : Files().pending.Places()) {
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
    if (Files().pending.Empty() || manager_ == nullptr) {
        return;
    }
    const std::uint32_t step = Files().pending.LastStep();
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
    if (manager_ == nullptr || status_ == TS_Succeeded || (startOver_ && !Files().startOverKept)) {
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
    PendingMove pending = Files().pending;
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
    ChangeFiles().pending = std::move(pending);
    SetNameValue(free.c_str());
    SubmitPendingMove(false, ownAtName && !listed ? before : std::wstring());
}

std::wstring CP2spTask::FreeNameBeside(const std::wstring& name) const {
    // As the engine names a file whose name is taken: "stem (n).ext".
    const std::vector<PendingPlace>& places = Files().pending.Places();
    return zu::download_files::FirstFreeName(name, [&](const std::wstring& candidate) {
        const bool listed =
            std::any_of(places.begin(), places.end(), [&](const PendingPlace& place) {
                return _wcsicmp(place.name.c_str(), candidate.c_str()) == 0;
            });
        return !listed && !NameTaken(candidate);
    });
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

}  // namespace download
