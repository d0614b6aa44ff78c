// Processes: CreateProcessW (program lookup, exact command line, folder, environment), exit
// codes, OpenProcess, TerminateProcess, the process snapshot and ShellExecute, with the helper
// program of tests/support as the child.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine.h"
#include "platform/process_family.h"
#include "platform/testing/scoped_machine.h"
#include "platform/tests/support/kernel_helper_process.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace fs = std::filesystem;

// The process environment that posix_spawn hands to children started outside the layer, and that
// the creator test copies entry by entry.
extern char** environ;

namespace {

// Owns one HANDLE and closes it when the scope ends, so an ASSERT that returns early still
// releases process, thread, event and snapshot handles; a null handle is left alone.
struct Handle {
    HANDLE h = nullptr;
    explicit Handle(HANDLE handle = nullptr) : h(handle) {}
    ~Handle() {
        if (h) {
            CloseHandle(h);
        }
    }
    // The implicit conversion lets a Handle go straight into the API calls, while comparisons
    // against nullptr or INVALID_HANDLE_VALUE read the member h directly.
    operator HANDLE() const { return h; }
};

using platform::testing::KernelHelperHostPath;
using platform::testing::KernelHelperPath;
using platform::testing::ProgramFolder;

// Returns one string per line without the newline; a file that is missing or cannot be opened
// gives an empty vector, which the size checks after each run then report.
std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Runs a command line to its end; the exit code, or -1 when it could not start.
long RunToEnd(std::wstring commandLine, LPCWSTR folder = nullptr, LPVOID environment = nullptr,
              DWORD flags = 0) {
    PROCESS_INFORMATION info{};
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // A null application name makes CreateProcessW take the program from the first token of the
    // writable copy held in commandLine. On failure nothing else runs before returning, so callers
    // can still read the error code with GetLastError.
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, flags, environment,
                        folder, &startup, &info)) {
        return -1;
    }
    // A child still running after 20 seconds fails this expectation, but the function goes on to
    // read whatever exit code the process reports.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    // CreateProcessW hands the caller both a process and a thread handle, and both must be closed
    // here.
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    // The DWORD is widened, not sign-extended, where long is 64 bits: a child exiting with
    // 0xFFFFFFFF gives 4294967295, which stays distinct from the -1 that means the start failed.
    return static_cast<long>(code);
}

// The machine member is declared first, so it is built before report's initializer calls
// machine.Folder().
class Processes : public ::testing::Test {
  protected:
    // Each test runs against a machine of its own, and report.txt sits in that machine's folder.
    platform::testing::ScopedMachine machine;
    std::string report = machine.Folder() + "/report.txt";
};

TEST_F(Processes, ChildSeesItsExactCommandLineAndWindowsArguments) {
    // The cases cover several splitting rules: runs of blanks and tabs separate arguments; quotes
    // keep inner spaces; a backslash before a quote yields a literal quote, as in back\"slash; a
    // backslash elsewhere stays, as in plain\path; two backslashes before a closing quote become
    // one; "" gives an empty argument; and non-ASCII text arrives as UTF-8.
    struct Case {
        std::wstring arguments;
        std::vector<std::string> argv;  // after "report <file>"
    } cases[] = {
        {L"a   b\t c", {"a", "b", "c"}},
        {L"\"with  space\" tail", {"with  space", "tail"}},
        {L"back\\\"slash plain\\path", {"back\"slash", "plain\\path"}},
        {L"\"ends\\\\\" next", {"ends\\", "next"}},
        {L"\"\" x", {"", "x"}},
        {L"\u00fcn\u00efc\u00f6de",
         {"\xc3\xbc"
          "n\xc3\xaf"
          "c\xc3\xb6"
          "de"}},
    };
    for (const auto& c : cases) {
        const std::wstring line = L"\"" + KernelHelperPath() + L"\" report " +
                                  platform::Utf8ToWide(report) + L" " + c.arguments;
        // ASSERT stops the whole test at the first case that fails to run, because the report it
        // would read belongs to an earlier case.
        ASSERT_EQ(RunToEnd(line), 0) << platform::WideToUtf8(c.arguments);
        auto lines = ReadLines(report);
        ASSERT_GE(lines.size(), 3u);
        // The child sees the exact text passed, quotes and extra blanks included, with no
        // re-quoting.
        EXPECT_EQ(lines[0], platform::WideToUtf8(line));
        // The min keeps the start iterator inside the vector when the report has three to five
        // lines; argv is then empty and the comparison below fails visibly.
        std::vector<std::string> argv(lines.begin() + std::min<std::size_t>(6, lines.size()),
                                      lines.end());
        EXPECT_EQ(argv, c.argv) << platform::WideToUtf8(c.arguments);
    }
}

