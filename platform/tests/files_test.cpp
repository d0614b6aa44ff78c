/*
 * Tests a Windows file layer that maps drive-letter paths onto host folders of a ScopedMachine: C:
 * onto its DriveC folder, Z: onto the host root, and E: and M: onto links the tests add to its
 * dosdevices folder, with names matched without regard to case. The Files fixture reads and writes
 * the host side directly, while the free helpers WriteFileW, ReadFileW and FindAll go through the
 * API and turn failures into assertion failures or "<error N>" strings, so tables of cases can
 * compare a failure like a result. Most tests set up host state, call Win32, C runtime or shell
 * path functions, and check both the returned values and the host entries afterwards, often by
 * comparing lstat type and inode before and after.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com_ptr.h"
#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace fs = std::filesystem;

namespace {

// The fixture's helpers work on the host side of C: directly, taking paths relative to DriveC with
// '/' separators, so tests can set up and check state without going through the API under test.
class Files : public ::testing::Test {
  protected:
    // Missing parent folders are made first, so one call can plant a file at any depth; binary
    // mode keeps the content byte for byte.
    void WriteHost(const std::string& relative, const std::string& content) {
        const fs::path path = fs::path(machine_.DriveC()) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    // Host names are matched exactly, so this also checks which spelling of a name the layer
    // stored; a missing file reads as an empty string.
    std::string ReadHost(const std::string& relative) {
        std::ifstream in(fs::path(machine_.DriveC()) / relative, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // symlink_status makes a dangling link or a link loop count as present; matching is exact,
    // which lets tests prove that no second spelling was created.
    bool HostExists(const std::string& relative) {
        return fs::exists(fs::symlink_status(fs::path(machine_.DriveC()) / relative));
    }

    // Clears all three write bits; the layer then reports the file with FILE_ATTRIBUTE_READONLY
    // and refuses to write or delete it.
    void MakeReadOnly(const std::string& relative) {
        fs::permissions(fs::path(machine_.DriveC()) / relative,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }

    platform::testing::ScopedMachine machine_;
};

// Writes `content` to a new file through the API.
void WriteFileW(const wchar_t* path, const std::string& content) {
    // CREATE_ALWAYS replaces any file already there; an ASSERT failure here returns only from this
    // helper, not from the calling test.
    HANDLE file =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(
        WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
    EXPECT_EQ(written, content.size());
    CloseHandle(file);
}

// One ReadFile of at most 1024 bytes; an open failure becomes "<error N>" so expectations can
// compare it like content.
std::string ReadFileW(const wchar_t* path) {
    HANDLE file =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return "<error " + std::to_string(GetLastError()) + ">";
    }
    std::string content(1024, '\0');
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &read, nullptr));
    content.resize(read);
    CloseHandle(file);
    return content;
}

// Names come back in enumeration order, or as one "<error N>" when FindFirstFileW fails; the
// last-error check confirms the enumeration ended by running out of entries rather than by
// failing.
std::vector<std::wstring> FindAll(const wchar_t* pattern) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) {
        return {L"<error " + std::to_wstring(GetLastError()) + L">"};
    }
    do {
        names.emplace_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(find));
    return names;
}

}  // namespace

TEST_F(Files, PathsIgnoreCaseThroughTheDrives) {
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Data", nullptr));
    WriteFileW(L"C:\\Data\\Report.TXT", "hello");
    EXPECT_EQ(ReadHost("Data/Report.TXT"), "hello");
    EXPECT_EQ(ReadFileW(L"c:\\DATA\\report.txt"), "hello");
    // Forward slashes, "." and ".." are resolved by name alone: the folder x doesn't exist, yet
    // x\.. cancels out.
    EXPECT_EQ(ReadFileW(L"C:/data/./x/../REPORT.txt"), "hello");
    EXPECT_EQ(ReadFileW(L"\\\\?\\C:\\Data\\Report.TXT"), "hello");
    EXPECT_EQ(GetFileAttributesW(L"C:\\DATA") & FILE_ATTRIBUTE_DIRECTORY,
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    // Overwriting through another spelling keeps the one file.
    WriteFileW(L"C:\\data\\REPORT.txt", "again");
    // The host file keeps the spelling it was created with, and no lower-case data folder appears
    // beside Data.
    EXPECT_EQ(ReadHost("Data/Report.TXT"), "again");
    EXPECT_FALSE(HostExists("data"));

    // Z: is the host's root.
    const std::wstring viaZ =
        L"Z:" + platform::Utf8ToWide(machine_.DriveC()) + L"\\DATA\\report.txt";
    // The DriveC host path placed after Z: reaches the same file, with only the part below C:
    // given in another case.
    EXPECT_EQ(ReadFileW(viaZ.c_str()), "again");
    // Another drive letter from the dosdevices folder.
    fs::create_directories(machine_.Folder() + "/other");
    // A link named e: in the machine's dosdevices folder is what makes drive E: exist.
    fs::create_symlink(machine_.Folder() + "/other", machine_.Folder() + "/dosdevices/e:");
    WriteFileW(L"e:\\x.bin", "e");
    EXPECT_TRUE(fs::exists(machine_.Folder() + "/other/x.bin"));
    // Bit n stands for letter A plus n: C is bit 2, E bit 4 and Z bit 25, and no other drive is
    // present.
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 4) | (1u << 25));
    wchar_t drives[32];
    EXPECT_EQ(GetLogicalDriveStringsW(32, drives), 12u);
    EXPECT_EQ(std::wstring(drives, 13), std::wstring(L"C:\\\0E:\\\0Z:\\\0\0", 13));
    // A 12-character buffer can't hold all 13, so the call returns the size it needs instead.
    EXPECT_EQ(GetLogicalDriveStringsW(12, drives), 13u);
    EXPECT_EQ(GetDriveTypeW(L"C:\\"), static_cast<UINT>(DRIVE_FIXED));
    EXPECT_EQ(GetDriveTypeW(L"Q:\\"), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
    EXPECT_EQ(GetDriveTypeW(L"Z:\\"), static_cast<UINT>(DRIVE_REMOTE));  // the host root
}

TEST_F(Files, ErrorCodes) {
    WriteHost("dir/file.txt", "x");
    WriteHost("full/inner.txt", "x");
    WriteHost("ro.txt", "x");
    MakeReadOnly("ro.txt");
    // The error is captured right after CreateFileW, before CloseHandle can change it, and is kept
    // on success too: opening or replacing an existing file leaves a nonzero code, creating a new
    // one leaves zero.
    auto open = [](const wchar_t* path, DWORD access, DWORD disposition, DWORD flags = 0) {
        HANDLE h = CreateFileW(path, access, 0, nullptr, disposition, flags, nullptr);
        const DWORD error = GetLastError();
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
        return std::make_pair(h != INVALID_HANDLE_VALUE, error);
    };
    // The calls run while the array is initialized, in element order, so later rows see what
    // earlier ones did: "open always, new" creates new.txt, which the truncate and move rows then
    // use.
    struct Case {
        const char* what;
        std::pair<bool, DWORD> got;
        bool ok;
        DWORD error;
    } cases[] = {
        {"open missing file", open(L"C:\\dir\\none.txt", GENERIC_READ, OPEN_EXISTING), false, 2},
        {"open in missing folder", open(L"C:\\nodir\\f.txt", GENERIC_READ, OPEN_EXISTING), false,
         3},
        {"create in missing folder", open(L"C:\\nodir\\f.txt", GENERIC_WRITE, CREATE_NEW), false,
         3},
        {"through a file", open(L"C:\\dir\\file.txt\\x", GENERIC_READ, OPEN_EXISTING), false, 3},
        {"create new over existing", open(L"C:\\dir\\FILE.txt", GENERIC_WRITE, CREATE_NEW), false,
         80},
        {"create always over existing", open(L"C:\\dir\\file.txt", GENERIC_WRITE, CREATE_ALWAYS),
         true, 183},
        {"open always, new", open(L"C:\\dir\\new.txt", GENERIC_WRITE, OPEN_ALWAYS), true, 0},
        {"open always, existing", open(L"C:\\dir\\new.txt", GENERIC_READ, OPEN_ALWAYS), true, 183},
        {"folder as file", open(L"C:\\dir", GENERIC_READ, OPEN_EXISTING), false, 5},
        {"folder with backup semantics",
         open(L"C:\\dir", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS), true, 0},
        {"write a read-only file", open(L"C:\\ro.txt", GENERIC_WRITE, OPEN_EXISTING), false, 5},
        {"truncate without write access",
         open(L"C:\\dir\\new.txt", GENERIC_READ, TRUNCATE_EXISTING), false, 87},
        {"unknown drive", open(L"Q:\\f.txt", GENERIC_READ, OPEN_EXISTING), false, 3},
        {"network path", open(L"\\\\server\\share\\f.txt", GENERIC_READ, OPEN_EXISTING), false, 53},
        {"invalid name", open(L"C:\\dir\\a*b.txt", GENERIC_WRITE, CREATE_NEW), false, 123},
        {"delete missing", {DeleteFileW(L"C:\\dir\\none.txt") != FALSE, GetLastError()}, false, 2},
        {"delete in missing folder",
         {DeleteFileW(L"C:\\no\\none.txt") != FALSE, GetLastError()},
         false,
         3},
        {"delete a folder", {DeleteFileW(L"C:\\dir") != FALSE, GetLastError()}, false, 5},
        {"delete read-only", {DeleteFileW(L"C:\\RO.txt") != FALSE, GetLastError()}, false, 5},
        {"make existing folder",
         {CreateDirectoryW(L"C:\\DIR", nullptr) != FALSE, GetLastError()},
         false,
         183},
        {"make folder in missing folder",
         {CreateDirectoryW(L"C:\\no\\sub", nullptr) != FALSE, GetLastError()},
         false,
         3},
        {"remove non-empty folder",
         {RemoveDirectoryW(L"C:\\full") != FALSE, GetLastError()},
         false,
         145},
        {"remove a file as folder",
         {RemoveDirectoryW(L"C:\\dir\\file.txt") != FALSE, GetLastError()},
         false,
         267},
        {"remove missing folder",
         {RemoveDirectoryW(L"C:\\gone") != FALSE, GetLastError()},
         false,
         2},
        {"attributes of missing",
         {GetFileAttributesW(L"C:\\no\\x") != INVALID_FILE_ATTRIBUTES, GetLastError()},
         false,
         3},
        {"copy onto existing",
         {CopyFileW(L"C:\\ro.txt", L"C:\\dir\\file.txt", TRUE) != FALSE, GetLastError()},
         false,
         80},
        {"copy onto read-only",
         {CopyFileW(L"C:\\dir\\file.txt", L"C:\\ro.txt", FALSE) != FALSE, GetLastError()},
         false,
         5},
        {"copy missing",
         {CopyFileW(L"C:\\nope.txt", L"C:\\x.txt", FALSE) != FALSE, GetLastError()},
         false,
         2},
        {"move onto existing",
         {MoveFileW(L"C:\\dir\\new.txt", L"C:\\dir\\file.txt") != FALSE, GetLastError()},
         false,
         183},
        {"move missing",
         {MoveFileW(L"C:\\nope.txt", L"C:\\x.txt") != FALSE, GetLastError()},
         false,
         2},
        {"move into missing folder",
         {MoveFileW(L"C:\\dir\\new.txt", L"C:\\no\\x.txt") != FALSE, GetLastError()},
         false,
         3},
        {"current directory to a file",
         {SetCurrentDirectoryW(L"C:\\dir\\file.txt") != FALSE, GetLastError()},
         false,
         267},
    };
    // Results are checked only after every call has run; each failure message names its row.
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.first, c.ok) << c.what;
        EXPECT_EQ(c.got.second, c.error) << c.what;
    }
    // The refused writes, deletes and copies left the read-only file and its content as they were.
    EXPECT_TRUE(HostExists("ro.txt"));
    EXPECT_EQ(ReadHost("ro.txt"), "x");
    EXPECT_FALSE(HostExists("a*b.txt"));
}

TEST_F(Files, HandlesReadWriteSeekAndTruncate) {
    HANDLE file = CreateFileW(L"C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(file, "0123456789", 10, &n, nullptr));
    EXPECT_EQ(SetFilePointer(file, 2, nullptr, FILE_BEGIN), 2u);
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(file, buffer, 3, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "234");
    // 2 before the end of the 10-byte file is position 8, so the read gets the last two bytes.
    EXPECT_EQ(SetFilePointer(file, -2, nullptr, FILE_END), 8u);
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "89");
    // At the end a read succeeds with nothing.
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(n, 0u);
    // From position 10, moving back 20 would land before the start; the move is refused with
    // INVALID_SET_FILE_POINTER, and the last error tells that failure apart from a real position
    // of the same value.
    EXPECT_EQ(SetFilePointer(file, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));

    LARGE_INTEGER position;
    position.QuadPart = 5;
    ASSERT_TRUE(SetFilePointerEx(file, position, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file));
    // high starts at 7 so the expectation shows that the call wrote the zero high part.
    DWORD high = 7;
    EXPECT_EQ(GetFileSize(file, &high), 5u);
    EXPECT_EQ(high, 0u);
    LARGE_INTEGER size;
    // Past 4 GB the high part carries the rest (the file stays sparse).
    LONG distanceHigh = 1;
    // distanceHigh 1 and low 16 give 2^32 plus 16, so the size becomes 0x100000010; the call
    // returns the low part and leaves 1 in distanceHigh.
    EXPECT_EQ(SetFilePointer(file, 16, &distanceHigh, FILE_BEGIN), 16u);
    EXPECT_EQ(distanceHigh, 1);
    ASSERT_TRUE(SetEndOfFile(file));
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 0x100000010LL);
    EXPECT_TRUE(FlushFileBuffers(file));
    EXPECT_TRUE(CloseHandle(file));
    // Once closed, the handle value is refused by later calls.
    EXPECT_FALSE(ReadFile(file, buffer, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // A handle without write access cannot write.
    file = CreateFileW(L"C:\\data.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(WriteFile(file, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(file);

    // Append-only access writes at the end.
    WriteFileW(L"C:\\log.txt", "a");
    // The pointer starts at 0, yet with FILE_APPEND_DATA the b lands after the a already there.
    file = CreateFileW(L"C:\\log.txt", FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WriteFile(file, "b", 1, &n, nullptr));
    CloseHandle(file);
    EXPECT_EQ(ReadHost("log.txt"), "ab");
}

TEST_F(Files, DeleteOnCloseAndTimes) {
    HANDLE file = CreateFileW(L"C:\\scratch.tmp", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(HostExists("scratch.tmp"));
    CloseHandle(file);
    EXPECT_FALSE(HostExists("scratch.tmp"));

    WriteFileW(L"C:\\t.txt", "x");
    file = CreateFileW(L"C:\\t.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // 2001-02-03 04:05:06.7 UTC
    const unsigned long long ticks = (981173106ULL + 11644473600ULL) * 10000000ULL + 7000000ULL;
    // 981173106 is Unix time in seconds; adding 11644473600 moves it to the FILETIME epoch,
    // multiplying by 10^7 gives 100-nanosecond ticks, and 7000000 ticks add 0.7 seconds.
    const FILETIME when{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &when));
    FILETIME written{};
    ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &written));
    CloseHandle(file);
    // The full tick count round-trips, so the fraction of a second is kept, while st_mtime in
    // whole seconds shows that the host file carries the same moment.
    EXPECT_EQ(written.dwLowDateTime, when.dwLowDateTime);
    EXPECT_EQ(written.dwHighDateTime, when.dwHighDateTime);
    struct stat st;
    ASSERT_EQ(stat((machine_.DriveC() + "/t.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 981173106);

    WIN32_FILE_ATTRIBUTE_DATA data;
    // Another spelling of the name gives the same size and write time through the attribute call.
    ASSERT_TRUE(GetFileAttributesExW(L"C:\\T.TXT", GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, 1u);
    EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, when.dwLowDateTime);
}

TEST_F(Files, AttributesFollowTheModeBits) {
    WriteFileW(L"C:\\a.txt", "x");
    EXPECT_EQ(GetFileAttributesW(L"C:\\a.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_TRUE(SetFileAttributesW(L"C:\\A.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    // Of the attributes set, only read-only comes back: HIDDEN is not reported, and ARCHIVE stays.
    EXPECT_EQ(GetFileAttributesW(L"C:\\a.txt"),
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    // With read-only set, the C runtime sees the file as not writable: the write access check,
    // opening for writing and removal all fail, while reading is allowed.
    EXPECT_EQ(_waccess(L"C:\\a.txt", 2), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(_waccess(L"C:\\a.txt", 4), 0);
    EXPECT_EQ(_wfopen(L"C:\\a.txt", L"w"), nullptr);
    EXPECT_EQ(_wremove(L"C:\\a.txt"), -1);
    // FILE_ATTRIBUTE_NORMAL gives write access back, which the delete below needs.
    ASSERT_TRUE(SetFileAttributesW(L"C:\\a.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(L"C:\\a.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_TRUE(DeleteFileW(L"C:\\a.txt"));
    EXPECT_EQ(_waccess(L"C:\\a.txt", 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Files, FindMatchesWildcardsInAStableOrder) {
    for (const char* name : {"b.TXT", "a.txt", "C.txt", "notes.md", "a.txt.bak", "ab.txt"}) {
        WriteHost(std::string("list/") + name, "x");
    }
    fs::create_directories(machine_.DriveC() + "/list/Sub");
    struct Case {
        const wchar_t* pattern;
        std::vector<std::wstring> names;
    } cases[] = {
        {L"C:\\list\\*",
         {L".", L"..", L"a.txt", L"a.txt.bak", L"ab.txt", L"b.TXT", L"C.txt", L"notes.md", L"Sub"}},
        {L"C:\\LIST\\*.*",
         {L".", L"..", L"a.txt", L"a.txt.bak", L"ab.txt", L"b.TXT", L"C.txt", L"notes.md", L"Sub"}},
        {L"C:\\list\\*.txt", {L"a.txt", L"ab.txt", L"b.TXT", L"C.txt"}},
        {L"C:\\list\\?.TXT", {L"a.txt", L"b.TXT", L"C.txt"}},
        {L"C:\\list\\a*", {L"a.txt", L"a.txt.bak", L"ab.txt"}},
        {L"C:\\list\\*b*", {L"a.txt.bak", L"ab.txt", L"b.TXT", L"Sub"}},
        {L"C:\\list\\SUB", {L"Sub"}},
        {L"C:\\list\\*.none", {L"<error 2>"}},
        {L"C:\\missing\\*", {L"<error 3>"}},
        {L"C:\\list\\", {L"<error 2>"}},
    };
    // Entries come back with . and .. first and the rest sorted without regard to case, which puts
    // C.txt after b.TXT; *.* also matches Sub, which has no dot, and *b* matches Sub through its
    // lower-case b.
    for (const auto& c : cases) {
        EXPECT_EQ(FindAll(c.pattern), c.names) << c.pattern;
    }
    // A drive's root lists no "." or "..".
    const auto root = FindAll(L"C:\\*");
    ASSERT_FALSE(root.empty());
    EXPECT_NE(root[0], L".");

    // A name without wildcards finds the single entry and fills in its attributes and size.
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(L"C:\\list\\Sub", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY,
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    FindClose(find);
    find = FindFirstFileW(L"C:\\list\\notes.md", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.nFileSizeLow, 1u);
    EXPECT_FALSE(FindClose(reinterpret_cast<HANDLE>(0x12345)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    FindClose(find);
}

// Renames a file by its handle; `to` is a full path.
BOOL RenameByHandle(HANDLE file, const std::wstring& to, bool replace) {
    // FILE_RENAME_INFO already holds one WCHAR of FileName, so this buffer has room for the name
    // plus one more zeroed WCHAR that ends it with a null; FileNameLength counts only the name's
    // bytes.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(WCHAR));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace ? 1 : 0;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(WCHAR));
    std::copy(to.begin(), to.end(), info->FileName);
    return SetFileInformationByHandle(file, FileRenameInfo, info,
                                      static_cast<DWORD>(buffer.size()));
}

TEST_F(Files, RenamesAndDeletesByHandleTakeOnlyTheOpenFile) {
    // Whatever happened to the name since the open, only the file opened is renamed or
    // deleted, under the name it has now; another put at its name stays as it is.
    enum class Since { kNothing, kMoved, kOtherPutAtName, kDeletedOtherPutAtName };
    enum class Act { kDelete, kRename, kRenameOver, kDeleteOnClose };
    for (const Since since :
         {Since::kNothing, Since::kMoved, Since::kOtherPutAtName, Since::kDeletedOtherPutAtName}) {
        for (const Act act : {Act::kDelete, Act::kRename, Act::kRenameOver, Act::kDeleteOnClose}) {
            // The trace number is since times ten plus act: 21, for example, is kOtherPutAtName
            // with kRename.
            SCOPED_TRACE(static_cast<int>(since) * 10 + static_cast<int>(act));
            // Each round starts from an empty d folder so that entries left by the last round
            // don't count.
            fs::remove_all(machine_.DriveC() + "/d");
            WriteHost("d/own.bin", "own");
            if (act == Act::kRenameOver) {
                WriteHost("d/taken.bin", "old");
            }
            // DELETE access is all the rounds ask for; only kDeleteOnClose adds the
            // delete-on-close flag.
            HANDLE file =
                CreateFileW(L"C:\\d\\own.bin", DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            act == Act::kDeleteOnClose ? FILE_FLAG_DELETE_ON_CLOSE : 0, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            const std::string d = machine_.DriveC() + "/d/";
            // These host-side changes happen after the open, behind the layer's back, so the
            // opened file may now sit at elsewhere.bin or no longer exist.
            if (since == Since::kMoved || since == Since::kOtherPutAtName) {
                fs::rename(d + "own.bin", d + "elsewhere.bin");
            }
            if (since == Since::kDeletedOtherPutAtName) {
                fs::remove(d + "own.bin");
            }
            if (since == Since::kOtherPutAtName || since == Since::kDeletedOtherPutAtName) {
                WriteHost("d/own.bin", "user");
            }
            // Only when the opened file was deleted is there no file left for the handle to act
            // on.
            const bool ownLeft = since != Since::kDeletedOtherPutAtName;
            BOOL done = TRUE;
            if (act == Act::kDelete) {
                // Setting DeleteFile to 1 asks for deletion by handle; its effect is checked after
                // CloseHandle.
                FILE_DISPOSITION_INFO info{1};
                done = SetFileInformationByHandle(file, FileDispositionInfo, &info, sizeof info);
            } else if (act != Act::kDeleteOnClose) {
                const std::wstring to =
                    act == Act::kRename ? L"C:\\d\\new.bin" : L"C:\\d\\taken.bin";
                done = RenameByHandle(file, to, act == Act::kRenameOver);
            }
            CloseHandle(file);
            // The listing pairs each name with its content and is sorted, so directory order
            // doesn't matter.
            std::vector<std::string> left;
            for (const auto& entry : fs::directory_iterator(d)) {
                left.push_back(entry.path().filename().string() + "=" +
                               ReadHost("d/" + entry.path().filename().string()));
            }
            std::sort(left.begin(), left.end());
            std::vector<std::string> expected;
            // For example, kOtherPutAtName with kDelete removes only elsewhere.bin and expects
            // just own.bin=user, while kMoved with kRename expects new.bin=own and no trace of
            // elsewhere.bin.
            if (since == Since::kOtherPutAtName || since == Since::kDeletedOtherPutAtName) {
                expected.push_back("own.bin=user");
            }
            if (act == Act::kRename && ownLeft) {
                expected.push_back("new.bin=own");
            } else if (act == Act::kRenameOver) {
                // taken.bin keeps old when the opened file was deleted, since nothing is left to
                // move over it.
                expected.push_back(ownLeft ? "taken.bin=own" : "taken.bin=old");
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(left, expected);
            // Renames fail when the opened file is gone; a disposition delete reports success
            // either way, and delete-on-close makes no call here.
            EXPECT_EQ(done != FALSE, ownLeft || act == Act::kDelete || act == Act::kDeleteOnClose);
        }
    }

    // Opened without following a link: the link is refused, and what it names is never reached.
    fs::remove_all(machine_.DriveC() + "/d");
    WriteHost("d/target.bin", "kept");
    fs::create_symlink(machine_.DriveC() + "/d/target.bin", machine_.DriveC() + "/d/link.bin");
    // TRUNCATE_EXISTING with write access would empty target.bin if the link were followed; the
    // open is refused instead.
    EXPECT_EQ(CreateFileW(L"C:\\d\\link.bin", DELETE | GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ReadHost("d/target.bin"), "kept");

    // A rename that may not replace leaves the file at the new name and answers that it exists.
    WriteHost("d/a.bin", "a");
    WriteHost("d/b.bin", "b");
    HANDLE file =
        CreateFileW(L"C:\\d\\a.bin", DELETE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(RenameByHandle(file, L"C:\\d\\b.bin", false));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(file);
    EXPECT_EQ(ReadHost("d/a.bin"), "a");
    EXPECT_EQ(ReadHost("d/b.bin"), "b");
}

TEST_F(Files, MoveReplacesAtomicallyOnlyWhenAsked) {
    WriteHost("src.txt", "new");
    WriteHost("dst.txt", "old");
    // The target exists under another spelling; without MOVEFILE_REPLACE_EXISTING the move is
    // refused and dst.txt keeps old.
    EXPECT_FALSE(MoveFileExW(L"C:\\src.txt", L"C:\\DST.txt", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(ReadHost("dst.txt"), "old");
    // The replacing move writes into the name's existing spelling: dst.txt gets the new content
    // and no DST.txt appears.
    ASSERT_TRUE(MoveFileExW(L"C:\\src.txt", L"C:\\DST.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ReadHost("dst.txt"), "new");
    EXPECT_FALSE(HostExists("src.txt"));
    EXPECT_FALSE(HostExists("DST.txt"));

    // A read-only target or a folder is not replaced.
    WriteHost("src.txt", "x");
    WriteHost("locked.txt", "keep");
    MakeReadOnly("locked.txt");
    // Replacement is refused for a read-only file and for a folder alike, with the same
    // access-denied error.
    EXPECT_FALSE(MoveFileExW(L"C:\\src.txt", L"C:\\locked.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    fs::create_directories(machine_.DriveC() + "/folder");
    EXPECT_FALSE(MoveFileExW(L"C:\\src.txt", L"C:\\folder", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ReadHost("locked.txt"), "keep");

    // Only the case of a name changes.
    ASSERT_TRUE(MoveFileW(L"C:\\src.txt", L"C:\\SRC.TXT"));
    // When the old and new names differ only in case, the host name takes the new spelling rather
    // than being treated as the same file.
    EXPECT_TRUE(HostExists("SRC.TXT"));
    EXPECT_FALSE(HostExists("src.txt"));

    // Folders move within a drive.
    WriteHost("folder/inner.txt", "in");
    // A folder moves whole within one drive, with its content.
    ASSERT_TRUE(MoveFileExW(L"C:\\folder", L"C:\\moved", 0));
    EXPECT_EQ(ReadHost("moved/inner.txt"), "in");
}

TEST_F(Files, MoveAcrossFileSystemsCopiesWhenAllowed) {
    char pattern[] = "/dev/shm/velmora-files-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern holds the created folder's path afterwards.
    if (mkdtemp(pattern) == nullptr) {
        GTEST_SKIP() << "no /dev/shm";
    }
    struct stat a;
    struct stat b;
    stat(pattern, &a);
    stat(machine_.DriveC().c_str(), &b);
    // On the same device a move would be a plain rename, and neither the copy path nor
    // ERROR_NOT_SAME_DEVICE could be seen.
    if (a.st_dev == b.st_dev) {
        fs::remove_all(pattern);
        GTEST_SKIP() << "/dev/shm is on the same file system";
    }
    // Drive M: is the new folder under /dev/shm, through a dosdevices link.
    fs::create_symlink(pattern, machine_.Folder() + "/dosdevices/m:");
    WriteHost("far.txt", "far");
    WriteHost("dir/x", "x");
    EXPECT_FALSE(MoveFileExW(L"C:\\far.txt", L"M:\\far.txt", 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
    // A folder is not copied across devices even when copying is allowed.
    EXPECT_FALSE(MoveFileExW(L"C:\\dir", L"M:\\dir", MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
    // With MOVEFILE_COPY_ALLOWED the file is copied to M: and the source removed.
    ASSERT_TRUE(MoveFileExW(L"C:\\far.txt", L"M:\\far.txt", MOVEFILE_COPY_ALLOWED));
    EXPECT_FALSE(HostExists("far.txt"));
    EXPECT_EQ(ReadFileW(L"M:\\far.txt"), "far");
    WriteHost("far.txt", "second");
    // MoveFileW refuses an existing target across devices too.
    EXPECT_FALSE(MoveFileW(L"C:\\far.txt", L"M:\\far.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ASSERT_TRUE(MoveFileExW(L"C:\\far.txt", L"M:\\far.txt",
                            MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(ReadFileW(L"M:\\far.txt"), "second");
    fs::remove_all(pattern);
}

TEST_F(Files, CopyKeepsContentAndTime) {
    WriteHost("one.txt", "content");
    // The source is dated 48 hours back, so a copy stamped with the current time would differ.
    fs::last_write_time(machine_.DriveC() + "/one.txt",
                        fs::file_time_type::clock::now() - std::chrono::hours(48));
    ASSERT_TRUE(CopyFileW(L"C:\\ONE.txt", L"C:\\two.txt", TRUE));
    EXPECT_EQ(ReadHost("two.txt"), "content");
    EXPECT_EQ(fs::last_write_time(machine_.DriveC() + "/two.txt"),
              fs::last_write_time(machine_.DriveC() + "/one.txt"));
    WriteHost("one.txt", "changed");
    ASSERT_TRUE(CopyFileW(L"C:\\one.txt", L"C:\\two.txt", FALSE));
    EXPECT_EQ(ReadHost("two.txt"), "changed");
    // A copy onto another spelling of the source names the same file; it fails and the content
    // stays.
    EXPECT_FALSE(CopyFileW(L"C:\\one.txt", L"C:\\One.TXT", FALSE));
    EXPECT_EQ(ReadHost("one.txt"), "changed");
    // No stray temporary files remain.
    EXPECT_EQ(FindAll(L"C:\\.velmora*"), std::vector<std::wstring>{L"<error 2>"});
}

// A FIFO without a writer and a device are no files: every open and read refuses them at once
// (a blocking open would wait for a writer, a copy of /dev/zero would fill the disk).
TEST_F(Files, FifosAndDevicesAreNoFiles) {
    ASSERT_EQ(mkfifo((machine_.DriveC() + "/pipe").c_str(), 0600), 0);
    WriteHost("real.txt", "x");
    // Z:\dev\zero reaches the host's /dev/zero through the Z: drive.
    for (const std::wstring& path : {std::wstring(L"C:\\pipe"), std::wstring(L"Z:\\dev\\zero")}) {
        const std::string name = platform::WideToUtf8(path);
        // Access 0, which asks for neither read nor write, is refused as well.
        for (const DWORD access : {DWORD{0}, DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}}) {
            // Clearing the last error first means a stale value can't satisfy the check below.
            SetLastError(0);
            EXPECT_EQ(CreateFileW(path.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                      INVALID_HANDLE_VALUE)
                << name << " " << access;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << name;
        }
        EXPECT_FALSE(CopyFileW(path.c_str(), L"C:\\copy", FALSE)) << name;
        EXPECT_FALSE(HostExists("copy")) << name;
        EXPECT_EQ(_wfopen(path.c_str(), L"rb"), nullptr) << name;
        wchar_t text[16] = {};
        // The profile read can't use the entry and falls back to the default, whose 4 characters
        // are returned.
        EXPECT_EQ(GetPrivateProfileStringW(L"S", L"k", L"none", text, 16, path.c_str()), 4u);
        EXPECT_EQ(GetFileVersionInfoSizeW(path.c_str(), nullptr), 0u) << name;
        // The entry still has attributes: it is visible, only its content is refused.
        EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << name;
    }
}

// Writes that put a new file in a name's place (a replacing move, a copy, a profile write, a
// shortcut save) refuse every name that is not a file and leave it as it was: a FIFO, a device
// node (made here where allowed), a folder, a link to a device, a link loop.
TEST_F(Files, ReplacingWritesLeaveNoFilesAsTheyAre) {
    const std::string c = machine_.DriveC();
    WriteHost("real.txt", "x");
    // Making a character device may need privileges; when it fails, node is a FIFO instead, so the
    // link cases still point at a non-file.
    const bool devices = mknod((c + "/node").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    if (!devices) {
        std::cerr << "device nodes are not allowed here: their cases are skipped\n";
        ASSERT_EQ(mkfifo((c + "/node").c_str(), 0600), 0);  // the links point at a FIFO instead
    }
    // The loop tolerates a failed make for the device kind alone; the loop kind is a link to
    // itself, so any lookup that follows it fails.
    struct Kind {
        const char* name;
        std::function<bool(const std::string&)> make;
    } kinds[] = {
        {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }},
        {"device",
         [&](const std::string& p) {
             return devices && mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
         }},
        {"folder", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }},
        {"devlink",
         [&](const std::string& p) { return symlink((c + "/node").c_str(), p.c_str()) == 0; }},
        {"loop", [](const std::string& p) { return symlink(p.c_str(), p.c_str()) == 0; }},
    };
    struct Road {
        const char* name;
        std::function<bool(const std::wstring&)> write;
    } roads[] = {
        {"move",
         [&](const std::wstring& target) {
             // moved.txt is made fresh on every call and deleted after the refused move, so no
             // stray source stays among the names.
             WriteHost("moved.txt", "m");
             const bool moved =
                 MoveFileExW(L"C:\\moved.txt", target.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
             DeleteFileW(L"C:\\moved.txt");
             return moved;
         }},
        {"copy",
         [](const std::wstring& target) {
             return CopyFileW(L"C:\\real.txt", target.c_str(), FALSE) != FALSE;
         }},
        {"profile",
         [](const std::wstring& target) {
             return WritePrivateProfileStringW(L"S", L"k", L"v", target.c_str()) != FALSE;
         }},
        {"shortcut",
         [](const std::wstring& target) {
             platform::com_ptr<IPersistFile> file;
             // The shortcut is saved through IPersistFile alone, with no path set; SUCCEEDED
             // accepts any success code, not just S_OK.
             return CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IPersistFile, file.put_void()) == S_OK &&
                    SUCCEEDED(file->Save(target.c_str(), TRUE));
         }},
    };
    for (const auto& kind : kinds) {
        for (const auto& road : roads) {
            // Five kinds by four roads give up to twenty names such as fifo-move, each made fresh
            // for its own road.
            const std::string name = std::string(kind.name) + "-" + road.name;
            if (!kind.make(c + "/" + name)) {
                ASSERT_STREQ(kind.name, "device") << "cannot make " << name;
                continue;
            }
            struct stat before {};
            ASSERT_EQ(lstat((c + "/" + name).c_str(), &before), 0);
            SetLastError(0);
            // Each write must fail, and the same type and inode afterwards show the entry was
            // neither replaced nor removed and made anew.
            EXPECT_FALSE(road.write(L"C:\\" + platform::Utf8ToWide(name))) << name;
            struct stat after {};
            ASSERT_EQ(lstat((c + "/" + name).c_str(), &after), 0) << name;
            EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << name;
            EXPECT_EQ(after.st_ino, before.st_ino) << name;
        }
    }
    // The link's node is untouched, and no temporary file stays beside the names.
    struct stat node {};
    ASSERT_EQ(stat((c + "/node").c_str(), &node), 0);
    EXPECT_EQ(node.st_mode & S_IFMT, static_cast<mode_t>(devices ? S_IFCHR : S_IFIFO));
    for (const auto& entry : fs::directory_iterator(c)) {
        const std::string name = entry.path().filename().string();
        // real.txt has its dot at index 4 and every made name has none, so a leftover such as
        // fifo-copy.tmp or moved.txt fails this check.
        EXPECT_EQ(name.find('.'), name == "real.txt" ? 4u : std::string::npos) << name;
    }
}

// Deletes remove files (never what a link to a file names) and refuse every other kind of name,
// leaving it as it was: a link to a device, a FIFO, a device node (made here where allowed), a
// socket, a folder.
TEST_F(Files, DeletesRemoveOnlyFilesAndLinks) {
    const std::string c = machine_.DriveC();
    // As above, node falls back to a FIFO where character devices can't be made, and devlink
    // points at it.
    const bool devices = mknod((c + "/node").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    if (!devices) {
        ASSERT_EQ(mkfifo((c + "/node").c_str(), 0600), 0);
    }
    struct Kind {
        const char* name;
        std::function<bool(const std::string&)> make;
        // removed says whether a delete should succeed, true only for the plain file; mknod with
        // S_IFSOCK makes a socket entry without any listener.
        bool removed;
    } kinds[] = {
        {"file", [](const std::string& p) { return std::ofstream(p).put('x').good(); }, true},
        {"devlink",
         [&](const std::string& p) { return symlink((c + "/node").c_str(), p.c_str()) == 0; },
         false},
        {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }, false},
        {"device",
         [&](const std::string& p) {
             return devices && mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
         },
         false},
        {"socket", [](const std::string& p) { return mknod(p.c_str(), S_IFSOCK | 0600, 0) == 0; },
         false},
        {"folder", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }, false},
    };
    struct Road {
        const char* name;
        std::function<bool(const std::wstring&)> remove;
    } roads[] = {
        {"DeleteFileW", [](const std::wstring& p) { return DeleteFileW(p.c_str()) != FALSE; }},
        {"DeleteFileA",
         [](const std::wstring& p) {
             return DeleteFileA(platform::WideToUtf8(p).c_str()) != FALSE;
         }},
        {"_wremove", [](const std::wstring& p) { return _wremove(p.c_str()) == 0; }},
    };
    for (const auto& kind : kinds) {
        for (const auto& road : roads) {
            // Each kind and road pair gets its own name, such as fifo-_wremove.ico.
            const std::string name = std::string(kind.name) + "-" + road.name + ".ico";
            if (!kind.make(c + "/" + name)) {
                ASSERT_STREQ(kind.name, "device") << "cannot make " << name;
                continue;
            }
            struct stat before {};
            ASSERT_EQ(lstat((c + "/" + name).c_str(), &before), 0);
            EXPECT_EQ(road.remove(L"C:\\" + platform::Utf8ToWide(name)), kind.removed) << name;
            struct stat after {};
            // lstat looks at the name itself, so a removed link is told from a surviving one
            // whatever its target.
            const bool stays = lstat((c + "/" + name).c_str(), &after) == 0;
            EXPECT_EQ(stays, !kind.removed) << name;
            if (stays) {
                EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << name;
                EXPECT_EQ(after.st_ino, before.st_ino) << name;
            }
        }
    }
    struct stat node {};
    // The device node behind devlink keeps its type after all the deletes through the link.
    ASSERT_EQ(stat((c + "/node").c_str(), &node), 0);
    EXPECT_EQ(node.st_mode & S_IFMT, static_cast<mode_t>(devices ? S_IFCHR : S_IFIFO));
}

// Deletes, attribute changes and opens act only on files: a FIFO, a device node (made here
// where allowed), a folder, a link to a device, to a FIFO or to a folder, a link loop and a link
// to a read-only device stay exactly as they were (and so does what a link names), and an open
// of a FIFO answers at once without a peer.
TEST_F(Files, DeletesAttributesAndOpensLeaveNoFilesAsTheyAre) {
    const std::string c = machine_.DriveC();
    // Both nodes must be made for the device cases to run; ro-node is read-only to show that an
    // attribute change through a link doesn't reach it.
    const bool devices = mknod((c + "/node").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0 &&
                         mknod((c + "/ro-node").c_str(), S_IFCHR | 0444, makedev(1, 3)) == 0;
    if (!devices) {
        std::cerr << "device nodes are not allowed here: their cases are skipped\n";
    }
    ASSERT_EQ(mkfifo((c + "/pipe").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((c + "/dir").c_str(), 0700), 0);
    // With made false the maker fails without creating anything, so links to device nodes are
    // skipped where nodes can't be made.
    auto link = [](const std::string& target, bool made = true) {
        return [target, made](const std::string& p) {
            return made && symlink(target.c_str(), p.c_str()) == 0;
        };
    };
    struct Kind {
        const char* name;
        std::function<bool(const std::string&)> make;
        bool folder;  // a folder or a link to one: its attributes are not kept
    } kinds[] = {
        {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }, false},
        {"device",
         [&](const std::string& p) {
             return devices && mknod(p.c_str(), S_IFCHR | 0444, makedev(1, 3)) == 0;
         },
         false},
        {"folder", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }, true},
        {"devlink", link(c + "/node", devices), false},
        {"rodevlink", link(c + "/ro-node", devices), false},
        {"fifolink", link(c + "/pipe"), false},
        {"dirlink", link(c + "/dir"), true},
        {"loop", [](const std::string& p) { return symlink(p.c_str(), p.c_str()) == 0; }, false},
    };
    // Each open is closed at once on success, so only whether it opened is reported.
    auto opens = [](const wchar_t* mode) {
        return [mode](const std::wstring& path) {
            FILE* file = _wfopen(path.c_str(), mode);
            if (file != nullptr) {
                fclose(file);
            }
            return file != nullptr;
        };
    };
    // The expected answer is kind.folder && road.folderAnswer: every non-folder refuses every
    // road, and a folder accepts only the attribute changes, which still leave its mode as it was.
    struct Road {
        const char* name;
        std::function<bool(const std::wstring&)> run;
        bool folderAnswer;  // the answer for a folder or a link to one
    } roads[] = {
        {"delete", [](const std::wstring& p) { return DeleteFileW(p.c_str()) != FALSE; }, false},
        {"remove", [](const std::wstring& p) { return _wremove(p.c_str()) == 0; }, false},
        {"writable",
         [](const std::wstring& p) {
             return SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL) != FALSE;
         },
         true},
        {"readonly",
         [](const std::wstring& p) {
             return SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY) != FALSE;
         },
         true},
        {"read", opens(L"rb"), false},
        {"write", opens(L"wb"), false},
        {"append", opens(L"ab"), false},
        {"update", opens(L"r+b"), false},
    };
    // target is zeroed before stat, so for a loop, where stat fails, both snapshots hold zeros and
    // compare equal; the result is whether the name itself exists.
    auto modes = [](const std::string& path, struct stat& own, struct stat& target) {
        target = {};
        stat(path.c_str(), &target);  // a loop names nothing
        return lstat(path.c_str(), &own) == 0;
    };
    for (const auto& kind : kinds) {
        for (const auto& road : roads) {
            const std::string name = std::string(kind.name) + "-" + road.name;
            const std::string path = c + "/" + name;
            if (!kind.make(path)) {
                // Only device-dependent kinds may fail to be made, and only where devices are not
                // allowed.
                ASSERT_FALSE(devices) << "cannot make " << name;
                continue;
            }
            struct stat own {
            }, target{};
            ASSERT_TRUE(modes(path, own, target)) << name;
            EXPECT_EQ(road.run(L"C:\\" + platform::Utf8ToWide(name)),
                      kind.folder && road.folderAnswer)
                << name;
            struct stat ownAfter {
            }, targetAfter{};
            ASSERT_TRUE(modes(path, ownAfter, targetAfter)) << name << " is gone";
            // The whole st_mode is compared, permission bits included, so an attribute change that
            // altered a non-file or a folder shows here; the target checks cover what a link
            // names.
            EXPECT_EQ(ownAfter.st_mode, own.st_mode) << name;
            EXPECT_EQ(ownAfter.st_ino, own.st_ino) << name;
            EXPECT_EQ(targetAfter.st_mode, target.st_mode) << name << " (what it names)";
            EXPECT_EQ(targetAfter.st_ino, target.st_ino) << name << " (what it names)";
        }
    }
    if (devices) {
        struct stat node {};
        ASSERT_EQ(stat((c + "/ro-node").c_str(), &node), 0);
        // ro-node is still read-only, so making rodevlink writable did not change the device's
        // mode.
        EXPECT_EQ(node.st_mode, static_cast<mode_t>(S_IFCHR | 0444));
    }
    // Links to files go by themselves, their targets stay; a link to nothing is a name too.
    WriteHost("real.txt", "x");
    MakeReadOnly("real.txt");
    ASSERT_EQ(symlink((c + "/real.txt").c_str(), (c + "/file-link").c_str()), 0);
    ASSERT_EQ(symlink((c + "/none").c_str(), (c + "/dangling").c_str()), 0);
    // Through the link the call succeeds, yet real.txt keeps its read-only bit, as checked below.
    EXPECT_TRUE(SetFileAttributesW(L"C:\\file-link", FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileW(L"C:\\file-link"));
    EXPECT_TRUE(DeleteFileW(L"C:\\dangling"));
    EXPECT_FALSE(HostExists("file-link"));
    EXPECT_FALSE(HostExists("dangling"));
    EXPECT_EQ(ReadHost("real.txt"), "x");
    EXPECT_EQ(GetFileAttributesW(L"C:\\real.txt") & FILE_ATTRIBUTE_READONLY,
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    // And a file itself still changes: its attributes, its content through every mode.
    EXPECT_TRUE(SetFileAttributesW(L"C:\\real.txt", FILE_ATTRIBUTE_NORMAL));
    // wb leaves y, ab appends a second y, r+b overwrites the first byte with y, and rb only reads,
    // so the file ends as yy.
    for (const wchar_t* mode : {L"wb", L"ab", L"r+b", L"rb"}) {
        FILE* file = _wfopen(L"C:\\real.txt", mode);
        ASSERT_NE(file, nullptr) << platform::WideToUtf8(mode);
        if (mode[0] != L'r') {
            fputs("y", file);
        }
        fclose(file);
    }
    EXPECT_EQ(ReadHost("real.txt"), "yy");
    // The x flag demands a new file, so opening an existing one fails.
    EXPECT_EQ(_wfopen(L"C:\\real.txt", L"wxb"), nullptr);
    EXPECT_TRUE(DeleteFileW(L"C:\\real.txt"));
}

TEST_F(Files, FullPathsCurrentDirectoryAndTemp) {
    // Saved so the process's working directory can be restored after the current-directory calls
    // below.
    const std::string saved = fs::current_path().string();
    fs::create_directories(machine_.DriveC() + "/Work/Sub");
    ASSERT_TRUE(SetCurrentDirectoryW(L"c:\\work"));
    wchar_t buffer[MAX_PATH];
    // The lower-case request is reported with the folder's stored spelling: C:\Work, 7 characters.
    EXPECT_EQ(GetCurrentDirectoryW(MAX_PATH, buffer), 7u);
    EXPECT_STREQ(buffer, L"C:\\Work");
    // A 7-character buffer can't hold the null as well, so the call returns the 8 it needs.
    EXPECT_EQ(GetCurrentDirectoryW(7, buffer), 8u);
    WriteFileW(L"rel.txt", "r");
    EXPECT_EQ(ReadHost("Work/rel.txt"), "r");
    // c: without a backslash is relative to the current directory on C:, here C:\Work.
    WriteFileW(L"c:sub\\drive-relative.txt", "d");
    EXPECT_EQ(ReadHost("Work/Sub/drive-relative.txt"), "d");

    struct Case {
        const wchar_t* in;
        const wchar_t* full;
        const wchar_t* filePart;
    } cases[] = {
        {L"a\\b.txt", L"C:\\Work\\a\\b.txt", L"b.txt"},
        {L"..\\x", L"C:\\x", L"x"},
        {L"\\top\\.\\y", L"C:\\top\\y", L"y"},
        {L"D:/one/../two/", L"D:\\two\\", nullptr},
        {L"c:\\a\\..\\..\\b", L"C:\\b", L"b"},
        {L"C:rel", L"C:\\Work\\rel", L"rel"},
        {L"name. ", L"C:\\Work\\name", L"name"},
        {L"\\\\server\\share\\..\\x", L"\\\\server\\share\\x", L"x"},
    };
    // In these cases .. does not climb above a root, a path on D: is normalized like any other, a
    // trailing separator leaves no file part, trailing dots and spaces are dropped, and a UNC
    // share acts as the root.
    for (const auto& c : cases) {
        LPWSTR part = nullptr;
        const DWORD n = GetFullPathNameW(c.in, MAX_PATH, buffer, &part);
        EXPECT_EQ(n, wcslen(c.full)) << c.in;
        EXPECT_STREQ(buffer, c.full) << c.in;
        if (c.filePart == nullptr) {
            EXPECT_EQ(part, nullptr) << c.in;
        } else {
            ASSERT_NE(part, nullptr) << c.in;
            EXPECT_STREQ(part, c.filePart) << c.in;
        }
    }
    // C:\Work\abc is 11 characters; with the null it needs 12, more than the 3 given.
    EXPECT_EQ(GetFullPathNameW(L"abc", 3, buffer, nullptr), 12u);
    ASSERT_EQ(chdir(saved.c_str()), 0);

    const DWORD length = GetTempPathW(MAX_PATH, buffer);
    const std::wstring temp(buffer, length);
    EXPECT_EQ(temp, L"C:\\users\\" + platform::MachineUserName() + L"\\AppData\\Local\\Temp\\");
    // The return excludes the null on success and includes it when the buffer is too small.
    EXPECT_EQ(GetTempPathW(3, buffer), length + 1);
    wchar_t name[MAX_PATH];
    // With unique 0 the call picks a number and creates the file; only the first three characters
    // of the prefix are used, giving vel plus four hex digits.
    const UINT unique = GetTempFileNameW(temp.c_str(), L"velmora", 0, name);
    ASSERT_NE(unique, 0u);
    wchar_t expected[32];
    swprintf(expected, 32, L"vel%04X.tmp", unique);
    EXPECT_EQ(std::wstring(name), temp + expected);
    EXPECT_NE(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES);
    const UINT second = GetTempFileNameW(temp.c_str(), L"velmora", 0, name);
    EXPECT_NE(second, unique);
    // A nonzero unique keeps only its low 16 bits, 0x234A here, and the call creates no file.
    EXPECT_EQ(GetTempFileNameW(L"C:\\Work", L"ab", 0x1234A, name), 0x234Au);
    EXPECT_STREQ(name, L"C:\\Work\\ab234A.tmp");
    EXPECT_EQ(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetTempFileNameW(L"C:\\nowhere", L"ab", 0, name), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));

    ULARGE_INTEGER available;
    ULARGE_INTEGER total;
    ASSERT_TRUE(GetDiskFreeSpaceExW(L"C:\\", &available, &total, nullptr));
    EXPECT_GT(total.QuadPart, 0u);
    EXPECT_LE(available.QuadPart, total.QuadPart);
}

TEST_F(Files, ShellPathFunctions) {
    struct Combine {
        const wchar_t* dir;
        const wchar_t* file;
        const wchar_t* result;
    } combines[] = {
        {L"C:\\a", L"b.txt", L"C:\\a\\b.txt"},
        {L"C:\\a\\", L"b.txt", L"C:\\a\\b.txt"},
        {L"C:\\a\\b", L"..\\c", L"C:\\a\\c"},
        {L"C:\\a", L"D:\\x", L"D:\\x"},
        {L"C:\\a\\b", L"\\x", L"C:\\x"},
        {L"C:\\a", L".\\.\\y\\", L"C:\\a\\y\\"},
        {L"C:\\", L"..", L"C:\\"},
        {L"C:\\a", nullptr, L"C:\\a"},
    };
    wchar_t buffer[MAX_PATH];
    // Here .. is resolved, an absolute file path replaces the folder, a rooted one keeps only the
    // folder's drive, a trailing backslash stays, .. at the root stays at the root, and a null
    // file gives the folder.
    for (const auto& c : combines) {
        ASSERT_EQ(PathCombineW(buffer, c.dir, c.file), buffer) << c.dir;
        EXPECT_STREQ(buffer, c.result) << c.dir;
    }
    const std::wstring tooLong(MAX_PATH, L'x');
    EXPECT_EQ(PathCombineW(buffer, L"C:\\", tooLong.c_str()), nullptr);
    EXPECT_EQ(buffer[0], L'\0');

    wcscpy(buffer, L"C:\\dir");
    // The leading backslash of the appended part doesn't double the separator.
    ASSERT_TRUE(PathAppendW(buffer, L"\\sub\\file.ext"));
    EXPECT_STREQ(buffer, L"C:\\dir\\sub\\file.ext");
    EXPECT_STREQ(PathFindFileNameW(buffer), L"file.ext");
    EXPECT_STREQ(PathFindExtensionW(buffer), L".ext");
    // A dot in a folder name is no extension, and a suffix with a space is none either.
    EXPECT_STREQ(PathFindExtensionW(L"C:\\a.b\\noext"), L"");
    EXPECT_STREQ(PathFindExtensionW(L"file.my ext"), L"");
    // With a trailing backslash, the file name is the last folder together with its backslash.
    EXPECT_STREQ(PathFindFileNameW(L"C:\\dir\\"), L"dir\\");
    ASSERT_TRUE(PathRenameExtensionW(buffer, L".txt"));
    EXPECT_STREQ(buffer, L"C:\\dir\\sub\\file.txt");
    PathRemoveExtensionW(buffer);
    EXPECT_STREQ(buffer, L"C:\\dir\\sub\\file");

    struct Strip {
        const wchar_t* in;
        const wchar_t* out;
        BOOL result;
    } removes[] = {
        {L"C:\\dir\\file", L"C:\\dir", TRUE},
        {L"C:\\file", L"C:\\", TRUE},
        {L"C:\\", L"C:\\", FALSE},
        {L"C:\\dir\\", L"C:\\dir", TRUE},
        {L"\\file", L"\\", TRUE},
        {L"file", L"", TRUE},
    };
    // Among these, only the bare root gives FALSE, and it is left as it is; a lone file name
    // becomes empty.
    for (const auto& c : removes) {
        wcscpy(buffer, c.in);
        EXPECT_EQ(PathRemoveFileSpecW(buffer), c.result) << c.in;
        EXPECT_STREQ(buffer, c.out) << c.in;
    }
    wcscpy(buffer, L"C:\\dir");
    // The return points at the new terminating null, so it reads as an empty string.
    EXPECT_STREQ(PathAddBackslashW(buffer), L"");
    EXPECT_STREQ(buffer, L"C:\\dir\\");
    PathRemoveBackslashW(buffer);
    EXPECT_STREQ(buffer, L"C:\\dir");
    wcscpy(buffer, L"C:\\");
    // A root keeps its backslash.
    PathRemoveBackslashW(buffer);
    EXPECT_STREQ(buffer, L"C:\\");
    wcscpy(buffer, L"C:\\a\\b");
    EXPECT_TRUE(PathStripToRootW(buffer));
    EXPECT_STREQ(buffer, L"C:\\");
    EXPECT_TRUE(PathIsSameRootW(L"c:\\x", L"C:\\y\\z"));
    EXPECT_FALSE(PathIsSameRootW(L"C:\\x", L"D:\\x"));
    EXPECT_TRUE(PathIsRelativeW(L"a\\b"));
    EXPECT_FALSE(PathIsRelativeW(L"\\a"));
    EXPECT_FALSE(PathIsRelativeW(L"C:\\a"));
    wcscpy(buffer, L"C:\\Program Files\\x.exe");
    // Quoted because the path holds a space.
    EXPECT_TRUE(PathQuoteSpacesW(buffer));
    EXPECT_STREQ(buffer, L"\"C:\\Program Files\\x.exe\"");
    PathUnquoteSpacesW(buffer);
    EXPECT_STREQ(buffer, L"C:\\Program Files\\x.exe");

    WriteHost("Exists/file.txt", "x");
    EXPECT_TRUE(PathFileExistsW(L"C:\\exists\\FILE.txt"));
    EXPECT_FALSE(PathFileExistsW(L"C:\\exists\\none"));
    EXPECT_TRUE(PathIsDirectoryW(L"C:\\EXISTS"));
    EXPECT_FALSE(PathIsDirectoryW(L"C:\\exists\\file.txt"));

    struct Create {
        const wchar_t* path;
        int result;
    } creates[] = {
        {L"C:\\deep\\er\\still", ERROR_SUCCESS},
        {L"C:\\DEEP\\er\\still", ERROR_ALREADY_EXISTS},
        {L"C:\\exists\\file.txt", ERROR_FILE_EXISTS},
        {L"C:\\exists\\file.txt\\below", ERROR_PATH_NOT_FOUND},
        {L"relative\\dir", ERROR_BAD_PATHNAME},
    };
    // A second spelling of an existing tree, an existing file, a path below a file and a relative
    // path each get their own error code.
    for (const auto& c : creates) {
        EXPECT_EQ(SHCreateDirectoryExW(nullptr, c.path, nullptr), c.result) << c.path;
    }
    // The first call made all three levels at once.
    EXPECT_TRUE(fs::is_directory(machine_.DriveC() + "/deep/er/still"));
}

TEST_F(Files, RuntimeFileFunctions) {
    // The ccs=UTF-8 text mode is accepted; the 5-byte size below shows the file got no byte order
    // mark and no carriage return.
    FILE* f = _wfopen(L"C:\\Notes.txt", L"wt, ccs=UTF-8");
    ASSERT_NE(f, nullptr);
    std::fputs("line\n", f);
    std::fclose(f);
    f = _wfopen(L"c:\\notes.TXT", L"rb");
    ASSERT_NE(f, nullptr);
    char line[16] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "line\n");
    std::fclose(f);
    // An encoding the call doesn't know fails with EINVAL.
    EXPECT_EQ(_wfopen(L"C:\\notes.txt", L"r, ccs=KOI8"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(_wfopen(L"C:\\none\\x.txt", L"r"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    struct stat st;
    ASSERT_EQ(_wstat(L"C:\\NOTES.txt", &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(_wmkdir(L"C:\\made"), 0);
    // Another spelling of an existing folder fails with EEXIST.
    EXPECT_EQ(_wmkdir(L"C:\\MADE"), -1);
    EXPECT_EQ(errno, EEXIST);
    // _wremove doesn't remove folders.
    EXPECT_EQ(_wremove(L"C:\\made"), -1);
    EXPECT_EQ(_wremove(L"C:\\notes.txt"), 0);
    EXPECT_EQ(_wremove(L"C:\\notes.txt"), -1);
    EXPECT_EQ(errno, ENOENT);
}
