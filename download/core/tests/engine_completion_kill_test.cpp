// A process killed at any point of a download's completion (the engine done with the file, the
// task's finished status set but not written, written) leaves the next start the download
// complete: the task finishes under the name the engine gave the file, nothing is fetched again
// and no second copy is made, with or without a length from the server and with or without a
// user's file made at the task's name meanwhile. Nothing of the engine's is left beside the
// file once the next start has seen the task finished, also when the first run stored the
// finished status and ended before letting it go (killed, uninitialised at once or from inside
// the Succeeded handler, its status written inside a storage transaction), and when the next
// start finds the whole file at the task's name itself. The process of the first run is a child
// killed (ended at once, nothing flushed) at the point; the next start is another child.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "download/core/engine/engine_api.h"
#include "download/core/tests/support/child_run.h"
#include "download/core/tests/support/engine_download_fixture.h"
#include "download/core/tests/support/lock_holder.h"
#include "utility/tests/support/http_test_server.h"

namespace download {
namespace {

using platform::com_ptr;
using testing::Body;
using testing::NewChildManager;
using testing::QueuesQuiet;
using testing::ReadAll;
using testing::ReadHostFile;
using testing::StandInEnvironment;
using testing::TaskLoadSink;
using testing::TaskStatus;
using testing::TellHowTheTaskEnds;
using testing::WaitForChild;
using namespace std::chrono_literals;

constexpr std::size_t kSize = 150000;
constexpr char kUsers[] = "the user's own";

// Where the first run is killed.
enum class Kill {
    kEngineDone,        // the engine finished the file; the task never heard of it
    kSizeKnown,         // as kEngineDone, the task having heard of the file and stored its size
    kStatusNotWritten,  // the task set its finished status; a lock held elsewhere kept the write
    kStatusWritten,     // the finished status is in the task file; the rest may be on its way
    kUninitialized,     // the manager is uninitialised as soon as the task is finished
    kQuitInHandler,     // a Succeeded handler uninitialises the manager and ends the process
    kInTransaction,     // the status is written inside a storage transaction, committed after
    kAfterAll,          // every answer and write is done
};

struct Road {
    const char* what;
    Kill kill;
    bool length;    // the server tells the body's length
    bool userFile;  // a user's file is made at the task's name while it downloads
};

bool Readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

// The task has heard that the file is made, and of its size when the server told it.
bool HeardOfFile(IP2spTask* task, bool length) {
    com_ptr<ITaskStatusDetail> detail;
    ULONGLONG size = 0;
    return SUCCEEDED(task->GetStatusDetail(detail.put())) && detail &&
           SUCCEEDED(detail->GetResourceSize(&size)) && size == (length ? kSize : 0) &&
           detail->IsFileCreated() == 1;
}

// The first run, in the child: downloads until the road's point and ends there at once. Its
// exit code tells how far it came when it did not reach the point.
[[noreturn]] void FirstRun(const Road& road, const std::string& url, const std::wstring& folder,
                           const std::string& hostFolder, int asked, int go, int rest) {
    com_ptr<ITessary> manager = NewChildManager();
    if (!manager) {
        _exit(10);
    }
    com_ptr<IP2spTask> task;
    const std::wstring wide(url.begin(), url.end());
    if (manager->CreateP2spTask(wide.c_str(), L"", folder.c_str(), L"f.bin", L"", nullptr, FALSE, 0,
                                FALSE, nullptr, nullptr, 0, 0, task.put()) != S_OK ||
        task->Commit() != S_OK || task->Start() != S_OK) {
        _exit(11);
    }
    // The engine asks the server (its partial file's name is chosen), and the task's row is in.
    auto& hub = static_cast<CTessary*>(manager.get())->Hub();
    if (!platform::testing::PumpUntil([&] { return Readable(asked); }, 30s) ||
        !platform::testing::PumpUntil([&] { return !hub.HasCommandOfKind(kTaskDbQueueId); }, 30s)) {
        _exit(12);
    }
    std::int32_t engineId = 0;
    strathmere::TaskInfo info{};
    for (std::int32_t id = 1; id < 1000 && engineId == 0; ++id) {
        if (EngineQueryTaskInfo(id, &info) == 0) {
            engineId = id;
        }
    }
    if (engineId == 0) {
        _exit(13);
    }
    if (road.userFile) {
        std::ofstream(hostFolder + "/f.bin") << kUsers;
    }
    // From here on nothing is pumped until the engine is done: the task hears nothing of it.
    char byte = 1;
    if (::write(go, &byte, 1) != 1) {
        _exit(14);
    }
    if (road.kill == Kill::kSizeKnown) {
        // Half the body is in: the task hears of the file and stores it before the rest comes.
        if (!platform::testing::PumpUntil([&] { return HeardOfFile(task.get(), road.length); },
                                          30s) ||
            !platform::testing::PumpUntil([&] { return !hub.HasCommandOfKind(kTaskDbQueueId); },
                                          30s) ||
            ::write(rest, &byte, 1) != 1) {
            _exit(30);
        }
    }
    com_ptr<IStorageTransaction> transaction;
    if (road.kill == Kill::kInTransaction &&
        (manager->CreateStorageTransaction(transaction.put()) != S_OK ||
         transaction->Begin() != S_OK)) {
        _exit(31);
    }
    com_ptr<testing::SucceededHandler> handler;
    if (road.kill == Kill::kQuitInHandler) {
        handler = new testing::SucceededHandler(
            [&](IP2spTask*) { _exit(manager->Uninitialize(0) == S_OK ? 0 : 32); });
        if (manager->AttachEvent(static_cast<ITaskEvent*>(handler.get())) != S_OK) {
            _exit(33);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (EngineQueryTaskInfo(engineId, &info) == 0 && info.state != strathmere::kStateSucceeded) {
        if (info.state == strathmere::kStateFailed || std::chrono::steady_clock::now() > deadline) {
            _exit(15);
        }
        std::this_thread::yield();
    }
    if (road.kill == Kill::kEngineDone || road.kill == Kill::kSizeKnown) {
        _exit(0);
    }
    if (road.kill == Kill::kStatusNotWritten) {
        // Held until the process is gone: every write from here on is kept back.
        new testing::LockHolder(StandInEnvironment::machine->DriveC() + "/data/TaskDb.dat", 0ms);
    }
    if (!platform::testing::PumpUntil([&] { return TaskStatus(task.get()) == TS_Succeeded; },
                                      30s)) {
        _exit(16);
    }
    if (road.kill == Kill::kUninitialized) {
        _exit(manager->Uninitialize(0) == S_OK ? 0 : 19);
    }
    if (road.kill == Kill::kInTransaction) {
        if (!platform::testing::PumpUntil([&] { return !hub.HasCommandOfKind(kTaskDbQueueId); },
                                          30s) ||
            transaction->Commit() != S_OK ||
            !platform::testing::PumpUntil([&] { return !hub.HasCommandOfKind(kTaskDbQueueId); },
                                          30s)) {
            _exit(34);
        }
        _exit(0);
    }
    if (road.kill == Kill::kStatusNotWritten || road.kill == Kill::kStatusWritten) {
        if (!platform::testing::PumpUntil([&] { return !hub.HasCommandOfKind(kTaskDbQueueId); },
                                          30s)) {
            _exit(17);
        }
        _exit(0);
    }
    _exit(QueuesQuiet(manager.get()) ? 0 : 18);
}

// The next start, in the child: loads the task of `folder`, starts it unless it is finished,
// and writes its status and name to `told` once it is done.
[[noreturn]] void NextRun(const std::wstring& folder, const std::string& told) {
    com_ptr<ITessary> manager = NewChildManager();
    if (!manager) {
        _exit(20);
    }
    com_ptr<TaskLoadSink> sink(new TaskLoadSink);
    if (manager->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1) != S_OK ||
        !platform::testing::PumpUntil([&] { return sink->complete; }, 30s)) {
        _exit(21);
    }
    com_ptr<IP2spTask> task;
    for (auto& [id, loaded] : sink->tasks) {
        BSTR path = nullptr;
        loaded->GetSavePath(&path);
        if (path != nullptr && std::wstring(path, SysStringLen(path)).rfind(folder, 0) == 0) {
            task = loaded;
        }
        SysFreeString(path);
    }
    if (!task) {
        _exit(22);
    }
    TellHowTheTaskEnds(manager.get(), task.get(), told);
}

TEST(EngineCompletionKillTest, ADownloadKilledAsItCompletesIsCompleteAtTheNextStart) {
    const Road roads[] = {
        {"engine done, length", Kill::kEngineDone, true, false},
        {"engine done, no length", Kill::kEngineDone, false, false},
        {"engine done, length, a user's file", Kill::kEngineDone, true, true},
        {"engine done, no length, a user's file", Kill::kEngineDone, false, true},
        {"size stored, engine done, length", Kill::kSizeKnown, true, false},
        {"size stored, engine done, no length", Kill::kSizeKnown, false, false},
        {"status not written, length", Kill::kStatusNotWritten, true, false},
        {"status not written, no length", Kill::kStatusNotWritten, false, false},
        {"status not written, length, a user's file", Kill::kStatusNotWritten, true, true},
        {"status not written, no length, a user's file", Kill::kStatusNotWritten, false, true},
        {"status written, length", Kill::kStatusWritten, true, false},
        {"status written, no length", Kill::kStatusWritten, false, false},
        {"status written, length, a user's file", Kill::kStatusWritten, true, true},
        {"status written, no length, a user's file", Kill::kStatusWritten, false, true},
        {"uninitialized, length", Kill::kUninitialized, true, false},
        {"uninitialized, no length", Kill::kUninitialized, false, false},
        {"uninitialized, length, a user's file", Kill::kUninitialized, true, true},
        {"uninitialized, no length, a user's file", Kill::kUninitialized, false, true},
        {"quit in the Succeeded handler, length", Kill::kQuitInHandler, true, false},
        {"quit in the Succeeded handler, no length", Kill::kQuitInHandler, false, false},
        {"quit in the Succeeded handler, length, a user's file", Kill::kQuitInHandler, true, true},
        {"quit in the Succeeded handler, no length, a user's file", Kill::kQuitInHandler, false,
         true},
        {"written in a transaction, length", Kill::kInTransaction, true, false},
        {"written in a transaction, no length", Kill::kInTransaction, false, false},
        {"written in a transaction, length, a user's file", Kill::kInTransaction, true, true},
        {"written in a transaction, no length, a user's file", Kill::kInTransaction, false, true},
        {"after all, length", Kill::kAfterAll, true, false},
        {"after all, no length", Kill::kAfterAll, false, false},
        {"after all, length, a user's file", Kill::kAfterAll, true, true},
        {"after all, no length, a user's file", Kill::kAfterAll, false, true},
    };
    const std::string body = Body(kSize);
    int round = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        ++round;
        // Both children are made before the server's threads exist: a child forked while
        // another thread of this process allocates could find the allocator's lock taken for
        // good. Each waits on a pipe: the first for the server's address, the next start for
        // the first run's end.
        const std::wstring folder = L"C:\\data\\kill\\r" + std::to_wstring(round);
        const std::string hostFolder =
            StandInEnvironment::machine->DriveC() + "/data/kill/r" + std::to_string(round);
        std::filesystem::create_directories(hostFolder);
        const std::string told = hostFolder + ".told";
        // The server's first answer waits until the child has made the user's file.
        int asked[2];
        int go[2];
        int address[2];
        int next[2];
        int rest[2];
        ASSERT_EQ(::pipe(asked), 0);
        ASSERT_EQ(::pipe(rest), 0);
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(address), 0);
        ASSERT_EQ(::pipe(next), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(next[0]);
            ::close(next[1]);
            FirstRun(road, ReadAll(address[0], address[1]), folder, hostFolder, asked[0], go[1],
                     rest[1]);
        }
        const pid_t nextRun = fork();
        ASSERT_GE(nextRun, 0);
        if (nextRun == 0) {
            for (const int end :
                 {asked[0], asked[1], go[0], go[1], address[0], address[1], rest[0], rest[1]}) {
                ::close(end);
            }
            ReadAll(next[0], next[1]);
            NextRun(folder, told);
        }
        ::close(address[0]);
        ::close(next[0]);
        // The first run holds the only writing end: its end ends the server's wait.
        ::close(rest[1]);
        {
            zu_test::HttpTestServer server([&](const std::string&, int, int n) {
                if (n == 0) {
                    char byte = 1;
                    (void)!::write(asked[1], &byte, 1);
                    (void)!::read(go[0], &byte, 1);
                }
                const std::string length =
                    road.length ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "";
                const std::string head =
                    "HTTP/1.1 200 OK\r\n" + length + "Connection: close\r\n\r\n";
                zu_test::HttpTestServer::Reply reply{head + body};
                if (road.kill == Kill::kSizeKnown) {
                    // The second half waits until the child has heard of the first.
                    reply.bytes = head + body.substr(0, body.size() / 2);
                    reply.unasked = [&] {
                        char byte = 1;
                        (void)!::read(rest[0], &byte, 1);
                        return body.substr(body.size() / 2);
                    };
                }
                reply.close = true;
                return reply;
            });
            const std::string url = server.Url("/r" + std::to_string(round) + ".bin");
            (void)!::write(address[1], url.data(), url.size());
            ::close(address[1]);
            const int first = WaitForChild(child);
            ::close(asked[0]);
            ::close(asked[1]);
            ::close(go[0]);
            ::close(go[1]);
            ::close(rest[0]);
            EXPECT_EQ(first, 0) << "the first run's end";
            EXPECT_EQ(server.requests().size(), 1u);

            // The next start, in a process of its own too: it tells the task's status and
            // name.
            ::close(next[1]);
            EXPECT_EQ(WaitForChild(nextRun), 0) << "the next start's end";
            EXPECT_EQ(server.requests().size(), 1u) << "fetched again";
            if (first != 0) {
                continue;
            }
        }
        const std::string finalName = road.userFile ? "f (1).bin" : "f.bin";
        EXPECT_EQ(ReadHostFile(told), std::to_string(TS_Succeeded) + "\n" + finalName);
        // A process ended while the host had a file it deletes by its handle under a name of
        // its own beside it (".~<pid>-<n>.aside", platform/README.md) leaves it there: the
        // download's record on its way out, none of the download's names.
        std::set<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(hostFolder)) {
            const std::string name = entry.path().filename().string();
            if (!(name.starts_with(".~") && name.ends_with(".aside"))) {
                files.insert(name);
            }
        }
        std::set<std::string> expected{finalName};
        if (road.userFile) {
            expected.insert("f.bin");
            EXPECT_EQ(ReadHostFile(hostFolder + "/f.bin"), kUsers);
        }
        EXPECT_EQ(files, expected);
        EXPECT_EQ(ReadHostFile(hostFolder + "/" + finalName), body);
    }
}

}  // namespace
}  // namespace download
