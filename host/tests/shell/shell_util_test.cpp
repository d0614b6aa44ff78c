// The shell object's native operations: registry, system facts, versions, file times,
// shortcuts, start at logon, the screen and the browser command split.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "host/shell/folder_dialog.h"
#include "host/shell/icon_renderer.h"
#include "platform/testing/pe_builder.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace {

namespace fs = std::filesystem;

// Each test runs inside its own ScopedMachine and calls platform::ResetDesktopState both before
// and after, so state the platform layer keeps between tests is cleared at both ends. Members are
// initialized in declaration order, so machine_ exists before shell_ is bound to the renderer's
// shared instance.
class ShellUtilTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::ResetDesktopState(); }
    void TearDown() override { platform::ResetDesktopState(); }

    // Writes a string value with its terminating null counted in the byte size, so L"user" (4
    // characters) is stored as 10 bytes. The key is created when absent. ASSERT_EQ in a void
    // helper returns only from the helper, so the calling test keeps running after a failed
    // create.
    static void SetText(HKEY root, const wchar_t* subkey, const wchar_t* name,
                        const std::wstring& text, DWORD type = REG_SZ) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(root, subkey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    // Same as SetText for raw data whose byte size the caller gives; used for the REG_DWORD and
    // REG_BINARY values.
    static void SetBytes(HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD type,
                         const void* data, DWORD size) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(root, subkey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(key);
    }

    platform::testing::ScopedMachine machine_;
    // Nothing is owned here: the reference is bound to the object GetInstance returns, which every
    // test in this fixture shares.
    CIconRenderer& shell_ = *CIconRenderer::GetInstance();
};

// QueryRegValue returns 0 and fills type, number and text only for REG_DWORD and string values. A
// REG_BINARY value, a short root name such as HKLM, a missing key, a missing value and a null root
// all return 1. Root names match in any case, and REG_EXPAND_SZ text comes back unexpanded.
TEST_F(ShellUtilTest, QueryRegValueReadsNumbersAndTextsOnly) {
    const DWORD number = 42;
    const BYTE binary[] = {1, 2, 3};
    SetBytes(HKEY_LOCAL_MACHINE, L"Software\\T", L"n", REG_DWORD, &number, sizeof number);
    SetBytes(HKEY_LOCAL_MACHINE, L"Software\\T", L"b", REG_BINARY, binary, sizeof binary);
    // The non-ASCII letter checks that wide registry text survives the conversion to the narrow
    // text result.
    SetText(HKEY_LOCAL_MACHINE, L"Software\\T", L"s", L"text ü");
    SetText(HKEY_LOCAL_MACHINE, L"Software\\T", L"e", L"%TEMP%\\x", REG_EXPAND_SZ);
    // The same subkey and name under HKEY_CURRENT_USER hold different text, so this case shows
    // that the root string selects the hive.
    SetText(HKEY_CURRENT_USER, L"Software\\T", L"s", L"user");
    struct Case {
        const char* root;
        const char* subkey;
        const char* name;
        int result;
        DWORD type;
        DWORD number;
        std::string text;
    } cases[] = {
        {"HKEY_LOCAL_MACHINE", "Software\\T", "n", 0, REG_DWORD, 42, ""},
        {"hkey_local_machine", "Software\\T", "s", 0, REG_SZ, 0, "text ü"},
        {"HKEY_LOCAL_MACHINE", "Software\\T", "e", 0, REG_EXPAND_SZ, 0, "%TEMP%\\x"},
        {"HKEY_CURRENT_USER", "Software\\T", "s", 0, REG_SZ, 0, "user"},
        {"HKEY_LOCAL_MACHINE", "Software\\T", "b", 1, 0, 0, ""},
        {"HKLM", "Software\\T", "n", 1, 0, 0, ""},
        {"HKEY_LOCAL_MACHINE", "Software\\Missing", "n", 1, 0, 0, ""},
        {"HKEY_LOCAL_MACHINE", "Software\\T", "missing", 1, 0, 0, ""},
        {nullptr, "Software\\T", "n", 1, 0, 0, ""},
    };
    for (const auto& c : cases) {
        // Names the case in failure output. A null root is printed as "null" because a std::string
        // cannot be built from a null pointer.
        SCOPED_TRACE(std::string(c.root ? c.root : "null") + " " + c.name);
        DWORD type = 0;
        DWORD value = 0;
        std::string text;
        // ASSERT_EQ stops the loop at the first wrong result code. The outputs are compared only
        // for cases that should succeed; for the others they are left unchecked.
        ASSERT_EQ(shell_.QueryRegValue(c.root, c.subkey, c.name, type, value, text), c.result);
        if (c.result == 0) {
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(value, c.number);
            EXPECT_EQ(text, c.text);
        }
    }
}

