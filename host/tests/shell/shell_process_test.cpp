// The shell object with real processes: ShellExecute and OpenURL start a recorder program,
// Exit ends a running "KelvaneInstall.exe", and a package run by Kelvane.exe calls every
// method of "Velmora.Software.OSShell".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/shell/icon_renderer.h"
#include "host/shell/lua_os_shell.h"
#include "luabridge/testing/lua_fixture.h"
#include "platform/machine.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "tests/support/kelvane_install.h"

namespace {

namespace fs = std::filesystem;

// Drives the Lua shell object through real child processes. Each fixture test registers the object
// in a fresh Lua state and points a recorder program at an output file through an environment
// variable. It then reads back the arguments the recorder wrote once a shell call started it. The
// URL tests first write handler commands into the registry so that opening resolves to the
// recorder, which shows how the URL was quoted and escaped. Tests without the fixture run a
// package in the host program and compare its printed output: one ends a helper that is still
// waiting, one calls every method, and one checks which INI writes reach the file.
class ShellProcessTest : public LuaFixture {
  protected:
    // The base SetUp must run first so that env_ and L_ exist before registration; the wait
    // variable is cleared so a recorder started here does not take the waiting mode the Exit test
    // switches on.
    void SetUp() override {
        LuaFixture::SetUp();
        // The output file lies under the scoped machine's folder, and child processes find it
        // through the variable set next, which they inherit.
        out_ = machine_.Folder() + "/recorded.txt";
        setenv("VELMORA_RECORDER_OUT", out_.c_str(), 1);
        unsetenv("VELMORA_RECORDER_WAIT");
        CLuaSoftwareOSShell::Register(env_, nullptr);
        // A fatal failure here ends SetUp, and the test body is then skipped instead of running
        // against a missing global.
        ASSERT_TRUE(Run("os = ZUGetObject('Velmora.Software.OSShell')"));
    }
    void TearDown() override {
        // Cleared so that tests after this one do not inherit this fixture's output path.
        unsetenv("VELMORA_RECORDER_OUT");
        LuaFixture::TearDown();
    }

    // The command-line arguments of the recorder's first recorded start (program token
    // left out), once it has written them.
    std::vector<std::wstring> RecordedArguments() {
        // The recorder writes from another process at its own pace, so the file is reopened on
        // each pass until its first line is non-empty or 30 seconds pass.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string line;
        while (line.empty() && std::chrono::steady_clock::now() < end) {
            std::ifstream file(out_);
            std::getline(file, line);
            if (line.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // poll
            }
        }
        std::vector<std::wstring> arguments;
        int count = 0;
        LPWSTR* argv = CommandLineToArgvW(platform::Utf8ToWide(line).c_str(), &count);
        for (int i = 1; argv != nullptr && i < count; ++i) {
            arguments.emplace_back(argv[i]);
        }
        LocalFree(argv);
        return arguments;
    }
    static std::wstring RecorderPath() { return platform::FromHostPath(VELMORA_RECORDER); }
    // A null name sets the key's default value. The size is in bytes and includes the terminating
    // NUL, so "ab" gives (2 + 1) * 2 = 6. ASSERT_EQ only returns from this helper, so the caller
    // keeps running after a failed create.
    static void SetDefault(HKEY root, const wchar_t* subkey, const wchar_t* name,
                           const std::wstring& text) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(root, subkey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }

