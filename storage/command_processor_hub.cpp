/*
 * Builds and runs the processor set from its settings and routes each command to one processor.
 * The constructor makes the free processor, then adds each serial queue in order, wiring any queue
 * to an earlier one it names. Start creates a manual-reset stop event, then starts the serial
 * processors and finally the free one. Window messages and queries visit the serial processors
 * before the free one. Processor notices come back through the private observer methods and go on
 * to the optional listener.
 */
#include "storage/command_processor_hub.h"

namespace storage {

CommandProcessorHubSettings CommandProcessorHubSettings::Catalogue() {
    CommandProcessorHubSettings settings;
    settings.freeNames = {L"Velmora.DownloadKernel.FreeCommandProcessor.ResultMessage",
                          L"Velmora.DownloadKernel.FreeCommandProcessor.ErrorMessage"};
    SerialProcessorSettings serial;
    serial.names = {L"Velmora.DownloadKernel.SerialCommandProcessor.ResultMessage",
                    L"Velmora.DownloadKernel.SerialCommandProcessor.ErrorMessage"};
    serial.stopWaitMs = 5000;
    settings.serialQueues.push_back(std::move(serial));
    return settings;
}

CommandProcessorHub::CommandProcessorHub(ISoftwareMgrAccess* access,
                                         CommandProcessorHubSettings settings)
    : free_(std::make_unique<FreeCommandProcessor>(this, std::move(settings.freeNames))),
      access_(access) {
    for (auto& serial : settings.serialQueues) {
        AddSerialQueue(std::move(serial));
    }
}

// Everything is stopped before it is destroyed, so no worker outlives its processor; serial
// processors are destroyed before the free one.
CommandProcessorHub::~CommandProcessorHub() {
    Stop();
    serial_.clear();
    free_.reset();
}

bool CommandProcessorHub::AddSerialQueue(SerialProcessorSettings settings) {
    for (const auto& serial : serial_) {
        if (serial->Settings().queueId == settings.queueId) {
            return false;
        }
    }
    // Only queues added earlier are searched, so a queue named by `runsAfter` must be added first
    // or the new queue runs unordered.
    SerialCommandProcessor* earlier = nullptr;
    if (settings.runsAfter != kNullGuid) {
        for (const auto& serial : serial_) {
            if (serial->Settings().queueId == settings.runsAfter) {
                earlier = serial.get();
            }
        }
    }
    serial_.push_back(std::make_unique<SerialCommandProcessor>(this, std::move(settings)));
    if (earlier != nullptr) {
        serial_.back()->OrderAfter(*earlier);
    }
    return true;
}

BOOL CommandProcessorHub::Start() {
    // Manual reset (TRUE) keeps the event set once signalled, so every waiting worker sees it, not
    // just the first.
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent_ == nullptr) {
        // Stop also closes whatever was made, so a failed start leaves no open event behind.
        Stop();
        return FALSE;
    }
    for (auto& serial : serial_) {
        serial->SetObserver(this);
        if (!serial->Start()) {
            Stop();
            return FALSE;
        }
    }
    free_->SetObserver(this);
    if (!free_->Start()) {
        Stop();
        return FALSE;
    }
    if (listener_ != nullptr) {
        listener_->OnStarted();
    }
    return TRUE;
}

CommandProcessorBase* CommandProcessorHub::ProcessorFor(Command& command) {
    if (!command.IsKindOf(IID_ISerialCommand)) {
        return free_.get();
    }
    // The first match in add order wins: a queue whose identifier is null takes every serial
    // command that reaches it, so queues after it never see any.
    for (auto& serial : serial_) {
        const GUID& id = serial->Settings().queueId;
        if (id == kNullGuid || command.IsKindOf(id)) {
            return serial.get();
        }
    }
    return nullptr;
}

HRESULT CommandProcessorHub::Submit(std::unique_ptr<Command>& command) {
    if (command == nullptr) {
        return E_INVALIDARG;
    }
    CommandProcessorBase* processor = ProcessorFor(*command);
    // S_FALSE leaves `command` unmoved, so the caller keeps it.
    return processor != nullptr ? processor->Submit(std::move(command)) : S_FALSE;
}

HRESULT CommandProcessorHub::Submit(Command* command) {
    std::unique_ptr<Command> owned(command);
    const HRESULT hr = Submit(owned);
    (void)owned.release();  // null unless not taken, which leaves it to the caller
    return hr;
}

BOOL CommandProcessorHub::HasCommandOfKind(const GUID& iid) {
    for (auto& serial : serial_) {
        if (serial->HoldsCommandOfKind(iid)) {
            return TRUE;
        }
    }
    return free_->HoldsCommandOfKind(iid) ? TRUE : FALSE;
}

BOOL CommandProcessorHub::DetachSink(void* sink) {
    for (auto& serial : serial_) {
        // The serial answers are ignored; only the free processor's answer is returned.
        serial->DetachSinkFromCommands(sink);
    }
    return free_->DetachSinkFromCommands(sink) ? TRUE : FALSE;
}

// The event stays open here; only Stop closes it.
void CommandProcessorHub::SignalStop() {
    if (stopEvent_ != nullptr) {
        SetEvent(stopEvent_);
    }
    free_->CancelCommands();
}

void CommandProcessorHub::Stop() {
    // Guards against a Stop reached again from a listener or processor during this one; the flag
    // is cleared at the end, so a later Stop runs in full.
    if (stopping_) {
        return;
    }
    stopping_ = true;
    if (listener_ != nullptr) {
        listener_->OnStopping();
    }
    // A worker still waiting for work ends instead of holding the stop up.
    if (stopEvent_ != nullptr) {
        SetEvent(stopEvent_);
    }
    for (auto& serial : serial_) {
        serial->Stop();
    }
    free_->Stop();
    if (stopEvent_ != nullptr) {
        CloseHandle(stopEvent_);
        stopEvent_ = nullptr;
    }
    stopping_ = false;
}

BOOL CommandProcessorHub::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam,
                                               LPARAM lParam, LRESULT& result, DWORD mapId) {
    if (mapId != 0) {
        return FALSE;
    }
    for (auto& serial : serial_) {
        if (serial->ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId)) {
            return TRUE;
        }
    }
    return free_->ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

void CommandProcessorHub::OnStarted(CommandProcessorBase* /*processor*/) {}

void CommandProcessorHub::OnStopping(CommandProcessorBase* /*processor*/) {}

void CommandProcessorHub::OnSubmitted(CommandProcessorBase* /*processor*/, Command* command,
                                      int duplicates) {
    if (listener_ != nullptr) {
        listener_->OnSubmitted(command, duplicates);
    }
}

void CommandProcessorHub::OnResult(CommandProcessorBase* /*processor*/, Command* command,
                                   HRESULT hr) {
    if (listener_ != nullptr) {
        listener_->OnResult(command, hr);
    }
}

void CommandProcessorHub::OnError(CommandProcessorBase* /*processor*/, Command* command) {
    if (listener_ != nullptr) {
        listener_->OnError(command);
    }
}

}  // namespace storage
