// Kelvane.exe installs and uninstalls through the installer helper (or runs the setups itself)
// with setup programs of the test's own: slow, failing, restart-asking, self-deleting, leaving
// the work to a child, with the helper killed, cancels at each state and retries. Whatever
// happens, each operation's final status agrees with what the machine holds once the setups
// started for it have ended, and a late reply never ends another operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "tests/support/kelvane_install.h"

namespace {

namespace fs = std::filesystem;
using kelvane_test::KelvaneInstall;
using kelvane_test::Process;

// TEST_STEPS holds one rule a line: "<event>\t<action>". The event is "start" (the first
// detection pass completed) or "<label>:<status>[#<n>]" (the n-th call of that status, the
// first when no n is given); each rule runs once. Actions: "add\t<label>\t<type>\t<version id>
// \t<name>\t<program file, host path>\t<setup line>", "cancel\t<version id>" and "busy\t<ms>"
// (the user-interface thread kept busy that long). The software id passed is the version id
// over ten (0 with TEST_NO_SOFTWARE_ID set: the program's comes from the catalogue). Every call is
// written out; a final status also tells whether the program file is there at that moment.
// Each "SoftwareInstalledLoad" call after the start writes "load". The program ends after
// TEST_FINALS final statuses and at least TEST_LOADS of those calls.
const char kDriver[] = R"(
local mgr = ZUGetObject('Velmora.Software.Local.Mgr')
local soft = ZUGetObject('Velmora.ZuSoftwareMgr')
local rules = {}
for line in (os.getenv('TEST_STEPS') or ''):gmatch('[^\n]+') do
  local event, action = line:match('^([^\t]+)\t(.*)$')
  rules[#rules + 1] = {event = event, action = action}
end
local wanted, finals, seen = tonumber(os.getenv('TEST_FINALS')), 0, {}
local loads, wantedLoads = 0, tonumber(os.getenv('TEST_LOADS') or '0') or 0
local function finished()
  if finals == wanted and loads >= wantedLoads then ZUQuit(0) end
end
local function present(path)
  local f = io.open(path, 'rb')
  if f then f:close() return true end
  return false
end
local fire
local function add(label, kind, id, name, file, setup)
  local program = os.getenv('TEST_NO_SOFTWARE_ID') and 0 or math.floor(tonumber(id) / 10)
  mgr:AddSoftOperationWork(tonumber(kind), tonumber(id), program, name,
    setup, function(status)
      if status == 3 or status == 4 then
        finals = finals + 1
        out(label .. ' ' .. status .. ' ' .. (present(file) and 'present' or 'absent'))
      else
        out(label .. ' ' .. status)
      end
      local key = label .. ':' .. status
      seen[key] = (seen[key] or 0) + 1
      fire(key, seen[key])
      finished()
      return 0
    end)
end
fire = function(event, count)
  for _, rule in ipairs(rules) do
    local name, n = rule.event:match('^([^#]+)#?(%d*)$')
    if not rule.done and name == event and (tonumber(n) or 1) == count then
      rule.done = true
      local verb, rest = rule.action:match('^(%a+)\t?(.*)$')
      if verb == 'add' then
        add(rest:match('^([^\t]*)\t([^\t]*)\t([^\t]*)\t([^\t]*)\t([^\t]*)\t(.*)$'))
      elseif verb == 'cancel' then
        mgr:DeleteSoftOperationWork(tonumber(rest))
      elseif verb == 'busy' then
        local begin = os.clock()
        while os.clock() - begin < tonumber(rest) / 1000 do end
      end
    end
  end
end
local started = false
soft:AttachSoftwareInstalledCallBack('SoftwareInstalledLoad', function()
    if not started then return end
    loads = loads + 1
    out('load')
    finished()
  end,
  'SoftwareInstalledLoadComplete', function()
    if started then return end
    started = true
    fire('start', 1)
  end)
soft:LoadSoftwareExp()
)";

enum class Helper { kStartedByProgram, kRunning, kNone };

// One catalogue version that a setup of the test installs.
struct Version {
    const char* id;
    const char* setup;  // file in VELMORA_TEST_SETUPS_DIR
    const char* name;   // uninstall key name
    const char* file;   // program file below C:\Program Files
};
const Version kVersions[] = {
    {"1012", "AmbervaleBrowserSetup.exe", "Ambervale Browser", "Ambervale Browser/ambervale.exe"},
    {"1021", "SkylarkMailSetup.exe", "Skylark Mail", "Skylark Mail/skylark.exe"},
    {"1031", "FerrygateFTPSetup.exe", "Ferrygate FTP", "Ferrygate FTP/ferrygate.exe"},
    {"1041", "RookwoodChatSetup.exe", "Rookwood Chat", "Rookwood Chat/rookchat.exe"},
    // The older version of Ambervale Browser: the same program, its files and its entry.
    {"1011", "AmbervaleBrowser310Setup.exe", "Ambervale Browser",
     "Ambervale Browser/ambervale.exe"},
};

// What the test does while the program runs: once `until` holds ("gate:<name>" the setup
// waits at that gate, "ended:<name>" the process that waited at that gate has ended,
// "log:<text>" in the helper's log, "log-next:<text>" in what the helper logged after the step
// before held, "out:<text>" in the program's output, "present:<version id>" its program file
// is there), it does `then` ("release:<name>" opens a gate, "kill-helper", "restart": the
// program is killed and started again with the rules `afterRestart`, "unreadable-hive": the
// machine's registry file grows past what the registry reads). Every condition is
// something the program, the helper or a setup did: none is a time. The program's
// long-running report ("out:<label> 6") comes from its own waits on the setups only, once the
// row's VELMORA_SOFTOP_LONG_RUNNING_MS passed since the operation began: a row gates on it where
// the program has to have looked at the machine, or to follow the setups itself, before a gate
// opens. Where the program then holds an effect for processes below a setup that ended, the
// row's hold outlasts any gate kept closed.
struct Step {
    std::string until;
    std::string then;
};

struct Case {
    const char* name;
    Helper helper;
    bool resultWaitShort;            // the hand-over's wait for a final status ends at once
    bool installedBefore;            // Ambervale Browser is installed before the program starts
    std::vector<std::string> rules;  // with "<Ambervale>" ... for the versions' fields
    std::vector<Step> steps;
    std::set<std::string> finals;  // "<label> <status> <present|absent>"
    // Settings of the operations for this case ("VELMORA_SOFTOP_HOLD_MS", ...).
    std::vector<std::pair<std::string, std::string>> settings = {};
    std::vector<std::string> afterRestart = {};  // the rules of the program's second run
    // The setup of Ambervale Browser 3.2.4 is marked to run as administrator (the
    // compatibility layer value).
    bool runAsAdmin = false;
    // Lines of the program's output that come in this order.
    std::vector<std::string> order = {};
    // How many "SoftwareInstalledLoad" calls come after the start (-1: not counted).
    int loads = -1;
};

class InstallTable : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        const std::string suppressions = machine_.Folder() + "/lsan.supp";
        std::ofstream(suppressions) << "leak:libcrypto.so\n";
        setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
        setenv("VELMORA_SOFTOP_ROW_INTERVAL_MS", "20", 1);
        setenv("VELMORA_SOFTOP_SLICE_MS", "200", 1);
        // Longer than a setup that takes its work back is held at its gate.
        setenv("VELMORA_SOFTOP_HOLD_MS", "5000", 1);
        setenv("VELMORA_KELVANEINSTALL_IDLE_MS", "500", 1);
        unsetenv("VELMORA_KELVANEINSTALL_SILENT");
        setenv("VELMORA_SOFTOP_RESULT_WAIT_MS", GetParam().resultWaitShort ? "1" : "600000", 1);
        unsetenv("VELMORA_SOFTOP_LONG_RUNNING_MS");
        unsetenv("VELMORA_SOFTOP_SETTLE_MS");
        unsetenv("TEST_NO_SOFTWARE_ID");
        for (const auto& [name, value] : GetParam().settings) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        install_ = std::make_unique<KelvaneInstall>(machine_, kelvane_test::Package(kDriver));