// QueryRegString is true for REG_SZ and REG_EXPAND_SZ values of any length. It is false for a
// DWORD value, a missing value and a missing key.
TEST_F(ShellUtilTest, QueryRegStringAnswersTrueForAnyExistingText) {
    const DWORD number = 1;
    SetText(HKEY_LOCAL_MACHINE, L"Software\\U", L"short", L"C:\\x");
    // 400 characters is longer than MAX_PATH, so the answer does not depend on the text fitting a
    // path-sized buffer.
    SetText(HKEY_LOCAL_MACHINE, L"Software\\U", L"long", std::wstring(400, L'a'));
    SetText(HKEY_LOCAL_MACHINE, L"Software\\U", L"expand", L"%x%", REG_EXPAND_SZ);
    SetBytes(HKEY_LOCAL_MACHINE, L"Software\\U", L"number", REG_DWORD, &number, sizeof number);
    EXPECT_TRUE(shell_.QueryRegString(HKEY_LOCAL_MACHINE, L"Software\\U", L"short"));
    EXPECT_TRUE(shell_.QueryRegString(HKEY_LOCAL_MACHINE, L"Software\\U", L"long"));
    EXPECT_TRUE(shell_.QueryRegString(HKEY_LOCAL_MACHINE, L"Software\\U", L"expand"));
    EXPECT_FALSE(shell_.QueryRegString(HKEY_LOCAL_MACHINE, L"Software\\U", L"number"));
    EXPECT_FALSE(shell_.QueryRegString(HKEY_LOCAL_MACHINE, L"Software\\U", L"missing"));
    EXPECT_FALSE(shell_.QueryRegString(HKEY_LOCAL_MACHINE, L"Software\\None", L"short"));
}

// Both the name and the enum number follow the CurrentVersion text. 5.0, 5.1, 5.2, 6.0 and 6.1 map
// to 0 through 4. Any other text, empty included, gives 未知 and 5, and with the key deleted the
// name is 未知.
TEST_F(ShellUtilTest, OperatingSystemNameFollowsTheRegistryText) {
    // A new machine declares the version the layer reports.
    EXPECT_EQ(shell_.GetOperationSystemName(), L"Win7");
    EXPECT_EQ(shell_.GetEnumSystemType(), 4);
    const struct {
        const wchar_t* version;
        const wchar_t* name;
        int number;
    } cases[] = {
        {L"5.0", L"Win2000", 0}, {L"5.1", L"XP", 1},   {L"5.2", L"Win2003", 2},
        {L"6.0", L"Vista", 3},   {L"6.1", L"Win7", 4}, {L"6.2", L"未知", 5},
        {L"", L"未知", 5},
    };
    // Each pass overwrites the same value, so each case sees only its own version text.
    const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::WideToUtf8(c.version));
        SetText(HKEY_LOCAL_MACHINE, key, L"CurrentVersion", c.version);
        EXPECT_EQ(shell_.GetOperationSystemName(), c.name);
        EXPECT_EQ(shell_.GetEnumSystemType(), c.number);
    }
    // RegDeleteKeyW removes only a key without subkeys; if other tests' keys were nested here, the
    // ASSERT would stop the test.
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, key), ERROR_SUCCESS);
    EXPECT_EQ(shell_.GetOperationSystemName(), L"未知");
}

