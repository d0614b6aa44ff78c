// System information: processor and memory figures, system folders, user and computer names,
// the Windows version.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <string>

#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

TEST(SystemInfo, ProcessorAndMemory) {
    SYSTEM_INFO info;
    // The allocation granularity must be exactly 65536, while the page size need only be at least
    // 4096.
    GetSystemInfo(&info);
    EXPECT_GE(info.dwNumberOfProcessors, 1u);
    EXPECT_GE(info.dwPageSize, 4096u);
    EXPECT_EQ(info.dwAllocationGranularity, 65536u);
    EXPECT_NE(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_UNKNOWN);

    MEMORYSTATUSEX status{};
    // A zero dwLength is refused with ERROR_INVALID_PARAMETER; the call succeeds once dwLength is
    // set.
    EXPECT_FALSE(GlobalMemoryStatusEx(&status));  // dwLength not set
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    status.dwLength = sizeof status;
    ASSERT_TRUE(GlobalMemoryStatusEx(&status));
    EXPECT_GT(status.ullTotalPhys, 0u);
    EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
    EXPECT_LE(status.dwMemoryLoad, 100u);

    // wow starts TRUE, so a call that never writes it fails the check.
    BOOL wow = TRUE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow));
    EXPECT_FALSE(wow);
}

// The process mask follows the host's affinity (set here on the first thread, which gtest runs
// on), lies inside the system mask, and bad arguments fail with the Windows codes.
TEST(SystemInfo, ProcessAffinityFollowsTheHost) {
    cpu_set_t saved;
    // saved keeps the host affinity so it can be put back after the pin below.
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    EXPECT_NE(process, 0u);
    EXPECT_EQ(process & ~system, 0u);
    // One mask bit per CPU in the host set, capped at 64 because DWORD_PTR holds 64 bits.
    EXPECT_EQ(std::popcount(process), std::min(CPU_COUNT(&saved), 64));

    // The lowest CPU in the mask, so the pin below uses a CPU the host already permits.
    const int cpu = std::countr_zero(process);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // The result is held and the affinity restored before any ASSERT, so a failure cannot leave
    // the thread pinned to one CPU.
    const BOOL pinned = GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(process, static_cast<DWORD_PTR>(1) << cpu);
    // The system mask is still the wider one and contains the pinned bit.
    EXPECT_NE(system & process, 0u);

    EXPECT_FALSE(GetProcessAffinityMask(GetCurrentProcess(), nullptr, &system));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(GetProcessAffinityMask(reinterpret_cast<HANDLE>(0x7ff0), &process, &system));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(SystemInfo, FoldersAndNamesFollowTheBufferRules) {
    // ScopedMachine gives a machine whose system folder is C:\windows\system32, 19 characters.
    // Returned lengths exclude the terminator on success and include it when the buffer is short.
    platform::testing::ScopedMachine machine;
    wchar_t buffer[64];
    EXPECT_EQ(GetSystemDirectoryW(buffer, 64), 19u);
    EXPECT_STREQ(buffer, L"C:\\windows\\system32");
    EXPECT_EQ(GetSystemDirectoryW(buffer, 19), 20u);  // no room for the terminator: size needed
    EXPECT_EQ(GetWindowsDirectoryW(buffer, 64), 10u);
    EXPECT_STREQ(buffer, L"C:\\windows");

    const std::wstring user = platform::MachineUserName();
    // A one-character buffer cannot hold the name, so size comes back as the length plus the
    // terminator.
    DWORD size = 1;
    EXPECT_FALSE(GetUserNameW(buffer, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, user.size() + 1);
    size = 64;
    ASSERT_TRUE(GetUserNameW(buffer, &size));
    EXPECT_EQ(size, user.size() + 1);  // the terminator counts
    EXPECT_EQ(std::wstring(buffer), user);

    size = 64;
    ASSERT_TRUE(GetComputerNameW(buffer, &size));
    const std::wstring computer(buffer);
    EXPECT_EQ(size, computer.size());  // here it does not
    EXPECT_GE(computer.size(), 1u);
    EXPECT_LE(computer.size(), static_cast<std::size_t>(MAX_COMPUTERNAME_LENGTH));
    // The computer name must hold no lower-case ASCII letter.
    for (wchar_t c : computer) {
        EXPECT_FALSE(c >= L'a' && c <= L'z');
    }
    size = 1;
    // GetComputerNameW reports a short buffer as ERROR_BUFFER_OVERFLOW, not as
    // ERROR_INSUFFICIENT_BUFFER as GetUserNameW does, and its size then does include the
    // terminator.
    EXPECT_FALSE(GetComputerNameW(buffer, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(size, computer.size() + 1);
}

TEST(SystemInfo, VersionDefaultsToWindows7) {
    // Without version values in the registry, the version reads as 6.1 workstation.
    platform::testing::ScopedMachine machine;
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&info)));
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwMinorVersion, 1u);
    EXPECT_EQ(info.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);
    // GetVersion packs the major version into the low byte of the low word and the minor into the
    // high byte.
    EXPECT_EQ(LOBYTE(LOWORD(GetVersion())), 6);
    EXPECT_EQ(HIBYTE(LOWORD(GetVersion())), 1);

    OSVERSIONINFOW wrongSize{};
    // A size that fits neither OSVERSIONINFOW nor OSVERSIONINFOEXW is refused.
    wrongSize.dwOSVersionInfoSize = 12;
    EXPECT_FALSE(GetVersionExW(&wrongSize));

    // Each case compares major and minor with 6.1 under one condition. For example, 6.2 with
    // greater-or-equal fails, while 5.9 with greater holds because major 6 against 5 decides.
    struct Case {
        DWORD major;
        DWORD minor;
        BYTE condition;
        bool holds;
    } cases[] = {
        {6, 0, VER_GREATER_EQUAL, true},  {6, 1, VER_GREATER_EQUAL, true},
        {6, 2, VER_GREATER_EQUAL, false}, {5, 9, VER_GREATER, true},
        {6, 1, VER_EQUAL, true},          {10, 0, VER_LESS, true},
        {6, 1, VER_LESS, false},
    };
    for (const auto& c : cases) {
        OSVERSIONINFOEXW wanted{};
        wanted.dwOSVersionInfoSize = sizeof wanted;
        wanted.dwMajorVersion = c.major;
        wanted.dwMinorVersion = c.minor;
        // The same condition is set for both fields, and the mask is chained through
        // VerSetConditionMask.
        ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, c.condition);
        mask = VerSetConditionMask(mask, VER_MINORVERSION, c.condition);
        EXPECT_EQ(VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION, mask) != FALSE,
                  c.holds)
            << c.major << "." << c.minor << " condition " << int(c.condition);
        if (!c.holds) {
            // A check that does not hold reports ERROR_OLD_WIN_VERSION.
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OLD_WIN_VERSION));
        }
    }
}

