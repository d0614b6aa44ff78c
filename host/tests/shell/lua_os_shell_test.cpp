// "Velmora.Software.OSShell" as the Lua code sees it: argument conversion, results, the
// UTF-16 positions of the text methods, profile files, registry writes and zip extraction.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "host/shell/lua_os_shell.h"
#include "luabridge/testing/lua_fixture.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

namespace fs = std::filesystem;

class LuaOsShellTest : public LuaFixture {
  protected:
    void SetUp() override {
        LuaFixture::SetUp();
        // The callback gives the profile folder: GetStatTestPath answers with it, and the host
        // folder it names is checked in FilesThroughLua.
        CLuaSoftwareOSShell::Register(env_, [] { return std::wstring(L"C:\\Prof\\Profiles\\"); });
        // The global `os` is replaced with the shell object for the rest of each test's scripts.
        ASSERT_TRUE(Run("os = ZUGetObject('Velmora.Software.OSShell')"));
    }
    // The results of a Lua expression list, joined by "|" with tostring().
    std::string Eval(const std::string& expression) {
        // pack keeps trailing nils through select('#'), so a call that returns nothing gives "", a
        // lone nil gives "nil", and two results 4 and 4 give "4|4".
        const std::string text =
            "local function pack(...) return {n = select('#', ...), ...} end\n"
            "local r = pack(" +
            expression +
            ")\n"
            "local s = {}\nfor i = 1, r.n do s[i] = tostring(r[i]) end\n"
            "result = table.concat(s, '|')";
        // A Lua error gives "<error>", which no expected result equals.
        if (!Run(text.c_str())) {
            return "<error>";
        }
        return GlobalText("result");
    }

    platform::testing::ScopedMachine machine_;
};

TEST_F(LuaOsShellTest, SubstringsCountUtf16Units) {
    // "a😀b": the emoji outside the basic plane takes two units.
    const struct {
        const char* expression;
        const char* result;
    } cases[] = {
        {"os:GetSubString2('abc', 0, -1)", "abc"},
        {"os:GetSubString2('abc', 1, 0)", ""},
        {"os:GetSubString2('abc', 2, 2)", "b"},
        {"os:GetSubString2('abc', 2, 99)", "bc"},
        {"os:GetSubString2('abc', 3, 1)", ""},
        {"os:GetSubString2('abc', 5, 9)", ""},
        {"os:GetSubString2('abc', -3, -2)", "a"},
        {"os:GetSubString2('a\\240\\159\\152\\128b', 2, 3)", "\xF0\x9F\x98\x80"},
        {"os:GetSubString2('a\\240\\159\\152\\128b', 4, 4)", "b"},
        {"os:GetSubString2('', 1, -1)", ""},
        {"os.GetSubString2(nil, 'abc', 1, 2)", ""},
        {"os:GetStringLength('a\\240\\159\\152\\128b')", "4"},
        {"os:GetStringLength('中文')", "2"},
        {"os:FindSubString('a\\240\\159\\152\\128bcb', 'b', 1)", "4|4"},
        {"os:FindSubString('abcabc', 'bc', 3)", "5|6"},
        {"os:FindSubString('abcabc', 'bc', -4)", "2|3"},
        {"os:FindSubString('abc', 'x', 1)", ""},
        // Positions at and beyond the 64-bit limits.
        {"os:GetSubString2('abc', -2^63, -2^63)", "a"},
        {"os:GetSubString2('abc', -2^63, 2)", "ab"},
        {"os:GetSubString2('abc', 2, 2^63)", "bc"},
        {"os:GetSubString2('abc', -1e300, 1e300)", "abc"},
        {"os:FindSubString('abcabc', 'bc', -2^63)", "2|3"},
        {"os:FindSubString('abcabc', 'bc', 1e300)", ""},
        {"os:GetFreePartitionSpace('')", "-1"},
        {"os:OperatorAnd(12, 10)", "8"},
        {"os:CompareVersion('1.0.0.1', '1.0.0.0')", "1"},
        {"os:CompareVersion('1.0.0.0', 'abc')", "0"},
        {"os:PathFindExtension('C:\\\\a\\\\b.txt')", ".txt"},
        {"os:PathFindExtension('C:\\\\a\\\\b')", ""},
        {"os:PathFindExtension('')", ""},
        {"os:PathRemoveFileSpec('C:\\\\a\\\\b.txt')", "C:\\a"},
        {"os:PathRemoveFileSpec('b.txt')", ""},
        {"os:PathRemoveFileSpec('C:\\\\' .. string.rep('x', 1100))", ""},
        {"os:GetLastAccessTimeDesc(0)", "未知"},
    };
    // Positions are 1-based and inclusive and count UTF-16 units; negative ones count from the
    // end, so -3 to -2 of 'abc' is "a". A start past the text gives "" and an end past it is cut
    // to the length, so 2 to 99 gives "bc". The emoji takes positions 2 and 3, so 'b' is at 4.
    // FindSubString answers the start and end of the first match at or after its position, and
    // nothing on a miss; positions at or beyond 2^63, or 1e300, are clamped to the text.
    for (const auto& c : cases) {
        // Among the other rows, 12 AND 10 is 1100 AND 1010 in binary, which is 1000, or 8;
        // CompareVersion answers 1 for a higher first version and 0 when one side is not a
        // version; a path of over 1100 characters gives "" from PathRemoveFileSpec.
        EXPECT_EQ(Eval(c.expression), c.result) << c.expression;
    }
}

