// The local-disk store, run from Lua: names, synchronous and asynchronous reads and writes,
// keys, damaged files, deletes, and a state closed while a request runs.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/testing/file_faults.h"
#include "platform/testing/pump.h"
#include "platform/win32.h"
#include "support/yop_lua_fixture.h"
#include "utility/lua/yop_local_disk.h"
#include "utility/lua/yop_lua.h"

namespace {

namespace fs = std::filesystem;

// Fixture for the store's tests: each test starts with disk bound to the store and done as an
// empty table that asynchronous callbacks fill in, which WaitFor then polls.
class YopLocalDiskTest : public YopLuaTest {
  protected:
    void SetUp() override {
        YopLuaTest::SetUp();
        Expect("disk = yop.storage.local_disk done = {}");
    }

    // The host folder of the store's root.
    fs::path Root() const {
        // The profiles path starts with a drive letter, so its rest after 'C:' is appended to the
        // host folder machine_.DriveC() gives for drive C; for 'C:/p/' the result is DriveC() +
        // '/p/', trailing separator kept.
        const std::string root = yop::fallback_profiles_path();
        EXPECT_EQ(root.substr(0, 2), "C:");
        return fs::path(machine_.DriveC() + root.substr(2));
    }

    // Pumps messages until the Lua expression holds a value.
    bool WaitFor(const std::string& expression) {
        // Show prints nil while any part of an and-chain is unset, so the wait ends only when
        // every named field holds a value; false means 20 seconds passed first.
        return platform::testing::PumpUntil([&] { return Show(expression) != "nil"; },
                                            std::chrono::seconds(20));
    }
};

TEST_F(YopLocalDiskTest, Names) {
    // A store name may not hold a dot or a backslash or be empty, and a file name may not start
    // with an underscore or hold a slash, yet may hold dots and underscores. Read and delete
    // refuse a bad store name with the same 27001008, delete also reporting 0.
    ExpectCases({
        {"disk.write('a.b', 'f', {})", "27001008"},
        {"disk.write('a\\\\b', 'f', {})", "27001008"},
        {"disk.write('', 'f', {})", "27001008"},
        {"disk.write('ab', '_f', {})", "27001008"},
        {"disk.write('ab', 'f/g', {})", "27001008"},
        {"disk.write('ab', 'a.b_c', {1})", "0"},
        {"disk.read('ab', 'a.b_c')[1]", "1"},
        {"disk.read('a.b', 'f')", "nil,27001008"},
        {"disk.delete('a.b')", "27001008,0"},
    });
    // The file lands under root/store/file with its name unchanged.
    EXPECT_TRUE(fs::is_regular_file(Root() / "ab" / "a.b_c"));
}

TEST_F(YopLocalDiskTest, Arguments) {
    // write takes three to five arguments (store, file, table, optional key, optional callback),
    // read two to four and delete one or two. Outside those counts the result is arg_count; a
    // wrong type in any position gives 27000001, and a table holding a function gives 27000020.
    ExpectCases({
        {"disk.write('a', 'b')", "27000002"},
        {"disk.write('a', 'b', {}, nil, print, 1)", "27000002"},
        {"disk.write('a', 'b', {}, nil, 5)", "27000001"},
        {"disk.write(1, 'b', {})", "27000001"},
        {"disk.write('a', 'b', 'x')", "27000001"},
        {"disk.write('a', 'b', {}, 5)", "27000001"},
        {"disk.write('a', 'b', {print})", "27000020"},
        {"disk.read('a')", "nil,27000002"},
        {"disk.read('a', 'b', nil, 5)", "nil,27000001"},
        {"disk.read('a', {})", "nil,27000001"},
        {"disk.delete()", "27000002,0"},
        {"disk.delete('a', 5)", "27000001,0"},
    });
}

TEST_F(YopLocalDiskTest, SynchronousRoundTripAndKeys) {
    // The table covers an embedded NUL, a fraction, a tiny float, a boolean and a numeric key. A
    // sealed file read without its key or with another 16-byte key fails, and a 15-byte or 5-byte
    // key is refused with 27001010.
    Expect(R"(
        local value = {name = 'x\0y', list = {1, 2.5, 1e-7, true}, [10] = {}}
        assert(disk.write('store', 'plain', value) == 0)
        local back, code = disk.read('store', 'plain')
        assert(code == 0 and yop.lua.utility.is_equal(back, value), code)
        assert(back.list[3] == 1e-7)

        local key = '0123456789abcdef'
        assert(disk.write('store', 'sealed', value, key) == 0)
        back, code = disk.read('store', 'sealed', key)
        assert(code == 0 and yop.lua.utility.is_equal(back, value), code)
        back, code = disk.read('store', 'sealed')
        assert(back == nil and code ~= 0, code)
        back, code = disk.read('store', 'sealed', 'fedcba9876543210')
        assert(back == nil and code ~= 0, code)

        -- A refused key leaves the file as it was.
        assert(disk.write('store', 'sealed', {}, '0123456789abcde') == 27001010)
        assert(disk.read('store', 'sealed', key).name == 'x\0y')
        assert(select(2, disk.read('store', 'sealed', 'short')) == 27001010)
        assert(disk.write('store', 'empty', {}, '') == 0)
        assert(next((disk.read('store', 'empty', nil))) == nil))");
    // Reading the unsealed file raw shows the stored text holds 1e-7 in the exact form checked, so
    // a change to how the store writes numbers shows up here.
    std::ifstream plain(Root() / "store" / "plain", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(plain)), {});
    EXPECT_NE(text.find("6:n1e-07"), std::string::npos) << text;
}

