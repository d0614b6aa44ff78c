#include "storage/command_processor.h"

#include "storage/command_processor_hub.h"
#include "storage/message_window.h"

namespace storage {

bool ProcessorMessageChannel::Register(const std::wstring& name) {
    Unregister();
    messageId_ = RegisterWindowMessageW(name.c_str());
    if (messageId_ == 0) {
        return false;
    }
    initialised_ = true;
    return true;
}

std::vector<ProcessorMessageChannel::Item> ProcessorMessageChannel::Unregister() {
    std::vector<Item> left;
    platform::object_lock lock(lock_);
    if (initialised_) {
        left.assign(items_.begin(), items_.end());
        items_.clear();
        initialised_ = false;
    }
    messageId_ = 0;
    draining_ = false;
    messagePending_ = false;
    return left;
}

bool ProcessorMessageChannel::Post(Command* command, HRESULT hr) {
    if (!initialised_) {
        return false;
    }
    bool notify = false;
    {
        platform::object_lock lock(lock_);
        // A message that could not be posted before is tried again here, so items never wait
        // for a message that will not come.
        notify = !draining_ && !messagePending_;
        items_.emplace_back(command, hr);
        if (notify) {
            messagePending_ = true;
        }
    }
    if (!notify) {
        return true;
    }
    MessageWindow* window = owner_.GetMessageWindow();
    if (window != nullptr && window->Handle() != nullptr &&
        PostMessageW(window->Handle(), messageId_, 0, 0)) {
        return true;
    }
    platform::object_lock lock(lock_);
    messagePending_ = false;
    return false;
}

LRESULT ProcessorMessageChannel::Drain() {
    if (!initialised_) {
        return -1;
    }
    bool outer = false;
    {
        platform::object_lock lock(lock_);
        messagePending_ = false;
        if (items_.empty()) {
            return -1;
        }
        outer = !draining_;
        draining_ = true;
    }
    bool failed = false;
    for (;;) {
        Item item;
        {
            platform::object_lock lock(lock_);
            if (items_.empty() || failed) {
                // The outermost drain ends in the same hold, so an item posted after it
                // brings a message of its own.
                if (outer) {
                    draining_ = false;
                }
                break;
            }
            item = items_.front();
            items_.pop_front();
        }
        failed = !(owner_.*handler_)(item.first, item.second);
    }
    return failed ? -1 : 0;
}

CommandProcessorBase::CommandProcessorBase(CommandProcessorHub* owner, ProcessorMessageNames names)
    : owner_(owner),
      names_(std::move(names)),
      results_(*this, &CommandProcessorBase::OnResultItem),
      errors_(*this, &CommandProcessorBase::OnErrorItem) {}

CommandProcessorBase::~CommandProcessorBase() = default;

BOOL CommandProcessorBase::ProcessWindowMessage(HWND /*hwnd*/, UINT message, WPARAM /*wParam*/,
                                                LPARAM /*lParam*/, LRESULT& result, DWORD mapId) {
    if (mapId != 0 || message == 0) {
        return FALSE;
    }
    if (results_.IsRegistered() && message == results_.MessageId()) {
        result = results_.Drain();
        return TRUE;
    }
    if (errors_.IsRegistered() && message == errors_.MessageId()) {
        result = errors_.Drain();
        return TRUE;
    }
    return FALSE;
}

HRESULT CommandProcessorBase::Submit(std::unique_ptr<Command> command) {
    if (command == nullptr) {
        return E_INVALIDARG;
    }
    command->SetOwner(this);
    // Valid through the notice below: only this thread deletes commands.
    Command* const submitted = command.get();
    int duplicates = 0;
    const HRESULT hr = AcceptCommand(command, duplicates);
    if (hr != S_OK) {
        // A start that answered another success code (S_FALSE) must not read as "not taken,
        // still yours": the command is gone.
        return FAILED(hr) ? hr : kSubmitDeleted;
    }
    if (observer_ != nullptr) {
        observer_->OnSubmitted(this, submitted, duplicates);
    }
    // A dropped duplicate that the processor did not keep ends with `command`.
    return duplicates > 0 ? E_PENDING : S_OK;
}

MessageWindow* CommandProcessorBase::GetMessageWindow() const {
    return owner_ != nullptr ? owner_->GetMessageWindow() : nullptr;
}

Database* CommandProcessorBase::GetCatalogueDatabase() const {
    return owner_ != nullptr ? owner_->GetCatalogueDatabase() : nullptr;
}

HANDLE CommandProcessorBase::GetStopEvent() const {
    return owner_ != nullptr ? owner_->GetStopEvent() : nullptr;
}

bool CommandProcessorBase::RegisterMessages() {
    return results_.Register(names_.result) && errors_.Register(names_.error);
}

void CommandProcessorBase::UnregisterMessages() {
    results_.Drain();
    errors_.Drain();
    // What a failed drain leaves is still held by the processor, which deletes it.
    results_.Unregister();
    errors_.Unregister();
}

void CommandProcessorBase::NotifyStarted() {
    if (observer_ != nullptr) {
        observer_->OnStarted(this);
    }
}

void CommandProcessorBase::NotifyStopping() {
    if (observer_ != nullptr) {
        observer_->OnStopping(this);
    }
}

BOOL CommandProcessorBase::OnResultItem(Command* command, HRESULT hr) {
    if (command == nullptr) {
        return FALSE;
    }
    // The command ends with this item.
    const std::unique_ptr<Command> owned = TakeHandedBack(command);
    HRESULT r = E_FAIL;
    if (owned != nullptr) {
        const HRESULT processed = owned->OnProcessed(hr);
        r = AfterResult(command, hr, processed);
    }
    if (observer_ != nullptr) {
        observer_->OnResult(this, command, r);
    }
    return TRUE;
}

BOOL CommandProcessorBase::OnErrorItem(Command* command, HRESULT /*hr*/) {
    if (command == nullptr) {
        return FALSE;
    }
    const std::unique_ptr<Command> owned = TakeHandedBack(command);
    OnErrorReported(command);
    if (observer_ != nullptr) {
        observer_->OnError(this, command);
    }
    return TRUE;
}

}  // namespace storage