TEST_F(ShellUtilTest, VersionComparisons) {
    const struct {
        const wchar_t* a;
        const wchar_t* b;
        int dotted;
        int fourPart;
    } cases[] = {
        {L"1.2", L"1.2.0", -1, 0},
        {L"1.2.0", L"1.2", -1, 0},
        {L"10", L"9", -1, 0},
        {L"2.0.1", L"2.0.0", 1, 0},
        {L"2.0.0", L"2.0.1", -1, 0},
        {L"1.0.0.0", L"abc", -1, 0},
        {L"", L"", 0, 0},
        {L"", L"1.0", -1, 0},
        {L"1.0", L"", 1, 0},
        {L"1.2.3.4", L"1.2.3.4", 0, 0},
        {L"1.2.3.10", L"1.2.3.9", 1, 1},
        {L"1.0.0.0", L"2.0.0.0", -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::WideToUtf8(std::wstring(c.a) + L" vs " + c.b));
        EXPECT_EQ(shell_.CompareDottedVersion(c.a, c.b), c.dotted);
        EXPECT_EQ(shell_.CompareVersion(c.a, c.b), c.fourPart);
    }
}

// Only the exact upper-case SW_ names map to their ShowWindow numbers, and SW_MAXIMIZE and
// SW_SHOWMAXIMIZED both give 3. Lower case, a trailing blank, empty text and null all give 0, the
// same number as SW_HIDE.
TEST_F(ShellUtilTest, ShowModeNamesAreExact) {
    const struct {
        const char* name;
        int command;
    } cases[] = {
        {"SW_HIDE", 0},
        {"SW_MAXIMIZE", 3},
        {"SW_MINIMIZE", 6},
        {"SW_RESTORE", 9},
        {"SW_SHOW", 5},
        {"SW_SHOWDEFAULT", 10},
        {"SW_SHOWMAXIMIZED", 3},
        {"SW_SHOWMINIMIZED", 2},
        {"SW_SHOWMINNOACTIVE", 7},
        {"SW_SHOWNA", 8},
        {"SW_SHOWNOACTIVATE", 4},
        {"SW_SHOWNORMAL", 1},
        {"sw_show", 0},
        {"SW_SHOW ", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShellUtil::ShowCommandFromName(c.name), c.command) << (c.name ? c.name : "null");
    }
}