TEST_F(YopLocalDiskTest, MissingAndDamagedFiles) {
    Expect("assert(disk.write('store', 'f', {1}) == 0)");
    // Appending one byte to a valid file makes it unreadable, which read reports as 27000610; a
    // missing file and a missing store folder both give 27001005.
    std::ofstream(Root() / "store" / "f", std::ios::binary | std::ios::app) << "x";
    ExpectCases({
        {"disk.read('store', 'f')", "nil,27000610"},
        {"disk.read('store', 'missing')", "nil,27001005"},
        {"disk.read('nofolder', 'missing')", "nil,27001005"},
    });
    // With a callback, read returns code 0 at once and delivers its outcome later through the
    // callback, even for a bad store name, with the same codes the synchronous calls return.
    Expect(R"(
        assert(select(2, disk.read('store', 'missing', nil, function(v, code)
          done.missing = tostring(v) .. ',' .. code
        end)) == 0)
        disk.read('store', 'f', nil, function(v, code) done.damaged = tostring(v) .. ',' .. code end)
        disk.read('a.b', 'f', nil, function(v, code) done.named = tostring(v) .. ',' .. code end)
        )");
    ASSERT_TRUE(WaitFor("done.missing and done.damaged and done.named"));
    ExpectCases({
        {"done.missing", "\"nil,27001005\""},
        {"done.damaged", "\"nil,27000610\""},
        {"done.named", "\"nil,27001008\""},
    });
}

// A write that fails leaves the old table whole: the new one is written aside first.
TEST_F(YopLocalDiskTest, FailedWriteKeepsTheOldTable) {
    Expect("assert(disk.write('store', 'kept', {1, 2}) == 0)");
    {
        // While in scope, writes under the store folder fail with ERROR_DISK_FULL, which write
        // reports as 27001006.
        platform::testing::ScopedFileFaults faults((Root() / "store").string(),
                                                   platform::testing::FileOperation::Write, 1,
                                                   ERROR_DISK_FULL);
        ExpectCases({{"disk.write('store', 'kept', {3})", "27001006"}});
    }
    ExpectCases({{"disk.read('store', 'kept')[2]", "2"}});
    // Only the original file remains in the folder, so whatever was written aside did not stay
    // behind after the failed write.
    EXPECT_EQ(std::distance(fs::directory_iterator(Root() / "store"), fs::directory_iterator()), 1);
}

TEST_F(YopLocalDiskTest, AsynchronousWriteThenRead) {
    // write with a callback returns 0 at once and its callback has not run when the chunk ends; it
    // runs later, during WaitFor's message pumping. The read started inside that callback sees the
    // finished file.
    Expect(R"(
        assert(disk.write('async', 'table', {a = {1, 2}}, '0123456789abcdef', function(code)
          done.write = code
          assert(select(2, disk.read('async', 'table', '0123456789abcdef', function(v, c)
            done.read = c
            done.value = v
          end)) == 0)
        end) == 0)
        assert(done.write == nil))");
    ASSERT_TRUE(WaitFor("done.read"));
    ExpectCases({
        {"done.write, done.read", "0,0"},
        {"done.value.a[2]", "2"},
    });
}

