// A process killed after a setter that both stores a row and has the engine act on the task's
// files (a new name for an unfinished task, a new URL) leaves the next start the task's row and
// the engine's record beside its file in step: the task takes its own partial file and the size
// known for it wherever the change left it, so a body that ends short of that size never ends
// finished, and nothing is left owned by no task. Killed while the task file's queue is held
// (the engine would act before the row is stored), while the engine queue is held (the row is
// stored, the engine has not acted), between the engine's renames and before the row's list of
// pending places is cleared (both made on disk), and once both are done; the next start starts
// the task, moves it to another folder or destroys it with its file (also killed before the
// deletes). A user's file put where the task is to download to (after the kill, or in the next
// session between a new name and its step) is never taken: the task continues its own download
// under a free name. The first run is a child ended at once at the point (nothing flushed); the
// next start is another child.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "download/core/taskdb/task_db_command.h"
#include "download/core/tests/support/child_run.h"
#include "download/core/tests/support/engine_download_fixture.h"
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

constexpr std::size_t kSize = 400000;
constexpr std::size_t kFirstCut = 120000;
constexpr std::size_t kShortBody = 200000;

enum class Setter {
    kNone,              // the task is only stopped
    kNewName,           // f.bin -> g.bin
    kNewUrl,            // ?m2
    kUrlThenName,       // ?m2, then g.bin
    kNameTwice,         // g.bin, then h.bin
    kUrlTwice,          // ?m2, then ?m3
    kUrlThenNameTwice,  // ?m2, then g.bin, then h.bin
};
enum class State { kStopped, kRunning };
enum class Kill {
    kQueueHeld,   // the task file's queue is held: the row is not stored yet
    kEngineHeld,  // the engine queue is held: the row is stored, the engine has not acted
    kAfterBoth,   // the row is stored and the engine has acted
};
// What the files show after the kill, made by hand where no kill hits the moment (a kill with
// the engine held leaves the record at f.bin; these then do part of the engine's step).
enum class Disk {
    kAsLeft,
    kPartialMoved,     // the move's first rename done: g.bin.part, f.bin.part.info
    kMovedNotCleared,  // the move and the emptying done, the row still lists f.bin
    kRecordMoved,      // the record alone at g.bin: g.bin.part.info, f.bin.part
};
enum class Next {
    kStart,          // the task is started and runs to its end
    kSavePath,       // a new folder is refused (the record is the task's), then as kStart
    kDestroy,        // destroyed with its file
    kDestroyKill,    // destroyed with its file, killed once the mark is stored (engine held)
    kNameInSession,  // g.bin asked with the engine queue held, a user's file put, then as kStart
};

struct Road {
    const char* what;
    Setter setter;
    State state;
    Kill kill;
    Disk disk;
    Next next;
    const char* finalName;  // the task's name at the next start
    const char* finalUrl;   // the end of the URL it downloads from then
    // A user's file put where the task is to download to before the next start (or, in its
    // session, before the new name's step runs); none when null.
    const char* usersFile = nullptr;
    // The next start's server serves the whole body (else it ends short).
    bool whole = false;
};

constexpr char kUsersBytes[] = "the user's own file\n";

// Holds the task file's queue: its run waits on a pipe nobody writes.
class HeldBatch final : public TaskDbBatch {
  public:
    explicit HeldBatch(int fd) : fd_(fd) {}
    BOOL Execute() override {
        char byte = 0;
        (void)!::read(fd_, &byte, 1);
        return TaskDbBatch::Execute();
    }

  private:
    int fd_;
};

// Holds the engine queue the same way.
class HeldEngine final : public EngineCommand {
  public:
    explicit HeldEngine(int fd) : fd_(fd) {}
    BOOL Execute() override {
        char byte = 0;
        (void)!::read(fd_, &byte, 1);
        return TRUE;
    }
    HRESULT OnProcessed(HRESULT) override { return S_OK; }

