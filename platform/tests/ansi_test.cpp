// ANSI forms of path, file and process functions, the program file of another process, and
// system library names loading the layer.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace fs = std::filesystem;

namespace {

class AnsiFunctions : public ::testing::Test {
  protected:
    platform::testing::ScopedMachine machine_;
};

TEST_F(AnsiFunctions, PathHelpersWorkOnTheBytesInPlace) {
    struct Case {
        const char* path;
        const char* file;
        const char* extension;
        const char* folder;
    } cases[] = {
        {"C:\\a\\b.txt", "b.txt", ".txt", "C:\\a"},
        {"C:\\a.dir\\readme", "readme", "", "C:\\a.dir"},
        {"C:\\x\\name with space.tar.gz", "name with space.tar.gz", ".gz", "C:\\x"},
        {"C:\\\xE4\xB8\xAD\\\xE6\x96\x87.doc", "\xE6\x96\x87.doc", ".doc", "C:\\\xE4\xB8\xAD"},
        {"C:\\file", "file", "", "C:\\"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(PathFindFileNameA(c.path), c.file) << c.path;
        EXPECT_STREQ(PathFindExtensionA(c.path), c.extension) << c.path;
        char folder[MAX_PATH] = {};
        std::strcpy(folder, c.path);
        EXPECT_TRUE(PathRemoveFileSpecA(folder));
        EXPECT_STREQ(folder, c.folder) << c.path;
    }
    // Only the last extension is removed, so .tar stays.
    char name[MAX_PATH] = "C:\\a\\b.tar.gz";
    PathRemoveExtensionA(name);
    EXPECT_STREQ(name, "C:\\a\\b.tar");

    char joined[MAX_PATH] = "C:\\Program Files";
    EXPECT_TRUE(PathAppendA(joined, "Internet Explorer\\iexplore.exe"));
    EXPECT_STREQ(joined, "C:\\Program Files\\Internet Explorer\\iexplore.exe");
    // memset leaves the last five bytes zero, so full holds MAX_PATH - 5 characters. A
    // 14-character append cannot fit, and PathAppendA returns false.
    char full[MAX_PATH] = {};
    std::memset(full, 'x', MAX_PATH - 5);
    EXPECT_FALSE(PathAppendA(full, "more-than-fits"));

    // _strupr changes only the ASCII letters, and the non-ASCII bytes at the end stay as they are.
    char text[] = "abc-Def_9\xC3\xA9";
    EXPECT_STREQ(_strupr(text), "ABC-DEF_9\xC3\xA9");
}

TEST_F(AnsiFunctions, FilesFoldersAndSpecialFolders) {
    fs::create_directories(machine_.DriveC() + "/dir/sub");
    std::ofstream(machine_.DriveC() + "/dir/f\xC3\xA9.txt") << "x";
    WIN32_FIND_DATAA found{};
    // The listing holds . and .. as well as the file and the subfolder, and the file's UTF-8 name
    // comes back exactly as written.
    HANDLE find = FindFirstFileA("C:\\dir\\*.*", &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    std::set<std::string> names;
    do {
        names.insert(found.cFileName);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "f\xC3\xA9.txt", "sub"}));
    EXPECT_EQ(GetFileAttributesA("C:\\dir\\sub") & FILE_ATTRIBUTE_DIRECTORY,
              FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(DeleteFileA("C:\\dir\\f\xC3\xA9.txt"));
    EXPECT_TRUE(RemoveDirectoryA("C:\\dir\\sub"));
    // A second removal of the same folder fails with ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(RemoveDirectoryA("C:\\dir\\sub"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // SHCreateDirectoryExA makes every missing level of the path.
    EXPECT_EQ(SHCreateDirectoryExA(nullptr, "C:\\made\\deep", nullptr), ERROR_SUCCESS);
    EXPECT_TRUE(fs::is_directory(machine_.DriveC() + "/made/deep"));

    char programs[MAX_PATH] = {};
    ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, programs, CSIDL_PROGRAM_FILES, FALSE));
    EXPECT_STREQ(programs, "C:\\Program Files");
}

TEST_F(AnsiFunctions, TemporaryFolderAndFileExistence) {
    char temp[MAX_PATH] = {};
    // The ANSI temp path must equal the wide one converted to UTF-8, and it must end in a
    // backslash.
    const DWORD length = GetTempPathA(MAX_PATH, temp);
    wchar_t wide[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, wide);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(std::string(temp), platform::WideToUtf8(wide));
    EXPECT_EQ(temp[length - 1], '\\');
    // With a 4-byte buffer, GetTempPathA returns the size needed including the terminator, which
    // is length + 1.
    char small[4] = {};
    EXPECT_EQ(GetTempPathA(sizeof small, small), length + 1);
    std::ofstream(machine_.DriveC() + "/here.txt") << "x";
    EXPECT_TRUE(PathFileExistsA("C:\\here.txt"));
    EXPECT_TRUE(PathFileExistsA("C:\\"));
    EXPECT_FALSE(PathFileExistsA("C:\\gone.txt"));
    // A null path gives false.
    EXPECT_FALSE(PathFileExistsA(nullptr));
}

TEST_F(AnsiFunctions, ProgramFileOfAProcessAndSystemLibraries) {
    wchar_t own[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(nullptr, own, MAX_PATH), 0u);
    wchar_t viaHandle[MAX_PATH] = {};
    EXPECT_GT(GetModuleFileNameExW(GetCurrentProcess(), nullptr, viaHandle, MAX_PATH), 0u);
    EXPECT_STREQ(viaHandle, own);
    HANDLE self =
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    wchar_t small[4] = {};
    // A 4-character buffer takes 3 characters plus a terminator, and the count returned leaves out
    // the terminator.
    EXPECT_EQ(GetModuleFileNameExW(self, nullptr, small, 4), 3u);
    EXPECT_EQ(std::wstring(small), std::wstring(own).substr(0, 3));
    CloseHandle(self);
    // A handle value that names no process gives 0 from both module-name calls.
    EXPECT_EQ(GetModuleFileNameExW(reinterpret_cast<HANDLE>(0x7777), nullptr, viaHandle, MAX_PATH),
              0u);
    wchar_t base[MAX_PATH] = {};
    ASSERT_GT(GetModuleBaseNameW(GetCurrentProcess(), nullptr, base, MAX_PATH), 0u);
    const std::wstring ownPath(own);
    EXPECT_EQ(std::wstring(base), ownPath.substr(ownPath.find_last_of(L'\\') + 1));
    EXPECT_EQ(GetModuleBaseNameW(reinterpret_cast<HANDLE>(0x7777), nullptr, base, MAX_PATH), 0u);

    // LoadLibraryW and GetModuleHandleW must find the same module whether the name is upper case
    // without .dll or lower case with it.
    HMODULE shell = LoadLibraryW(L"shell32.dll");
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell, GetModuleHandleW(L"SHELL32"));
    EXPECT_NE(GetProcAddress(shell, "SHGetKnownFolderPath"), nullptr);
    EXPECT_TRUE(FreeLibrary(shell));
    // After FreeLibrary, the test still expects shell32.dll to be found by handle and to export
    // SHGetKnownFolderPath.
    EXPECT_NE(GetProcAddress(GetModuleHandleW(L"shell32.dll"), "SHGetKnownFolderPath"), nullptr);
}

}  // namespace
