// The in-memory desktop (monitor, cursor, keys, clipboard, window placement), file information
// by handle, the 64-bit calendar-time functions and a new machine's Windows version.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

class DesktopTest : public ::testing::Test {
  protected:
    // Desktop state is reset both before and after each test so no test sees monitor, cursor, key,
    // clipboard or window changes left by another.
    void SetUp() override { platform::ResetDesktopState(); }
    void TearDown() override { platform::ResetDesktopState(); }
    platform::testing::ScopedMachine machine_;
};

TEST_F(DesktopTest, OneMonitorWithAWorkAreaAboveTheTaskbarStrip) {
    RECT work{};
    // The default work area is 1920 wide and ends at 1040, while the monitor below ends at 1080.
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    EXPECT_EQ(work.right, 1920);
    EXPECT_EQ(work.bottom, 1040);
    // An unknown action code fails with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(SystemParametersInfoW(0x1234, 0, &work, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // A point outside the single monitor yields null unless the nearest monitor is requested, and
    // that nearest one is the same handle a point inside returns.
    EXPECT_EQ(MonitorFromPoint(POINT{5000, 10}, MONITOR_DEFAULTTONULL), nullptr);
    const HMONITOR monitor = MonitorFromPoint(POINT{5000, 10}, MONITOR_DEFAULTTONEAREST);
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(MonitorFromPoint(POINT{10, 10}, MONITOR_DEFAULTTONULL), monitor);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetMonitorInfoW(monitor, &info));
    EXPECT_EQ(info.rcMonitor.bottom, 1080);
    EXPECT_EQ(info.rcWork.bottom, 1040);
    EXPECT_EQ(info.dwFlags, static_cast<DWORD>(MONITORINFOF_PRIMARY));
    // A cbSize smaller than the structure is refused.
    info.cbSize = 8;
    EXPECT_FALSE(GetMonitorInfoW(monitor, &info));
    EXPECT_FALSE(GetMonitorInfoW(nullptr, &info));

    // Setting a smaller monitor also changes the work area and the desktop window's rectangle.
    platform::SetMonitorArea(RECT{0, 0, 800, 600}, RECT{0, 30, 800, 600});
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    EXPECT_EQ(work.top, 30);
    RECT desktop{};
    ASSERT_TRUE(GetWindowRect(GetDesktopWindow(), &desktop));
    EXPECT_EQ(desktop.right, 800);
}

TEST_F(DesktopTest, CursorKeysAndClipboard) {
    POINT point{-1, -1};
    ASSERT_TRUE(GetCursorPos(&point));
    EXPECT_EQ(point.x, 0);
    platform::SetCursorPosition(POINT{300, 200});
    ASSERT_TRUE(GetCursorPos(&point));
    EXPECT_EQ(point.y, 200);

    // The high bit of GetKeyState means down and the low bit means toggled: shift is set down and
    // untoggled, caps lock untoggled and toggled, giving a negative value and 1.
    EXPECT_EQ(GetKeyState(VK_SHIFT), 0);
    platform::SetVirtualKeyState(VK_SHIFT, true, false);
    platform::SetVirtualKeyState(VK_CAPITAL, false, true);
    EXPECT_LT(GetKeyState(VK_SHIFT), 0);  // high bit: down
    EXPECT_EQ(GetKeyState(VK_CAPITAL), 1);

    EXPECT_FALSE(IsClipboardFormatAvailable(CF_TEXT));
    // Only the listed formats become available.
    platform::SetClipboardFormats({CF_TEXT});
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_TEXT));
    EXPECT_FALSE(IsClipboardFormatAvailable(CF_BITMAP));
}

