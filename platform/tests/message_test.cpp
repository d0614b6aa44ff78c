// Message queues: posting and sending between threads, filters, quit, timers.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

using namespace std::chrono_literals;
using platform::testing::PumpUntil;

namespace {

// What the test window's procedure saw; touched only on the window's thread.
struct Seen {
    // Only messages at or above WM_USER, in the order the procedure received them.
    std::vector<MSG> messages;
    // Optional. When set, its result becomes the procedure's result; when empty, the procedure
    // returns 0.
    std::function<LRESULT(UINT, WPARAM, LPARAM)> handler;
};

// Windows made without a Seen pointer, and every message below WM_USER, go to DefWindowProcW. A
// recorded MSG has time 0 and an empty point.
LRESULT CALLBACK TestProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // MakeWindow stores this pointer, which is null for windows made with nullptr.
    auto* seen = reinterpret_cast<Seen*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (seen != nullptr && msg >= WM_USER) {
        seen->messages.push_back(MSG{hwnd, msg, wParam, lParam, 0, {}});
        if (seen->handler) {
            return seen->handler(msg, wParam, lParam);
        }
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class MessageTest : public ::testing::Test {
  protected:
    // Registers the class once for the whole suite, which LateCallTest also uses. The result of
    // the registration is not checked.
    static void SetUpTestSuite() {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = TestProc;
        wc.lpszClassName = L"MessageTestWindow";
        RegisterClassExW(&wc);
    }
    // A message-only window on the calling thread that records into `seen`.
    static HWND MakeWindow(Seen* seen) {
        // HWND_MESSAGE makes a message-only window. The window belongs to the calling thread, so
        // its posts go to that thread's queue.
        HWND hwnd = CreateWindowExW(0, L"MessageTestWindow", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                    nullptr, nullptr, nullptr);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(seen));
        return hwnd;
    }
    // Empties the main thread's queue, so leftover posts or timer messages do not reach the next
    // test.
    void TearDown() override {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }

    // Every test gets a fresh machine, built before the test body runs.
    platform::testing::ScopedMachine machine_;
};

TEST_F(MessageTest, PostsFromSeveralThreadsArriveInOrderPerSender) {
    Seen seen;
    HWND hwnd = MakeWindow(&seen);
    constexpr int kSenders = 4;
    constexpr int kEach = 300;
    std::vector<std::thread> senders;
    // Four senders post 300 messages each, carrying the sender in wParam and a running index in
    // lParam.
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([=] {
            for (int i = 0; i < kEach; ++i) {
                ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 1, s, i));
            }
        });
    }
    // Pumps the main thread until all 1200 messages have been dispatched, or until 10 seconds
    // pass.
    EXPECT_TRUE(PumpUntil([&] { return seen.messages.size() == kSenders * kEach; }, 10s));
    for (auto& t : senders) {
        t.join();
    }
    // `next[s]` starts at 0 through the map's default. Every message must carry the next index for
    // its sender, so the order is 0, 1, 2 and so on per sender, however the senders interleave.
    std::map<WPARAM, LPARAM> next;
    for (auto& m : seen.messages) {
        EXPECT_EQ(m.lParam, next[m.wParam]++) << "sender " << m.wParam;
    }
    DestroyWindow(hwnd);
}

