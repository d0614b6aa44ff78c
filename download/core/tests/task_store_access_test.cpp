// A task file that cannot be written, in every way a write can be refused: the open tells it
// (kTaskDbReadOnly) and every write is refused from then on, and a write refused after the
// open makes the database read-only instead of being kept to run again. A store made
// unwritable while the manager holds it open is found by the next write its caller is told
// of, which is refused as at the open. Ways that need another user or a mount of their own
// run in a child process that takes them (skipped where the suite lacks the right to). A full
// disk is told the same way, as a failure that may pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "download/core/taskdb/task_database.h"
#include "download/core/tests/support/task_write_failure_fixture.h"
#include "platform/testing/child_test.h"
#include "storage/database.h"
#include "support/task_db_fixture.h"

namespace download {
namespace {

using platform::testing::WaitForChild;
using testing::kWait;
using testing::MakeCommand;
using testing::TaskRow;

constexpr uid_t kOtherUser = 65534;

// Reads a message of `size` bytes (one write of the child's) from `fd` within the wait; false
// when none came by then or the child closed its end.
bool ReadWithin(int fd, void* data, std::size_t size) {
    pollfd readable{fd, POLLIN, 0};
    return poll(&readable, 1, static_cast<int>(kWait.count())) == 1 &&
           read(fd, data, size) == static_cast<ssize_t>(size);
}

// What the child found, as its exit code.
enum Outcome {
    kAsExpected = 0,
    kOpenAnswer = 1,
    kNotReadOnly = 2,
    kWriteRan = 3,
    kToldOtherwise = 4,
    kNoRight = 77
};

class TaskStoreAccessTest : public testing::TaskDbTest {
  protected:
    std::string File() const { return HostFile(); }
    std::string Folder() const { return File().substr(0, File().rfind('/')); }
};

// Lowers the size limit of the files this process writes to `bytes`.
bool LimitFileSize(rlim_t bytes) {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return false;
    }
    limit.rlim_cur = bytes;
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

TEST_F(TaskStoreAccessTest, AStoreThatCannotBeWrittenIsToldAtTheOpenAndRefusesEveryWrite) {
    const bool root = geteuid() == 0;
    // Every folder down to the store may be passed by the other user.
    for (std::filesystem::path at = Folder(); at.string().size() > machine_.Folder().size() - 1;
         at = at.parent_path()) {
        std::filesystem::permissions(at, std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
    }
    const auto own = [&](const std::string& path, uid_t user) {
        ASSERT_EQ(chown(path.c_str(), user, user), 0) << path;
    };
    const struct Case {
        const char* way;
        bool needsRoot;
        std::function<void()> parent;  // before the child starts (as the suite's user)
        std::function<bool()> child;   // in the child before the open; false: no right to it
        bool refusedAtOpen;            // else refused at the first write after the open
        uid_t user;                    // the child's user; 0: the suite's own
    } cases[] = {
        {"read-only attribute", false,
         [&] {
             std::filesystem::permissions(File(), std::filesystem::perms::owner_write,
                                          std::filesystem::perm_options::remove);
         },
         [] { return true; }, true, 0},
        {"another owner", true, [&] { own(Folder(), kOtherUser); }, [] { return true; }, true,
         kOtherUser},
        {"read-only folder", true, [&] { own(File(), kOtherUser); }, [] { return true; }, true,
         kOtherUser},
        {"journal not writable", true,
         [&] {
             own(Folder(), kOtherUser);
             own(File(), kOtherUser);
             std::ofstream(File() + "-journal").flush();
         },
         [] { return true; }, true, kOtherUser},
        {"read-only mount", true, [] {},
         [&] {
             const std::string folder = Folder();
             return unshare(CLONE_NEWNS) == 0 &&
                    mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                          nullptr) == 0;
         },
         true, 0},
        // SQLite could never make its journal there; nothing may be made through the link.
        {"a link to a missing place at the journal's name", false,
         [&] { std::filesystem::create_symlink(Folder() + "/nowhere/j", File() + "-journal"); },
         [] { return true; }, true, 0},
        {"a link under a plain file at the journal's name", false,
         [&] { std::filesystem::create_symlink(File() + "/j", File() + "-journal"); },
         [] { return true; }, true, 0},
        // The store is past the size limit the process runs under: a write would fail (and
        // would end a process that had not set the signal aside).
        {"a size limit below the store", false, [] {}, [] { return LimitFileSize(4096); }, true, 0},
        {"folder made read-only after the open", true,
         [&] {
             own(Folder(), kOtherUser);
             own(File(), kOtherUser);
         },
         [] { return true; }, false, kOtherUser},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        if (c.needsRoot && !root) {
            std::printf("skipped \"%s\": the suite cannot take another user or mount\n", c.way);
            continue;
        }
        std::filesystem::remove_all(Folder());
        std::filesystem::create_directories(Folder());
        {
            TaskDatabase made;
            ASSERT_EQ(Open(made), S_OK);
            ASSERT_EQ(made.ExecuteCommand(MakeCommand(0, TaskRow(1, L"old", L"http://a")).get()),
                      1);
        }
        std::filesystem::remove(File() + "-journal");
        c.parent();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (!c.child() || (c.user != 0 && (setgid(c.user) != 0 || setuid(c.user) != 0))) {
                _exit(kNoRight);
            }
            TaskDatabase database;
            const HRESULT opened = Open(database);
            if (opened != (c.refusedAtOpen ? kTaskDbReadOnly : S_OK)) {
                _exit(kOpenAnswer);
            }
            if (!c.refusedAtOpen) {
                std::filesystem::permissions(Folder(), std::filesystem::perms::owner_write,
                                             std::filesystem::perm_options::remove);
            }
            auto insert = MakeCommand(0, TaskRow(2, L"new", L"http://b"));
            if (database.ExecuteCommand(insert.get()) != 0) {
                _exit(kWriteRan);
            }
            // The refusal is no passing failure: it is not kept, and every later write is
            // refused up front.
            if (!c.refusedAtOpen && database.KeepsWriteFailure(database.LastFailure())) {
                _exit(kNotReadOnly);
            }
            // The lost write is told as the refusal it is, whatever SQLite called it.
            database.NoteLostWrite(database.LastFailure());
            if (database.LostFailure() != kTaskDbNotWritable) {
                _exit(kToldOtherwise);
            }
            _exit(database.ReadOnly() ? kAsExpected : kNotReadOnly);
        }
        // A deadline, not a measure: a child that never ends is killed and fails the case.
        const int code = WaitForChild(child, kWait);
        ASSERT_NE(code, -1) << "the child did not end within the wait, or a signal ended it";
        if (code == kNoRight) {
            std::printf("skipped \"%s\": no right to it here\n", c.way);
            continue;
        }
        EXPECT_EQ(code, kAsExpected);
        EXPECT_FALSE(std::filesystem::exists(Folder() + "/nowhere"));
        std::filesystem::permissions(Folder(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
    }
}

// A full disk (a small file system of the child's own, filled): the open answers the
// disk-full failure, which may pass, and the open database tells it before any write (a
// Commit asks it), while a write it refuses is kept to run again once room is made.
TEST_F(TaskStoreAccessTest, AFullDiskIsToldAtTheOpenAndBeforeEveryWrite) {
    if (geteuid() != 0) {
        std::printf("skipped: the suite cannot mount a file system of its own\n");
        return;
    }
    std::filesystem::remove_all(Folder());
    std::filesystem::create_directories(Folder());
    enum {
        kFull = 0,
        kNoMount = 77,
        kFirstOpen = 1,
        kRoomTold = 2,
        kWriteRan = 3,
        kNotKept = 4,
        kOpenNotTold = 5
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string folder = Folder();
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") != 0) {
            _exit(kNoMount);
        }
        TaskDatabase database;
        if (Open(database) != S_OK ||
            database.ExecuteCommand(MakeCommand(0, TaskRow(1, L"old", L"http://a")).get()) != 1) {
            _exit(kFirstOpen);
        }
        {
            std::ofstream filler(folder + "/filler", std::ios::binary);
            const std::string block(4096, 'x');
            while (filler.write(block.data(), block.size()) && filler.flush()) {
            }
        }
        if (database.CheckSpace() != storage::kStorageDiskFull) {
            _exit(kRoomTold);
        }
        // A write that still fits in room the store holds runs; one that does not is kept.
        auto insert = MakeCommand(0, TaskRow(2, L"new", L"http://b"));
        if (database.ExecuteCommand(insert.get()) == 0 &&
            (!database.KeepsWriteFailure(database.LastFailure()) || database.ReadOnly())) {
            _exit(kNotKept);
        }
        TaskDatabase again;
        if (Open(again) != storage::kStorageDiskFull) {
            _exit(kOpenNotTold);
        }
        _exit(kFull);
    }
    const int code = WaitForChild(child, kWait);
    ASSERT_NE(code, -1) << "the child did not end within the wait, or a signal ended it";
    if (code == kNoMount) {
        std::printf("skipped: no right to mount here\n");
        return;
    }
    EXPECT_EQ(code, kFull);
}

// The store is made unwritable while a manager holds it open, before its first Commit or
// after some, and then one call that writes is made: Commit, a setter and DestroyTask are
// refused with the failure a store found read-only at the open gives (a refused DestroyTask
// leaves the task in the manager and in the file), and nothing answered S_OK is missing from
// the file afterwards. The manager runs in a child process as another user; the suite (root)
// changes the store under it, or the child remounts its own view of the folder.
class TaskStoreMadeUnwritableTest : public testing::TaskWriteFailureTest {
  protected:
    std::string File() const { return HostFile(); }
    std::string Folder() const { return File().substr(0, File().rfind('/')); }
    std::string Journal() const { return File() + "-journal"; }
};

// Sets or clears the immutable flag of `path` (as chattr does); false where the file system
// or the suite's rights do not allow it.
bool SetImmutable(const std::string& path, bool immutable) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return done;
}

TEST_F(TaskStoreMadeUnwritableTest, AStoreMadeUnwritableAfterTheOpenRefusesTheNextWrite) {
    if (geteuid() != 0) {
        std::printf("skipped: the suite cannot take another user or mount\n");
        return;
    }
    constexpr wchar_t kStored[] = L"http://a";
    constexpr wchar_t kNew[] = L"http://h/new";
    constexpr wchar_t kEarlier[] = L"http://h/earlier";
    const auto ownAll = [](const std::string& path, uid_t user) {
        bool owned = chown(path.c_str(), user, user) == 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
            owned = lchown(entry.path().c_str(), user, user) == 0 && owned;
        }
        return owned;
    };
    // Where a child's store held apart is copied to and back.
    const std::string held = machine_.Folder() + "/held-store";
    const struct Way {
        const char* way;
        std::function<bool()> prepare;  // in the child before the open, as the suite's user
        std::function<bool()> parent;   // by the suite while the child holds the store open
        std::function<bool()> child;    // by the child while it holds the store open
        uid_t user;                     // the child's user; 0: the suite's own
        const char* notHere = "no right to it here";  // why a child could not take the way
        HRESULT refusal = kTaskDbNotWritable;         // what a refused call answers
        bool heldApart = false;  // the child's store is on its own file system (copied back)
        bool storeGone = false;  // nothing of the store is left at its name to look at after
    } ways[] = {
        {"read-only attribute", nullptr, [&] { return chmod(File().c_str(), 0444) == 0; }, nullptr,
         kOtherUser},
        {"another owner", nullptr,
         [&] {
             return chown(Folder().c_str(), 0, 0) == 0 && chown(File().c_str(), 0, 0) == 0 &&
                    chown(Journal().c_str(), 0, 0) == 0;
         },
         nullptr, kOtherUser},
        {"journal not writable", nullptr, [&] { return chmod(Journal().c_str(), 0444) == 0; },
         nullptr, kOtherUser},
        {"read-only folder, no journal yet", nullptr,
         [&] { return std::remove(Journal().c_str()) == 0 && chmod(Folder().c_str(), 0555) == 0; },
         nullptr, kOtherUser},
        {"read-only mount",
         [&] {
             const std::string folder = Folder();
             return unshare(CLONE_NEWNS) == 0 &&
                    mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0;
         },
         nullptr,
         [&] {
             return mount(nullptr, Folder().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                          nullptr) == 0;
         },
         0,
         // Linux refuses a read-only remount while a file under it is open for writing, as
         // the manager's task file is.
         "the mount is busy while the task file is open"},
        // Links SQLite could never make its journal through, put in the journal's place.
        {"a link to a missing place at the journal's name", nullptr,
         [&] {
             unlink(Journal().c_str());
             return symlink((Folder() + "/nowhere/j").c_str(), Journal().c_str()) == 0;
         },
         nullptr, 0},
        {"a link under a plain file at the journal's name", nullptr,
         [&] {
             unlink(Journal().c_str());
             return symlink((File() + "/j").c_str(), Journal().c_str()) == 0;
         },
         nullptr, 0},
        // The open file taken from its name: its writes would reach no store anyone opens.
        {"the store deleted", nullptr, [&] { return unlink(File().c_str()) == 0; }, nullptr, 0, "",
         kTaskDbNotWritable, false, true},
        {"a folder put at the store's name", nullptr,
         [&] { return unlink(File().c_str()) == 0 && mkdir(File().c_str(), 0755) == 0; }, nullptr,
         0, "", kTaskDbNotWritable, false, true},
        {"a size limit below the store", nullptr, nullptr, [] { return LimitFileSize(4096); }, 0},
        {"immutable file", nullptr, nullptr, [&] { return SetImmutable(File(), true); }, 0,
         "no file system here takes the immutable flag"},
        {"a disk with one page left",
         [&] {
             // The store moves to a small file system of the child's own.
             const std::string folder = Folder();
             std::error_code error;
             std::filesystem::remove_all(held, error);
             std::filesystem::copy(folder, held, std::filesystem::copy_options::recursive, error);
             return !error && unshare(CLONE_NEWNS) == 0 &&
                    mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=512k") == 0 &&
                    (std::filesystem::copy(held, folder, std::filesystem::copy_options::recursive,
                                           error),
                     !error);
         },
         nullptr,
         [&] {
             const std::string filler = Folder() + "/filler";
             {
                 std::ofstream out(filler, std::ios::binary);
                 const std::string block(4096, 'x');
                 while (out.write(block.data(), block.size()) && out.flush()) {
                 }
             }
             std::error_code error;
             const auto size = std::filesystem::file_size(filler, error);
             return !error && size >= 4096 &&
                    truncate(filler.c_str(), (size / 4096 - 1) * 4096) == 0;
         },
         0, "no right to mount here", storage::kStorageDiskFull, true},
    };
    enum class Call { kCommit, kSetter, kDestroy, kStart, kUninitialize };
    const struct Step {
        const char* name;
        Call call;
        HRESULT answer;    // of the call
        HRESULT shutDown;  // of the Uninitialize after it
    } steps[] = {
        {"Commit", Call::kCommit, kTaskDbNotWritable, S_OK},
        {"a setter", Call::kSetter, kTaskDbNotWritable, kTaskDbNotWritable},
        {"DestroyTask", Call::kDestroy, kTaskDbNotWritable, S_OK},
        // A start's status changes would be lost: it does not start.
        {"Start", Call::kStart, kTaskDbNotWritable, S_OK},
        {"Uninitialize alone", Call::kUninitialize, S_OK, S_OK},
    };
    enum { kDone = 0, kSetUp = 1, kNoRight = 77 };
    // A child that ended early is told by its status, not by a write to its pipe.
    const auto pipeAction = std::signal(SIGPIPE, SIG_IGN);
    const std::string runtime = machine_.Folder() + "/run-other";
    for (const Way& way : ways) {
        for (const bool afterCommits : {false, true}) {
            for (const Step& step : steps) {
                SCOPED_TRACE(std::string(way.way) +
                             (afterCommits ? " / after a Commit / " : " / before any Commit / ") +
                             step.name);
                Fresh();
                {
                    TaskDatabase made;
                    ASSERT_EQ(Open(made), S_OK);
                    ASSERT_EQ(
                        made.ExecuteCommand(MakeCommand(0, TaskRow(1, L"old", kStored)).get()), 1);
                    ASSERT_EQ(made.ExecuteCommand(MakeCommand(2, testing::P2spRow(1)).get()), 1);
                }
                const std::wstring description = testing::BoundFile(File()).Scalar(
                    L"SELECT Description FROM TaskBase WHERE TaskId=1");
                std::filesystem::create_directories(runtime);
                ASSERT_TRUE(ownAll(machine_.Folder(), way.user));
                ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
                int up[2], down[2];
                ASSERT_EQ(pipe(up), 0);
                ASSERT_EQ(pipe(down), 0);
                const pid_t child = fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    // The child's own failures: those of the suite before it are inherited.
                    const auto* result =
                        ::testing::UnitTest::GetInstance()->current_test_info()->result();
                    const int inherited = result->total_part_count();
                    const auto failed = [&] { return result->total_part_count() > inherited; };
                    close(up[0]);
                    close(down[1]);
                    if ((way.prepare && !way.prepare()) ||
                        (way.user != 0 && (setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1) != 0 ||
                                           setgid(way.user) != 0 || setuid(way.user) != 0))) {
                        _exit(kNoRight);
                    }
                    Start();
                    LoadTasks();
                    if (afterCommits) {
                        EXPECT_EQ(Create(kEarlier)->Commit(), S_OK);
                        Drain();
                    }
                    char token = 0;
                    if (failed() || write(up[1], "r", 1) != 1 || read(down[0], &token, 1) != 1 ||
                        token != 'g') {
                        _exit(kSetUp);
                    }
                    if (way.child && !way.child()) {
                        _exit(kNoRight);
                    }
                    HRESULT answer = S_OK;
                    switch (step.call) {
                        case Call::kCommit:
                            answer = Create(kNew)->Commit();
                            break;
                        case Call::kSetter:
                            answer = Find(kStored)->SetDescription(L"new");
                            break;
                        case Call::kDestroy:
                            answer = manager_->DestroyTask(Find(kStored).get(), 0);
                            // Refused, the task stays in the manager's lists.
                            EXPECT_EQ(Has(kStored), FAILED(answer));
                            break;
                        case Call::kStart:
                            answer = Find(kStored)->Start();
                            break;
                        case Call::kUninitialize:
                            break;
                    }
                    Drain();
                    const HRESULT answers[] = {answer, Stop()};
                    if (way.heldApart) {
                        std::error_code error;
                        std::filesystem::copy(Folder(), held,
                                              std::filesystem::copy_options::recursive |
                                                  std::filesystem::copy_options::overwrite_existing,
                                              error);
                    }
                    const bool told = write(up[1], answers, sizeof answers) == sizeof answers;
                    _exit(told && !failed() ? kDone : kSetUp);
                }
                close(up[1]);
                close(down[0]);
                // Every wait on the child is bounded: one that hangs is killed and fails the case.
                char token = 0;
                const bool ready = ReadWithin(up[0], &token, 1) && token == 'r';
                const bool changed = ready && (!way.parent || way.parent());
                EXPECT_EQ(write(down[1], changed ? "g" : "x", 1), 1);
                HRESULT answers[2] = {E_FAIL, E_FAIL};
                const bool answered = ReadWithin(up[0], answers, sizeof answers);
                close(up[0]);
                close(down[1]);
                const int code = WaitForChild(child, kWait);
                chmod(Folder().c_str(), 0755);
                SetImmutable(File(), false);
                if (way.heldApart) {
                    std::filesystem::copy(held, Folder(),
                                          std::filesystem::copy_options::recursive |
                                              std::filesystem::copy_options::overwrite_existing);
                }
                ASSERT_NE(code, -1)
                    << "the child did not end within the wait, or a signal ended it";
                if (code == kNoRight) {
                    std::printf("skipped \"%s\": %s\n", way.way, way.notHere);
                    continue;
                }
                ASSERT_TRUE(changed);
                ASSERT_EQ(code, kDone);
                ASSERT_TRUE(answered);
                const auto expected = [&](HRESULT answer) {
                    return answer == kTaskDbNotWritable ? way.refusal : answer;
                };
                EXPECT_EQ(answers[0], expected(step.answer)) << std::hex << answers[0];
                EXPECT_EQ(answers[1], expected(step.shutDown)) << std::hex << answers[1];
                if (way.storeGone) {
                    std::filesystem::remove_all(File());
                    continue;
                }
                // What was answered S_OK is in the file; what was refused is not.
                testing::BoundFile file(File());
                const auto count = [&](const std::wstring& url) {
                    return file.Scalar(L"SELECT COUNT(*) FROM TaskBase WHERE instr(Url, '" + url +
                                       L"') > 0");
                };
                EXPECT_EQ(count(kEarlier), afterCommits ? L"1" : L"0");
                EXPECT_EQ(count(kNew),
                          step.call == Call::kCommit && answers[0] == S_OK ? L"1" : L"0");
                // A refused delete leaves the task in the file.
                EXPECT_EQ(count(kStored),
                          step.call == Call::kDestroy && answers[0] == S_OK ? L"0" : L"1");
                EXPECT_EQ(file.Scalar(L"SELECT Description FROM TaskBase WHERE TaskId=1"),
                          step.call == Call::kSetter && answers[0] == S_OK ? L"new" : description);
            }
        }
    }
    std::signal(SIGPIPE, pipeAction);
}

}  // namespace
}  // namespace download
