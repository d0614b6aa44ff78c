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

constexpr int kVersion = 1012;

platform::unique_handle NewEvent() {
    return platform::unique_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

TEST(SoftOperationWatchTest, EachWayTheWaitEnds) {
    platform::testing::ScopedMachine machine;
    struct Row {
        const char* name;
        bool throughHelper;
        std::vector<int> replies;  // posted to the hand-over's window before the wait
        int repliesOf = kVersion;  // the version the replies name
        bool setProcess = false;   // the process waited on ended
        bool setRunning = false;   // one of the setups waited on ended
        bool cancel = false;
        bool stop = false;
        bool waitOnCancel = true;
        bool passOn = true;
        Woke woke;
        int final;                // 99: left as it was
        std::vector<int> posted;  // what went on to Lua
    };
    const Row rows[] = {
        {"nothing: the deadline",
         true,
         {},
         kVersion,
         false,
         false,
         false,
         false,
         true,
         true,
         Woke::kDeadline,
         99,
         {}},
        {"direct run, nothing: the deadline",
         false,
         {},
         kVersion,
         false,
         false,
         false,
         false,
         true,
         true,
         Woke::kDeadline,
         99,
         {}},
        {"the process ended",
         false,
         {},
         kVersion,
         true,
         false,
         false,
         false,
         true,
         true,
         Woke::kEnded,
         99,
         {}},
        {"a setup below ended",
         true,
         {},
         kVersion,
         false,
         true,
         false,
         false,
         true,
         true,
         Woke::kEnded,
         99,
         {}},
        {"the cancel",
         false,
         {},
         kVersion,
         false,
         false,
         true,
         false,
         true,
         true,
         Woke::kCancel,
         99,
         {}},
        {"the cancel, not waited on",
         true,
         {},
         kVersion,
         false,
         false,
         true,
         false,
         false,
         true,
         Woke::kDeadline,
         99,
         {}},
        {"the stop",
         true,
         {},
         kVersion,
         false,
         false,
         false,
         true,
         true,
         true,
         Woke::kStop,
         99,
         {}},
        {"the cancel and the stop: the cancel",
         false,
         {},
         kVersion,
         false,
         true,
         true,
         true,
         true,
         true,
         Woke::kCancel,
         99,
         {}},
        {"finished",
         true,
         {3},
         kVersion,
         false,
         false,
         false,
         false,
         true,
         true,
         Woke::kReply,
         3,
         {}},
        {"failed",
         true,
         {4},
         kVersion,
         false,
         false,
         false,
         false,
         true,
         true,
         Woke::kReply,
         4,
         {}},
        {"check", true, {5}, kVersion, false, false, false, false, true, true, Woke::kReply, 0, {}},
        {"a reply before the stop",
         true,
         {3},
         kVersion,
         false,
         false,
         false,
         true,
         true,
         true,
         Woke::kReply,
         3,
         {}},
        {"progress passed on, then the final",
         true,
         {1, 2, 6, 3},
         kVersion,
         false,
         false,
         false,
         false,
         true,
         true,
         Woke::kReply,
         3,
         {1, 2, 6}},
        {"progress kept back",
         true,
         {2, 6},
         kVersion,
         false,
         false,
         false,
         false,
         true,
         false,
         Woke::kDeadline,
         99,
         {}},
        {"another version's replies",
         true,
         {2, 3},
         kVersion + 1,
         false,
         false,
         false,
         false,
         true,
         true,
         Woke::kDeadline,
         99,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SoftOperationWork work;
        work.softverid = kVersion;
        work.cancelEvent = NewEvent();
        const platform::unique_handle stop = NewEvent();
        const platform::unique_handle process = NewEvent();
        std::vector<platform::unique_handle> running;
        running.push_back(NewEvent());
        const SoftOperationTimings timings;
        std::vector<int> posted;
        SoftOperationWatch watch(work, stop.get(), timings,
                                 [&](int status) { posted.push_back(status); });
        if (row.throughHelper) {
            ASSERT_TRUE(watch.OpenReplies());
            EXPECT_TRUE(watch.ThroughHelper());
            for (const int status : row.replies) {
                PostMessageW(watch.ReplyWindow(), WM_SOFTOP_RESULT, static_cast<WPARAM>(status),
                             static_cast<LPARAM>(row.repliesOf));
            }
        } else {
            EXPECT_FALSE(watch.ThroughHelper());
        }
        if (row.setProcess) {
            SetEvent(process.get());
        }
        if (row.setRunning) {
            SetEvent(running.front().get());
        }
        if (row.cancel) {
            SetEvent(work.cancelEvent.get());
        }
        if (row.stop) {
            SetEvent(stop.get());
        }
        int final = 99;
        const SoftOperationWatch::Until until{.process = process.get(),
                                              .running = &running,
                                              .cancel = row.waitOnCancel,
                                              .passOn = row.passOn};
        EXPECT_EQ(watch.Wait(30, until, final), row.woke);
        EXPECT_EQ(final, row.final);
        EXPECT_EQ(posted, row.posted);
    }
}

TEST(SoftOperationWatchTest, TheLongRunningReportGoesOutOnce) {
    platform::testing::ScopedMachine machine;
    SoftOperationWork work;
    work.softverid = kVersion;
    work.cancelEvent = NewEvent();
    const platform::unique_handle stop = NewEvent();
    SoftOperationTimings timings;
    timings.longRunningMs = 0;
    std::vector<int> posted;
    SoftOperationWatch watch(work, stop.get(), timings,
                             [&](int status) { posted.push_back(status); });
    int final = 0;
    // The report counts from the watch's start: a wait lets time pass.
    ASSERT_EQ(watch.Wait(20, {}, final), Woke::kDeadline);
    watch.ReportLongRunning();
    watch.ReportLongRunning();
    EXPECT_EQ(posted, std::vector<int>{kSoftOpLongRunning});
}

TEST(SoftOperationWatchTest, NothingFollowedLeavesNothingRunningOn) {
    platform::testing::ScopedMachine machine;
    SoftOperationWork work;
    work.softverid = kVersion;
    work.cancelEvent = NewEvent();
    const platform::unique_handle stop = NewEvent();
    const SoftOperationTimings timings;
    SoftOperationWatch watch(work, stop.get(), timings, [](int) {});
    EXPECT_FALSE(watch.Remains().has_value());
    EXPECT_TRUE(watch.Running().empty());
}

}  // namespace
