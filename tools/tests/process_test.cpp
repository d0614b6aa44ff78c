// Process exports of Halvex.dll against real stand-in programs: the browser main window and tab
// page windows (Corvix.exe), the mini downloader (Tamsley.exe) and another program showing a
// "#32770" "Tamsley" window (OtherDialog.exe).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/pump.h"
#include "platform/utf.h"
#include "tools/tests/support/halvex_library.h"

namespace fs = std::filesystem;
using namespace halvex_test;
using namespace std::chrono_literals;

namespace {

// Window classes the tests search for to tell which kind of window a started program shows.
constexpr wchar_t kMainClass[] = L"CorvixMainWnd_F571778B2D27401783760D539A7D5532";
constexpr wchar_t kTabClass[] = L"TabBrowser_TabPageWindow";

// Owned by the fixture once Start records it; TearDown closes the handle.
struct Started {
    HANDLE process = nullptr;
    DWORD id = 0;
};

class HalvexProcesses : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(library_.Loaded()); }

    // Terminates every process that was started, even ones already ended, waiting up to 5 s before
    // closing each handle.
    void TearDown() override {
        for (const Started& s : started_) {
            TerminateProcess(s.process, 0);
            WaitForSingleObject(s.process, 5000);
            CloseHandle(s.process);
        }
    }

    static std::string Helper(const char* name) {
        return std::string(HALVEX_HELPER_DIR) + "/" + name;
    }

    // Starts a stand-in program showing one window and waits until the window can be found.
    Started Start(const std::string& hostProgram, const char* mode) {
        const std::wstring program = WindowsPath(hostProgram);
        // The quoted program path comes first so spaces survive; the mode is the only argument.
        std::wstring commandLine = L"\"" + program + L"\" " + platform::Utf8ToWide(mode);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        Started s;
        // commandLine.data() is passed because CreateProcessW may write into the command-line
        // buffer.
        if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                            nullptr, nullptr, &startup, &info)) {
            ADD_FAILURE() << "cannot start " << hostProgram;
            // On failure an empty Started (null handle, id 0) is returned and not recorded.
            return s;
        }
        CloseHandle(info.hThread);
        s = {info.hProcess, info.dwProcessId};
        started_.push_back(s);
        // Waiting for the window means library calls made after Start can see it. The check is
        // non-fatal, so the process is returned either way.
        EXPECT_TRUE(PumpUntil([&] { return WindowOf(s.id, mode) != nullptr; }, 10s)) << mode;
        return s;
    }

    // The window of the given kind that the process shows.
    static HWND WindowOf(DWORD processId, const std::string& mode) {
        // "main" maps to the browser class, "tab" to the tab class, and any other mode (such as
        // "tamsley") to the dialog class "#32770".
        const wchar_t* cls = mode == "main" ? kMainClass : mode == "tab" ? kTabClass : L"#32770";
        HWND window = nullptr;
        // Walks top-level windows of the class, resuming after the previous match, until one
        // belongs to the process.
        while ((window = FindWindowExW(nullptr, window, cls, nullptr)) != nullptr) {
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == processId) {
                return window;
            }
        }
        return nullptr;
    }

    // Ended waits up to 5 s for exit; Running only polls.
    static bool Ended(const Started& s) {
        return WaitForSingleObject(s.process, 5000) == WAIT_OBJECT_0;
    }
    static bool Running(const Started& s) {
        return WaitForSingleObject(s.process, 0) == WAIT_TIMEOUT;
    }

    static bool PumpUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout) {
        return platform::testing::PumpUntil(condition, timeout);
    }

    platform::testing::ScopedMachine machine_;
    HalvexLibrary library_;
    // Every process Start launched, in order; TearDown ends them all.
    std::vector<Started> started_;
};

using IdFn = BOOL (*)(DWORD*);
using NameFn = BOOL (*)(const wchar_t*);