  private:
    int fd_;
};

// The end that lets the held queue go on when written to; -1 when the hold failed.
int HoldQueue(CommandHub& hub, bool engine) {
    int held[2];
    if (::pipe(held) != 0) {
        return -1;
    }
    const HRESULT hr = engine ? hub.Submit(std::make_unique<HeldEngine>(held[0]))
                              : hub.Submit(std::make_unique<HeldBatch>(held[0]));
    return hr == S_OK ? held[1] : -1;
}

// The first run: a part of the file is in, the task is stopped (or left running), the
// setters are called and the process ends at the road's point.
[[noreturn]] void FirstRun(const Road& road, const std::string& url, const std::wstring& data,
                           const std::wstring& folder, const std::string& hostFolder) {
    com_ptr<ITessary> manager = NewChildManager(data.c_str());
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
    auto& hub = static_cast<CTessary*>(manager.get())->Hub();
    const auto partial = [&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(hostFolder + "/f.bin.part", error);
        return !error && size >= kFirstCut &&
               std::filesystem::exists(hostFolder + "/f.bin.part.info");
    };
    if (!platform::testing::PumpUntil(partial, 30s)) {
        _exit(12);
    }
    if (road.state == State::kStopped &&
        (task->Stop() != S_OK ||
         !platform::testing::PumpUntil([&] { return TaskStatus(task.get()) == TS_Stopped; }, 30s) ||
         !QueuesQuiet(manager.get()))) {
        _exit(12);
    }
    if (road.kill != Kill::kAfterBoth && HoldQueue(hub, road.kill == Kill::kEngineHeld) < 0) {
        _exit(13);
    }
    const std::wstring m2 = wide + L"?m2";
    const std::wstring m3 = wide + L"?m3";
    const auto name = [&](const wchar_t* next) { return task->SetFileName(next, 0, FALSE); };
    const auto move = [&](const std::wstring& next) { return task->ChangeUrl(next.c_str(), L""); };
    HRESULT hr = S_OK;
    switch (road.setter) {
        case Setter::kNone:
            break;
        case Setter::kNewName:
            hr = name(L"g.bin");
            break;
        case Setter::kNewUrl:
            hr = move(m2);
            break;
        case Setter::kUrlThenName:
            hr = move(m2);
            hr = hr == S_OK ? name(L"g.bin") : hr;
            break;
        case Setter::kNameTwice:
            hr = name(L"g.bin");
            hr = hr == S_OK ? name(L"h.bin") : hr;
            break;
        case Setter::kUrlTwice:
            hr = move(m2);
            hr = hr == S_OK ? move(m3) : hr;
            break;
        case Setter::kUrlThenNameTwice:
            hr = move(m2);
            hr = hr == S_OK ? name(L"g.bin") : hr;
            hr = hr == S_OK ? name(L"h.bin") : hr;
            break;
    }
    if (hr != S_OK) {
        _exit(14);
    }
    if (road.kill == Kill::kQueueHeld) {
        // An engine command that does not wait for the rows before it runs meanwhile.
        platform::testing::PumpUntil([&] { return !hub.HasCommandOfKind(kEngineQueueId); }, 2s);
        _exit(0);
    }
    if (road.kill == Kill::kEngineHeld) {
        // The rows are stored; the engine acts on none of the files.
        _exit(
            platform::testing::PumpUntil([&] { return !hub.HasCommandOfKind(kTaskDbQueueId); }, 30s)
                ? 0
                : 15);
    }
    _exit(QueuesQuiet(manager.get()) ? 0 : 15);
}

