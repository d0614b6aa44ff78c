// Toskary.exe run for real in a temporary machine folder, beside the statistics stand-ins whose
// log shows what was reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/unique_handle.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace {

namespace fs = std::filesystem;

struct Case {
    const char* name;
    const wchar_t* arguments;
    std::vector<const char*> missing;   // files taken away from the program folder
    std::vector<std::string> reported;  // log lines expected, in order
};

std::string ReadLog() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    std::string host;
    if (!platform::ToHostPath((std::wstring(temp) + L"zu_stat_client.log").c_str(), host)) {
        return {};
    }
    std::ifstream file(host);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(ToskaryTest, ReportsTheInstallAndTheInstallerName) {
    const std::string setup = "setup kelvane " VELMORA_VERSION " module 0000";
    const std::string install = "kelvane\\install = 1";
    const std::string bag = "client\\installbag = \"setup_1.2.exe\"";
    const Case cases[] = {
        {"full path",
         L"\"-installname:C:\\Users\\Me\\Downloads\\setup_1.2.exe\"",
         {},
         {setup, install, bag}},
        {"switch alone", L"-installname:", {}, {setup, install}},
        {"no argument", L"", {}, {}},
        {"no switch", L"C:\\setup_1.2.exe", {}, {}},
        {"no statistics component", L"-installname:C:\\setup_1.2.exe", {"zu_stat_client.dll"}, {}},
        {"no main program",
         L"-installname:C:\\setup_1.2.exe",
         {"Kelvane.exe"},
         {"setup kelvane  module 0000", install, bag}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::ScopedMachine machine;
        const fs::path program = fs::path(machine.DriveC()) / "Velmora" / "Program";
        fs::create_directories(program);
        for (const auto& entry : fs::directory_iterator(VELMORA_PROGRAM_DIR)) {
            if (entry.is_regular_file()) {
                fs::create_hard_link(entry.path(), program / entry.path().filename());
            }
        }
        for (const char* file : c.missing) {
            fs::remove(program / file);
        }

        std::wstring commandLine = L"C:\\Velmora\\Program\\Toskary.exe";
        if (c.arguments[0] != L'\0') {
            commandLine += L" " + std::wstring(c.arguments);
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &info));
        platform::unique_handle process(info.hProcess);
        platform::unique_handle thread(info.hThread);
        ASSERT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
        DWORD code = 99;
        GetExitCodeProcess(process.get(), &code);
        EXPECT_EQ(code, 0u);

        const std::string log = ReadLog();
        std::size_t at = 0;
        for (const std::string& line : c.reported) {
            at = log.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        }
        if (c.reported.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_EQ(log.find("client\\installbag"),
                      c.reported.back() == bag ? log.find(bag) : std::string::npos)
                << log;
            const fs::path data = fs::path(machine.DriveC()) / "users" / "Public" / "Documents" /
                                  "Galdren Network" / "Kelvane" / "Profiles" / "Data";
            EXPECT_TRUE(fs::is_directory(data));
        }
    }
}

}  // namespace