TEST_F(LuaOsShellTest, SelfChecksAndArgumentErrors) {
    // Called with '.' and a self that is not the shell object, the method answers nothing, and the
    // file-copy methods answer false; a call missing arguments answers false too.
    EXPECT_EQ(Eval("os.QueryFileExists({}, 'C:\\\\')"), "");
    EXPECT_EQ(Eval("os.CopyPathFile(nil, 'a', 'b')"), "false");
    EXPECT_EQ(Eval("os:CopyPathFile('a')"), "false");
    // GetCursorPos does not look at its self.
    platform::SetCursorPosition(POINT{12, 34});
    // GetCursorPos answers the position set here even when called with '.' and no self.
    EXPECT_EQ(Eval("os.GetCursorPos()"), "12|34");
    // The cursor is put back at 0, 0 so later tests see the default.
    platform::SetCursorPosition(POINT{0, 0});
    // A boolean where a path is expected, and a nil among ShellExecute's arguments, each raise a
    // Lua error, so Run fails.
    EXPECT_FALSE(Run("os:QueryFileExists(5 == 5)"));
    EXPECT_FALSE(Run("os:ShellExecute(0, 'open', 'x', nil, '', 'SW_SHOW')"));
}

TEST_F(LuaOsShellTest, FilesThroughLua) {
    fs::create_directories(machine_.DriveC() + "/d");
    std::ofstream(machine_.DriveC() + "/d/f.txt") << "x";
    const struct {
        const char* expression;
        const char* result;
    } cases[] = {
        {"os:QueryFileExists('C:\\\\d\\\\f.txt')", "true"},
        {"os:QueryFileExists('')", ""},
        {"os:PathIsDirectory('C:\\\\d')", "true"},
        {"os:PathIsDirectory('C:\\\\d\\\\f.txt')", ""},
        {"os:CreateDir('C:\\\\d\\\\new\\\\deep')", "true"},
        {"os:CreateDir('C:\\\\d\\\\new\\\\deep')", "true"},
        {"os:CreateDir('C:\\\\d\\\\f.txt\\\\x')", "false"},
        {"os:CreateDir('')", ""},
        {"os:CopyPathFile('C:\\\\d\\\\f.txt', 'C:\\\\d\\\\g.txt', true)", "true"},
        {"os:CopyPathFile('C:\\\\d\\\\f.txt', 'C:\\\\d\\\\g.txt', true)", "false"},
        {"os:DeletePathFile('C:\\\\d\\\\g.txt')", "true"},
        {"os:IsDirEffective('C:\\\\d\\\\made')", "true"},
        {"os:GetFileTimes('C:\\\\d\\\\missing')", ""},
        {"os:GetFileTimeInfo('C:\\\\d\\\\missing')", ""},
        {"os:GetLastAccessTime('C:\\\\d\\\\missing')", "0"},
        {"os:GetVersionFromFile('C:\\\\d\\\\f.txt')", ""},
        {"os:GetStatTestPath()", "C:\\Prof\\Profiles\\"},
        {"os:UnzipFile('', 'C:\\\\d')", ""},
        {"os:UnzipFile('C:\\\\d\\\\none.zip', 'C:\\\\d')", "false"},
    };
    // CreateDir answers true for a folder that already exists and false under a file; CopyPathFile
    // with true as its third argument refuses to overwrite, so the second copy answers false;
    // calls on a missing file answer nothing, or 0 for GetLastAccessTime.
    for (const auto& c : cases) {
        EXPECT_EQ(Eval(c.expression), c.result) << c.expression;
    }
    // After the calls, the host folder the registration callback names exists.
    EXPECT_TRUE(fs::is_directory(machine_.DriveC() + "/Prof/Profiles"));
    // For an existing file GetFileTimes answers four values and GetFileTimeInfo three.
    EXPECT_EQ(Eval("select('#', os:GetFileTimes('C:\\\\d\\\\f.txt'))"), "4");
    EXPECT_EQ(Eval("select('#', os:GetFileTimeInfo('C:\\\\d\\\\f.txt'))"), "3");
}

