// The local-software service in process: the uninstall list it reads, its Lua objects and the
// operation queue's direct run with the sample setup programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "detect/local_soft_mgr.h"
#include "localsoft/local_soft_service.h"
#include "localsoft/lua_local_soft.h"
#include "luabridge/testing/lua_fixture.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

const std::wstring kUninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Creates or opens the entry key under the Uninstall path of `root` and writes each pair as a
// REG_SZ value. ASSERT_EQ here can only return from this helper, so a failed create leaves the
// calling test running without the entry.
void AddEntry(HKEY root, const std::wstring& key,
              const std::vector<std::pair<std::wstring, std::wstring>>& values) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, (kUninstall + key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    for (const auto& [name, text] : values) {
        // The size counts the terminating null, so "1.0" is stored as 3 + 1 wide characters.
        RegSetValueExW(handle, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(handle);
}

// The Windows path of a sample setup program.
std::wstring SetupPath(const std::string& file) {
    // The quotes keep a folder path with spaces as one program token when the line is later split
    // or run.
    return L"\"" + platform::FromHostPath(std::string(VELMORA_INSTALLERS_DIR) + "/" + file) + L"\"";
}

class LocalSoftTest : public LuaFixture {
  protected:
    // The service comes from GetInstance and is shared across tests, so every SetUp gives it these
    // timings again before use.
    void SetUp() override {
        LuaFixture::SetUp();
        CLuaLocalSoft::Register(env_);
        service_ = CLocalSoftService::GetInstance();
        SoftOperationTimings timings;
        timings.sliceMs = 50;
        timings.rowTries = 1;
        timings.rowIntervalMs = 10;
        // A setup that runs on after the effect shows holds the answer this long.
        timings.holdMs = 2000;
        service_->SetTimings(timings);
    }
    // Reads the uninstall keys of this test's machine afresh.
    void Scan() {
        // Both Uninstall parents are created before Init, so a scan sees them even in a test that
        // added no entry, such as the queue test.
        for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(root, kUninstall.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                      nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            RegCloseKey(key);
        }
        // The service reads first, then the detection library's list is rebuilt, and the Lua
        // manager's answers below follow that list.
        ASSERT_TRUE(service_->Init(L"C:\\"));
        CLocalSoftMgr::GetInstance()->ReInitLocalSoftwareStatus();
    }
    // Evaluates a Lua expression and returns it as text. A call with several results keeps only
    // the first, because of the extra parentheses.
    std::string Text(const char* expression) {
        // "(...)" makes no value read as nil.
        const std::string code = std::string("result = tostring((") + expression + "))";
        EXPECT_TRUE(Run(code.c_str())) << code;
        lua_getglobal(L_, "result");
        // A non-string `result` becomes "", so a failed Run shows up here as a mismatch as well as
        // through the EXPECT above.
        std::string text = lua_tostring(L_, -1) ? lua_tostring(L_, -1) : "";
        lua_pop(L_, 1);
        return text;
    }
    // Lua's record of the callback calls of operation `name`, as "2,4".
    std::string Calls(const char* name) { return Text((std::string("calls.") + name).c_str()); }
    // Polls Calls(name) until it equals `expected` exactly, giving up after 20 seconds. A record
    // that went past `expected` never matches.
    bool WaitCalls(const char* name, const std::string& expected) {
        return platform::testing::PumpUntil([&] { return Calls(name) == expected; },
                                            std::chrono::seconds(20));
    }
    // The same for an operation that may first have waited (1) for a worker still ending the
    // operation before it.
    bool WaitCallsMaybeQueued(const char* name, const std::string& expected) {
        return platform::testing::PumpUntil(
            [&] {
                const std::string calls = Calls(name);
                // For expected "2", either "2" or "1,2" passes.
                return calls == expected || calls == "1," + expected;
            },
            std::chrono::seconds(20));
    }

    // Each test gets its own machine: its registry file, temp folder and drive C are the ones
    // Folder and DriveC point into.
    platform::testing::ScopedMachine machine_;
    CLocalSoftService* service_ = nullptr;
};

TEST_F(LocalSoftTest, ListsUninstallEntriesAsTheServiceReadsThem) {
    // The name carries a "(KB<digits>)" part, so the service refuses it as a system update.
    AddEntry(HKEY_LOCAL_MACHINE, L"Patch",
             {{L"DisplayName", L"Security Update (KB123456)"}, {L"UninstallString", L"x.exe"}});
    AddEntry(HKEY_LOCAL_MACHINE, L"Tools",
             {{L"DisplayName", L"Tools (KB something)"},
              {L"UninstallString", L"t.exe"},
              {L"DisplayVersion", L"1.0"},
              {L"InstallDate", L"20240131"}});
    // With no UninstallString this entry is not listed, which leaves Tools as the single program
    // counted below.
    AddEntry(HKEY_LOCAL_MACHINE, L"NoUninstall", {{L"DisplayName", L"Orphan"}});
    Scan();
    ASSERT_TRUE(Run("mgr = ZUGetObject('Velmora.Software.Local.Mgr')"));
    EXPECT_EQ(Text("mgr:GetTotalCount()"), "1");
    EXPECT_EQ(Text("mgr:GetSoftByIndex(0):GetDisplayName()"), "Tools (KB something)");
    // Indexes count from 0, so with one program both 1 and -1 are outside the range and give nil.
    EXPECT_EQ(Text("mgr:GetSoftByIndex(1)"), "nil");
    EXPECT_EQ(Text("mgr:GetSoftByIndex(-1)"), "nil");
    // A refused entry cannot be found by name either.
    EXPECT_EQ(Text("mgr:GetSoftByName('Security Update (KB123456)')"), "nil");

    // The service's own reading: the date with hyphens, system updates refused.
    CLocalSoft record;
    ASSERT_TRUE(
        CLocalSoftService::ReadUninstallEntry(HKEY_LOCAL_MACHINE, kUninstall + L"Tools", record));
    // "20240131" is split 4-2-2 into "2024-01-31".
    EXPECT_EQ(record.installDate, L"2024-01-31");
    EXPECT_EQ(record.regPath, kUninstall + L"Tools");
    EXPECT_FALSE(
        CLocalSoftService::ReadUninstallEntry(HKEY_LOCAL_MACHINE, kUninstall + L"Patch", record));
    // Digits after "KB", with or without a space and with a hyphen, count as an update, as does a
    // later match in the same name. Letters after "KB", an unclosed parenthesis or an empty name
    // do not.
    for (const auto& [name, update] :
         std::vector<std::pair<std::wstring, bool>>{{L"A (KB1-2)", true},
                                                    {L"A (KB 2) B (KB3)", true},
                                                    {L"A (KB x)", false},
                                                    {L"A (KB12", false},
                                                    {L"", false}}) {
        // The wide name is narrowed one character at a time only for the failure message.
        EXPECT_EQ(CLocalSoftService::IsSystemUpdate(name), update)
            << std::string(name.begin(), name.end());
    }

    // A wrong self gives nothing.
    EXPECT_EQ(Text("mgr.GetTotalCount({})"), "nil");
}

// A name no enumeration can give (a hand-edited or damaged registry file holds one over the
// limit) is skipped: the programs listed after it are still found, by the detection library's
// list and by the service's own scans.
TEST_F(LocalSoftTest, AnEntryTooLongToNameHidesNoEntryAfterIt) {
    // Section headers in the registry file double each backslash, and this prefix is followed by
    // the subkey name and "]".
    const std::string uninstall =
        "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\";
    std::string file = "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n";
    // "A" plus the run gives subkey names of 1101 and 5001 characters, both placed before the
    // ordinary entry.
    for (const std::size_t length : {std::size_t{1100}, std::size_t{5000}}) {
        file += uninstall + "A" + std::string(length, 'a') + "] 1700000000\n" +
                "\"DisplayName\"=\"Hidden " + std::to_string(length) + "\"\n" +
                "\"UninstallString\"=\"h.exe\"\n\n";
    }
    // Zed comes last in the file, so finding it shows that the scan went on past both long names.
    file += uninstall + "Zed] 1700000000\n\"DisplayName\"=\"Zed App\"\n" +
            "\"UninstallString\"=\"z.exe\"\n";
    // The file is written as the test machine's system.reg, whose header makes its keys relative
    // to the machine root, so Scan reads them under HKEY_LOCAL_MACHINE.
    std::ofstream(machine_.Folder() + "/system.reg", std::ios::binary) << file;
    Scan();
    ASSERT_TRUE(Run("mgr = ZUGetObject('Velmora.Software.Local.Mgr')"));
    EXPECT_EQ(Text("mgr:GetTotalCount()"), "1");
    EXPECT_EQ(Text("mgr:GetSoftByIndex(0):GetDisplayName()"), "Zed App");
    // Deleting and then rescanning by name proves the service's single-name scan also reaches past
    // the long names.
    EXPECT_EQ(Text("mgr:DeleteSoftByName('Zed App')"), "true");
    EXPECT_EQ(Text("mgr:ScanSoftByName('Zed App')"), "true");
    EXPECT_EQ(Text("mgr:GetSoftByName('Zed App'):GetRegPath()"),
              "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zed");
}

TEST_F(LocalSoftTest, ScanAndDeleteByName) {
    AddEntry(HKEY_CURRENT_USER, L"Later",
             {{L"DisplayName", L"Later App"},
              {L"UninstallString", L"l.exe"},
              {L"DisplayVersion", L"2.0"}});
    Scan();
    ASSERT_TRUE(Run("mgr = ZUGetObject('Velmora.Software.Local.Mgr')"));
    ASSERT_EQ(Text("mgr:GetTotalCount()"), "1");
    // Added after Scan, so this entry is only known once ScanSoftByName reads it.
    AddEntry(HKEY_CURRENT_USER, L"New", {{L"DisplayName", L"New App"}, {L"UninstallString", L"n"}});
    // 'new app' finds "New App", so the name match ignores case.
    EXPECT_EQ(Text("mgr:ScanSoftByName('new app')"), "true");
    EXPECT_EQ(Text("mgr:GetSoftByName('New App'):GetRegPath()"),
              "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\New");
    // No key carries this name: false. An empty name is refused outright: nil.
    EXPECT_EQ(Text("mgr:ScanSoftByName('Missing')"), "false");
    EXPECT_EQ(Text("mgr:ScanSoftByName('')"), "nil");

    // A listed program whose key went: true, and the values stay.
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, (kUninstall + L"Later").c_str()), ERROR_SUCCESS);
    // The record is found by name in the existing list, so it is still reported even though its
    // key is gone.
    EXPECT_EQ(Text("mgr:ScanSoftByName('Later App')"), "true");
    EXPECT_EQ(Text("mgr:GetSoftByName('Later App'):GetLocalVersion()"), "2.0");

    // An Info object outlives its record: it keeps the values it was made with.
    ASSERT_TRUE(Run("info = mgr:GetSoftByName('Later App')"));
    EXPECT_EQ(Text("mgr:DeleteSoftByName('Later App')"), "true");
    // The library list is rebuilt after the delete, so the record is gone there as well as in the
    // service.
    CLocalSoftMgr::GetInstance()->ReInitLocalSoftwareStatus();
    EXPECT_EQ(Text("info:GetDisplayName() .. ' ' .. info:GetLocalVersion()"), "Later App 2.0");
    // A second delete of the same name finds nothing and returns false.
    EXPECT_EQ(Text("mgr:DeleteSoftByName('Later App')"), "false");
    EXPECT_EQ(Text("mgr:GetSoftByName('Later App')"), "nil");
}