        // The sample catalogue, built by the program's database-build mode.
        const std::string zip = machine_.DriveC() + "/catalogue.zip";
        const std::string build = std::string(VELMORA_SOURCE_DIR) + "/samples/catalogue/build";
        ASSERT_EQ(std::system(("cd '" + build + "' && zip -q -j '" + zip + "' *.txt").c_str()), 0);
        ASSERT_EQ(install_->Run(L"-starttype:InitDB -filepath:C:\\catalogue.zip -dbversion:1"), 0);

        fs::create_directories(machine_.DriveC() + "/Setups");
        fs::create_directories(machine_.DriveC() + "/Gates");
        for (const Version& version : kVersions) {
            fs::copy_file(std::string(VELMORA_TEST_SETUPS_DIR) + "/" + version.setup,
                          machine_.DriveC() + "/Setups/" + version.setup);
        }
        wchar_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH, temp);
        ASSERT_TRUE(platform::ToHostPath(temp, tempFolder_));
        fs::create_directories(tempFolder_);
        if (GetParam().helper == Helper::kNone) {
            fs::remove(machine_.DriveC() + "/Program Files/Velmora/Program/KelvaneInstall.exe");
        }
    }

    // The rule text with "<1012.setup>", "<1012.key>", "<1012.file>" filled in.
    std::string Fill(std::string text) const {
        for (const Version& version : kVersions) {
            const std::string id = version.id;
            const std::pair<std::string, std::string> fields[] = {
                {"<" + id + ".setup>", std::string("\"C:\\Setups\\") + version.setup + "\""},
                {"<" + id + ".key>",
                 std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") +
                     version.name},
                {"<" + id + ".file>", machine_.DriveC() + "/Program Files/" + version.file}};
            for (const auto& [field, value] : fields) {
                for (std::size_t at; (at = text.find(field)) != std::string::npos;) {
                    text.replace(at, field.size(), value);
                }
            }
        }
        return text;
    }

    std::string HelperLog() const {
        std::ifstream file(tempFolder_ + "/KelvaneInstall.log", std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Whether the process that waited at `gate` has ended (false while it has not told its id).
    bool GateProcessEnded(const std::string& gate) const {
        std::ifstream file(machine_.DriveC() + "/Gates/" + gate + ".running");
        std::string id;
        if (!std::getline(file, id) || file.eof() || id.empty()) {
            return false;
        }
        const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, std::stoul(id));
        if (process == nullptr) {
            return true;
        }
        const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
        CloseHandle(process);
        return ended;
    }

    // `logBefore`: the size of the helper's log when the step before held.
    bool Holds(const std::string& condition, std::size_t logBefore) const {
        const std::size_t colon = condition.find(':');
        const std::string kind = condition.substr(0, colon);
        const std::string what = condition.substr(colon + 1);
        if (kind == "gate") {
            return fs::exists(machine_.DriveC() + "/Gates/" + what + ".running");
        }
        if (kind == "ended") {
            return GateProcessEnded(what);
        }
        if (kind == "log-next") {
            const std::string log = HelperLog();
            return log.size() > logBefore && log.find(what, logBefore) != std::string::npos;
        }
        if (kind == "present") {
            return fs::exists(Fill("<" + what + ".file>"));
        }
        return (kind == "log" ? HelperLog() : install_->Output()).find(what) != std::string::npos;
    }

    // The helper, started by the test and running until the test ends it.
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

    void Open(const std::string& gate) const {
        std::ofstream(machine_.DriveC() + "/Gates/" + gate);
    }

    platform::testing::ScopedMachine machine_;
    std::unique_ptr<KelvaneInstall> install_;
    std::string tempFolder_;
};