TEST_F(MessageTest, PingPongBetweenSleepingThreadsLosesNoWakeUp) {
    // Each side sleeps before every message it gets, so a wake-up lost between the check for a
    // message and the sleep stops the exchange (the main thread's wait then times out).
    Seen seen;
    HWND hwnd = MakeWindow(&seen);
    constexpr WPARAM kRounds = 2000;
    std::promise<DWORD> workerId;
    // The worker answers each thread message by posting to the main window with wParam + 1.
    std::thread worker([&] {
        workerId.set_value(GetCurrentThreadId());
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            PostMessageW(hwnd, WM_USER + 3, msg.wParam + 1, 0);
        }
    });
    const DWORD worker_id = workerId.get_future().get();
    // The first post is retried until the worker's queue accepts it.
    ASSERT_TRUE(
        PumpUntil([&] { return PostThreadMessageW(worker_id, WM_USER, 0, 0) != FALSE; }, 10s));
    WPARAM last = 0;
    while (last < kRounds) {
        // With no handles, WAIT_OBJECT_0 means input arrived. Any other result, including the
        // timeout after 10 s, ends the exchange as a failure.
        if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_ALLINPUT) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "no reply after round " << last;
            break;
        }
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&msg);
        }
        // The worker replies last + 1, and the main thread posts that value back. The loop stops
        // once the value reaches 2000.
        if (!seen.messages.empty()) {
            last = seen.messages.back().wParam;
            seen.messages.clear();
            PostThreadMessageW(worker_id, WM_USER, last, 0);
        }
    }
    // WM_QUIT makes the worker's GetMessageW return 0, which ends its loop.
    PostThreadMessageW(worker_id, WM_QUIT, 0, 0);
    worker.join();
    DestroyWindow(hwnd);
}

TEST_F(MessageTest, BurstsFromSeveralThreadsWakeASleepingReceiverEveryTime) {
    // The receiver empties its queue and sleeps between bursts; several senders then notify the
    // same sleep at once. A wake-up lost there leaves the last burst unhandled.
    constexpr int kSenders = 4;
    constexpr int kRounds = 50;
    constexpr int kBurst = 200;
    std::atomic<int> handled{0};
    std::promise<HWND> made;
    std::thread receiver([&] {
        Seen seen;
        // The count is atomic because the main thread reads it while the receiver's thread updates
        // it.
        seen.handler = [&](UINT, WPARAM, LPARAM) -> LRESULT {
            handled.fetch_add(1);
            return 0;
        };
        HWND hwnd = MakeWindow(&seen);
        made.set_value(hwnd);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            DispatchMessageW(&msg);
            // Clears the record after each dispatch, so memory stays bounded across 50 × 4 × 200 =
            // 40000 messages.
            seen.messages.clear();
        }
        DestroyWindow(hwnd);
    });
    const HWND hwnd = made.get_future().get();
    const DWORD receiverId = GetWindowThreadProcessId(hwnd, nullptr);
    bool complete = true;
    for (int round = 1; round <= kRounds && complete; ++round) {
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([=] {
                for (int i = 0; i < kBurst; ++i) {
                    PostMessageW(hwnd, WM_USER + 5, s, i);
                }
            });
        }
        for (auto& t : senders) {
            t.join();
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The target is cumulative: after round 3 it is 3 × 4 × 200 = 2400 handled messages.
        while (handled.load() < round * kSenders * kBurst) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "round " << round << ": " << handled.load() << " handled";
                complete = false;
                break;
            }
            std::this_thread::yield();
        }
    }
    // WM_QUIT ends the receiver's GetMessageW loop, and the window is destroyed on its own thread.
    PostThreadMessageW(receiverId, WM_QUIT, 0, 0);
    receiver.join();
}

