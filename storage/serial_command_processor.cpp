#include "storage/serial_command_processor.h"

#include <string>
#include <vector>

#include "platform/debug.h"

namespace storage {

namespace {
// How often Stop repeats the interrupt of a command that has not ended yet.
constexpr DWORD kInterruptRepeatMs = 100;
}  // namespace

void SerialCommandQueue::ReportFailure(const char* detail, int line) const {
    if (failureSource_.empty()) {
        return;
    }
    const std::string text = std::string("FALSE not true, detail: ") + detail +
                             " file: " + failureSource_ + " line: " + std::to_string(line);
    OutputDebugStringA(text.c_str());
}

bool SerialCommandQueue::CheckOpen(int line) const {
    if (IsOpen()) {
        return true;
    }
    ReportFailure("m_WaitingCommandCriticalSection was not inited.", line);
    return false;
}

BOOL SerialCommandQueue::Open(HANDLE stopEvent) {
    semaphore_ = CreateSemaphoreW(nullptr, 0, kMaxWaiting, nullptr);
    if (semaphore_ == nullptr) {
        ReportFailure("m_WaitingCommandCriticalSection.Init() failed.", __LINE__);
        return FALSE;
    }
    InitializeCriticalSection(&waitingLock_);
    waitingLockInited_ = true;
    InitializeCriticalSection(&finishedLock_);
    finishedLockInited_ = true;
    waitHandles_[0] = stopEvent;
    waitHandles_[1] = semaphore_;
    return TRUE;
}

BOOL SerialCommandQueue::Push(Command* command) {
    if (!CheckOpen(__LINE__)) {
        return FALSE;
    }
    EnterCriticalSection(&waitingLock_);
    std::list<Command*>::iterator placed;
    const int priority = command->GetPriority();
    if (!waiting_.empty() && waiting_.back()->GetPriority() > priority) {
        auto it = waiting_.begin();
        while ((*it)->GetPriority() <= priority) {
            ++it;
        }
        placed = waiting_.insert(it, command);
    } else {
        placed = waiting_.insert(waiting_.end(), command);
    }
    // Counted while the lock is held: the worker takes commands only under the lock, so a
    // command refused at the full count is taken back before anyone could run it.
    const BOOL counted = ReleaseSemaphore(semaphore_, 1, nullptr);
    if (!counted) {
        waiting_.erase(placed);
    }
    LeaveCriticalSection(&waitingLock_);
    return counted;
}

BOOL SerialCommandQueue::Next(BOOL& stopSignalled) {
    stopSignalled = FALSE;
    if (!CheckOpen(__LINE__)) {
        return FALSE;
    }
    const DWORD wait = WaitForMultipleObjects(2, waitHandles_, FALSE, INFINITE);
    if (wait == WAIT_OBJECT_0) {
        stopSignalled = TRUE;
    } else if (wait != WAIT_OBJECT_0 + 1) {
        return FALSE;
    }
    EnterCriticalSection(&waitingLock_);
    BOOL taken = FALSE;
    if (!waiting_.empty()) {
        current_ = waiting_.front();
        waiting_.pop_front();
        taken = TRUE;
    }
    LeaveCriticalSection(&waitingLock_);
    return taken;
}

Command* SerialCommandQueue::Current() {
    EnterCriticalSection(&waitingLock_);
    Command* command = current_;
    LeaveCriticalSection(&waitingLock_);
    return command;
}

void SerialCommandQueue::InterruptCurrent() {
    if (!IsOpen()) {
        return;
    }
    // Under the lock the current command stays current (the worker needs the lock to move
    // it on), and only the user-interface thread deletes commands.
    EnterCriticalSection(&waitingLock_);
    if (current_ != nullptr) {
        current_->Interrupt();
    }
    LeaveCriticalSection(&waitingLock_);
}

void SerialCommandQueue::FinishCurrent() {
    EnterCriticalSection(&waitingLock_);
    EnterCriticalSection(&finishedLock_);
    if (current_ != nullptr) {
        finished_.push_back(current_);
        current_ = nullptr;
    }
    LeaveCriticalSection(&finishedLock_);
    LeaveCriticalSection(&waitingLock_);
}

void SerialCommandQueue::ClearCurrent() {
    if (!IsOpen()) {
        return;
    }
    EnterCriticalSection(&waitingLock_);
    EnterCriticalSection(&finishedLock_);
    current_ = nullptr;
    LeaveCriticalSection(&finishedLock_);
    LeaveCriticalSection(&waitingLock_);
}

BOOL SerialCommandQueue::PopFinished(Command*& command) {
    command = nullptr;
    if (!IsOpen()) {
        return FALSE;
    }
    EnterCriticalSection(&finishedLock_);
    if (!finished_.empty()) {
        command = finished_.front();
        finished_.pop_front();
    }
    LeaveCriticalSection(&finishedLock_);
    return command != nullptr;
}

bool SerialCommandQueue::Matches(Command* held, Command* newCommand, bool firstWaiting) {
    const DWORD flags = held->GetFlags();
    if ((flags & kCommandMatchAnywhere) != 0 ||
        ((flags & kCommandMatchFirstWaiting) != 0 && firstWaiting)) {
        return held->IsSameAs(newCommand) > 0;
    }
    return false;
}

BOOL SerialCommandQueue::FindEqual(Command* newCommand, bool waitingOnly) {
    if (!CheckOpen(__LINE__)) {
        return FALSE;
    }
    if (!waitingOnly && (newCommand->GetFlags() & kCommandMatchAllHeld) != 0) {
        std::vector<Command*> waiting;
        std::vector<Command*> finished;
        Command* current = nullptr;
        EnterCriticalSection(&waitingLock_);
        EnterCriticalSection(&finishedLock_);
        waiting.assign(waiting_.begin(), waiting_.end());
        current = current_;
        finished.assign(finished_.begin(), finished_.end());
        LeaveCriticalSection(&finishedLock_);
        LeaveCriticalSection(&waitingLock_);
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (Matches(waiting[i], newCommand, i == 0)) {
                return TRUE;
            }
        }
        if (current != nullptr && Matches(current, newCommand, false)) {
            return TRUE;
        }
        for (Command* command : finished) {
            if (Matches(command, newCommand, false)) {
                return TRUE;
            }
        }
        return FALSE;
    }
    BOOL found = FALSE;
    EnterCriticalSection(&waitingLock_);
    bool first = true;
    for (Command* command : waiting_) {
        if (Matches(command, newCommand, first)) {
            found = TRUE;
            break;
        }
        first = false;
    }
    LeaveCriticalSection(&waitingLock_);
    return found;
}

