#include "storage/serial_command_processor.h"

#include <string>
#include <utility>
#include <vector>

#include "storage/database.h"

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
    waitHandles_[0] = stopEvent;
    waitHandles_[1] = semaphore_;
    return TRUE;
}

BOOL SerialCommandQueue::Push(std::unique_ptr<Command>& command) {
    if (!CheckOpen(__LINE__)) {
        return FALSE;
    }
    platform::object_lock lock(waitingLock_);
    std::list<std::unique_ptr<Command>>::iterator placed;
    const int priority = command->GetPriority();
    const Command::TransactionRole role = command->GetTransactionRole();
    const bool pinned = role != Command::TransactionRole::kNone || openTransactions_ > 0;
    if (!pinned && !waiting_.empty() && waiting_.back()->GetPriority() > priority) {
        // Not ahead of a pinned command: the search starts after the last one.
        auto it = waiting_.begin();
        if (lastPinned_ != nullptr) {
            while (it->get() != lastPinned_) {
                ++it;
            }
            ++it;
        }
        while (it != waiting_.end() && (*it)->GetPriority() <= priority) {
            ++it;
        }
        placed = waiting_.insert(it, std::move(command));
    } else {
        placed = waiting_.insert(waiting_.end(), std::move(command));
    }
    // Counted while the lock is held: the worker takes commands only under the lock, so a
    // command refused at the full count is taken back before anyone could run it.
    const BOOL counted = ReleaseSemaphore(semaphore_, 1, nullptr);
    if (!counted) {
        command = std::move(*placed);
        waiting_.erase(placed);
        return counted;
    }
    if (pinned) {
        lastPinned_ = placed->get();
    }
    if (role == Command::TransactionRole::kOpens) {
        ++openTransactions_;
    } else if (role == Command::TransactionRole::kEnds && openTransactions_ > 0) {
        --openTransactions_;
    }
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
    platform::object_lock lock(waitingLock_);
    if (waiting_.empty()) {
        return FALSE;
    }
    current_ = std::move(waiting_.front());
    waiting_.pop_front();
    if (current_.get() == lastPinned_) {
        lastPinned_ = nullptr;
    }
    return TRUE;
}

Command* SerialCommandQueue::Current() {
    platform::object_lock lock(waitingLock_);
    return current_.get();
}

void SerialCommandQueue::InterruptCurrent(bool spareAtStop) {
    if (!IsOpen()) {
        return;
    }
    // Under the lock the current command stays current (the worker needs the lock to move
    // it on), and only the user-interface thread deletes commands.
    platform::object_lock lock(waitingLock_);
    if (current_ != nullptr && !(spareAtStop && current_->MustRunAtStop())) {
        current_->Interrupt();
    }
}

void SerialCommandQueue::FinishCurrent() {
    platform::object_lock waitingLock(waitingLock_);
    platform::object_lock finishedLock(finishedLock_);
    if (current_ != nullptr) {
        finished_.push_back(std::move(current_));
    }
}

void SerialCommandQueue::HoldCurrent() {
    platform::object_lock lock(waitingLock_);
    if (current_ != nullptr) {
        held_.push_back(std::move(current_));
    }
}

void SerialCommandQueue::FinishHeld(Command* command) {
    platform::object_lock waitingLock(waitingLock_);
    platform::object_lock finishedLock(finishedLock_);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->get() == command) {
            finished_.push_back(std::move(*it));
            held_.erase(it);
            return;
        }
    }
}

bool SerialCommandQueue::HasWaiting() {
    platform::object_lock lock(waitingLock_);
    return !waiting_.empty();
}

void SerialCommandQueue::ClearCurrent() {
    if (!IsOpen()) {
        return;
    }
    std::unique_ptr<Command> current;
    platform::object_lock lock(waitingLock_);
    current = std::move(current_);
}

std::unique_ptr<Command> SerialCommandQueue::TakeFinished(Command* command) {
    if (!IsOpen()) {
        return nullptr;
    }
    platform::object_lock lock(finishedLock_);
    for (auto it = finished_.begin(); it != finished_.end(); ++it) {
        if (it->get() == command) {
            std::unique_ptr<Command> taken = std::move(*it);
            finished_.erase(it);
            return taken;
        }
    }
    return nullptr;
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
        // Compared outside the locks; only this thread deletes commands.
        std::vector<Command*> waiting;
        std::vector<Command*> finished;
        Command* current = nullptr;
        {
            platform::object_lock waitingLock(waitingLock_);
            platform::object_lock finishedLock(finishedLock_);
            for (const auto& command : waiting_) {
                waiting.push_back(command.get());
            }
            current = current_.get();
            for (const auto& command : held_) {
                finished.push_back(command.get());
            }
            for (const auto& command : finished_) {
                finished.push_back(command.get());
            }
        }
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
    platform::object_lock lock(waitingLock_);
    bool first = true;
    for (const auto& command : waiting_) {
        if (Matches(command.get(), newCommand, first)) {
            return TRUE;
        }
        first = false;
    }
    return FALSE;
}

