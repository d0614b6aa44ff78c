// The Lua object "Velmora.Kelvane.FileExtHelper" with the data component loaded.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fileext/file_ext_data_store.h"
#include "fileext/lua_file_ext_helper.h"
#include "fileext/zu_data_table.h"
#include "luabridge/testing/lua_fixture.h"
#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/unique_handle.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace {

namespace fs = std::filesystem;

// Each test runs on its own ScopedMachine, with zu_data.dll loaded from the program directory and
// the helper in the Lua global h, so scripts call h:Name(...).
class FileExtHelperTest : public LuaFixture {
  protected:
    void SetUp() override {
        LuaFixture::SetUp();
        ASSERT_TRUE(LoadZuDataDll(
            platform::FromHostPath(std::string(VELMORA_PROGRAM_DIR) + "/zu_data.dll").c_str()));
        CLuaKelvaneFileExtHelper::Register(env_);
        ASSERT_TRUE(Run("h = ZUGetObject('Velmora.Kelvane.FileExtHelper')"));
    }
    std::string Write(const std::string& name, const std::string& bytes) {
        std::ofstream(machine_.DriveC() + "/" + name, std::ios::binary) << bytes;
        // The returned text holds two backslashes, which the Lua literal it is pasted into reads
        // as one.
        return "C:\\\\" + name;  // as a Lua literal
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(machine_.DriveC() + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Failures report the script text. Every script must assign the global result, whose text is
    // returned.
    std::string Eval(const std::string& statements) {
        EXPECT_TRUE(Run(statements.c_str())) << statements;
        return GlobalText("result");
    }

    platform::testing::ScopedMachine machine_;
};

TEST_F(FileExtHelperTest, ListsAndRecordsBecomeTables) {
    const std::string ext = Write("ext.txt", ".mp3:1:2:\nMP3:2:3:\n");
    const std::string info = Write("info.txt", "7\tName\tlogo.png$$$-3\tMinus\t");
    // a and b load existing files and c a missing one, hence true, true and false.
    EXPECT_EQ(Eval("local a = h:LoadFileExtData('" + ext +
                   "')\n"
                   "local b = h:LoadSoftInfoData('" +
                   info +
                   "')\n"
                   "local c = h:LoadFileExtData('C:\\\\none.txt')\n"
                   "result = tostring(a) .. tostring(b) .. tostring(c)"),
              "truetruefalse");
    // A data file far too large to read whole is refused at once (sparse: it takes no disk).
    const std::string huge = Write("huge.txt", ".mp3:1:\n");
    // A valid line is written first, then resize_file extends the file to 5 GiB.
    fs::resize_file(machine_.DriveC() + "/huge.txt", std::uintmax_t{5} << 30);
    EXPECT_EQ(Eval("result = tostring(h:LoadFileExtData('" + huge +
                   "')) .. tostring(h:LoadSoftInfoData('" + huge + "'))"),
              "falsefalse");
    // The refused loads of the huge file left the earlier data in place, so ".Mp3" still lists 1,
    // 2 and 3.
    EXPECT_EQ(Eval("local t = h:GetOpenedSoftList('.Mp3')\n"
                   "result = #t .. ':' .. table.concat(t, ',')"),
              "3:1,2,3");
    // A record becomes a table with the fields softid, softname and softlogo.
    EXPECT_EQ(Eval("local t = h:GetSoftInfo(7)\n"
                   "result = t.softid .. '|' .. t.softname .. '|' .. t.softlogo"),
              "7|Name|logo.png");
    // A negative id such as -3 is kept as it is, and its record may end at the end of the file
    // after an empty logo.
    EXPECT_EQ(Eval("result = h:GetSoftInfo(-3).softid"), "-3");
    // Keys that are not in the store give no values.
    EXPECT_EQ(Eval("result = select('#', h:GetOpenedSoftList('wav')) .. "
                   "select('#', h:GetSoftInfo(8)) .. "
                   "select('#', h:GetSystemCmdLineByFileExt('.wav'))"),
              "000");
}

TEST_F(FileExtHelperTest, SelfChecksGiveNoValuesAndNeverRaise) {
    for (const char* method :
         {"LoadFileExtData", "GetOpenedSoftList", "GetSoftInfo", "PathFindExtension",
          "PathFileExists", "LoadSoftInfoData", "GetProcessInfo", "GetChildProcessIdList",
          "GetCurrentExeDir", "GetCurrentFilePath", "GetSystemCmdLineByFileExt"}) {
        // Called with a dot, the first argument is the self. With nil or a plain table as self,
        // each method returns no values instead of raising, even with a text argument after it.
        EXPECT_EQ(Eval(std::string("result = select('#', h.") + method + "(nil, 'x'))"), "0")
            << method;
        EXPECT_EQ(Eval(std::string("result = select('#', h.") + method + "({}, 'x'))"), "0")
            << method;
    }
    // UpdateFileExtData returns no values even with a proper self.
    EXPECT_EQ(Eval("result = select('#', h:UpdateFileExtData())"), "0");
    // A missing text argument raises the argument error.
    EXPECT_FALSE(Run("h:LoadFileExtData()"));
}

TEST_F(FileExtHelperTest, PathsAndFiles) {
    Write("here.txt", "x");
    // The path is set on the store directly, and the Lua method reads it back unchanged, spaces
    // included.
    GetFileExtDataStore()->SetCurrentFilePath("D:\\dir\\my file.abc");
    // The extension comes only from the last path component: "D:\dir.x\noext" gives an empty
    // string although its folder name has a dot.
    EXPECT_EQ(Eval("result = h:PathFindExtension('D:\\\\dir\\\\my file.abc') .. '|' .. "
                   "h:PathFindExtension('D:\\\\dir.x\\\\noext') .. '|' .. "
                   "tostring(h:PathFileExists('C:\\\\here.txt')) .. "
                   "tostring(h:PathFileExists('C:\\\\gone.txt')) .. '|' .. "
                   "h:GetCurrentFilePath()"),
              ".abc||truefalse|D:\\dir\\my file.abc");
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    std::string tempText = platform::WideToUtf8(temp);
    // The popularize data path is the temp folder exactly as GetTempPathW gives it, trailing
    // backslash included.
    EXPECT_EQ(Eval("result = h:GetPopularizeDataPath()"), tempText);
    const std::string exeDir = Eval("result = h:GetCurrentExeDir()");
    ASSERT_FALSE(exeDir.empty());
    EXPECT_EQ(exeDir.back(), '\\');
}

TEST_F(FileExtHelperTest, ClockConversions) {
    // The seven values are year, month, day, hour, minute, second and the weekday counted with
    // Sunday as 1. 1 January 1970 was a Thursday, hence 5, and 29 February 2000 a Tuesday, hence
    // 3.
    EXPECT_EQ(Eval("result = table.concat({h:Seconds2DateTime(0)}, ',')"), "1970,1,1,0,0,0,5");
    EXPECT_EQ(Eval("result = table.concat({h:Seconds2DateTime(951782400)}, ',')"),
              "2000,2,29,0,0,0,3");
    // Before 1970, after the year 3000, or not a number of seconds at all: no values.
    for (const char* seconds : {"-1", "32535216000", "1e300", "-1e300", "0/0", "1/0", "-1/0"}) {
        // 32535215999, 31 December 3000 at 23:59:59, is the last accepted second, so 32535216000
        // is the first one refused. "0/0" gives NaN and "±1/0" gives the infinities.
        EXPECT_EQ(Eval("result = select('#', h:Seconds2DateTime(" + std::string(seconds) + "))"),
                  "0")
            << seconds;
    }
    EXPECT_EQ(Eval("result = table.concat({h:Seconds2DateTime(32535215999)}, ',')"),
              "3000,12,31,23,59,59,4");
    // The expected seconds come from mktime, so DateTime2Seconds is compared as a local time. The
    // struct uses C's bases: year minus 1900 and months from 0, so 6 is July, passed to Lua as 7.
    // tm_isdst -1 lets the library decide on daylight saving.
    struct tm local {};
    local.tm_year = 2021 - 1900;
    local.tm_mon = 6;
    local.tm_mday = 15;
    local.tm_hour = 13;
    local.tm_min = 14;
    local.tm_sec = 15;
    local.tm_isdst = -1;
    const std::time_t expected = std::mktime(&local);
    // '%d' prints the seconds without a decimal part, matching std::to_string.
    EXPECT_EQ(Eval("result = string.format('%d', h:DateTime2Seconds(2021, 7, 15, 13, 14, 15))"),
              std::to_string(expected));
    SYSTEMTIME now{};
    GetLocalTime(&now);
    // Only the first value, the year, is compared with GetLocalTime's.
    EXPECT_EQ(Eval("result = ({h:GetLocalDateTime()})[1]"), std::to_string(now.wYear));
    // The cursor is placed on the machine first, so GetCursorPos has a known position to report.
    platform::SetCursorPosition({12, 34});
    EXPECT_EQ(Eval("result = table.concat({h:GetCursorPos()}, ',')"), "12,34");
}

TEST_F(FileExtHelperTest, IniFilesAndRegistry) {
    Write("a.ini", "[s]\nempty=\nfull=value\n");
    // ReadINI returns the value and a flag: an empty value gives "" with false, a set one gives
    // true. WriteINI takes section, key, value, path, while ReadINI takes the path first. The
    // UTF-8 "café" reads back byte for byte.
    EXPECT_EQ(Eval("local v1, ok1 = h:ReadINI('C:\\\\a.ini', 's', 'empty')\n"
                   "local v2, ok2 = h:ReadINI('C:\\\\a.ini', 's', 'full')\n"
                   "local w = h:WriteINI('t', 'k', 'caf\\195\\169', 'C:\\\\a.ini')\n"
                   "local v3, ok3 = h:ReadINI('C:\\\\a.ini', 't', 'k')\n"
                   "result = '[' .. v1 .. ']' .. tostring(ok1) .. v2 .. tostring(ok2) .. "
                   "tostring(w) .. v3 .. tostring(ok3)"),
              "[]falsevaluetruetruecaf\xc3\xa9true");
    // A write that would not read back as written answers false and leaves the file as it was.
    const std::string before = Read("a.ini");
    // The eight writes are each refused: a value whose CR LF would add a section "[x]" and a key,
    // a section with "]", a key with "=", a NUL in the value or the section, a lone byte \233, a
    // byte \255, and the invalid pair \192\175.
    EXPECT_EQ(Eval("local r = {}\n"
                   "for _, c in ipairs({{'t', 'k', 'a\\r\\n[x]\\ny=1'}, {'t]', 'k', 'v'},"
                   " {'t', 'k=', 'v'}, {'t', 'k', 'nul\\0cut'}, {'t\\0', 'k', 'v'},"
                   " {'t', 'k', 'caf\\233'}, {'t', 'k\\255', 'v'}, {'t\\192\\175', 'k', 'v'}}) do\n"
                   "  r[#r + 1] = tostring(h:WriteINI(c[1], c[2], c[3], 'C:\\\\a.ini'))\n"
                   "end\n"
                   "result = table.concat(r, ',')"),
              "false,false,false,false,false,false,false,false");
    // The file is compared byte for byte with its content before the refused writes.
    EXPECT_EQ(Read("a.ini"), before);

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Probe", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // sizeof counts the terminating NUL of the REG_EXPAND_SZ text.
    const wchar_t text[] = L"%TEMP%\\x";
    RegSetValueExW(key, L"Text", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text),
                   sizeof text);
    const DWORD number = 0xFFFFFFFF;
    RegSetValueExW(key, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                   sizeof number);
    const BYTE bytes[] = {1, 2};
    RegSetValueExW(key, L"Bytes", 0, REG_BINARY, bytes, sizeof bytes);
    RegCloseKey(key);
    // The expandable text comes back unexpanded, the DWORD 0xFFFFFFFF as 4294967295 rather than
    // -1, and the binary value as nil. The root name matches regardless of case, but 'HKCU' gives
    // nil, as does a missing key.
    EXPECT_EQ(Eval("result = table.concat({"
                   "h:QueryRegValue('hkey_current_user', 'Software\\\\Probe', 'Text'),"
                   "h:QueryRegValue('HKEY_CURRENT_USER', 'Software\\\\Probe', 'Number'),"
                   "tostring(h:QueryRegValue('HKEY_CURRENT_USER', 'Software\\\\Probe', 'Bytes')),"
                   "tostring(h:QueryRegValue('HKCU', 'Software\\\\Probe', 'Text')),"
                   "tostring(h:QueryRegValue('HKEY_CURRENT_USER', 'Software\\\\None', 'Text'))"
                   "}, '|')"),
              "%TEMP%\\x|4294967295|nil|nil|nil");
}

TEST_F(FileExtHelperTest, StartedProgramsAndTheirInformation) {
    // An installed Opalith.exe without its package keeps running in its message loop.
    const fs::path program = fs::path(machine_.DriveC()) / "Velmora" / "Program";
    // Every regular file of the program directory is hard-linked into C:\Velmora\Program. By
    // GetUarDir's rule the package folder would be C:\Velmora\Uar\, which is never created here.
    fs::create_directories(program);
    for (const auto& entry : fs::directory_iterator(VELMORA_PROGRAM_DIR)) {
        if (entry.is_regular_file()) {
            fs::create_hard_link(entry.path(), program / entry.path().filename());
        }
    }
    ASSERT_TRUE(
        Run("started = h:ShellExecute(0, 'open', 'C:\\\\Velmora\\\\Program\\\\Opalith.exe',"
            " 'C:\\\\picture.none', '', 'sw_show')"));
    Push("started");
    // A ShellExecute result above 32 means the program was started.
    EXPECT_GT(lua_tointeger(L_, -1), 32);
    lua_pop(L_, 1);

    ASSERT_TRUE(Run("children = h:GetChildProcessIdList()"));
    Push("#children");
    ASSERT_GE(lua_tointeger(L_, -1), 1);
    lua_pop(L_, 1);
    // The last id in the child list is taken as the started program.
    ASSERT_TRUE(Run("child = children[#children]"));
    Push("child");
    const DWORD child = static_cast<DWORD>(lua_tonumber(L_, -1));
    lua_pop(L_, 1);
    // The handle is held until the end so the process can be terminated, and its id stays tied to
    // it meanwhile.
    platform::unique_handle process(OpenProcess(PROCESS_ALL_ACCESS, FALSE, child));
    ASSERT_TRUE(process);

    // With a version block: the started program; without one: this test program.
    EXPECT_EQ(Eval("local t = h:GetProcessInfo(child)\n"
                   "result = t.processname .. '|' .. t.productname .. '|' .. t.companyname .. "
                   "'|' .. t.fileversion"),
              "Opalith.exe|VelmoraOpalith|Galdren Network|" VELMORA_VERSION);
    // The test program has no version block, so its three version fields are empty strings while
    // its process name is not.
    EXPECT_EQ(Eval("local t = h:GetProcessInfo(" + std::to_string(GetCurrentProcessId()) +
                   ")\n"
                   "result = t.productname .. '|' .. t.companyname .. '|' .. t.fileversion .. "
                   "'|' .. tostring(#t.processname > 0)"),
              "|||true");
    // Id 0 and a negative id both give no values.
    EXPECT_EQ(Eval("result = select('#', h:GetProcessInfo(0)) .. "
                   "select('#', h:GetProcessInfo(-4))"),
              "00");
    // The started program does not exit on its own, so it is terminated and awaited for up to 10
    // seconds.
    TerminateProcess(process.get(), 0);
    WaitForSingleObject(process.get(), 10000);
}

}  // namespace