TEST_P(InstallTable, FinalStatusAgreesWithTheMachine) {
    const Case& c = GetParam();
    if (c.installedBefore) {
        std::wstring line = L"\"C:\\Setups\\AmbervaleBrowserSetup.exe\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &info));
        ASSERT_EQ(Process(info).Wait(), 0);
    }
    if (c.runAsAdmin) {
        HKEY layers = nullptr;
        ASSERT_EQ(RegCreateKeyExW(
                      HKEY_CURRENT_USER,
                      L"Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers", 0,
                      nullptr, 0, KEY_ALL_ACCESS, nullptr, &layers, nullptr),
                  ERROR_SUCCESS);
        const std::wstring value = L"~ RUNASADMIN";
        RegSetValueExW(layers, L"C:\\Setups\\AmbervaleBrowserSetup.exe", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(layers);
    }
    Process helper;
    if (c.helper == Helper::kRunning) {
        helper = StartHelper();
    }
    const auto start = [&](const std::vector<std::string>& steps, std::size_t finals) {
        std::string rules;
        for (const std::string& rule : steps) {
            rules += Fill(rule) + "\n";
        }
        setenv("TEST_STEPS", rules.c_str(), 1);
        setenv("TEST_FINALS", std::to_string(finals).c_str(), 1);
        setenv("TEST_LOADS", std::to_string(std::max(c.loads, 0)).c_str(), 1);
        return install_->Start(L"");
    };
    // A program that is killed and started again ends after the second run's finals.
    Process kelvane = start(c.rules, c.afterRestart.empty() ? c.finals.size() : 1000);
    for (const Step& step : c.steps) {
        // A step whose condition never comes is reported; the gates still open, so that the
        // program and its setups end.
        const std::size_t logBefore = HelperLog().size();
        EXPECT_TRUE(platform::testing::PumpUntil([&] { return Holds(step.until, logBefore); },
                                                 std::chrono::seconds(30)))
            << step.until << "\n"
            << install_->Output() << HelperLog();
        if (step.then == "kill-helper") {
            helper.Kill();
            helper.Wait();
        } else if (step.then == "restart") {
            kelvane.Kill();
            kelvane.Wait();
            kelvane = start(c.afterRestart, c.finals.size());
        } else if (step.then == "unreadable-hive") {
            std::ofstream(machine_.Folder() + "/system.reg", std::ios::app)
                << ";" << std::string(std::size_t{33} << 20, 'x') << "\n";
        } else if (step.then.rfind("release:", 0) == 0) {
            Open(step.then.substr(8));
        }
    }
    const long code = kelvane.Wait(60000);
    for (const char* gate : {"a", "b", "c", "d", "e", "u", "r", "p", "z"}) {
        Open(gate);  // setups left waiting end
    }
    helper.Kill();
    ASSERT_EQ(code, 0) << install_->Output() << HelperLog();

    std::set<std::string> finals;
    std::istringstream lines(install_->Output());
    for (std::string line; std::getline(lines, line);) {
        if (std::count(line.begin(), line.end(), ' ') == 2) {
            finals.insert(line);
        }
    }
    EXPECT_EQ(finals, c.finals) << install_->Output() << HelperLog();
    const std::string output = install_->Output();
    std::size_t at = 0;
    for (const std::string& line : c.order) {
        at = output.find(line + "\n", at);
        EXPECT_NE(at, std::string::npos) << line << " out of order\n" << output << HelperLog();
    }
    if (c.loads >= 0) {
        std::size_t loads = 0;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            loads += line == "load" ? 1 : 0;
        }
        EXPECT_EQ(loads, static_cast<std::size_t>(c.loads)) << output;
    }
}

std::string Add(const std::string& label, int type, const std::string& id,
                const std::string& switches) {
    return "add\t" + label + "\t" + std::to_string(type) + "\t" + id + "\t" +
           (type == 1 ? "<" + id + ".key>" : "Program " + id) + "\t<" + id + ".file>\t<" + id +
           ".setup> " + switches;
}

