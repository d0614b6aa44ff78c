// Folders of Halvex.dll: roaming, downloader install, product data and browser data folders,
// the operating-system test and folder clearing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/utf.h"
#include "tools/tests/support/halvex_library.h"
#include "utility/sha1.h"

namespace fs = std::filesystem;
using namespace halvex_test;

// The sanitizers' allocation hook, present only in a sanitized build.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*))
    __attribute__((weak));

namespace {

// Gates the hook, so only allocations made during the measured call are recorded; the hook stays
// installed for the rest of the process.
std::atomic<bool> g_watchAllocations{false};
// Largest single allocation seen while watching, in bytes; each measuring test must reset it to 0
// before the call.
std::atomic<std::size_t> g_largestAllocation{0};

// Allocation hook: keeps the size of the largest allocation made while watching is on; the paired
// free hook does nothing.
void NoteAllocation(const volatile void*, size_t size) {
    if (g_watchAllocations.load() && size > g_largestAllocation.load()) {
        g_largestAllocation = size;
    }
}

// Writes the CurrentVersion string that the library's version test reads, creating the key if
// needed. A failed ASSERT here returns from this helper only, so the calling test keeps running.
void SetWindowsVersion(const wchar_t* version) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    // REG_SZ sizes are in bytes and include the terminator: "5.1" gives (3 + 1) * 2 = 8 bytes.
    const DWORD bytes = static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t));
    ASSERT_EQ(RegSetValueExW(key, L"CurrentVersion", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(version), bytes),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Sets the instdir value that the install-dir exports read, creating the key if needed.
void SetInstallDir(const std::wstring& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                              L"SOFTWARE\\Galdren Network\\GaldrenOem\\galdren_backwnd", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    ASSERT_EQ(RegSetValueExW(key, L"instdir", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()), bytes),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// SHA-1 of the text as 40 uppercase hex digits, the form expected inside "CorvixData(...)".
std::string UpperSha1(const std::string& text) {
    unsigned char digest[20] = {};
    zu::crypto::sha1_digest(text.data(), text.size(), digest);
    // 40 digits plus terminator. Each snprintf of size 3 writes two digits and a nul that the next
    // pass overwrites, so the last nul lands at index 40.
    char hex[41] = {};
    for (int i = 0; i < 20; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    }
    return hex;
}

// Members are built in declaration order, so each test's private machine folder exists before the
// library loads, and is removed after the library is unloaded.
class HalvexFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        // The threadsafe style re-runs the test binary for each EXPECT_EXIT, so the child process
        // starts without any answer cached by an earlier call.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(library_.Loaded());
    }

    // Drive D: on a folder of its own.
    std::string MapDriveD() {
        const std::string host = machine_.Folder() + "/drive_d";
        fs::create_directories(host);
        fs::create_directories(machine_.Folder() + "/dosdevices");
        fs::create_symlink(host, machine_.Folder() + "/dosdevices/d:");
        return host;
    }

    platform::testing::ScopedMachine machine_;
    HalvexLibrary library_;
};

using TaskDbPathW = BOOL (*)(const wchar_t*, wchar_t*);
using TaskDbPathA = BOOL (*)(const char*, char*, int);
using UserDataPathA = BOOL (*)(const char*, char*, int, BOOL);
using UserDataPathW = BOOL (*)(const wchar_t*, wchar_t*, int, BOOL);

// On the system drive, with the default version (UAC), the folder goes under Public Documents and
// is created on disk.
TEST_F(HalvexFolders, ProductDataFolderOnTheSystemDriveIsUnderPublicDocuments) {
    auto path = library_.Get<TaskDbPathW>("GetZUSoftTaskDBPathW");
    wchar_t out[MAX_PATH] = {};
    EXPECT_EQ(path(L"C:\\Program Files\\Kelvane\\Program\\Kelvane.exe", out), 1);
    EXPECT_STREQ(out, L"C:\\users\\Public\\Documents\\Galdren Network\\Kelvane\\Profiles\\Data\\");
    EXPECT_TRUE(fs::is_directory(machine_.DriveC() +
                                 "/users/Public/Documents/Galdren Network/Kelvane/Profiles/Data"));

    // The ANSI form honours its size.
    char small[10] = "small";
    // Ten chars cannot hold the path, yet the call still returns 1. Only the untouched buffer
    // shows the refusal.
    EXPECT_EQ(library_.Get<TaskDbPathA>("GetZUSoftTaskDBPathA")(
                  "C:\\Program Files\\Kelvane\\Program\\Kelvane.exe", small, sizeof small),
              1);
    EXPECT_STREQ(small, "small");
}