    // The members outlive TearDown, so the output file and the machine are still there while
    // LuaFixture::TearDown runs.
    platform::testing::ScopedMachine machine_;
    std::string out_;
};

TEST_F(ShellProcessTest, ShellExecuteStartsTheProgramWithItsParameters) {
    const std::string program = platform::WideToUtf8(RecorderPath());
    lua_pushstring(L_, program.c_str());
    lua_setglobal(L_, "program");
    // The parameter string carries a quoted pair; the recorder must see it as two arguments, "-a"
    // and "b c", with the quotes consumed.
    ASSERT_TRUE(
        Run("code = os:ShellExecute(0, 'open', program, '-a \"b c\"', '', 'SW_SHOWNORMAL')"));
    lua_getglobal(L_, "code");
    // Results above 32 mean success under the ShellExecute convention, and results of 32 or less
    // mean failure, as the second call below expects.
    EXPECT_GT(lua_tointeger(L_, -1), 32);
    lua_pop(L_, 1);
    EXPECT_EQ(RecordedArguments(), (std::vector<std::wstring>{L"-a", L"b c"}));
    // The C++ text "\\\\" becomes "\\" in Lua and a single backslash in the path, so the call
    // names C:\none.exe, which does not exist.
    ASSERT_TRUE(Run("code = os:ShellExecute(0, 'open', 'C:\\\\none.exe', '', '', 'SW_SHOW')"));
    lua_getglobal(L_, "code");
    EXPECT_LE(lua_tointeger(L_, -1), 32);
    lua_pop(L_, 1);
}

TEST_F(ShellProcessTest, OpenUrlUsesTheHttpCommandAndKeepsTheUrlOneArgument) {
    // %1 unquoted: a URL with a blank and a quote would otherwise split.
    SetDefault(HKEY_CLASSES_ROOT, L"http\\shell\\open\\command", nullptr,
               L"\"" + RecorderPath() + L"\" -url %1");
    // The URL holds a blank and a double quote, and both would break an unquoted %1.
    ASSERT_TRUE(Run("opened = os:OpenURL('http://a.example/x y\"z')"));
    EXPECT_EQ(GlobalText("opened"), "<none>");  // a boolean is no string
    lua_getglobal(L_, "opened");
    EXPECT_TRUE(lua_toboolean(L_, -1));
    lua_pop(L_, 1);
    // The blank and the quote arrive percent-encoded as %20 and %22, so the URL stays a single
    // argument after "-url".
    EXPECT_EQ(RecordedArguments(),
              (std::vector<std::wstring>{L"-url", L"http://a.example/x%20y%22z"}));
}

TEST_F(ShellProcessTest, OpenUrlStartsNothingForTextThatIsNoWebAddress) {
    SetDefault(HKEY_CLASSES_ROOT, L"http\\shell\\open\\command", nullptr,
               L"\"" + RecorderPath() + L"\" %1");
    // Two option-like texts, a drive path and a file: URL must all be refused.
    for (const char* text : {"--remote-debugging-port=9222", "-new-window", "C:\\Windows\\calc.exe",
                             "file:///etc/passwd"}) {
        // Streaming the text names the failing input in the test output.
        EXPECT_FALSE(CIconRenderer::GetInstance()->OpenURL(text)) << text;
    }
    // RecordedArguments reads the first recorded start, so seeing the https URL there also shows
    // that none of the refused texts started the recorder.
    ASSERT_TRUE(CIconRenderer::GetInstance()->OpenURL("https://d.example/"));
    EXPECT_EQ(RecordedArguments(), (std::vector<std::wstring>{L"https://d.example/"}));
}

TEST_F(ShellProcessTest, OpenUrlOnWindows7FollowsTheUserChoice) {
    const wchar_t* choice =
        L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice";
    // Both handlers lead to the recorder, but with different marker arguments, so the first
    // recorded argument shows which registry entry OpenURL used.
    SetDefault(HKEY_CURRENT_USER, choice, L"Progid", L"RecorderURL");
    SetDefault(HKEY_CLASSES_ROOT, L"RecorderURL\\shell\\open\\command", nullptr,
               L"\"" + RecorderPath() + L"\" --choice \"%1\"");
    SetDefault(HKEY_CLASSES_ROOT, L"http\\shell\\open\\command", nullptr,
               L"\"" + RecorderPath() + L"\" --http \"%1\"");
    ASSERT_TRUE(CIconRenderer::GetInstance()->OpenURL("http://b.example/"));
    // "--choice" shows that the per-user Progid won over the http class command.
    EXPECT_EQ(RecordedArguments(), (std::vector<std::wstring>{L"--choice", L"http://b.example/"}));
}

TEST_F(ShellProcessTest, OpenUrlWithAnEmptyChoiceFallsBackToOtherOpeners) {
    const wchar_t* choice =
        L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice";
    // The Progid is empty, and the http class still names the recorder; the false result below
    // shows that this command is not used in that case.
    SetDefault(HKEY_CURRENT_USER, choice, L"Progid", L"");
    SetDefault(HKEY_CLASSES_ROOT, L"http\\shell\\open\\command", nullptr,
               L"\"" + RecorderPath() + L"\" --http \"%1\"");
    // No browser and no host opener: nothing starts.
    const std::string bin = machine_.Folder() + "/bin";
    fs::create_directories(bin);
    // getenv may return null, so the old value falls back to empty before being saved.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // PATH is narrowed to an empty folder, so no opener installed elsewhere can be found.
    setenv("PATH", bin.c_str(), 1);
    EXPECT_FALSE(CIconRenderer::GetInstance()->OpenURL("http://c.example/"));
    // The host's opener takes it when the machine names no browser; this one records its
    // argument as the recorder does.
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf 'x %s\\n' \"$1\" > '" << out_
                                     << ".new'\n/bin/mv '" << out_ << ".new' '" << out_ << "'\n";
    // owner_all includes the execute bit, which the script needs to run.
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    const bool handed = CIconRenderer::GetInstance()->OpenURL("http://c.example/a b\\");
    // PATH is restored before the ASSERT, because a failed ASSERT returns at once and would leave
    // the narrowed PATH behind.
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(handed);
    // The blank and the trailing backslash are encoded as %20 and %5C.
    EXPECT_EQ(RecordedArguments(), (std::vector<std::wstring>{L"http://c.example/a%20b%5C"}));
    // The old line is removed, so the next RecordedArguments waits for the new start instead of
    // reading this one again.
    fs::remove(out_);
    // And the fallback browser, when it is there, comes before the host's opener.
    const fs::path browser = machine_.DriveC() + "/Program Files/Internet Explorer/iexplore.exe";
    fs::create_directories(browser.parent_path());
    // A copy of the recorder takes the browser's place, so its own start is recorded.
    fs::copy_file(VELMORA_RECORDER, browser);
    ASSERT_TRUE(CIconRenderer::GetInstance()->OpenURL("http://c.example/a b"));
    EXPECT_EQ(RecordedArguments(), (std::vector<std::wstring>{L"http://c.example/a%20b"}));
}

// The helper is a copy of the recorder started in waiting mode. The package prints, calls Exit,
// then prints again. The test expects the second print never to appear and the helper to be gone
// afterwards.
TEST(ShellKelvaneProcess, ExitEndsTheInstallerHelperAndTheProgram) {
    platform::testing::ScopedMachine machine;
    const fs::path helper = machine.Folder() + "/helper/KelvaneInstall.exe";
    fs::create_directories(helper.parent_path());
    fs::copy_file(VELMORA_RECORDER, helper);
    // The variable is set only around CreateProcessW: the child takes the environment as it is at
    // creation, and clearing it afterwards keeps later children out of waiting mode.
    setenv("VELMORA_RECORDER_WAIT", "1", 1);
    std::wstring commandLine = L"\"" + platform::FromHostPath(helper.string()) + L"\"";
    PROCESS_INFORMATION info{};
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &info));
    unsetenv("VELMORA_RECORDER_WAIT");
    // A zero-millisecond wait that times out proves the helper is still running before Exit is
    // called.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    kelvane_test::KelvaneInstall install(machine,
                                         kelvane_test::Package("out('exiting')\napp:Exit()\n"
                                                               "out('still here')\n"));
    EXPECT_EQ(install.Run(L""), 0);
    // Output stops at "exiting", so Exit ended the package before its last line ran, and the run
    // still returned 0.
    EXPECT_EQ(install.Output(), "exiting\n");
    // The helper must end within 30 seconds of the package's Exit.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    // This is cleanup for a helper that outlived the wait; if the helper has already ended, the
    // call just fails.
    TerminateProcess(info.hProcess, 1);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
}