TEST_F(HalvexProcesses, ProcessIdFunctionsFindTheStandInPrograms) {
    auto mainId = library_.Get<IdFn>("GetCorvixMainProcessId");
    auto childId = library_.Get<IdFn>("GetCorvixChildProcessId");
    auto tamsleyId = library_.Get<IdFn>("GetTamsleyProcessId");
    auto inChild =
        library_.Get<BOOL (*)(HWND, DWORD*, const wchar_t*)>("IsHwndInCorvixChildProcess");
    DWORD id = 0;
    // With no programs running, all three lookups answer 0.
    EXPECT_EQ(mainId(&id), 0);
    EXPECT_EQ(childId(&id), 0);
    EXPECT_EQ(tamsleyId(&id), 0);

    // A tab window of another program is examined once and then skipped.
    const Started otherTab = Start(Helper("OtherDialog.exe"), "tab");
    EXPECT_EQ(childId(&id), 0);

    const Started browser = Start(Helper("Corvix.exe"), "main");
    const Started tab = Start(Helper("Corvix.exe"), "tab");
    const Started tamsley = Start(Helper("Tamsley.exe"), "tamsley");
    // Each id must be the one Start got from CreateProcessW, not that of another running copy.
    EXPECT_EQ(mainId(&id), 1);
    EXPECT_EQ(id, browser.id);
    EXPECT_EQ(childId(&id), 1);
    EXPECT_EQ(id, tab.id);
    EXPECT_EQ(tamsleyId(&id), 1);
    EXPECT_EQ(id, tamsley.id);

    const HWND tabWindow = WindowOf(tab.id, "tab");
    id = 0;
    EXPECT_EQ(inChild(tabWindow, &id, L"Corvix.exe"), 1);
    EXPECT_EQ(id, tab.id);
    EXPECT_EQ(inChild(tabWindow, &id, L"corvix.exe"), 0);  // the name compares exactly
    // Even when the answer is 0, id receives the owner of the window.
    EXPECT_EQ(inChild(WindowOf(otherTab.id, "tab"), &id, L"Corvix.exe"), 0);
    EXPECT_EQ(id, otherTab.id);
}

// The lookup only succeeds while the browser main window exists. With it shown, names match
// case-insensitively.
TEST_F(HalvexProcesses, ProcessExistsOnlyWhileTheBrowserMainWindowDoes) {
    auto exists = library_.Get<NameFn>("IsProcessExist");
    Start(Helper("Tamsley.exe"), "tamsley");
    EXPECT_EQ(exists(L"Tamsley.exe"), 0);
    Start(Helper("Corvix.exe"), "main");
    EXPECT_EQ(exists(L"TAMSLEY.EXE"), 1);
    EXPECT_EQ(exists(L"NoSuchProgram.exe"), 0);
    EXPECT_EQ(exists(nullptr), 0);
}

TEST_F(HalvexProcesses, KillTamsleyEndsOnlyTheMiniDownloader) {
    const Started tamsley = Start(Helper("Tamsley.exe"), "tamsley");
    const Started other = Start(Helper("OtherDialog.exe"), "tamsley");
    // Ends the Tamsley process but not OtherDialog.exe, which shows a dialog of the same class and
    // title.
    library_.Get<void (*)()>("KillTamsleyProcess")();
    EXPECT_TRUE(Ended(tamsley));
    EXPECT_TRUE(Running(other));
    library_.Get<void (*)()>("KillTamsleyProcess")();  // only the other program's window: returns
    EXPECT_TRUE(Running(other));
}