TEST_F(HalvexFolders, ProductDataFolderOnAnotherDriveIsUnderTheInstallRoot) {
    // Off the system drive, the exe's folder and the one above it are dropped and Profiles\Data is
    // added: D:\Soft\Kelvane\Program\Kelvane.exe gives D:\Soft\Kelvane\Profiles\Data\.
    const std::string driveD = MapDriveD();
    auto path = library_.Get<TaskDbPathA>("GetZUSoftTaskDBPathA");
    char out[MAX_PATH] = {};
    EXPECT_EQ(path("D:\\Soft\\Kelvane\\Program\\Kelvane.exe", out, MAX_PATH), 1);
    EXPECT_STREQ(out, "D:\\Soft\\Kelvane\\Profiles\\Data\\");
    EXPECT_TRUE(fs::is_directory(driveD + "/Soft/Kelvane/Profiles/Data"));
}

TEST_F(HalvexFolders, ProductDataFolderBeforeVistaIsUnderTheInstallRoot) {
    // Version 5.1 is pre-UAC, so even a C: program uses the install-root rule.
    SetWindowsVersion(L"5.1");
    wchar_t out[MAX_PATH] = {};
    EXPECT_EQ(library_.Get<TaskDbPathW>("GetZUSoftTaskDBPathW")(
                  L"C:\\Program Files\\Kelvane\\Program\\Kelvane.exe", out),
              1);
    EXPECT_STREQ(out, L"C:\\Program Files\\Kelvane\\Profiles\\Data\\");
}

TEST_F(HalvexFolders, ProductDataFolderTooLongForTheBufferIsNotWritten) {
    const std::wstring deep =
        L"C:\\" + std::wstring(240, L'p') + L"\\Kelvane\\Program\\Kelvane.exe";
    SetWindowsVersion(L"5.1");
    wchar_t out[MAX_PATH] = L"unchanged";
    // An oversized result is dropped silently. The return stays 1 and the buffer keeps its old
    // text.
    EXPECT_EQ(library_.Get<TaskDbPathW>("GetZUSoftTaskDBPathW")(deep.c_str(), out), 1);
    EXPECT_STREQ(out, L"unchanged");
}

