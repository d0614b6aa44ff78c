// Kelvane.exe as real processes: the console package, the hand-over of a second instance's
// command line to the first, the start switches, the database-build mode, simultaneous starts
// and the folders and settings of an installed copy.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/app_window.h"
#include "support/kelvane_install.h"

namespace {

namespace fs = std::filesystem;
using kelvane_test::KelvaneInstall;
using kelvane_test::Package;
using kelvane_test::Process;

// The first instance: tells the test it is up, writes the switches of each hand-over and
// ends the loop with exit code 7 on a hand-over with -quit:yes.
const std::string kListener = Package(R"(
app:AttachNotfiyEvent(function(value)
  out('first ' .. value .. ' ' .. app:GetCmdLineValue('starttype') .. '|' .. app:GetCmdLineValue('lnkname'))
  return 0
end)
app:AttachNotfiyEvent(function(value)
  out('second ' .. value)
  if app:GetCmdLineValue('quit') == 'yes' then ZUQuit(7) end
  return 0
end)
out('up ' .. app:GetCmdLineValue('starttype'))
)");

bool WaitForWindow(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (FindWindowExW(HWND_MESSAGE, nullptr, kAppWindowClass, kAppWindowTitle) == nullptr) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // poll
    }
    return true;
}

TEST(KelvaneProcess, SecondStartHandsItsCommandLineToTheFirst) {
    platform::testing::ScopedMachine machine;
    KelvaneInstall install(machine, kListener);
    Process first = install.Start(L"-starttype:autorun");
    ASSERT_TRUE(install.WaitForOutput("up autorun"));
    ASSERT_TRUE(WaitForWindow());

    // The database-build mode ends at once and hands nothing over (a folder is no catalogue
    // zip, so its build fails).
    EXPECT_EQ(install.Run(L"/StartType:initdb -filepath:C:\\data -dbversion:12"), 1);

    EXPECT_EQ(install.Run(L"-starttype:shellcontextmenu -lnkname:Foo -flag -x:"), 0);
    ASSERT_TRUE(install.WaitForOutput("second 1"));
    // An empty command line only tells the listeners: the map stays as it was.
    EXPECT_EQ(install.Run(L""), 0);
    // Each hand-over is handled before the next writer comes, so no writer's text is taken by
    // the handling of an earlier message.
    ASSERT_TRUE(install.WaitForOutput("second 1\nfirst 1 shellcontextmenu|Foo\nsecond 1\n"));
    EXPECT_EQ(install.Run(L"-quit:yes -lnkname:Bar"), 0);
    EXPECT_EQ(first.Wait(), 7);

    EXPECT_EQ(install.Output(),
              "up autorun\n"
              "first 1 shellcontextmenu|Foo\n"
              "second 1\n"
              "first 1 shellcontextmenu|Foo\n"
              "second 1\n"
              "first 1 |Bar\n"
              "second 1\n");
}

TEST(KelvaneProcess, ShowHideReachesTheTrayIcon) {
    platform::testing::ScopedMachine machine;
    KelvaneInstall install(machine,
                           Package("out(tostring(ZUGetObject('Velmora.Galdren.NotifyIcon'):"
                                   "GetMainFrameVisible())) ZUQuit(0)"));
    const struct {
        std::wstring arguments;
        const char* visible;
    } cases[] = {
        {L"-show:hide", "false\n"},
        {L"-Show:hide", "true\n"},  // the start switches are case-sensitive
        {L"", "true\n"},
    };
    for (const auto& c : cases) {
        fs::remove(install.MachineFolder() + "/output.txt");
        EXPECT_EQ(install.Run(c.arguments), 0);
        EXPECT_EQ(install.Output(), c.visible) << platform::WideToUtf8(c.arguments);
    }
}

TEST(KelvaneProcess, DatabaseBuildModeNeedsNoWindowAndNoPackage) {
    platform::testing::ScopedMachine machine;
    KelvaneInstall install(machine, Package("out('loaded') ZUQuit(0)"));
    EXPECT_EQ(install.Run(L"-starttype:InitDB"), 0);
    // Without both values nothing of the first instance was made: neither folders nor the
    // settings file.
    EXPECT_FALSE(fs::exists(machine.DriveC() + "/users/Public/Documents/Galdren Network"));
    // A path that is no catalogue zip: the build fails with a non-zero exit.
    EXPECT_EQ(install.Run(L"-starttype:initdb -filepath:C:\\x -dbversion:12"), 1);
    EXPECT_EQ(install.Output(), "");
}