TEST_F(YopLocalDiskTest, DeleteFilesAndFolders) {
    Expect(R"(
        assert(disk.write('del', 'one', {}) == 0)
        assert(disk.write('del', 'two', {}) == 0)
        assert(disk.write('keep', 'one', {}) == 0))");
    fs::create_directories(Root() / "keep" / "sub");
    // The second value is 1 when something was removed and 0 when nothing was. A second delete of
    // one file gives 0,0, and deleting a store removes its files and its folder. A folder holding
    // a subfolder loses its files but keeps the subfolder.
    ExpectCases({
        {"disk.delete('del', 'one')", "0,1"},
        {"disk.delete('del', 'one')", "0,0"},
        {"disk.delete('del')", "0,1"},
        {"disk.delete('keep')", "0,1"},
        {"disk.delete('never')", "0,0"},
    });
    EXPECT_FALSE(fs::exists(Root() / "del"));
    EXPECT_TRUE(fs::is_directory(Root() / "keep" / "sub"));
    EXPECT_FALSE(fs::exists(Root() / "keep" / "one"));
}

// A delete takes only plain files: a FIFO, a device node (where allowed), a link to a read-only
// device, a link loop, a link to a folder and a link to a file stay as they are, the device's mode
// and the linked file too, whether named or found by a folder's delete.
TEST_F(YopLocalDiskTest, DeletesLeaveWhatIsNoFileAsItIs) {
    const fs::path one = Root() / "one";
    const fs::path all = Root() / "all";
    struct Entry {
        const char* name;
        std::function<bool(const fs::path&)> make;
    };
    const fs::path node = Root() / "node";
    fs::create_directories(Root() / "dir");
    // Making a character device node needs privileges the test may lack. The node made here is the
    // target of the lro link and is checked at the end for an unchanged mode.
    const bool devices = mknod(node.c_str(), S_IFCHR | 0444, makedev(1, 3)) == 0;
    if (!devices) {
        std::cerr << "device nodes are not allowed here: their cases are skipped\n";
    }
    // Each entry makes one kind of non-file at a path and reports success; the device and
    // device-link entries are made only when device nodes were allowed.
    const Entry entries[] = {
        {"fifo.dat", [](const fs::path& p) { return mkfifo(p.c_str(), 0600) == 0; }},
        {"dev.dat",
         [&](const fs::path& p) {
             return devices && mknod(p.c_str(), S_IFCHR | 0444, makedev(1, 3)) == 0;
         }},
        {"lro.dat",
         [&](const fs::path& p) { return devices && symlink(node.c_str(), p.c_str()) == 0; }},
        {"loop.dat", [](const fs::path& p) { return symlink(p.c_str(), p.c_str()) == 0; }},
        {"ldir.dat",
         [&](const fs::path& p) { return symlink((Root() / "dir").c_str(), p.c_str()) == 0; }},
        {"lfile.dat",
         [&](const fs::path& p) { return symlink((Root() / "target").c_str(), p.c_str()) == 0; }},
    };
    std::ofstream(Root() / "target") << "kept";
    fs::create_directories(one);
    fs::create_directories(all);
    std::ofstream(all / "plain.dat") << "x";
    std::vector<std::string> made;
    for (const Entry& entry : entries) {
        // A kind is checked only when it can be made in both folders, and made records it for the
        // checks after the folder delete.
        if (!entry.make(one / entry.name) || !entry.make(all / entry.name)) {
            continue;
        }
        made.push_back(entry.name);
        // A named delete refuses it; a loop is not even found by its name.
        const std::string name = entry.name;
        EXPECT_EQ(Show("disk.delete('one', '" + name + "')"),
                  name == "loop.dat" ? "0,0" : "27001004,0")
            << name;
    }
    // The folder delete reports 1 because plain.dat was removed, while every other entry stays.
    EXPECT_EQ(Show("disk.delete('all')"), "0,1");
    EXPECT_FALSE(fs::exists(all / "plain.dat"));
    for (const std::string& name : made) {
        // symlink_status looks at the entry itself, so a link loop or a link to a device still
        // counts as present.
        EXPECT_TRUE(fs::exists(fs::symlink_status(one / name))) << name;
        EXPECT_TRUE(fs::exists(fs::symlink_status(all / name))) << name;
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Root() / "target")));
    if (devices) {
        struct stat st {};
        ASSERT_EQ(stat(node.c_str(), &st), 0);
        // The node's type and mode bits must be what mknod set, so no delete changed its
        // permissions.
        EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFCHR | 0444));
    }
}