TEST_F(Processes, ProgramFoundByTheWindowsRules) {
    // An unquoted path with spaces and without ".exe".
    fs::create_directories(machine.DriveC() + "/Apps/My Tools");
    // The copy sits under a folder name containing a space, with capitals the command line below
    // does not use.
    fs::copy_file(KernelHelperHostPath(), machine.DriveC() + "/Apps/My Tools/Helper.exe");
    fs::create_directories(machine.DriveC() + "/Work");
    const std::wstring reportArg = platform::Utf8ToWide(report);

    EXPECT_EQ(RunToEnd(L"C:\\apps\\my tools\\helper report " + reportArg, L"C:\\Work"), 0);
    auto lines = ReadLines(report);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], machine.DriveC() + "/Work");

    // A bare name, found in the running program's folder.
    fs::remove(report);
    EXPECT_EQ(RunToEnd(L"velmora-kernel-helper report " + reportArg), 0);
    EXPECT_TRUE(fs::exists(report));

    // An environment block of its own (the layer's settings follow it).
    const wchar_t block[] = L"VELMORA_TEST_VALUE=from block\0OTHER=1\0";
    EXPECT_EQ(RunToEnd(L"\"" + KernelHelperPath() + L"\" report " + reportArg, nullptr,
                       const_cast<wchar_t*>(block), CREATE_UNICODE_ENVIRONMENT),
              0);
    lines = ReadLines(report);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "from block");

    // Each failure must return -1 and leave its specific error code; the missing folder fails with
    // ERROR_DIRECTORY even though the program itself exists.
    struct Failure {
        std::wstring commandLine;
        LPCWSTR folder;
        DWORD error;
    } failures[] = {
        {L"no-such-program-anywhere", nullptr, ERROR_FILE_NOT_FOUND},
        // A quoted first token is the program: no other split is tried.
        {L"\"C:\\Apps\\My\" Tools\\Helper", nullptr, ERROR_FILE_NOT_FOUND},
        {L"\"" + KernelHelperPath() + L"\"", L"C:\\no\\such\\folder", ERROR_DIRECTORY},
    };
    for (auto& f : failures) {
        EXPECT_EQ(RunToEnd(f.commandLine, f.folder), -1) << platform::WideToUtf8(f.commandLine);
        EXPECT_EQ(GetLastError(), f.error) << platform::WideToUtf8(f.commandLine);
    }
}

// A process that ends itself runs the exit steps first, the last added first, a step added
// meanwhile too, each once; ExitProcess runs the atexit handlers after them, TerminateProcess
// none.
TEST_F(Processes, AProcessEndingItselfRunsTheExitSteps) {
    // Each road has the helper's exit mode, the exit code it should end with, and the exact text
    // its steps append to the order file.
    struct Road {
        const char* how;
        long code;
        const char* order;
    } roads[] = {{"exit", 5, "last added first atexit "}, {"terminate", 6, "last added first "}};
    for (const Road& road : roads) {
        // Each mode writes a file of its own, so the second run can never read the first run's
        // order.
        const std::string orderFile = machine.Folder() + "/exit-order-" + road.how + ".txt";
        EXPECT_EQ(RunToEnd(L"\"" + KernelHelperPath() + L"\" exit-steps " +
                           platform::Utf8ToWide(orderFile) + L" " + platform::Utf8ToWide(road.how)),
                  road.code)
            << road.how;
        std::ifstream in(orderFile);
        // The whole file is read through istreambuf_iterator; a file that was never written gives
        // an empty string and fails the comparison.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), road.order) << road.how;
    }
}

