// A process killed after a setter that both stores a row and has the engine act on the task's
// files (a new name for an unfinished task, a new URL for a stopped one) leaves the next start
// the task's row and the engine's record beside its file in step: the task takes its own
// partial file and the size known for it, so a body that ends short of that size never ends
// finished, and nothing is left owned by no task. Killed while the task file's queue is held
// (the engine would act before the row is stored), and once both are done. The first run is a
// child ended at once at the point (nothing flushed); the next start is another child.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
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

enum class Setter { kNewName, kNewUrl };
enum class Kill {
    kQueueHeld,  // the task file's queue is held: the row is not stored yet
    kAfterBoth,  // the row is stored and the engine has acted
};

struct Road {
    const char* what;
    Setter setter;
    Kill kill;
    const char* finalName;  // the task's name at the next start
};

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

// The first run: a part of the file is in, the task is stopped, the setter is called and the
// process ends at the road's point.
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
        return !error && size >= kFirstCut;
    };
    if (!platform::testing::PumpUntil(partial, 30s) || task->Stop() != S_OK ||
        !platform::testing::PumpUntil([&] { return TaskStatus(task.get()) == TS_Stopped; }, 30s) ||
        !QueuesQuiet(manager.get())) {
        _exit(12);
    }
    if (road.kill == Kill::kQueueHeld) {
        int never[2];
        if (::pipe(never) != 0 || hub.Submit(std::make_unique<HeldBatch>(never[0])) != S_OK) {
            _exit(13);
        }
    }
    const std::wstring next = wide + L"?m2";
    const HRESULT hr = road.setter == Setter::kNewName ? task->SetFileName(L"g.bin", 0, FALSE)
                                                       : task->ChangeUrl(next.c_str(), L"");
    if (hr != S_OK) {
        _exit(14);
    }
    if (road.kill == Kill::kQueueHeld) {
        // An engine command that does not wait for the rows before it runs meanwhile.
        platform::testing::PumpUntil([&] { return !hub.HasCommandOfKind(kEngineQueueId); }, 2s);
        _exit(0);
    }
    _exit(QueuesQuiet(manager.get()) ? 0 : 15);
}

// The next start: loads the task, starts it and writes its status and name to `told` once it
// has ended.
[[noreturn]] void NextRun(const std::wstring& data, const std::string& told) {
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
    TellHowTheTaskEnds(manager.get(), sink->tasks.begin()->second.get(), told);
}

TEST(EngineSetterKillTest, AKillAfterASetterLeavesTheRowAndTheEngineRecordInStep) {
    const Road roads[] = {
        {"new name, queue held", Setter::kNewName, Kill::kQueueHeld, "f.bin"},
        {"new name, after both", Setter::kNewName, Kill::kAfterBoth, "g.bin"},
        {"new URL, queue held", Setter::kNewUrl, Kill::kQueueHeld, "f.bin"},
        {"new URL, after both", Setter::kNewUrl, Kill::kAfterBoth, "f.bin"},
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
        // Both children are made before the server's threads exist.
        int address[2];
        int next[2];
        ASSERT_EQ(::pipe(address), 0);
        ASSERT_EQ(::pipe(next), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(next[0]);
            ::close(next[1]);
            FirstRun(road, ReadAll(address[0], address[1]), data, folder, hostFolder);
        }
        const pid_t nextRun = fork();
        ASSERT_GE(nextRun, 0);
        if (nextRun == 0) {
            ::close(address[0]);
            ::close(address[1]);
            ReadAll(next[0], next[1]);
            NextRun(data, told);
        }
        ::close(address[0]);
        ::close(next[0]);
        zu_test::HttpTestServer server([&](const std::string&, int, int n) {
            zu_test::HttpTestServer::Reply reply;
            if (n == 0) {
                // The size and validator, then a part of the body; the rest never comes.
                reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) +
                              "\r\nETag: \"v1\"\r\nAccept-Ranges: bytes\r\n\r\n" +
                              body.substr(0, kFirstCut);
                reply.hang = true;
                return reply;
            }
            // Later: the range is ignored, no length, and the body ends short.
            reply.bytes = "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n" +
                          body.substr(0, kShortBody);
            reply.close = true;
            return reply;
        });
        const std::string url = server.Url("/f.bin");
        (void)!::write(address[1], url.data(), url.size());
        ::close(address[1]);
        const int first = WaitForChild(child);
        EXPECT_EQ(first, 0) << "the first run's end";
        ::close(next[1]);
        EXPECT_EQ(WaitForChild(nextRun), 0) << "the next start's end";
        if (first != 0) {
            continue;
        }
        // Held to the size it knew, the short body is a broken transfer under the task's name.
        EXPECT_EQ(ReadHostFile(told), std::to_string(TS_Failed) + "\n" + road.finalName);
        const std::string own = std::string(road.finalName) + ".part";
        for (const auto& entry : std::filesystem::directory_iterator(hostFolder)) {
            const std::string file = entry.path().filename().string();
            EXPECT_EQ(file.rfind(own, 0), 0u) << file;
        }
    }
}

}  // namespace
}  // namespace download
