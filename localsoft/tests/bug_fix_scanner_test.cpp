// The system-patch scanner over the update-agent stand-in's data file, through its Lua object.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "localsoft/bug_fix_scanner.h"
#include "localsoft/installer_helper.h"
#include "localsoft/lua_zu_bug_fix_mgr.h"
#include "luabridge/testing/lua_fixture.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "softmgr/lua_data_classes.h"
#include "utility/base64.h"
#include "utility/text.h"

namespace {

class BugFixTest : public LuaFixture {
  protected:
    // Loads UpdateAgent.dll and runs its DllRegisterServer, which must return S_OK. Makes the data
    // folder and puts a fresh scanner behind the accessor before Register. Then defines the Lua
    // globals: mgr, calls, and record, which appends the arguments of each call as one table.
    void SetUp() override {
        LuaFixture::SetUp();
        const std::wstring dll =
            platform::FromHostPath(std::string(VELMORA_PROGRAM_DIR) + "/UpdateAgent.dll");
        // module_ keeps the library loaded for the whole test.
        module_.reset(LoadLibraryW(dll.c_str()));
        ASSERT_TRUE(module_);
        auto reg =
            reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_.get(), "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        ASSERT_EQ(reg(), S_OK);
        std::filesystem::create_directories(Folder());
        scanner_ = std::make_unique<CBugFixScanner>();
        // Set before Register and the first ZUGetObject, so mgr is this scanner rather than the
        // process-wide one.
        CLuaZuBugFixMgr::UseScanner(scanner_.get());
        CLuaZuBugFixMgr::Register(env_);
        CLuaBugFixData::Register(env_);
        ASSERT_TRUE(
            Run("mgr = ZUGetObject('Velmora.ZuBugFixMgr') calls = {}\n"
                "function record(...) calls[#calls + 1] = {...} end"));
    }
    void TearDown() override {
        // The scan thread is joined before the scanner it uses is destroyed. UseScanner(nullptr)
        // then restores the fallback for later tests.
        scanner_->JoinScan();
        scanner_.reset();
        CLuaZuBugFixMgr::UseScanner(nullptr);
        LuaFixture::TearDown();
    }
    // Under the machine folder, so it goes with machine_.
    static std::string Folder() { return platform::MachineFolder() + "/updateagent"; }
    static void WriteUpdates(const std::string& text) {
        std::ofstream(Folder() + "/updates.txt") << text;
    }
    static std::string HelperLog() {
        // The helper writes its log to the temp directory, which is converted to a host path here.
        // A missing log reads as an empty string.
        wchar_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH, temp);
        std::string folder;
        platform::ToHostPath(temp, folder);
        std::ifstream in(folder + "/KelvaneInstall.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static std::string Log() {
        std::ifstream in(Folder() + "/log.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string Text(const std::string& expression) {
        // The parentheses keep only the first value. For example, mgr:GetUpdateCollection() gives
        // "0" or the count, never the table.
        const std::string code = "result = tostring((" + expression + "))";
        EXPECT_TRUE(Run(code.c_str())) << code;
        return GlobalText("result");
    }
    bool WaitCalls(int count) {
        // Pumps messages until exactly `count` calls are recorded, for at most 20 seconds.
        return platform::testing::PumpUntil([&] { return Text("#calls") == std::to_string(count); },
                                            std::chrono::seconds(20));
    }
    // Scans and waits for the "BugFixComplete" call.
    void Scan() {
        // The count is read first, so Scan also works after earlier calls.
        const int before = std::stoi(Text("#calls"));
        ASSERT_TRUE(Run("mgr:ScanBugFix()"));
        ASSERT_TRUE(WaitCalls(before + 1));
    }

    // Declared first: the machine folder outlives everything the test made in it.
    platform::testing::ScopedMachine machine_;
    platform::unique_module module_;
    std::unique_ptr<CBugFixScanner> scanner_;
};

// Five updates. The second has a kb value that starts with the list separator, the third is marked
// installed and the fourth hidden.
constexpr char kUpdates[] =
    "[update]\n"
    "kb=111111\n"
    "title=First patch\n"
    "description=Fixes a hole\n"
    "bulletin=MS09-001|MS09-002\n"
    "severity=Critical\n"
    "releasenotes=Read me\n"
    "date=2009-07-14\n"
    "size=5368709120\n"
    "bundled=http://a/one.exe|http://a/two.exe\n"
    "moreinfo=http://info/1\n"
    "[update]\n"
    "kb=|222222\n"
    "title=No number\n"
    "[update]\n"
    "kb=333333\n"
    "title=Installed\n"
    "installed=1\n"
    "[update]\n"
    "kb=444444\n"
    "title=Hidden\n"
    "hidden=1\n"
    "[update]\n"
    "kb=555555\n"
    "title=Plain\n";

TEST_F(BugFixTest, ScanListsMissingUpdatesWithTheirFields) {
    WriteUpdates(kUpdates);
    // The callback also reads the scan state as it runs.
    ASSERT_TRUE(
        Run("mgr:AttachBugFixCallBack('BugFixComplete', function(...) "
            "state_in_call = mgr:GetBugFixScanState() record(...) end)"));
    // Before any scan, the collection answers only its count.
    EXPECT_EQ(Text("mgr:GetUpdateCollection()"), "0");
    EXPECT_EQ(Text("select('#', mgr:GetUpdateCollection())"), "1");
    // The second call arrives while the first scan still runs.
    ASSERT_TRUE(Run("mgr:ScanBugFix() mgr:ReScanBugFix()"));
    EXPECT_EQ(Text("mgr:GetBugFixScanState()"), "1");
    ASSERT_TRUE(WaitCalls(1));
    // The state in the callback is 1: the callback runs before the state moves to 2.
    EXPECT_EQ(Text("state_in_call"), "1");
    EXPECT_EQ(Text("mgr:GetBugFixScanState()"), "2");
    // Arguments: 0 for a scan that succeeded, the number of updates, then the list.
    EXPECT_EQ(Text("calls[1][1]"), "0");
    EXPECT_EQ(Text("calls[1][2]"), "2");
    const std::string first = "calls[1][3][1]:";
    EXPECT_EQ(Text(first + "GetBugName()"), "KB111111");
    EXPECT_EQ(Text(first + "GetBugTitle()"), "First patch");
    EXPECT_EQ(Text(first + "GetBugDesc()"), "Fixes a hole");
    EXPECT_EQ(Text(first + "GetBugInfoUrl()"), "http://info/1");
    // "2009-07-14" comes back without its dashes.
    EXPECT_EQ(Text(first + "GetBugPublishDate()"), "20090714");
    // Of the two bundled addresses, the last one comes back as the download address; of the two
    // bulletins, the first one.
    EXPECT_EQ(Text(first + "GetBugDownloadUrl()"), "http://a/two.exe");
    EXPECT_EQ(Text(first + "GetBugSecLevel()"), "Critical");
    EXPECT_EQ(Text(first + "GetSecurityBulletin()"), "MS09-001");
    EXPECT_EQ(Text(first + "GetBugReleaseNote()"), "Read me");
    // The listed size of 5368709120 comes back as 1073741824.
    EXPECT_EQ(Text(first + "GetBugSize()"), "1073741824");
    EXPECT_EQ(Text("calls[1][3][2]:GetBugName()"), "KB555555");
    EXPECT_EQ(Text("calls[1][3][2]:GetBugInfoUrl()"), "");
    EXPECT_EQ(Text("calls[1][3][3]"), "nil");

    // Two scan calls started one search.
    const std::string log = Log();
    // The search found three, but the list holds two: the update whose kb has no leading number is
    // left out.
    EXPECT_EQ(log, "search IsInstalled = 0 and IsHidden = 0 found 3\n");

    ASSERT_TRUE(Run("n, list = mgr:GetUpdateCollection()"));
    EXPECT_EQ(Text("n"), "2");
    EXPECT_EQ(Text("list[2]:GetBugTitle()"), "Plain");
}

TEST_F(BugFixTest, EmptyAndFailedSearches) {
    // Event 0 is attached by number and is answered as 'BugFixComplete' is.
    ASSERT_TRUE(Run("mgr:AttachBugFixCallBack(0, record)"));
    WriteUpdates("[update]\nkb=1\ntitle=Only\n");
    Scan();
    WriteUpdates("");
    Scan();
    // A search that finds nothing reports 0 (success) and a count of 0.
    EXPECT_EQ(Text("table.concat(calls[2], ',')"), "0,0");
    EXPECT_EQ(Text("mgr:GetBugFixScanState()"), "2");
    EXPECT_EQ(Text("mgr:GetUpdateCollection()"), "0");

    WriteUpdates("[update]\nkb=1\ntitle=Only\n");
    Scan();
    WriteUpdates("[search]\nfail=1\n");
    Scan();
    // A failed search reports 1 with a count of 0, and the state becomes 3.
    EXPECT_EQ(Text("table.concat(calls[4], ',')"), "1,0");
    EXPECT_EQ(Text("mgr:GetBugFixScanState()"), "3");
    // The failed search keeps the list of the one before.
    ASSERT_TRUE(Run("n, list = mgr:GetUpdateCollection()"));
    EXPECT_EQ(Text("n"), "1");
    EXPECT_EQ(Text("list[1]:GetBugName()"), "KB1");
}

// A data file that is not a regular file, or far larger than any list of updates, fails the
// search at once (a FIFO is never waited on); the list of the search before is kept.
TEST_F(BugFixTest, DataFilesThatCannotBeReadFailTheSearch) {
    // Attached once; `scans` counts the callbacks, which all go to the same record.
    ASSERT_TRUE(Run("mgr:AttachBugFixCallBack(0, record)"));
    struct Case {
        const char* file;
        bool fifo;
    } cases[] = {
        {"updates.txt", true},
        {"updates.txt", false},
        {"installed.txt", true},
        {"installed.txt", false},
    };
    int scans = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.fifo ? ", FIFO" : ", sparse file"));
        // Each round starts from good data, and installed.txt is removed so that the round before
        // leaves nothing behind.
        WriteUpdates("[update]\nkb=1\ntitle=Only\n");
        std::filesystem::remove(Folder() + "/installed.txt");
        Scan();
        EXPECT_EQ(Text("calls[" + std::to_string(++scans) + "][1]"), "0");
        EXPECT_EQ(Text("mgr:GetBugFixScanState()"), "2");
        const std::string path = Folder() + "/" + c.file;
        if (c.fifo) {
            std::filesystem::remove(path);
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        } else {
            std::ofstream(path, std::ios::app) << "\n";
            // Appends a byte, then extends the file to 64 << 20 = 67108864 bytes by truncate,
            // which gives a sparse file of 64 MB.
            ASSERT_EQ(truncate(path.c_str(), std::int64_t{64} << 20), 0);
        }
        Scan();
        EXPECT_EQ(Text("calls[" + std::to_string(++scans) + "][1]"), "1");
        EXPECT_EQ(Text("mgr:GetBugFixScanState()"), "3");
        std::filesystem::remove(path);
    }
}

