#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

// Waiting for kernel objects and the thread's message queue at once.
TEST(MsgWaitForMultipleObjects, WakesForObjectsMessagesAndTimers) {
    platform::testing::ScopedMachine machine;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);

    // Nothing there: times out.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 20, QS_ALLINPUT), WAIT_TIMEOUT);

    // A message posted by another thread ends the wait with the count.
    const DWORD self = GetCurrentThreadId();
    std::thread poster([self] { PostThreadMessageW(self, WM_USER + 1, 7, 0); });
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    poster.join();
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 1));

    // A signalled object comes before a waiting message.
    PostThreadMessageW(self, WM_USER + 2, 0, 0);
    SetEvent(event);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0);
    ResetEvent(event);
    // Without a wake mask only the objects count.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 20, 0), WAIT_TIMEOUT);
    // Without objects, a message already waiting ends the wait at once.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

    // A timer that falls due ends the wait although nobody posts anything.
    const UINT_PTR timer = SetTimer(nullptr, 0, 30, nullptr);
    ASSERT_NE(timer, 0u);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
    KillTimer(nullptr, timer);
    CloseHandle(event);
}

namespace {
LRESULT CALLBACK AnswerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return msg == WM_USER + 5 ? static_cast<LRESULT>(wParam) + 1
                              : DefWindowProcW(hwnd, msg, wParam, lParam);
}
}  // namespace

// A wake mask of sent messages alone: posted messages do not end the wait, sent ones are
// handled while waiting.
TEST(MsgWaitForMultipleObjects, SentOnlyMaskIgnoresPostedMessages) {
    platform::testing::ScopedMachine machine;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = AnswerProc;
    wc.lpszClassName = L"SentOnlyWaitWindow";
    RegisterClassExW(&wc);
    HWND hwnd = CreateWindowExW(0, L"SentOnlyWaitWindow", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);

    PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 0, 0);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 20, QS_SENDMESSAGE), WAIT_TIMEOUT);

    LRESULT answer = 0;
    std::thread sender([&] { answer = SendMessageW(hwnd, WM_USER + 5, 41, 0); });
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 5000, QS_SENDMESSAGE), WAIT_OBJECT_0 + 1);
    sender.join();
    EXPECT_EQ(answer, 42);
    // The posted message is still there.
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 1));
    DestroyWindow(hwnd);
    CloseHandle(event);
}
