#include "storage/free_command_processor.h"

#include <vector>

#include "storage/message_window.h"

namespace storage {

namespace {
constexpr HRESULT kNoNotice = VELMORA_HR(0xFFFFFFFFu);
}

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
    while (entry != clientsByTimer_.end() && entry->second != client) {
        ++entry;
    }
    if (entry == clientsByTimer_.end()) {
        return false;
    }
    const UINT_PTR timer = entry->first;
    clientsByTimer_.erase(entry);
    for (std::list<TimerClient*>* list : firing_) {
        for (auto it = list->begin(); it != list->end(); ++it) {
            if (*it == client) {
                list->erase(it);
                break;
            }
        }
    }
    if (clientsByTimer_.count(timer) != 0) {
        return true;
    }
    for (auto it = timerByInterval_.begin(); it != timerByInterval_.end(); ++it) {
        if (it->second == timer) {
            timerByInterval_.erase(it);
            break;
        }
    }
    return owner_.KillTimer(timer) != FALSE;
}

BOOL CommandTimerSet::OnTimer(UINT_PTR timerId) {
    const auto range = clientsByTimer_.equal_range(timerId);
    if (range.first == range.second) {
        return FALSE;
    }
    std::list<TimerClient*> clients;
    for (auto it = range.first; it != range.second; ++it) {
        clients.push_back(it->second);
    }
    firing_.push_back(&clients);
    while (!clients.empty()) {
        TimerClient* client = clients.front();
        clients.pop_front();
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
        if (timers.empty() || timers.back() != entry.first) {
            timers.push_back(entry.first);
        }
    }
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
    if (mapId == 0 && message == WM_TIMER && timers_.OnTimer(static_cast<UINT_PTR>(wParam))) {
        result = 0;
        return TRUE;
    }
    return CommandProcessorBase::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

BOOL FreeCommandProcessor::Start() {
    if (!RegisterMessages()) {
        UnregisterMessages();
        return FALSE;
    }
    NotifyStarted();
    return TRUE;
}

void FreeCommandProcessor::Stop() {
    if (!ResultChannel().IsRegistered() && running_.empty()) {
        return;
    }
    NotifyStopping();
    timers_.Clear();
    // Results already posted are handed out first; what still runs is deleted.
    UnregisterMessages();
    std::map<Command*, bool> running;
    running.swap(running_);
    for (const auto& entry : running) {
        delete entry.first;
    }
}

void FreeCommandProcessor::CancelCommands() {
    std::vector<Command*> commands;
    for (const auto& entry : running_) {
        commands.push_back(entry.first);
    }
    for (Command* command : commands) {
        if (running_.count(command) != 0 && command->IsKindOf(IID_ICancelableCommand)) {
            command->Cancel();
        }
    }
}

BOOL FreeCommandProcessor::Finish(Command* command, HRESULT hr, BOOL deleteIt) {
    if (command == nullptr || running_.erase(command) == 0) {
        return FALSE;
    }
    if (auto* client = dynamic_cast<TimerClient*>(command)) {
        timers_.Unregister(client);
    }
    if (observer_ != nullptr) {
        if (hr == E_UNEXPECTED) {
            observer_->OnError(this, command);
        } else if (hr != kNoNotice) {
            observer_->OnResult(this, command, hr);
        }
    }
    if (deleteIt) {
        delete command;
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

HRESULT FreeCommandProcessor::AcceptCommand(Command* command, int& duplicates, bool& taken) {
    duplicates = 0;
    taken = true;
    const DWORD flags = command->GetFlags();
    if ((flags & kCommandMatchAnywhere) != 0 && (flags & kCommandDropDuplicate) != 0) {
        for (const auto& entry : running_) {
            duplicates = entry.first->IsSameAs(command);
            if (duplicates != 0) {
                taken = false;
                return S_OK;
            }
        }
    }
    const HRESULT hr = command->Start();
    if (hr != S_OK) {
        return hr;
    }
    running_.emplace(command, true);
    return S_OK;
}

HRESULT FreeCommandProcessor::AfterResult(Command* command, HRESULT /*hr*/, HRESULT /*processed*/) {
    Finish(command, kNoNotice, FALSE);
    return S_OK;
}

void FreeCommandProcessor::OnErrorReported(Command* command) {
    Finish(command, kNoNotice, FALSE);
}

bool FreeCommandProcessor::HoldsCommandOfKind(const GUID& iid) {
    for (const auto& entry : running_) {
        if (entry.first->IsKindOf(iid)) {
            return true;
        }
    }
    return false;
}

bool FreeCommandProcessor::DetachSinkFromCommands(void* sink) {
    bool found = false;
    for (const auto& entry : running_) {
        if (DetachSink(entry.first, sink)) {
            found = true;
        }
    }
    return found;
}

}  // namespace storage