TEST_F(BugFixTest, NoUpdateAgentFailsTheScan) {
    // With this class key deleted, the scan cannot create the update agent.
    ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, L"CLSID\\{4CB43D7F-7EEE-4906-8698-60DA1C38F2FE}"),
              ERROR_SUCCESS);
    ASSERT_TRUE(Run("mgr:AttachBugFixCallBack('BugFixComplete', record)"));
    Scan();
    // It fails as a failed search does: 1 with a count of 0, state 3.
    EXPECT_EQ(Text("table.concat(calls[1], ',')"), "1,0");
    EXPECT_EQ(Text("mgr:GetBugFixScanState()"), "3");
}

TEST_F(BugFixTest, AttachReturnsOneCookiePerAttachedPair) {
    struct Case {
        const char* args;
        const char* count;
    };
    const Case cases[] = {
        {"'BugFixComplete', record", "1"},
        {"'BugFixComplete', record, 1, record", "2"},
        {"'NoSuchEvent', record, 1, record", "0"},
        {"0, record, 'NoSuchEvent', record", "1"},
    };
    for (const Case& c : cases) {
        // select('#') counts the cookies returned, one per attached pair.
        EXPECT_EQ(Text(std::string("select('#', mgr:AttachBugFixCallBack(") + c.args + "))"),
                  c.count)
            << c.args;
    }
    // Of the event 1 functions only the second case's was attached: the one after a pair that
    // attached nothing was left out.
    const std::string text = "7;KB1;T";
    COPYDATASTRUCT data{text.size(), static_cast<DWORD>(text.size()),
                        const_cast<char*>(text.data())};
    // Delivered straight to the scanner's window as the helper's report. SendMessageW returns
    // after handling, so calls can be read at once.
    SendMessageW(scanner_->GetWindow(), WM_COPYDATA, 4, reinterpret_cast<LPARAM>(&data));
    EXPECT_EQ(Text("#calls"), "1");
}