#if __has_include("platform/registry.h")
TEST(SystemInfo, VersionComesFromTheRegistry) {
    platform::testing::ScopedMachine machine;
    // system.reg in the machine folder supplies major 10 (dword a), minor 0 and build 19045.
    // GetVersionExW must return these instead of the 6.1 default.
    std::ofstream(machine.Folder() + "/system.reg")
        << "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n"
        << "[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion] 1700000000\n"
        << "\"CurrentBuildNumber\"=\"19045\"\n"
        << "\"CurrentMajorVersionNumber\"=dword:0000000a\n"
        << "\"CurrentMinorVersionNumber\"=dword:00000000\n";
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_TRUE(GetVersionExW(&info));
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
    EXPECT_EQ(info.dwBuildNumber, 19045u);
}
#endif

}  // namespace

TEST(SystemLibraries, NamesGiveTheLayersFunctions) {
    // Each name, in any case and with or without .dll, must give a module whose GetProcAddress
    // returns the same addresses as the layer's own functions.
    for (const wchar_t* name : {L"kernel32.dll", L"SHELL32.DLL", L"user32"}) {
        HMODULE module = GetModuleHandleW(name);
        ASSERT_NE(module, nullptr) << name;
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "SHGetKnownFolderPath")),
                  reinterpret_cast<void*>(&SHGetKnownFolderPath));
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "TryEnterCriticalSection")),
                  reinterpret_cast<void*>(&TryEnterCriticalSection));
    }
    // An unknown library name gives no module.
    EXPECT_EQ(GetModuleHandleW(L"nosuchlib.dll"), nullptr);
}