// The next start: loads the task and does the road's next step; a started task writes its
// status and name to `told` once it has ended.
[[noreturn]] void NextRun(const Road& road, const std::wstring& data, const std::string& told) {
    com_ptr<ITessary> manager = NewChildManager(data.c_str());
    if (!manager) {
        _exit(20);
    }
    com_ptr<TaskLoadSink> sink(new TaskLoadSink);
    if (manager->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1) != S_OK ||
        !platform::testing::PumpUntil([&] { return sink->complete; }, 30s) ||
        sink->tasks.size() != 1) {
        _exit(21);
    }
    IP2spTask* task = sink->tasks.begin()->second.get();
    if (road.next == Next::kSavePath && task->SetSavePath(L"C:\\elsewhere\\") != kTargetExists) {
        _exit(30);
    }
    if (road.next == Next::kDestroy || road.next == Next::kDestroyKill) {
        auto& hub = static_cast<CTessary*>(manager.get())->Hub();
        if (road.next == Next::kDestroyKill && HoldQueue(hub, true) < 0) {
            _exit(31);
        }
        if (manager->DestroyTask(task, 1) != S_OK) {
            _exit(32);
        }
        if (road.next == Next::kDestroyKill) {
            _exit(platform::testing::PumpUntil(
                      [&] { return !hub.HasCommandOfKind(kTaskDbQueueId); }, 30s)
                      ? 0
                      : 33);
        }
        _exit(QueuesQuiet(manager.get()) ? 0 : 34);
    }
    if (road.next == Next::kNameInSession) {
        // The new name's step waits behind the held engine queue; the user's file appears
        // meanwhile, before the start.
        auto& hub = static_cast<CTessary*>(manager.get())->Hub();
        const int release = HoldQueue(hub, true);
        if (release < 0 || task->SetFileName(L"g.bin", 0, FALSE) != S_OK) {
            _exit(35);
        }
        const std::string hostFolder = told.substr(0, told.size() - std::strlen(".told"));
        std::ofstream(hostFolder + "/" + road.usersFile, std::ios::binary) << kUsersBytes;
        if (FAILED(task->Start()) || ::write(release, "g", 1) != 1) {
            _exit(36);
        }
    }
    TellHowTheTaskEnds(manager.get(), task, told);
}

// A last start after a destroy that was killed: it finishes that destroy.
[[noreturn]] void LastRun(const std::wstring& data) {
    com_ptr<ITessary> manager = NewChildManager(data.c_str());
    com_ptr<TaskLoadSink> sink(new TaskLoadSink);
    if (!manager || manager->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1) != S_OK ||
        !platform::testing::PumpUntil([&] { return sink->complete; }, 30s) ||
        !sink->tasks.empty() || !QueuesQuiet(manager.get())) {
        _exit(40);
    }
    manager->Uninitialize(0);
    _exit(0);
}

// Truncates a host file.
void Empty(const std::string& path) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).flush();
}

