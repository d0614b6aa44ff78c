// The download manager's one event queue (see CCategoryMgr::HoldEvents).
#include <utility>

#include "download/core/views/category_mgr.h"

namespace download {

void CCategoryMgr::HoldEvents(bool hold) {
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
            event.fire();
        }
    }
    if (outer) {
        delivering_ = false;
    }
}

void CCategoryMgr::QueueEvent(std::function<void()> event) {
    const EventHold hold(this);
    heldEvents_.push_back(HeldEvent{session_, std::move(event)});
}

}  // namespace download
