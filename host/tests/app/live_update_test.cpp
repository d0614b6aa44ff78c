// Live update in the test process: the daily rule with an injected clock, and a manual request
// that fails for a missing companion and succeeds once it is back (the real updater stand-in
// answers through this process's messenger channel).
#include "host/app/live_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "host/app/soft_config.h"
#include "platform/debug.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"
#include "product/app_paths.h"

namespace {

namespace fs = std::filesystem;

// The machine member is built before SetUp runs, so both singletons resolve their folders and
// config.ini inside this test's fresh machine.
class LiveUpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CAppPaths::GetInstance()->Init();
        CSoftConfig::GetInstance()->Init();
    }
    platform::testing::ScopedMachine machine;
};

// A check is due when no time is stored, when the stored time is zero, or when at least 86400
// seconds have passed. For example, kNow - 86399 is one second short and not due, while kNow -
// 86400 is due; a stored time later than now is never due.
TEST_F(LiveUpdateTest, DailyRule) {
    constexpr std::int64_t kNow = 1700000000;
    const struct {
        const char* name;
        std::optional<std::int64_t> stored;
        std::int64_t now;
        bool due;
    } kCases[] = {
        {"missing", std::nullopt, kNow, true},
        {"zero", 0, kNow, true},
        {"one second short of a day", kNow - 86399, kNow, false},
        {"a full day", kNow - 86400, kNow, true},
        {"two days", kNow - 2 * 86400 - 5, kNow, true},
        {"clock set back", kNow + 100, kNow, false},
        {"clock set back by more than a day", kNow + 3 * 86400, kNow, false},
    };
    CSoftConfig* config = CSoftConfig::GetInstance();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // A null key and value make WritePrivateProfileString delete the whole LiveUpdate section,
        // so each case starts with no stored time.
        WritePrivateProfileStringW(
            L"LiveUpdate", nullptr, nullptr,
            (std::wstring(CAppPaths::GetInstance()->GetProfilesDir()) + L"config.ini").c_str());
        if (c.stored) {
            config->SetInt64(L"LiveUpdate", L"LastLiveUpdateTime",
                             static_cast<std::uint64_t>(*c.stored));
        }
        CLiveUpdateOptions options;
        options.clock = [&] { return c.now; };
        // Even without Init, DailyCheck applies the rule and returns 0. It writes the time only
        // when the check is due.
        CLiveUpdate update(options);  // not initialised: nothing is started
        EXPECT_EQ(update.DailyCheck(), 0);
        // When due, the stored time becomes now; otherwise it keeps its old value. The -1 default
        // shows the key is still absent in the "missing" case.
        EXPECT_EQ(config->GetInt64(L"LiveUpdate", L"LastLiveUpdateTime", -1),
                  c.due ? c.now : c.stored.value_or(-1));
        // A missing time is passed as 0, which is why "missing" and "zero" both come out due.
        EXPECT_EQ(IsLiveUpdateDue(c.stored.value_or(0), c.now), c.due);
    }
}

std::string UpdaterLog() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    std::string host;
    platform::ToHostPath((std::wstring(temp) + L"GaldrenLiveUD.log").c_str(), host);
    std::ifstream file(host, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool TraceSeen(const std::wstring& text) {
    for (const std::wstring& trace : platform::TakeDebugTraces()) {
        if (trace.find(text) != std::wstring::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(LiveUpdateTest, ManualUpdateRunsAgainOnceAMissingFileIsBack) {
    // A program folder with every file of the build but one companion.
    const fs::path stage = fs::path(machine.DriveC()) / "stage";
    fs::create_directories(stage);
    // Hard links copy no bytes. Leaving zlib1.dll out is what makes the first manual request fail.
    for (const auto& entry : fs::directory_iterator(VELMORA_PROGRAM_DIR)) {
        if (entry.is_regular_file() && entry.path().filename() != "zlib1.dll") {
            fs::create_hard_link(entry.path(), stage / entry.path().filename());
        }
    }
    // The traces taken here are thrown away, so the search below only sees traces written after
    // the manual request.
    platform::TakeDebugTraces();
    CLiveUpdateOptions options;
    options.programDir = L"C:\\stage\\";
    options.tempDir = L"C:\\temp\\";
    CLiveUpdate update(options);
    // Init returns 1 here; the manual requests below are made on the initialised instance.
    ASSERT_EQ(update.Init(), 1);

    update.ManualUpdate();
    // Message pumping is needed because the updater's answer comes through this process's
    // messenger channel. The missing file shows up only as a debug trace, and the empty log shows
    // the updater never ran.
    ASSERT_TRUE(platform::testing::PumpUntil([] { return TraceSeen(L"cannot copy zlib1.dll"); },
                                             std::chrono::seconds(30)));
    EXPECT_EQ(UpdaterLog(), "");

    fs::create_hard_link(fs::path(VELMORA_PROGRAM_DIR) / "zlib1.dll", stage / "zlib1.dll");
    update.ManualUpdate();
    ASSERT_TRUE(platform::testing::PumpUntil(
        [] { return UpdaterLog().find("no update") != std::string::npos; },
        std::chrono::seconds(30)));
    const std::string log = UpdaterLog();
    // This is a prefix test: the log starts with the manual run, and the process id it reports is
    // this test process.
    EXPECT_EQ(log.rfind("start manual\n", 0), 0U) << log;
    EXPECT_NE(log.find("companions present\n"), std::string::npos) << log;
    EXPECT_NE(log.find("process_id = " + std::to_string(GetCurrentProcessId()) + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("reply d13:restart_param0:e\n"), std::string::npos) << log;
    // The updater runs from a copy placed under tempDir\GaldrenLiveUD\CopyFile, which is where
    // this looks for it.
    EXPECT_TRUE(fs::exists(fs::path(machine.DriveC()) / "temp" / "GaldrenLiveUD" / "CopyFile" /
                           "GaldrenLiveUD.exe"));
    // After Uninit the instance reports itself no longer initialised.
    update.Uninit();
    EXPECT_FALSE(update.IsInitialised());
}

}  // namespace