// A store folder that is a link (to a folder of another store, or to nothing) is refused by every
// write and delete, synchronous or not: nothing is written, made or deleted where it points.
TEST_F(YopLocalDiskTest, AStoreFolderThatIsALinkIsRefused) {
    Expect("assert(disk.write('real', 'f', {1}) == 0)");
    // linked points at the real store's folder and dangling at a path that does not exist.
    fs::create_symlink(Root() / "real", Root() / "linked");
    fs::create_symlink(Root() / "nowhere", Root() / "dangling");
    // Each write is refused with 27001001 and each delete with 27001004 and 0, whether the file
    // exists, is new or a key is given. An asynchronous write returns 0 and its callback gets the
    // refusal.
    ExpectCases({
        {"disk.write('linked', 'f', {2})", "27001001"},
        {"disk.write('linked', 'g', {2})", "27001001"},
        {"disk.write('linked', 'f', {2}, 'k234567890123456')", "27001001"},
        {"disk.write('dangling', 'f', {2})", "27001001"},
        {"disk.delete('linked', 'f')", "27001004,0"},
        {"disk.delete('linked', 'none')", "27001004,0"},
        {"disk.delete('linked')", "27001004,0"},
        {"disk.delete('dangling')", "27001004,0"},
        {"disk.write('linked', 'f', {2}, nil, function(code) done.write = code end)", "0"},
    });
    ASSERT_TRUE(WaitFor("done.write"));
    ExpectCases({
        {"done.write", "27001001"},
        {"disk.read('real', 'f')[1]", "1"},
    });
    // The real folder still holds only f with its first value, and the dangling link's target was
    // never made.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(Root() / "real"), {}),
              std::vector<fs::path>{Root() / "real" / "f"});
    EXPECT_TRUE(fs::is_symlink(Root() / "linked"));
    EXPECT_TRUE(fs::is_symlink(Root() / "dangling"));
    EXPECT_FALSE(fs::exists(Root() / "nowhere"));
    // A link at a file's name is replaced by the stored file, never written through.
    fs::create_symlink(Root() / "real" / "f", Root() / "real" / "g");
    // The write reports success and g becomes a plain file holding the new table, while f, which g
    // pointed at, keeps its old value.
    ExpectCases({
        {"disk.write('real', 'g', {3})", "0"},
        {"disk.read('real', 'f')[1]", "1"},
        {"disk.read('real', 'g')[1]", "3"},
    });
    EXPECT_FALSE(fs::is_symlink(Root() / "real" / "g"));
}

// A store root that is a link (to another folder, or to nothing) is refused the same way by every
// write and delete, synchronous or not: nothing is written, made or deleted where it points.
TEST_F(YopLocalDiskTest, AStoreRootThatIsALinkIsRefused) {
    Expect("assert(disk.write('real', 'f', {1}) == 0)");
    const fs::path root = Root().parent_path();  // the folder itself, not its trailing separator
    // The root is moved aside so that a link can take its name. On the first pass the link points
    // at the moved folder, on the second at a path that does not exist.
    const fs::path elsewhere = root.parent_path() / "elsewhere";
    fs::rename(root, elsewhere);
    for (const fs::path& target : {elsewhere, root.parent_path() / "nowhere"}) {
        fs::create_directory_symlink(target, root);
        // done.write is cleared so the wait below ends only on this pass's callback.
        Expect("done.write = nil");
        ExpectCases({
            {"disk.write('real', 'f', {2})", "27001001"},
            {"disk.write('other', 'f', {2})", "27001001"},
            {"disk.write('real', 'f', {2}, 'k234567890123456')", "27001001"},
            {"disk.delete('real', 'f')", "27001004,0"},
            {"disk.delete('real')", "27001004,0"},
            {"disk.write('real', 'f', {2}, nil, function(code) done.write = code end)", "0"},
        });
        ASSERT_TRUE(WaitFor("done.write"));
        Expect("assert(done.write == 27001001)");
        // The moved folder holds exactly its original store and file: no write reached it and no
        // 'other' folder was made.
        EXPECT_EQ(std::vector<fs::path>(fs::recursive_directory_iterator(elsewhere), {}),
                  (std::vector<fs::path>{elsewhere / "real", elsewhere / "real" / "f"}));
        EXPECT_FALSE(fs::exists(root.parent_path() / "nowhere"));
        EXPECT_TRUE(fs::is_symlink(root));
        // The link is removed so the next pass can make its own; the moved folder is renamed back
        // after the loop for the final read.
        fs::remove(root);
    }
    fs::rename(elsewhere, root);
    Expect("assert(disk.read('real', 'f')[1] == 1)");
}