TEST_F(DesktopTest, PlacedWindowsAncestorsAndTheActiveWindow) {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = DefWindowProcW;
    cls.lpszClassName = L"DesktopTestWindow";
    RegisterClassExW(&cls);
    HWND top = CreateWindowExW(0, L"DesktopTestWindow", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                               nullptr, nullptr);
    HWND child = CreateWindowExW(0, L"DesktopTestWindow", L"", WS_CHILD, 0, 0, 0, 0, top, nullptr,
                                 nullptr, nullptr);
    // A popup given a parent handle is owned rather than a child, so its root is itself while its
    // root owner walks to top.
    HWND owned = CreateWindowExW(0, L"DesktopTestWindow", L"", WS_POPUP, 0, 0, 0, 0, top, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(GetAncestor(child, GA_ROOT), top);
    EXPECT_EQ(GetAncestor(child, GA_PARENT), top);
    EXPECT_EQ(GetAncestor(top, GA_PARENT), GetDesktopWindow());
    EXPECT_EQ(GetAncestor(owned, GA_ROOT), owned);
    EXPECT_EQ(GetAncestor(owned, GA_ROOTOWNER), top);

    // The rectangle is prefilled with ones to show the call writes zeros for a window that was
    // never placed.
    RECT rect{1, 1, 1, 1};
    ASSERT_TRUE(GetWindowRect(top, &rect));
    EXPECT_EQ(rect.right, 0);  // never placed
    EXPECT_EQ(WindowFromPoint(POINT{10, 10}), nullptr);
    platform::PlaceWindow(top, RECT{0, 0, 100, 100});
    platform::PlaceWindow(child, RECT{10, 10, 20, 20});
    // The child is placed inside top, so a point in both hits the child; the right edge at 100 is
    // exclusive.
    EXPECT_EQ(WindowFromPoint(POINT{15, 15}), child);
    EXPECT_EQ(WindowFromPoint(POINT{50, 50}), top);
    EXPECT_EQ(WindowFromPoint(POINT{100, 50}), nullptr);  // right edge is outside
    ASSERT_TRUE(GetWindowRect(child, &rect));
    EXPECT_EQ(rect.left, 10);

    EXPECT_EQ(GetActiveWindow(), nullptr);
    SetForegroundWindow(top);
    EXPECT_EQ(GetActiveWindow(), top);
    // Destroying top removes it from hit testing and makes its handle invalid.
    DestroyWindow(top);
    EXPECT_EQ(WindowFromPoint(POINT{50, 50}), nullptr);
    EXPECT_FALSE(GetWindowRect(top, &rect));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(DesktopTest, FileInformationByHandle) {
    // The file is written through the host path of drive C and opened by its Windows path.
    std::ofstream(machine_.DriveC() + "/info.txt") << "12345";
    HANDLE file = CreateFileW(L"C:\\info.txt", 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(file, &info));
    EXPECT_EQ(info.nFileSizeLow, 5u);
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    // The attributes report ARCHIVE although the file was opened with FILE_ATTRIBUTE_NORMAL.
    EXPECT_EQ(info.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    FILETIME write{};
    ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &write));
    EXPECT_EQ(CompareFileTime(&write, &info.ftLastWriteTime), 0);
    CloseHandle(file);
    EXPECT_FALSE(GetFileInformationByHandle(file, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The change time moves with every write, also one whose write time is set back after it; the
// other times and the attributes are those of GetFileInformationByHandle.
TEST_F(DesktopTest, BasicInformationByHandleTellsTheChangeTime) {
    std::ofstream(machine_.DriveC() + "/basic.txt") << "12345";
    HANDLE file = CreateFileW(L"C:\\basic.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILE_BASIC_INFO before{};
    ASSERT_TRUE(GetFileInformationByHandleEx(file, FileBasicInfo, &before, sizeof before));
    BY_HANDLE_FILE_INFORMATION plain{};
    ASSERT_TRUE(GetFileInformationByHandle(file, &plain));
    EXPECT_EQ(before.FileAttributes, plain.dwFileAttributes);
    // The FILETIME halves are joined as high << 32 | low to compare with the 64-bit LastWriteTime.
    EXPECT_EQ(static_cast<ULONGLONG>(before.LastWriteTime.QuadPart),
              (static_cast<ULONGLONG>(plain.ftLastWriteTime.dwHighDateTime) << 32) |
                  plain.ftLastWriteTime.dwLowDateTime);
    EXPECT_NE(before.ChangeTime.QuadPart, 0);
    // The pause gives the change time room to move past its value from before the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, "ab", 2, &written, nullptr));
    // Setting the write time back to its old value leaves the change time as the only time
    // expected to differ.
    ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &plain.ftLastWriteTime));
    FILE_BASIC_INFO after{};
    ASSERT_TRUE(GetFileInformationByHandleEx(file, FileBasicInfo, &after, sizeof after));
    EXPECT_EQ(after.LastWriteTime.QuadPart, before.LastWriteTime.QuadPart);
    EXPECT_GT(after.ChangeTime.QuadPart, before.ChangeTime.QuadPart);
    // A buffer one byte short of FILE_BASIC_INFO fails with ERROR_BAD_LENGTH.
    EXPECT_FALSE(GetFileInformationByHandleEx(file, FileBasicInfo, &after, sizeof after - 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
    CloseHandle(file);
    EXPECT_FALSE(GetFileInformationByHandleEx(file, FileBasicInfo, &after, sizeof after));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(DesktopTest, CalendarTimeBefore1970IsRejected) {
    struct tm fields {};
    // tm_year counts from 1900, so 100 is January 1 of 2000; tm_isdst of -1 lets the function
    // decide daylight saving.
    fields.tm_year = 100;
    fields.tm_mday = 1;
    fields.tm_isdst = -1;
    EXPECT_GT(_mktime64(&fields), 0);
    // 60 is 1960, before 1970, so the call returns -1 and leaves the fields untouched.
    fields.tm_year = 60;
    EXPECT_EQ(_mktime64(&fields), -1);
    EXPECT_EQ(fields.tm_year, 60);
    __time64_t now = 0;
    // The returned time must equal the value stored through the pointer.
    EXPECT_EQ(_time64(&now), now);
    EXPECT_GT(now, 1600000000);
}

TEST_F(DesktopTest, ShellCreatesFolderTreesAndANewMachineDeclaresItsVersion) {
    // The intermediate folders are created as well; a second call on the same path reports
    // ERROR_ALREADY_EXISTS.
    EXPECT_EQ(SHCreateDirectory(nullptr, L"C:\\x\\y\\z"), ERROR_SUCCESS);
    EXPECT_TRUE(PathIsDirectoryW(L"C:\\x\\y\\z"));
    EXPECT_EQ(SHCreateDirectory(nullptr, L"C:\\x\\y\\z"), ERROR_ALREADY_EXISTS);

    wchar_t version[16] = {};
    // RegGetValueW takes the buffer size in bytes, not characters.
    DWORD size = sizeof version;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion",
                           L"CurrentVersion", RRF_RT_REG_SZ, nullptr, version, &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(version, L"6.1");
}

}  // namespace