TEST_F(BugFixTest, HelperReportsReachLua) {
    ASSERT_TRUE(Run("mgr:AttachBugFixCallBack('BugFixInstallComplete', record)"));
    const std::string title = "Security update \xE2\x9C\x93";
    struct Case {
        std::string text;
        bool delivered;
    };
    // A report is "number;name;title". An empty number reads as 0. A report without a title, with
    // an empty name or title, or empty altogether is dropped.
    const Case cases[] = {
        {"37;KB123456;" + title, true},
        {";KB2;T", true},
        {"5;KB3", false},
        {"5;;T", false},
        {"5;KB4;", false},
        {"", false},
    };
    for (const Case& c : cases) {
        COPYDATASTRUCT data{c.text.size(), static_cast<DWORD>(c.text.size()),
                            const_cast<char*>(c.text.data())};
        // Every report goes with wParam 4.
        SendMessageW(scanner_->GetWindow(), WM_COPYDATA, 4, reinterpret_cast<LPARAM>(&data));
    }
    ASSERT_EQ(Text("#calls"), "2");
    // The callback gets 4, the name, the title (UTF-8 unchanged), then the leading number.
    EXPECT_EQ(Text("table.concat(calls[1], '|')"), "4|KB123456|" + title + "|37");
    EXPECT_EQ(Text("table.concat(calls[2], '|')"), "4|KB2|T|0");
}

// A patch that cannot be handed over is not sent cut: it fails, and Lua is told so.
TEST_F(BugFixTest, InstallChecksItsArgumentsAndRefusesCutHandOvers) {
    ASSERT_TRUE(
        Run("mgr:AttachBugFixCallBack('BugFixInstallComplete', function(s, n, t, x) "
            "calls[#calls + 1] = #n .. ':' .. t .. ':' .. s .. ':' .. x end)"));
    // A table as title, a missing title, and a table as self each raise a Lua error before the
    // scanner is called.
    EXPECT_FALSE(Run("mgr:InstallBugFix('KB1', {})"));
    EXPECT_FALSE(Run("mgr:InstallBugFix('KB1')"));
    EXPECT_FALSE(Run("ZUGetObject('Velmora.ZuBugFixMgr').ScanBugFix({})"));
    EXPECT_EQ(Text("#calls"), "0");
    // Too long for the hand-over text, and too long once in base64 for the helper's command line.
    EXPECT_EQ(scanner_->InstallBugFix(std::wstring(2000, L'K'), L"T"), 0);
    // Accepted by Lua; the failure comes later, as a report.
    ASSERT_TRUE(Run("mgr:InstallBugFix(string.rep('K', 800), 'U')"));
    ASSERT_TRUE(platform::testing::PumpUntil([&] { return Text("#calls") == "2"; },
                                             std::chrono::seconds(20)));
    // Both patches end with 6 and a fourth argument of 0, and no helper was left running.
    EXPECT_EQ(Text("table.concat(calls, ',')"), "2000:T:6:0,800:U:6:0");
    EXPECT_FALSE(installer_helper::Running());
}