void SerialCommandQueue::Close() {
    waitHandles_[0] = nullptr;
    waitHandles_[1] = nullptr;
    if (semaphore_ != nullptr) {
        CloseHandle(semaphore_);
        semaphore_ = nullptr;
    }
    // Deleted outside the locks.
    std::list<std::unique_ptr<Command>> held;
    std::unique_ptr<Command> current;
    {
        platform::object_lock waitingLock(waitingLock_);
        platform::object_lock finishedLock(finishedLock_);
        held.splice(held.end(), waiting_);
        held.splice(held.end(), held_);
        held.splice(held.end(), finished_);
        current = std::move(current_);
        lastPinned_ = nullptr;
        openTransactions_ = 0;
    }
}

// What the worker thread shares with its processor; the worker holds a reference of its own
// for its whole run. Stop joins the worker before the processor lets go of it.
struct SerialCommandProcessor::Worker {
    ~Worker() { queue.Close(); }

    // Worker thread: the loop over the queue.
    unsigned Run();
    // Moves the current command to the finished list and posts its result.
    void Report(Command* command, HRESULT hr);
    // Ends the open group of writes, if any, and hands its commands back in the order they
    // ran, each told first how the group ended.
    void EndGroup();

    SerialCommandQueue queue;
    // Keeps a command's move to the finished list and its post together, so results are
    // posted in finishing order.
    platform::critical_section_object lock;
    SerialCommandProcessor* processor = nullptr;
    std::atomic<bool> abort{false};
    // A draining stop past its wait: only the commands that must run at stop still run.
    std::atomic<bool> mustRunOnly{false};
    std::atomic<bool> stopped{false};
    // Worker thread: the open group of writes (its database, when it began, and the commands
    // that ran inside it with the result of their runs).
    Database* group = nullptr;
    ULONGLONG groupBegun = 0;
    std::vector<std::pair<Command*, HRESULT>> grouped;
};

void SerialCommandProcessor::Worker::Report(Command* command, HRESULT hr) {
    // Run, failed or dropped, the command has had its turn.
    command->EndTurn();
    platform::object_lock held(lock);
    queue.FinishCurrent();
    processor->PostResult(command, hr);
}

void SerialCommandProcessor::Worker::EndGroup() {
    if (group == nullptr) {
        return;
    }
    const HRESULT failure = group->EndWriteGroup();
    group = nullptr;
    std::vector<std::pair<Command*, HRESULT>> ran;
    ran.swap(grouped);
    for (const auto& [command, hr] : ran) {
        command->OnWriteGroupEnded(failure);
        // Its turn ends once what it wrote is in the file (or known not to be).
        command->EndTurn();
        platform::object_lock held(lock);
        queue.FinishHeld(command);
        processor->PostResult(command, hr);
    }
}