// Every method of the object from a package of Kelvane.exe, each printing what it gave.
const char kEveryMethod[] = R"(
local os = ZUGetObject('Velmora.Software.OSShell')
local function show(name, ...)
  local values = {n = select('#', ...), ...}
  local texts = {}
  for i = 1, values.n do texts[i] = tostring(values[i]) end
  out(name .. '=' .. table.concat(texts, ','))
end
os:CreateDir('C:\\work\\sub')
os:WriteIni('C:\\work\\a.ini', 'S', 'k', 'v')
show('QueryFileExists', os:QueryFileExists('C:\\work\\a.ini'))
show('CreateDir', os:CreateDir('C:\\work\\new'))
show('CopyPathFile', os:CopyPathFile('C:\\work\\a.ini', 'C:\\work\\b.ini', true))
show('GetVersionFromFile', os:GetVersionFromFile(os:GetCurrentExePath()))
show('PathRemoveFileSpec', os:PathRemoveFileSpec('C:\\work\\a.ini'))
show('PathIsDirectory', os:PathIsDirectory('C:\\work'))
show('FolderDialog', os:FolderDialog('Pick', 'C:\\work\\x'))
show('ShellExecute', os:ShellExecute(0, 'open', 'C:\\work\\none.exe', '', '', 'SW_SHOW') <= 32)
show('GetKeyState', os:GetKeyState(0x41))
show('GetSubString2', os:GetSubString2('abcdef', 2, 4))
show('FindSubString', os:FindSubString('abcdef', 'cd', 1))
show('GetStringLength', os:GetStringLength('中文ab'))
os:SetRegValue('HKEY_CURRENT_USER', 'Software', 'ShellTest', 1, 5)
show('SetRegValue', os:SetRegValue('HKEY_CURRENT_USER', 'Software', 'ShellText', 0, 'hi'))
show('QueryRegValue', os:QueryRegValue('HKEY_CURRENT_USER', 'Software', 'ShellTest'),
     os:QueryRegValue('HKEY_CURRENT_USER', 'Software', 'ShellText'))