// From Windows 6 on the helper program installs the patch and reports to the scanner's window.
TEST_F(BugFixTest, HelperInstallsHandedOverPatches) {
    WriteUpdates(
        "[update]\nkb=123456\ntitle=Patch A\nsteps=1\n"
        "[update]\nkb=2\ntitle=Slow\nsteps=1\ndelay_ms=60000\n");
    ASSERT_TRUE(
        Run("mgr:AttachBugFixCallBack(1, function(s, n, t, x) "
            "calls[#calls + 1] = n .. ':' .. s .. ':' .. x end)"));
    // The helper is started as the scanner starts it when none runs.
    const std::string nameTitle = "KB123456;Patch A";
    // "-hwnd" is the decimal handle value of the scanner's window. "-nametitle" is "name;title" in
    // base64.
    const std::wstring line =
        L"\"" + platform::FromHostPath(std::string(VELMORA_PROGRAM_DIR) + "/KelvaneInstall.exe") +
        L"\" -operatetype:installbugfix -hwnd:" +
        std::to_wstring(reinterpret_cast<INT_PTR>(scanner_->GetWindow())) + L" -nametitle:" +
        zu::crypto::base64::encode_to_wstring(nameTitle.data(), nameTitle.size());
    // CreateProcessW may write into its command-line buffer, so it gets a copy it can change.
    std::wstring mutableLine = line;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &info));
    CloseHandle(info.hThread);
    // Kept so the test can wait for the helper's exit.
    platform::unique_handle process(info.hProcess);
    const auto calls = [&] { return Text("table.concat(calls, ',')"); };
    ASSERT_TRUE(platform::testing::PumpUntil(
        [&] {
            return calls() ==
                   "KB123456:1:0,KB123456:1:100,KB123456:4:0,KB123456:4:100,"
                   "KB123456:5:0";
        },
        std::chrono::seconds(20)))
        << calls();
    // A running helper gets the next patch handed over; ending the install aborts it and ends
    // the helper's run.
    ASSERT_TRUE(Run("calls = {} mgr:InstallBugFix('KB2', 'Slow')"));
    // The slow patch (delay_ms=60000) stays downloading until it is ended.
    ASSERT_TRUE(platform::testing::PumpUntil([&] { return calls() == "KB2:1:0,KB2:1:100"; },
                                             std::chrono::seconds(20)))
        << calls();
    ASSERT_TRUE(Run("mgr:EndInstallBugFix()"));
    ASSERT_TRUE(platform::testing::PumpUntil([&] { return calls() == "KB2:1:0,KB2:1:100,KB2:7:0"; },
                                             std::chrono::seconds(20)))
        << calls();
    // With nothing left to do after the end, the helper exits.
    ASSERT_TRUE(platform::testing::PumpUntil(
        [&] { return WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0; },
        std::chrono::seconds(20)));
    const std::string log = Log();
    EXPECT_NE(log.find("install KB123456 result 2"), std::string::npos) << log;
    EXPECT_NE(log.find("abort download KB2"), std::string::npos) << log;
}

// An end ends the run it was sent to: a patch handed over later starts a new run, and each
// patch handed over gets a final state, whatever the helper was doing when the end came. The
// helper is kept running by an install of its own (a setup that sleeps), so that the later
// patch goes to the same helper.
TEST_F(BugFixTest, APatchHandedOverAfterAnEndStartsANewRun) {
    // One slow patch, three quick ones each used by one road, and one to queue.
    WriteUpdates(
        "[update]\nkb=1\ntitle=Slow\nsteps=1\ndelay_ms=60000\n"
        "[update]\nkb=21\ntitle=Quick\nsteps=1\n"
        "[update]\nkb=22\ntitle=Quick\nsteps=1\n"
        "[update]\nkb=23\ntitle=Quick\nsteps=1\n"
        "[update]\nkb=3\ntitle=Queued\nsteps=1\n");
    ASSERT_TRUE(
        Run("mgr:AttachBugFixCallBack(1, function(s, n, t, x) "
            "calls[#calls + 1] = n .. ':' .. s .. ':' .. x end)"));
    // The calls so far, sorted: reports of two patches may interleave.
    const auto calls = [&] {
        // Copies calls before sorting, so the recorded order is left as it was.
        return Text(
            "(function() local t = {} for i, c in ipairs(calls) do t[i] = c end "
            "table.sort(t) return table.concat(t, ',') end)()");
    };
    const std::wstring helperPath =
        platform::FromHostPath(std::string(VELMORA_PROGRAM_DIR) + "/KelvaneInstall.exe");
    // A setup that runs for a minute.
    const std::string keeperFile = platform::MachineFolder() + "/keeper.exe";
    // A symlink to sleep; run with 60, it lasts a minute and keeps the helper alive.
    std::filesystem::create_symlink("/usr/bin/sleep", keeperFile);
    const std::wstring keeperLine = platform::FromHostPath(keeperFile) + L" 60";
    std::string keeper;
    zu::text::utf16_to_ansi(keeperLine.c_str(), keeperLine.size(), keeper);
    struct Road {
        const char* name;
        bool running;             // a patch downloads when the end comes
        bool queued;              // another waits behind it
        const char* endedStates;  // what the end reports (sorted)
        std::string next;         // the patch handed over after the end
    };
    const Road roads[] = {
        {"the end during a download", true, false, "KB1:1:0,KB1:1:100,KB1:7:0", "KB21"},
        {"the end with a patch queued", true, true, "KB1:1:0,KB1:1:100,KB1:7:0,KB3:7:0", "KB22"},
        {"the end with nothing running", false, false, "", "KB23"},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        ASSERT_TRUE(Run("calls = {}"));
        // A helper started on an install command of its own, which runs the keeper.
        std::wstring line =
            L"\"" + helperPath +
            L"\" -operatetype:installsoft -hwnd:0 -type:0 -softverid:1 -softwareid:1 "
            L"-displayname:Keeper -cmdline:" +
            zu::crypto::base64::encode_to_wstring(keeper.data(), keeper.size());
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &info));
        CloseHandle(info.hThread);
        platform::unique_handle helper(info.hProcess);
        // Patches are handed over only once the helper's window shows, so they go to this helper.
        ASSERT_TRUE(platform::testing::PumpUntil(
            [] { return installer_helper::Window() != nullptr; }, std::chrono::seconds(20)));
        if (road.running) {
            ASSERT_TRUE(Run("mgr:InstallBugFix('KB1', 'Slow')"));
            ASSERT_TRUE(platform::testing::PumpUntil([&] { return calls() == "KB1:1:0,KB1:1:100"; },
                                                     std::chrono::seconds(20)))
                << calls();
        }
        if (road.queued) {
            ASSERT_TRUE(Run("mgr:InstallBugFix('KB3', 'Queued')"));
        }
        // The next patch is handed over right after the end, in the same call: the end reaches
        // the helper first, so it ends only the run it was sent to, and the next patch goes to
        // the same helper and runs to its end.
        const std::string& next = road.next;
        // One Run, so nothing can happen between the end and the install.
        const std::string endThenInstall =
            "mgr:EndInstallBugFix() mgr:InstallBugFix('" + next + "', 'Quick')";
        ASSERT_TRUE(Run(endThenInstall.c_str()));
        // The next patch's full run, plus what the end reported, sorted to compare with the sorted
        // calls.
        std::vector<std::string> expected = {next + ":1:0", next + ":1:100", next + ":4:0",
                                             next + ":4:100", next + ":5:0"};
        std::stringstream ended(road.endedStates);
        for (std::string call; std::getline(ended, call, ',');) {
            expected.push_back(call);
        }
        std::sort(expected.begin(), expected.end());
        std::string all;
        for (const std::string& call : expected) {
            all += (all.empty() ? "" : ",") + call;
        }
        EXPECT_TRUE(
            platform::testing::PumpUntil([&] { return calls() == all; }, std::chrono::seconds(20)))
            << calls();
        DWORD code = 0;
        GetExitCodeProcess(helper.get(), &code);
        // The end left the helper running, since the keeper still runs.
        EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE)) << HelperLog();
        // The keeper and the helper go before the next road.
        platform::unique_file snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        // Kills the helper's children (the keeper), then the helper, and waits until none runs, so
        // that each road starts its own helper.
        const DWORD helperId = GetProcessId(helper.get());
        for (bool more = Process32FirstW(snapshot.get(), &entry); more;
             more = Process32NextW(snapshot.get(), &entry)) {
            if (entry.th32ParentProcessID == helperId) {
                platform::unique_handle child(
                    OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
                TerminateProcess(child.get(), 1);
            }
        }
        TerminateProcess(helper.get(), 1);
        WaitForSingleObject(helper.get(), 20000);
        ASSERT_TRUE(platform::testing::PumpUntil([] { return !installer_helper::Running(); },
                                                 std::chrono::seconds(20)));
    }
}

