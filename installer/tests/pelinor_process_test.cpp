// Pelinor.dll loaded as the installer loads it, its operations run against real processes:
// Kelvane.exe with a waiting package, and copies of the probe program.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "installer/pelinor/plugin_stack.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/unique_handle.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "tests/support/kelvane_install.h"

namespace {

namespace fs = std::filesystem;
using Entry = PluginStackEntry;
using PluginCall = void (*)(HWND, int, char*, PluginStackEntry**);

// Loads Pelinor.dll from the program folder and looks up its three exports in the index order of
// kIsSoftwareRunning, kKillProcess and kStartAsUser. top_ is the test's own string stack, handed
// to each call.
class PelinorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::wstring dll =
            platform::FromHostPath(std::string(VELMORA_PROGRAM_DIR) + "/Pelinor.dll");
        module_.reset(LoadLibraryW(dll.c_str()));
        ASSERT_TRUE(module_) << GetLastError();
        for (const char* name : {"IsSoftwareRunning", "KillProcess", "StartAsUser"}) {
            calls_.push_back(reinterpret_cast<PluginCall>(GetProcAddress(module_.get(), name)));
            ASSERT_NE(calls_.back(), nullptr) << name;
        }
    }
    // Sets the release event so probes the test started can end, waits on each kept probe handle,
    // then waits until no process of this test's probe name remains. Last, it frees any stack
    // entries a failed test left.
    void TearDown() override {
        // Manual reset (TRUE) keeps the event set for every waiting probe instead of releasing
        // only one.
        platform::unique_handle release(
            CreateEventW(nullptr, TRUE, FALSE, L"InstallerProbeRelease"));
        SetEvent(release.get());
        for (auto& process : probes_) {
            WaitForSingleObject(process.get(), 30000);
        }
        // A probe the plug-in started may open the event only now: it stays set until every
        // copy of the probe has ended, so none is left waiting on an event nobody sets.
        platform::testing::PumpUntil([&] { return !Running(unique_ + ".exe"); },
                                     std::chrono::seconds(30));
        while (top_ != nullptr) {
            Entry* next = top_->next;
            GlobalFree(top_);
            top_ = next;
        }
    }

    // Pushes texts so that the first one given ends on top.
    void Push(std::vector<std::string> texts) {
        for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
            // Each block is a pointer-sized link plus the text and its null, sized to the text
            // rather than to the string size. GPTR gives zeroed fixed memory that GlobalFree
            // releases.
            auto* entry = static_cast<Entry*>(GlobalAlloc(GPTR, sizeof(Entry*) + it->size() + 1));
            std::memcpy(entry->text, it->c_str(), it->size() + 1);
            entry->next = top_;
            top_ = entry;
        }
    }
    // Calls an export with the stack and returns what it left on the stack, top first.
    std::vector<std::string> Call(int which, int stringSize = 1024) {
        // The export pops and pushes through &top_. Whatever remains is drained and freed here, so
        // the next call starts from an empty stack unless the test pushes again.
        calls_[which](nullptr, stringSize, nullptr, &top_);
        std::vector<std::string> left;
        while (top_ != nullptr) {
            left.emplace_back(top_->text);
            Entry* next = top_->next;
            GlobalFree(top_);
            top_ = next;
        }
        return left;
    }

    // A copy of the probe program at a host path.
    static void CopyProbe(const fs::path& target) {
        fs::create_directories(target.parent_path());
        fs::copy_file(VELMORA_PROBE, target, fs::copy_options::overwrite_existing);
    }
    // Starts a probe copy by its quoted machine path. The thread handle is closed at once, and the
    // process handle is owned by probes_ so TearDown can wait on it; the returned raw handle must
    // not be closed by the caller.
    HANDLE StartProbe(const fs::path& host) {
        std::wstring commandLine = L"\"" + platform::FromHostPath(host.string()) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        EXPECT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &info));
        CloseHandle(info.hThread);
        probes_.emplace_back(info.hProcess);
        return info.hProcess;
    }
    // Compares the exact executable file name, case included, with each process in a fresh
    // snapshot.
    static bool Running(const std::string& name) {
        platform::unique_file snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof(entry);
        for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok;
             ok = Process32NextW(snapshot.get(), &entry)) {
            if (platform::WideToUtf8(entry.szExeFile) == name) {
                return true;
            }
        }
        return false;
    }
    static std::string ReadFile(const fs::path& path) {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    platform::testing::ScopedMachine machine_;
    platform::unique_module module_;
    std::vector<PluginCall> calls_;
    std::vector<platform::unique_handle> probes_;
    Entry* top_ = nullptr;
    // Probe file names carry this process's id, so test processes running side by side neither see
    // nor end each other's probes.
    const std::string unique_ = "probe" + std::to_string(GetCurrentProcessId());
};

// Indices into calls_, in the order SetUp looks the exports up.
constexpr int kIsSoftwareRunning = 0;
constexpr int kKillProcess = 1;
constexpr int kStartAsUser = 2;

// Pushes 0 before the main program starts, 1 once its package has printed ready, and 0 again after
// the program is killed.
TEST_F(PelinorTest, IsSoftwareRunningFollowsTheMainProgram) {
    EXPECT_EQ(Call(kIsSoftwareRunning), std::vector<std::string>{"0"});
    kelvane_test::KelvaneInstall install(machine_, kelvane_test::Package("out('ready')\n"));
    kelvane_test::Process kelvane = install.Start(L"");
    ASSERT_TRUE(install.WaitForOutput("ready"));
    EXPECT_EQ(Call(kIsSoftwareRunning), std::vector<std::string>{"1"});
    kelvane.Kill();
    ASSERT_EQ(kelvane.Wait(), 99);
    EXPECT_EQ(Call(kIsSoftwareRunning), std::vector<std::string>{"0"});
}

