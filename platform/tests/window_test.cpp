// Window classes and windows: registration, creation and destruction messages, window data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

// Shared between the fixture and RecordingProc. messages lists every message the procedure saw, in
// order. createParams keeps the WM_NCCREATE pointer so that WM_CREATE can be compared with it. The
// two results let a test refuse creation at either step.
struct Recorder {
    std::vector<UINT> messages;
    LPVOID createParams = nullptr;
    LRESULT ncCreateResult = TRUE;
    LRESULT createResult = 0;
};
// A window procedure takes no context, so SetUp points this at the fixture's Recorder and TearDown
// clears it; while it is null, RecordingProc forwards everything to DefWindowProcW.
Recorder* g_recorder = nullptr;

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (g_recorder != nullptr) {
        g_recorder->messages.push_back(msg);
        // An accepted WM_NCCREATE falls through to DefWindowProcW below rather than returning TRUE
        // itself.
        if (msg == WM_NCCREATE) {
            g_recorder->createParams = reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams;
            if (g_recorder->ncCreateResult == FALSE) {
                return FALSE;
            }
        }
        if (msg == WM_CREATE) {
            EXPECT_EQ(g_recorder->createParams,
                      reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
            return g_recorder->createResult;
        }
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The seed and the fixture's address make the name differ between fixtures, so each test
        // registers a fresh class.
        className_ = L"WindowTest" +
                     std::to_wstring(::testing::UnitTest::GetInstance()->random_seed()) +
                     std::to_wstring(reinterpret_cast<std::uintptr_t>(this));
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = RecordingProc;
        // Two LONG_PTR slots of extra window memory: WindowLongsAndSubclassing keeps the replaced
        // procedure at offset 0 and a test value at offset sizeof(LONG_PTR).
        wc.cbWndExtra = 2 * sizeof(LONG_PTR);
        wc.lpszClassName = className_.c_str();
        ASSERT_NE(RegisterClassExW(&wc), 0);
        // Set only after registration succeeded; a failed ASSERT returns from SetUp early and
        // leaves the recorder unhooked.
        g_recorder = &recorder_;
    }
    void TearDown() override {
        // Cleared first, because recorder_ goes away with the fixture.
        g_recorder = nullptr;
        UnregisterClassW(className_.c_str(), nullptr);
    }
    // The default parent HWND_MESSAGE makes a message-only window, and nullptr makes a top-level
    // one. param arrives as lpCreateParams in both WM_NCCREATE and WM_CREATE.
    HWND Create(LPCWSTR title = L"title", HWND parent = HWND_MESSAGE, LPVOID param = nullptr) {
        return CreateWindowExW(0, className_.c_str(), title, 0, 0, 0, 0, 0, parent, nullptr,
                               nullptr, param);
    }

    platform::testing::ScopedMachine machine_;
    std::wstring className_;
    Recorder recorder_;
};

TEST_F(WindowTest, ClassRegistrationErrors) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = className_.c_str();
    SetLastError(0);
    // SetUp already registered this name under the same null module, so a second registration
    // fails.
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

    WNDCLASSEXW info{};
    ASSERT_NE(GetClassInfoExW(nullptr, className_.c_str(), &info), 0);
    EXPECT_EQ(info.lpfnWndProc, &RecordingProc);
    EXPECT_EQ(info.cbWndExtra, static_cast<int>(2 * sizeof(LONG_PTR)));
    ASSERT_NE(GetClassInfoExW(nullptr, L"message", &info), 0);  // names ignore case
    EXPECT_EQ(info.lpfnWndProc, &DefWindowProcW);

    HWND hwnd = Create();
    ASSERT_NE(hwnd, nullptr);
    // A class with a live window cannot be unregistered; once the window is destroyed, the same
    // call succeeds.
    EXPECT_FALSE(UnregisterClassW(className_.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
    ASSERT_TRUE(DestroyWindow(hwnd));
    EXPECT_TRUE(UnregisterClassW(className_.c_str(), nullptr));
    EXPECT_FALSE(GetClassInfoExW(nullptr, className_.c_str(), &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
    // Creating from an unregistered class fails with a different code from the failed lookup
    // above.
    EXPECT_EQ(Create(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
    ASSERT_NE(RegisterClassExW(&wc), 0);  // for TearDown
}

LRESULT CALLBACK OtherModuleProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// A class name is a module's own: another module registers and finds its own class of that
// name; a global class is seen from every module, after the module's own.
TEST_F(WindowTest, ClassesBelongToTheirModule) {
    // Two distinct stack addresses serve as the module handles other and third.
    int anchors[2] = {};
    const auto other = reinterpret_cast<HINSTANCE>(&anchors[0]);
    const auto third = reinterpret_cast<HINSTANCE>(&anchors[1]);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = OtherModuleProc;
    wc.hInstance = other;
    wc.lpszClassName = className_.c_str();
    const ATOM otherAtom = RegisterClassExW(&wc);
    ASSERT_NE(otherAtom, 0);
    // The fixture's class under the null module did not block the first registration, but the name
    // is now taken within module other.
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));

    WNDCLASSEXW info{};
    ASSERT_EQ(GetClassInfoExW(other, className_.c_str(), &info), otherAtom);
    EXPECT_EQ(info.lpfnWndProc, &OtherModuleProc);
    // Null still resolves to the fixture's class, and a module with no class of that name finds
    // nothing.
    ASSERT_NE(GetClassInfoExW(nullptr, className_.c_str(), &info), 0);
    EXPECT_EQ(info.lpfnWndProc, &RecordingProc);
    EXPECT_FALSE(GetClassInfoExW(third, className_.c_str(), &info));

    HWND hwnd = CreateWindowExW(0, className_.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                other, nullptr);
    ASSERT_NE(hwnd, nullptr);
    // The window got the other module's procedure, so creation looked the class up by the
    // hInstance passed.
    EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwnd, GWLP_WNDPROC)), &OtherModuleProc);
    EXPECT_EQ(CreateWindowExW(0, className_.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              third, nullptr),
              nullptr);
    ASSERT_TRUE(DestroyWindow(hwnd));
    EXPECT_TRUE(UnregisterClassW(className_.c_str(), other));
    EXPECT_FALSE(GetClassInfoExW(other, className_.c_str(), &info));

    const std::wstring globalName = className_ + L"Global";
    // Under CS_GLOBALCLASS the class is registered from other, found from third although third
    // never registered it, and then unregistered through third.
    wc.style = CS_GLOBALCLASS;
    wc.lpszClassName = globalName.c_str();
    ASSERT_NE(RegisterClassExW(&wc), 0);
    wc.hInstance = third;
    EXPECT_EQ(RegisterClassExW(&wc), 0);  // one global class of a name
    ASSERT_NE(GetClassInfoExW(third, globalName.c_str(), &info), 0);
    EXPECT_EQ(info.lpfnWndProc, &OtherModuleProc);
    EXPECT_TRUE(UnregisterClassW(globalName.c_str(), third));
}

