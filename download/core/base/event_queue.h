// The download manager's one event queue: every event of the manager, its tasks, categories and
// views waits here while a hold is open and is told at the end of the outermost hold, in the
// order the events came, each under the session it was raised in. The holds are placed where
// calls enter the manager (the binding's calls, the hub's answers, the tick) and around the
// manager's own steps that fire and go on. User-interface thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "platform/win32.h"

namespace download {

class EventQueue {
  public:
    EventQueue() = default;
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Holds every event for its length: the handlers run once the held step is done, so they
    // find it done and may call anything. A null queue holds nothing.
    class Hold {
      public:
        explicit Hold(EventQueue* queue) : queue_(queue) {
            if (queue_ != nullptr) {
                ++queue_->holds_;
            }
        }
        ~Hold() {
            if (queue_ != nullptr) {
                queue_->Release();
            }
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

      private:
        EventQueue* queue_;
    };

    // The hold of a call that enters the manager from outside and answers: as Hold, and the
    // call may have its events told before it answers (TellBeforeAnswer).
    class Door {
      public:
        explicit Door(EventQueue* queue) : queue_(queue), hold_(queue) {
            if (queue_ != nullptr) {
                ++queue_->doors_;
            }
        }
        ~Door() {
            if (queue_ != nullptr) {
                --queue_->doors_;
            }
        }
        Door(const Door&) = delete;
        Door& operator=(const Door&) = delete;

      private:
        EventQueue* queue_;
        Hold hold_;
    };

    bool Holding() const { return holds_ > 0; }
    // Tells `event` at the end of the outermost hold, or now when none is open. What it names
    // it holds itself (by value, with a reference).
    void Queue(std::function<void()> event);
    // Tells an asynchronous operation's caller it is done, behind the operation's own events:
    // with `hr` while `session` (the one it was asked in) is open, with E_ABORT once that
    // session is closing or ended, at its turn or when the queue drops the session's events.
    void QueueCompletion(std::uint64_t session, HRESULT hr, std::function<void(HRESULT)> complete);
    // Tells every waiting event now, in order, even from inside a delivery: the close of a
    // session tells its handlers what is left of it before it ends. While a delivery runs, a
    // handler's own events go behind the older ones still waiting.
    void Deliver();
    // A call that answers or goes on after a held step, by what that step's handlers did:
    // tells what waits now when the only hold open is the door the call came in by (nothing
    // when it runs inside another step or a delivery, whose end tells them).
    void TellBeforeAnswer();
    // Between two steps of a long operation that the outermost hold alone holds (one hold
    // open, no delivery under way): tells what waits now, as that hold's end would had the
    // operation ended there, so a long operation keeps no more than a step's events waiting.
    // Does nothing inside another hold or a delivery, whose events keep waiting for their end.
    void DeliverBetweenSteps();

    // The session the events belong to: ending it drops those still waiting (a completion
    // hears E_ABORT).
    void EndSession() { ++session_; }
    std::uint64_t Session() const { return session_; }
    // Set while the session's close runs: its loads no longer apply what they read.
    void SetSessionClosing(bool closing) { sessionClosing_ = closing; }
    // True while `session` is the one open and not closing.
    bool IsSessionOpen(std::uint64_t session) const {
        return session == session_ && !sessionClosing_;
    }

  private:
    struct Held {
        std::uint64_t session;
        std::function<void()> fire;
        // Run in place of `fire` when the session ended before its turn (may be empty).
        std::function<void()> dropped;
    };

    void Release();

    int holds_ = 0;
    int doors_ = 0;
    bool delivering_ = false;
    std::uint64_t session_ = 0;
    bool sessionClosing_ = false;
    std::deque<Held> held_;
};

}  // namespace download