// Every patch handed to the helper gets a final report: the helper's own, or, when the helper
// ends without one (killed mid-patch), the scanner's 6. An end sent while the helper that the
// scanner started is still starting reaches that helper once its window shows, and a patch
// asked for after it starts a new run.
TEST_F(BugFixTest, EveryHandedOverPatchGetsAFinalReport) {
    // KB1 stays downloading until it is ended or its helper is killed.
    WriteUpdates(
        "[update]\nkb=1\ntitle=Slow\nsteps=1\ndelay_ms=60000\n"
        "[update]\nkb=2\ntitle=Queued\nsteps=1\n"
        "[update]\nkb=21\ntitle=Quick\nsteps=1\n");
    ASSERT_TRUE(
        Run("mgr:AttachBugFixCallBack(1, function(s, n, t, x) "
            "calls[#calls + 1] = n .. ':' .. s .. ':' .. x end)"));
    const auto calls = [&] {
        return Text(
            "(function() local t = {} for i, c in ipairs(calls) do t[i] = c end "
            "table.sort(t) return table.concat(t, ',') end)()");
    };
    const auto has = [&](const std::string& call) {
        // The commas around each entry keep a call from matching inside another. For example,
        // "KB2:5:0" does not match within "KB21:5:0".
        return ("," + calls() + ",").find("," + call + ",") != std::string::npos;
    };
    const auto killHelper = [] {
        // The helper's process is found through the thread that owns its window; the wait lasts at
        // most 20 seconds.
        const HWND window = installer_helper::Window();
        DWORD id = 0;
        GetWindowThreadProcessId(window, &id);
        platform::unique_handle helper(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
        TerminateProcess(helper.get(), 1);
        WaitForSingleObject(helper.get(), 20000);
    };
    struct Road {
        const char* name;
        const char* lua;   // what the user does: the helper is started by the first patch
        const char* then;  // once the slow patch downloads, the user does this and the helper
                           // is killed (nullptr: neither)
        std::vector<std::string> finals;  // each patch's one final report
    };
    const Road roads[] = {
        {"a helper killed during a download", "mgr:InstallBugFix('KB1', 'Slow')", "", {"KB1:6:0"}},
        {"a helper killed with a patch queued",
         "mgr:InstallBugFix('KB1', 'Slow')",
         "mgr:InstallBugFix('KB2', 'Queued')",
         {"KB1:6:0", "KB2:6:0"}},
        {"an end while the helper starts, then another patch",
         "mgr:InstallBugFix('KB1', 'Slow') mgr:EndInstallBugFix() "
         "mgr:InstallBugFix('KB21', 'Quick')",
         nullptr,
         {"KB1:7:0", "KB21:5:0"}},
        {"two ends while the helper starts, a patch between them",
         "mgr:InstallBugFix('KB1', 'Slow') mgr:EndInstallBugFix() "
         "mgr:InstallBugFix('KB2', 'Queued') mgr:EndInstallBugFix()",
         nullptr,
         {"KB1:7:0", "KB2:7:0"}},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        ASSERT_TRUE(Run("calls = {}"));
        ASSERT_TRUE(Run(road.lua));
        if (road.then != nullptr) {
            // Waits until the slow patch reached 100, then does `then` and kills the helper
            // mid-download. An empty `then` runs nothing.
            ASSERT_TRUE(platform::testing::PumpUntil([&] { return has("KB1:1:100"); },
                                                     std::chrono::seconds(20)))
                << calls() << HelperLog();
            ASSERT_TRUE(Run(road.then));
            killHelper();
        }
        EXPECT_TRUE(platform::testing::PumpUntil(
            [&] { return std::all_of(road.finals.begin(), road.finals.end(), has); },
            std::chrono::seconds(20)))
            << calls() << HelperLog();
        // Roads without a kill may still have a helper, which goes before the next road.
        if (installer_helper::Window() != nullptr) {
            killHelper();
        }
        ASSERT_TRUE(platform::testing::PumpUntil([] { return !installer_helper::Running(); },
                                                 std::chrono::seconds(20)));
        // With the helper gone, each patch has had its one final report.
        for (const std::string& final : road.finals) {
            // The patch name is the text before the first colon.
            const std::string patch = final.substr(0, final.find(':'));
            int count = 0;
            // Exactly one of the states 3, 5, 6, 7 and 8, each with a fourth argument of 0, counts
            // as the one final report.
            for (const char* state : {":3:", ":5:", ":6:", ":7:", ":8:"}) {
                count += has(patch + state + "0") ? 1 : 0;
            }
            EXPECT_EQ(count, 1) << patch << " " << calls();
        }
    }
}

// A patch the machine already holds is done: the helper answers 5 for it, whether it was asked
// for twice or installed before; one the agent does not know, or knows under another title or
// hidden and missing, fails.
TEST_F(BugFixTest, HelperAnswersAPatchAlreadyInstalledAsDone) {
    // installed.txt lists 12 as installed before. 13 is marked installed in the agent's own list,
    // and 14 is hidden and missing.
    WriteUpdates(
        "[update]\nkb=11\ntitle=Twice\nsteps=1\n"
        "[update]\nkb=12\ntitle=Before\nsteps=1\n"
        "[update]\nkb=13\ntitle=Marked\nsteps=1\ninstalled=1\n"
        "[update]\nkb=14\ntitle=Hidden\nsteps=1\nhidden=1\n");
    std::ofstream(Folder() + "/installed.txt") << "12\n";
    ASSERT_TRUE(
        Run("mgr:AttachBugFixCallBack(1, function(s, n, t, x) "
            "calls[#calls + 1] = n .. ':' .. t .. ':' .. s .. ':' .. x end)"));
    const auto calls = [&] {
        return Text(
            "(function() local t = {} for i, c in ipairs(calls) do t[i] = c end "
            "table.sort(t) return table.concat(t, ',') end)()");
    };
    struct Road {
        const char* name;
        const char* lua;
        const char* finals;  // every report, sorted
    };
    const Road roads[] = {
        {"the same patch asked for twice at once",
         "mgr:InstallBugFix('KB11', 'Twice') mgr:InstallBugFix('KB11', 'Twice')",
         "KB11:Twice:1:0,KB11:Twice:1:100,KB11:Twice:4:0,KB11:Twice:4:100,KB11:Twice:5:0,"
         "KB11:Twice:5:0"},
        {"the same patch asked for again once installed", "mgr:InstallBugFix('KB11', 'Twice')",
         "KB11:Twice:5:0"},
        {"installed by the update agent", "mgr:InstallBugFix('KB12', 'Before')", "KB12:Before:5:0"},
        {"installed, in the agent's own list", "mgr:InstallBugFix('KB13', 'Marked')",
         "KB13:Marked:5:0"},
        {"installed under another title", "mgr:InstallBugFix('KB12', 'Other')", "KB12:Other:6:0"},
        {"hidden and missing", "mgr:InstallBugFix('KB14', 'Hidden')", "KB14:Hidden:6:0"},
        {"unknown", "mgr:InstallBugFix('KB15', 'Nowhere')", "KB15:Nowhere:6:0"},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        ASSERT_TRUE(Run("calls = {}"));
        ASSERT_TRUE(Run(road.lua));
        EXPECT_TRUE(platform::testing::PumpUntil([&] { return calls() == road.finals; },
                                                 std::chrono::seconds(20)))
            << calls() << HelperLog();
    }
    // Ending the install lets the helper exit, so that its log is complete.
    ASSERT_TRUE(Run("mgr:EndInstallBugFix()"));
    ASSERT_TRUE(platform::testing::PumpUntil([] { return !installer_helper::Running(); },
                                             std::chrono::seconds(20)));
    // Only the first ask installed: the others found the patch in place.
    const std::string log = Log();
    // A second "install KB" after the first would mean a second install ran.
    const std::size_t first = log.find("install KB");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("install KB", first + 1), std::string::npos) << log;
}

