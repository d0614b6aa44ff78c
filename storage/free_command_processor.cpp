/*
 * Runs commands as soon as they are accepted and owns them in running_, keyed by their own
 * address, until Finish, a handed-back result or Stop ends them. CommandTimerSet lets running
 * commands share one window timer per interval: it keeps clients by timer id and timers by
 * interval, and ProcessWindowMessage routes WM_TIMER into it. Detach is the one path out of
 * running_, and it also drops the command's timer. A result goes through TakeHandedBack and then
 * AfterResult, so the entry stays listed, holding null, while its result is handled.
 */
#include "storage/free_command_processor.h"

#include <vector>

#include "storage/message_window.h"

namespace storage {

namespace {
constexpr HRESULT kNoNotice = VELMORA_HR(0xFFFFFFFFu);
}

// Unregistering first keeps each client on one timer at most. A client whose interval already has
// a timer joins it, so two clients at 500 ms share one timer id; a failed SetTimer returns false
// and leaves the client unregistered.
bool CommandTimerSet::Register(TimerClient* client, UINT intervalMs) {
    Unregister(client);
    const auto known = timerByInterval_.find(intervalMs);
    if (known != timerByInterval_.end()) {
        clientsByTimer_.emplace(known->second, client);
        return true;
    }
    const UINT_PTR timer = owner_.SetTimer(intervalMs);
    if (timer == 0) {
        return false;
    }
    clientsByTimer_.emplace(timer, client);
    timerByInterval_.emplace(intervalMs, timer);
    return true;
}

bool CommandTimerSet::Unregister(TimerClient* client) {
    auto entry = clientsByTimer_.begin();
    // A linear walk, because the map is keyed by timer and not by client; only the client's first
    // entry is removed.
    while (entry != clientsByTimer_.end() && entry->second != client) {
        ++entry;
    }
    if (entry == clientsByTimer_.end()) {
        return false;
    }
    const UINT_PTR timer = entry->first;
    clientsByTimer_.erase(entry);
    // Takes the client out of every tick in progress, nested ones included, so it is not called
    // after it has left.
    for (std::list<TimerClient*>* list : firing_) {
        for (auto it = list->begin(); it != list->end(); ++it) {
            if (*it == client) {
                list->erase(it);
                break;
            }
        }
    }
    // Other clients still share the timer, so it keeps running.
    if (clientsByTimer_.count(timer) != 0) {
        return true;
    }
    for (auto it = timerByInterval_.begin(); it != timerByInterval_.end(); ++it) {
        if (it->second == timer) {
            timerByInterval_.erase(it);
            break;
        }
    }
    // Returns the window's KillTimer result, which is also false when there is no message window.
    return owner_.KillTimer(timer) != FALSE;
}

BOOL CommandTimerSet::OnTimer(UINT_PTR timerId) {
    const auto range = clientsByTimer_.equal_range(timerId);
    if (range.first == range.second) {
        return FALSE;
    }
    // A snapshot: clients registered during the tick wait for the next one, and clients
    // unregistered meanwhile are struck from it through firing_.
    std::list<TimerClient*> clients;
    for (auto it = range.first; it != range.second; ++it) {
        clients.push_back(it->second);
    }
    // firing_ holds a pointer to this stack list only until the loop ends.
    firing_.push_back(&clients);
    while (!clients.empty()) {
        TimerClient* client = clients.front();
        clients.pop_front();
        // An inactive client stays registered; it is only skipped for this tick.
        if (client->IsTimerActive()) {
            client->OnTimer();
        }
    }
    firing_.remove(&clients);
    return TRUE;
}

void CommandTimerSet::Clear() {
    std::vector<UINT_PTR> timers;
    for (const auto& entry : clientsByTimer_) {
        // A multimap keeps equal timer ids next to each other, so comparing with the last id
        // pushed is enough to drop duplicates.
        if (timers.empty() || timers.back() != entry.first) {
            timers.push_back(entry.first);
        }
    }
    // The maps are emptied before the timers are killed, so nothing is left pointing at a killed
    // id.
    clientsByTimer_.clear();
    timerByInterval_.clear();
    for (UINT_PTR timer : timers) {
        owner_.KillTimer(timer);
    }
}

FreeCommandProcessor::FreeCommandProcessor(CommandProcessorHub* owner, ProcessorMessageNames names)
    : CommandProcessorBase(owner, std::move(names)), timers_(*this) {}

FreeCommandProcessor::~FreeCommandProcessor() {
    Stop();
}

BOOL FreeCommandProcessor::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam,
                                                LPARAM lParam, LRESULT& result, DWORD mapId) {
    // A WM_TIMER whose id no client uses makes OnTimer return FALSE and goes on to the base class.
    if (mapId == 0 && message == WM_TIMER && timers_.OnTimer(static_cast<UINT_PTR>(wParam))) {
        result = 0;
        return TRUE;
    }
    return CommandProcessorBase::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

BOOL FreeCommandProcessor::Start() {
    if (!RegisterMessages()) {
        // UnregisterMessages is called before reporting the failure, whatever part of the
        // registration went through.
        UnregisterMessages();
        return FALSE;
    }
    NotifyStarted();
    return TRUE;
}

void FreeCommandProcessor::Stop() {
    // With nothing registered and nothing running, a second Stop, such as the destructor's after
    // an explicit one, does nothing.
    if (!ResultChannel().IsRegistered() && running_.empty()) {
        return;
    }
    NotifyStopping();
    timers_.Clear();
    // Results already posted are handed out first; what still runs is deleted.
    UnregisterMessages();
    std::map<Command*, std::unique_ptr<Command>> running;
    // The swap empties running_ before the commands are deleted at the end of the scope, so a
    // command's destructor that calls back into the processor finds nothing running.
    running.swap(running_);
}

void FreeCommandProcessor::CancelCommands() {
    // Keys are copied first because Cancel may finish commands and erase entries of running_.
    std::vector<Command*> commands;
    for (const auto& entry : running_) {
        commands.push_back(entry.first);
    }
    for (Command* command : commands) {
        // A command finished by an earlier Cancel in this loop is no longer listed and is skipped.
        if (running_.count(command) != 0 && command->IsKindOf(IID_ICancelableCommand)) {
            command->Cancel();
        }
    }
}

// wasRunning is true even when the entry held null because its result is being handled; the
// returned pointer is null then.
std::unique_ptr<Command> FreeCommandProcessor::Detach(Command* command, bool& wasRunning) {
    wasRunning = false;
    const auto entry = running_.find(command);
    if (command == nullptr || entry == running_.end()) {
        return nullptr;
    }
    wasRunning = true;
    std::unique_ptr<Command> owned = std::move(entry->second);
    running_.erase(entry);
    // A command that is also a timer client loses its timer together with its entry, so no tick
    // reaches a detached command.
    if (auto* client = dynamic_cast<TimerClient*>(command)) {
        timers_.Unregister(client);
    }
    return owned;
}

// The observer is told while `owned` still keeps the command alive. With deleteIt the command is
// deleted on return; otherwise it is released, and TakeHandedBack takes it back when its posted
// result arrives.
BOOL FreeCommandProcessor::Finish(Command* command, HRESULT hr, BOOL deleteIt) {
    bool wasRunning = false;
    std::unique_ptr<Command> owned = Detach(command, wasRunning);
    if (!wasRunning) {
        return FALSE;
    }
    if (observer_ != nullptr) {
        if (hr == E_UNEXPECTED) {
            observer_->OnError(this, command);
        } else if (hr != kNoNotice) {
            observer_->OnResult(this, command, hr);
        }
    }
    if (!deleteIt) {
        (void)owned.release();  // the caller's now
    }
    return TRUE;
}

UINT_PTR FreeCommandProcessor::SetTimer(UINT intervalMs) {
    MessageWindow* window = GetMessageWindow();
    return window != nullptr ? window->SetTimer(intervalMs, 0) : 0;
}

BOOL FreeCommandProcessor::KillTimer(UINT_PTR id) {
    MessageWindow* window = GetMessageWindow();
    return window != nullptr && window->KillTimer(id);
}

HRESULT FreeCommandProcessor::AcceptCommand(std::unique_ptr<Command>& command, int& duplicates) {
    duplicates = 0;
    const DWORD flags = command->GetFlags();
    // The duplicate search runs only for commands flagged both match-anywhere and drop-duplicate;
    // the first running command whose IsSameAs gives a non-zero count stops it.
    if ((flags & kCommandMatchAnywhere) != 0 && (flags & kCommandDropDuplicate) != 0) {
        for (const auto& entry : running_) {
            duplicates = entry.first->IsSameAs(command.get());
            if (duplicates != 0) {
                return S_OK;  // not kept
            }
        }
    }
    // A refused or duplicate command stays in the caller's `command`; only a started one moves
    // into running_.
    const HRESULT hr = command->Start();
    if (hr != S_OK) {
        return hr;
    }
    Command* const started = command.get();
    // The key is taken before the move, because `command` is null after it.
    running_.emplace(started, std::move(command));
    return S_OK;
}

std::unique_ptr<Command> FreeCommandProcessor::TakeHandedBack(Command* command) {
    const auto entry = running_.find(command);
    if (entry != running_.end()) {
        // Still listed while its result is handled; AfterResult ends the entry.
        return std::move(entry->second);
    }
    // A command that Finish let go of comes back with its posted result.
    return std::unique_ptr<Command>(command);
}

HRESULT FreeCommandProcessor::AfterResult(Command* command, HRESULT /*hr*/, HRESULT /*processed*/) {
    bool wasRunning = false;
    // Removes the entry that TakeHandedBack left holding null; the returned pointer is dropped.
    Detach(command, wasRunning);
    return S_OK;
}

void FreeCommandProcessor::OnErrorReported(Command* command) {
    bool wasRunning = false;
    // A reported error ends the entry the same way a handled result does.
    Detach(command, wasRunning);
}

bool FreeCommandProcessor::HoldsCommandOfKind(const GUID& iid) {
    // The key stays a valid address while its entry holds null, since the result handling owns the
    // command then.
    for (const auto& entry : running_) {
        if (entry.first->IsKindOf(iid)) {
            return true;
        }
    }
    return false;
}

bool FreeCommandProcessor::DetachSinkFromCommands(void* sink) {
    bool found = false;
    // Does not stop at the first match: every running command loses the sink.
    for (const auto& entry : running_) {
        if (DetachSink(entry.first, sink)) {
            found = true;
        }
    }
    return found;
}

}  // namespace storage