unsigned SerialCommandProcessor::Worker::Run() {
    const bool groups = processor->Settings().groupsWrites;
    const DWORD groupMs = processor->Settings().writeGroupMs;
    for (;;) {
        if (abort) {
            EndGroup();
            stopped = true;
            return 0;
        }
        if (group != nullptr && !queue.HasWaiting()) {
            // Nothing waits behind the group's writes: they go to the file now.
            EndGroup();
        }
        BOOL stopSignalled = FALSE;
        const BOOL taken = queue.Next(stopSignalled);
        if (taken && abort) {
            EndGroup();
            // Taken but not run: it is reported as aborted, so Stop hands it out.
            if (Command* command = queue.Current()) {
                Report(command, E_ABORT);
            }
        }
        if (!taken || abort) {
            EndGroup();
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
        const bool dropped = mustRunOnly && !command->MustRunAtStop();
        Database* joins = groups && run && !dropped ? command->WriteGroupDatabase() : nullptr;
        if (group != nullptr && (joins != group || !group->InWriteGroup() ||
                                 GetTickCount64() - groupBegun >= groupMs)) {
            // Nothing that is no write of the group runs (or is handed back) before the group's
            // writes are in the file, nor does a group stay open for long.
            EndGroup();
        }
        if (dropped) {
            // Dropped by a draining stop: it completes as cut short.
            Report(command, E_ABORT);
            continue;
        }
        if (run && !command->WaitForTurns(abort)) {
            // The stop cut short its wait for the commands of the queue it runs after.
            Report(command, E_ABORT);
            continue;
        }
        if (joins != nullptr && group == nullptr && joins->BeginWriteGroup()) {
            group = joins;
            groupBegun = GetTickCount64();
        }
        const bool inGroup = joins != nullptr && joins == group;
        // A command that cannot run (its database failed to open) completes with the
        // failure; the worker goes on, so later commands are not stranded. An interrupted
        // statement fails inside Execute and is reported the same way.
        const HRESULT hr = run && !command->Execute() ? E_FAIL : S_OK;
        if (!inGroup) {
            Report(command, hr);
            continue;
        }
        queue.HoldCurrent();
        grouped.emplace_back(command, hr);
        if (!group->InWriteGroup()) {
            // SQLite ended the group's transaction with a failure.
            EndGroup();
        }
    }
    stopped = true;
    platform::object_lock held(lock);
    queue.ClearCurrent();
    processor->PostError(nullptr);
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
    // The thread's own reference; the thread takes it over once it runs.
    auto argument = std::make_unique<std::shared_ptr<Worker>>(worker);
    thread_ = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 0, &SerialCommandProcessor::ThreadMain, argument.get(), 0, &threadId_));
    if (thread_ == nullptr) {
        UnregisterMessages();
        return FALSE;
    }
    (void)argument.release();
    worker_ = std::move(worker);
    NotifyStarted();
    return TRUE;
}

void SerialCommandProcessor::Stop() {
    if (worker_ == nullptr) {
        return;
    }
    NotifyStopping();
    if (thread_ != nullptr && WaitForSingleObject(thread_, settings_.stopWaitMs) != WAIT_OBJECT_0 &&
        settings_.drainAtStop) {
        // What its owner answered for still runs, however long that takes; the rest is
        // dropped, and a command of the rest that runs is cut short.
        worker_->mustRunOnly = true;
        if (HANDLE stopEvent = GetStopEvent()) {
            SetEvent(stopEvent);
        }
        do {
            worker_->queue.InterruptCurrent(true);
        } while (WaitForSingleObject(thread_, kInterruptRepeatMs) != WAIT_OBJECT_0);
    } else if (thread_ != nullptr && WaitForSingleObject(thread_, 0) != WAIT_OBJECT_0) {
        worker_->abort = true;
        if (after_ != nullptr) {
            after_->Wake();
        }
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

void SerialCommandProcessor::OrderAfter(SerialCommandProcessor& earlier) {
    if (earlier.turns_ == nullptr) {
        earlier.turns_ = std::make_shared<QueueOrder>();
    }
    after_ = earlier.turns_;
}

bool SerialCommandProcessor::IsStopped() const {
    return worker_ == nullptr || worker_->stopped;
}

HRESULT SerialCommandProcessor::AcceptCommand(std::unique_ptr<Command>& command, int& duplicates) {
    duplicates = 0;
    if (worker_ == nullptr || worker_->stopped) {
        // Nothing would ever run it.
        return E_FAIL;
    }
    SerialCommandQueue& queue = worker_->queue;
    // Its place in the order between queues, taken at submission: a command dropped or
    // refused below ends its turn when it is deleted.
    if (turns_ != nullptr) {
        command->HoldTurn(turns_, turns_->Take());
    }
    if (after_ != nullptr) {
        command->RunAfter(after_, after_->LastTaken());
    }
    const DWORD flags = command->GetFlags();
    if ((flags & (kCommandMatchFirstWaiting | kCommandMatchAnywhere)) != 0) {
        duplicates = queue.FindEqual(command.get(), settings_.matchWaitingOnly) ? 1 : 0;
        if (duplicates == 1 && (flags & kCommandDropDuplicate) != 0) {
            return S_OK;  // not kept
        }
    }
    return queue.Push(command) ? S_OK : E_FAIL;
}

std::unique_ptr<Command> SerialCommandProcessor::TakeHandedBack(Command* command) {
    return worker_ != nullptr ? worker_->queue.TakeFinished(command) : nullptr;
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