// Starts the writer helper program (beside the test program) with the arguments.
PROCESS_INFORMATION StartWriter(const std::wstring& arguments) {
    wchar_t program[MAX_PATH];
    // The helper is looked for in the folder of the running program, cut at the last backslash of
    // its module path. The command line is kept in a writable string because CreateProcessW may
    // modify that buffer.
    const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    const std::wstring path(program, length);
    std::wstring commandLine =
        L"\"" + path.substr(0, path.rfind(L'\\')) + L"\\velmora-yop-writer.exe\" " + arguments;
    PROCESS_INFORMATION info{};
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    EXPECT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info))
        << GetLastError();
    // The caller owns both handles in the returned info and must pass it to FinishWriter.
    return info;
}

// Waits up to 60 seconds for the helper, closes both handles and returns its exit code. The 99 set
// first is returned if the code cannot be read, so such a failure still fails the check for 0.
DWORD FinishWriter(PROCESS_INFORMATION& info) {
    DWORD code = 99;
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return code;
}

TEST_F(YopLocalDiskTest, TwoProcessesWritingOneFileLeaveItWhole) {
    // Both helpers run at once against one stored file. Afterwards it must hold one writer's table
    // whole: 4000 entries whose last one carries the same leading letter as the first, not a mix
    // of both.
    PROCESS_INFORMATION first = StartWriter(L"a 40");
    PROCESS_INFORMATION second = StartWriter(L"b 40");
    EXPECT_EQ(FinishWriter(first), 0u);
    EXPECT_EQ(FinishWriter(second), 0u);
    Expect(R"(
        local back, code = disk.read('race', 'shared')
        assert(code == 0, code)
        local marker = back[1]:sub(1, 1)
        assert(#back == 4000 and back[4000] == marker .. 4000))");
}

TEST_F(YopLocalDiskTest, ClosedStateDropsLateCompletions) {
    // Four writes and four reads of a 20000-entry table are queued with callbacks that raise an
    // error if run. The table is large enough that the work can still be running when the state is
    // closed.
    Expect(R"(
        local big = {}
        for i = 1, 20000 do big[i] = 'value ' .. i end
        for i = 1, 4 do
          disk.write('late', 'f' .. i, big, nil, function() error('must not run') end)
          disk.read('late', 'f' .. i, nil, function() error('must not run') end)
        end)");
    // Closing the state waits for the workers; their posted completions find nothing.
    ZULRT_ReleaseRunTime(runtime_);
    ZULRT_ReleaseEnv(env_);
    // Every completion the workers posted is delivered before the next state is made.
    EXPECT_TRUE(platform::testing::PumpUntil(
        [] {
            // PeekMessageW with PM_NOREMOVE only looks: the wait ends when no completion message
            // is left in this thread's queue, the pump delivering each one meanwhile.
            MSG waiting;
            return !PeekMessageW(&waiting, nullptr, yop::storage::local_window::kCompletionMessage,
                                 yop::storage::local_window::kCompletionMessage, PM_NOREMOVE);
        },
        std::chrono::milliseconds(10000)));
    // A fresh state gives the fixture a working env, runtime and Lua state again; Errors() must be
    // empty after the late completions were delivered.
    env_ = ZULRT_GetEnv(nullptr);
    runtime_ = ZULRT_GetRuntime(env_, nullptr);
    L_ = ZULRT_GetLuaState(runtime_);
    EXPECT_TRUE(Errors().empty()) << LastError();
}

}  // namespace