TEST_F(WindowTest, CreationAndDestructionMessages) {
    int param = 0;
    HWND hwnd = Create(L"t", nullptr, &param);
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(recorder_.createParams, &param);
    // Only the first two messages are fixed; others may follow during creation.
    ASSERT_GE(recorder_.messages.size(), 2u);
    EXPECT_EQ(recorder_.messages[0], static_cast<UINT>(WM_NCCREATE));
    EXPECT_EQ(recorder_.messages[1], static_cast<UINT>(WM_CREATE));
    EXPECT_TRUE(IsWindow(hwnd));

    recorder_.messages.clear();
    ASSERT_TRUE(DestroyWindow(hwnd));
    // Destruction yields exactly these two messages, in this order.
    EXPECT_EQ(recorder_.messages, (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(IsWindow(hwnd));
    // A destroyed handle stays invalid, so a second destroy fails.
    EXPECT_FALSE(DestroyWindow(hwnd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WindowTest, RefusedCreation) {
    recorder_.ncCreateResult = FALSE;
    EXPECT_EQ(Create(), nullptr);

    // Reset so the message list starts empty and WM_NCCREATE is accepted again.
    recorder_ = Recorder{};
    recorder_.createResult = -1;
    EXPECT_EQ(Create(), nullptr);
    // Refusal at WM_CREATE still tears the half-made window down, so both destruction messages
    // follow.
    EXPECT_EQ(recorder_.messages,
              (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
}

LRESULT CALLBACK SubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Offset 0 of the extra memory must hold the replaced procedure before any message reaches
    // here; the test stores it right after installing this procedure.
    auto previous = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwnd, 0));
    if (msg == WM_USER) {
        // RecordingProc hands WM_USER to DefWindowProcW and the test expects 7, so the chained
        // call contributes 0.
        return 7 + CallWindowProcW(previous, hwnd, msg, wParam, lParam);
    }
    return CallWindowProcW(previous, hwnd, msg, wParam, lParam);
}

TEST_F(WindowTest, WindowLongsAndSubclassing) {
    HWND hwnd = Create();
    ASSERT_NE(hwnd, nullptr);
    // Returns the old value 0; GetLastError of 0 tells this apart from a failure, which also
    // returns 0.
    EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_USERDATA, 1234), 0);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 1234);
    // Extra window memory starts zeroed.
    EXPECT_EQ(GetWindowLongPtrW(hwnd, sizeof(LONG_PTR)), 0);
    SetWindowLongPtrW(hwnd, sizeof(LONG_PTR), -5);
    EXPECT_EQ(GetWindowLongPtrW(hwnd, sizeof(LONG_PTR)), -5);
    // All three indexes are invalid for 2 * sizeof(LONG_PTR) bytes of extra memory. With an 8-byte
    // LONG_PTR, index 16 starts at the end, index 9 would run to byte 17, and -100 is no defined
    // index.
    for (int index :
         {static_cast<int>(2 * sizeof(LONG_PTR)), 1 + static_cast<int>(sizeof(LONG_PTR)), -100}) {
        SetLastError(0);
        EXPECT_EQ(SetWindowLongPtrW(hwnd, index, 1), 0) << index;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX)) << index;
    }

    LONG_PTR previous =
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(SubclassProc));
    EXPECT_EQ(previous, reinterpret_cast<LONG_PTR>(RecordingProc));
    SetWindowLongPtrW(hwnd, 0, previous);
    recorder_.messages.clear();
    EXPECT_EQ(SendMessageW(hwnd, WM_USER, 0, 0), 7);
    // The recorder saw WM_USER exactly once, so the message passed through SubclassProc into
    // RecordingProc.
    EXPECT_EQ(recorder_.messages, std::vector<UINT>{WM_USER});
    DestroyWindow(hwnd);
}