TEST_F(MessageTest, AFilteredWaitWakesForTheMatchingPostBehindOthers) {
    // The receiver waits for one message number only; every round the sender first posts others
    // that it leaves queued. A wake-up skipped for them must not cost the one it waits for.
    constexpr int kRounds = 300;
    constexpr int kOthers = 20;
    std::atomic<int> matched{0};
    std::promise<DWORD> started;
    std::thread receiver([&] {
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
        started.set_value(GetCurrentThreadId());
        // The filter admits only WM_USER + 2. The WM_USER + 1 posts are never taken and pile up to
        // 300 × 20 = 6000. A wParam of 0 is the stop post sent after the last round.
        while (GetMessageW(&msg, nullptr, WM_USER + 2, WM_USER + 2) > 0 && msg.wParam != 0) {
            matched.fetch_add(1);
        }
    });
    const DWORD receiverId = started.get_future().get();
    for (int round = 1; round <= kRounds; ++round) {
        for (int i = 0; i < kOthers; ++i) {
            ASSERT_TRUE(PostThreadMessageW(receiverId, WM_USER + 1, round, i));
        }
        ASSERT_TRUE(PostThreadMessageW(receiverId, WM_USER + 2, round, 0));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Waits until the receiver has counted this round's matching post, or until the deadline
        // passes.
        while (matched.load() < round && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        if (matched.load() < round) {
            ADD_FAILURE() << "round " << round << " not woken";
            break;
        }
    }
    PostThreadMessageW(receiverId, WM_USER + 2, 0, 0);
    receiver.join();
}

TEST_F(MessageTest, TakenAndNewPostsKeepTheirOrderAndTimes) {
    // Messages already taken into the queue and those posted after a filtered look come out in
    // the order they were posted; with several threads posting, no time stamp goes back.
    auto postFromThread = [](HWND hwnd, std::vector<UINT> messages) {
        std::thread([=] {
            for (UINT message : messages) {
                PostMessageW(hwnd, message, 0, 0);
            }
        }).join();
    };
    Seen seen;
    HWND hwnd = MakeWindow(&seen);
    // The queue now holds +1, +2, +1.
    postFromThread(hwnd, {WM_USER + 1, WM_USER + 2, WM_USER + 1});
    MSG msg;
    // The filtered peek takes the +2 out of the middle of the queue.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 2, WM_USER + 2, PM_REMOVE));
    postFromThread(hwnd, {WM_USER + 3, WM_USER + 2});
    // This range admits +2 and +3. +3 comes first because it was posted before the new +2.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 2, WM_USER + 3, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 3));
    std::vector<UINT> rest;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        rest.push_back(msg.message);
    }
    // What is left comes out in posting order: the two earlier +1 messages, then the new +2.
    EXPECT_EQ(rest, (std::vector<UINT>{WM_USER + 1, WM_USER + 1, WM_USER + 2}));

    std::vector<std::thread> posters;
    // Four threads post 2000 messages each, 8000 in all, while the main thread takes them as they
    // arrive.
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([hwnd] {
            for (int i = 0; i < 2000; ++i) {
                PostMessageW(hwnd, WM_USER, 0, 0);
            }
        });
    }
    DWORD last = 0;
    int taken = 0;
    while (taken < 8000) {
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            std::this_thread::yield();
            continue;
        }
        if (taken++ > 0) {
            // The difference is taken as a signed 32-bit value, so a wrap of the millisecond
            // counter still counts as forward.
            EXPECT_GE(static_cast<std::int32_t>(msg.time - last), 0) << "message " << taken;
        }
        last = msg.time;
    }
    for (auto& t : posters) {
        t.join();
    }
    DestroyWindow(hwnd);
}