TEST_F(Processes, ExitCodesTerminationAndOpenProcess) {
    // The whole 32-bit code, returned from main or given to ExitProcess.
    for (const auto& [arguments, code] :
         std::vector<std::pair<std::wstring, DWORD>>{{L"exit 7", 7},
                                                     {L"exit 3010", 3010},
                                                     {L"exit -1", 0xFFFFFFFFu},
                                                     {L"exit-process 1641", 1641},
                                                     {L"exit-process 3221225477", 0xC0000005u},
                                                     {L"exit-process 256", 256}}) {
        // Both sides pass through the same cast. Codes such as 256 and 3010 do not fit in eight
        // bits, so they prove the layer keeps the whole code rather than the byte a POSIX wait
        // status carries.
        EXPECT_EQ(RunToEnd(L"\"" + KernelHelperPath() + L"\" " + arguments),
                  static_cast<long>(code))
            << platform::WideToUtf8(arguments);
    }

    // The process id in the name keeps simultaneous test runs from sharing one named event.
    const std::wstring eventName =
        L"velmora-test-process-" + std::to_wstring(GetCurrentProcessId());
    // The event is manual-reset and starts unset; it is never set in this test, so the waiting
    // child ends only through TerminateProcess.
    Handle event(CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    std::wstring line = L"\"" + KernelHelperPath() + L"\" wait " + eventName;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, nullptr, &info));
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    EXPECT_EQ(GetProcessId(process), info.dwProcessId);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    // A second, independent handle to the same process, opened by id with the rights to wait on it
    // and query it.
    Handle opened(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, info.dwProcessId));
    ASSERT_NE(opened.h, nullptr);

    ASSERT_TRUE(TerminateProcess(opened, 5));
    // Both handles name the one process object, which a wait-all may not list twice.
    HANDLE twice[] = {process, opened};
    // The timeout of 0 makes the rejected wait return at once instead of blocking.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    HANDLE all[] = {process, thread};
    // The process and its thread both become signalled once the termination has taken effect.
    EXPECT_EQ(WaitForMultipleObjects(2, all, TRUE, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
    for (HANDLE h : {process.h, opened.h}) {
        ASSERT_TRUE(GetExitCodeProcess(h, &code));
        EXPECT_EQ(code, 5u);
    }
    // The thread ended by the process termination carries the same code, 5.
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 5u);
    // Terminating a process that has already ended is refused with ERROR_ACCESS_DENIED rather than
    // succeeding silently.
    EXPECT_FALSE(TerminateProcess(process, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // This process, through its pseudo handle: running.
    ASSERT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    // Process id 0 is rejected with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Processes, OpenProcessWaitsForAProcessStartedElsewhere) {
    const std::wstring eventName =
        L"velmora-test-foreign-" + std::to_wstring(GetCurrentProcessId());
    Handle event(CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    // Started without the layer, so that the layer does not reap it.
    const std::string host = KernelHelperHostPath();
    const std::string name = platform::WideToUtf8(eventName);
    char* argv[] = {const_cast<char*>(host.c_str()), const_cast<char*>("wait"),
                    const_cast<char*>(name.c_str()), nullptr};
    pid_t pid = 0;
    // The child is spawned directly by the host call, so it is this test's POSIX child and still
    // has to be reaped with waitpid below.
    ASSERT_EQ(posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv, environ), 0);

    Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    ASSERT_NE(process.h, nullptr);
    // A zero-timeout wait shows the foreign child still blocked on the event.
    EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(SetEvent(event));
    // The wait observes the exit without collecting the child's status, which waitpid still finds
    // afterwards.
    EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);  // its status was left to its parent
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A variable of the environment another process started with, read by its identity; its own
// later changes are not seen, and an identity of an ended process or with another start time
// reads nothing.
TEST_F(Processes, VariableOfAnotherProcessReadByItsIdentity) {
    const std::wstring eventName =
        L"velmora-test-variable-" + std::to_wstring(GetCurrentProcessId());
    Handle event(CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    // Long entries before it, 800 KB in all: the value is found far beyond the first read.
    std::wstring block;
    // Eight fillers of 100000 wide characters each, about 800000 characters, come before the
    // marks.
    for (int i = 0; i < 8; ++i) {
        block += L"VELMORA_TEST_FILLER" + std::to_wstring(i) + L"=" + std::wstring(100000, L'x');
        block.push_back(L'\0');
    }
    for (const wchar_t* entry : {L"VELMORA_TEST_MARK=hand-over 7", L"PLAIN=1"}) {
        block += entry;
        block.push_back(L'\0');
    }
    std::wstring line = L"\"" + KernelHelperPath() + L"\" wait " + eventName;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                               CREATE_UNICODE_ENVIRONMENT, const_cast<wchar_t*>(block.c_str()),
                               nullptr, nullptr, &info));
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    // The identity pairs the process id with its start time; every lookup below goes through it.
    platform::ProcessIdentity child;
    ASSERT_TRUE(platform::GetProcessIdentity(process, child));

    std::string value;
    EXPECT_TRUE(platform::GetProcessVariable(child, "VELMORA_TEST_MARK", value));
    EXPECT_EQ(value, "hand-over 7");
    EXPECT_TRUE(platform::GetProcessVariable(child, "PLAIN", value));
    EXPECT_EQ(value, "1");
    // A shorter prefix, a longer name, an absent name and an empty name all miss, because the name
    // must match whole.
    for (const char* name : {"VELMORA_TEST_MAR", "VELMORA_TEST_MARKS", "ABSENT", ""}) {
        EXPECT_FALSE(platform::GetProcessVariable(child, name, value)) << name;
    }
    // The same id with a start time one higher names a different process, so nothing is read.
    platform::ProcessIdentity other = child;
    ++other.started;
    EXPECT_FALSE(platform::GetProcessVariable(other, "VELMORA_TEST_MARK", value));
    // The machine's processes carrying any of some marks: a whole entry matches, name and value.
    using Marks = std::vector<std::pair<std::string, std::string>>;
    // Reports whether the child's identity is among the processes that RunningProcessesCarrying
    // returns for the given marks.
    const auto lists = [&](const Marks& marks) {
        const auto found = platform::RunningProcessesCarrying(marks, 1000);
        return std::find(found.begin(), found.end(), child) != found.end();
    };
    // A mark matches only as a whole entry: splitting "name=value" at another point, or putting it
    // all in the value with an empty name, matches nothing even though the joined text is
    // identical. One matching mark out of several is enough, and an empty list matches no process.
    const std::pair<Marks, bool> cases[] = {
        {{{"VELMORA_TEST_MARK", "hand-over 7"}}, true},
        {{{"ABSENT", "1"}, {"PLAIN", "1"}}, true},
        {{{"VELMORA_TEST_MARK", "hand-over"}}, false},
        {{{"VELMORA_TEST_MARK", "hand-over 77"}}, false},
        {{{"VELMORA_TEST_MAR", "K=hand-over 7"}}, false},
        {{{"", "VELMORA_TEST_MARK=hand-over 7"}}, false},
        {{}, false},
    };
    for (const auto& [marks, listed] : cases) {
        EXPECT_EQ(lists(marks), listed) << (marks.empty() ? "" : marks[0].first);
    }

    ASSERT_TRUE(SetEvent(event));
    ASSERT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
    // Once the child has ended, its identity reads no variable and the child is no longer listed.
    EXPECT_FALSE(platform::GetProcessVariable(child, "VELMORA_TEST_MARK", value));
    EXPECT_FALSE(lists({{"VELMORA_TEST_MARK", "hand-over 7"}}));
}

TEST_F(Processes, SnapshotListsChildWithItsFullName) {
    const std::wstring eventName =
        L"velmora-test-snapshot-" + std::to_wstring(GetCurrentProcessId());
    Handle event(CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    std::wstring line = L"\"" + KernelHelperPath() + L"\" wait " + eventName;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               nullptr, &info));
    Handle process(info.hProcess);
    Handle thread(info.hThread);

    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    ASSERT_NE(snapshot.h, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    // A size one byte short of the structure makes the first call fail with ERROR_BAD_LENGTH.
    entry.dwSize = sizeof entry - 1;
    EXPECT_FALSE(Process32FirstW(snapshot, &entry));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));

    entry.dwSize = sizeof entry;
    bool found = false;
    bool self = false;
    int count = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        ++count;
        // The child's entry holds only the file name with its .exe ending, without a folder, and
        // names this process as its parent.
        if (entry.th32ProcessID == info.dwProcessId) {
            found = true;
            EXPECT_STREQ(entry.szExeFile, L"velmora-kernel-helper.exe");
            EXPECT_EQ(entry.th32ParentProcessID, GetCurrentProcessId());
        }
        self = self || entry.th32ProcessID == GetCurrentProcessId();
    }
    // A walk that ran to the end leaves ERROR_NO_MORE_FILES as the last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(found);
    EXPECT_TRUE(self);
    EXPECT_GT(count, 2);

    // Setting the event releases the child so that the wait below can succeed.
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
}