TEST(EngineSetterKillTest, AKillAfterASetterLeavesTheRowAndTheEngineRecordInStep) {
    using enum Setter;
    using enum State;
    using enum Kill;
    using enum Disk;
    using enum Next;
    const Road roads[] = {
        {"new name, queue held", kNewName, kStopped, kQueueHeld, kAsLeft, kStart, "f.bin", ""},
        {"new name, after both", kNewName, kStopped, kAfterBoth, kAsLeft, kStart, "g.bin", ""},
        {"new URL, queue held", kNewUrl, kStopped, kQueueHeld, kAsLeft, kStart, "f.bin", ""},
        {"new URL, after both", kNewUrl, kStopped, kAfterBoth, kAsLeft, kStart, "f.bin", "?m2"},
        // The row is stored, the engine has not acted.
        {"new name, engine held", kNewName, kStopped, kEngineHeld, kAsLeft, kStart, "g.bin", ""},
        {"new name, running, engine held", kNewName, kRunning, kEngineHeld, kAsLeft, kStart,
         "g.bin", ""},
        {"new name, running, queue held", kNewName, kRunning, kQueueHeld, kAsLeft, kStart, "f.bin",
         ""},
        {"new URL, engine held", kNewUrl, kStopped, kEngineHeld, kAsLeft, kStart, "f.bin", "?m2"},
        {"new URL, running, engine held", kNewUrl, kRunning, kEngineHeld, kAsLeft, kStart, "f.bin",
         "?m2"},
        {"URL then name, engine held", kUrlThenName, kStopped, kEngineHeld, kAsLeft, kStart,
         "g.bin", "?m2"},
        {"URL then name, after both", kUrlThenName, kStopped, kAfterBoth, kAsLeft, kStart, "g.bin",
         "?m2"},
        {"name twice, engine held", kNameTwice, kStopped, kEngineHeld, kAsLeft, kStart, "h.bin",
         ""},
        {"name twice, after both", kNameTwice, kStopped, kAfterBoth, kAsLeft, kStart, "h.bin", ""},
        {"URL twice, running, engine held", kUrlTwice, kRunning, kEngineHeld, kAsLeft, kStart,
         "f.bin", "?m3"},
        {"URL twice, after both", kUrlTwice, kStopped, kAfterBoth, kAsLeft, kStart, "f.bin", "?m3"},
        // Between the move's renames, and after the move with the row's list still there.
        {"new name, partial moved", kNewName, kStopped, kEngineHeld, kPartialMoved, kStart, "g.bin",
         ""},
        {"new name, moved, list kept", kNewName, kStopped, kEngineHeld, kMovedNotCleared, kStart,
         "g.bin", ""},
        // What else the next start may do with the record a change left behind.
        {"new name, engine held, new folder", kNewName, kStopped, kEngineHeld, kAsLeft, kSavePath,
         "g.bin", ""},
        {"new URL, engine held, new folder", kNewUrl, kStopped, kEngineHeld, kAsLeft, kSavePath,
         "f.bin", "?m2"},
        {"new name, engine held, destroy", kNewName, kStopped, kEngineHeld, kAsLeft, kDestroy, "",
         ""},
        {"URL then name, engine held, destroy", kUrlThenName, kStopped, kEngineHeld, kAsLeft,
         kDestroy, "", ""},
        {"new name, partial moved, destroy", kNewName, kStopped, kEngineHeld, kPartialMoved,
         kDestroy, "", ""},
        {"new name, engine held, destroy killed", kNewName, kStopped, kEngineHeld, kAsLeft,
         kDestroyKill, "", ""},
        {"partial moved, destroy killed", kNewName, kStopped, kEngineHeld, kPartialMoved,
         kDestroyKill, "", ""},
        // A later step queued behind a move cut short between its renames: each file comes
        // from the newest earlier name holding it.
        {"name twice, partial moved", kNameTwice, kStopped, kEngineHeld, kPartialMoved, kStart,
         "h.bin", ""},
        {"name twice, record moved", kNameTwice, kStopped, kEngineHeld, kRecordMoved, kStart,
         "h.bin", ""},
        {"URL then name twice, partial moved", kUrlThenNameTwice, kStopped, kEngineHeld,
         kPartialMoved, kStart, "h.bin", "?m2"},
        {"name twice, partial moved, destroy", kNameTwice, kStopped, kEngineHeld, kPartialMoved,
         kDestroy, "", ""},
        {"name twice, record moved, destroy", kNameTwice, kStopped, kEngineHeld, kRecordMoved,
         kDestroy, "", ""},
        // A user's file where the task is to download to: the task takes a free name, carries
        // its record there and continues its own download, held to the size it knows.
        {"new name, engine held, final name taken", kNewName, kStopped, kEngineHeld, kAsLeft,
         kStart, "g (1).bin", "", "g.bin"},
        {"new name, engine held, partial name taken", kNewName, kStopped, kEngineHeld, kAsLeft,
         kStart, "g (1).bin", "", "g.bin.part"},
        {"new name, engine held, record name taken", kNewName, kStopped, kEngineHeld, kAsLeft,
         kStart, "g (1).bin", "", "g.bin.part.info"},
        {"new name, engine held, final name taken, whole", kNewName, kStopped, kEngineHeld, kAsLeft,
         kStart, "g (1).bin", "", "g.bin", true},
        {"new name, engine held, partial name taken, whole", kNewName, kStopped, kEngineHeld,
         kAsLeft, kStart, "g (1).bin", "", "g.bin.part", true},
        {"new name, engine held, record name taken, whole", kNewName, kStopped, kEngineHeld,
         kAsLeft, kStart, "g (1).bin", "", "g.bin.part.info", true},
        {"new name, partial moved, final name taken", kNewName, kStopped, kEngineHeld,
         kPartialMoved, kStart, "g (1).bin", "", "g.bin"},
        {"new name, partial moved, record name taken", kNewName, kStopped, kEngineHeld,
         kPartialMoved, kStart, "g (1).bin", "", "g.bin.part.info"},
        {"new name, partial moved, final name taken, whole", kNewName, kStopped, kEngineHeld,
         kPartialMoved, kStart, "g (1).bin", "", "g.bin", true},
        {"stopped, final name taken", kNone, kStopped, kAfterBoth, kAsLeft, kStart, "f (1).bin", "",
         "f.bin"},
        {"stopped, final name taken, whole", kNone, kStopped, kAfterBoth, kAsLeft, kStart,
         "f (1).bin", "", "f.bin", true},
        {"name in session, final name taken", kNone, kStopped, kAfterBoth, kAsLeft, kNameInSession,
         "g (1).bin", "", "g.bin"},
        {"name in session, partial name taken", kNone, kStopped, kAfterBoth, kAsLeft,
         kNameInSession, "g (1).bin", "", "g.bin.part"},
        {"name in session, record name taken", kNone, kStopped, kAfterBoth, kAsLeft, kNameInSession,
         "g (1).bin", "", "g.bin.part.info"},
        {"name in session, final name taken, whole", kNone, kStopped, kAfterBoth, kAsLeft,
         kNameInSession, "g (1).bin", "", "g.bin", true},
    };
    const std::string body = Body(kSize);
    int round = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        ++round;
        // The data folder is each round's own: the next start loads only this round's task.
        const std::wstring data = L"C:\\data\\r" + std::to_wstring(round);
        std::filesystem::create_directories(StandInEnvironment::machine->DriveC() + "/data/r" +
                                            std::to_string(round));
        const std::wstring folder = L"C:\\dl\\r" + std::to_wstring(round);
        const std::string hostFolder =
            StandInEnvironment::machine->DriveC() + "/dl/r" + std::to_string(round);
        std::filesystem::create_directories(hostFolder);
        const std::string told = hostFolder + ".told";
        // The children are made before the server's threads exist.
        int address[2];
        int next[2];
        int last[2];
        ASSERT_EQ(::pipe(address), 0);
        ASSERT_EQ(::pipe(next), 0);
        ASSERT_EQ(::pipe(last), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(next[0]);
            ::close(next[1]);
            ::close(last[0]);
            ::close(last[1]);
            FirstRun(road, ReadAll(address[0], address[1]), data, folder, hostFolder);
        }
        const pid_t nextRun = fork();
        ASSERT_GE(nextRun, 0);
        if (nextRun == 0) {
            ::close(address[0]);
            ::close(address[1]);
            ::close(last[0]);
            ::close(last[1]);
            ReadAll(next[0], next[1]);
            NextRun(road, data, told);
        }
        const pid_t lastRun = fork();
        ASSERT_GE(lastRun, 0);
        if (lastRun == 0) {
            ::close(address[0]);
            ::close(address[1]);
            ::close(next[0]);
            ::close(next[1]);
            if (ReadAll(last[0], last[1]) != "go") {
                _exit(0);
            }
            LastRun(data);
        }
        ::close(address[0]);
        ::close(next[0]);
        ::close(last[0]);
        std::mutex lock;
        std::string lastRequest;
        zu_test::HttpTestServer server([&](const std::string& request, int, int n) {
            {
                const std::lock_guard<std::mutex> guard(lock);
                lastRequest = request.substr(0, request.find('\r'));
            }
            zu_test::HttpTestServer::Reply reply;
            if (n == 0) {
                // The size and validator, then a part of the body; the rest never comes.
                reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) +
                              "\r\nETag: \"v1\"\r\nAccept-Ranges: bytes\r\n\r\n" +
                              body.substr(0, kFirstCut);
                reply.hang = true;
                return reply;
            }
            // Later: the range is ignored, no length, and the body ends short (or is whole).
            reply.bytes = "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n" +
                          body.substr(0, road.whole ? kSize : kShortBody);
            reply.close = true;
            return reply;
        });
        const std::string url = server.Url("/f.bin");
        (void)!::write(address[1], url.data(), url.size());
        ::close(address[1]);
        const int first = WaitForChild(child);
        EXPECT_EQ(first, 0) << "the first run's end";
        // The part of the engine's step a kill at that moment leaves done.
        if (road.disk != Disk::kAsLeft) {
            const std::string f = hostFolder + "/f.bin";
            const std::string g = hostFolder + "/g.bin";
            if (road.disk == Disk::kRecordMoved) {
                std::filesystem::rename(f + ".part.info", g + ".part.info");
            } else {
                std::filesystem::rename(f + ".part", g + ".part");
            }
            if (road.disk == Disk::kMovedNotCleared) {
                std::filesystem::rename(f + ".part.info", g + ".part.info");
                Empty(g + ".part");
            }
        }
        if (road.usersFile != nullptr && road.next != Next::kNameInSession) {
            std::ofstream(hostFolder + "/" + road.usersFile, std::ios::binary) << kUsersBytes;
        }
        ::close(next[1]);
        const int second = WaitForChild(nextRun);
        EXPECT_EQ(second, 0) << "the next start's end";
        if (road.next == Next::kDestroyKill) {
            (void)!::write(last[1], "go", 2);
        }
        ::close(last[1]);
        EXPECT_EQ(WaitForChild(lastRun), 0) << "the last start's end";
        if (first != 0 || second != 0) {
            continue;
        }
        if (road.next == Next::kDestroy || road.next == Next::kDestroyKill) {
            // The task's own record went, wherever the change in flight had left it.
            for (const auto& entry : std::filesystem::directory_iterator(hostFolder)) {
                ADD_FAILURE() << "left: " << entry.path().filename().string();
            }
            continue;
        }
        // Held to the size it knew, the short body is a broken transfer under the task's name;
        // the whole one is the file, under that name.
        EXPECT_EQ(ReadHostFile(told),
                  std::to_string(road.whole ? TS_Succeeded : TS_Failed) + "\n" + road.finalName);
        const std::string own = std::string(road.finalName) + (road.whole ? "" : ".part");
        for (const auto& entry : std::filesystem::directory_iterator(hostFolder)) {
            const std::string file = entry.path().filename().string();
            if (road.usersFile != nullptr && file == road.usersFile) {
                // The user's file is never moved, emptied or deleted.
                EXPECT_EQ(ReadHostFile(entry.path().string()), kUsersBytes);
                continue;
            }
            EXPECT_EQ(road.whole ? file : file.substr(0, std::min(file.size(), own.size())), own)
                << file;
        }
        if (road.whole) {
            EXPECT_EQ(ReadHostFile(hostFolder + "/" + road.finalName), body);
        }
        if (road.usersFile != nullptr) {
            EXPECT_TRUE(std::filesystem::exists(hostFolder + "/" + road.usersFile));
        }
        // The last request asked for the task's URL.
        const std::string asked = "GET /f.bin" + std::string(road.finalUrl) + " ";
        const std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(lastRequest.rfind(asked, 0), 0u) << lastRequest;
    }
}

}  // namespace
}  // namespace download
