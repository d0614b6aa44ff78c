/*
 * Checks that the machine folder maps Windows paths to host paths and back, finding existing names
 * without regard to case, and that named objects, the registry, debug output and the last error
 * behave as expected. Each test builds a `ScopedMachine`, which gives the folder and its drive C.
 * The test then calls the platform functions or the Win32-style functions against that machine and
 * checks the host side directly with std::filesystem. The spelling test forks one child per
 * spelling of the folder, sets `VELMORA_MACHINE` in each child, and keeps the children in step
 * through two pipes.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/internal/case_fold.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace fs = std::filesystem;

// A fresh machine has ProgramData and users/Public/Documents under drive C, a dosdevices folder
// and a non-empty user name. `MachineFolder()` reports the same folder the ScopedMachine made.
TEST(MachineFolder, FreshFolderHasTheLayout) {
    platform::testing::ScopedMachine machine;
    EXPECT_EQ(platform::MachineFolder(), machine.Folder());
    EXPECT_TRUE(fs::is_directory(machine.DriveC() + "/ProgramData"));
    EXPECT_TRUE(fs::is_directory(machine.DriveC() + "/users/Public/Documents"));
    EXPECT_TRUE(fs::is_directory(machine.Folder() + "/dosdevices"));
    std::wstring userName = platform::MachineUserName();
    EXPECT_FALSE(userName.empty());
}

// Processes that reach one machine folder through different spellings of the setting share its
// named objects and its registry: one of them creates a named mutex first, and every registry
// write of every process lands.
TEST(MachineFolder, EverySpellingNamesTheSameMachine) {
    platform::testing::ScopedMachine machine;
    const std::string folder = machine.Folder();
    // `self` is a symlink inside the folder that points back at the folder, so this path names the
    // same directory by a different route.
    const std::string link = folder + "/self";
    fs::create_directory_symlink(folder, link);
    // The third spelling doubles the slash before the last component, so "/tmp/m1" becomes
    // "/tmp//m1". The last two spellings add a trailing slash.
    const std::size_t slash = folder.rfind('/');
    const std::string spellings[] = {
        folder,       link,       folder.substr(0, slash) + "//" + folder.substr(slash + 1),
        folder + "/", link + "/",
    };
    // Each child creates this many keys under its own P<child> key, so the parent can tell
    // afterwards which child's writes arrived.
    constexpr int kWrites = 40;
    // `ready` carries one mark byte from each child. `go` is never written: when the parent closes
    // its write end, each child's read returns 0, which releases all children at once.
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int child = 0; child < static_cast<int>(std::size(spellings)); ++child) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child closes its own copy of go's write end. Otherwise that open copy would stop
            // its read from ever seeing end of file.
            close(go[1]);
            // The variable is set before any platform call in the child, so every machine look-up
            // in that child uses this spelling.
            setenv("VELMORA_MACHINE", spellings[child].c_str(), 1);
            HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\FirstOfTheMachine");
            // The mark is E if the mutex could not be made, A if the name already existed, and F
            // if this child created it first.
            const char mark = mutex == nullptr                         ? 'E'
                              : GetLastError() == ERROR_ALREADY_EXISTS ? 'A'
                                                                       : 'F';
            char byte = 0;
            // The read must return 0 (end of file), not a byte. A failed write or any other read
            // result ends the child with status 2. The mutex stays open through the writes, so
            // every child holds it while the marks are compared.
            if (write(ready[1], &mark, 1) != 1 || read(go[0], &byte, 1) != 0) {
                _exit(2);
            }
            int failures = 0;
            for (int i = 0; i < kWrites; ++i) {
                const std::wstring path =
                    L"Software\\Spelling\\P" + std::to_wstring(child) + L"\\K" + std::to_wstring(i);
                HKEY key = nullptr;
                failures +=
                    RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &key, nullptr) != ERROR_SUCCESS;
                RegCloseKey(key);
            }
            CloseHandle(mutex);
            // The child exits with 1 if any key failed. `_exit` skips the atexit handlers and the
            // test framework state the child inherited from the fork.
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    std::string marks;
    char mark = 0;
    // Reads one mark per child and stops early if a read returns anything other than one byte.
    while (marks.size() < children.size() && read(ready[0], &mark, 1) == 1) {
        marks += mark;
    }
    close(ready[0]);
    close(go[1]);  // every child holds its mutex now: let them write
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(marks.size(), children.size());
    // With five spellings this expects one F and four A, so all spellings reached one namespace of
    // named objects.
    EXPECT_EQ(std::count(marks.begin(), marks.end(), 'F'), 1) << marks;
    EXPECT_EQ(std::count(marks.begin(), marks.end(), 'A'), static_cast<long>(children.size()) - 1)
        << marks;
    // The parent opens every key written by every child, so each child's writes landed in the
    // registry the parent sees.
    for (std::size_t child = 0; child < children.size(); ++child) {
        for (int i = 0; i < kWrites; ++i) {
            const std::wstring path =
                L"Software\\Spelling\\P" + std::to_wstring(child) + L"\\K" + std::to_wstring(i);
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key),
                      ERROR_SUCCESS)
                << child << " " << i;
            RegCloseKey(key);
        }
    }
    // Each spelling must come back from `MachineFolder()` as exactly the plain folder string.
    for (const auto& spelling : spellings) {
        setenv("VELMORA_MACHINE", spelling.c_str(), 1);
        EXPECT_EQ(platform::MachineFolder(), folder) << spelling;
    }
    // Puts back the plain spelling, because the loop above left the last one set.
    setenv("VELMORA_MACHINE", folder.c_str(), 1);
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
        {L"C:\\Program Files\\VELMORA APP\\missing\\New.txt",
         "/Program Files/Velmora App/missing/New.txt"},
        {L"C:\\Program Files\\Velmora App\\CONFIG.ini", "/Program Files/Velmora App/Config.INI"},
        {L"C:", ""},
    };
    for (const auto& c : cases) {
        std::string host;
        ASSERT_TRUE(platform::ToHostPath(c.windows, host)) << c.windows;
        EXPECT_EQ(host, machine.DriveC() + c.host) << c.windows;
    }

    std::string host;
    // Z: maps to the host root, so "Z:\tmp" gives "/tmp".
    EXPECT_TRUE(platform::ToHostPath(L"Z:\\tmp", host));
    EXPECT_EQ(host, "/tmp");
    // UNC paths, written plainly or through \\?\UNC\, fail with ERROR_BAD_NETPATH. A drive letter
    // with no mapping fails with ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(platform::ToHostPath(L"\\\\server\\share\\x", host));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
    EXPECT_FALSE(platform::ToHostPath(L"\\\\?\\UNC\\server\\share", host));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_NETPATH));
    EXPECT_FALSE(platform::ToHostPath(L"Q:\\x", host));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// A folder that has not changed for a while is listed once for the look-ups ignoring case; every
// later change of its entries is still seen by the next look-up.
TEST(MachineFolder, CaseInsensitiveLookupSeesEveryChangeOfASettledFolder) {
    platform::testing::ScopedMachine machine;
    const std::string folder = machine.DriveC() + "/Icons";
    fs::create_directories(folder);
    std::ofstream(folder + "/First.PNG") << "x";
    // Sets the folder's modification time an hour back, so the folder counts as unchanged for a
    // while.
    auto settle = [&] {
        fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(1));
    };
    auto host = [](const wchar_t* path) {
        std::string out;
        EXPECT_TRUE(platform::ToHostPath(path, out)) << path;
        return out;
    };
    settle();
    EXPECT_EQ(host(L"C:\\icons\\first.png"), folder + "/First.PNG");
    // No match exists, so the name comes back as asked.
    EXPECT_EQ(host(L"C:\\icons\\second.png"), folder + "/second.png");

    std::ofstream(folder + "/Second.Png") << "x";  // a write after the folder was listed
    EXPECT_EQ(host(L"C:\\icons\\second.png"), folder + "/Second.Png");
    // After settling again, the new entry is still found under an all-capital spelling. It is then
    // deleted through a third spelling.
    settle();
    EXPECT_EQ(host(L"C:\\ICONS\\SECOND.PNG"), folder + "/Second.Png");
    EXPECT_TRUE(DeleteFileW(L"C:\\icons\\SECOND.png"));
    // After the delete the look-up falls back to the asked case, and the file has no attributes.
    EXPECT_EQ(host(L"C:\\icons\\second.png"), folder + "/second.png");
    EXPECT_EQ(GetFileAttributesW(L"C:\\icons\\second.png"), INVALID_FILE_ATTRIBUTES);
    settle();
    // A rename made on the host after settling. The old name must now come back as asked, and the
    // new name must come back in its host spelling.
    fs::rename(folder + "/First.PNG", folder + "/Renamed.png");
    EXPECT_EQ(host(L"C:\\icons\\FIRST.png"), folder + "/FIRST.png");
    EXPECT_EQ(host(L"C:\\icons\\renamed.PNG"), folder + "/Renamed.png");
    // The folder replaced by another of the same name.
    settle();
    // The old folder and its replacement both carry a time set an hour back. The test still
    // expects renamed.png to be gone and Third.png to be found, even though the folder's time does
    // not look recent.
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder + "/Third.png") << "x";
    settle();
    EXPECT_EQ(host(L"C:\\icons\\renamed.png"), folder + "/renamed.png");
    EXPECT_EQ(host(L"C:\\icons\\THIRD.PNG"), folder + "/Third.png");
}

// The look-ups ignoring case keep their listing of a folder through the changes this process
// makes with the file functions (a folder being filled is not listed for each new name), and
// after every change they answer as a fresh listing of the folder would.
TEST(MachineFolder, CaseInsensitiveLookupFollowsEveryChangeMadeThroughTheFileFunctions) {
    platform::testing::ScopedMachine machine;
    const std::string folder = machine.DriveC() + "/Fill";
    fs::create_directories(folder);
    // Opens with write access, no sharing and the given disposition, then closes the handle at
    // once.
    auto create = [](const wchar_t* path, DWORD disposition) {
        HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE) << path;
        CloseHandle(file);
    };
    struct Step {
        const char* what;
        std::function<void()> change;
    };
    // Each step changes the folder through a different function or flag. All asked names are
    // checked after every step.
    const Step steps[] = {
        {"a new file", [&] { create(L"C:\\fill\\Alpha.TXT", CREATE_NEW); }},
        {"a file made or opened", [&] { create(L"C:\\fill\\beta.txt", OPEN_ALWAYS); }},
        {"a file made or replaced", [&] { create(L"C:\\FILL\\Gamma.txt", CREATE_ALWAYS); }},
        {"an existing file opened", [&] { create(L"C:\\fill\\ALPHA.txt", OPEN_ALWAYS); }},
        {"a folder", [&] { EXPECT_TRUE(CreateDirectoryW(L"C:\\fill\\Sub", nullptr)); }},
        {"a copy",
         [&] { EXPECT_TRUE(CopyFileW(L"C:\\fill\\beta.txt", L"C:\\fill\\Copy.TXT", 1)); }},
        {"a move to a new name",
         [&] { EXPECT_TRUE(MoveFileExW(L"C:\\fill\\gamma.txt", L"C:\\fill\\Moved.txt", 0)); }},
        {"a move over a file",
         [&] {
             EXPECT_TRUE(MoveFileExW(L"C:\\fill\\copy.txt", L"C:\\fill\\BETA.txt",
                                     MOVEFILE_REPLACE_EXISTING));
         }},
        {"a change of case only",
         [&] { EXPECT_TRUE(MoveFileExW(L"C:\\fill\\alpha.txt", L"C:\\fill\\ALPHA.txt", 0)); }},
        {"a move into a subfolder",
         [&] { EXPECT_TRUE(MoveFileExW(L"C:\\fill\\moved.txt", L"C:\\fill\\sub\\Moved.txt", 0)); }},
        {"a delete", [&] { EXPECT_TRUE(DeleteFileW(L"C:\\fill\\beta.TXT")); }},
        {"a folder removed",
         [&] {
             EXPECT_TRUE(DeleteFileW(L"C:\\fill\\sub\\moved.txt"));
             EXPECT_TRUE(RemoveDirectoryW(L"C:\\fill\\SUB"));
         }},
        {"a file made by the C library",
         [&] {
             FILE* file = _wfopen(L"C:\\fill\\Crt.txt", L"w");
             ASSERT_NE(file, nullptr);
             std::fclose(file);
         }},
        {"a folder made by the C library", [&] { EXPECT_EQ(_wmkdir(L"C:\\fill\\CrtDir"), 0); }},
        {"a file removed by the C library", [&] { EXPECT_EQ(_wremove(L"C:\\FILL\\crt.TXT"), 0); }},
        {"a file written by another program",
         [&] {
             // Set back first, so that the other program's change shows in the folder's stamps.
             fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(1));
             std::ofstream(folder + "/Other.txt") << "x";
         }},
        {"a failed move", [&] { EXPECT_FALSE(MoveFileExW(L"C:\\fill\\none", L"C:\\fill\\x", 0)); }},
    };
    // Some names are never created, such as "x", which is only the target of a failed move. These
    // check that a name with no match comes back as asked.
    const char* asked[] = {"alpha.txt", "beta.txt",  "gamma.txt", "sub",     "copy.txt",
                           "moved.txt", "other.txt", "x",         "crt.txt", "crtdir"};
    for (const Step& step : steps) {
        step.change();
        // The expected leaf comes from a real listing of the host folder. It is the upper-cased
        // name, unless an entry equals it without regard to case; then it is that entry's
        // spelling. For example, after the first step "ALPHA.TXT" expects "Alpha.TXT".
        for (const char* name : asked) {
            std::wstring upper = platform::Utf8ToWide(name);
            std::transform(upper.begin(), upper.end(), upper.begin(), ::towupper);
            std::string expected = platform::WideToUtf8(upper);  // as asked, where nothing matches
            for (const auto& entry : fs::directory_iterator(folder)) {
                const std::string leaf = entry.path().filename().string();
                if (platform::detail::EqualNoCase(platform::Utf8ToWide(leaf), upper)) {
                    expected = leaf;
                }
            }
            std::string host;
            // The folder part is also asked in capitals, so the folder itself must be found
            // without regard to case.
            ASSERT_TRUE(platform::ToHostPath((L"C:\\FILL\\" + upper).c_str(), host));
            EXPECT_EQ(host, folder + "/" + expected)
                << "after " << step.what << ", asked for " << name;
        }
    }
}

TEST(MachineFolder, HostPathsMapBackThroughTheLongestDrive) {
    platform::testing::ScopedMachine machine;
    // Paths under drive C map to C:, the drive root maps to "C:\", and a path outside every drive
    // falls back to Z:.
    EXPECT_EQ(platform::FromHostPath(machine.DriveC() + "/ProgramData/x"), L"C:\\ProgramData\\x");
    EXPECT_EQ(platform::FromHostPath(machine.DriveC()), L"C:\\");
    EXPECT_EQ(platform::FromHostPath("/opt/tool"), L"Z:\\opt\\tool");
    fs::create_directories(machine.Folder() + "/d-drive");
    // The link target is relative, so it is resolved against dosdevices and reaches d-drive. A
    // path under d-drive must then map to D: rather than Z:.
    fs::create_symlink("../d-drive", machine.Folder() + "/dosdevices/d:");
    EXPECT_EQ(platform::FromHostPath(machine.Folder() + "/d-drive/a/b"), L"D:\\a\\b");
    std::string host;
    ASSERT_TRUE(platform::ToHostPath(L"d:\\A", host));
    // The comparison uses the lexically normal form, so a result reached through the link's
    // relative target still compares equal.
    EXPECT_EQ(fs::path(host).lexically_normal(), fs::path(machine.Folder() + "/d-drive/A"));
}

TEST(DebugOutput, TracesReachTheSink) {
    // Drains any traces left from earlier, so only the two below are counted.
    platform::TakeDebugTraces();
    // The non-ASCII character checks that wide text reaches the sink unchanged. The narrow string
    // must also arrive as wide text, in call order.
    OutputDebugStringW(L"first \x4e2d");
    OutputDebugStringA("second");
    auto traces = platform::TakeDebugTraces();
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0], L"first \x4e2d");
    EXPECT_EQ(traces[1], L"second");
}

TEST(LastError, IsPerThread) {
    SetLastError(42);
    // A new thread starts with last error 0, and its SetLastError(7) must not change the main
    // thread's 42.
    std::thread([] {
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(7);
    }).join();
    EXPECT_EQ(GetLastError(), 42u);
}