// FIFOs, devices and folders where a file is expected: each call answers its failure at once.
TEST_F(LuaOsShellTest, PathsThatAreNoFilesFail) {
    fs::create_directories(machine_.DriveC() + "/d/folder");
    // Opening a FIFO for reading waits until a writer appears, so each call here returning at all
    // is part of the check.
    ASSERT_EQ(mkfifo((machine_.DriveC() + "/d/fifo").c_str(), 0600), 0);
    const struct {
        const char* call;
        const char* result;
    } calls[] = {
        {"os:GetFileTimes(P)", ""},
        {"os:GetFileTimeInfo(P)", ""},
        {"os:GetLastAccessTime(P)", "0"},
        {"os:CopyPathFile(P, 'C:\\\\d\\\\copy', false)", "false"},
        {"os:GetVersionFromFile(P)", ""},
        {"os:ReadIni(P, 'S', 'k', 'none')", "none"},
        {"os:UnzipFile(P, 'C:\\\\d')", "false"},
    };
    // A FIFO, a folder and a device path on drive Z; each is set as the global P that every call
    // in the list reads.
    for (const char* path : {"C:\\\\d\\\\fifo", "C:\\\\d\\\\folder", "Z:\\\\dev\\\\zero"}) {
        ASSERT_TRUE(Run((std::string("P = '") + path + "'").c_str()));
        for (const auto& c : calls) {
            // Only the time calls are skipped for the folder; the rest must still fail on it.
            if (std::string(path) == "C:\\\\d\\\\folder" &&
                std::string(c.call).find("Time") != std::string::npos) {
                continue;  // a folder has times of its own
            }
            EXPECT_EQ(Eval(c.call), c.result) << path << " " << c.call;
        }
    }
    // No copy was made from any of the three paths.
    EXPECT_FALSE(fs::exists(machine_.DriveC() + "/d/copy"));
}

