/*
 * Each Hold raises holds_, and the last Release runs Deliver unless a delivery is already under
 * way. Deliver drains events in arrival order. It fires those of the current session inside an
 * EventDeliveryScope and runs the dropped callback for events of ended sessions.
 */
#include "download/core/base/event_queue.h"

#include <memory>
#include <utility>

#include "download/core/base/event_firer.h"

namespace download {

void EventQueue::Release() {
    if (--holds_ > 0 || delivering_) {
        return;
    }
    Deliver();
}

void EventQueue::Deliver() {
    // Only the outermost Deliver clears delivering_; a nested call drains the queue and returns
    // with the outer one still marked.
    const bool outer = !delivering_;
    delivering_ = true;
    // One at a time from the front: what a handler queues goes behind what was waiting.
    while (!held_.empty()) {
        // The event is taken off before it fires, so the handler's own events and nested
        // deliveries see the queue without it.
        Held event = std::move(held_.front());
        held_.pop_front();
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

void EventQueue::TellBeforeAnswer() {
    // Both counts at 1 mean the door is the only hold; a door with one inner Hold makes holds_ 2,
    // so nothing is told.
    if (holds_ == 1 && doors_ == 1 && !delivering_) {
        Deliver();
    }
}

void EventQueue::DeliverBetweenSteps() {
    if (holds_ == 1 && !delivering_) {
        Deliver();
    }
}

void EventQueue::Queue(std::function<void()> event) {
    // The event's own hold means that, with no other hold open, this hold's release delivers it at
    // once.
    const Hold hold(this);
    held_.push_back(Held{session_, std::move(event), {}});
}

void EventQueue::QueueCompletion(std::uint64_t session, HRESULT hr,
                                 std::function<void(HRESULT)> complete) {
    const Hold hold(this);
    // Shared by both closures so that exactly one runs the callback: fire at its turn, or dropped
    // when the session ended first.
    auto shared = std::make_shared<std::function<void(HRESULT)>>(std::move(complete));
    held_.push_back(Held{
        session_, [this, session, hr, shared] { (*shared)(IsSessionOpen(session) ? hr : E_ABORT); },
        [shared] { (*shared)(E_ABORT); }});
}

}  // namespace download
