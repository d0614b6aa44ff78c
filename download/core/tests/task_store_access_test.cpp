// A task file that cannot be written, in every way a write can be refused: the open tells it
// (kTaskDbReadOnly) and every write is refused from then on, and a write refused after the
// open makes the database read-only instead of being kept to run again. Ways that need
// another user or a mount of their own run in a child process that takes them (skipped where
// the suite lacks the right to). A full disk is told the same way, as a failure that may pass.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "download/core/taskdb/task_database.h"
#include "storage/database.h"
#include "support/task_db_fixture.h"

namespace download {
namespace {

using testing::MakeCommand;
using testing::TaskRow;

constexpr uid_t kOtherUser = 65534;

// What the child found, as its exit code.
enum Outcome { kAsExpected = 0, kOpenAnswer = 1, kNotReadOnly = 2, kWriteRan = 3, kNoRight = 77 };

class TaskStoreAccessTest : public testing::TaskDbTest {
  protected:
    std::string File() const { return HostFile(); }
    std::string Folder() const { return File().substr(0, File().rfind('/')); }
};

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
            _exit(database.ReadOnly() ? kAsExpected : kNotReadOnly);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == kNoRight) {
            std::printf("skipped \"%s\": no right to it here\n", c.way);
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status), kAsExpected);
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
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoMount) {
        std::printf("skipped: no right to mount here\n");
        return;
    }
    EXPECT_EQ(WEXITSTATUS(status), kFull);
}

}  // namespace
}  // namespace download