TEST_F(LuaOsShellTest, ProfileFiles) {
    fs::create_directories(machine_.DriveC() + "/i");
    // A number, a text, a table, a 200-character text and three writes with non-UTF-8 bytes in the
    // value, key or section.
    ASSERT_TRUE(
        Run("os:WriteIni('C:\\\\i\\\\a.ini', 'S', 'n', 42)\n"
            "os:WriteIni('C:\\\\i\\\\a.ini', 'S', 't', 'hello 世界')\n"
            "os:WriteIni('C:\\\\i\\\\a.ini', 'S', 'x', {})\n"
            "os:WriteIni('C:\\\\i\\\\a.ini', 'S', 'long', string.rep('y', 200))\n"
            // Bytes that are not UTF-8 are not written, in place of being replaced.
            "os:WriteIni('C:\\\\i\\\\a.ini', 'S', 'bad', 'caf\\233')\n"
            "os:WriteIni('C:\\\\i\\\\a.ini', 'S', 'b\\255d', 'v')\n"
            "os:WriteIni('C:\\\\i\\\\a.ini', 'S\\192\\175', 'k', 'v')"));
    const struct {
        const char* expression;
        const char* result;
    } cases[] = {
        {"os:ReadIni('C:\\\\i\\\\a.ini', 'S', 'n', 0)", "42"},
        {"os:ReadIni('C:\\\\i\\\\a.ini', 's', 'N', 'd')", "42"},
        {"os:ReadIni('C:\\\\i\\\\a.ini', 'S', 't', '')", "hello 世界"},
        {"os:ReadIni('C:\\\\i\\\\a.ini', 'S', 'missing', 7)", "7"},
        {"os:ReadIni('C:\\\\i\\\\a.ini', 'S', 'missing', 'fallback')", "fallback"},
        {"os:ReadIni('C:\\\\i\\\\a.ini', 'S', 'missing', '')", ""},
        {"os:ReadIni('C:\\\\i\\\\a.ini', 'S', 'x', '')", ""},
        {"os:ReadIni('C:\\\\i\\\\a.ini', 'S', 'n', {})", ""},
        {"#os:ReadIni('C:\\\\i\\\\a.ini', 'S', 'long', '')", "127"},
        {"os:ReadIni('C:\\\\i\\\\a.ini', 'S', 'bad', 'none')", "none"},
        {"os:ReadIni('C:\\\\i\\\\a.ini', 'S', 'b\\239\\191\\189d', 'none')", "none"},
        {"os:ReadIni('C:\\\\i\\\\a.ini', 'S\\239\\191\\189\\239\\191\\189', 'k', 'none')", "none"},
    };
    // Section and key names match without regard to case; a missing key answers its default, even
    // a numeric one; a table default gives ""; the 200-character value reads back as 127 bytes;
    // the last three look up the names as they would read had their bad bytes been replaced, and
    // find nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(Eval(c.expression), c.result) << c.expression;
    }
}

TEST_F(LuaOsShellTest, RegistryThroughLua) {
    HKEY key = nullptr;
    // The key is created first: writes under an existing key can succeed, while the missing key
    // further down must fail.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\L", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // Each write answers whether the value was stored.
    const struct {
        const char* call;
        const char* stored;
    } writes[] = {
        {"os:SetRegValue('HKEY_CURRENT_USER', 'Software\\\\L', 'n', 1, 77)", "true"},
        {"os:SetRegValue('hkey_current_user', 'Software\\\\L', 's', 0, 'text')", "true"},
        {"os:SetRegValue('HKEY_CURRENT_USER', 'Software\\\\L', 'bad', 0, 5)", "false"},
        {"os:SetRegValue('HKEY_CURRENT_USER', 'Software\\\\L', 'other', 2, 'x')", "false"},
        {"os:SetRegValue('HKEY_CURRENT_USER', 'Software\\\\Missing', 'n', 1, 1)", "false"},
        {"os:SetRegValue('HKCU', 'Software\\\\L', 'n2', 1, 1)", "false"},
        {"os:SetRegValue('HKEY_CURRENT_USER', 'Software\\\\L')", "false"},
    };
    // Type 1 with a number and type 0 with a text are stored; a number under type 0, any type 2,
    // the abbreviation HKCU or missing arguments are not, while the root name is matched without
    // regard to case.
    for (const auto& w : writes) {
        EXPECT_EQ(Eval(w.call), w.stored) << w.call;
    }
    const struct {
        const char* expression;
        const char* result;
    } cases[] = {
        {"os:QueryRegValue('HKEY_CURRENT_USER', 'Software\\\\L', 'n')", "77"},
        {"os:QueryRegValue('HKEY_CURRENT_USER', 'Software\\\\L', 's')", "text"},
        {"os:QueryRegValue('HKEY_CURRENT_USER', 'Software\\\\L', 'bad')", "nil"},
        {"os:QueryRegValue('HKEY_CURRENT_USER', 'Software\\\\L', 'other')", "nil"},
        {"os:QueryRegValue('HKEY_CURRENT_USER', 'Software\\\\L', 'n2')", "nil"},
        {"os:QueryRegValue('HKEY_CURRENT_USER', 'Software\\\\L')", "nil"},
    };
    // Every refused write left no value, so each query answers nil, as does a query without a
    // value name.
    for (const auto& c : cases) {
        EXPECT_EQ(Eval(c.expression), c.result) << c.expression;
    }
    // The key of a missing subkey is not created.
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Missing", 0, KEY_READ, &key),
              ERROR_SUCCESS);
}