// The snapshot keeps a process's creator (the last of its creator chain) as its parent once that
// creator no longer runs; the creator is known by its id and its start time, so an id the host
// gave again to another process does not count as the creator running.
TEST_F(Processes, SnapshotKeepsTheCreatorThatEndedAsTheParent) {
    const std::wstring eventName =
        L"velmora-test-creators-" + std::to_wstring(GetCurrentProcessId());
    Handle event(CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    std::wstring line = L"\"" + KernelHelperPath() + L"\" wait " + eventName;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               nullptr, &info));
    Handle running(info.hProcess);
    Handle runningThread(info.hThread);
    platform::ProcessIdentity alive;
    // This identity belongs to a process that keeps running until the event is set at the end.
    ASSERT_TRUE(platform::GetProcessIdentity(running, alive));
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               nullptr, &info));
    Handle ended(info.hProcess);
    Handle endedThread(info.hThread);
    platform::ProcessIdentity gone;
    ASSERT_TRUE(platform::GetProcessIdentity(ended, gone));
    // The second child is ended and waited for, so its identity names a creator that no longer
    // runs.
    ASSERT_TRUE(TerminateProcess(ended, 1));
    ASSERT_EQ(WaitForSingleObject(ended, 20000), WAIT_OBJECT_0);

    // The expected parents are: the test, while the named creator still runs; the creator's id,
    // when that id belongs to a process with another start time; and the ended creator's id.
    struct Road {
        const char* name;
        platform::ProcessIdentity creator;
        DWORD parent;  // as the snapshot reports it
    } roads[] = {
        {"creator runs", alive, GetCurrentProcessId()},
        {"creator's id given to another process", {alive.id, alive.started + 1}, alive.id},
        {"creator ended", gone, gone.id},
    };
    // Started by the host's own call (the test is their parent), with the chain naming the
    // road's creator.
    const std::string host = KernelHelperHostPath();
    const std::string name = platform::WideToUtf8(eventName);
    std::vector<pid_t> children;
    for (const auto& road : roads) {
        // The creator-chain variable is written as id.start, and the loop below drops any copy
        // inherited from the test's environment, so each child carries only its road's value.
        std::vector<std::string> entries = {"VELMORA_CREATORS=" + std::to_string(road.creator.id) +
                                            "." + std::to_string(road.creator.started)};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::string(*entry).rfind("VELMORA_CREATORS=", 0) != 0) {
                entries.push_back(*entry);
            }
        }
        // The pointer array points into entries, which lives until after posix_spawn in the same
        // iteration.
        std::vector<char*> env;
        for (auto& entry : entries) {
            env.push_back(entry.data());
        }
        env.push_back(nullptr);
        char* argv[] = {const_cast<char*>(host.c_str()), const_cast<char*>("wait"),
                        const_cast<char*>(name.c_str()), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv, env.data()), 0);
        children.push_back(pid);
    }
    // Each child's program is in place once its environment reads (the snapshot reads it).
    for (const pid_t pid : children) {
        std::string first;
        // Polls the child's environ until its first entry reads non-empty, giving up after 100000
        // attempts.
        for (int round = 0; first.empty() && round < 100000; ++round) {
            std::ifstream environment("/proc/" + std::to_string(pid) + "/environ");
            std::getline(environment, first, '\0');
        }
    }
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    ASSERT_NE(snapshot.h, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    // A child missing from the snapshot keeps the parent value 0, which no expected parent equals.
    std::vector<DWORD> parents(children.size(), 0);
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (entry.th32ProcessID == static_cast<DWORD>(children[i])) {
                parents[i] = entry.th32ParentProcessID;
            }
        }
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        EXPECT_EQ(parents[i], roads[i].parent) << roads[i].name;
    }

    // The event releases all three spawned children and the running CreateProcessW child; the
    // spawned ones are then reaped because this test is their POSIX parent.
    ASSERT_TRUE(SetEvent(event));
    for (const pid_t pid : children) {
        int status = -1;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
    }
    EXPECT_EQ(WaitForSingleObject(running, 20000), WAIT_OBJECT_0);
}

