// Kelvane.exe installs a sample setup program from its package: handed to the installer helper
// (started by the program, or already running, or silent), or run directly (no helper, an
// older Windows, a setup that needs elevation).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/pump.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "support/sample_catalogue.h"
#include "tests/support/kelvane_install.h"
#include "utility/base64.h"

namespace {

namespace fs = std::filesystem;
using kelvane_test::KelvaneInstall;
using kelvane_test::Process;
using kelvane_test::ReadFile;

const std::wstring kUninstall =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ambervale Browser";

void SetText(HKEY key, const wchar_t* name, const std::wstring& text) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

// The package queues the install once the first detection pass completed and reports every
// status; on 3 it asks for the version's installed state when TEST_ASK_CHECK is set. Once the
// operation finished, the new version is loaded and the check answered (when asked), it reports
// the loaded version and the service's view and ends. The load may reach Lua before or after
// the status that ends the operation, so it is reported at the end; it names the program as its
// uninstall entry does, the answer having gone out first.
const char kInstallPackage[] = R"(
local mgr = ZUGetObject('Velmora.Software.Local.Mgr')
local soft = ZUGetObject('Velmora.ZuSoftwareMgr')
local ask = os.getenv('TEST_ASK_CHECK') == '1'
local queued, loaded, finished, checked = false, nil, false, not ask
local function report()
  if not (loaded and finished and checked) then return end
  out('load ' .. loaded)
  out('scan ' .. tostring(mgr:ScanSoftByName('Ambervale Browser')))
  local info = mgr:GetSoftByName('Ambervale Browser')
  out('local ' .. (info and info:GetLocalVersion() or 'none'))
  ZUQuit(0)
end
local function onLoad(_, matched, _, _, name, version)
  if queued and not loaded and name:find('Ambervale Browser', 1, true) then
    loaded = name .. ' ' .. version
    report()
  end
end
local function onComplete()
  if queued then return end
  queued = true
  local added = mgr:AddSoftOperationWork(0, 1012, 101, 'Ambervale Browser',
    os.getenv('TEST_SETUP_LINE'), function(status)
      out('status ' .. status)
      if status == 3 then
        finished = true
        if ask then
          soft:CheckSoftwareInstalledBySoftverID(1012, function(_, _, result)
            out('check ' .. tostring(result))
            checked = true
            report()
          end, 7)
        else
          report()
        end
      end
      return 0
    end)
  out('queued ' .. tostring(added ~= nil))
end
soft:AttachSoftwareInstalledCallBack('SoftwareInstalledLoad', onLoad,
                                     'SoftwareInstalledLoadComplete', onComplete)
soft:LoadSoftwareExp()
)";

// Several operations: TEST_OPS holds one a line, "<software-version id>|<setup line>", queued
// together once the first detection pass completed; TEST_LATER more of them, queued once all
// of those ended. When every operation ended, each one's final status is reported in order.
const char kQueuePackage[] = R"(
local mgr = ZUGetObject('Velmora.Software.Local.Mgr')
local soft = ZUGetObject('Velmora.ZuSoftwareMgr')
local function parse(text)
  local list = {}
  for line in (text or ''):gmatch('[^\n]+') do
    local id, setup = line:match('^(%d+)|(.*)$')
    list[#list + 1] = {id = tonumber(id), setup = setup}
  end
  return list
end
local first, later = parse(os.getenv('TEST_OPS')), parse(os.getenv('TEST_LATER'))
local started, laterQueued = false, false
local function ended(list)
  for _, op in ipairs(list) do
    if op.final == nil then return false end
  end
  return true
end
local check
local function queue(op)
  mgr:AddSoftOperationWork(0, op.id, math.floor(op.id / 10), 'Program ' .. op.id, op.setup,
    function(status)
      if status == 3 or status == 4 then
        op.final = status
        check()
      end
      return 0
    end)
end
check = function()
  if not ended(first) then return end
  if not laterQueued then
    laterQueued = true
    for _, op in ipairs(later) do queue(op) end
  end
  if not ended(later) then return end
  local n = 0
  for _, list in ipairs({first, later}) do
    for _, op in ipairs(list) do
      n = n + 1
      out('op' .. n .. ' ' .. op.final)
    end
  end
  ZUQuit(0)
end
soft:AttachSoftwareInstalledCallBack('SoftwareInstalledLoad', function() end,
  'SoftwareInstalledLoadComplete', function()
    if started then return end
    started = true
    for _, op in ipairs(first) do queue(op) end
  end)
soft:LoadSoftwareExp()
)";

