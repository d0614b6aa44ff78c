// The manager's one event queue: holds nest and the outermost end tells what waited, in the order
// it came; a handler's own events go behind the older ones; a door tells before its call answers
// only when it alone holds; an ended session's events are dropped and its completions hear
// E_ABORT.
#include "download/core/base/event_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace download {
namespace {

TEST(EventQueue, TheOutermostHoldTellsInOrderAndAHandlersEventsGoBehind) {
    EventQueue queue;
    std::string told;
    {
        const EventQueue::Hold outer(&queue);
        queue.Queue([&] {
            told += "a";
            // Queued while the delivery runs: after what already waits.
            queue.Queue([&] { told += "c"; });
        });
        {
            const EventQueue::Hold inner(&queue);
            queue.Queue([&] { told += "b"; });
        }
        EXPECT_EQ(told, "");
        EXPECT_TRUE(queue.Holding());
    }
    EXPECT_EQ(told, "abc");
    EXPECT_FALSE(queue.Holding());
    // With no hold open an event is told at once.
    queue.Queue([&] { told += "d"; });
    EXPECT_EQ(told, "abcd");
}

// A call that answers after its held step, by the way it came in: its events are told before
// it answers unless something around it (another step, a delivery) tells them at its own end.
TEST(EventQueue, ACallIsToldBeforeItAnswersOnlyWhenItsDoorAloneHolds) {
    enum class Around { kNothing, kDoor, kDoorInAStep, kStepWithoutDoor, kDoorInADelivery };
    const struct {
        const char* what;
        Around around;
        bool toldBeforeAnswer;
    } cases[] = {
        {"a direct call", Around::kNothing, true},
        {"a call by the door", Around::kDoor, true},
        {"a call by a door inside another step", Around::kDoorInAStep, false},
        {"a call inside a step", Around::kStepWithoutDoor, false},
        {"a call by a door inside a delivery", Around::kDoorInADelivery, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EventQueue queue;
        std::string told;
        std::optional<bool> toldBeforeAnswer;
        // The call: a held step that raises an event, then what it answers.
        const auto call = [&] {
            {
                const EventQueue::Hold step(&queue);
                queue.Queue([&] { told += "x"; });
            }
            queue.TellBeforeAnswer();
            toldBeforeAnswer = told.find('x') != std::string::npos;
        };
        switch (c.around) {
            case Around::kNothing:
                call();
                break;
            case Around::kDoor: {
                const EventQueue::Door door(&queue);
                call();
                break;
            }
            case Around::kDoorInAStep: {
                const EventQueue::Hold step(&queue);
                const EventQueue::Door door(&queue);
                call();
                break;
            }
            case Around::kStepWithoutDoor: {
                const EventQueue::Hold step(&queue);
                call();
                break;
            }
            case Around::kDoorInADelivery:
                queue.Queue([&] {
                    const EventQueue::Door door(&queue);
                    call();
                });
                break;
        }
        ASSERT_TRUE(toldBeforeAnswer.has_value());
        EXPECT_EQ(*toldBeforeAnswer, c.toldBeforeAnswer);
        // Told by the end either way, once.
        EXPECT_EQ(told, "x");
    }
}

TEST(EventQueue, AnEndedSessionsEventsAreDroppedAndItsCompletionsHearAbort) {
    EventQueue queue;
    std::string told;
    HRESULT heard = S_OK;
    HRESULT laterHeard = S_OK;
    {
        const EventQueue::Hold hold(&queue);
        queue.Queue([&] { told += "old"; });
        queue.QueueCompletion(queue.Session(), S_FALSE, [&](HRESULT hr) { heard = hr; });
        queue.EndSession();
        // Raised in the new session, it is told; a completion asked in the old one is not
        // answered with its own result.
        queue.Queue([&] { told += "new"; });
        queue.QueueCompletion(queue.Session() - 1, S_OK, [&](HRESULT hr) { laterHeard = hr; });
    }
    EXPECT_EQ(told, "new");
    EXPECT_EQ(heard, E_ABORT);
    EXPECT_EQ(laterHeard, E_ABORT);
    // A closing session answers its completions E_ABORT too.
    queue.SetSessionClosing(true);
    EXPECT_FALSE(queue.IsSessionOpen(queue.Session()));
    queue.QueueCompletion(queue.Session(), S_OK, [&](HRESULT hr) { heard = hr; });
    EXPECT_EQ(heard, E_ABORT);
}

}  // namespace
}  // namespace download
