#include "utility/filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace fsu = zu::filesystem;
namespace fs = std::filesystem;

// Each column is one helper's answer for the same path. Both kinds of separator count, only the
// last extension is split off, and a trailing separator leaves the name, main name and extension
// empty.
TEST(PathUtility, SplitsPaths) {
    struct Case {
        const wchar_t* path;
        const wchar_t* name;
        const wchar_t* main_name;
        const wchar_t* ext;
        const wchar_t* dir;
        const wchar_t* root;
        const wchar_t* upper;
    } cases[] = {
        {L"a/b\\c.txt", L"c.txt", L"c", L"txt", L"a/b\\", L"a/", L"a/b\\"},
        {L"x.tar.gz", L"x.tar.gz", L"x.tar", L"gz", L"", L"", L""},
        {L"D:\\a\\b\\", L"", L"", L"", L"D:\\a\\b\\", L"D:\\", L"D:\\a\\"},
        {L"D:\\a\\b", L"b", L"b", L"", L"D:\\a\\", L"D:\\", L"D:\\a\\"},
        {L"/usr/x", L"x", L"x", L"", L"/usr/", L"/", L"/usr/"},
        {L"noext", L"noext", L"noext", L"", L"", L"", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fsu::path_utility::get_file_name(c.path), c.name) << c.path;
        EXPECT_EQ(fsu::path_utility::get_file_main_name(c.path), c.main_name) << c.path;
        EXPECT_EQ(fsu::path_utility::get_file_ext(c.path), c.ext) << c.path;
        EXPECT_EQ(fsu::path_utility::get_path_dir(c.path), c.dir) << c.path;
        EXPECT_EQ(fsu::path_utility::get_path_root(c.path), c.root) << c.path;
        EXPECT_EQ(fsu::path_utility::get_upper_dir(c.path), c.upper) << c.path;
    }
    // Clearing the code first shows it comes from the next call: a bare drive has no upper folder
    // and is refused with an error, while a null or empty path answers empty and sets nothing.
    SetLastError(0);
    EXPECT_EQ(fsu::path_utility::get_upper_dir(L"D:"), L"");
    EXPECT_EQ(GetLastError(), 20100001u);
    SetLastError(0);
    EXPECT_EQ(fsu::path_utility::get_file_name(nullptr), L"");
    EXPECT_EQ(fsu::path_utility::get_upper_dir(L""), L"");
    EXPECT_EQ(GetLastError(), 0u);  // empty paths set nothing
}

// Each test gets its own machine. Host turns a C-relative path into the host path behind drive C,
// so files made there are seen by the helpers at C:\.
class FileSystemUtility : public ::testing::Test {
  protected:
    platform::testing::ScopedMachine machine_;
    std::string Host(const std::string& relative) { return machine_.DriveC() + "/" + relative; }
};

TEST_F(FileSystemUtility, FoldersAndSizes) {
    fs::create_directories(Host("t/empty"));
    fs::create_directories(Host("t/dotted"));
    std::ofstream(Host("t/dotted/.gitkeep")) << "x";
    std::ofstream(Host("t/file.bin")) << std::string(1234, 'z');

    EXPECT_TRUE(fsu::dir_utility::is_dir(L"C:\\t"));
    EXPECT_FALSE(fsu::dir_utility::is_dir(L"C:\\t\\file.bin"));
    EXPECT_TRUE(fsu::dir_utility::is_empty_directory(L"C:\\t\\empty"));
    // Forward slashes and a trailing slash are accepted, and a folder holding only a dot-file
    // still counts as empty.
    EXPECT_TRUE(fsu::dir_utility::is_empty_directory(L"C:/t/dotted/"));
    EXPECT_FALSE(fsu::dir_utility::is_empty_directory(L"C:\\t"));
    EXPECT_FALSE(fsu::dir_utility::is_empty_directory(L"C:\\t\\file.bin"));

    EXPECT_TRUE(fsu::file_utility::is_file(L"C:\\t\\file.bin"));
    EXPECT_TRUE(fsu::file_utility::is_file(L"C:\\t\\*.bin"));  // first match of a wildcard
    EXPECT_FALSE(fsu::file_utility::is_file(L"C:\\t"));
    // The upper-case spelling still finds t/file.bin, so names are matched without regard to case.
    EXPECT_EQ(fsu::file_utility::get_filesize(L"C:\\T\\FILE.BIN"), 1234u);
    // A folder and a missing file both answer kFailedSize, not 0.
    EXPECT_EQ(fsu::file_utility::get_filesize(L"C:\\t"), fsu::file_utility::kFailedSize);
    EXPECT_EQ(fsu::file_utility::get_filesize(L"C:\\t\\missing"), fsu::file_utility::kFailedSize);
    SetLastError(0);
    // Unlike the empty answers of the path helpers, an empty path here also sets the error code.
    EXPECT_EQ(fsu::file_utility::get_filesize(L""), fsu::file_utility::kFailedSize);
    EXPECT_EQ(GetLastError(), 20100001u);
}