// A machine with Kelvane.exe, the sample catalogue and a copy of the sample setup program.
class InstallProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        kelvane_test::SuppressCipherLeaks(machine_);
        setenv("VELMORA_SOFTOP_ROW_INTERVAL_MS", "20", 1);
        setenv("VELMORA_SOFTOP_SLICE_MS", "200", 1);
        setenv("VELMORA_KELVANEINSTALL_IDLE_MS", "500", 1);
        unsetenv("VELMORA_KELVANEINSTALL_SILENT");
        unsetenv("VELMORA_SOFTOP_RESULT_WAIT_MS");
        unsetenv("VELMORA_SOFTOP_SETTLE_MS");
        unsetenv("TEST_ASK_CHECK");
        install_ =
            std::make_unique<KelvaneInstall>(machine_, kelvane_test::Package(kInstallPackage));

        ASSERT_NO_FATAL_FAILURE(kelvane_test::BuildSampleCatalogue(*install_));

        fs::create_directories(machine_.DriveC() + "/Setup Files");
        fs::copy_file(std::string(VELMORA_INSTALLERS_DIR) + "/AmbervaleBrowserSetup-3.2.4.exe",
                      machine_.DriveC() + "/Setup Files/Ambervale Setup.exe");
        fs::copy_file(std::string(VELMORA_INSTALLERS_DIR) + "/SkylarkMailSetup-5.0.2.exe",
                      machine_.DriveC() + "/Setup Files/Skylark Setup.exe");

        wchar_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH, temp);
        ASSERT_TRUE(platform::ToHostPath(temp, tempFolder_));
        fs::create_directories(tempFolder_);
    }

    // Runs Kelvane.exe until its package ends; false when it did not end in time.
    bool RunInstall(const std::wstring& setupLine) {
        setenv("TEST_SETUP_LINE", platform::WideToUtf8(setupLine).c_str(), 1);
        return install_->Run(L"") == 0;
    }
    std::string HelperLog() const { return ReadFile(tempFolder_ + "/KelvaneInstall.log"); }
    bool Installed(const std::wstring& key = kUninstall,
                   const std::string& file = "Ambervale Browser/ambervale.exe") const {
        HKEY handle = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) {
            return false;
        }
        RegCloseKey(handle);
        return fs::exists(machine_.DriveC() + "/Program Files/" + file);
    }
    bool SkylarkInstalled() const {
        return Installed(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Skylark Mail",
                         "Skylark Mail/skylark.exe");
    }
    // Runs the operations of the queue package; Kelvane.exe's exit code.
    long RunQueue(const std::wstring& ops, const std::wstring& later = L"") {
        install_ = std::make_unique<KelvaneInstall>(machine_, kelvane_test::Package(kQueuePackage));
        setenv("TEST_OPS", platform::WideToUtf8(ops).c_str(), 1);
        setenv("TEST_LATER", platform::WideToUtf8(later).c_str(), 1);
        return install_->Start(L"").Wait(120000);
    }
    // Ends the setups started with "/hang".
    void ReleaseHangingSetups() { std::ofstream(machine_.DriveC() + "/Setup Files/release"); }
    std::size_t Count(const std::string& text, const std::string& part) const {
        std::size_t count = 0;
        for (std::size_t at = text.find(part); at != std::string::npos;
             at = text.find(part, at + part.size())) {
            ++count;
        }
        return count;
    }
    // The helper, started by the test and running (its window shown) until the test ends it;
    // helpers that the program starts later end by themselves soon after their work.
    Process StartHelper() {
        setenv("VELMORA_KELVANEINSTALL_IDLE_MS", "600000", 1);
        std::wstring line = L"\"C:\\Program Files\\Velmora\\Program\\KelvaneInstall.exe\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        const bool started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0,
                                            nullptr, nullptr, &startup, &info);
        setenv("VELMORA_KELVANEINSTALL_IDLE_MS", "500", 1);
        if (!started) {
            ADD_FAILURE() << "cannot start the helper, error " << GetLastError();
            return Process();
        }
        EXPECT_TRUE(platform::testing::PumpUntil(
            [&] { return HelperLog().find("start\n") != std::string::npos; },
            std::chrono::seconds(20)));
        return Process(info);
    }
    std::vector<std::string> CommandFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tempFolder_)) {
            if (entry.path().extension() == ".tmp") {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    platform::testing::ScopedMachine machine_;
    std::unique_ptr<KelvaneInstall> install_;
    std::string tempFolder_;
    const std::wstring setup_ = L"\"C:\\Setup Files\\Ambervale Setup.exe\"";
    const std::wstring skylark_ = L"\"C:\\Setup Files\\Skylark Setup.exe\"";
};

TEST_F(InstallProcess, HelperStartedWithTheCommandInstallsAndLuaSeesTheNewVersion) {
    setenv("TEST_ASK_CHECK", "1", 1);
    ASSERT_TRUE(RunInstall(setup_ + L" /S")) << install_->Output() << HelperLog();
    // The service reports the start, and the helper reports it again.
    EXPECT_EQ(install_->Output(),
              "queued true\nstatus 2\nstatus 2\nstatus 3\ncheck 0\nload Ambervale Browser 3.2.4\n"
              "scan true\nlocal 3.2.4\n")
        << HelperLog();
    EXPECT_TRUE(Installed());

    // The helper was started with the whole command; its -cmdline is the setup's.
    const std::string log = HelperLog();
    static const std::regex received(
        "received \\(command line\\): \"C:\\\\Program Files\\\\Velmora\\\\Program\\\\"
        "KelvaneInstall\\.exe\" -operatetype:installsoft -hwnd:[0-9]+ -type:0 "
        "-softverid:1012 -softwareid:101 -displayname:Ambervale Browser "
        "-cmdline:[A-Za-z0-9+/=]+\n");
    EXPECT_TRUE(std::regex_search(log, received)) << log;
    EXPECT_NE(log.find("cmdline: \"C:\\Setup Files\\Ambervale Setup.exe\" /S\n"), std::string::npos)
        << log;
    EXPECT_TRUE(CommandFiles().empty());
    // The helper ends by itself once idle.
    EXPECT_TRUE(platform::testing::PumpUntil(
        [&] { return HelperLog().find("end\n") != std::string::npos; }, std::chrono::seconds(20)));
}

TEST_F(InstallProcess, RunningHelperReadsOneCommandFileNamedByThePostedTick) {
    Process helper = StartHelper();
    setenv("TEST_ASK_CHECK", "1", 1);
    ASSERT_TRUE(RunInstall(setup_))
        << install_->Output() << HelperLog() << "helper's end " << helper.Wait(0);
    // The service reports the start, and the helper reports it again.
    EXPECT_EQ(install_->Output(),
              "queued true\nstatus 2\nstatus 2\nstatus 3\ncheck 0\nload Ambervale Browser 3.2.4\n"
              "scan true\nlocal 3.2.4\n")
        << HelperLog();
    // The helper that the test started took the command: it is still running, and no other
    // copy was started.
    EXPECT_EQ(helper.Wait(0), -1);
    helper.Kill();

    const std::vector<std::string> files = CommandFiles();
    ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files) << HelperLog();
    const std::string log = HelperLog();
    EXPECT_NE(log.find("\\" + files[0] + "): -operatetype:installsoft -hwnd:"), std::string::npos)
        << log;
    EXPECT_NE(log.find("cmdline: \"C:\\Setup Files\\Ambervale Setup.exe\"\n"), std::string::npos)
        << log;
}

