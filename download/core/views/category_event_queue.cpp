// The download manager's one event queue (see CCategoryMgr::HoldEvents).
#include <memory>
#include <utility>

#include "download/core/taskdb/command_hub.h"
#include "download/core/views/category_mgr.h"

namespace download {

void CCategoryMgr::HoldEvents(bool hold) {
    // An operation asks the task file whether it takes writes once, however often it writes;
    // the handlers it wakes ask again.
    if (CommandHub* hub = owner_ != nullptr ? owner_->GetCommandHub() : nullptr) {
        hub->HoldStoreAnswers(hold);
    }
    if (hold) {
        ++eventHolds_;
        return;
    }
    if (--eventHolds_ > 0 || delivering_) {
        return;
    }
    DeliverHeldEvents();
}

void CCategoryMgr::DeliverHeldEvents() {
    const bool outer = !delivering_;
    delivering_ = true;
    // One at a time from the front: what a handler queues goes behind what was waiting.
    while (!heldEvents_.empty()) {
        HeldEvent event = std::move(heldEvents_.front());
        heldEvents_.pop_front();
        if (event.session == session_) {
            const EventDeliveryScope scope(session_);
            event.fire();
        } else if (event.dropped) {
            event.dropped();
        }
    }
    if (outer) {
        delivering_ = false;
    }
}

void CCategoryMgr::QueueEvent(std::function<void()> event) {
    const EventHold hold(this);
    heldEvents_.push_back(HeldEvent{session_, std::move(event), {}});
}

void CCategoryMgr::QueueCompletion(std::uint64_t session, HRESULT hr,
                                   std::function<void(HRESULT)> complete) {
    const EventHold hold(this);
    auto shared = std::make_shared<std::function<void(HRESULT)>>(std::move(complete));
    heldEvents_.push_back(HeldEvent{
        session_, [this, session, hr, shared] { (*shared)(IsSessionOpen(session) ? hr : E_ABORT); },
        [shared] { (*shared)(E_ABORT); }});
}

}  // namespace download
