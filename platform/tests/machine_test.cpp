#include "platform/machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/win32.h"
#include "testing/scoped_machine.h"

namespace fs = std::filesystem;

TEST(MachineFolder, FreshFolderHasTheLayout) {
    platform::testing::ScopedMachine machine;
    EXPECT_EQ(platform::MachineFolder(), machine.Folder());
    EXPECT_TRUE(fs::is_directory(machine.DriveC() + "/ProgramData"));
    EXPECT_TRUE(fs::is_directory(machine.DriveC() + "/users/Public/Documents"));
    EXPECT_TRUE(fs::is_directory(machine.Folder() + "/dosdevices"));
    std::wstring userName = platform::MachineUserName();
    EXPECT_FALSE(userName.empty());
}

TEST(MachineFolder, DriveMappingAndCaseInsensitiveLookup) {
    platform::testing::ScopedMachine machine;
    fs::create_directories(machine.DriveC() + "/Program Files/Velmora App");
    std::ofstream(machine.DriveC() + "/Program Files/Velmora App/Config.INI") << "x";

    struct Case {
        const wchar_t* windows;
        std::string host;  // relative to drive C; empty means "as given under z:"
    } cases[] = {
        {L"C:\\program files\\VELMORA app\\config.ini", "/Program Files/Velmora App/Config.INI"},
        {L"c:/Program Files/Velmora App/", "/Program Files/Velmora App"},
        {L"\\\\?\\C:\\PROGRAM FILES\\.\\x\\..\\velmora app", "/Program Files/Velmora App"},
        {L"C:\\Program Files\\missing\\New.txt", "/Program Files/missing/New.txt"},
        {L"C:", ""},
    };
    for (const auto& c : cases) {
        std::string host;
        ASSERT_TRUE(platform::ToHostPath(c.windows, host)) << c.windows;
        EXPECT_EQ(host, machine.DriveC() + c.host) << c.windows;
    }

    std::string host;
    EXPECT_TRUE(platform::ToHostPath(L"Z:\\tmp", host));
    EXPECT_EQ(host, "/tmp");
    EXPECT_FALSE(platform::ToHostPath(L"\\\\server\\share\\x", host));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
    EXPECT_FALSE(platform::ToHostPath(L"\\\\?\\UNC\\server\\share", host));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
    EXPECT_FALSE(platform::ToHostPath(L"Q:\\x", host));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST(MachineFolder, HostPathsMapBackThroughTheLongestDrive) {
    platform::testing::ScopedMachine machine;
    EXPECT_EQ(platform::FromHostPath(machine.DriveC() + "/ProgramData/x"), L"C:\\ProgramData\\x");
    EXPECT_EQ(platform::FromHostPath(machine.DriveC()), L"C:\\");
    EXPECT_EQ(platform::FromHostPath("/opt/tool"), L"Z:\\opt\\tool");
    fs::create_directories(machine.Folder() + "/d-drive");
    fs::create_symlink("../d-drive", machine.Folder() + "/dosdevices/d:");
    EXPECT_EQ(platform::FromHostPath(machine.Folder() + "/d-drive/a/b"), L"D:\\a\\b");
    std::string host;
    ASSERT_TRUE(platform::ToHostPath(L"d:\\A", host));
    EXPECT_EQ(fs::path(host).lexically_normal(), fs::path(machine.Folder() + "/d-drive/A"));
}

TEST(DebugOutput, TracesReachTheSink) {
    platform::TakeDebugTraces();
    OutputDebugStringW(L"first \x4e2d");
    OutputDebugStringA("second");
    auto traces = platform::TakeDebugTraces();
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0], L"first \x4e2d");
    EXPECT_EQ(traces[1], L"second");
}

TEST(LastError, IsPerThread) {
    SetLastError(42);
    std::thread([] { EXPECT_EQ(GetLastError(), 0u); SetLastError(7); }).join();
    EXPECT_EQ(GetLastError(), 42u);
}
