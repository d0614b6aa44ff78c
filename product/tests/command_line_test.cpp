// Switches of a command line: the map of handed-over switches and the program token.
#include "product/command_line.h"

#include <gtest/gtest.h>

namespace {

using Map = std::map<std::wstring, std::wstring>;

TEST(CommandLine, ParseCommandLineKeepsSwitchesWithNameAndValue) {
    const struct {
        const wchar_t* text;
        Map expected;
    } cases[] = {
        {L"-starttype:shellcontextmenu -lnkname:Foo",
         {{L"starttype", L"shellcontextmenu"}, {L"lnkname", L"Foo"}}},
        {L"-flag -x: -:y", {}},  // no colon, empty value, no name
        {L"-a:1 -a:2 /b:C:\\x", {{L"a", L"1"}, {L"b", L"C:\\x"}}},  // earlier wins; first colon
        {L"\"-lnkname:My Shortcut\" -Starttype:x",
         {{L"lnkname", L"My Shortcut"}, {L"Starttype", L"x"}}},
    };
    for (const auto& c : cases) {
        Map map{{L"old", L"value"}};
        CSoftwareApp::ParseCommandLine(c.text, map);
        EXPECT_EQ(map, c.expected);
    }
    // A null or empty text leaves the map as it was.
    Map map{{L"old", L"value"}};
    CSoftwareApp::ParseCommandLine(L"", map);
    CSoftwareApp::ParseCommandLine(nullptr, map);
    EXPECT_EQ(map, (Map{{L"old", L"value"}}));
}

TEST(CommandLine, SkipProgramTokenLeavesTheArguments) {
    EXPECT_STREQ(SkipProgramToken(L"\"C:\\Program Files\\K.exe\"  -show:hide"), L"-show:hide");
    EXPECT_STREQ(SkipProgramToken(L"C:\\K.exe -a:1 -b:2"), L"-a:1 -b:2");
    EXPECT_STREQ(SkipProgramToken(L"C:\\K.exe"), L"");
    EXPECT_EQ(SkipProgramToken(nullptr), nullptr);
}

}  // namespace