TEST_F(InstallProcess, SilentHelperEndsTheOperationAtTheFirstCheck) {
    // The helper answers nothing and its command installs nothing; the program was installed
    // by hand, so the one check after the shortened wait finds it and reports 3.
    std::wstring line = setup_;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info));
    ASSERT_EQ(Process(info).Wait(), 0);
    setenv("VELMORA_KELVANEINSTALL_SILENT", "1", 1);
    Process helper = StartHelper();
    setenv("VELMORA_SOFTOP_RESULT_WAIT_MS", "300", 1);
    setenv("VELMORA_SOFTOP_ROW_TRIES", "50", 1);
    ASSERT_TRUE(RunInstall(L"C:\\Nowhere\\setup.exe")) << install_->Output() << HelperLog();
    const std::string output = install_->Output();
    EXPECT_EQ(output.rfind("queued true\nstatus 2\nstatus 3\nload ", 0), 0u) << output;
    EXPECT_NE(output.find("\nlocal 3.2.4\n"), std::string::npos) << output;
    EXPECT_NE(HelperLog().find("cannot start"), std::string::npos) << HelperLog();
    helper.Kill();
    helper.Wait();
    unsetenv("VELMORA_KELVANEINSTALL_SILENT");
}

TEST_F(InstallProcess, SecondHelperCopyForwardsItsCommandToTheRunningOne) {
    Process helper = StartHelper();
    const std::string setup = platform::WideToUtf8(skylark_);
    std::wstring line =
        L"\"C:\\Program Files\\Velmora\\Program\\KelvaneInstall.exe\" -operatetype:installsoft "
        L"-hwnd:0 -type:0 -softverid:1021 -softwareid:102 -displayname:Skylark Mail -cmdline:" +
        zu::crypto::base64::encode_to_wstring(setup.data(), setup.size());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info));
    EXPECT_EQ(Process(info).Wait(), 0) << HelperLog();
    EXPECT_TRUE(
        platform::testing::PumpUntil([&] { return SkylarkInstalled(); }, std::chrono::seconds(20)))
        << HelperLog();
    const std::string log = HelperLog();
    EXPECT_NE(log.find("forwarded\n"), std::string::npos) << log;
    EXPECT_NE(log.find("received (forwarded): \"C:\\Program Files"), std::string::npos) << log;
    EXPECT_EQ(Count(log, "start\n"), 1u) << log;
    EXPECT_EQ(helper.Wait(0), -1);
}