TEST_F(MessageTest, PostsFailOnceTheWindowOrItsThreadIsGone) {
    // Each poster reaches the window once while it exists, then again after it went.
    Seen seen;
    HWND mine = MakeWindow(&seen);
    std::promise<void> posted;
    std::promise<void> destroyed;
    BOOL postedAfter = TRUE;
    DWORD errorAfter = 0;
    std::thread poster([&] {
        EXPECT_TRUE(PostMessageW(mine, WM_USER, 1, 0));
        posted.set_value();
        // Waits until the main thread has destroyed the window before posting again.
        destroyed.get_future().wait();
        SetLastError(0);
        postedAfter = PostMessageW(mine, WM_USER, 2, 0);
        errorAfter = GetLastError();
    });
    posted.get_future().wait();
    EXPECT_TRUE(DestroyWindow(mine));
    destroyed.set_value();
    poster.join();
    EXPECT_FALSE(postedAfter);
    EXPECT_EQ(errorAfter, static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

    std::promise<HWND> created;
    std::promise<void> mayEnd;
    std::thread owner([&] {
        // The window belongs to the owner thread, so it must go away when that thread ends.
        created.set_value(MakeWindow(nullptr));
        mayEnd.get_future().wait();
    });
    HWND theirs = created.get_future().get();
    EXPECT_TRUE(PostMessageW(theirs, WM_USER, 3, 0));
    mayEnd.set_value();
    owner.join();
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(theirs, WM_USER, 4, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(IsWindow(theirs));
}

TEST_F(MessageTest, AForkedChildGivesItsWindowsItsOwnProcessId) {
    HWND parentWindow = MakeWindow(nullptr);
    DWORD parentId = 0;
    GetWindowThreadProcessId(parentWindow, &parentId);
    ASSERT_EQ(parentId, static_cast<DWORD>(getpid()));
    // A child forked while another thread of this process holds the sanitizer's allocator lock
    // can never allocate (a property of fork in a threaded process, not of the code under test):
    // such a child is ended and the fork tried again.
    int status = -1;
    bool finished = false;
    for (int attempt = 0; attempt < 3 && !finished; ++attempt) {
        // The child makes a window, then checks that the window reports the child's own process id
        // and that a post-and-peek round trip carries wParam 7.
        const pid_t child = fork();
        if (child == 0) {
            HWND hwnd = CreateWindowExW(0, L"MessageTestWindow", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                        nullptr, nullptr, nullptr);
            DWORD process = 0;
            GetWindowThreadProcessId(hwnd, &process);
            MSG msg{};
            const bool ok = hwnd != nullptr && process == static_cast<DWORD>(getpid()) &&
                            PostMessageW(hwnd, WM_USER, 7, 0) &&
                            PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE) && msg.wParam == 7;
            _exit(ok ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        // Polls up to 2000 times at 10 ms intervals, about 20 s per attempt.
        for (int waited = 0; waited < 2000 && !finished; ++waited) {
            const pid_t done = waitpid(child, &status, WNOHANG);
            ASSERT_NE(done, -1);
            finished = done == child;
            if (!finished) {
                Sleep(10);
            }
        }
        // A child that has not finished is killed and reaped. `finished` stays false, so the loop
        // tries again, up to three attempts in all.
        if (!finished) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
    }
    ASSERT_TRUE(finished);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    DestroyWindow(parentWindow);
}

TEST_F(MessageTest, SendFromWorkerReturnsAfterOwnerHandledIt) {
    Seen seen;
    HWND hwnd = MakeWindow(&seen);
    std::atomic<bool> handled{false};
    seen.handler = [&](UINT, WPARAM wParam, LPARAM) -> LRESULT {
        handled = true;
        return static_cast<LRESULT>(wParam * 2);
    };
    std::atomic<bool> done{false};
    LRESULT result = 0;
    std::thread worker([&] {
        // SendMessageW blocks until the main thread, pumping inside PumpUntil, runs the handler.
        // It returns the handler's 21 × 2 = 42.
        result = SendMessageW(hwnd, WM_USER + 2, 21, 0);
        EXPECT_TRUE(handled.load());
        done = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return done.load(); }, 10s));
    worker.join();
    EXPECT_EQ(result, 42);
    DestroyWindow(hwnd);
}

TEST_F(MessageTest, OwnerHandlesSendsWhileBlockedInItsOwnSend) {
    Seen mainSeen;
    HWND mainWindow = MakeWindow(&mainSeen);
    mainSeen.handler = [](UINT, WPARAM, LPARAM) -> LRESULT { return 5; };

    std::atomic<HWND> workerWindow{nullptr};
    std::thread worker([&] {
        Seen seen;
        // The worker's window answers by sending back to the main thread's window, which is
        // blocked in SendMessageW to this very window.
        seen.handler = [&](UINT msg, WPARAM, LPARAM) -> LRESULT {
            if (msg == WM_USER + 3) {
                // The main window answers 5, so this returns 105.
                return 100 + SendMessageW(mainWindow, WM_USER + 4, 0, 0);
            }
            return 0;
        };
        HWND hwnd = MakeWindow(&seen);
        workerWindow = hwnd;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            DispatchMessageW(&msg);
        }
        EXPECT_EQ(msg.wParam, 9u);
        DestroyWindow(hwnd);
    });
    ASSERT_TRUE(PumpUntil([&] { return workerWindow.load() != nullptr; }, 10s));
    // While blocked in this send, the main thread must handle the worker's incoming WM_USER + 4.
    // Otherwise the two threads wait on each other.
    EXPECT_EQ(SendMessageW(workerWindow, WM_USER + 3, 0, 0), 105);
    // The main window must record exactly one message, the nested one.
    ASSERT_EQ(mainSeen.messages.size(), 1u);
    EXPECT_EQ(mainSeen.messages[0].message, static_cast<UINT>(WM_USER + 4));

    DWORD threadId = GetWindowThreadProcessId(workerWindow, nullptr);
    // The quit code 9 reaches the worker's msg.wParam, which the worker checks.
    EXPECT_TRUE(PostThreadMessageW(threadId, WM_QUIT, 9, 0));
    worker.join();
    // After the worker has ended, its thread id no longer accepts posts.
    EXPECT_FALSE(PostThreadMessageW(threadId, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    DestroyWindow(mainWindow);
}

TEST_F(MessageTest, SendTimesOutWhenOwnerDoesNotPump) {
    std::atomic<HWND> hwnd{nullptr};
    std::atomic<bool> release{false};
    std::thread owner([&] {
        hwnd = MakeWindow(nullptr);
        while (!release) {
            std::this_thread::yield();  // busy, not reading its queue
        }
        DestroyWindow(hwnd);
    });
    while (hwnd.load() == nullptr) {
        std::this_thread::yield();
    }
    DWORD_PTR result = 1;
    // The owner never reads its queue, so after 30 ms the call returns 0 and sets ERROR_TIMEOUT.
    EXPECT_EQ(SendMessageTimeoutW(hwnd, WM_USER, 0, 0, SMTO_NORMAL, 30, &result), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    release = true;
    owner.join();
    // The owner thread ended: its window went with it.
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(SendMessageW(hwnd, WM_USER, 0, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(MessageTest, PeekFiltersAndRemoval) {
    Seen seenA;
    Seen seenB;
    HWND a = MakeWindow(&seenA);
    HWND b = MakeWindow(&seenB);
    // Window a gets +10, window b gets +20, and the thread itself gets +30.
    ASSERT_TRUE(PostMessageW(a, WM_USER + 10, 0, 0));
    ASSERT_TRUE(PostMessageW(b, WM_USER + 20, 0, 0));
    ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 30, 0, 0));  // to the thread

    MSG msg;
    // A filter on b finds only b's message, and PM_NOREMOVE leaves it queued.
    EXPECT_TRUE(PeekMessageW(&msg, b, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 20));
    // A window filter of -1 selects only thread messages, which have no window.
    EXPECT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 30));
    EXPECT_EQ(msg.hwnd, nullptr);
    // No queued message lies between +11 and +19.
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_USER + 11, WM_USER + 19, PM_REMOVE));
    // The range +15 to +25 matches b's +20. Only a's message is left after it.
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 15, WM_USER + 25, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, b);
    EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, a);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

    // GetMessageW on a handle that is no window returns -1 at once instead of waiting.
    EXPECT_EQ(GetMessageW(&msg, reinterpret_cast<HWND>(0x7fff0000), 0, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    DestroyWindow(a);
    DestroyWindow(b);
}

TEST_F(MessageTest, QuitComesAfterPostedMessagesWithItsCode) {
    // The quit is requested before the post, yet it is delivered after it. GetMessageW returns
    // FALSE for WM_QUIT with the exit code in wParam, and afterwards nothing is left.
    PostQuitMessage(3);
    ASSERT_TRUE(PostMessageW(nullptr, WM_USER, 0, 0));
    MSG msg;
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER));
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(MessageTest, PostingToADestroyedWindowFails) {
    HWND hwnd = MakeWindow(nullptr);
    ASSERT_TRUE(DestroyWindow(hwnd));
    SetLastError(0);
    EXPECT_FALSE(PostMessageW(hwnd, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    // WM_COPYDATA cannot be posted and fails with ERROR_MESSAGE_SYNC_ONLY.
    EXPECT_FALSE(PostMessageW(nullptr, WM_COPYDATA, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MESSAGE_SYNC_ONLY));
}

std::vector<UINT_PTR> g_timerCalls;
// Each procedure scales the id differently, so the recorded value shows which one ran: for id 3, A
// gives 30 and B gives 300.
void CALLBACK TimerProcA(HWND, UINT, UINT_PTR id, DWORD) {
    g_timerCalls.push_back(id * 10);
}
void CALLBACK TimerProcB(HWND, UINT, UINT_PTR id, DWORD) {
    g_timerCalls.push_back(id * 100);
}

TEST_F(MessageTest, TimerIsNeverQueuedTwiceAndYieldsToPostedMessages) {
    Seen seen;
    HWND hwnd = MakeWindow(&seen);
    ASSERT_EQ(SetTimer(hwnd, 7, 10, nullptr), 7u);
    // Let the timer come due several times over without reading the queue.
    const auto until = std::chrono::steady_clock::now() + 60ms;
    MSG msg;
    while (std::chrono::steady_clock::now() < until) {
        // Only WM_USER is peeked, so WM_TIMER is never taken while the 10 ms timer comes due about
        // six times in 60 ms.
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        std::this_thread::yield();
    }
    ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 1, 0, 0));
    ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 1));  // posted first
    ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));  // only one
    EXPECT_TRUE(KillTimer(hwnd, 7));
    // The second KillTimer fails because the timer is already gone.
    EXPECT_FALSE(KillTimer(hwnd, 7));

    // The same id again replaces the timer; its procedure is called by DispatchMessageW.
    g_timerCalls.clear();
    SetTimer(hwnd, 3, 10, TimerProcA);
    // The second SetTimer replaces the first. Two calls recording 300 show that only TimerProcB
    // runs.
    SetTimer(hwnd, 3, 10, TimerProcB);
    EXPECT_TRUE(PumpUntil([&] { return g_timerCalls.size() >= 2; }, 5s));
    EXPECT_EQ(g_timerCalls[0], 300u);
    EXPECT_EQ(g_timerCalls[1], 300u);
    KillTimer(hwnd, 3);

    // A forged WM_TIMER does not call an address it carries.
    ASSERT_TRUE(PostMessageW(hwnd, WM_TIMER, 3, reinterpret_cast<LPARAM>(TimerProcA)));
    g_timerCalls.clear();
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&msg);
    }
    // Dispatching the posted WM_TIMER must not call TimerProcA, so nothing is recorded.
    EXPECT_TRUE(g_timerCalls.empty());

    // With no window, the system chooses a nonzero id for the thread timer.
    UINT_PTR threadTimer = SetTimer(nullptr, 0, 10, nullptr);
    EXPECT_NE(threadTimer, 0u);
    // The -1 filter limits the wait to thread messages, so the timer's message arrives with no
    // window.
    ASSERT_TRUE(GetMessageW(&msg, reinterpret_cast<HWND>(-1), WM_TIMER, WM_TIMER));
    EXPECT_EQ(msg.wParam, threadTimer);
    EXPECT_EQ(msg.hwnd, nullptr);
    EXPECT_TRUE(KillTimer(nullptr, threadTimer));
    DestroyWindow(hwnd);
}