// A process of the layer on another machine (another machine folder) is not in the snapshot,
// so that ending the programs of a name never reaches another machine's; one of this machine
// started with its settings spelled differently is. The snapshot is taken as soon as
// CreateProcessW returned, when each child must already be known by its program.
TEST_F(Processes, SnapshotLeavesOutProcessesOfAnotherMachine) {
    const std::wstring eventName =
        L"velmora-test-machines-" + std::to_wstring(GetCurrentProcessId());
    const std::string otherFolder = machine.Folder() + "/other machine";
    fs::create_directories(otherFolder);
    // The machine variable is switched to the other folder only while that machine's runtime
    // folder is noted and an event is created under it, then switched back, so a second event of
    // the same name is created for this machine.
    setenv("VELMORA_MACHINE", otherFolder.c_str(), 1);
    const std::string otherRuntime = platform::RuntimeFolder();
    Handle otherEvent(CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    setenv("VELMORA_MACHINE", machine.Folder().c_str(), 1);
    Handle event(CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    ASSERT_NE(otherEvent.h, nullptr);
    ASSERT_NE(event.h, nullptr);

    // The destructor terminates and waits for any child still held, so a failing ASSERT leaves no
    // helper running.
    struct Child {
        PROCESS_INFORMATION info{};
        ~Child() {
            if (info.hProcess != nullptr) {
                TerminateProcess(info.hProcess, 1);
                WaitForSingleObject(info.hProcess, 20000);
                CloseHandle(info.hProcess);
                CloseHandle(info.hThread);
            }
        }
    };
    auto start = [&](const std::string& machineFolder, Child& child) {
        // The block holds the machine variable alone; the appended pair of nulls ends the entry
        // and the block.
        const std::wstring block =
            platform::Utf8ToWide("VELMORA_MACHINE=" + machineFolder) + L'\0' + L'\0';
        std::wstring line = L"\"" + KernelHelperPath() + L"\" wait " + eventName;
        return CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                              CREATE_UNICODE_ENVIRONMENT, const_cast<wchar_t*>(block.c_str()),
                              nullptr, nullptr, &child.info) != FALSE;
    };
    Child other, same;
    ASSERT_TRUE(start(otherFolder, other));
    // A trailing slash spells this machine's folder differently, yet the child must still count as
    // this machine's.
    ASSERT_TRUE(start(machine.Folder() + "/", same));
    // CreateProcessW returned with each child's program in place: its environment, which tells
    // a snapshot the child's machine, can be read at once.
    for (const Child* child : {&other, &same}) {
        std::ifstream environment("/proc/" + std::to_string(child->info.dwProcessId) + "/environ");
        std::string first;
        std::getline(environment, first, '\0');
        EXPECT_FALSE(first.empty());
    }
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    ASSERT_NE(snapshot.h, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool otherListed = false, sameListed = false, selfListed = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        otherListed = otherListed || entry.th32ProcessID == other.info.dwProcessId;
        sameListed = sameListed || entry.th32ProcessID == same.info.dwProcessId;
        selfListed = selfListed || entry.th32ProcessID == GetCurrentProcessId();
    }
    // Only the child of the other machine is left out; this machine's child and the test itself
    // are both listed.
    EXPECT_FALSE(otherListed);
    EXPECT_TRUE(sameListed);
    EXPECT_TRUE(selfListed);

    ASSERT_TRUE(SetEvent(event));
    // Both events are set, so each child is released by the event it waits on and exits.
    ASSERT_TRUE(SetEvent(otherEvent));
    EXPECT_EQ(WaitForSingleObject(same.info.hProcess, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(other.info.hProcess, 20000), WAIT_OBJECT_0);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing at the end of the test.
    fs::remove_all(otherRuntime, ec);
}

TEST_F(Processes, ProgramMarkedRunAsAdminStartsOnlyThroughRunas) {
    fs::create_directories(machine.DriveC() + "/Apps/Needs Admin");
    fs::copy_file(KernelHelperHostPath(), machine.DriveC() + "/Apps/Needs Admin/Setup.exe");
    const std::wstring program = L"C:\\Apps\\Needs Admin\\Setup.exe";
    HKEY layers = nullptr;
    // The value is keyed by the program's full Windows path, and its flags include RUNASADMIN.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                              L"Software\\Microsoft\\Windows NT\\CurrentVersion\\"
                              L"AppCompatFlags\\Layers",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &layers, nullptr),
              ERROR_SUCCESS);
    const std::wstring flags = L"~ HIGHDPIAWARE RUNASADMIN";
    // The byte count covers the terminator: 25 characters plus one, times sizeof(wchar_t).
    ASSERT_EQ(RegSetValueExW(layers, program.c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(flags.c_str()),
                             static_cast<DWORD>((flags.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(layers);

    // Named by the command line, quoted, or by the application name: elevation required.
    for (const std::wstring& line : {L"\"" + program + L"\" exit 3", program + L" exit 3"}) {
        std::wstring text = line;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        EXPECT_FALSE(CreateProcessW(nullptr, text.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                    nullptr, &startup, &info));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ELEVATION_REQUIRED));
    }
    std::wstring arguments = L"x exit 3";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // When an application name is given, the command line's first token "x" plays no part in
    // finding the program, and the launch is still refused.
    EXPECT_FALSE(CreateProcessW(program.c_str(), arguments.data(), nullptr, nullptr, FALSE, 0,
                                nullptr, nullptr, &startup, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ELEVATION_REQUIRED));

    SHELLEXECUTEINFOW run{};
    run.cbSize = sizeof run;
    // SEE_MASK_NOCLOSEPROCESS returns the process handle, so the test can wait for it and read its
    // exit code.
    run.fMask = SEE_MASK_NOCLOSEPROCESS;
    run.lpVerb = L"runas";
    run.lpFile = program.c_str();
    run.lpParameters = L"exit 3";
    ASSERT_TRUE(ShellExecuteExW(&run)) << GetLastError();
    ASSERT_NE(run.hProcess, nullptr);
    Handle process(run.hProcess);
    EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    EXPECT_EQ(code, 3u);
}

TEST_F(Processes, ShellExecuteStartsProgramsAndHandsOtherThingsToTheDesktop) {
    SHELLEXECUTEINFOW run{};
    run.cbSize = sizeof run;
    run.fMask = SEE_MASK_NOCLOSEPROCESS;
    run.lpVerb = L"runas";
    const std::wstring helper = KernelHelperPath();
    run.lpFile = helper.c_str();
    run.lpParameters = L"exit 3";
    run.nShow = SW_SHOWNORMAL;
    ASSERT_TRUE(ShellExecuteExW(&run));
    // By ShellExecute's convention, an hInstApp value above 32 means success.
    EXPECT_GT(reinterpret_cast<INT_PTR>(run.hInstApp), 32);
    ASSERT_NE(run.hProcess, nullptr);
    EXPECT_EQ(WaitForSingleObject(run.hProcess, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(run.hProcess, &code);
    EXPECT_EQ(code, 3u);
    CloseHandle(run.hProcess);

    // Documents and URLs go to xdg-open: a stand-in on PATH records what it was given.
    const std::string bin = machine.Folder() + "/bin";
    fs::create_directories(bin);
    const std::string opened = machine.Folder() + "/opened.txt";
    // The script appends its first argument to opened.txt, one line per call.
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << opened << "'\n";
    // owner_all includes execute permission, so the script can be run by name.
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // PATH holds only bin, so this script is the only xdg-open that can be found; the old value is
    // saved first, and a null getenv result is treated as empty.
    setenv("PATH", bin.c_str(), 1);
    std::ofstream(machine.DriveC() + "/Notes.txt") << "x";
    // notes.TXT differs in case from Notes.txt on disk, and the expected line below shows the
    // on-disk host path being passed.
    for (const wchar_t* target : {L"C:\\notes.TXT", L"https://example.com/a?b=c"}) {
        SHELLEXECUTEINFOW open{};
        open.cbSize = sizeof open;
        open.fMask = SEE_MASK_NOCLOSEPROCESS;
        open.lpFile = target;
        ASSERT_TRUE(ShellExecuteExW(&open)) << GetLastError();
        // Waiting on each opener ensures its line is written before the next starts, so the lines
        // keep call order.
        EXPECT_EQ(WaitForSingleObject(open.hProcess, 20000), WAIT_OBJECT_0);
        CloseHandle(open.hProcess);
    }
    // ShellExecuteW reports failures as small codes: a missing file, a missing folder, or an
    // unknown verb on an existing file. The null verb takes the default action.
    struct Failure {
        LPCWSTR verb;
        LPCWSTR file;
        INT_PTR code;
    } failures[] = {
        {nullptr, L"C:\\missing.txt", SE_ERR_FNF},
        {L"open", L"C:\\no folder\\missing.txt", SE_ERR_PNF},
        {L"frobnicate", L"C:\\notes.txt", SE_ERR_NOASSOC},
    };
    for (const auto& f : failures) {
        EXPECT_EQ(reinterpret_cast<INT_PTR>(
                      ShellExecuteW(nullptr, f.verb, f.file, nullptr, nullptr, SW_SHOW)),
                  f.code)
            << platform::WideToUtf8(f.file);
    }
    // PATH is restored before the recorded lines are compared.
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(ReadLines(opened), (std::vector<std::string>{machine.DriveC() + "/Notes.txt",
                                                           "https://example.com/a?b=c"}));
}

}  // namespace