// Two probes share one file name. KillProcess is tried with an empty stack, a full path and an
// unknown name, each ending nothing, and then with the name in upper case, which ends exactly one
// probe.
TEST_F(PelinorTest, KillProcessEndsTheFirstProcessOfThatFileName) {
    const fs::path exe = fs::path(machine_.DriveC()) / "tools" / (unique_ + ".exe");
    CopyProbe(exe);
    HANDLE first = StartProbe(exe);
    HANDLE second = StartProbe(exe);
    // A .out file next to the executable shows at least one probe has run its start-up before any
    // name is looked up.
    ASSERT_TRUE(platform::testing::PumpUntil([&] { return fs::exists(exe.string() + ".out"); },
                                             std::chrono::seconds(30)));

    // Nothing on the stack: nothing pushed, nothing ended.
    EXPECT_TRUE(Call(kKillProcess).empty());
    // A full path never matches a file name.
    Push({platform::WideToUtf8(platform::FromHostPath(exe.string()))});
    EXPECT_EQ(Call(kKillProcess), std::vector<std::string>{"0"});
    Push({"nosuch" + unique_ + ".exe"});
    EXPECT_EQ(Call(kKillProcess), std::vector<std::string>{"0"});

    // Case is ignored; only the first of the two ends.
    std::string upper = unique_ + ".EXE";
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    Push({upper});
    EXPECT_EQ(Call(kKillProcess), std::vector<std::string>{"1"});
    // The first probe ends within 30 seconds while the second is still running at a zero wait, so
    // exactly one process was ended.
    EXPECT_EQ(WaitForSingleObject(first, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// StartAsUser from an installer at high integrity, on Windows 6.1 and 5.1, with and without
// working integrity levels.
TEST_F(PelinorTest, StartAsUserStartsTheQuotedProgramAtMediumIntegrity) {
    // The program lies under folders with blanks. Program.exe at the drive root is where an
    // unquoted command line would resolve first, so its .out file must never appear.
    const fs::path drive(machine_.DriveC());
    const fs::path program = drive / "Program Files" / "Test Dir" / (unique_ + ".exe");
    const fs::path decoy = drive / "Program.exe";
    CopyProbe(program);
    CopyProbe(decoy);
    const std::string path = platform::WideToUtf8(platform::FromHostPath(program.string()));

    // Each case sets the reported Windows version and a security.ini that starts tokens at
    // S-1-16-12288, with or without integrity levels. starts says whether the probe should run,
    // and label is the integrity text the probe prints.
    struct Case {
        const char* version;
        bool levels;
        bool starts;
        const char* label;
    };
    const Case cases[] = {
        {"6.1", true, true, "S-1-16-8192"},
        {"6.1", false, false, ""},
        {"5.1", false, true, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + (c.levels ? " with levels" : " without levels"));
        HKEY key = nullptr;
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        const std::wstring version = platform::Utf8ToWide(c.version);
        RegSetValueExW(key, L"CurrentVersion", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(version.c_str()),
                       static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
        std::ofstream(fs::path(machine_.Folder()) / "security.ini")
            << "[Tokens]\nIntegrity=S-1-16-12288\nIntegrityLevels=" << (c.levels ? 1 : 0) << "\n";
        // Removing the old output lets each case read only its own probe's lines.
        fs::remove(program.string() + ".out");

        // The path ends on top with the parameters under it, the order in which StartAsUser pops
        // them.
        Push({path, "-x \"a b\""});
        EXPECT_TRUE(Call(kStartAsUser).empty());
        EXPECT_EQ(Running(unique_ + ".exe"), c.starts);
        if (c.starts) {
            ASSERT_TRUE(platform::testing::PumpUntil(
                [&] { return fs::exists(program.string() + ".out"); }, std::chrono::seconds(30)));
            // Expected: the path quoted by the plug-in, one blank, the parameters as given, then
            // the label line.
            EXPECT_EQ(ReadFile(program.string() + ".out"),
                      "\"" + path + "\" -x \"a b\"\n" + c.label + "\n");
        }
        EXPECT_FALSE(fs::exists(decoy.string() + ".out"));
        platform::unique_handle release(
            CreateEventW(nullptr, TRUE, FALSE, L"InstallerProbeRelease"));
        SetEvent(release.get());
        ASSERT_TRUE(platform::testing::PumpUntil([&] { return !Running(unique_ + ".exe"); },
                                                 std::chrono::seconds(30)));
        // The probe has ended, so the event is reset and the next case's probe waits again.
        ResetEvent(release.get());
    }
}

// With a string size of the path length + 8, the popped parameters are cut to size - 1 characters;
// a 30-character path gives size 38 and 37 x's in the recorded command.
TEST_F(PelinorTest, StringsLongerThanTheStringSizeAreCut) {
    const fs::path program = fs::path(machine_.DriveC()) / "p" / (unique_ + ".exe");
    CopyProbe(program);
    const std::string path = platform::WideToUtf8(platform::FromHostPath(program.string()));
    // The path fits with room to spare, so only the 100-character parameter text is cut.
    const int size = static_cast<int>(path.size()) + 8;
    Push({path, std::string(100, 'x')});
    EXPECT_TRUE(Call(kStartAsUser, size).empty());
    ASSERT_TRUE(platform::testing::PumpUntil([&] { return fs::exists(program.string() + ".out"); },
                                             std::chrono::seconds(30)));
    const std::string out = ReadFile(program.string() + ".out");
    EXPECT_EQ(out.substr(0, out.find('\n')),
              "\"" + path + "\" " + std::string(static_cast<std::size_t>(size - 1), 'x'));
}

}  // namespace