// Calls made on a thread after its queue ended at thread exit, from the destructor of a
// thread-local object that was made before the queue (so it is destroyed after it, and after
// the thread's waiter): each fails as on a thread without a queue, and none reaches the queue
// that is gone or makes a new one.
struct LateCall {
    const char* name;
    // Makes the call; `timer` is a thread timer set before the end, `other` a window of another
    // thread. Returns the function's result.
    LONG_PTR (*call)(UINT_PTR timer, HWND other);
    LONG_PTR failed;  // the result that tells failure
};

void CALLBACK LateTimerProc(HWND, UINT, UINT_PTR, DWORD) {}

// Each entry pairs one call with the result that means failure. Each entry becomes one test, named
// by `name`.
const LateCall kLateCalls[] = {
    {"PostMessageToTheThread",
     [](UINT_PTR, HWND) -> LONG_PTR { return PostMessageW(nullptr, WM_USER, 0, 0); }, FALSE},
    {"PeekMessage",
     [](UINT_PTR, HWND) -> LONG_PTR {
         MSG msg;
         return PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
     },
     FALSE},
    {"GetMessage",
     [](UINT_PTR, HWND) -> LONG_PTR {
         MSG msg;
         return GetMessageW(&msg, nullptr, 0, 0);
     },
     -1},
    {"SetTimer",
     [](UINT_PTR, HWND) -> LONG_PTR {
         return static_cast<LONG_PTR>(SetTimer(nullptr, 0, 10, nullptr));
     },
     0},
    {"KillTimer", [](UINT_PTR timer, HWND) -> LONG_PTR { return KillTimer(nullptr, timer); },
     FALSE},
    {"DispatchTimerMessage",
     [](UINT_PTR timer, HWND) -> LONG_PTR {
         // A WM_TIMER that carries a procedure address in lParam, built by hand.
         const MSG msg{nullptr, WM_TIMER, timer, reinterpret_cast<LPARAM>(&LateTimerProc), 0, {}};
         return DispatchMessageW(&msg);
     },
     0},
    {"PostQuitMessage",
     [](UINT_PTR, HWND) -> LONG_PTR {
         // PostQuitMessage returns nothing, so the result is fixed at 0 and only the last error
         // tells the outcome.
         PostQuitMessage(5);
         return 0;
     },
     0},
    {"MsgWaitForMultipleObjects",
     [](UINT_PTR, HWND) -> LONG_PTR {
         return MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT);
     },
     static_cast<LONG_PTR>(WAIT_FAILED)},
    {"CreateWindow",
     [](UINT_PTR, HWND) -> LONG_PTR {
         return reinterpret_cast<LONG_PTR>(CreateWindowExW(
             0, L"MessageTestWindow", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr));
     },
     0},
    {"SendMessageToAnotherThread",
     [](UINT_PTR, HWND other) -> LONG_PTR {
         DWORD_PTR answer = 0;
         // `other` belongs to the main thread, which is blocked in join and does not pump, so the
         // wait is capped at 100 ms.
         return SendMessageTimeoutW(other, WM_USER, 0, 0, SMTO_NORMAL, 100, &answer);
     },
     0},
};