TEST_F(WindowTest, TextClassNameVisibilityAndOwner) {
    HWND hwnd = Create(L"first", nullptr);
    ASSERT_NE(hwnd, nullptr);
    wchar_t buffer[6];
    // A buffer of 6 holds the 5 characters plus the terminator; the return counts characters
    // without the terminator.
    EXPECT_EQ(GetWindowTextW(hwnd, buffer, 6), 5);
    EXPECT_STREQ(buffer, L"first");
    ASSERT_TRUE(SetWindowTextW(hwnd, L"a longer title"));
    EXPECT_EQ(GetWindowTextLengthW(hwnd), 14);
    EXPECT_EQ(GetWindowTextW(hwnd, buffer, 6), 5);  // truncated, still terminated
    EXPECT_STREQ(buffer, L"a lon");
    wchar_t name[64];
    // Returns the number of characters copied, which must equal the length of the whole generated
    // name.
    EXPECT_EQ(GetClassNameW(hwnd, name, 64), static_cast<int>(className_.size()));
    EXPECT_EQ(className_, name);

    EXPECT_FALSE(IsWindowVisible(hwnd));
    // ShowWindow returns the previous visibility: false here, true at the SW_HIDE call.
    EXPECT_FALSE(ShowWindow(hwnd, SW_SHOW));
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_TRUE(ShowWindow(hwnd, SW_HIDE));
    EXPECT_FALSE(IsWindowVisible(hwnd));
    EXPECT_TRUE(UpdateWindow(hwnd));
    EXPECT_TRUE(SetForegroundWindow(hwnd));
    EXPECT_EQ(GetForegroundWindow(), hwnd);
    EXPECT_TRUE(IsWindow(GetDesktopWindow()));

    DWORD pid = 0;
    EXPECT_NE(GetWindowThreadProcessId(hwnd, &pid), 0u);
    EXPECT_EQ(pid, static_cast<DWORD>(getpid()));

    // The handle survives being written as a signed decimal and read back.
    char text[32];
    // atoi reads into an int, so the round trip holds only while the handle value fits in an int.
    std::snprintf(text, sizeof text, "%ld", static_cast<long>(reinterpret_cast<LONG_PTR>(hwnd)));
    EXPECT_EQ(reinterpret_cast<HWND>(static_cast<LONG_PTR>(std::atoi(text))), hwnd);

    // DestroyWindow from a thread other than the creating one is refused with access denied.
    std::thread other([&] {
        EXPECT_FALSE(DestroyWindow(hwnd));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    });
    other.join();
    DestroyWindow(hwnd);
    // Destroying the foreground window clears the foreground.
    EXPECT_EQ(GetForegroundWindow(), nullptr);
}

TEST_F(WindowTest, FindWindowSeesTopLevelAndMessageOnlyWindowsApart) {
    HWND top = Create(L"the title", nullptr);
    HWND messageOnly = Create(L"the title", HWND_MESSAGE);
    ASSERT_NE(top, nullptr);
    ASSERT_NE(messageOnly, nullptr);
    // FindWindowW sees only the top-level window, whether searching by class, by title or by both.
    EXPECT_EQ(FindWindowW(className_.c_str(), L"the title"), top);
    EXPECT_EQ(FindWindowW(className_.c_str(), nullptr), top);
    EXPECT_EQ(FindWindowW(nullptr, L"the title"), top);
    EXPECT_EQ(FindWindowW(className_.c_str(), L"The Title"), nullptr);  // titles match exactly
    // Message-only windows are found only under HWND_MESSAGE; continuing the search after the sole
    // one returns null.
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, nullptr, className_.c_str(), nullptr), messageOnly);
    EXPECT_EQ(FindWindowExW(HWND_MESSAGE, messageOnly, className_.c_str(), nullptr), nullptr);
    DestroyWindow(top);
    // With top gone, FindWindowW still does not fall back to the message-only window of the same
    // class.
    EXPECT_EQ(FindWindowW(className_.c_str(), nullptr), nullptr);
    DestroyWindow(messageOnly);
}

}  // namespace