TEST_F(LocalSoftTest, HelperCommandLineAndProgramSplit) {
    SoftOperationWork work;
    work.type = 1;
    work.softverid = 1012;
    work.softwareid = 101;
    work.name = L"Name -cmdline:x";
    work.cmdline = L"C:\\a b\\setup.exe /S";
    std::wstring line;
    // The window handle is printed in decimal. The display name is passed as given, so its own
    // "-cmdline:x" appears before the real one. The setup line goes only in base64, where its
    // spaces cannot split the helper's arguments.
    ASSERT_TRUE(CLocalSoftService::BuildHelperCommandLine(reinterpret_cast<HWND>(77), work, line));
    EXPECT_EQ(line,
              L"-operatetype:installsoft -hwnd:77 -type:1 -softverid:1012 -softwareid:101 "
              L"-displayname:Name -cmdline:x -cmdline:QzpcYSBiXHNldHVwLmV4ZSAvUw==");
    EXPECT_TRUE(CLocalSoftService::FitsHelperCommandLine(line));
    // Longer than the helper's command line after base64: it goes by the command file. A setup
    // line Windows refuses is refused here too.
    struct Length {
        std::size_t setup;
        bool taken, onCommandLine;
    };
    // A 600-character setup fits the helper's command line. At 800 the line is still built but
    // must go by a command file. 32766 is accepted, and 32767 is refused: with its terminating
    // null it is beyond the 32767 characters Windows takes.
    for (const Length& c : std::vector<Length>{
             {600, true, true}, {800, true, false}, {32766, true, false}, {32767, false, false}}) {
        work.cmdline.assign(c.setup, L'x');
        EXPECT_EQ(CLocalSoftService::BuildHelperCommandLine(nullptr, work, line), c.taken)
            << c.setup;
        EXPECT_EQ(CLocalSoftService::FitsHelperCommandLine(line), c.onCommandLine) << c.setup;
    }

    // A real "set up.exe" is needed because an unquoted line is split only where the part before a
    // space names an existing file.
    std::filesystem::create_directories(machine_.DriveC() + "/My Apps");
    std::filesystem::create_directories(machine_.DriveC() + "/My Apps/set up.exe.d");
    FILE* file = std::fopen((machine_.DriveC() + "/My Apps/set up.exe").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    struct Case {
        std::wstring line, program, parameters;
    };
    // Unquoted, the split ends at the existing file and the parameters keep their leading space.
    // Quoted, the space after the closing quote is dropped. When no prefix names a file, the whole
    // line is the program and the parameters are empty.
    for (const Case& c : std::vector<Case>{
             {L"C:\\My Apps\\set up.exe /S /D=x", L"C:\\My Apps\\set up.exe", L" /S /D=x"},
             {L"\"C:\\My Apps\\set up.exe\" /S", L"C:\\My Apps\\set up.exe", L"/S"},
             {L"\"C:\\My Apps\\set up.exe\"", L"C:\\My Apps\\set up.exe", L""},
             {L"C:\\Nowhere\\x.exe /S", L"C:\\Nowhere\\x.exe /S", L""}}) {
        std::wstring program, parameters;
        CLocalSoftService::SplitProgram(c.line, program, parameters);
        EXPECT_EQ(program, c.program);
        EXPECT_EQ(parameters, c.parameters);
    }
}

TEST_F(LocalSoftTest, CommandFilesAreMadeNewAndNeverReplaceAnother) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &DefWindowProcW;
    windowClass.lpszClassName = L"CommandFileTarget";
    RegisterClassExW(&windowClass);
    // A message-only window gives PostCommandFile a target whose queue this thread can read with
    // PeekMessageW.
    const HWND target = CreateWindowExW(0, L"CommandFileTarget", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                        nullptr, nullptr, nullptr);
    ASSERT_NE(target, nullptr);
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, temp);
    std::string folder;
    ASSERT_TRUE(platform::ToHostPath(temp, folder));
    std::filesystem::create_directories(folder);
    // A command file is named after a tick count in the temp folder, and that tick is what the
    // posted message's wParam carries.
    auto name = [&](DWORD tick) { return folder + "/" + std::to_string(tick) + ".tmp"; };
    auto read = [](const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    // The names of the coming ticks are taken: both hand-overs move on to free ones.
    const DWORD now = GetTickCount();
    for (DWORD tick = now; tick < now + 200; ++tick) {
        std::ofstream(name(tick)) << "kept";
    }
    ASSERT_TRUE(CLocalSoftService::PostCommandFile(target, L"first"));
    ASSERT_TRUE(CLocalSoftService::PostCommandFile(target, L"second"));
    std::vector<DWORD> ticks;
    MSG message;
    // Only the command-file message range is drained, and exactly two messages are expected, one
    // per post.
    while (PeekMessageW(&message, target, WM_INSTALLER_COMMAND_FILE, WM_INSTALLER_COMMAND_FILE,
                        PM_REMOVE)) {
        ticks.push_back(static_cast<DWORD>(message.wParam));
    }
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(read(name(ticks[0])), "first");
    EXPECT_EQ(read(name(ticks[1])), "second");
    // None of the files created beforehand was replaced.
    for (DWORD tick = now; tick < now + 200; ++tick) {
        EXPECT_EQ(read(name(tick)), "kept") << tick;
    }
    DestroyWindow(target);
}

