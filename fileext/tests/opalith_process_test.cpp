// Opalith.exe run for real in a temporary machine folder: the open-with hand-over for files of
// a registered type (to the stand-in the machine's system folder holds), the package for
// others, and the empty command line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the whole file as one string; an absent or empty file gives "", which is what the tests
// expect when nothing was written.
std::string ReadFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Sets the unnamed default value of the key under HKEY_CLASSES_ROOT, creating the key if needed.
// The size is in bytes and includes the terminating null: L"abcfile" is 7 characters, so 16 bytes.
// A failed ASSERT here only returns from this helper, so the calling test goes on.
void SetDefault(const std::wstring& key, const wchar_t* value) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                              &handle, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                   static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
}

// The program folder's files as hard links under <root>\<programFolder> and the package
// under <root>\Uar\Opalith: the program as a user installs it. The open-with stand-in in the
// system folder is the machine's own.
class OpalithInstall {
  public:
    // Hard-links each regular file of VELMORA_PROGRAM_DIR into root/programFolder (subfolders are
    // skipped) and copies the package to root/Uar/Opalith. It must run before Run, since the
    // started process inherits VELMORA_TEST_OUT from this process's environment.
    OpalithInstall(const platform::testing::ScopedMachine& machine, const fs::path& root,
                   const std::string& programFolder) {
        const fs::path program = root / programFolder;
        fs::create_directories(program);
        for (const auto& entry : fs::directory_iterator(VELMORA_PROGRAM_DIR)) {
            if (entry.is_regular_file()) {
                fs::create_hard_link(entry.path(), program / entry.path().filename());
            }
        }
        fs::create_directories(root / "Uar");
        fs::copy(VELMORA_OPALITH_PACKAGE, root / "Uar" / "Opalith", fs::copy_options::recursive);
        output_ = fs::path(machine.Folder()) / "output.txt";
        // The 1 overwrites any earlier value, so the output file is that of the most recently
        // built install.
        setenv("VELMORA_TEST_OUT", output_.c_str(), 1);
    }

    // Runs the program with the command line; the exit code, or -1 when it did not end.
    long Run(const std::wstring& commandLine) const {
        // CreateProcessW needs a writable command-line buffer, so the const argument is copied
        // first. With no application name, the first token of the line names the program.
        std::wstring text = commandLine;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, text.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &info)) {
            ADD_FAILURE() << "cannot start Opalith.exe, error " << GetLastError();
            return -1;
        }
        long code = -1;
        // Waits at most 30 seconds. A timeout or a failed wait both leave code at -1; the process
        // is then killed, and its exit code 99 is never read.
        if (WaitForSingleObject(info.hProcess, 30000) == WAIT_OBJECT_0) {
            DWORD exitCode = 0;
            GetExitCodeProcess(info.hProcess, &exitCode);
            code = static_cast<long>(exitCode);
        } else {
            TerminateProcess(info.hProcess, 99);
        }
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
        return code;
    }

    std::string Output() const { return ReadFile(output_); }
    std::string OpenWithLog() const {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        std::string host;
        if (!platform::ToHostPath((std::wstring(temp) + L"rundll32.log").c_str(), host)) {
            return {};
        }
        return ReadFile(host);
    }

  private:
    fs::path output_;
};