void SerialCommandQueue::DeleteHeld() {
    if (!IsOpen()) {
        return;
    }
    EnterCriticalSection(&waitingLock_);
    EnterCriticalSection(&finishedLock_);
    std::list<Command*> held;
    held.splice(held.end(), waiting_);
    held.splice(held.end(), finished_);
    current_ = nullptr;
    LeaveCriticalSection(&finishedLock_);
    LeaveCriticalSection(&waitingLock_);
    for (Command* command : held) {
        delete command;
    }
}

void SerialCommandQueue::Close() {
    waitHandles_[0] = nullptr;
    waitHandles_[1] = nullptr;
    if (waitingLockInited_) {
        DeleteCriticalSection(&waitingLock_);
        waitingLockInited_ = false;
    }
    if (finishedLockInited_) {
        DeleteCriticalSection(&finishedLock_);
        finishedLockInited_ = false;
    }
    if (semaphore_ != nullptr) {
        CloseHandle(semaphore_);
        semaphore_ = nullptr;
    }
    for (Command* command : waiting_) {
        delete command;
    }
    for (Command* command : finished_) {
        delete command;
    }
    waiting_.clear();
    finished_.clear();
    current_ = nullptr;
}

// What the worker thread shares with its processor; the worker holds a reference of its own
// for its whole run. Stop joins the worker before the processor lets go of it.
struct SerialCommandProcessor::Worker {
    Worker() { InitializeCriticalSection(&lock); }
    ~Worker() {
        queue.Close();
        DeleteCriticalSection(&lock);
    }

    // Worker thread: the loop over the queue.
    unsigned Run();
    // Moves the current command to the finished list and posts its result.
    void Report(Command* command, HRESULT hr);

    SerialCommandQueue queue;
    CRITICAL_SECTION lock{};
    SerialCommandProcessor* processor = nullptr;
    std::atomic<bool> abort{false};
    std::atomic<bool> stopped{false};
};

void SerialCommandProcessor::Worker::Report(Command* command, HRESULT hr) {
    EnterCriticalSection(&lock);
    queue.FinishCurrent();
    processor->PostResult(command, hr);
    LeaveCriticalSection(&lock);
}

unsigned SerialCommandProcessor::Worker::Run() {
    for (;;) {
        if (abort) {
            stopped = true;
            return 0;
        }
        BOOL stopSignalled = FALSE;
        const BOOL taken = queue.Next(stopSignalled);
        if (taken && abort) {
            // Taken but not run: it is reported as aborted, so Stop hands it out.
            if (Command* command = queue.Current()) {
                Report(command, E_ABORT);
            }
        }
        if (!taken || abort) {
            if (stopSignalled || abort) {
                stopped = true;
                return 0;
            }
            break;
        }
        Command* command = queue.Current();
        if (command == nullptr) {
            break;
        }
        const DWORD flags = command->GetFlags();
        bool run = !command->IsDone() || (flags & kCommandRunWhenDone) != 0;
        if (stopSignalled && (flags & kCommandSkipWhenStopping) != 0) {
            run = false;
        }
        // A command that cannot run (its database failed to open) completes with the
        // failure; the worker goes on, so later commands are not stranded. An interrupted
        // statement fails inside Execute and is reported the same way.
        const HRESULT hr = run && !command->Execute() ? E_FAIL : S_OK;
        Report(command, hr);
    }
    stopped = true;
    EnterCriticalSection(&lock);
    queue.ClearCurrent();
    processor->PostError(nullptr);
    LeaveCriticalSection(&lock);
    return 1;
}