// SplitBrowserCommand returns the program without its quotes and a parameter string. When the
// command holds %1, the URL replaces it and everything after the program is kept, leading blank
// and quotes included. Without %1 the parameters are the URL alone, and other words such as -new
// are dropped. An unquoted command, or one with an unterminated quote, is taken whole as the
// program.
TEST_F(ShellUtilTest, BrowserCommandSplit) {
    const std::wstring url = L"http://a.example/x";
    const struct {
        const wchar_t* command;
        const wchar_t* program;
        const wchar_t* parameters;
    } cases[] = {
        {L"\"C:\\B\\b.exe\" \"%1\"", L"C:\\B\\b.exe", L" \"http://a.example/x\""},
        {L"\"C:\\B\\b.exe\" -osint -url %1", L"C:\\B\\b.exe", L" -osint -url http://a.example/x"},
        {L"\"C:\\B\\b.exe\" -new", L"C:\\B\\b.exe", L"http://a.example/x"},
        {L"C:\\B\\b.exe", L"C:\\B\\b.exe", L"http://a.example/x"},
        {L"\"C:\\B\\b.exe", L"C:\\B\\b.exe", L"http://a.example/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::WideToUtf8(c.command));
        std::wstring program;
        std::wstring parameters;
        ShellUtil::SplitBrowserCommand(c.command, url, program, parameters);
        EXPECT_EQ(program, c.program);
        EXPECT_EQ(parameters, c.parameters);
    }
    // Blank, double quote, tab and DEL are percent-encoded with upper-case hex: a space becomes
    // %20, a quote %22, a tab %09 and DEL %7F.
    EXPECT_EQ(ShellUtil::EncodeUrlForCommandLine(L"http://x/a b\"c\td\x7f"),
              L"http://x/a%20b%22c%09d%7F");
    // Non-ASCII letters, query separators and an existing escape such as %41 pass unchanged, so an
    // already encoded URL is not encoded a second time.
    EXPECT_EQ(ShellUtil::EncodeUrlForCommandLine(L"http://x/ä?q=1&r=%41"), L"http://x/ä?q=1&r=%41");
    // Backslashes ending the URL would escape a quote after them.
    EXPECT_EQ(ShellUtil::EncodeUrlForCommandLine(L"http://x/a\\b\\\\"), L"http://x/a\\b%5C%5C");
}

// IsWebUrl accepts http, https and ftp in any case, with something after the slashes. It refuses a
// bare scheme, text starting with a dash (which could be read as a command-line switch), a local
// path, file: and javascript: URLs, a leading blank and empty text.
TEST(ShellUtilUrls, OnlyWebAddressesOpen) {
    const struct {
        const wchar_t* url;
        bool opens;
    } cases[] = {
        {L"http://a.example/", true},
        {L"HTTPS://a.example", true},
        {L"ftp://files.example/x", true},
        {L"http://", false},
        {L"--remote-debugging-port=9222", false},
        {L"-new-window", false},
        {L"C:\\Windows\\calc.exe", false},
        {L"file:///etc/passwd", false},
        {L"javascript:alert(1)", false},
        {L" http://a.example/", false},
        {L"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShellUtil::IsWebUrl(c.url), c.opens) << platform::WideToUtf8(c.url);
    }
}

// Absent (null) texts from Lua read as empty ones.
TEST_F(ShellUtilTest, NullTextsReadAsEmpty) {
    // OpenURL refuses null. Both space queries give the same answer for null as for empty text,
    // and the length of null is 0.
    EXPECT_FALSE(shell_.OpenURL(nullptr));
    EXPECT_EQ(shell_.GetFreePartitionSpace(nullptr), shell_.GetFreePartitionSpace(""));
    EXPECT_EQ(shell_.GetPartitionSpace(nullptr), shell_.GetPartitionSpace(""));
    EXPECT_EQ(shell_.GetStringLength(nullptr), 0u);
}

// TrimInitialFolder walks up from the given path to the nearest folder that exists and returns it
// with a trailing backslash. If no part exists, it falls back to the drive root. Empty text gives
// a lone backslash.
TEST_F(ShellUtilTest, FolderDialogStartsAtTheNearestExistingFolder) {
    fs::create_directories(machine_.DriveC() + "/Data/Sub");
    const struct {
        const wchar_t* given;
        const wchar_t* initial;
    } cases[] = {
        {L"C:\\nowhere\\deeper", L"C:\\"},
        {L"C:\\Data\\Sub\\missing\\more", L"C:\\Data\\Sub\\"},
        {L"C:\\Data\\Sub", L"C:\\Data\\Sub\\"},
        {L"C:\\Data\\", L"C:\\Data\\"},
        {L"", L"\\"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CFolderDialog::TrimInitialFolder(c.given), c.initial)
            << platform::WideToUtf8(c.given);
    }
    // The dialog is scripted to answer C:\Data\Sub. The start path's tail does not exist, and the
    // chosen folder comes back in narrow text.
    platform::SetFolderDialogAnswer(std::wstring(L"C:\\Data\\Sub"));
    std::string chosen;
    shell_.FolderDialog("Pick", "C:\\Data\\x\\y", chosen);
    EXPECT_EQ(chosen, "C:\\Data\\Sub");
    const auto call = platform::LastFolderDialogCall();
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->title, L"Pick");
    // The dialog's flags: file-system folders only, an edit box, and the new dialog style.
    EXPECT_EQ(call->flags,
              static_cast<UINT>(BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE));
    // With no scripted answer, chosen stays empty. Null title and null start folder are accepted.
    platform::SetFolderDialogAnswer(std::nullopt);
    chosen.clear();
    shell_.FolderDialog(nullptr, nullptr, chosen);
    EXPECT_EQ(chosen, "");
}

// GetVersionFromFile returns the FileVersion string of the version resource exactly as written,
// not the numeric fixed version, so with.exe yields "3, 2, 1, 0 beta" rather than 3.2.1.0. A
// resource without that string, a file without a resource and a missing file all return false, and
// version stays empty.
TEST_F(ShellUtilTest, VersionTextOfAFile) {
    platform::testing::PeVersionInfo info;
    info.fileVersion = "3.2.1.0";
    info.strings = {{"CompanyName", "Galdren"}, {"FileVersion", "3, 2, 1, 0 beta"}};
    platform::testing::BuildPeWithVersion(machine_.DriveC() + "/v/with.exe", info);
    // The same info object is reused: first the FileVersion string is dropped, then the whole
    // resource is left out through withVersion.
    info.strings = {{"CompanyName", "Galdren"}};
    platform::testing::BuildPeWithVersion(machine_.DriveC() + "/v/without.exe", info);
    info.withVersion = false;
    platform::testing::BuildPeWithVersion(machine_.DriveC() + "/v/none.exe", info);

    std::wstring version;
    EXPECT_TRUE(shell_.GetVersionFromFile(L"C:\\v\\with.exe", version));
    EXPECT_EQ(version, L"3, 2, 1, 0 beta");
    version.clear();
    EXPECT_FALSE(shell_.GetVersionFromFile(L"C:\\v\\without.exe", version));
    EXPECT_FALSE(shell_.GetVersionFromFile(L"C:\\v\\none.exe", version));
    EXPECT_FALSE(shell_.GetVersionFromFile(L"C:\\v\\missing.exe", version));
    EXPECT_TRUE(version.empty());
}

// Sets a file's last access and last write to local calendar fields.
void SetLocalTimes(const wchar_t* path, WORD year, WORD month, WORD day) {
    SYSTEMTIME fields{};
    fields.wYear = year;
    fields.wMonth = month;
    fields.wDay = day;
    // Noon keeps the calendar date unchanged under any local-to-UTC shift of less than 12 hours.
    fields.wHour = 12;
    FILETIME local{};
    FILETIME utc{};
    // SystemTimeToFileTime only packs the fields. SetFileTime takes UTC, so the local value is
    // converted by LocalFileTimeToFileTime.
    ASSERT_TRUE(SystemTimeToFileTime(&fields, &local));
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc));
    // GENERIC_WRITE includes the FILE_WRITE_ATTRIBUTES access that SetFileTime needs. Share mode 0
    // opens the file exclusively while the times are set.
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The null creation time is left unchanged; last access and last write get the same instant.
    EXPECT_TRUE(SetFileTime(file, nullptr, &utc, &utc));
    CloseHandle(file);
}