TEST(OpalithProcessTest, OpenWithOrPackage) {
    const std::string package =
        "path: D:\\dir\\my file.abc\n"
        "extension: .abc\n"
        "software: 101 Some Player (logo101.png)\n"
        "software: 205 Text Studio (logo205.png)\n"
        "software: 307 Archive Tool (logo307.png)\n"
        "gzip: 23 bytes -> ";
    // An empty openWith or output means that nothing at all may be written there.
    const struct {
        const char* name;
        std::vector<std::pair<std::wstring, const wchar_t*>> registry;
        const wchar_t* arguments;
        std::string openWith;  // the stand-in's log
        std::string output;    // the start of the package's output
    } cases[] = {
        {"registered open command",
         {{L".abc", L"abcfile"}, {L"abcfile\\shell\\open\\command", L"abc.exe \"%1\""}},
         L"\"D:\\dir\\my file.abc\"",
         "Shell32.dll,OpenAs_RunDLL D:\\dir\\my file.abc\n",
         ""},
        {"default verb",
         {{L".abc", L"abcfile"},
          {L"abcfile\\shell", L"play"},
          {L"abcfile\\shell\\play\\command", L"player.exe \"%1\""}},
         L"D:\\dir\\my file.abc",
         "Shell32.dll,OpenAs_RunDLL D:\\dir\\my file.abc\n",
         ""},
        {"default verb without its command",
         {{L".abc", L"abcfile"},
          {L"abcfile\\shell", L"play"},
          {L"abcfile\\shell\\open\\command", L"x.exe"}},
         L"\"D:\\dir\\my file.abc\"",
         "",
         package},
        {"no class", {}, L"\"D:\\dir\\my file.abc\"", "", package},
        {"no extension",
         {},
         L"D:\\dir\\README",
         "",
         "path: D:\\dir\\README\nextension: \n"
         "software: none\n"},
        {"empty command line", {}, L"", "", ""},
        {"quotes only", {}, L"\"\"\"\"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::ScopedMachine machine;
        // Root C:\Velmora with folder "Program" gives the program path used to build the command
        // line below.
        const OpalithInstall install(machine, fs::path(machine.DriveC()) / "Velmora", "Program");
        for (const auto& [key, value] : c.registry) {
            SetDefault(key, value);
        }
        std::wstring commandLine = L"\"C:\\Velmora\\Program\\Opalith.exe\"";
        // Arguments are appended only when non-empty, so the "empty command line" case runs the
        // bare quoted program path.
        if (c.arguments[0] != 0) {
            commandLine += L" " + std::wstring(c.arguments);
        }
        EXPECT_EQ(install.Run(commandLine), 0);
        // The handed-over process may write its log after Opalith.exe has exited, so the test
        // pumps for up to 20 s until the log appears.
        if (!c.openWith.empty()) {
            EXPECT_TRUE(
                platform::testing::PumpUntil([&] { return !install.OpenWithLog().empty(); }, 20s));
        }
        EXPECT_EQ(install.OpenWithLog(), c.openWith);
        const std::string output = install.Output();
        // The package output is compared only by its prefix, because what follows "gzip: 23 bytes
        // -> " varies. Its later lines are checked with find instead.
        EXPECT_EQ(output.substr(0, c.output.size()), c.output);
        if (c.output.empty()) {
            EXPECT_EQ(output, "");
        } else if (c.output == package) {
            EXPECT_NE(output.find("bytes, same text\n"), std::string::npos) << output;
            EXPECT_NE(output.find("thumbnail: code 0, 48x24\n"), std::string::npos) << output;
        }
    }
}

// The system folder's "rundll32.exe" is a file that cannot run: the failure is the exit code.
TEST(OpalithProcessTest, OpenWithDialogThatCannotStartFails) {
    platform::testing::ScopedMachine machine;
    const OpalithInstall install(machine, fs::path(machine.DriveC()) / "Velmora", "Program");
    const fs::path stand_in = fs::path(machine.DriveC()) / "windows" / "system32" / "rundll32.exe";
    fs::remove(stand_in);
    std::ofstream(stand_in) << "not a program";
    SetDefault(L".abc", L"abcfile");
    SetDefault(L"abcfile\\shell\\open\\command", L"abc.exe \"%1\"");
    // The type is registered, so Opalith tries the hand-over, and the failure must show as a
    // nonzero exit with no log and no package output.
    EXPECT_NE(install.Run(L"C:\\Velmora\\Program\\Opalith.exe D:\\x.abc"), 0);
    EXPECT_EQ(install.OpenWithLog(), "");
    EXPECT_EQ(install.Output(), "");
}

TEST(OpalithProcessTest, PackagesAreFoundAboveTheProgramFolder) {
    platform::testing::ScopedMachine machine;
    const fs::path driveD = fs::path(machine.Folder()) / "drive_d";
    fs::create_directories(driveD);
    fs::create_directories(fs::path(machine.Folder()) / "dosdevices");
    // Maps the machine's D: drive to drive_d through the dosdevices link, so D:\A\B\Opalith.exe
    // runs from the host folder drive_d/A/B.
    fs::create_directory_symlink(driveD, fs::path(machine.Folder()) / "dosdevices" / "d:");
    // The package lands in D:\A\Uar\Opalith, one level above the program folder B.
    const OpalithInstall install(machine, driveD / "A", "B");
    EXPECT_EQ(install.Run(L"D:\\A\\B\\Opalith.exe D:\\x.abc"), 0);
    // 34 characters: "path: D:\x.abc\n" is 15, "extension: .abc\n" is 16, and "sof" is 3.
    EXPECT_EQ(install.Output().substr(0, 34), "path: D:\\x.abc\nextension: .abc\nsof");
}

}  // namespace
