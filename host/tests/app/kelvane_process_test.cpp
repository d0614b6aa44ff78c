// Kelvane.exe as real processes: the console package, the hand-over of a second instance's
// command line to the first, the start switches, the database-build mode, simultaneous starts
// and the folders and settings of an installed copy.
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "host/app/app_window.h"
#include "host/app/kelvane.h"
#include "platform/testing/pump.h"
#include "tests/support/kelvane_install.h"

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

// Sets an environment variable that started programs inherit, for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
};

TEST(KelvaneProcess, SimultaneousStartsMakeOneFirstInstanceAndHandEveryCommandLineOver) {
    platform::testing::ScopedMachine machine;
    KelvaneInstall install(machine, Package(R"(
app:AttachNotfiyEvent(function(value)
  if app:GetCmdLineValue('quit') == 'yes' then ZUQuit(0) return 0 end
  out('got ' .. app:GetCmdLineValue('n'))
  return 0
end)
out('up ' .. app:GetCmdLineValue('n'))
)"));
    // Later starts wait for the first one's window, however slow its start-up is.
    ScopedEnv wait("VELMORA_HANDOVER_WAIT_MS", "60000");
    constexpr int kStarts = 8;
    std::vector<Process> processes;
    for (int i = 0; i < kStarts; ++i) {
        processes.push_back(install.Start(L"-n:" + std::to_wstring(i)));
    }
    ASSERT_TRUE(install.WaitForOutput("up "));
    // Every later start hands its command line over and ends with 0; the first keeps running.
    const auto endedWith0 = [&] {
        int ended = 0;
        for (Process& process : processes) {
            ended += process.Wait(0) == 0 ? 1 : 0;
        }
        return ended;
    };
    const auto lines = [&] {
        std::vector<std::string> found;
        std::stringstream output(install.Output());
        for (std::string line; std::getline(output, line);) {
            found.push_back(line);
        }
        return found;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((endedWith0() < kStarts - 1 || lines().size() < kStarts) &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // poll
    }
    EXPECT_EQ(endedWith0(), kStarts - 1);
    // One first instance, and each other start's number arrived exactly once.
    std::multiset<std::string> numbers;
    int ups = 0;
    for (const std::string& line : lines()) {
        ups += line.rfind("up ", 0) == 0 ? 1 : 0;
        numbers.insert(line.substr(line.find(' ') + 1));
    }
    EXPECT_EQ(ups, 1) << install.Output();
    std::multiset<std::string> all;
    for (int i = 0; i < kStarts; ++i) {
        all.insert(std::to_string(i));
    }
    EXPECT_EQ(numbers, all) << install.Output();
    EXPECT_EQ(install.Run(L"-quit:yes"), 0);
    for (Process& process : processes) {
        EXPECT_EQ(process.Wait(), 0);
    }
}

// The window of a running instance made by the test itself, with its hand-over block.
class TestInstanceWindow {
  public:
    TestInstanceWindow() : block_(kHandOverBlockName) {
        block_.Create();
        s_self = this;
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = &TestInstanceWindow::WindowProc;
        wc.lpszClassName = kAppWindowClass;
        RegisterClassExW(&wc);
        window_ = CreateWindowExW(0, kAppWindowClass, kAppWindowTitle, WS_POPUP, 0, 0, 0, 0,
                                  HWND_MESSAGE, nullptr, nullptr, nullptr);
    }
    ~TestInstanceWindow() {
        DestroyWindow(window_);
        UnregisterClassW(kAppWindowClass, nullptr);
        s_self = nullptr;
    }
    std::vector<std::wstring> texts;

  private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == HandOverMessage() && s_self != nullptr) {
            std::wstring text;
            if (s_self->block_.TakeText(text)) {
                s_self->texts.push_back(text);
            }
            return 0;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    static inline TestInstanceWindow* s_self = nullptr;
    CSharedMemory block_;
    HWND window_ = nullptr;
};

TEST(KelvaneProcess, LaterStartWaitsABoundedTimeForTheRunningInstancesWindow) {
    platform::testing::ScopedMachine machine;
    KelvaneInstall install(machine, Package("out('not the first') ZUQuit(0)"));
    // A running instance that has not made its window yet: the test holds the mutex.
    const HANDLE mutex = CreateMutexW(nullptr, TRUE, kSingleInstanceMutex);
    ASSERT_NE(mutex, nullptr);
    {
        // No window comes: the start ends with a failure instead of losing its command line
        // silently.
        ScopedEnv wait("VELMORA_HANDOVER_WAIT_MS", "200");
        EXPECT_EQ(install.Run(L"-n:lost"), 1);
    }
    {
        // The window comes while the start waits: the command line arrives.
        ScopedEnv wait("VELMORA_HANDOVER_WAIT_MS", "60000");
        Process late = install.Start(L"-n:late");
        TestInstanceWindow window;
        ASSERT_TRUE(platform::testing::PumpUntil([&] { return !window.texts.empty(); },
                                                 std::chrono::seconds(60)));
        EXPECT_EQ(window.texts, std::vector<std::wstring>{L"-n:late"});
        EXPECT_EQ(late.Wait(), 0);
    }
    EXPECT_EQ(install.Output(), "");
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    {
        // The holder was an instance that ended without a window: once the wait is over and
        // the name is free, the start goes on as the first instance.
        const HANDLE ending = CreateMutexW(nullptr, TRUE, kSingleInstanceMutex);
        ASSERT_NE(ending, nullptr);
        ScopedEnv wait("VELMORA_HANDOVER_WAIT_MS", "4000");
        Process next = install.Start(L"-n:next");
        Sleep(1500);
        ReleaseMutex(ending);
        CloseHandle(ending);
        EXPECT_EQ(next.Wait(), 0);
        EXPECT_EQ(install.Output(), "not the first\n");
    }
}

TEST(KelvaneProcess, ListenerThatDetachesItselfWhileToldKeepsTheProgramRunning) {
    platform::testing::ScopedMachine machine;
    KelvaneInstall install(machine, Package(R"(
local cookie
cookie = app:AttachNotfiyEvent(function(value)
  out('once ' .. tostring(app:DetachNotfiyEvent(cookie)))
  return 0
end)
app:AttachNotfiyEvent(function(value)
  out('every ' .. value)
  if app:GetCmdLineValue('quit') == 'yes' then ZUQuit(7) end
  return 0
end)
-- Cut to 32 bits this would be the listener's cookie.
out('beyond ' .. tostring(app:DetachNotfiyEvent(cookie + 2^32)))
out('up')
)"));
    Process first = install.Start(L"");
    ASSERT_TRUE(install.WaitForOutput("up"));
    EXPECT_EQ(install.Run(L"-a:1"), 0);
    ASSERT_TRUE(install.WaitForOutput("every 1"));
    EXPECT_EQ(install.Run(L"-quit:yes"), 0);
    EXPECT_EQ(first.Wait(), 7);
    EXPECT_EQ(install.Output(), "beyond false\nup\nonce true\nevery 1\nevery 1\n");
}

// Writes a zip archive of {name, content} entries.
void WriteZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries) {
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const auto& [name, content] : entries) {
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                      Z_DEFLATED, Z_DEFAULT_COMPRESSION),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())),
                  ZIP_OK);
        zipCloseFileInZip(zip);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

TEST(KelvaneProcess, HelperFilesOfTheLayoutArchiveRunBeforeThePackage) {
    platform::testing::ScopedMachine machine;
    KelvaneInstall install(machine, Package("out('package') ZUQuit(0)"));
    const auto helper = [](const std::string& name) {
        const std::string write = "  f:write('" + name + "\\n') f:close()\n";
        return "function RegisterObject()\n"
               "  local f = io.open(os.getenv('VELMORA_TEST_OUT'), 'a')\n" +
               write + "end\n";
    };
    // Two helpers in the archive, one broken in between (it is passed over, not fatal), and
    // the rest missing.
    WriteZip(machine.DriveC() + "/Program Files/Velmora/Uar/Kelvane/layout.uar",
             {{"luacode/HostWndHelper.lua", helper("host window helper")},
              {"luacode/LocalSoftHelp.lua", "function RegisterObject( broken"},
              {"luacode/Notify.lua", helper("notify helper")}});
    EXPECT_EQ(install.Run(L""), 0);
    EXPECT_EQ(install.Output(), "host window helper\nnotify helper\npackage\n");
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