// GetFileTimes returns seconds since 1970 that match mktime of the same local fields.
// GetLastAccessTime gives the same value as 32 bits. GetFileTimeInfo formats dates as YYYY-MM-DD
// and returns 0 on success.
TEST_F(ShellUtilTest, FileTimesAndDates) {
    std::ofstream(machine_.DriveC() + "/t.txt") << "x";
    SetLocalTimes(L"C:\\t.txt", 2020, 5, 6);
    std::tm noon{};
    // tm_year counts from 1900 and tm_mon from 0, so 120 and 4 mean 2020 and May. tm_isdst -1 lets
    // mktime settle daylight saving for that date, as the local conversion in SetLocalTimes does.
    noon.tm_year = 120;
    noon.tm_mon = 4;
    noon.tm_mday = 6;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    const std::int64_t expected = std::mktime(&noon);

    std::int64_t creation = -1, access = -1, write = -1;
    ASSERT_TRUE(shell_.GetFileTimes(L"C:\\t.txt", creation, access, write));
    EXPECT_EQ(access, expected);
    EXPECT_EQ(write, expected);
    EXPECT_EQ(shell_.GetLastAccessTime(L"C:\\t.txt"), static_cast<std::uint32_t>(expected));
    std::wstring created, accessed, written;
    ASSERT_EQ(shell_.GetFileTimeInfo(L"C:\\t.txt", created, accessed, written), 0);
    EXPECT_EQ(accessed, L"2020-05-06");
    EXPECT_EQ(written, L"2020-05-06");

    // Times before 1970 give 0.
    SetLocalTimes(L"C:\\t.txt", 1965, 1, 2);
    ASSERT_TRUE(shell_.GetFileTimes(L"C:\\t.txt", creation, access, write));
    EXPECT_EQ(access, 0);
    EXPECT_EQ(shell_.GetLastAccessTime(L"C:\\t.txt"), 0u);
    ASSERT_EQ(shell_.GetFileTimeInfo(L"C:\\t.txt", created, accessed, written), 0);
    // The date text is still formatted for 1965; only the numeric forms are held at 0.
    EXPECT_EQ(accessed, L"1965-01-02");

    // For a missing file, GetFileTimes is false, GetFileTimeInfo returns 1 and GetLastAccessTime
    // returns 0.
    EXPECT_FALSE(shell_.GetFileTimes(L"C:\\missing.txt", creation, access, write));
    EXPECT_EQ(shell_.GetFileTimeInfo(L"C:\\missing.txt", created, accessed, written), 1);
    EXPECT_EQ(shell_.GetLastAccessTime(L"C:\\missing.txt"), 0u);
}