// Several installs queued together, two of one version among them and one whose setup is
// missing: each ends with its own status, one helper start serves them all, and a running
// helper gets each command in a file of its own.
class QueueProcess : public InstallProcess, public ::testing::WithParamInterface<bool> {};

TEST_P(QueueProcess, EveryOperationReachesItsOwnFinalStatus) {
    const bool helperRunning = GetParam();
    Process helper;
    if (helperRunning) {
        helper = StartHelper();
    }
    // The failing setup of Skylark Mail is handed over with the good one of the same version
    // still running: its failure must not end that one.
    const std::wstring ops = L"1012|" + setup_ + L" /S\n1021|" + skylark_ +
                             L"\n1021|C:\\Nowhere\\setup.exe\n1012|" + setup_ + L"\n1021|" +
                             skylark_ + L"\n";
    ASSERT_EQ(RunQueue(ops), 0) << install_->Output() << HelperLog();
    EXPECT_EQ(install_->Output(), "op1 3\nop2 3\nop3 4\nop4 3\nop5 3\n") << HelperLog();
    EXPECT_TRUE(Installed());
    EXPECT_TRUE(SkylarkInstalled());
    const std::string log = HelperLog();
    EXPECT_EQ(Count(log, "already running"), 0u) << log;
    if (helperRunning) {
        EXPECT_EQ(Count(log, "start\n"), 1u) << log;
        EXPECT_EQ(helper.Wait(0), -1);
        helper.Kill();
        helper.Wait();
        EXPECT_EQ(Count(log, "received (file"), 5u) << log;
        const std::vector<std::string> files = CommandFiles();
        EXPECT_EQ(files.size(), 5u) << ::testing::PrintToString(files);
        for (const std::string& file : files) {
            EXPECT_EQ(Count(log, "\\" + file + "): "), 1u) << file << log;
        }
    } else {
        EXPECT_NE(log.find("received (command line)"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Helper, QueueProcess, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Running" : "NotRunning");
                         });

TEST_F(InstallProcess, HangingSetupsEndAtTheCheckAndFreeTheirWorkers) {
    // Four hanging setups hold all four workers until their check and the bounded wait for
    // their end; the install queued after they ended still runs (and ends with the helper's
    // status, well before its own check).
    setenv("VELMORA_SOFTOP_RESULT_WAIT_MS", "5000", 1);
    setenv("VELMORA_SOFTOP_SETTLE_MS", "1000", 1);
    setenv("VELMORA_SOFTOP_ROW_TRIES", "3", 1);
    const std::wstring hang = setup_ + L" /hang";
    const long code = RunQueue(
        L"1012|" + hang + L"\n1021|" + hang + L"\n1011|" + hang + L"\n2000|" + hang + L"\n",
        L"1021|" + skylark_ + L"\n");
    ReleaseHangingSetups();
    ASSERT_EQ(code, 0) << install_->Output() << HelperLog();
    EXPECT_EQ(install_->Output(), "op1 4\nop2 4\nop3 4\nop4 4\nop5 3\n") << HelperLog();
    EXPECT_TRUE(SkylarkInstalled());
    EXPECT_FALSE(Installed());
}

TEST_F(InstallProcess, HelperThatDiesFailsItsOperationAtOnce) {
    Process helper = StartHelper();
    // No check comes before the test's end: only the helper's end can fail the operation, once
    // the bounded wait for its hanging setup passed.
    setenv("VELMORA_SOFTOP_RESULT_WAIT_MS", "600000", 1);
    setenv("VELMORA_SOFTOP_SETTLE_MS", "1000", 1);
    install_ = std::make_unique<KelvaneInstall>(machine_, kelvane_test::Package(kQueuePackage));
    setenv("TEST_OPS", platform::WideToUtf8(L"1012|" + setup_ + L" /hang\n").c_str(), 1);
    setenv("TEST_LATER", platform::WideToUtf8(L"1021|" + skylark_ + L"\n").c_str(), 1);
    Process kelvane = install_->Start(L"");
    const bool running = platform::testing::PumpUntil(
        [&] { return HelperLog().find("status 2 softverid 1012") != std::string::npos; },
        std::chrono::seconds(30));
    helper.Kill();
    helper.Wait();
    const long code = kelvane.Wait(60000);
    ReleaseHangingSetups();
    ASSERT_TRUE(running) << HelperLog();
    ASSERT_EQ(code, 0) << install_->Output() << HelperLog();
    EXPECT_EQ(install_->Output(), "op1 4\nop2 3\n") << HelperLog();
    EXPECT_TRUE(SkylarkInstalled());
    EXPECT_EQ(Count(HelperLog(), "start\n"), 2u) << HelperLog();
}

// The direct run: 2, then 3 and the new version loaded without a check being asked.
enum class DirectReason { kNoHelper, kOldWindows, kElevation };
struct DirectCase {
    const char* name;
    DirectReason reason;
    const wchar_t* line;
};

class DirectInstallProcess : public InstallProcess,
                             public ::testing::WithParamInterface<DirectCase> {
  protected:
    // The older Windows is declared before the catalogue is built: it decides where the
    // program keeps its data.
    void SetUp() override {
        if (GetParam().reason == DirectReason::kOldWindows) {
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                                    L"Software\\Microsoft\\Windows NT\\CurrentVersion", 0,
                                    KEY_ALL_ACCESS, &key),
                      ERROR_SUCCESS);
            SetText(key, L"CurrentVersion", L"5.1");
            RegCloseKey(key);
        }
        InstallProcess::SetUp();
    }
};