TEST_F(LocalSoftTest, QueueCallsBackAndEndsOperations) {
    Scan();
    // track(name) resets the record to '' and returns a callback that appends each status,
    // comma-separated, so statuses 2 then 4 read "2,4".
    ASSERT_TRUE(
        Run("mgr = ZUGetObject('Velmora.Software.Local.Mgr') calls = {}\n"
            "function track(name) calls[name] = '' return function(status)\n"
            "  calls[name] = calls[name] .. (calls[name] == '' and '' or ',') .. status\n"
            "  return 0 end end"));
    // Refused requests queue nothing.
    EXPECT_EQ(Text("mgr:AddSoftOperationWork(0, 1, 1, 'x', '', track('empty'))"), "nil");
    // A callback that is not a function is refused as well.
    EXPECT_EQ(Text("mgr:AddSoftOperationWork(0, 1, 1, 'x', 'a.exe', 5)"), "nil");
    // Deleting an unknown id still answers true.
    EXPECT_EQ(Text("mgr:DeleteSoftOperationWork(424242)"), "true");

    // A command line naming no program, and one longer than Windows takes, fail.
    ASSERT_TRUE(
        Run("mgr:AddSoftOperationWork(0, 7, 1, 'x', 'C:\\\\none\\\\setup.exe /S', "
            "track('missing'))\n"
            "mgr:AddSoftOperationWork(0, 8, 1, 'x', string.rep('y', 33000), "
            "track('long'))"));
    // Each failing operation reports 2 and then 4.
    EXPECT_TRUE(WaitCalls("missing", "2,4")) << Calls("missing");
    EXPECT_TRUE(WaitCalls("long", "2,4")) << Calls("long");
    EXPECT_EQ(Text("calls.empty"), "");

    // An uninstall whose removal a late child does ends once the entry is gone.
    setenv("VELMORA_SETUP_LATE_MS", "400", 1);
    // The sample setup is run directly and awaited for up to 20 seconds, so the Ambervale Browser
    // entry exists for the uninstall below.
    std::wstring line = SetupPath("AmbervaleBrowserSetup-3.2.4.exe");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info));
    WaitForSingleObject(info.hProcess, 20000);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    ASSERT_TRUE(
        Run("mgr:AddSoftOperationWork(1, 1012, 101, "
            "'SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\"
            "Ambervale Browser', "
            "'\"C:\\\\Program Files\\\\Ambervale Browser\\\\ambervale.exe\" "
            "/uninstall /late', track('uninstall'))"));
    // The uninstall ends with 3 and not 4, and the key check below shows the entry was gone by
    // then.
    EXPECT_TRUE(WaitCalls("uninstall", "2,3")) << Calls("uninstall");
    HKEY key = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kUninstall + L"Ambervale Browser").c_str(), 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);

    // Four running operations: a fifth waits (1) and runs later; cancelling a running one
    // finishes it (3), a waiting one goes without a call.
    setenv("VELMORA_SETUP_LATE_MS", "3000", 1);
    // Builds a Lua single-quoted literal of the quoted setup path: backslashes and double quotes
    // are escaped, and the wide characters are narrowed one by one.
    const std::string slow = "'" + [] {
        std::wstring w = SetupPath("SkylarkMailSetup-5.0.2.exe");
        std::string s(w.begin(), w.end());
        std::string escaped;
        for (char c : s) {
            escaped += c == '\\'  ? std::string("\\\\")
                       : c == '"' ? std::string("\\\"")
                                  : std::string(1, c);
        }
        return escaped;
    }() + " /uninstall /removing'";
    // Each id is used as both softverid and softwareid, so the six operations belong to six
    // different programs.
    for (int id = 21; id <= 26; ++id) {
        // Six programs: one program's operations would run one at a time.
        const std::string code = "mgr:AddSoftOperationWork(1, " + std::to_string(id) + ", " +
                                 std::to_string(id) + ", '', " + slow + ", track('op" +
                                 std::to_string(id) + "'))";
        ASSERT_TRUE(Run(code.c_str())) << code;
        // Operations 21 to 24 must each reach 2, possibly after a 1, before the next one is added,
        // so four are running when 25 and 26 arrive.
        if (id <= 24) {  // four workers busy before the fifth comes
            const std::string name = "op" + std::to_string(id);
            ASSERT_TRUE(WaitCallsMaybeQueued(name.c_str(), "2")) << Calls(name.c_str());
        }
    }
    // With four running, 25 and 26 have only reported 1.
    EXPECT_EQ(Calls("op25"), "1");
    EXPECT_EQ(Calls("op26"), "1");
    // 26 is still waiting and 21 is running when they are cancelled.
    ASSERT_TRUE(Run("mgr:DeleteSoftOperationWork(26) mgr:DeleteSoftOperationWork(21)"));
    EXPECT_TRUE(WaitCallsMaybeQueued("op21", "2,3"));
    // The worker freed by 21 takes 25, which reports 2 and then finishes with 3.
    EXPECT_TRUE(WaitCalls("op25", "1,2"));
    EXPECT_TRUE(WaitCalls("op25", "1,2,3"));
    EXPECT_TRUE(WaitCallsMaybeQueued("op22", "2,3"));
    // The cancelled waiting operation gets no call after its 1.
    EXPECT_EQ(Calls("op26"), "1");
    // The service is a shared instance, so its operations are stopped before the next test.
    service_->Stop();
}

}  // namespace