// Only a regular file has a size, and only a file within the cap is read whole: every other
// kind of name answers all bits set and is refused.
TEST_F(FileSystemUtility, SizesAndWholeReadsOfNamesThatAreNoFiles) {
    fs::create_directories(Host("k/folder"));
    std::ofstream(Host("k/file")) << "12345";
    // One byte past the whole-read cap, so huge has a size but must be refused by read_whole_file.
    constexpr std::uint64_t kOver = fsu::file_utility::kMaxWholeFileBytes + 1;
    std::ofstream(Host("k/huge")) << "12345";
    fs::resize_file(Host("k/huge"), kOver);  // sparse: takes no disk
    ASSERT_EQ(mkfifo(Host("k/fifo").c_str(), 0600), 0);
    mknod(Host("k/device").c_str(), S_IFCHR | 0600, makedev(1, 3));  // where allowed
    fs::create_symlink(Host("k/fifo"), Host("k/fifolink"));
    // A link naming itself cannot be resolved, so it has to be refused like a missing file.
    fs::create_symlink(Host("k/loop"), Host("k/loop"));
    fs::create_symlink(Host("k/none"), Host("k/dangling"));
    // filelink resolves to a regular file, and the table expects it to be sized and read like the
    // file itself.
    fs::create_symlink(Host("k/file"), Host("k/filelink"));
    constexpr std::uint64_t kNone = fsu::file_utility::kFailedSize;
    const struct {
        const wchar_t* path;
        std::uint64_t size;
        bool read;
        DWORD error;  // of a refused read
    } cases[] = {
        {L"C:\\k\\file", 5, true, 0},
        {L"C:\\k\\filelink", 5, true, 0},
        {L"C:\\k\\huge", kOver, false, ERROR_FILE_TOO_LARGE},
        {L"C:\\k\\folder", kNone, false, 0},
        {L"C:\\k\\fifo", kNone, false, 0},
        {L"C:\\k\\fifolink", kNone, false, 0},
        {L"C:\\k\\loop", kNone, false, 0},
        {L"C:\\k\\dangling", kNone, false, 0},
        {L"C:\\k\\device", kNone, false, 0},
        {L"C:\\k\\missing", kNone, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::WideToUtf8(c.path));
        EXPECT_EQ(fsu::file_utility::get_filesize(c.path), c.size);
        // The buffer starts non-empty, so each refused read is shown to clear it rather than leave
        // old bytes.
        std::string bytes = "old";
        EXPECT_EQ(fsu::file_utility::read_whole_file(c.path, bytes), c.read);
        EXPECT_EQ(bytes, c.read ? "12345" : "");
        // Only the too-large case pins an error code; other refusals are checked just by the false
        // answer and the empty buffer.
        if (!c.read && c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

TEST_F(FileSystemUtility, MakeAndDeleteTrees) {
    EXPECT_TRUE(fsu::dir_utility::make_dir_tree(L"C:\\deep\\a\\b\\c"));
    EXPECT_TRUE(fs::is_directory(Host("deep/a/b/c")));
    EXPECT_TRUE(fsu::dir_utility::make_dir_tree(L"C:\\deep\\a"));  // already there
    EXPECT_FALSE(fsu::dir_utility::make_dir(L""));

    std::ofstream(Host("deep/a/b/readonly.txt")) << "x";
    // A read-only file and a Thumbs.db in the tree must not stop delete_dir_tree from removing all
    // of it.
    SetFileAttributesW(L"C:\\deep\\a\\b\\readonly.txt", FILE_ATTRIBUTE_READONLY);
    std::ofstream(Host("deep/a/Thumbs.db")) << "x";
    std::ofstream(Host("deep/top.txt")) << "x";
    EXPECT_TRUE(fsu::dir_utility::delete_dir_tree(L"C:\\deep"));
    EXPECT_FALSE(fs::exists(Host("deep")));
    SetLastError(0);
    // A tree that is already gone answers false and sets the error code.
    EXPECT_FALSE(fsu::dir_utility::delete_dir_tree(L"C:\\deep"));
    EXPECT_EQ(GetLastError(), 20100001u);

    EXPECT_TRUE(fsu::dir_utility::make_dir(L"C:\\single"));
    EXPECT_TRUE(fsu::dir_utility::delete_dir(L"C:\\single"));
}

// Links inside the tree go, never what they point at; a tree named through a link is only the
// link.
TEST_F(FileSystemUtility, DeletingATreeLeavesWhatItsLinksPointAt) {
    fs::create_directories(Host("outside/inner"));
    std::ofstream(Host("outside/inner/keep.txt")) << "x";
    std::ofstream(Host("outside/locked.txt")) << "x";
    SetFileAttributesW(L"C:\\outside\\locked.txt", FILE_ATTRIBUTE_READONLY);
    fs::create_directories(Host("tree/sub"));
    fs::create_directory_symlink(Host("outside"), Host("tree/sub/folder-link"));
    fs::create_symlink(Host("outside/locked.txt"), Host("tree/file-link"));
    fs::create_symlink(Host("nowhere"), Host("tree/dangling"));
    fs::create_directory_symlink(Host("outside"), Host("tree-link"));

    // The link inside the tree shows exactly the directory and reparse-point bits, while the
    // folder it names has no reparse bit.
    const DWORD linked = GetFileAttributesW(L"C:\\tree\\sub\\folder-link");
    EXPECT_EQ(linked, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    EXPECT_EQ(GetFileAttributesW(L"C:\\outside") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);

    // Naming the tree through a link removes just the link; the folder behind it stays.
    EXPECT_TRUE(fsu::dir_utility::delete_dir_tree(L"C:\\tree-link"));
    EXPECT_FALSE(fs::is_symlink(Host("tree-link")));
    EXPECT_TRUE(fsu::dir_utility::delete_dir_tree(L"C:\\tree"));
    // symlink_status does not follow links, so this sees whether anything at all is left at tree.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Host("tree"))));
    EXPECT_TRUE(fs::exists(Host("outside/inner/keep.txt")));
    // The read-only file reached through file-link keeps its attribute, so the delete did not
    // change it through the link.
    EXPECT_EQ(GetFileAttributesW(L"C:\\outside\\locked.txt") & FILE_ATTRIBUTE_READONLY,
              static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
}

TEST_F(FileSystemUtility, WorkingDirectoryAndDisks) {
    const std::wstring before = fsu::dir_utility::get_current_working_directory();
    ASSERT_FALSE(before.empty());
    fs::create_directories(Host("work"));
    EXPECT_TRUE(fsu::dir_utility::set_current_working_directory(L"C:\\work"));
    EXPECT_EQ(fsu::dir_utility::get_current_working_directory(), L"C:\\work");
    // Puts the working directory back to where the test found it.
    EXPECT_TRUE(fsu::dir_utility::set_current_working_directory(before.c_str()));

    const std::uint64_t capacity = fsu::disk_utility::get_partition_capacity(L"C:\\work");
    const std::uint64_t free_space = fsu::disk_utility::get_free_partition_space(L"C:\\work");
    EXPECT_NE(capacity, fsu::disk_utility::kFailedSize);
    EXPECT_LE(free_space, capacity);
    const double ratio = fsu::disk_utility::get_partition_utilization_ratio(L"C:\\work");
    EXPECT_GE(ratio, 0.0);
    EXPECT_LE(ratio, 1.0);
    const std::wstring format = fsu::disk_utility::get_disk_format(L"C:\\work");
    EXPECT_FALSE(format.empty());
    // The file-system format name is expected in upper case only.
    for (wchar_t c : format) {
        EXPECT_FALSE(c >= L'a' && c <= L'z');
    }
    // A path without a drive fails with kFailedSize, and an empty one gives -1.0 rather than a
    // ratio.
    EXPECT_EQ(fsu::disk_utility::get_partition_capacity(L"nodrive"),
              fsu::disk_utility::kFailedSize);
    EXPECT_DOUBLE_EQ(fsu::disk_utility::get_partition_utilization_ratio(L""), -1.0);
}

TEST_F(FileSystemUtility, TemporaryDataFolder) {
    const std::wstring dir = fsu::path_utility::get_tmpdata_dir();
    ASSERT_FALSE(dir.empty());
    // Only the tail is checked: the application's folder name followed by a backslash, since the
    // part before it depends on the machine.
    EXPECT_EQ(dir.substr(dir.size() - 8), L"Velmora\\");
    EXPECT_TRUE(fsu::dir_utility::is_dir(dir.c_str()));
}

TEST_F(FileSystemUtility, ProgramAndDataFolders) {
    namespace pu = fsu::path_utility;
    const std::wstring exe = pu::get_current_exe_path();
    ASSERT_FALSE(exe.empty());
    // get_file_name returns the binary's name as it stands, which on this host has no extension.
    EXPECT_EQ(pu::get_file_name(exe.c_str()), L"utility_filesystem_test");
    EXPECT_EQ(pu::get_current_exe_dir(), pu::get_upper_dir(exe.c_str()));
    // This library is linked into the program, so its module is the program.
    EXPECT_EQ(pu::get_current_module_path(), exe);
    EXPECT_EQ(pu::get_current_module_dir(), pu::get_current_exe_dir());

    const std::wstring common = pu::get_common_appdata_dir();
    // The common data folder sits under C:\ProgramData, and the folder is there on the host
    // afterwards.
    EXPECT_EQ(common, L"C:\\ProgramData\\Velmora\\");
    EXPECT_TRUE(fs::is_directory(Host("ProgramData/Velmora")));
    const std::wstring user = pu::get_appdata_dir();
    // The per-user folder is checked only by its roaming tail, because the user part before it
    // differs from machine to machine.
    EXPECT_EQ(user.substr(user.size() - 25), L"\\AppData\\Roaming\\Velmora\\");
    EXPECT_TRUE(fsu::dir_utility::is_dir(user.c_str()));
}

// What is no file stays in a tree's delete (which then answers false), and is no file to
// is_file: a FIFO, a device node (where allowed), a link to a device or a FIFO, a link loop.
TEST_F(FileSystemUtility, NoFilesStayInATreeAndAreNoFiles) {
    fs::create_directories(Host("tree"));
    std::ofstream(Host("tree/plain.txt")) << "x";
    // This FIFO lies outside the tree and is the target of fifolink.
    ASSERT_EQ(mkfifo(Host("fifo").c_str(), 0600), 0);
    std::vector<std::string> names;
    // made records only the special entries the host let the test create, so the later checks
    // cover just those.
    auto made = [&](const char* name, bool ok) {
        if (ok) {
            names.emplace_back(name);
        }
    };
    made("fifo", mkfifo(Host("tree/fifo").c_str(), 0600) == 0);
    // This device node lies outside the tree and is the target of devlink. It is checked at the
    // end to show the delete left it unchanged.
    const bool devices = mknod(Host("node").c_str(), S_IFCHR | 0444, makedev(1, 3)) == 0;
    made("dev", devices && mknod(Host("tree/dev").c_str(), S_IFCHR | 0444, makedev(1, 3)) == 0);
    made("devlink", devices && symlink(Host("node").c_str(), Host("tree/devlink").c_str()) == 0);
    made("fifolink", symlink(Host("fifo").c_str(), Host("tree/fifolink").c_str()) == 0);
    made("loop", symlink(Host("tree/loop").c_str(), Host("tree/loop").c_str()) == 0);
    for (const std::string& name : names) {
        EXPECT_FALSE(fsu::file_utility::is_file(platform::Utf8ToWide("C:\\tree\\" + name).c_str()))
            << name;
    }
    EXPECT_TRUE(fsu::file_utility::is_file(L"C:\\tree\\plain.txt"));
    // The delete answers false because the special entries stay, yet the plain file beside them is
    // still removed.
    EXPECT_FALSE(fsu::dir_utility::delete_dir_tree(L"C:\\tree"));
    EXPECT_FALSE(fs::exists(Host("tree/plain.txt")));
    for (const std::string& name : names) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(Host("tree/" + name)))) << name;
    }
    if (devices) {
        // The outside node keeps its type and mode, so following devlink changed nothing.
        struct stat st {};
        ASSERT_EQ(stat(Host("node").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFCHR | 0444));
    }
}