// A value the registry cannot keep reaches the script as not stored: the user's hive file is
// damaged past what a hand edit makes, so the registry reads it but writes nothing to it.
TEST_F(LuaOsShellTest, RegistryWritesToADamagedHiveAreToldAsNotStored) {
    // The hive file in the machine's folder, with one readable value under Software\L and one
    // whose data is not hex.
    const std::string hive = machine_.Folder() + "/user.reg";
    const std::string text =
        "WINE REGISTRY Version 2\n"
        "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run] 1\n"
        "[Software\\\\L] 1\n\"n\"=dword:00000001\n\"Bad\"=dword:xyz\n";
    std::ofstream(hive, std::ios::binary) << text;
    ::testing::internal::CaptureStderr();
    const struct {
        const char* call;
        const char* result;
    } cases[] = {
        {"os:QueryRegValue('HKEY_CURRENT_USER', 'Software\\\\L', 'n')", "1"},
        {"os:SetRegValue('HKEY_CURRENT_USER', 'Software\\\\L', 'n', 1, 2)", "false"},
        {"os:SetRegValue('HKEY_CURRENT_USER', 'Software\\\\L', 's', 0, 'x')", "false"},
        {"os:SetStartupAutoRun(1)", "0"},
        {"os:SetStartupAutoRun(0)", "1"},  // nothing there to remove
        {"os:QueryRegValue('HKEY_CURRENT_USER', 'Software\\\\L', 'n')", "1"},
    };
    // The readable value is still answered, before and after the writes, while every write is told
    // as not stored.
    for (const auto& c : cases) {
        EXPECT_EQ(Eval(c.call), c.result) << c.call;
    }
    // The registry warns that the hive is damaged.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("is damaged"), std::string::npos);
    std::ifstream in(hive, std::ios::binary);
    // The hive file is byte for byte the text written above, so nothing was written back to it.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST_F(LuaOsShellTest, SystemFactsAndScreen) {
    const struct {
        const char* expression;
        const char* result;
    } cases[] = {
        {"os:GetOperationSystemType()", "Win7"},
        {"os:GetEnumSystemType()", "4"},
        {"os:IsWow64()", "1"},
        {"os:GetScreenWorkArea()", "1920|1040"},
        {"os:GetWorkArea(100, 100)", "0|0|1920|1040"},
        {"os:GetScreenArea(-50, 4000)", "0|0|1920|1080"},
        {"os:IsFullScreen()", "false"},
        {"os:IsClipboardFormatAvailable()", "false"},
        {"os:GetKeyState(0x14)", "1"},
        {"os:GetKeyState(0x10)", "-32768"},
        {"os:GetKeyState(0x41)", "0"},
        {"os:QueryStartupAutoRun()", "0"},
        {"os:SetStartupAutoRun(1)", "0"},
        {"os:GetZUShortCutLinkInfo(0)", "false|||"},
    };
    // Caps Lock (0x14) is toggled but not down; Shift (0x10) is down but not toggled; 'A' (0x41)
    // is neither.
    platform::SetVirtualKeyState(0x14, false, true);
    platform::SetVirtualKeyState(0x10, true, false);
    // GetKeyState answers 1 for the toggled key and -32768, the high bit of a 16-bit value, for
    // the key held down. The work area is 40 rows shorter than the 1920 x 1080 screen, and points
    // off the screen still give the whole screen.
    for (const auto& c : cases) {
        EXPECT_EQ(Eval(c.expression), c.result) << c.expression;
    }
    // CF_UNICODETEXT alone answers false; with CF_TEXT also on the clipboard it answers true.
    platform::SetClipboardFormats({CF_UNICODETEXT});
    EXPECT_EQ(Eval("os:IsClipboardFormatAvailable()"), "false");
    platform::SetClipboardFormats({CF_UNICODETEXT, CF_TEXT});
    EXPECT_EQ(Eval("os:IsClipboardFormatAvailable()"), "true");
    // The desktop state is reset before the remaining checks.
    platform::ResetDesktopState();
    EXPECT_NE(Eval("os:GetUserName()"), "");
    EXPECT_NE(Eval("os:GetComputerName()"), "");
    EXPECT_NE(Eval("os:GetCurrentExePath()").find("lua_os_shell_test"), std::string::npos);
    // The desktop path ends in "Desktop\" and is followed by a second result, true.
    EXPECT_NE(Eval("os:GetDesktopPath()").find("Desktop\\|true"), std::string::npos);
}