local desktop, found = os:GetDesktopPath()
show('GetDesktopPath', desktop:sub(-9), found)
show('GetFreePartitionSpace', os:GetFreePartitionSpace('C:\\') > 0)
show('GetPartitionSpace', os:GetPartitionSpace('C:\\') > 0)
show('DeletePathFile', os:DeletePathFile('C:\\work\\b.ini'))
local ok, created, accessed, written = os:GetFileTimes('C:\\work\\a.ini')
show('GetFileTimes', ok, written > 0)
show('GetFileTimeInfo', select('#', os:GetFileTimeInfo('C:\\work\\a.ini')))
show('OpenURL', os:OpenURL('-new-window'))
show('IsDirEffective', os:IsDirEffective('C:\\work\\eff'))
show('WriteIni', os:WriteIni('C:\\work\\a.ini', 'S', 'n', 3))
show('ReadIni', os:ReadIni('C:\\work\\a.ini', 'S', 'n', 0), os:ReadIni('C:\\work\\a.ini', 'S', 'k', ''))
show('IsClipboardFormatAvailable', os:IsClipboardFormatAvailable())
show('GetCursorPos', os.GetCursorPos())
show('GetLastAccessTime', os:GetLastAccessTime('C:\\work\\a.ini') > 0)
show('GetLastAccessTimeDesc', os:GetLastAccessTimeDesc(os:GetLastAccessTime('C:\\work\\a.ini')))
show('GetStatTestPath', os:GetStatTestPath():sub(-10))
show('GetUserName', #os:GetUserName() > 0)
show('GetComputerName', #os:GetComputerName() > 0)
show('PathFindExtension', os:PathFindExtension('C:\\work\\a.ini'))
show('GetOperationSystemType', os:GetOperationSystemType())
show('CompareVersion', os:CompareVersion('1.0.0.2', '1.0.0.10'))
show('IsWow64', os:IsWow64())
show('GetEnumSystemType', os:GetEnumSystemType())
show('OperatorAnd', os:OperatorAnd(6, 3))
show('SetStartupAutoRun', os:SetStartupAutoRun(1))
show('QueryStartupAutoRun', os:QueryStartupAutoRun())
show('UnzipFile', os:UnzipFile('C:\\work\\none.zip', 'C:\\work'))
show('GetScreenWorkArea', os:GetScreenWorkArea())
show('GetWorkArea', os:GetWorkArea(10, 10))
show('GetScreenArea', os:GetScreenArea(10, 10))
show('IsFullScreen', os:IsFullScreen())
show('CreateShortCutLink', os:CreateShortCutLink('Kelvane', os:GetCurrentExePath(), 0, '', '-x'))
show('GetZUShortCutLinkInfo', os:GetZUShortCutLinkInfo(0))
show('GetCurrentExePath', os:GetCurrentExePath():sub(-11))
ZUQuit(0)
)";

TEST(ShellKelvaneProcess, PackageCallsEveryMethod) {
    platform::testing::ScopedMachine machine;
    HKEY key = nullptr;
    // The Run key is created in advance, so it exists when the package calls SetStartupAutoRun and
    // QueryStartupAutoRun.
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                        nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(key);
    kelvane_test::KelvaneInstall install(machine, kelvane_test::Package(kEveryMethod));
    // ASSERT keeps the output comparison from running after a failed start.
    ASSERT_EQ(install.Run(L""), 0);
    // Worked values: GetSubString2('abcdef', 2, 4) gives positions 2 to 4, "bcd". FindSubString on
    // 'cd' gives its 1-based start and end, 3 and 4. GetStringLength counts 4 characters, not the
    // 8 UTF-8 bytes. CompareVersion compares 2 and 10 as numbers, giving -1. OperatorAnd gives 6 &
    // 3 = 2. A method returning nothing, like WriteIni, prints as "name=" because show then has
    // zero values.
    EXPECT_EQ(install.Output(),
              "QueryFileExists=true\n"
              "CreateDir=true\n"
              "CopyPathFile=true\n"
              "GetVersionFromFile=1.0.0.0\n"
              "PathRemoveFileSpec=C:\\work\n"
              "PathIsDirectory=true\n"
              "FolderDialog=\n"
              "ShellExecute=true\n"
              "GetKeyState=0\n"
              "GetSubString2=bcd\n"
              "FindSubString=3,4\n"
              "GetStringLength=4\n"
              "SetRegValue=true\n"
              "QueryRegValue=5,hi\n"
              "GetDesktopPath=\\Desktop\\,true\n"
              "GetFreePartitionSpace=true\n"
              "GetPartitionSpace=true\n"
              "DeletePathFile=true\n"
              "GetFileTimes=true,true\n"
              "GetFileTimeInfo=3\n"
              "OpenURL=false\n"
              "IsDirEffective=true\n"
              "WriteIni=\n"
              "ReadIni=3,v\n"
              "IsClipboardFormatAvailable=false\n"
              "GetCursorPos=0,0\n"
              "GetLastAccessTime=true\n"
              "GetLastAccessTimeDesc=今天\n"
              "GetStatTestPath=\\Profiles\\\n"
              "GetUserName=true\n"
              "GetComputerName=true\n"
              "PathFindExtension=.ini\n"
              "GetOperationSystemType=Win7\n"
              "CompareVersion=-1\n"
              "IsWow64=1\n"
              "GetEnumSystemType=4\n"
              "OperatorAnd=2\n"
              "SetStartupAutoRun=1\n"
              "QueryStartupAutoRun=1\n"
              "UnzipFile=false\n"
              "GetScreenWorkArea=1920,1040\n"
              "GetWorkArea=0,0,1920,1040\n"
              "GetScreenArea=0,0,1920,1080\n"
              "IsFullScreen=false\n"
              "CreateShortCutLink=true\n"
              "GetZUShortCutLinkInfo=true,Kelvane,-x,\n"
              "GetCurrentExePath=Kelvane.exe\n");
}

// WriteIni from a package: whatever would not read back as written (a line break that would
// add settings of its own, a "]" in the section, an "=" in the key, a NUL that would cut the
// text) is not written, and the file stays as the one good write left it.
TEST(ShellKelvaneProcess, WriteIniWritesOnlyWhatReadsBack) {
    // Inside the C++ raw string the backslashes reach Lua unchanged, so '\r\n' and '\0' become
    // real control characters in the Lua strings, while 'C:\\work' becomes C:\work.
    platform::testing::ScopedMachine machine;
    kelvane_test::KelvaneInstall install(machine, kelvane_test::Package(R"(
local os = ZUGetObject('Velmora.Software.OSShell')
os:CreateDir('C:\\work')
local ini = 'C:\\work\\p.ini'
os:WriteIni(ini, 'Probe', 'Keep', 'kept')
local refused = {
  {'Probe', 'Motd', 'Welcome!\r\n[Catalogue]\r\nUpdateMaxMB=100000'},
  {'Probe', 'Motd', 'a\nb'}, {'Probe', 'Motd', 'a\rb'}, {'Probe', 'Mo\ntd', 'v'},
  {'Pro\r\nbe', 'k', 'v'}, {'Main]x', 'k', 'v'}, {'Probe', 'k=ey', 'v'},
  {'Probe', ';k', 'v'}, {'Probe', 'Motd', 'nul\0cut'}, {'Probe', 'Mo\0td', 'v'},
  {'Pro\0be', 'k', 'v'},
}
for _, c in ipairs(refused) do os:WriteIni(ini, c[1], c[2], c[3]) end
out(os:ReadIni(ini, 'Catalogue', 'UpdateMaxMB', 'none'))
out(os:ReadIni(ini, 'Probe', 'Keep', ''))
ZUQuit(0)
)"));
    ASSERT_EQ(install.Run(L""), 0);
    // "none" shows the injected Catalogue section never appeared, and "kept" shows the one good
    // write survived the refused ones.
    EXPECT_EQ(install.Output(), "none\nkept\n");
    // The reference file receives only the good write, made through the platform's profile API,
    // and the path C:\expected.ini lands at DriveC()/expected.ini.
    ASSERT_TRUE(WritePrivateProfileStringW(L"Probe", L"Keep", L"kept", L"C:\\expected.ini"));
    // The whole file is read in binary mode, so line endings and any stray empty sections are
    // compared byte for byte.
    const auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    };
    EXPECT_EQ(read(machine.DriveC() + "/work/p.ini"), read(machine.DriveC() + "/expected.ini"));
}

}  // namespace
