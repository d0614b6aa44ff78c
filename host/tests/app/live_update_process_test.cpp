// Kelvane.exe as real processes with the real updater and statistics stand-ins: the daily
// check at start-up, the update left pending for start-up, a missing companion, and a package
// that reports statistics, asks for updates and exits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"
#include "tests/support/kelvane_install.h"

namespace {

namespace fs = std::filesystem;
using kelvane_test::KelvaneInstall;
using kelvane_test::Package;
using kelvane_test::Process;

// The updater's global.ini keys each per-program value by the program's path in lower case, the
// same text as the product_path line in the updater log.
const wchar_t kProgramKey[] = L"c:\\program files\\velmora\\program\\kelvane.exe";
// The tests preset pending-update values in this file and read back what start-up left in it.
const wchar_t kGlobalIni[] = L"C:\\ProgramData\\Galdren Network\\GaldrenLiveUD\\global.ini";

// Stays up until a later start hands over -quit:yes (exit code 0); -manual:yes asks for a
// manual update.
const std::string kStayUp = Package(R"(
app:AttachNotfiyEvent(function()
  if app:GetCmdLineValue('manual') == 'yes' then app:ManualUpdate() out('manual') end
  if app:GetCmdLineValue('quit') == 'yes' then ZUQuit(0) end
  return 0
end)
out('up')
)");

// Maps the Windows temp path to its host path and returns the whole file. A file that is not there
// gives an empty string, which the missing-companion test relies on.
std::string ReadTemp(const platform::testing::ScopedMachine& machine, const wchar_t* name) {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    std::string host;
    platform::ToHostPath((std::wstring(temp) + name).c_str(), host);
    (void)machine;
    std::ifstream file(host, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Each search restarts one character after the last match, so overlapping matches count too, e.g.
// "aaa" holds "aa" twice.
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Waits until the updater log holds the text the given number of times.
bool WaitForUpdaterLog(const platform::testing::ScopedMachine& machine, const std::string& text,
                       std::size_t times = 1) {
    // Rereads the whole log on every poll and gives up after 30 seconds. It returns false instead
    // of failing, so callers decide whether to ASSERT.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Count(ReadTemp(machine, L"GaldrenLiveUD.log"), text) < times) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // poll
    }
    return true;
}

std::wstring GlobalIniValue(const wchar_t* section) {
    wchar_t value[64] = {};
    GetPrivateProfileStringW(section, kProgramKey, L"<none>", value, 64, kGlobalIni);
    return value;
}

// The first start records the day's check. A second start on the same day must add no second
// "start " line to the log.
TEST(LiveUpdateProcess, FirstStartOfTheDayRunsTheUpdaterOnce) {
    platform::testing::ScopedMachine machine;
    KelvaneInstall install(machine, kStayUp);
    Process first = install.Start(L"");
    ASSERT_TRUE(install.WaitForOutput("up"));
    // The lines are checked only after the updater has written "no update" for this run, so the
    // log holds the whole run.
    ASSERT_TRUE(WaitForUpdaterLog(machine, "no update"));
    const std::string log = ReadTemp(machine, L"GaldrenLiveUD.log");
    // Only the presence of each line is checked, not their order. product_path is the lower-case
    // key, while install_dir keeps its case.
    for (const std::string& line : {
             std::string("start auto\n"),
             std::string("product_name = kelvane\n"),
             std::string("display_name = Kelvane\n"),
             "sub_product = {kelvane: " + std::string(VELMORA_VERSION) + "}\n",
             std::string("product_path = c:\\program files\\velmora\\program\\kelvane.exe\n"),
             std::string("install_dir = C:\\Program Files\\Velmora\\Program\n"),
             "process_id = " + std::to_string(first.Id()) + "\n",
             std::string("module_name = Kelvane.exe\n"),
             std::string("companions present\n"),
             std::string("reply d13:restart_param0:e\n"),
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
    }
    EXPECT_EQ(install.Run(L"-quit:yes"), 0);
    EXPECT_EQ(first.Wait(), 0);

    // The same day: the check is not due, nothing starts.
    Process second = install.Start(L"");
    // Output.txt collects the output of every run, so the second instance's "up" follows the first
    // one's.
    ASSERT_TRUE(install.WaitForOutput("up\nup"));
    EXPECT_EQ(install.Run(L"-quit:yes"), 0);
    EXPECT_EQ(second.Wait(), 0);
    // The log still holds exactly one run start, so the second start made no check.
    EXPECT_EQ(Count(ReadTemp(machine, L"GaldrenLiveUD.log"), "start "), 1U);
}

TEST(LiveUpdateProcess, AnUpdatePendingForStartUpRunsFirstAndIsReset) {
    platform::testing::ScopedMachine machine;
    KelvaneInstall install(machine, kStayUp);
    SHCreateDirectoryExW(nullptr, L"C:\\ProgramData\\Galdren Network\\GaldrenLiveUD", nullptr);
    // With onstartup=1 and updatetype=3 preset, start-up runs a pending update before the daily
    // auto check. That makes two updater runs and two "no update" lines to wait for.
    ASSERT_TRUE(WritePrivateProfileStringW(L"onstartup", kProgramKey, L"1", kGlobalIni));
    ASSERT_TRUE(WritePrivateProfileStringW(L"updatetype", kProgramKey, L"3", kGlobalIni));
    Process first = install.Start(L"");
    ASSERT_TRUE(WaitForUpdaterLog(machine, "no update", 2));
    const std::string log = ReadTemp(machine, L"GaldrenLiveUD.log");
    EXPECT_LT(log.find("start onstartup\n"), log.find("start auto\n")) << log;
    // After the pending update has run, start-up resets onstartup and updatetype to 0 and packtype
    // to -1.
    EXPECT_EQ(GlobalIniValue(L"onstartup"), L"0");
    EXPECT_EQ(GlobalIniValue(L"updatetype"), L"0");
    EXPECT_EQ(GlobalIniValue(L"packtype"), L"-1");
    EXPECT_EQ(install.Run(L"-quit:yes"), 0);
    EXPECT_EQ(first.Wait(), 0);
}

TEST(LiveUpdateProcess, AMissingCompanionStartsNothingUntilItIsBack) {
    platform::testing::ScopedMachine machine;
    KelvaneInstall install(machine, kStayUp);
    const fs::path program = fs::path(machine.DriveC()) / "Program Files" / "Velmora" / "Program";
    // The installed copy loses a companion of the updater. The copy kept in the build folder is
    // linked back in later.
    fs::remove(program / "Quillon.dll");
    // The check of the day fails; the request is handled before the program ends.
    Process first = install.Start(L"");
    ASSERT_TRUE(install.WaitForOutput("up"));
    EXPECT_EQ(install.Run(L"-quit:yes"), 0);
    EXPECT_EQ(first.Wait(), 0);
    // An empty log means the updater was never started, although the day's check was attempted.
    EXPECT_EQ(ReadTemp(machine, L"GaldrenLiveUD.log"), "");

    fs::create_hard_link(fs::path(VELMORA_PROGRAM_DIR) / "Quillon.dll", program / "Quillon.dll");
    Process second = install.Start(L"");
    ASSERT_TRUE(install.WaitForOutput("up\nup"));
    EXPECT_EQ(install.Run(L"-manual:yes"), 0);
    ASSERT_TRUE(WaitForUpdaterLog(machine, "no update"));
    // rfind at position 0 is a prefix test: the first thing the updater wrote after the companion
    // came back is a manual run.
    EXPECT_EQ(ReadTemp(machine, L"GaldrenLiveUD.log").rfind("start manual\n", 0), 0U);
    EXPECT_EQ(install.Run(L"-quit:yes"), 0);
    EXPECT_EQ(second.Wait(), 0);
}

// The statistics calls made before the software manager object is first obtained are queued and
// replayed once that object starts the statistics client.
TEST(LiveUpdateProcess, PackageReportsStatisticsAsksForUpdatesAndExits) {
    platform::testing::ScopedMachine machine;
    KelvaneInstall install(machine, Package(R"(
local stat = ZUGetObject('ZUSoftStatReport.Obj')
stat:PutDataString('client\\channel', 'console')
stat:PutDataInt('client\\screen', 1024)
stat:IncreaseData('client\\clicks', 3)
stat:IncreaseData({}, 1)
ZUGetObject('Velmora.ZuSoftwareMgr')  -- starts the statistics client, which replays the queue
stat:IncreaseData('client\\clicks', 2)
app:SlientLiveUpdate()  -- the first check of the day
app:SlientLiveUpdate()  -- not due any more
app:ManualUpdate()
app:AttachNotfiyEvent(function()
  if app:GetCmdLineValue('exit') == 'yes' then out('exit') app:Exit() end
  return 0
end)
out('asked')
)"));
    Process first = install.Start(L"");
    ASSERT_TRUE(install.WaitForOutput("asked"));
    // Two runs are expected: the first silent check and the manual request. The second silent
    // check is not due and adds none, as the counts below confirm.
    ASSERT_TRUE(WaitForUpdaterLog(machine, "no update", 2));
    EXPECT_EQ(install.Run(L"-exit:yes"), 0);
    EXPECT_EQ(first.Wait(), 0);

    const std::string updater = ReadTemp(machine, L"GaldrenLiveUD.log");
    EXPECT_EQ(Count(updater, "start auto\n"), 1U) << updater;
    EXPECT_EQ(Count(updater, "start manual\n"), 1U) << updater;
    // Every data line in the statistics log is preceded by a commit line carrying the product, its
    // version and the module field.
    const std::string commit = "commit kelvane " + std::string(VELMORA_VERSION) + " module 0000\n";
    // client\auto = 1 comes before the package's values, which follow in call order. The
    // table-keyed IncreaseData leaves no line, and the clicks written after the replay appear as
    // their own 2 rather than being added to the queued 3.
    EXPECT_EQ(ReadTemp(machine, L"zu_stat_client.log"),
              "setup kelvane " + std::string(VELMORA_VERSION) + " module 0000\n" + commit +
                  "client\\auto = 1\n" + commit + "client\\channel = \"console\"\n" + commit +
                  "client\\screen = 1024\n" + commit + "client\\clicks = 3\n" +
                  // the software manager's own commit after the replay: nothing new
                  commit + commit + "client\\clicks = 2\n");
}

}  // namespace