// A zip archive with the named entries, each holding its own name as data.
void WriteZip(const std::string& path, const std::vector<std::string>& names, int method = 8) {
    // APPEND_STATUS_CREATE makes a new archive; the assertions return from this function only, and
    // the calling test fails.
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const std::string& name : names) {
        zip_fileinfo info{};
        // Method 8 deflates at the default level; method 0 stores the data as it is, at level 0.
        ASSERT_EQ(zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                      method, method == 0 ? 0 : Z_DEFAULT_COMPRESSION),
                  ZIP_OK);
        // Each entry's data is its own name, so a written file shows which entry it came from.
        ASSERT_EQ(zipWriteInFileInZip(zip, name.data(), static_cast<unsigned>(name.size())),
                  ZIP_OK);
        zipCloseFileInZip(zip);
    }
    zipClose(zip, nullptr);
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST_F(LuaOsShellTest, ZipEntriesStayInsideTheirFolder) {
    const std::string root = machine_.DriveC();
    fs::create_directories(root + "/z/out/sub");
    // A parent step, a parent step through a subfolder, a rooted name and two drive-letter forms
    // try to leave the folder; the last three names are ordinary, one under a folder the archive
    // does not make.
    WriteZip(root + "/z/a.zip", {"../evil.txt", "sub/../../evil2.txt", "/abs.txt", "C:\\drive.txt",
                                 "C:drive2.txt", "ok.txt", "sub/in.txt", "nosuch/skipped.txt"});
    // The entries leaving the folder are not written, so the answer is false.
    EXPECT_EQ(Eval("os:UnzipFile('C:\\\\z\\\\a.zip', 'C:\\\\z\\\\out')"), "false");
    // The ordinary entries are written even though the answer is false, and the missing folder
    // nosuch is made for its entry.
    EXPECT_EQ(ReadFile(root + "/z/out/ok.txt"), "ok.txt");
    EXPECT_EQ(ReadFile(root + "/z/out/sub/in.txt"), "sub/in.txt");
    EXPECT_EQ(ReadFile(root + "/z/out/nosuch/skipped.txt"), "nosuch/skipped.txt");
    std::vector<std::string> outside;
    // Every regular file under drive C other than the archive and the output folder is counted as
    // written outside.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        // The machine's own system programs are links, not files the unzip wrote.
        if (entry.is_regular_file() && !entry.is_symlink() &&
            path.find("/z/out/") == std::string::npos && path != root + "/z/a.zip") {
            outside.push_back(path);
        }
    }
    EXPECT_TRUE(outside.empty()) << outside.front();
    // The rooted entry did not reach the host's root either.
    EXPECT_FALSE(fs::exists("/abs.txt"));
}

// The shell object's unzip reads names in their archive's code page: two names of one shape are
// two files, two names of one file are refused, and an empty archive unpacks to nothing.
TEST_F(LuaOsShellTest, ZipNamesReadInTheArchiveCodePage) {
    const std::string root = machine_.DriveC();
    fs::create_directories(root + "/z");
    const struct {
        const char* what;
        std::vector<std::string> names;
        const char* result;
        std::vector<std::string> files;  // UTF-8 names under the folder, each holding its entry
    } cases[] = {
        {"names of one shape",
         {"\xB2\xE2\xCA\xD4.txt", "\xD6\xD0\xCE\xC4.txt"},
         "true",
         {"测试.txt", "中文.txt"}},
        {"names of one file", {"Readme.txt", "README.TXT"}, "false", {"Readme.txt"}},
        {"no entries", {}, "true", {}},
    };
    // The output folder and the archive are made afresh for each case.
    for (const auto& c : cases) {
        fs::remove_all(root + "/z/out");
        fs::create_directories(root + "/z/out");
        fs::remove(root + "/z/n.zip");
        WriteZip(root + "/z/n.zip", c.names);
        // The first case's names are expected to become the UTF-8 names in `files`; two names
        // differing only in case make one file, and the second is refused with false.
        EXPECT_EQ(Eval("os:UnzipFile('C:\\\\z\\\\n.zip', 'C:\\\\z\\\\out')"), c.result) << c.what;
        // The entries in the folder are counted, so an extra file or one written under another
        // name fails.
        const auto found = static_cast<std::size_t>(
            std::distance(fs::directory_iterator(root + "/z/out"), fs::directory_iterator()));
        EXPECT_EQ(found, c.files.size()) << c.what;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            // Each file holds its entry's raw archive name, which shows which entry won the shared
            // name.
            EXPECT_EQ(ReadFile(root + "/z/out/" + c.files[i]), c.names[i]) << c.what;
        }
    }
}

