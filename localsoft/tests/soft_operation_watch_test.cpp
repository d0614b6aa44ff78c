// The one wait of an install operation: every way it ends (a reply of the hand-over, a process it
// waits on, the cancel, the stop, the deadline) and what it passes on meanwhile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "localsoft/soft_operation_watch.h"
#include "platform/testing/scoped_machine.h"
#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace {

using Woke = SoftOperationWatch::Woke;

// Operations carry this version, and replies name it in their LPARAM; replies naming another
// version leave the wait to run to its deadline.
constexpr int kVersion = 1012;

// Manual-reset and unsignaled at first, so a signal set before a wait stays set for the whole wait
// instead of being consumed by the first wake.
platform::unique_handle NewEvent() {
    return platform::unique_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// An operation of the version, with its cancel and the stop, and what its watch posts.
struct Operation {
    Operation() {
        work.softverid = kVersion;
        work.cancelEvent = NewEvent();
    }
    // The callback captures this, so the Operation must outlive the watch it returns; each status
    // the watch posts is appended to posted, in order.
    SoftOperationWatch Watch() {
        return SoftOperationWatch(work, stop.get(), timings,
                                  [this](int status) { posted.push_back(status); });
    }
    // Members are destroyed in reverse order, so machine goes last, after the handles and the
    // posted list.
    platform::testing::ScopedMachine machine;
    SoftOperationWork work;
    platform::unique_handle stop = NewEvent();
    SoftOperationTimings timings;
    std::vector<int> posted;
};

TEST(SoftOperationWatchTest, EachWayTheWaitEnds) {
    struct Row {
        const char* name;
        Woke woke;
        int final = 99;  // 99: left as it was
        bool throughHelper = true;
        std::vector<int> replies = {};  // posted to the hand-over's window before the wait
        int repliesOf = kVersion;       // the version the replies name
        bool setProcess = false;        // the process waited on ended
        bool setRunning = false;        // one of the setups waited on ended
        bool cancel = false;
        bool stop = false;
        bool waitOnCancel = true;
        bool passOn = true;
        std::vector<int> posted = {};  // what went on to Lua
    };
    // Rows that set several ends at once fix their precedence: a cancel beats a stop and an ended
    // setup, and a queued reply beats a stop. A reply of 5 ends the wait with final 0. With
    // replies {1, 2, 6, 3}, the 1, 2 and 6 are posted and the 3 ends the wait without being
    // posted.
    const Row rows[] = {
        {.name = "nothing: the deadline", .woke = Woke::kDeadline},
        {.name = "direct run, nothing: the deadline",
         .woke = Woke::kDeadline,
         .throughHelper = false},
        {.name = "the process ended",
         .woke = Woke::kEnded,
         .throughHelper = false,
         .setProcess = true},
        {.name = "a setup below ended", .woke = Woke::kEnded, .setRunning = true},
        {.name = "the cancel", .woke = Woke::kCancel, .throughHelper = false, .cancel = true},
        {.name = "the cancel, not waited on",
         .woke = Woke::kDeadline,
         .cancel = true,
         .waitOnCancel = false},
        {.name = "the stop", .woke = Woke::kStop, .stop = true},
        {.name = "the cancel and the stop: the cancel",
         .woke = Woke::kCancel,
         .throughHelper = false,
         .setRunning = true,
         .cancel = true,
         .stop = true},
        {.name = "finished", .woke = Woke::kReply, .final = 3, .replies = {3}},
        {.name = "failed", .woke = Woke::kReply, .final = 4, .replies = {4}},
        {.name = "check", .woke = Woke::kReply, .final = 0, .replies = {5}},
        {.name = "a reply before the stop",
         .woke = Woke::kReply,
         .final = 3,
         .replies = {3},
         .stop = true},
        {.name = "progress passed on, then the final",
         .woke = Woke::kReply,
         .final = 3,
         .replies = {1, 2, 6, 3},
         .posted = {1, 2, 6}},
        {.name = "progress kept back", .woke = Woke::kDeadline, .replies = {2, 6}, .passOn = false},
        {.name = "another version's replies",
         .woke = Woke::kDeadline,
         .replies = {2, 3},
         .repliesOf = kVersion + 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh operation and watch, so no event set or reply queued by one row
        // reaches the next.
        Operation operation;
        SoftOperationWatch watch = operation.Watch();
        const platform::unique_handle process = NewEvent();
        std::vector<platform::unique_handle> running;
        running.push_back(NewEvent());
        if (row.throughHelper) {
            // OpenReplies must succeed before ReplyWindow is used. The replies posted here wait in
            // the window's queue until Wait reads them, and rows that skip this check that the
            // watch runs direct.
            ASSERT_TRUE(watch.OpenReplies());
            EXPECT_TRUE(watch.ThroughHelper());
            for (const int status : row.replies) {
                PostMessageW(watch.ReplyWindow(), WM_SOFTOP_RESULT, static_cast<WPARAM>(status),
                             static_cast<LPARAM>(row.repliesOf));
            }
        } else {
            EXPECT_FALSE(watch.ThroughHelper());
        }
        // Every event is set before the wait starts, so Wait finds all of them signaled at once
        // and must choose by precedence.
        if (row.setProcess) {
            SetEvent(process.get());
        }
        if (row.setRunning) {
            SetEvent(running.front().get());
        }
        if (row.cancel) {
            SetEvent(operation.work.cancelEvent.get());
        }
        if (row.stop) {
            SetEvent(operation.stop.get());
        }
        // The sentinel 99 shows whether Wait wrote a final status: deadline, ended, cancel and
        // stop rows expect it unchanged.
        int final = 99;
        const SoftOperationWatch::Until until{.process = process.get(),
                                              .running = &running,
                                              .cancel = row.waitOnCancel,
                                              .passOn = row.passOn};
        // Rows expecting kDeadline run the whole 30 before Wait returns.
        EXPECT_EQ(watch.Wait(30, until, final), row.woke);
        EXPECT_EQ(final, row.final);
        EXPECT_EQ(operation.posted, row.posted);
    }
}

TEST(SoftOperationWatchTest, TheLongRunningReportGoesOutOnce) {
    Operation operation;
    // With a threshold of 0, the report is due as soon as any time has passed since the watch
    // started.
    operation.timings.longRunningMs = 0;
    SoftOperationWatch watch = operation.Watch();
    int final = 0;
    // The report counts from the watch's start: a wait lets time pass.
    ASSERT_EQ(watch.Wait(20, {}, final), Woke::kDeadline);
    watch.ReportLongRunning();
    // The second call posts nothing: the report goes out once per watch.
    watch.ReportLongRunning();
    EXPECT_EQ(operation.posted, std::vector<int>{kSoftOpLongRunning});
}

TEST(SoftOperationWatchTest, NothingFollowedLeavesNothingRunningOn) {
    Operation operation;
    SoftOperationWatch watch = operation.Watch();
    // Before any wait, a watch has no remainder and no setups left running.
    EXPECT_FALSE(watch.Remains().has_value());
    EXPECT_TRUE(watch.Running().empty());
}

}  // namespace