SerialCommandProcessor::SerialCommandProcessor(CommandProcessorHub* owner,
                                               SerialProcessorSettings settings)
    : CommandProcessorBase(owner, settings.names), settings_(std::move(settings)) {}

SerialCommandProcessor::~SerialCommandProcessor() {
    Stop();
}

unsigned __stdcall SerialCommandProcessor::ThreadMain(void* argument) {
    std::unique_ptr<std::shared_ptr<Worker>> held(static_cast<std::shared_ptr<Worker>*>(argument));
    return (*held)->Run();
}

BOOL SerialCommandProcessor::Start() {
    if (worker_ != nullptr) {
        return FALSE;
    }
    if (!RegisterMessages()) {
        UnregisterMessages();
        return FALSE;
    }
    auto worker = std::make_shared<Worker>();
    worker->queue.SetFailureSource(settings_.failureSource);
    if (!worker->queue.Open(GetStopEvent())) {
        UnregisterMessages();
        return FALSE;
    }
    worker->processor = this;
    auto* argument = new std::shared_ptr<Worker>(worker);
    thread_ = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &SerialCommandProcessor::ThreadMain, argument, 0, &threadId_));
    if (thread_ == nullptr) {
        delete argument;
        UnregisterMessages();
        return FALSE;
    }
    worker_ = std::move(worker);
    NotifyStarted();
    return TRUE;
}

void SerialCommandProcessor::Stop() {
    if (worker_ == nullptr) {
        return;
    }
    NotifyStopping();
    if (thread_ != nullptr && WaitForSingleObject(thread_, settings_.stopWaitMs) != WAIT_OBJECT_0) {
        worker_->abort = true;
        // A worker still waiting for work wakes on the stop event.
        if (HANDLE stopEvent = GetStopEvent()) {
            SetEvent(stopEvent);
        }
        // An interrupt reaches only a statement that already runs, so it is repeated until
        // the worker has ended.
        const DWORD slice = settings_.stopWaitMs < kInterruptRepeatMs
                                ? (settings_.stopWaitMs > 0 ? settings_.stopWaitMs : 1)
                                : kInterruptRepeatMs;
        do {
            worker_->queue.InterruptCurrent();
        } while (WaitForSingleObject(thread_, slice) != WAIT_OBJECT_0);
    }
    if (thread_ != nullptr) {
        CloseHandle(thread_);
        thread_ = nullptr;
        threadId_ = 0;
    }
    // Results already posted are handed out before the commands are deleted.
    UnregisterMessages();
    worker_->queue.Close();
    worker_.reset();
}

bool SerialCommandProcessor::IsStopped() const {
    return worker_ == nullptr || worker_->stopped;
}

HRESULT SerialCommandProcessor::AcceptCommand(Command* command, int& duplicates, bool& taken) {
    taken = true;
    duplicates = 0;
    if (worker_ == nullptr || worker_->stopped) {
        // Nothing would ever run it.
        return E_FAIL;
    }
    SerialCommandQueue& queue = worker_->queue;
    const DWORD flags = command->GetFlags();
    if ((flags & (kCommandMatchFirstWaiting | kCommandMatchAnywhere)) != 0) {
        duplicates = queue.FindEqual(command, settings_.matchWaitingOnly) ? 1 : 0;
        if (duplicates == 1 && (flags & kCommandDropDuplicate) != 0) {
            taken = false;
            return S_OK;
        }
    }
    return queue.Push(command) ? S_OK : E_FAIL;
}

HRESULT SerialCommandProcessor::BeforeResult(Command* /*command*/, HRESULT /*hr*/) {
    Command* popped = nullptr;
    return worker_ != nullptr && worker_->queue.PopFinished(popped) ? S_OK : E_FAIL;
}

bool SerialCommandProcessor::HoldsCommandOfKind(const GUID& iid) {
    bool found = false;
    if (worker_ != nullptr) {
        worker_->queue.ForEach([&](Command* command) {
            if (!found && command->IsKindOf(iid)) {
                found = true;
            }
        });
    }
    return found;
}

bool SerialCommandProcessor::DetachSinkFromCommands(void* sink) {
    if (worker_ != nullptr) {
        worker_->queue.ForEach([&](Command* command) { DetachSink(command, sink); });
    }
    return false;
}

}  // namespace storage
