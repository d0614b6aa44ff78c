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

#include "platform/utf.h"
#include "platform/win32.h"
#include "tests/support/kelvane_install.h"
#include "support/sample_catalogue.h"
#include "platform/testing/pump.h"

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
// the status that ends the operation, so it is reported at the end.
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
        unsetenv("TEST_ASK_CHECK");
        install_ =
            std::make_unique<KelvaneInstall>(machine_, kelvane_test::Package(kInstallPackage));

        ASSERT_NO_FATAL_FAILURE(kelvane_test::BuildSampleCatalogue(*install_));

        fs::create_directories(machine_.DriveC() + "/Setup Files");
        fs::copy_file(std::string(VELMORA_INSTALLERS_DIR) + "/AmbervaleBrowserSetup-3.2.4.exe",
                      machine_.DriveC() + "/Setup Files/Ambervale Setup.exe");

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
    bool Installed() const {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstall.c_str(), 0, KEY_READ, &key) !=
            ERROR_SUCCESS) {
            return false;
        }
        RegCloseKey(key);
        return fs::exists(machine_.DriveC() + "/Program Files/Ambervale Browser/ambervale.exe");
    }
    // The helper, started by the test; it ends by itself after the idle time.
    Process StartHelper() {
        std::wstring line = L"\"C:\\Program Files\\Velmora\\Program\\KelvaneInstall.exe\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &info)) {
            ADD_FAILURE() << "cannot start the helper, error " << GetLastError();
            return Process();
        }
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
};

TEST_F(InstallProcess, HelperStartedWithTheCommandInstallsAndLuaSeesTheNewVersion) {
    setenv("TEST_ASK_CHECK", "1", 1);
    ASSERT_TRUE(RunInstall(setup_ + L" /S")) << install_->Output() << HelperLog();
    // The service reports the start, and the helper reports it again.
    EXPECT_EQ(
        install_->Output(),
        "queued true\nstatus 2\nstatus 2\nstatus 3\ncheck 0\nload Ambervale Browser 3.2.4 3.2.4\n"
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
    setenv("VELMORA_KELVANEINSTALL_IDLE_MS", "60000", 1);
    Process helper = StartHelper();
    ASSERT_TRUE(platform::testing::PumpUntil(
        [&] { return HelperLog().find("start\n") != std::string::npos; },
        std::chrono::seconds(20)));
    setenv("TEST_ASK_CHECK", "1", 1);
    ASSERT_TRUE(RunInstall(setup_))
        << install_->Output() << HelperLog() << "helper's end " << helper.Wait(0);
    // The service reports the start, and the helper reports it again.
    EXPECT_EQ(
        install_->Output(),
        "queued true\nstatus 2\nstatus 2\nstatus 3\ncheck 0\nload Ambervale Browser 3.2.4 3.2.4\n"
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

TEST_F(InstallProcess, SilentHelperIsFollowedByChecksUntilTheProgramIsThere) {
    // The helper answers nothing and its command installs nothing: every shortened wait ends
    // in a check that finds nothing, until the program appears.
    setenv("VELMORA_KELVANEINSTALL_SILENT", "1", 1);
    setenv("VELMORA_SOFTOP_RESULT_WAIT_MS", "300", 1);
    setenv("VELMORA_SOFTOP_ROW_TRIES", "3", 1);
    setenv("TEST_SETUP_LINE", "C:\\Nowhere\\setup.exe", 1);
    Process kelvane = install_->Start(L"");
    ASSERT_TRUE(install_->WaitForOutput("queued true\n"));
    ASSERT_TRUE(platform::testing::PumpUntil(
        [&] { return HelperLog().find("cannot start") != std::string::npos; },
        std::chrono::seconds(20)))
        << HelperLog();
    EXPECT_EQ(install_->Output(), "queued true\nstatus 2\n");

    // The program installed by hand: the next check reports 3 and the version is loaded.
    std::wstring line = setup_;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &info));
    Process setup(info);
    ASSERT_EQ(setup.Wait(), 0);
    EXPECT_EQ(kelvane.Wait(), 0) << install_->Output();
    EXPECT_EQ(install_->Output(),
              "queued true\nstatus 2\nstatus 3\nload Ambervale Browser 3.2.4 3.2.4\nscan true\n"
              "local 3.2.4\n");
    // The helper ends by itself once idle after the failed start.
    EXPECT_TRUE(platform::testing::PumpUntil(
        [&] { return HelperLog().find("end\n") != std::string::npos; }, std::chrono::seconds(20)))
        << HelperLog();
    unsetenv("VELMORA_KELVANEINSTALL_SILENT");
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
              "queued true\nstatus 2\nstatus 3\nload Ambervale Browser 3.2.4 3.2.4\n"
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