TEST_F(HalvexFolders, UacTestFollowsTheWindowsVersion) {
    // The answer is cached for the process, so each version is asked in a fresh one.
    struct Case {
        const wchar_t* version;
        int expected;
    } cases[] = {{L"6.1", 1}, {L"10.0", 1}, {L"5.1", 0}, {L"5.2", 0}};
    for (const Case& c : cases) {
        // In the child, the version is flipped to the opposite answer before the second call. A
        // matching second answer shows the first result was cached rather than read again.
        EXPECT_EXIT(
            {
                SetWindowsVersion(c.version);
                const int first = library_.Get<BOOL (*)()>("IsUACOS")();
                SetWindowsVersion(c.expected ? L"5.1" : L"6.1");
                const int cached = library_.Get<BOOL (*)()>("IsUACOS")();
                std::_Exit(first == c.expected && cached == first ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.version;
    }
}

// With UAC, the folder is "CorvixData(<hash>)" under the roaming folder, with a trailing
// backslash.
TEST_F(HalvexFolders, BrowserDataFolderWithUacIsNamedByTheHashOfThePath) {
    auto pathA = library_.Get<UserDataPathA>("GetCorvixUserDataPathA");
    auto pathW = library_.Get<UserDataPathW>("GetCorvixUserDataPathW");
    const char browser[] = "C:\\Program Files\\Corvix\\Application\\Corvix.EXE";
    char roaming[MAX_PATH] = {};
    ASSERT_GT(library_.Get<int (*)(char*, int)>("GetRoamingAppDataPathA")(roaming, MAX_PATH), 0);
    // The hash is of the lowercased full path, so "Corvix.EXE" and "corvix.exe" name the same
    // folder.
    const std::string folder = std::string(roaming) + "\\CorvixData(" +
                               UpperSha1("c:\\program files\\corvix\\application\\corvix.exe") +
                               ")\\";
    char out[MAX_PATH] = {};
    // Both forms give the same path whether the last flag is FALSE or TRUE. The folder exists
    // after these calls.
    EXPECT_EQ(pathA(browser, out, MAX_PATH, FALSE), 1);
    EXPECT_EQ(std::string(out), folder);
    wchar_t wide[MAX_PATH] = {};
    EXPECT_EQ(pathW(L"C:\\Program Files\\Corvix\\Application\\Corvix.EXE", wide, MAX_PATH, TRUE),
              1);
    // Widening byte by byte is exact here because the expected path is ASCII.
    EXPECT_EQ(std::wstring(wide), std::wstring(folder.begin(), folder.end()));
    EXPECT_NE(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES);

    // Sizes are honoured by both forms.
    char small[20] = "small";
    EXPECT_EQ(pathA(browser, small, sizeof small, FALSE), 1);
    EXPECT_STREQ(small, "small");
    wchar_t smallW[20] = L"small";
    // Although the program path is short, the result (roaming folder plus "\CorvixData(" plus 40
    // hex digits) is far longer than 20 wchar_t.
    EXPECT_EQ(pathW(L"C:\\a\\b\\Corvix.exe", smallW, 20, FALSE), 1);
    EXPECT_STREQ(smallW, L"small");
}

// A caller's size far beyond any path costs no more than the longest path would.
TEST_F(HalvexFolders, BrowserDataFolderSizeIsBoundedByTheLongestPath) {
    // The weak symbol is null unless the sanitizer runtime is linked.
    if (__sanitizer_install_malloc_and_free_hooks == nullptr) {
        GTEST_SKIP() << "allocations are watched in the sanitized build";
    }
    // The hook is installed once per process, even if the test repeats. A zero result means
    // installation failed.
    static const int installed =
        __sanitizer_install_malloc_and_free_hooks(NoteAllocation, [](const volatile void*) {});
    ASSERT_NE(installed, 0);
    auto pathW = library_.Get<UserDataPathW>("GetCorvixUserDataPathW");
    wchar_t wide[MAX_PATH] = {};
    g_largestAllocation = 0;
    g_watchAllocations = true;
    // The size is 1 << 24 = 16,777,216 wchar_t. A buffer sized from it would be 32 MiB, far over
    // the 1 << 20 byte limit checked below.
    const BOOL result = pathW(L"C:\\Program Files\\Corvix\\Corvix.exe", wide, 1 << 24, FALSE);
    g_watchAllocations = false;
    EXPECT_EQ(result, 1);
    EXPECT_NE(std::wstring(wide).find(L"CorvixData("), std::wstring::npos);
    EXPECT_LT(g_largestAllocation.load(), 1u << 20);
}

// Pre-UAC, the folder is CorvixData one level above the exe's folder:
// ...\Corvix\Application\Corvix.exe gives C:\Program Files\Corvix\CorvixData\. It runs in its own
// process because the UAC answer is cached.
TEST_F(HalvexFolders, BrowserDataFolderWithoutUacIsBesideTheProgram) {
    EXPECT_EXIT(
        {
            SetWindowsVersion(L"5.1");
            char out[MAX_PATH] = {};
            library_.Get<UserDataPathA>("GetCorvixUserDataPathA")(
                "C:\\Program Files\\Corvix\\Application\\Corvix.exe", out, MAX_PATH, TRUE);
            const bool made = GetFileAttributesA(out) != INVALID_FILE_ATTRIBUTES;
            std::_Exit(std::string(out) == "C:\\Program Files\\Corvix\\CorvixData\\" && made ? 0
                                                                                             : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The return is the length without the terminator. Zero means the buffer was too small or the call
// failed.
TEST_F(HalvexFolders, RoamingFolderFitsOrGivesZero) {
    auto roamingW = library_.Get<int (*)(wchar_t*, int)>("GetRoamingAppDataPathW");
    wchar_t out[MAX_PATH] = {};
    const int length = roamingW(out, MAX_PATH);
    ASSERT_GT(length, 0);
    EXPECT_EQ(static_cast<int>(wcslen(out)), length);
    wchar_t exact[MAX_PATH] = L"unchanged";
    EXPECT_EQ(roamingW(exact, length), 0);  // the length must be less than the size
    EXPECT_STREQ(exact, L"unchanged");
    // One spare slot for the terminator is enough to succeed.
    EXPECT_EQ(roamingW(exact, length + 1), length);
}

TEST_F(HalvexFolders, InstallDirIsTheValueBeforeItsLastBackslash) {
    auto dirW = library_.Get<BOOL (*)(wchar_t*)>("GetGaldrenInstallDirW");
    auto dirA = library_.Get<BOOL (*)(char*)>("GetGaldrenInstallDirA");
    wchar_t out[MAX_PATH] = L"unchanged";
    EXPECT_EQ(dirW(out), 1);  // no value
    EXPECT_STREQ(out, L"unchanged");
    // A trailing backslash is cut off with nothing after it. A value with no backslash leaves the
    // buffer unchanged. The long value is (3 + 600 + 2 + 1) * 2 = 1212 bytes, over 512, so it is
    // refused.
    struct Case {
        std::wstring value;
        const wchar_t* expected;
    } cases[] = {
        {L"D:\\Galdren\\Program\\Galdren.exe", L"D:\\Galdren\\Program"},
        {L"D:\\Galdren\\", L"D:\\Galdren"},
        {L"no separator", L"unchanged"},
        {L"D:\\" + std::wstring(600, L'g') + L"\\x", L"unchanged"},  // longer than 512 bytes
    };
    for (const Case& c : cases) {
        SetInstallDir(c.value);
        wchar_t wide[MAX_PATH] = L"unchanged";
        // The call returns 1 in every case, including refusals, so only the buffer shows the
        // outcome.
        EXPECT_EQ(dirW(wide), 1);
        EXPECT_STREQ(wide, c.expected);
        char narrow[MAX_PATH] = "unchanged";
        EXPECT_EQ(dirA(narrow), 1);
        // The A form is widened and compared with the same expectation, so both forms must agree
        // on every case.
        EXPECT_EQ(platform::Utf8ToWide(narrow), c.expected);
    }
}

// Names are matched case-insensitively ("keep.dat" keeps KEEP.DAT). Any folder holding a kept
// entry survives, and links are removed without touching their targets.
TEST_F(HalvexFolders, ClearDirKeepsTheNamedEntriesAndNeverFollowsLinks) {
    const fs::path root = fs::path(machine_.DriveC()) / "clear";
    const fs::path outside = fs::path(machine_.DriveC()) / "outside";
    fs::create_directories(root / "sub" / "deeper");
    fs::create_directories(root / "empty");
    fs::create_directories(outside);
    ASSERT_TRUE(WriteHostFile((root / "a.txt").string(), "a"));
    ASSERT_TRUE(WriteHostFile((root / "KEEP.DAT").string(), "k"));
    ASSERT_TRUE(WriteHostFile((root / "sub" / "keep.dat").string(), "k"));
    ASSERT_TRUE(WriteHostFile((root / "sub" / "x.txt").string(), "x"));
    ASSERT_TRUE(WriteHostFile((root / "sub" / "deeper" / "y.txt").string(), "y"));
    ASSERT_TRUE(WriteHostFile((outside / "precious.txt").string(), "p"));
    // Both links point out of the tree, to files that must survive the clear.
    fs::create_directory_symlink(outside, root / "dirlink");
    fs::create_symlink(outside / "precious.txt", root / "filelink");

    // DriveC() is the host folder behind C:, so C:\clear is root.
    library_.Get<void (*)(const char*, const char*)>("ClearDirA")("C:\\clear", "keep.dat");

    EXPECT_TRUE(fs::exists(root));
    EXPECT_TRUE(fs::exists(root / "KEEP.DAT"));
    EXPECT_TRUE(fs::exists(root / "sub" / "keep.dat"));  // its folder stays with it
    EXPECT_FALSE(fs::exists(root / "sub" / "x.txt"));
    EXPECT_FALSE(fs::exists(root / "sub" / "deeper"));
    EXPECT_FALSE(fs::exists(root / "a.txt"));
    EXPECT_FALSE(fs::exists(root / "empty"));
    // symlink_status checks the link itself, so a link left in place would be found even though
    // its target exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dirlink")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "filelink")));
    EXPECT_EQ(ReadHostFile((outside / "precious.txt").string()), "p");
}

}  // namespace