// The helper lets go of each finished install command's thread: the address space it keeps
// stays within a bound however many commands it ran (each thread kept holds its stack).
TEST_F(BugFixTest, HelperKeepsNoThreadOfAFinishedCommand) {
    // The keeper (sleep 120) holds the helper; the quick setup (true) ends at once.
    const std::string keeperFile = platform::MachineFolder() + "/keeper.exe";
    const std::string quickFile = platform::MachineFolder() + "/quick.exe";
    std::filesystem::create_symlink("/usr/bin/sleep", keeperFile);
    std::filesystem::create_symlink("/usr/bin/true", quickFile);
    // Builds the text of an install command with `version` as softverid; the setup line is ANSI,
    // then base64.
    const auto command = [](const std::string& file, const std::wstring& arguments, int version) {
        const std::wstring setupLine = platform::FromHostPath(file) + arguments;
        std::string setup;
        zu::text::utf16_to_ansi(setupLine.c_str(), setupLine.size(), setup);
        return L"-operatetype:installsoft -hwnd:0 -type:0 -softverid:" + std::to_wstring(version) +
               L" -softwareid:1 -displayname:Quick -cmdline:" +
               zu::crypto::base64::encode_to_wstring(setup.data(), setup.size());
    };
    // The helper is kept running by a setup of its own.
    std::wstring line =
        L"\"" + platform::FromHostPath(std::string(VELMORA_PROGRAM_DIR) + "/KelvaneInstall.exe") +
        L"\" " + command(keeperFile, L" 120", 1);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info));
    CloseHandle(info.hThread);
    platform::unique_handle helper(info.hProcess);
    ASSERT_TRUE(platform::testing::PumpUntil([] { return installer_helper::Window() != nullptr; },
                                             std::chrono::seconds(20)));
    const HWND window = installer_helper::Window();
    // Runs the commands one after the other, each once the one before it reported.
    const auto runCommands = [&](int first, int count) {
        // Each command goes straight to the helper's window, which is expected to answer 1. The
        // next command waits for the helper's log to show status 3 for this softverid.
        for (int version = first; version < first + count; ++version) {
            std::string text;
            const std::wstring wide = command(quickFile, L"", version);
            zu::text::utf16_to_ansi(wide.c_str(), wide.size(), text);
            COPYDATASTRUCT data{0x10001, static_cast<DWORD>(text.size()), text.data()};
            ASSERT_EQ(SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), 1);
            const std::string reply = "status 3 softverid " + std::to_string(version) + "\n";
            ASSERT_TRUE(platform::testing::PumpUntil(
                [&] { return HelperLog().find(reply) != std::string::npos; },
                std::chrono::seconds(20)))
                << HelperLog();
        }
    };
    const auto addressSpaceKb = [&] {
        // VmSize, in kB, from the helper's status file under /proc.
        std::ifstream status("/proc/" + std::to_string(info.dwProcessId) + "/status");
        for (std::string field; status >> field;) {
            if (field == "VmSize:") {
                long kb = 0;
                status >> kb;
                return kb;
            }
        }
        ADD_FAILURE() << "no VmSize";
        return 0L;
    };
    // Five commands before the first measure, so that allocations made on first use do not count.
    runCommands(100, 5);
    const long before = addressSpaceKb();
    runCommands(200, 40);
    // Forty more commands must grow the address space by less than 64 × 1024 kB = 64 MB; forty
    // kept stacks of 8 MB would be 320 MB.
    const long after = addressSpaceKb();
    // Forty threads kept would hold forty stacks (8 MB each); a few may still be ending.
    EXPECT_LT(after - before, 64L * 1024) << before << " kB, then " << after << " kB";
    // Kills the keeper and the helper, as each road does above.
    platform::unique_file snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (bool more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ParentProcessID == info.dwProcessId) {
            platform::unique_handle child(
                OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
            TerminateProcess(child.get(), 1);
        }
    }
    TerminateProcess(helper.get(), 1);
    WaitForSingleObject(helper.get(), 20000);
}