TEST_F(HalvexProcesses, KillByProcessIdAndByName) {
    auto byId = library_.Get<BOOL (*)(DWORD)>("KillProcessByProcessId");
    const Started one = Start(Helper("OtherDialog.exe"), "main");
    EXPECT_EQ(byId(one.id), 1);
    EXPECT_TRUE(Ended(one));
    // An id with no process gives 0.
    EXPECT_EQ(byId(0x7FFFFFF0), 0);

    // Two copies of a program whose name is unique to this run.
    const std::string name = "halvex_kill_" + std::to_string(GetCurrentProcessId()) + ".exe";
    const fs::path copy = fs::path(machine_.DriveC()) / name;
    fs::copy_file(Helper("OtherDialog.exe"), copy);
    const Started first = Start(copy.string(), "tab");
    const Started second = Start(copy.string(), "tab");
    const Started bystander = Start(Helper("OtherDialog.exe"), "tab");
    // Every process with that file name ends, and the bystander with another name keeps running.
    library_.Get<void (*)(const wchar_t*)>("KillProcess")(platform::Utf8ToWide(name).c_str());
    EXPECT_TRUE(Ended(first));
    EXPECT_TRUE(Ended(second));
    EXPECT_TRUE(Running(bystander));
}

TEST_F(HalvexProcesses, KillAllEndsTheBrowserFamilyAndMarksItsFiles) {
    auto killAll = library_.Get<int (*)()>("KillAllCorvixProcesses");
    EXPECT_EQ(killAll(), 0);  // nothing to end

    // The browser's data folder, named by its program path, and the last-open file.
    const std::wstring program = WindowsPath(Helper("Corvix.exe"));
    wchar_t dataFolder[MAX_PATH] = {};
    // The returned folder ends in a backslash, so the file name is appended directly.
    library_.Get<BOOL (*)(const wchar_t*, wchar_t*, int, BOOL)>("GetCorvixUserDataPathW")(
        program.c_str(), dataFolder, MAX_PATH, TRUE);
    const std::wstring site = std::wstring(dataFolder) + L"CurrentOpeningSite.ini";
    // The Other section is where the kill later writes IsInstallKilled.
    ASSERT_TRUE(WritePrivateProfileStringW(L"Other", L"Seen", L"1", site.c_str()));
    wchar_t roaming[MAX_PATH] = {};
    ASSERT_GT(library_.Get<int (*)(wchar_t*, int)>("GetRoamingAppDataPathW")(roaming, MAX_PATH), 0);
    const std::wstring lastOpen = std::wstring(roaming) + L"\\CorvixData\\LastOpen";

    // Without the last-open file the browser is still ended, and the answer is -1.
    Started browser = Start(Helper("Corvix.exe"), "main");
    // Without LastOpen the answer is -1, yet the browser is still ended.
    EXPECT_EQ(killAll(), -1);
    EXPECT_TRUE(Ended(browser));

    SHCreateDirectoryExW(nullptr, (std::wstring(roaming) + L"\\CorvixData").c_str(), nullptr);
    // THELASTSECTION names the section, Install7, that later gets AppForcedToClose.
    ASSERT_TRUE(WritePrivateProfileStringW(L"SECTIONINFO", L"THELASTSECTION", L"Install7",
                                           lastOpen.c_str()));
    browser = Start(Helper("Corvix.exe"), "main");
    const Started tab = Start(Helper("Corvix.exe"), "tab");
    const Started tamsley = Start(Helper("Tamsley.exe"), "tamsley");
    const Started other = Start(Helper("OtherDialog.exe"), "tamsley");
    // With LastOpen present, the browser main, tab and Tamsley processes end and the answer is 1;
    // the other dialog program keeps running.
    EXPECT_EQ(killAll(), 1);
    EXPECT_TRUE(Ended(browser));
    EXPECT_TRUE(Ended(tab));
    EXPECT_TRUE(Ended(tamsley));
    EXPECT_TRUE(Running(other));

    wchar_t value[16] = {};
    // The empty default makes a missing key fail the comparison.
    GetPrivateProfileStringW(L"Other", L"IsInstallKilled", L"", value, 16, site.c_str());
    EXPECT_STREQ(value, L"yes");
    GetPrivateProfileStringW(L"Install7", L"AppForcedToClose", L"", value, 16, lastOpen.c_str());
    EXPECT_STREQ(value, L"yes");
}

}  // namespace
