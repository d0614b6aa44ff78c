/*
 * Tests the task manager's start and stop against its SQLite task file. Initialize builds the
 * tables, fires Initialized once and hands out task ids counting on from the largest stored one. A
 * failed Initialize leaves no window, database handle or initialized flag behind. Damaged,
 * read-only, hot-journal and locked files each return their own result while readable rows carry
 * over. Each test pairs Initialize with Uninitialize and calls Drain after commits before the file
 * is read directly or the manager stops. One child test, run as its own process through ChildTest,
 * dies inside a transaction to leave a hot journal.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/core/base/enumerators.h"
#include "download/core/tasks/storage_transaction.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tests/support/lock_holder.h"
#include "download/core/tests/support/stub_category.h"
#include "download/core/tests/support/stub_task.h"
#include "download/core/tests/support/task_db_fixture.h"
#include "download/core/tests/support/tessary_fixture.h"
#include "download/core/tests/support/tessary_support.h"
#include "download/core/views/batch_operation_journal.h"
#include "download/core/views/category_mgr.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/debug.h"
#include "platform/testing/child_test.h"
#include "platform/testing/pump.h"
#include "platform/utf.h"
#include "storage/sqlite_text.h"

namespace download {
namespace {

using platform::com_ptr;
using platform::testing::PumpUntil;
using Rows = std::vector<std::vector<std::wstring>>;
using testing::kWait;
using testing::Object;
using testing::Recorder;
using testing::TessaryTest;

TEST_F(TessaryTest, InitializeMakesTheDatabaseAndFiresOnce) {
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    // A second Initialize on a running manager returns S_FALSE and fires nothing, so the recorder
    // holds a single Initialized.
    EXPECT_EQ(manager_->Initialize(kFolder, 0), S_FALSE);
    EXPECT_EQ(recorder_->Take(), (std::vector<std::string>{"Initialized"}));
    EXPECT_NE(Object(manager_).TimerId(), 0u);

    // The first id handed out is 0, seen in the row an import writes.
    ASSERT_EQ(
        manager_->ImportDownloadedTask(L"http://h/a.zip", L"", L"C:\\dl", L"a.zip", L"", -1, 1234),
        S_OK);
    // The imported row is read straight from the file below, so queued writes are drained first.
    Drain();
    {
        testing::BoundFile file(HostFile());
        EXPECT_EQ(
            file.Rows(L"SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (Rows{{L"Category"}, {L"CategoryView"}, {L"Module"}, {L"P2spTask"}, {L"TaskBase"}}));
        EXPECT_EQ(file.Scalar(L"SELECT COUNT(*) FROM Module"), L"5");
        EXPECT_EQ(file.Scalar(L"SELECT COUNT(*) FROM sqlite_master WHERE name='TaskBaseIndex'"),
                  L"1");
        // TaskId 0 is the first id handed out, and ResourceSize 1234 is the import's last
        // argument.
        EXPECT_EQ(file.Rows(L"SELECT TaskId,Status,CategoryId,ResourceSize FROM TaskBase"),
                  (Rows{{L"0", L"7", L"-1", L"1234"}}));
    }

    EXPECT_EQ(manager_->Uninitialize(0), S_OK);
    EXPECT_EQ(recorder_->Take(), (std::vector<std::string>{"Uninitializing", "Uninitialized"}));
    EXPECT_FALSE(Object(manager_).IsInitialized());

    // Again in the same process, and the stored task moves the next id on.
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    EXPECT_EQ(recorder_->Take(), (std::vector<std::string>{"Initialized"}));
    // The stored row has id 0, the largest, so the next id is 0 + 1 = 1.
    EXPECT_EQ(Object(manager_).NextTaskId(), 1u);
}

TEST_F(TessaryTest, LargestStoredTaskIdSeedsTheNextOne) {
    {
        TaskDatabase database;
        ASSERT_EQ(Open(database), S_OK);
        storage::RecordSet insert(0);
        // The init-statement's i is the parameter slot, so each TaskRow value goes to slot 0, 1, 2
        // and so on in order.
        for (std::size_t i = 0; const storage::Variant& value : testing::TaskRow(41, L"n", L"u")) {
            insert.Parameters().Set(i++, std::make_unique<storage::Variant>(value));
        }
        // The row is written before Initialize so the manager reads id 41 when it starts.
        ASSERT_NE(database.ExecuteStatement(&insert), 0);
    }
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    // Each call hands out an id and moves on: 41 stored gives 42, then 43.
    EXPECT_EQ(Object(manager_).NextTaskId(), 42u);
    EXPECT_EQ(Object(manager_).NextTaskId(), 43u);
}

TEST_F(TessaryTest, FailedInitializeUndoesItsStepsAndARetrySucceeds) {
    // A null folder is rejected as E_INVALIDARG and a missing one as E_FAIL; neither may fire an
    // event or keep a window or database handle.
    EXPECT_EQ(manager_->Initialize(nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(manager_->Initialize(L"C:\\missing\\folder", 0), E_FAIL);
    EXPECT_TRUE(recorder_->Take().empty());
    EXPECT_EQ(Object(manager_).Window(), nullptr);
    EXPECT_EQ(Object(manager_).Database().Handle(), nullptr);
    EXPECT_FALSE(Object(manager_).IsInitialized());

    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    EXPECT_EQ(recorder_->Take(), (std::vector<std::string>{"Initialized"}));
    ASSERT_NE(Object(manager_).Window(), nullptr);
    EXPECT_TRUE(IsWindow(Object(manager_).Window()->Handle()));
    EXPECT_NE(Object(manager_).Database().Handle(), nullptr);
    BSTR path = nullptr;
    // The path comes back as a BSTR the caller frees with SysFreeString.
    ASSERT_EQ(manager_->GetStoragePath(&path), S_OK);
    EXPECT_STREQ(path, kFolder);
    SysFreeString(path);
}

TEST_F(TessaryTest, ADamagedDatabaseIsReplacedAndTheCallerTold) {
    // 3000 bytes of 'x' are not a SQLite file; Initialize replaces it, still fires Initialized,
    // and traces the name of the copy kept aside.
    std::ofstream(HostFile(), std::ios::binary) << std::string(3000, 'x');
    EXPECT_EQ(manager_->Initialize(kFolder, 0), kTaskDbRenewed);
    EXPECT_EQ(recorder_->Take(), (std::vector<std::string>{"Initialized"}));
    bool traced = false;
    for (const std::wstring& trace : platform::TakeDebugTraces()) {
        traced = traced || trace.find(L"TaskDb.dat.damaged") != std::wstring::npos;
    }
    EXPECT_TRUE(traced);
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    // The renewed file is valid, so the next start is a plain S_OK.
    EXPECT_EQ(manager_->Initialize(kFolder, 0), S_OK);
}

// Every way the task file can be unreadable or unwritable: what the caller is told, that the
// rows still readable are carried over, and that a task committed afterwards survives a
// restart (once a read-only file may be written again).
// The writer of the hot-journal case, run afresh by it (see ChildTest): it ends inside its
// transaction, after its changes reached the file.
TEST(TessaryChild, DISABLED_WriterThatDies) {
    // Without the path the child ends with 2, so the parent's Wait sees a failure.
    const char* file = std::getenv("VELMORA_TEST_FILE");
    if (file == nullptr) {
        _exit(2);
    }
    // A child process does not get the fixture's process-wide set-up, so it loads the program
    // folder's SQLite library itself.
    testing::UseProgramFolderSqlite();
    testing::BoundFile writer(file);
    // PERSIST keeps the journal file, and a one-page cache makes SQLite spill changed pages into
    // the database file before commit.
    writer.Exec("PRAGMA journal_mode = PERSIST");
    writer.Exec("PRAGMA cache_size = 1");
    writer.Exec("BEGIN");
    writer.Exec("UPDATE TaskBase SET Description = hex(randomblob(600))");
    writer.Exec("DELETE FROM TaskBase WHERE TaskId % 2 = 0");
    // _exit runs no destructors, so the transaction is never committed or rolled back, and the
    // next opener must roll back from the journal.
    _exit(0);
}

TEST_F(TessaryTest, AnUnusableTaskFileIsKeptAsideOrToldAndNothingCommittedIsLost) {
    constexpr int kTasks = 60;
    constexpr std::size_t kPage = 4096;
    const std::string file = HostFile();
    const std::string folder = file.substr(0, file.rfind('/'));
    const auto create = [&](const std::wstring& url) {
        com_ptr<IP2spTask> task;
        // The 300-character description pads each row so 60 tasks span several 4096-byte pages.
        EXPECT_EQ(manager_->CreateP2spTask(url.c_str(), L"", L"C:\\data\\dl", L"f.bin",
                                           std::wstring(300, L'd').c_str(), nullptr, FALSE, 0,
                                           FALSE, nullptr, nullptr, 0, 0, task.put()),
                  S_OK);
        return task;
    };
    // Loads the tasks of a fresh start: how many, and whether the one of `url` is there.
    const auto load = [&](const std::wstring& url, std::size_t& count) {
        com_ptr<Recorder> sink(new Recorder);
        EXPECT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
        EXPECT_TRUE(PumpUntil(
            [&] {
                return std::any_of(sink->lines.begin(), sink->lines.end(),
                                   [](const auto& line) { return line.rfind("Complete", 0) == 0; });
            },
            kWait));
        count = static_cast<std::size_t>(
            std::count(sink->lines.begin(), sink->lines.end(), std::string("ItemLoaded 1")));
        com_ptr<IP2spTask> found;
        return manager_->FindTask(0, url.c_str(), nullptr, 0, found.put()) == S_OK;
    };
    const auto bytes = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto zeroPage = [&](std::size_t page) {
        std::string content = bytes();
        // A failed ASSERT here only returns from the lambda, leaving the file untouched.
        ASSERT_LT(page * kPage, content.size());
        std::fill_n(content.begin() + static_cast<std::ptrdiff_t>(page * kPage), kPage, '\0');
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    };
    const struct Case {
        const char* kind;
        std::function<void()> damage;
        HRESULT told;
        std::size_t carried;  // at least this many old tasks load after the damage
        bool readOnly;
    } cases[] = {
        {"zeroed first page", [&] { zeroPage(0); }, kTaskDbRenewed, 0, false},
        {"zeroed page in the middle", [&] { zeroPage(bytes().size() / kPage / 2); }, kTaskDbRenewed,
         kTasks / 2, false},
        {"zeroed last page", [&] { zeroPage(bytes().size() / kPage - 1); }, kTaskDbRenewed,
         kTasks / 2, false},
        // SQLite reads nothing of a file shorter than its header says.
        {"truncated", [&] { std::filesystem::resize_file(file, bytes().size() * 6 / 10); },
         kTaskDbRenewed, 0, false},
        {"not a database",
         [&] { std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(9000, 'x'); },
         kTaskDbRenewed, 0, false},
        {"a folder",
         [&] {
             // A folder under the file's name cannot be opened as a database, so it too is
             // renewed.
             std::filesystem::remove(file);
             std::filesystem::create_directories(file + "/inside");
         },
         kTaskDbRenewed, 0, false},
        {"read-only",
         [&] {
             // The attribute is set through the Windows-style path; the loop later adds
             // owner_write back through std::filesystem.
             const std::wstring path = std::wstring(kFolder) + L"\\TaskDb.dat";
             ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
         },
         kTaskDbReadOnly, kTasks, true},
        {"a hot journal",
         [&] {
             // A writer that dies inside its transaction, after its changes reached the file.
             platform::testing::ChildTest writer("TessaryChild.DISABLED_WriterThatDies",
                                                 {"VELMORA_TEST_FILE=" + file});
             ASSERT_TRUE(writer.Started());
             ASSERT_EQ(writer.Wait(kWait), 0);
         },
         S_OK, kTasks, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Each case starts from an empty folder so one case's damage does not reach the next.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
        for (int i = 0; i < kTasks; ++i) {
            ASSERT_EQ(create(L"http://h/old" + std::to_wstring(i))->Commit(), S_OK);
        }
        Drain();
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        c.damage();

        EXPECT_EQ(manager_->Initialize(kFolder, 0), c.told);
        std::size_t count = 0;
        // Only count is used here; no task has this url.
        load(L"http://h/none", count);
        EXPECT_GE(count, c.carried);
        // Whatever survives, no more than the 60 committed tasks may load.
        EXPECT_LE(count, static_cast<std::size_t>(kTasks));
        const std::wstring url = L"http://h/after";
        // A read-only file refuses the new task's commit with E_ACCESSDENIED.
        EXPECT_EQ(create(url)->Commit(), c.readOnly ? E_ACCESSDENIED : S_OK);
        Drain();
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        if (c.told == kTaskDbRenewed) {
            EXPECT_TRUE(std::filesystem::exists(file + ".damaged"));
        }
        if (c.readOnly) {
            // The file is as it was: written again once it may be.
            std::filesystem::permissions(file, std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add);
            // Once writable again, a fresh start returns S_OK and the same task commits.
            ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
            EXPECT_EQ(create(url)->Commit(), S_OK);
            Drain();
            ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        }

        ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
        std::size_t again = 0;
        EXPECT_TRUE(load(url, again));
        // The restart finds the rows loaded after the damage plus the one task committed
        // afterwards: for read-only, 60 + 1 = 61.
        EXPECT_EQ(again, count + 1);
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    }
}

// A task file another connection holds locked: Initialize waits for a short lock and then
// opens as usual, and tells a lock held past its wait apart from other failures.
TEST_F(TessaryTest, ATaskFileLockedElsewhereIsWaitedForThenTold) {
    // One start and stop creates the file so the lock holder has a file to lock.
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    struct Case {
        const char* name;
        std::chrono::milliseconds hold;
        HRESULT expected;
    };
    const Case cases[] = {
        {"held for a moment", std::chrono::milliseconds(1500), S_OK},
        {"held past the wait", std::chrono::milliseconds(kTaskDbBusyWaitMs + 2500), kTaskDbBusy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LockHolder holder(HostFile(), c.hold, testing::HeldLock::kExclusive);
        // Without a held lock the case would prove nothing about waiting.
        ASSERT_TRUE(holder.Locked());
        EXPECT_EQ(manager_->Initialize(kFolder, 0), c.expected);
        holder.Release();
        // The result is ignored because a start that was told kTaskDbBusy may have nothing to
        // undo.
        manager_->Uninitialize(0);
    }
}

}  // namespace
}  // namespace download