// The in-process install of Windows versions before 6.
class BugFixInstallTest : public BugFixTest {
  protected:
    void SetUp() override {
        BugFixTest::SetUp();
        HKEY key = nullptr;
        // Removes the major and minor number values and writes "5.1" as CurrentVersion, so that
        // the scanner installs in-process.
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        RegDeleteValueW(key, L"CurrentMajorVersionNumber");
        RegDeleteValueW(key, L"CurrentMinorVersionNumber");
        const wchar_t version[] = L"5.1";
        RegSetValueExW(key, L"CurrentVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                       sizeof(version));
        RegCloseKey(key);
        // Event 0 sets `scanned` and event 1 records. states() keeps the first argument of calls
        // whose fourth is 0, that is the states and not the progress.
        ASSERT_TRUE(
            Run("mgr:AttachBugFixCallBack(0, function() scanned = true end, 1, record)\n"
                "function states() local t = {} for _, c in ipairs(calls) do "
                "if c[4] == 0 then t[#t + 1] = c[1] end end return table.concat(t, ',') end"));
    }
    void TearDown() override {
        // The install thread stops before the base class joins the scan and destroys the scanner.
        scanner_->StopInstallThread();
        BugFixTest::TearDown();
    }
    void ScanFor(const std::string& updates) {
        WriteUpdates(updates);
        ASSERT_TRUE(Run("scanned = false mgr:ScanBugFix()"));
        ASSERT_TRUE(platform::testing::PumpUntil([&] { return Text("scanned") == "true"; },
                                                 std::chrono::seconds(20)));
    }
    bool WaitStates(const std::string& expected) {
        return platform::testing::PumpUntil([&] { return Text("states()") == expected; },
                                            std::chrono::seconds(20));
    }
};

TEST_F(BugFixInstallTest, TwoInstallsRunOneAfterTheOther) {
    // steps=2 makes each phase report 50 and then 100.
    ScanFor("[update]\nkb=1\ntitle=One\nsteps=2\n");
    ASSERT_TRUE(Run("mgr:InstallBugFix('KB1', 'One') mgr:InstallBugFix('KB1', 'One')"));
    // The second ask runs after the first ended, so the states come in two full rounds.
    ASSERT_TRUE(WaitStates("1,4,5,1,4,5")) << Text("states()");
    // Each step's progress came through with its percentage.
    ASSERT_TRUE(
        Run("progress = {} for _, c in ipairs(calls) do "
            "if c[4] ~= 0 then progress[#progress + 1] = c[1] .. ':' .. c[4] end end"));
    EXPECT_EQ(Text("table.concat(progress, ',')"), "1:50,1:100,4:50,4:100,1:50,1:100,4:50,4:100");
    EXPECT_EQ(Text("calls[#calls][2] .. '/' .. calls[#calls][3]"), "KB1/One");
    EXPECT_EQ(Log(),
              "search IsInstalled = 0 and IsHidden = 0 found 1\n"
              "download KB1 result 2\ninstall KB1 result 2\n"
              "download KB1 result 2\ninstall KB1 result 2\n");
    // An installed update is left out of later searches.
    ScanFor("[update]\nkb=1\ntitle=One\n");
    // The scan answers only the count 0.
    EXPECT_EQ(Text("mgr:GetUpdateCollection()"), "0");
}

TEST_F(BugFixInstallTest, UnmatchedAndFailingInstalls) {
    // Each update fails one step in its own way.
    ScanFor(
        "[update]\nkb=1\ntitle=One\ndownload_result=4\n"
        "[update]\nkb=2\ntitle=Two\ninstall_result=4\n"
        "[update]\nkb=3\ntitle=Three\nfail_begin_download=1\n"
        "[update]\nkb=4\ntitle=Four\nfail_begin_install=1\n"
        "[update]\nkb=5\ntitle=Five\ninstall_result=3\n");
    ASSERT_TRUE(
        Run("mgr:InstallBugFix('KB9', 'Nine') mgr:InstallBugFix('KB1', 'one') "
            "mgr:InstallBugFix('KB1', 'One') mgr:InstallBugFix('KB2', 'Two') "
            "mgr:InstallBugFix('KB3', 'Three') mgr:InstallBugFix('KB4', 'Four') "
            "mgr:InstallBugFix('KB5', 'Five')"));
    // KB9 (unknown) and 'one' (a title that does not match) give 6 at once. KB1 and KB3 give 1,3;
    // KB2 and KB4 give 1,4,6; KB5, with install_result=3, gives 1,4,5.
    ASSERT_TRUE(WaitStates("6,6,1,3,1,4,6,1,3,1,4,6,1,4,5")) << Text("states()");
    // Progress is sent, so it may overtake posted states: look for the first state itself.
    ASSERT_TRUE(Run("for _, c in ipairs(calls) do if c[4] == 0 then first = c break end end"));
    EXPECT_EQ(Text("table.concat(first, '|')"), "6|KB9|Nine|0");
}

// An end during the download gives 7; one during the install gives 8.
TEST_F(BugFixInstallTest, EndInstallCancelsTheRunningStep) {
    ScanFor(
        "[update]\nkb=1\ntitle=One\nsteps=1\ndelay_ms=60000\n"
        "[update]\nkb=2\ntitle=Two\nsteps=1\ninstall_delay_ms=60000\n");
    ASSERT_TRUE(Run("mgr:InstallBugFix('KB1', 'One')"));
    ASSERT_TRUE(WaitStates("1"));
    ASSERT_TRUE(Run("mgr:EndInstallBugFix()"));
    ASSERT_TRUE(WaitStates("1,7"));
    ASSERT_TRUE(Run("mgr:InstallBugFix('KB2', 'Two')"));
    ASSERT_TRUE(WaitStates("1,7,1,4"));
    ASSERT_TRUE(Run("mgr:EndInstallBugFix()"));
    ASSERT_TRUE(WaitStates("1,7,1,4,8"));
    const std::string log = Log();
    // The stand-in logs from its caller's thread and its job thread: the lines may interleave.
    for (const char* line : {"abort download KB1\n", "download KB1 result 5\n",
                             "abort install KB2\n", "install KB2 result 5\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
}

TEST_F(BugFixInstallTest, EndInstallWithNothingRunningLeavesTheNextInstallAlone) {
    ScanFor("[update]\nkb=1\ntitle=One\nsteps=1\n");
    // Before the install thread exists, and while it waits idle after an install.
    ASSERT_TRUE(Run("mgr:EndInstallBugFix() mgr:InstallBugFix('KB1', 'One')"));
    // An end sent before the install thread exists, or while it waits idle, does not touch the
    // install that follows.
    ASSERT_TRUE(WaitStates("1,4,5")) << Text("states()");
    ASSERT_TRUE(Run("mgr:EndInstallBugFix() mgr:InstallBugFix('KB1', 'One')"));
    ASSERT_TRUE(WaitStates("1,4,5,1,4,5")) << Text("states()");
}

TEST_F(BugFixInstallTest, UnknownJobStatesAreIgnored) {
    // Neither lParam names an install that was asked for, so no callback runs; the posted messages
    // are pumped right away.
    PostMessageW(scanner_->GetWindow(), WM_BUGFIX_INSTALL_STATE, 5, 12345);
    PostMessageW(scanner_->GetWindow(), WM_BUGFIX_INSTALL_STATE, 5, 0);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
    EXPECT_EQ(Text("#calls"), "0");
}

TEST(VariantTime, ConvertsDatesAndRefusesOutOfRange) {
    SYSTEMTIME time{};
    // OLE dates count days from 30 December 1899: 40008 days after it is 14 July 2009, a Tuesday
    // (wDayOfWeek 2), and .75 of a day is 18:00.
    ASSERT_TRUE(VariantTimeToSystemTime(40008.75, &time));  // 14 July 2009, 18:00
    EXPECT_EQ(time.wYear, 2009);
    EXPECT_EQ(time.wMonth, 7);
    EXPECT_EQ(time.wDay, 14);
    EXPECT_EQ(time.wHour, 18);
    EXPECT_EQ(time.wDayOfWeek, 2);
    // Before day 0 the fraction still counts forward: -1.5 is day -1 at 12:00.
    ASSERT_TRUE(VariantTimeToSystemTime(-1.5, &time));  // 29 December 1899, 12:00
    EXPECT_EQ(time.wYear, 1899);
    EXPECT_EQ(time.wDay, 29);
    EXPECT_EQ(time.wHour, 12);
    // Both values lie outside the range of dates the conversion accepts, so it returns false.
    EXPECT_FALSE(VariantTimeToSystemTime(3e6, &time));
    EXPECT_FALSE(VariantTimeToSystemTime(-7e5, &time));
}

}  // namespace