// `ran` is set only after the call and its error were recorded, so a false value means the
// destructor never made the call.
struct LateOutcome {
    bool ran = false;
    LONG_PTR result = 0;
    DWORD error = 0;
};

// Runs its call when the thread's thread-local objects are destroyed.
struct LateCaller {
    const LateCall* call = nullptr;
    UINT_PTR timer = 0;
    HWND other = nullptr;
    LateOutcome* outcome = nullptr;
    // An instance whose call was never set, such as the main thread's own, does nothing.
    ~LateCaller() {
        if (call == nullptr) {
            return;
        }
        // Clears the last error first, so the recorded error comes only from this call.
        SetLastError(0);
        outcome->result = call->call(timer, other);
        outcome->error = GetLastError();
        outcome->ran = true;
    }
};

// One per thread, constructed when the thread first touches it. Thread-local objects are destroyed
// in reverse order of construction, so this one outlives whatever the later calls make.
thread_local LateCaller t_lateCaller;

class LateCallTest : public MessageTest, public ::testing::WithParamInterface<LateCall> {};

TEST_P(LateCallTest, FailsOnceTheThreadsQueueEnded) {
    const LateCall& call = GetParam();
    // The main thread blocks in join, so this window never answers a send.
    HWND other = MakeWindow(nullptr);  // answers nothing: this thread does not pump
    LateOutcome outcome;
    std::thread thread([&] {
        // The first use of the thread-local comes before any queue call on this thread.
        t_lateCaller.call = &call;  // made before the thread's queue
        t_lateCaller.other = other;
        t_lateCaller.outcome = &outcome;
        // The 60 s interval keeps the timer from firing while the test runs.
        t_lateCaller.timer = SetTimer(nullptr, 0, 60000, nullptr);
        EXPECT_NE(t_lateCaller.timer, 0u);
        MSG msg;
        EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    });
    thread.join();
    // Every late call must return its failure value and leave ERROR_INVALID_THREAD_ID.
    ASSERT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.result, call.failed);
    EXPECT_EQ(outcome.error, static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    EXPECT_TRUE(DestroyWindow(other));
}

INSTANTIATE_TEST_SUITE_P(AfterTheQueue, LateCallTest, ::testing::ValuesIn(kLateCalls),
                         [](const ::testing::TestParamInfo<LateCall>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