INSTANTIATE_TEST_SUITE_P(
    Roads, InstallTable,
    ::testing::Values(
        // Exit codes 3010 and 1641: installed, a restart pending.
        Case{"RestartPendingThroughHelper",
             Helper::kStartedByProgram,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/code:3010")},
             {},
             {"A 3 present"}},
        Case{"RestartStartedRunDirectly",
             Helper::kNone,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/code:1641")},
             {},
             {"A 3 present"}},
        Case{"FailingSetup",
             Helper::kRunning,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/fail"),
              "start\t" + Add("B", 0, "1021", "/fail /selfdelete")},
             {},
             {"A 4 absent", "B 4 absent"}},
        Case{"SelfDeletingSetup",
             Helper::kStartedByProgram,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/selfdelete")},
             {},
             {"A 3 present"}},
        // A setup slower than the result wait installs; the retry of the same version, queued
        // meanwhile, fails: neither takes the other's reply.
        Case{"SlowSetupThenRetry",
             Helper::kRunning,
             true,
             false,
             {"start\t" + Add("A", 0, "1012", "/gate:a"),
              "A:2\t" + Add("B", 0, "1012", "/gate:b /fail")},
             {{"gate:a", "release:a"}, {"gate:b", "release:b"}},
             {"A 3 present", "B 4 present"}},
        // Cancelled during the hand-over, then queued again: the cancelled setup's late reply
        // does not end the retry.
        Case{
            "CancelThenRetry",
            Helper::kRunning,
            false,
            false,
            {"start\t" + Add("A", 0, "1012", "/gate:a"), "A:2\tcancel\t1012",
             "A:3\t" + Add("B", 0, "1012", "/gate:b /fail")},
            {{"gate:a", ""}, {"gate:b", "release:a"}, {"log:status 3 softverid 1012", "release:b"}},
            {"A 3 absent", "B 4 present"}},
        // Cancelled after the result wait, while the setup runs on.
        Case{
            "CancelAfterTheResultWaitThenRetry",
            Helper::kStartedByProgram,
            true,
            false,
            {"start\t" + Add("A", 0, "1012", "/gate:a"), "A:2#2\tcancel\t1012",
             "A:3\t" + Add("B", 0, "1012", "/gate:b /fail")},
            {{"gate:a", ""}, {"gate:b", "release:a"}, {"log:status 3 softverid 1012", "release:b"}},
            {"A 3 absent", "B 4 present"}},
        // Cancelled while waiting for a worker: ends without a call.
        Case{
            "CancelWhileWaiting",
            Helper::kRunning,
            false,
            false,
            {"start\t" + Add("A", 0, "1012", "/gate:a"), "start\t" + Add("B", 0, "1021", "/gate:b"),
             "start\t" + Add("C", 0, "1031", "/gate:c"), "start\t" + Add("D", 0, "1041", "/gate:d"),
             "start\t" + Add("E", 0, "1011", "/gate:e"), "E:1\tcancel\t1011"},
            {{"gate:a", "release:a"},
             {"gate:b", "release:b"},
             {"gate:c", "release:c"},
             {"gate:d", "release:d"}},
            {"A 3 present", "B 3 present", "C 3 present", "D 3 present"}},
        // The helper killed while its four setups run: they go on and install.
        Case{
            "HelperKilledWhileItsSetupsRun",
            Helper::kRunning,
            false,
            false,
            {"start\t" + Add("A", 0, "1012", "/gate:a"), "start\t" + Add("B", 0, "1021", "/gate:b"),
             "start\t" + Add("C", 0, "1031", "/gate:c"),
             "start\t" + Add("D", 0, "1041", "/gate:d")},
            {{"gate:a", ""},
             {"gate:b", ""},
             {"gate:c", ""},
             {"gate:d", "kill-helper"},
             {"gate:d", "release:a"},
             {"gate:d", "release:b"},
             {"gate:d", "release:c"},
             {"gate:d", "release:d"}},
            {"A 3 present", "B 3 present", "C 3 present", "D 3 present"}},
        // The work left to a child that goes on after the setup ended.
        Case{"UninstallDoneByAChild",
             Helper::kStartedByProgram,
             false,
             true,
             {"start\t" + Add("U", 1, "1012", "/uninstall /child /gate:u")},
             {{"gate:u", ""}, {"log:exit code 0", "release:u"}},
             {"U 3 absent"}},
        Case{"InstallDoneByAChild",
             Helper::kRunning,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/child /gate:c")},
             {{"gate:c", ""}, {"log:exit code 0", "release:c"}},
             {"A 3 present"}},
        // Two levels down: the setup and its child end before the work is done.
        Case{"InstallDoneByAGrandchild",
             Helper::kRunning,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/child /child /gate:c")},
             {{"gate:c", ""}, {"log:waiting for 1 child", "release:c"}},
             {"A 3 present"}},
        Case{"UninstallDoneByAGrandchild",
             Helper::kStartedByProgram,
             false,
             true,
             {"start\t" + Add("U", 1, "1012", "/uninstall /child /child /gate:u")},
             {{"gate:u", ""}, {"log:waiting for 1 child", "release:u"}},
             {"U 3 absent"}},
        // The helper killed while it follows the child of a setup that ended: the program
        // follows the child itself (its long-running report, due at once, comes from there:
        // the wait for the helper's reply makes none).
        Case{"HelperKilledWhileAChildInstalls",
             Helper::kRunning,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/child /gate:c")},
             {{"gate:c", ""}, {"log:waiting for 1 child", "kill-helper"}, {"out:A 6", "release:c"}},
             {"A 3 present"},
             {{"VELMORA_SOFTOP_LONG_RUNNING_MS", "1"}}},
        Case{"InstallDoneByAChildRunDirectly",
             Helper::kNone,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/child /gate:c")},
             {{"gate:c", "release:c"}},
             {"A 3 present"}},
        // A repair run directly whose child takes the installed program away: the program that
        // stood there before proves nothing while the child runs.
        Case{"RepairBrokenByAChildRunDirectly",
             Helper::kNone,
             false,
             true,
             {"start\t" + Add("A", 0, "1012", "/child /break /gate:c")},
             {{"gate:c", "release:c"}},
             {"A 4 absent"}},
        // Run directly, the work two levels down: the setup and its child end first.
        Case{"InstallDoneByAGrandchildRunDirectly",
             Helper::kNone,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/child /child /gate:c")},
             {{"gate:c", ""}, {"out:A 6", "release:c"}},
             {"A 3 present"},
             {{"VELMORA_SOFTOP_LONG_RUNNING_MS", "2000"}}},
        // The setup shows the program installed, then rolls it back: what it showed while it
        // ran counts for nothing.
        Case{"InstallRolledBackRunDirectly",
             Helper::kNone,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/rollback:r")},
             {{"gate:r", ""}, {"out:A 6", "release:r"}},
             {"A 4 absent"},
             {{"VELMORA_SOFTOP_LONG_RUNNING_MS", "2000"}}},
        Case{"InstallRolledBackAfterTheResultWait",
             Helper::kRunning,
             true,
             false,
             {"start\t" + Add("A", 0, "1012", "/rollback:r")},
             {{"gate:r", ""}, {"out:A 6", "release:r"}},
             {"A 4 absent"},
             {{"VELMORA_SOFTOP_LONG_RUNNING_MS", "2000"}}},
        // The uninstaller's child removes the entry, then puts it back.
        Case{"UninstallTakenBackByAChildRunDirectly",
             Helper::kNone,
             false,
             true,
             {"start\t" + Add("U", 1, "1012", "/uninstall /child /restore:u")},
             {{"gate:u", ""}, {"out:U 6", "release:u"}},
             {"U 4 present"},
             {{"VELMORA_SOFTOP_HOLD_MS", "60000"}, {"VELMORA_SOFTOP_LONG_RUNNING_MS", "2000"}}},
        Case{"UninstallTakenBackByAChildThroughHelper",
             Helper::kStartedByProgram,
             false,
             true,
             {"start\t" + Add("U", 1, "1012", "/uninstall /child /restore:u")},
             {{"gate:u", ""}, {"log:exit code 0", "release:u"}},
             {"U 4 present"}},
        // The setup installs and starts the program, which runs on: done once the hold passed.
        Case{"InstallThatStartsTheProgramRunDirectly",
             Helper::kNone,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/launch:p")},
             {},
             {"A 3 present"}},
        Case{"InstallThatStartsTheProgramAfterTheResultWait",
             Helper::kRunning,
             true,
             false,
             {"start\t" + Add("A", 0, "1012", "/launch:p")},
             {},
             {"A 3 present"}},
        // A failing exit code is the setup's word; the machine decides once its children
        // ended: one that fails and leaves the work to a child, one that does the work and
        // then fails, an uninstaller that fails while its child removes.
        Case{"FailsThenAChildInstallsRunDirectly",
             Helper::kNone,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/child /exit:1 /gate:c")},
             {{"gate:c", ""}, {"out:A 6", "release:c"}},
             {"A 3 present"},
             {{"VELMORA_SOFTOP_LONG_RUNNING_MS", "2000"}}},
        Case{"FailsThenAChildInstallsThroughHelper",
             Helper::kRunning,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/child /exit:1 /gate:c")},
             {{"gate:c", ""}, {"log:exit code 1", "release:c"}},
             {"A 3 present"}},
        Case{"InstallsThenFailsRunDirectly",
             Helper::kNone,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/code:1")},
             {},
             {"A 3 present"}},
        Case{"InstallsThenFailsThroughHelper",
             Helper::kStartedByProgram,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/code:1")},
             {},
             {"A 3 present"}},
        Case{"UninstallerFailsThenAChildRemovesRunDirectly",
             Helper::kNone,
             false,
             true,
             {"start\t" + Add("U", 1, "1012", "/uninstall /child /exit:1 /gate:u")},
             {{"gate:u", ""}, {"out:U 6", "release:u"}},
             {"U 3 absent"},
             {{"VELMORA_SOFTOP_LONG_RUNNING_MS", "2000"}}},
        Case{"UninstallerFailsThenAChildRemovesThroughHelper",
             Helper::kStartedByProgram,
             false,
             true,
             {"start\t" + Add("U", 1, "1012", "/uninstall /child /exit:1 /gate:u")},
             {{"gate:u", ""}, {"log:exit code 1", "release:u"}},
             {"U 3 absent"}},
        // An uninstall that fails while the registry cannot be read: the entry's absence from
        // what was read proves nothing.
        Case{"UninstallFailsWithTheRegistryUnreadableRunDirectly",
             Helper::kNone,
             false,
             true,
             {"start\t" + Add("U", 1, "1012", "/fail /gate:u")},
             {{"gate:u", "unreadable-hive"}, {"gate:u", "release:u"}},
             {"U 4 present"}},
        Case{"UninstallFailsWithTheRegistryUnreadableThroughHelper",
             Helper::kStartedByProgram,
             false,
             true,
             {"start\t" + Add("U", 1, "1012", "/fail /gate:u")},
             {{"gate:u", "unreadable-hive"}, {"gate:u", "release:u"}},
             {"U 4 present"}},
        // The work two levels below a child that stays, through a middle process that ends
        // between two looks: it installs, or installs and rolls back.
        Case{"InstallThroughAShortLivedMiddleRunDirectly",
             Helper::kNone,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/child /middle /gate:c")},
             {{"gate:c", ""}, {"out:A 6", "release:c"}},
             {"A 3 present"},
             {{"VELMORA_SOFTOP_LONG_RUNNING_MS", "3000"}}},
        Case{"InstallThroughAShortLivedMiddleThroughHelper",
             Helper::kRunning,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/child /middle /gate:c")},
             {{"gate:c", ""}, {"log-next:waiting for 1 child", "release:c"}},
             {"A 3 present"}},
        Case{"RollbackThroughAShortLivedMiddleRunDirectly",
             Helper::kNone,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/child /middle /rollback:r")},
             {{"gate:r", ""}, {"out:A 6", "release:r"}},
             {"A 4 absent"},
             {{"VELMORA_SOFTOP_HOLD_MS", "60000"}, {"VELMORA_SOFTOP_LONG_RUNNING_MS", "3000"}}},
        Case{"RollbackThroughAShortLivedMiddleThroughHelper",
             Helper::kRunning,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/child /middle /rollback:r")},
             {{"gate:r", ""}, {"log-next:waiting for 1 child", "release:r"}},
             {"A 4 absent"}},
        // The work below a middle that the setup starts with the host's own calls (not through
        // this platform) and that ends at once: it installs while the setup fails, or installs
        // and rolls back while the setup succeeds.
        Case{"InstallBehindAHostStartedMiddleRunDirectly",
             Helper::kNone,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/hostmiddle /exit:1 /gate:c")},
             {{"gate:c", ""}, {"out:A 6", "release:c"}},
             {"A 3 present"},
             {{"VELMORA_SOFTOP_LONG_RUNNING_MS", "2000"}}},
        Case{"InstallBehindAHostStartedMiddleThroughHelper",
             Helper::kRunning,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/hostmiddle /exit:1 /gate:c")},
             {{"gate:c", ""}, {"log:exit code 1", "release:c"}},
             {"A 3 present"}},
        Case{"RollbackBehindAHostStartedMiddleRunDirectly",
             Helper::kNone,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/hostmiddle /after:r /rollback:r")},
             {{"gate:r", ""}, {"out:A 6", "release:r"}},
             {"A 4 absent"},
             {{"VELMORA_SOFTOP_HOLD_MS", "60000"}, {"VELMORA_SOFTOP_LONG_RUNNING_MS", "2000"}}},
        Case{"RollbackBehindAHostStartedMiddleThroughHelper",
             Helper::kRunning,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/hostmiddle /after:r /rollback:r")},
             {{"gate:r", ""}, {"log:exit code 0", "release:r"}},
             {"A 4 absent"}},
        // Cancelled; the cancelled setup ends (installing nothing); then a retry that fails
        // while its child installs: nothing of the cancelled operation runs any more.
        Case{"CancelledSetupEndedThenRetryRunDirectly",
             Helper::kNone,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/gate:a /fail"), "A:2\tcancel\t1012",
              "A:3\t" + Add("C", 0, "1021", "/gate:z"),
              "C:3\t" + Add("B", 0, "1012", "/child /exit:1 /gate:b")},
             {{"gate:a", ""},
              {"gate:z", "release:a"},
              {"ended:a", "release:z"},
              {"gate:b", "release:b"}},
             {"A 3 absent", "C 3 present", "B 3 present"}},
        Case{"CancelledSetupEndedThenRetryThroughHelper",
             Helper::kRunning,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/gate:a /fail"), "A:2\tcancel\t1012",
              "A:3\t" + Add("C", 0, "1021", "/gate:z"),
              "C:3\t" + Add("B", 0, "1012", "/child /exit:1 /gate:b")},
             {{"gate:a", ""},
              {"gate:z", "release:a"},
              {"ended:a", "release:z"},
              {"gate:b", "release:b"}},
             {"A 3 absent", "C 3 present", "B 3 present"}},
        // The same while another version's hand-over runs through the helper throughout: its
        // setup is none of the cancelled operation's.
        Case{"CancelledSetupEndedThenRetryWhileAnotherHandOverRuns",
             Helper::kRunning,
             false,
             false,
             {"start\t" + Add("D", 0, "1041", "/gate:d"),
              "D:2\t" + Add("A", 0, "1012", "/gate:a /fail"), "A:2\tcancel\t1012",
              "A:3\t" + Add("C", 0, "1021", "/gate:z"),
              "C:3\t" + Add("B", 0, "1012", "/child /exit:1 /gate:b")},
             {{"gate:d", ""},
              {"gate:a", ""},
              {"gate:z", "release:a"},
              {"ended:a", "release:z"},
              {"gate:b", "release:b"},
              {"out:B 3", "release:d"}},
             {"D 3 present", "A 3 absent", "C 3 present", "B 3 present"}},
        // A repair that fails and changes nothing while the user-interface thread is busy as
        // it starts (the version's detection rows come late): the state before is known before
        // the setup starts, and the failure stands.
        Case{"RepairFailsWhileTheInterfaceIsBusyRunDirectly",
             Helper::kNone,
             false,
             true,
             {"start\t" + Add("A", 0, "1012", "/fail"), "start\tbusy\t1200"},
             {},
             {"A 4 present"}},
        Case{"RepairFailsWhileTheInterfaceIsBusyThroughHelper",
             Helper::kStartedByProgram,
             false,
             true,
             {"start\t" + Add("A", 0, "1012", "/fail"), "start\tbusy\t1200"},
             {},
             {"A 4 present"}},
        // The setup puts the program in place and runs on past the hold, then rolls back: the
        // setup itself is waited for to its end. The long-running report, later than the
        // slowest look at the machine plus the hold, shows the hold passed while it ran.
        Case{"SetupRunningPastTheHoldRollsBackRunDirectly",
             Helper::kNone,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/rollback:r")},
             {{"gate:r", ""}, {"out:A 6", "release:r"}},
             {"A 4 absent"},
             {{"VELMORA_SOFTOP_HOLD_MS", "300"}, {"VELMORA_SOFTOP_LONG_RUNNING_MS", "4000"}}},
        Case{"SetupRunningPastTheHoldRollsBackThroughHelper",
             Helper::kRunning,
             true,
             false,
             {"start\t" + Add("A", 0, "1012", "/rollback:r")},
             {{"gate:r", ""}, {"out:A 6", "release:r"}},
             {"A 4 absent"},
             {{"VELMORA_SOFTOP_HOLD_MS", "300"}, {"VELMORA_SOFTOP_LONG_RUNNING_MS", "4000"}}},
        // The setups of an operation answered by the settle bound run on and install; a retry
        // that fails meanwhile is answered failed: the machine's state may be theirs.
        Case{"SettleBoundPassedThenRetryRunDirectly",
             Helper::kNone,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/child /gate:a"),
              "A:4\t" + Add("B", 0, "1012", "/gate:b /fail")},
             {{"gate:b", "release:a"}, {"present:1012", "release:b"}},
             {"A 4 absent", "B 4 present"},
             {{"VELMORA_SOFTOP_SETTLE_MS", "3000"}}},
        Case{"SettleBoundPassedThenRetryThroughHelper",
             Helper::kRunning,
             true,
             false,
             {"start\t" + Add("A", 0, "1012", "/child /gate:a"),
              "A:4\t" + Add("B", 0, "1012", "/gate:b /fail")},
             {{"gate:b", "release:a"}, {"present:1012", "release:b"}},
             {"A 4 absent", "B 4 present"},
             {{"VELMORA_SOFTOP_SETTLE_MS", "3000"}}},
        // The program killed while its setup runs; started again, it retries the version and
        // that setup fails while the first installs.
        Case{"ProgramRestartedThenRetryRunDirectly",
             Helper::kNone,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/gate:a")},
             {{"gate:a", "restart"}, {"gate:b", "release:a"}, {"present:1012", "release:b"}},
             {"B 4 present"},
             {},
             {"start\t" + Add("B", 0, "1012", "/gate:b /fail")}},
        Case{"ProgramRestartedThenRetryThroughHelper",
             Helper::kRunning,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/gate:a")},
             {{"gate:a", "restart"}, {"gate:b", "release:a"}, {"present:1012", "release:b"}},
             {"B 4 present"},
             {},
             {"start\t" + Add("B", 0, "1012", "/gate:b /fail")}},
        // A display name holding the patch switch is still an install.
        Case{"DisplayNameHoldingThePatchSwitch",
             Helper::kStartedByProgram,
             false,
             false,
             {"start\tadd\tA\t0\t1012\tProgram -operatetype:installbugfix -hwnd:1\t<1012.file>\t"
              "<1012.setup> "},
             {},
             {"A 3 present"}},

        // A setup's work, wherever it runs, ends before its answer. The setup starts the real
        // installer and ends at once; the installer puts the program in place, works on past
        // the hold, then rolls back: it started before the effect appeared, so it is waited for
        // as the setup is. (B, queued at A's long-running report, is the clock: its own report
        // comes later still.) The mirror: an uninstaller's child removes, then puts it back.
        Case{"BootstrappedInstallerRollsBackPastTheHoldRunDirectly",
             Helper::kNone,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/child /gate:c /rollback:r"),
              "A:6\t" + Add("B", 0, "1021", "/gate:b")},
             {{"gate:c", ""},
              {"out:A 6", "release:c"},
              {"out:B 6", "release:r"},
              {"gate:b", "release:b"}},
             {"A 4 absent", "B 3 present"},
             {{"VELMORA_SOFTOP_HOLD_MS", "1"}, {"VELMORA_SOFTOP_LONG_RUNNING_MS", "2000"}}},
        Case{"BootstrappedInstallerRollsBackPastTheHoldAfterTheResultWait",
             Helper::kRunning,
             true,
             false,
             {"start\t" + Add("A", 0, "1012", "/child /gate:c /rollback:r"),
              "A:6\t" + Add("B", 0, "1021", "/gate:b")},
             {{"gate:c", ""},
              {"out:A 6", "release:c"},
              {"out:B 6", "release:r"},
              {"gate:b", "release:b"}},
             {"A 4 absent", "B 3 present"},
             {{"VELMORA_SOFTOP_HOLD_MS", "1"}, {"VELMORA_SOFTOP_LONG_RUNNING_MS", "2000"}}},
        Case{"BootstrappedUninstallerPutsItBackPastTheHoldRunDirectly",
             Helper::kNone,
             false,
             true,
             {"start\t" + Add("U", 1, "1012", "/uninstall /child /gate:u /restore:r"),
              "U:6\t" + Add("B", 0, "1021", "/gate:b")},
             {{"gate:u", ""},
              {"out:U 6", "release:u"},
              {"out:B 6", "release:r"},
              {"gate:b", "release:b"}},
             {"U 4 present", "B 3 present"},
             {{"VELMORA_SOFTOP_HOLD_MS", "1"}, {"VELMORA_SOFTOP_LONG_RUNNING_MS", "2000"}}},
        Case{"BootstrappedUninstallerPutsItBackPastTheHoldAfterTheResultWait",
             Helper::kStartedByProgram,
             true,
             true,
             {"start\t" + Add("U", 1, "1012", "/uninstall /child /gate:u /restore:r"),
              "U:6\t" + Add("B", 0, "1021", "/gate:b")},
             {{"gate:u", ""},
              {"out:U 6", "release:u"},
              {"out:B 6", "release:r"},
              {"gate:b", "release:b"}},
             {"U 4 present", "B 3 present"},
             {{"VELMORA_SOFTOP_HOLD_MS", "1"}, {"VELMORA_SOFTOP_LONG_RUNNING_MS", "2000"}}},
        // The helper's reply after the result wait ends the wait at once: with a slice longer
        // than the program runs, only the reply can end it.
        Case{"LateReplyEndsTheWaitAtOnce",
             Helper::kRunning,
             true,
             false,
             {"start\t" + Add("A", 0, "1012", "/gate:a")},
             {{"gate:a", ""}, {"out:A 6", "release:a"}},
             {"A 3 present"},
             {{"VELMORA_SOFTOP_SLICE_MS", "600000"}, {"VELMORA_SOFTOP_LONG_RUNNING_MS", "1000"}}},
        // The same while another hand-over's setup runs below the helper throughout, where the
        // machine cannot tell (an id the catalogue lacks) or the effect was there before (a
        // repair).
        Case{"LateReplyEndsTheWaitWhileAnotherHandOverRuns",
             Helper::kRunning,
             true,
             false,
             {"start\t" + Add("D", 0, "1041", "/gate:d"),
              "D:2\tadd\tA\t0\t9999\tProgram 9999\t<1012.file>\t<1012.setup> /gate:a"},
             {{"gate:d", ""}, {"gate:a", ""}, {"out:A 6", "release:a"}, {"out:A 3", "release:d"}},
             {"A 3 present", "D 3 present"},
             {{"VELMORA_SOFTOP_SLICE_MS", "600000"}, {"VELMORA_SOFTOP_LONG_RUNNING_MS", "1000"}}},
        Case{"LateReplyOfARepairEndsTheWaitWhileAnotherHandOverRuns",
             Helper::kRunning,
             true,
             true,
             {"start\t" + Add("D", 0, "1041", "/gate:d"), "D:2\t" + Add("A", 0, "1012", "/gate:a")},
             {{"gate:d", ""}, {"gate:a", ""}, {"out:A 6", "release:a"}, {"out:A 3", "release:d"}},
             {"A 3 present", "D 3 present"},
             {{"VELMORA_SOFTOP_SLICE_MS", "600000"}, {"VELMORA_SOFTOP_LONG_RUNNING_MS", "1000"}}},
        Case{"ReplyOfARepairEndsItWhileAnotherHandOverRuns",
             Helper::kRunning,
             false,
             true,
             {"start\t" + Add("D", 0, "1041", "/gate:d"), "D:2\t" + Add("A", 0, "1012", "")},
             {{"gate:d", ""}, {"out:A 3", "release:d"}},
             {"A 3 present", "D 3 present"}},
        Case{"LateReplyOfAChildsWorkEndsTheWaitAtOnce",
             Helper::kStartedByProgram,
             true,
             false,
             {"start\t" + Add("A", 0, "1012", "/child /gate:a")},
             {{"gate:a", ""}, {"out:A 6", "release:a"}},
             {"A 3 present"},
             {{"VELMORA_SOFTOP_SLICE_MS", "600000"}, {"VELMORA_SOFTOP_LONG_RUNNING_MS", "1000"}}},

        // "Cannot tell" is never "not done": an id the catalogue lacks (its detection rows come
        // back empty) takes the setup's word, either way; a repair tells the listeners of the
        // installed version once, after its setup.
        Case{"InstallOfAVersionWithoutRowsRunDirectly",
             Helper::kNone,
             false,
             false,
             {"start\tadd\tA\t0\t9999\tProgram 9999\t<1012.file>\t<1012.setup>",
              "A:3\tadd\tB\t0\t9998\tProgram 9998\t<1021.file>\t<1021.setup> /fail"},
             {},
             {"A 3 present", "B 4 absent"},
             {},
             {},
             false,
             {},
             0},
        Case{"InstallOfAVersionWithoutRowsThroughHelper",
             Helper::kStartedByProgram,
             false,
             false,
             {"start\tadd\tA\t0\t9999\tProgram 9999\t<1012.file>\t<1012.setup>",
              "A:3\tadd\tB\t0\t9998\tProgram 9998\t<1021.file>\t<1021.setup> /fail"},
             {},
             {"A 3 present", "B 4 absent"},
             {},
             {},
             false,
             {},
             0},
        // The helper's reply lost: with no word from the setup and a machine that cannot tell,
        // nothing says the setup failed.
        Case{"InstallOfAVersionWithoutRowsWithTheReplyLost",
             Helper::kStartedByProgram,
             false,
             false,
             {"start\tadd\tA\t0\t9999\tProgram 9999\t<1012.file>\t<1012.setup>"},
             {},
             {"A 3 present"},
             {{"VELMORA_KELVANEINSTALL_SILENT", "1"}, {"VELMORA_SOFTOP_RESULT_WAIT_MS", "3000"}}},
        Case{"RepairTellsTheListenersOnceRunDirectly",
             Helper::kNone,
             false,
             true,
             {"start\t" + Add("A", 0, "1012", "")},
             {},
             {"A 3 present"},
             {},
             {},
             false,
             {"A 2", "A 3 present", "load"},
             1},
        Case{"RepairTellsTheListenersOnceThroughHelper",
             Helper::kRunning,
             false,
             true,
             {"start\t" + Add("A", 0, "1012", "")},
             {},
             {"A 3 present"},
             {},
             {},
             false,
             {"A 2", "A 3 present", "load"},
             1},

        // A setup marked to run as administrator starts with "runas", whoever starts it.
        Case{"SetupMarkedRunAsAdministratorRunDirectly",
             Helper::kNone,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "")},
             {},
             {"A 3 present"},
             {},
             {},
             true},
        Case{"SetupMarkedRunAsAdministratorThroughAStartedHelper",
             Helper::kStartedByProgram,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "")},
             {},
             {"A 3 present"},
             {},
             {},
             true},
        Case{"SetupMarkedRunAsAdministratorThroughARunningHelper",
             Helper::kRunning,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/gate:a")},
             {{"gate:a", "release:a"}},
             {"A 3 present"},
             {},
             {},
             true},

        // One operation of a program at a time: its versions share its files. The newer
        // version queued after the older waits until that one ended (its setup waits at a
        // gate that opens only after the older's answer); another program's runs meanwhile.
        Case{
            "TwoVersionsOfAProgramRunDirectly",
            Helper::kNone,
            false,
            false,
            {"start\t" + Add("A", 0, "1011", "/gate:a"), "start\t" + Add("B", 0, "1012", "/gate:b"),
             "start\t" + Add("C", 0, "1021", "/gate:c")},
            {{"gate:c", "release:c"}, {"out:C 3", "release:a"}, {"gate:b", "release:b"}},
            {"A 3 present", "B 3 present", "C 3 present"},
            {},
            {},
            false,
            {"C 3 present", "A 3 present", "B 2"}},
        Case{
            "TwoVersionsOfAProgramThroughHelper",
            Helper::kRunning,
            false,
            false,
            {"start\t" + Add("A", 0, "1011", "/gate:a"), "start\t" + Add("B", 0, "1012", "/gate:b"),
             "start\t" + Add("C", 0, "1021", "/gate:c")},
            {{"gate:c", "release:c"}, {"out:C 3", "release:a"}, {"gate:b", "release:b"}},
            {"A 3 present", "B 3 present", "C 3 present"},
            {},
            {},
            false,
            {"C 3 present", "A 3 present", "B 2"}},
        // The caller names no program (software id 0): the catalogue's is taken, and the
        // newer version still waits for the older.
        Case{
            "TwoVersionsOfAProgramNamedByTheCatalogueRunDirectly",
            Helper::kNone,
            false,
            false,
            {"start\t" + Add("A", 0, "1011", "/gate:a"), "start\t" + Add("B", 0, "1012", "/gate:b"),
             "start\t" + Add("C", 0, "1021", "/gate:c")},
            {{"gate:c", "release:c"}, {"out:C 3", "release:a"}, {"gate:b", "release:b"}},
            {"A 3 present", "B 3 present", "C 3 present"},
            {{"TEST_NO_SOFTWARE_ID", "1"}},
            {},
            false,
            {"C 3 present", "A 3 present", "B 2"}},
        Case{
            "TwoVersionsOfAProgramNamedByTheCatalogueThroughHelper",
            Helper::kRunning,
            false,
            false,
            {"start\t" + Add("A", 0, "1011", "/gate:a"), "start\t" + Add("B", 0, "1012", "/gate:b"),
             "start\t" + Add("C", 0, "1021", "/gate:c")},
            {{"gate:c", "release:c"}, {"out:C 3", "release:a"}, {"gate:b", "release:b"}},
            {"A 3 present", "B 3 present", "C 3 present"},
            {{"TEST_NO_SOFTWARE_ID", "1"}},
            {},
            false,
            {"C 3 present", "A 3 present", "B 2"}},
        // The older version's uninstall, started by the program's last run, still runs when the
        // newer version's uninstall fails: the entry it removes is not the newer one's doing.
        Case{"OlderVersionFromTheLastRunThenNewerFailsRunDirectly",
             Helper::kNone,
             false,
             true,
             {"start\t" + Add("U", 1, "1011", "/uninstall /gate:u")},
             {{"gate:u", "restart"}, {"gate:b", "release:u"}, {"ended:u", "release:b"}},
             {"B 4 absent"},
             {{"TEST_NO_SOFTWARE_ID", "1"}},
             {"start\t" + Add("B", 1, "1012", "/uninstall /fail /gate:b")}},
        Case{"OlderVersionFromTheLastRunThenNewerFailsThroughHelper",
             Helper::kRunning,
             false,
             true,
             {"start\t" + Add("U", 1, "1011", "/uninstall /gate:u")},
             {{"gate:u", "restart"}, {"gate:b", "release:u"}, {"ended:u", "release:b"}},
             {"B 4 absent"},
             {{"TEST_NO_SOFTWARE_ID", "1"}},
             {"start\t" + Add("B", 1, "1012", "/uninstall /fail /gate:b")}},
        // A setup line too long for the helper's command line after base64 goes by the
        // command file, to a helper started for it and to one that runs.
        Case{"LongSetupLineThroughAStartedHelper",
             Helper::kStartedByProgram,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/pad:" + std::string(1200, 'x'))},
             {},
             {"A 3 present"}},
        Case{"LongSetupLineThroughARunningHelper",
             Helper::kRunning,
             false,
             false,
             {"start\t" + Add("A", 0, "1012", "/pad:" + std::string(1200, 'x'))},
             {},
             {"A 3 present"}},
        // An uninstall of the newer version and an install of the older, queued together.
        Case{"UninstallThenOlderVersionThroughHelper",
             Helper::kStartedByProgram,
             false,
             true,
             {"start\t" + Add("U", 1, "1012", "/uninstall /gate:u"),
              "start\t" + Add("A", 0, "1011", "/gate:a")},
             {{"gate:u", "release:u"}, {"gate:a", "release:a"}},
             {"U 3 absent", "A 3 present"},
             {},
             {},
             false,
             {"U 3 absent", "A 2"}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