TEST(KelvaneProcess, SimultaneousStartsMakeOneFirstInstance) {
    platform::testing::ScopedMachine machine;
    KelvaneInstall install(machine, kListener);
    std::vector<Process> processes;
    for (int i = 0; i < 4; ++i) {
        processes.push_back(install.Start(L"-starttype:together"));
    }
    ASSERT_TRUE(install.WaitForOutput("up together"));
    ASSERT_TRUE(WaitForWindow());
    // The later starts have ended (with or without a hand-over); then end the first.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int ended = 0;
    while (ended < 3 && std::chrono::steady_clock::now() < end) {
        ended = 0;
        for (Process& process : processes) {
            ended += process.Wait(0) == 0 ? 1 : 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // poll
    }
    EXPECT_EQ(ended, 3);
    EXPECT_EQ(install.Run(L"-quit:yes"), 0);
    for (Process& process : processes) {
        EXPECT_GE(process.Wait(), 0);
    }
    const std::string output = install.Output();
    std::size_t ups = 0;
    for (std::size_t at = output.find("up "); at != std::string::npos;
         at = output.find("up ", at + 1)) {
        ++ups;
    }
    EXPECT_EQ(ups, 1u) << output;
}

const std::string kPrintFolders = Package(R"(
local path = ZUGetObject('Velmora.Software.Path')
local config = ZUGetObject('ZUSoftConfig.Obj')
out(path:GetExePath()) out(path:GetUarPath()) out(path:GetProfilesPath())
out(path:GetDataPath()) out(path:GetSoftLibraryDataPath()) out(path:GetTempPath())
out(config:GetString('Download', 'DefaultPath', ''))
ZUQuit(0)
)");

TEST(KelvaneProcess, ProgramOnTheSystemDriveKeepsItsDataUnderPublicDocuments) {
    platform::testing::ScopedMachine machine;
    KelvaneInstall install(machine, kPrintFolders);
    // A stored download folder that does not exist (any more) is made at start-up.
    const std::string profiles =
        machine.DriveC() + "/users/Public/Documents/Galdren Network/Kelvane/Profiles";
    fs::create_directories(profiles);
    const std::string downloads = machine.DriveC() + "/MyDownloads";
    ASSERT_TRUE(WritePrivateProfileStringW(
        L"Download", L"DefaultPath", L"C:\\MyDownloads",
        L"C:\\users\\Public\\Documents\\Galdren Network\\Kelvane\\Profiles\\config.ini"));
    EXPECT_EQ(install.Run(L""), 0);
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);

    const std::string prefix = "C:\\users\\Public\\Documents\\Galdren Network\\Kelvane\\";
    EXPECT_EQ(install.Output(),
              "C:\\Program Files\\Velmora\\Program\\\n"
              "C:\\Program Files\\Velmora\\Uar\\\n" +
                  prefix + "Profiles\\\n" + prefix + "Profiles\\Data\\\n" + prefix +
                  "Profiles\\Data\\SoftLibraryData\\\n" + platform::WideToUtf8(temp) +
                  "Kelvane\\\n" + "C:\\MyDownloads\n");
    EXPECT_TRUE(fs::is_directory(profiles + "/Data"));
    EXPECT_FALSE(fs::exists(profiles + "/Data/SoftLibraryData"));
    EXPECT_TRUE(fs::is_directory(downloads));
}

TEST(KelvaneProcess, ProgramOnAnotherDriveKeepsItsDataBesideIt) {
    platform::testing::ScopedMachine machine;
    const std::string driveD = machine.Folder() + "/drive_d";
    fs::create_directories(driveD);
    fs::create_directories(machine.Folder() + "/dosdevices");
    fs::create_symlink(driveD, machine.Folder() + "/dosdevices/d:");
    KelvaneInstall install(machine, kPrintFolders, driveD, L"D:");
    fs::create_directories(driveD + "/Program Files/Velmora/Profiles");
    ASSERT_TRUE(WritePrivateProfileStringW(L"Download", L"DefaultPath", L"D:\\Downloads",
                                           L"D:\\Program Files\\Velmora\\Profiles\\config.ini"));
    EXPECT_EQ(install.Run(L""), 0);
    const std::string output = install.Output();
    EXPECT_NE(output.find("D:\\Program Files\\Velmora\\Profiles\\\n"
                          "D:\\Program Files\\Velmora\\Profiles\\Data\\\n"),
              std::string::npos)
        << output;
    EXPECT_TRUE(fs::is_directory(driveD + "/Program Files/Velmora/Profiles/Data"));
}

}  // namespace