TEST_P(DirectInstallProcess, InstallsAndLoadsTheNewVersionUnasked) {
    const DirectCase& c = GetParam();
    const std::string helper =
        machine_.DriveC() + "/Program Files/Velmora/Program/KelvaneInstall.exe";
    if (c.reason == DirectReason::kOldWindows) {
        ASSERT_TRUE(fs::exists(helper));
    } else {
        fs::remove(helper);
    }
    if (c.reason == DirectReason::kElevation) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                                  L"Software\\Microsoft\\Windows NT\\CurrentVersion\\"
                                  L"AppCompatFlags\\Layers",
                                  0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        SetText(key, L"C:\\Setup Files\\Ambervale Setup.exe", L"RUNASADMIN");
        RegCloseKey(key);
    }
    ASSERT_TRUE(RunInstall(c.line)) << install_->Output();
    EXPECT_EQ(install_->Output(),
              "queued true\nstatus 2\nstatus 3\nload Ambervale Browser 3.2.4\n"
              "scan true\nlocal 3.2.4\n");
    EXPECT_TRUE(Installed());
    EXPECT_EQ(HelperLog(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, DirectInstallProcess,
    ::testing::Values(DirectCase{"NoHelper", DirectReason::kNoHelper,
                                 L"\"C:\\Setup Files\\Ambervale Setup.exe\" /S"},
                      DirectCase{"OldWindows", DirectReason::kOldWindows,
                                 L"\"C:\\Setup Files\\Ambervale Setup.exe\""},
                      DirectCase{"ElevationQuoted", DirectReason::kElevation,
                                 L"\"C:\\Setup Files\\Ambervale Setup.exe\" /S"},
                      DirectCase{"ElevationUnquoted", DirectReason::kElevation,
                                 L"C:\\Setup Files\\Ambervale Setup.exe /S"}),
    [](const ::testing::TestParamInfo<DirectCase>& info) { return std::string(info.param.name); });

}  // namespace