// The current time gives 今天, and so does 1, one second after 1970. A time after now, 0 and
// negative values give 未知.
TEST_F(ShellUtilTest, LastAccessDescription) {
    const std::int64_t now = _time64(nullptr);
    EXPECT_EQ(shell_.GetLastAccessTimeDesc(now), L"今天");
    EXPECT_EQ(shell_.GetLastAccessTimeDesc(1), L"今天");
    EXPECT_EQ(shell_.GetLastAccessTimeDesc(now + 1), L"未知");
    EXPECT_EQ(shell_.GetLastAccessTimeDesc(0), L"未知");
    EXPECT_EQ(shell_.GetLastAccessTimeDesc(-5), L"未知");
}

// SetStartupAutoRun writes or removes the program's value under the current user's Run key, and
// QueryStartupAutoRun reads it back. The written text is the quoted module path followed by
// -show:hide -starttype:autorun.
TEST_F(ShellUtilTest, StartAtLogon) {
    const wchar_t* run = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
    // Without the Run key nothing can be written.
    EXPECT_FALSE(shell_.SetStartupAutoRun(true));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, run, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_FALSE(shell_.QueryStartupAutoRun());
    EXPECT_TRUE(shell_.SetStartupAutoRun(false));  // absent value: still true
    ASSERT_TRUE(shell_.SetStartupAutoRun(true));
    EXPECT_TRUE(shell_.QueryStartupAutoRun());
    // With a null module handle, GetModuleFileNameW gives the path of the running executable,
    // which the written command must quote.
    wchar_t program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    DWORD type = 0;
    std::string text;
    DWORD number = 0;
    // QueryRegValue takes UTF-8 names, hence the conversion of the key path.
    ASSERT_EQ(shell_.QueryRegValue("HKEY_CURRENT_USER", platform::WideToUtf8(run).c_str(),
                                   "Kelvane", type, number, text),
              0);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(text, "\"" + platform::WideToUtf8(program) + "\" -show:hide -starttype:autorun");
    ASSERT_TRUE(shell_.SetStartupAutoRun(false));
    EXPECT_FALSE(shell_.QueryStartupAutoRun());
    // An empty value counts as off.
    SetText(HKEY_CURRENT_USER, run, L"Kelvane", L"");
    EXPECT_FALSE(shell_.QueryStartupAutoRun());
}