// Waits for the zip extraction rewrite (entries checked before they replace a file).
TEST_F(LuaOsShellTest, ZipEntryWithABadChecksumKeepsTheOldFile) {
    const std::string root = machine_.DriveC();
    fs::create_directories(root + "/z/out");
    std::ofstream(root + "/z/out/data.txt") << "old";
    // Method 0 stores the entries as they are, so each entry's data appears in the archive as
    // plain bytes.
    WriteZip(root + "/z/b.zip", {"data.txt", "good.txt"}, 0);
    std::string bytes = ReadFile(root + "/z/b.zip");
    // Stored entries: the first copy of the data after the first local header is the data.
    const std::size_t data = bytes.find("data.txt", bytes.find("data.txt") + 1);
    ASSERT_NE(data, std::string::npos);
    // One changed byte makes the data disagree with the entry's recorded checksum.
    bytes[data] = 'D';
    std::ofstream(root + "/z/b.zip", std::ios::binary | std::ios::trunc) << bytes;
    // The folder path ends in a backslash, which must work like one without.
    EXPECT_EQ(Eval("os:UnzipFile('C:\\\\z\\\\b.zip', 'C:\\\\z\\\\out\\\\')"), "false");
    // The bad entry keeps the old file, and the good entry is still written.
    EXPECT_EQ(ReadFile(root + "/z/out/data.txt"), "old");
    EXPECT_EQ(ReadFile(root + "/z/out/good.txt"), "good.txt");
}

// Archives as zip tools pack them: zip64 sizes in the directory and folder trees are unpacked
// as they are, into folders made for them; an entry that cannot be unpacked makes the answer
// false, and the others are still written.
TEST_F(LuaOsShellTest, ZipAsToolsPackItUnpacksOrAnswersFalse) {
    const std::string root = machine_.DriveC();
    fs::create_directories(root + "/z/in/sub");
    // Five thousand equal bytes, which the compressing cases shrink.
    std::ofstream(root + "/z/in/one.txt") << std::string(5000, 'a');
    std::ofstream(root + "/z/in/sub/two.txt") << "two";
    struct Case {
        const char* options;
        const char* files;
        bool whole;
    };
    // -fz forces zip64 fields, -0 stores without compression, -r with -i also packs the folder
    // entry sub/, and -Z bzip2 uses a method whose entries cannot be unpacked here.
    for (const Case& c :
         {Case{"-fz", "one.txt sub/two.txt", true}, Case{"-fz -0", "one.txt sub/two.txt", true},
          Case{"-r", ". -i one.txt sub/ sub/two.txt", true},
          Case{"-Z bzip2", "sub/two.txt one.txt", false}}) {
        SCOPED_TRACE(c.options);
        fs::remove_all(root + "/z/out");
        fs::create_directories(root + "/z/out");
        fs::remove(root + "/z/c.zip");
        // Info-ZIP is run in the source folder: -q keeps it quiet and -X leaves out extra file
        // attributes.
        ASSERT_EQ(std::system(("cd '" + root + "/z/in' && zip -q -X " + c.options + " '" + root +
                               "/z/c.zip' " + c.files)
                                  .c_str()),
                  0);
        EXPECT_EQ(Eval("os:UnzipFile('C:\\\\z\\\\c.zip', 'C:\\\\z\\\\out')"),
                  c.whole ? "true" : "false");
        // File contents are checked only where every entry could be unpacked.
        if (c.whole) {
            EXPECT_EQ(ReadFile(root + "/z/out/one.txt"), std::string(5000, 'a'));
            EXPECT_EQ(ReadFile(root + "/z/out/sub/two.txt"), "two");
        }
    }
}

}  // namespace