// GetZUShortCutLinkInfo looks in the place its first argument selects for a link whose target is
// this program, and returns the link's name, arguments and icon. The cases use 0 for the desktop,
// 2 for the common desktop and 1 for Quick Launch.
TEST_F(ShellUtilTest, ShortcutOfTheProgramIsFound) {
    // COM is initialized on this thread for the shortcut calls and balanced by CoUninitialize at
    // the end.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    wchar_t program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::string name, arguments, icon;
    EXPECT_FALSE(shell_.GetZUShortCutLinkInfo(0, name, arguments, icon));
    // Another program's link on the desktop is not the program's.
    std::ofstream(machine_.DriveC() + "/other.exe") << "x";
    // This link targets another file, so the lookup must go by target and not simply report
    // whatever link is present.
    ASSERT_TRUE(shell_.CreateShortCutLink(L"Other", L"C:\\other.exe", 0, nullptr, nullptr));
    EXPECT_FALSE(shell_.GetZUShortCutLinkInfo(0, name, arguments, icon));
    // The name holds non-ASCII characters, which must come back unchanged in the narrow output.
    ASSERT_TRUE(shell_.CreateShortCutLink(L"Kelvane 软件", program, 0, L"C:\\icons\\k.ico",
                                          L"-starttype:shortcut -lnkname:desk"));
    ASSERT_TRUE(shell_.GetZUShortCutLinkInfo(0, name, arguments, icon));
    EXPECT_EQ(name, "Kelvane 软件");
    EXPECT_EQ(arguments, "-starttype:shortcut -lnkname:desk");
    EXPECT_EQ(icon, "C:\\icons\\k.ico");

    // The common desktop, without arguments or icon.
    ASSERT_TRUE(shell_.CreateShortCutLink(L"Common", program, 2, nullptr, nullptr));
    ASSERT_TRUE(shell_.GetZUShortCutLinkInfo(2, name, arguments, icon));
    EXPECT_EQ(name, "Common");
    EXPECT_EQ(arguments, "");
    // Quick Launch's folder does not exist on a new machine: the save fails.
    EXPECT_FALSE(shell_.CreateShortCutLink(L"Quick", program, 1, nullptr, nullptr));
    EXPECT_FALSE(shell_.GetZUShortCutLinkInfo(1, name, arguments, icon));
    CoUninitialize();
}

// The scripted screen is 1920x1080 and its work area ends at 1040. A point outside every monitor
// still answers with the nearest monitor's area.
TEST_F(ShellUtilTest, ScreenAreasAndFullScreen) {
    RECT area{};
    ASSERT_TRUE(shell_.GetWorkArea(5000, -20, area));  // nearest monitor
    EXPECT_EQ(area.right, 1920);
    EXPECT_EQ(area.bottom, 1040);
    ASSERT_TRUE(shell_.GetScreenArea(10, 10, area));
    EXPECT_EQ(area.bottom, 1080);

    EXPECT_FALSE(shell_.IsFullScreen());  // no taskbar
    // One class carries the taskbar's name Shell_TrayWnd and the other is for the test's own
    // windows; both use DefWindowProcW.
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = DefWindowProcW;
    cls.lpszClassName = L"Shell_TrayWnd";
    RegisterClassExW(&cls);
    cls.lpszClassName = L"ShellTestWindow";
    RegisterClassExW(&cls);
    HWND taskbar = CreateWindowExW(0, L"Shell_TrayWnd", L"", WS_POPUP, 0, 1040, 1920, 40, nullptr,
                                   nullptr, nullptr, nullptr);
    ASSERT_NE(taskbar, nullptr);
    // The taskbar alone, spanning the bottom 40 pixels, does not count as full screen.
    platform::PlaceWindow(taskbar, RECT{0, 1040, 1920, 1080});
    EXPECT_FALSE(shell_.IsFullScreen());
    // A child of the taskbar in its middle still belongs to the taskbar.
    HWND button = CreateWindowExW(0, L"ShellTestWindow", L"", WS_CHILD, 0, 0, 10, 10, taskbar,
                                  nullptr, nullptr, nullptr);
    // The button sits inside the taskbar's rectangle and is its child, so it too is not taken as a
    // full-screen window.
    platform::PlaceWindow(button, RECT{900, 1040, 1000, 1080});
    EXPECT_FALSE(shell_.IsFullScreen());
    HWND video = CreateWindowExW(0, L"ShellTestWindow", L"", WS_POPUP, 0, 0, 1920, 1080, nullptr,
                                 nullptr, nullptr, nullptr);
    // A top-level popup covering all 1920x1080 pixels makes the screen full; destroying it turns
    // the answer back to false.
    platform::PlaceWindow(video, RECT{0, 0, 1920, 1080});
    EXPECT_TRUE(shell_.IsFullScreen());
    DestroyWindow(video);
    EXPECT_FALSE(shell_.IsFullScreen());
    DestroyWindow(taskbar);
}

// CreateDir returns 0 on success and nonzero when the folder already exists; empty text also
// returns 0. IsDirEffective is true for an existing folder and for a missing path under one, and
// false when a file stands in the path.
TEST_F(ShellUtilTest, FilesAndFolders) {
    EXPECT_EQ(shell_.CreateDir(L"C:\\a\\b"), 0);
    EXPECT_NE(shell_.CreateDir(L"C:\\a\\b"), 0);  // already there
    EXPECT_EQ(shell_.CreateDir(L""), 0);
    EXPECT_TRUE(shell_.PathIsDirectory(L"C:\\a\\b"));
    EXPECT_TRUE(shell_.IsDirEffective(L"C:\\a\\b"));
    EXPECT_TRUE(shell_.IsDirEffective(L"C:\\a\\c\\d"));
    std::ofstream(machine_.DriveC() + "/a/f.txt") << "data";
    EXPECT_FALSE(shell_.IsDirEffective(L"C:\\a\\f.txt\\x"));
    EXPECT_FALSE(shell_.PathIsDirectory(L"C:\\a\\f.txt"));
    EXPECT_TRUE(shell_.QueryFileExists(L"C:\\a\\f.txt"));
    EXPECT_FALSE(shell_.QueryFileExists(L""));
    // A true third argument refuses an existing target, so the second copy fails and the third,
    // with false, overwrites.
    EXPECT_TRUE(shell_.CopyPathFile(L"C:\\a\\f.txt", L"C:\\a\\g.txt", true));
    EXPECT_FALSE(shell_.CopyPathFile(L"C:\\a\\f.txt", L"C:\\a\\g.txt", true));
    EXPECT_TRUE(shell_.CopyPathFile(L"C:\\a\\f.txt", L"C:\\a\\g.txt", false));
    EXPECT_FALSE(shell_.CopyPathFile(L"", L"C:\\a\\g.txt", false));
    // The second delete finds nothing and returns false.
    EXPECT_TRUE(shell_.DeletePathFile(L"C:\\a\\g.txt"));
    EXPECT_FALSE(shell_.DeletePathFile(L"C:\\a\\g.txt"));
    std::string desktop;
    // The desktop path ends with a backslash, so a file name can be appended directly.
    ASSERT_TRUE(shell_.GetDesktopPath(desktop));
    EXPECT_EQ(desktop.back(), '\\');
    EXPECT_NE(desktop.find("Desktop"), std::string::npos);
    // On drive C the total space is above zero and the free space never exceeds it.
    EXPECT_GT(shell_.GetPartitionSpace("C:\\"), 0u);
    EXPECT_LE(shell_.GetFreePartitionSpace("C:\\"), shell_.GetPartitionSpace("C:\\"));
}

}  // namespace
