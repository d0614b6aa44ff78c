// Every road that stops a task in the engine and starts it again (or starts it anew) keeps one
// file under the task's own name: its partial file is its own, continued or started over, and
// nothing of it is left behind. Another task of the same name, or a user's file at the name,
// keeps its own file and gives the task a free name. Each road is a list of named steps on
// tasks known by labels; the task labelled "t" then has to finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "download/core/engine/engine_task_handle_table.h"
#include "download/core/tests/support/engine_download_fixture.h"
#include "utility/tests/support/http_test_server.h"

namespace download {
namespace {

using platform::com_ptr;
using testing::Body;
using testing::ReadHostFile;
using testing::StandInEnvironment;
using testing::SucceededHandler;
using testing::TaskLoadSink;
using namespace std::chrono_literals;

constexpr std::size_t kBodySize = 120000;
// A step that takes whatever the call answers.
constexpr std::optional<HRESULT> kAnyAnswer = std::nullopt;

// The roads' fixture: the server, the road's folder and path, its tasks by label, and the
// steps a road is made of.
class EngineDownloadTest : public testing::EngineDownloadTest {
  public:
    struct Step {
        std::string what;
        std::function<void(EngineDownloadTest&)> run;
    };

  protected:
    // The task of `label`, made by an earlier step of the road.
    IP2spTask* Task(const std::string& label) {
        IP2spTask* task = tasks_[label].get();
        EXPECT_TRUE(task) << label;
        return task;
    }
    std::string HostPath(const std::string& name) const { return hostFolder_ + "/" + name; }
    static std::string Answer(std::optional<HRESULT> answer) {
        return answer ? "" : " (any answer)";
    }
    static void Expect(std::optional<HRESULT> answer, HRESULT hr) {
        if (answer) {
            EXPECT_EQ(hr, *answer);
        }
    }

    // A task of `name` in the road's folder (or `folder`), from the road's own path ("{road}"
    // in `path` stands for it).
    static Step Create(std::string label, std::wstring name, std::string path = "{road}",
                       std::wstring folder = L"") {
        return {"create " + label + " from " + path, [=](EngineDownloadTest& t) {
                    std::string url = path;
                    if (const std::size_t at = url.find("{road}"); at != std::string::npos) {
                        url.replace(at, 6, t.path_);
                    }
                    const std::string narrow = t.server_->Url(url);
                    const std::wstring wide(narrow.begin(), narrow.end());
                    const std::wstring in = folder.empty() ? t.folder_ : folder;
                    com_ptr<IP2spTask> task;
                    EXPECT_EQ(t.manager_->CreateP2spTask(wide.c_str(), L"", in.c_str(),
                                                         name.c_str(), L"", nullptr, FALSE, 0,
                                                         FALSE, nullptr, nullptr, 0, 0, task.put()),
                              S_OK);
                    EXPECT_EQ(task->Commit(), S_OK);
                    t.tasks_[label] = task;
                }};
    }
    static Step Start(std::string label, std::optional<HRESULT> answer = S_OK) {
        return {"start " + label + Answer(answer),
                [=](EngineDownloadTest& t) { Expect(answer, t.Task(label)->Start()); }};
    }
    static Step Restart(std::string label) {
        return {"restart " + label,
                [=](EngineDownloadTest& t) { EXPECT_EQ(t.Task(label)->Restart(), S_OK); }};
    }
    static Step Stop(std::string label) {
        return {"stop " + label,
                [=](EngineDownloadTest& t) { EXPECT_EQ(t.Task(label)->Stop(), S_OK); }};
    }
    // The engine has written at least `atLeast` bytes into the partial file `name` (the poll
    // may not have told it).
    static Step Written(std::string name, std::uintmax_t atLeast = 1) {
        return {"written " + name, [=](EngineDownloadTest& t) {
                    EXPECT_TRUE(platform::testing::PumpUntil(
                        [&] {
                            std::error_code error;
                            const auto size = std::filesystem::file_size(t.HostPath(name), error);
                            return !error && size >= atLeast;
                        },
                        30s));
                }};
    }
    // The same, seen without pumping: no poll of a task is answered meanwhile. (The engine
    // writes on a thread of its own, which the test cannot wait on but by looking.)
    static Step WrittenUnpumped(std::string name) {
        return {"written unpumped " + name, [=](EngineDownloadTest& t) {
                    const auto until = std::chrono::steady_clock::now() + 30s;
                    bool written = false;
                    while (!written && std::chrono::steady_clock::now() < until) {
                        std::error_code error;
                        const auto size = std::filesystem::file_size(t.HostPath(name), error);
                        written = !error && size > 0;
                        if (!written) {
                            std::this_thread::sleep_for(10ms);
                        }
                    }
                    EXPECT_TRUE(written);
                }};
    }
    // The manager's worker has let go of the engine task of `label` (a stop's poll ran
    // there), seen without pumping: the poll's answer is not in yet.
    static Step LetGoUnpumped(std::string label) {
        return {"let go unpumped " + label, [=](EngineDownloadTest& t) {
                    const auto handle = static_cast<std::uint32_t>(
                        static_cast<CP2spTask*>(t.Task(label))->EngineTaskId());
                    const auto until = std::chrono::steady_clock::now() + 30s;
                    bool gone = false;
                    while (!gone && std::chrono::steady_clock::now() < until) {
                        gone = !EngineTaskHandleTable::Instance().Contains(handle);
                        if (!gone) {
                            std::this_thread::sleep_for(10ms);
                        }
                    }
                    EXPECT_TRUE(gone);
                }};
    }
    // The engine has made the partial file `name`, written or not.
    static Step Made(std::string name) {
        return {"made " + name, [=](EngineDownloadTest& t) {
                    EXPECT_TRUE(platform::testing::PumpUntil(
                        [&] { return std::filesystem::exists(t.HostPath(name)); }, 30s));
                }};
    }
    // The partial file `name` holds the half the first answer of a path sends.
    static Step HoldsHalf(std::string name) {
        return {name + " holds half", [=](EngineDownloadTest& t) {
                    std::error_code error;
                    EXPECT_EQ(std::filesystem::file_size(t.HostPath(name), error), kBodySize / 2);
                }};
    }
    // Waits until the task's status is one of `statuses`.
    static Step WaitFor(std::string label, std::initializer_list<ULONG> statuses) {
        const std::vector<ULONG> wanted(statuses);
        return {"wait for " + label, [=](EngineDownloadTest& t) {
                    IP2spTask* task = t.Task(label);
                    EXPECT_TRUE(platform::testing::PumpUntil(
                        [&] {
                            const ULONG status = StatusOf(task);
                            return std::find(wanted.begin(), wanted.end(), status) != wanted.end();
                        },
                        30s));
                }};
    }
    static Step StatusIs(std::string label, ULONG status) {
        return {"status of " + label,
                [=](EngineDownloadTest& t) { EXPECT_EQ(StatusOf(t.Task(label)), status); }};
    }
    static Step NameIs(std::string label, std::wstring name) {
        return {"name of " + label,
                [=](EngineDownloadTest& t) { EXPECT_EQ(NameOf(t.Task(label)), name); }};
    }
    static Step Limit(ULONG limit, std::optional<HRESULT> answer = S_OK) {
        return {
            "running limit " + std::to_string(limit) + Answer(answer),
            [=](EngineDownloadTest& t) { Expect(answer, t.manager_->SetStartedTaskLimit(limit)); }};
    }
    static Step Background(std::string label, BOOL on, std::optional<HRESULT> answer = S_OK) {
        return {std::string(on ? "background " : "foreground ") + label + Answer(answer),
                [=](EngineDownloadTest& t) { Expect(answer, t.Task(label)->SetBackground(on)); }};
    }
    static Step Rename(std::string label, std::wstring name, HRESULT answer) {
        return {"rename " + label, [=](EngineDownloadTest& t) {
                    EXPECT_EQ(t.Task(label)->SetFileName(name.c_str(), 0, FALSE), answer);
                }};
    }
    static Step ChangeUrl(std::string label, std::string path) {
        return {"new URL of " + label + ": " + path, [=](EngineDownloadTest& t) {
                    const std::string url = t.server_->Url(path);
                    EXPECT_EQ(
                        t.Task(label)->ChangeUrl(std::wstring(url.begin(), url.end()).c_str(), L""),
                        S_OK);
                }};
    }
    static Step DestroyWithFile(std::string label) {
        return {"destroy " + label + " with its file", [=](EngineDownloadTest& t) {
                    com_ptr<ITask> plain;
                    EXPECT_EQ(t.Task(label)->QueryInterface(IID_ITask, plain.put_void()), S_OK);
                    EXPECT_EQ(t.manager_->DestroyTask(plain.get(), 1), S_OK);
                }};
    }
    // One tick of the manager: it polls the running tasks.
    static Step Tick() {
        return {"tick", [](EngineDownloadTest& t) { t.Object().Tick(); }};
    }
    // Nothing more comes of what was done so far.
    static Step NothingMore() {
        return {"nothing more", [](EngineDownloadTest& t) { EXPECT_TRUE(t.Settle()); }};
    }
    // The road's folder as a user or a process that died left it.
    static Step WriteFile(std::string name, std::string text) {
        return {"write " + name,
                [=](EngineDownloadTest& t) { std::ofstream(t.HostPath(name)) << text; }};
    }
    static Step MoveFile(std::string from, std::string to) {
        return {"move " + from + " to " + to, [=](EngineDownloadTest& t) {
                    std::filesystem::rename(t.HostPath(from), t.HostPath(to));
                }};
    }
    // A whole record of the task's URL, as the download engine writes one, ending in `tail`
    // (its name and file lines); the text is kept to be compared at the end.
    static Step WriteRecordOf(std::string label, std::string name, std::string tail) {
        return {"write a record of " + label + "'s URL at " + name, [=](EngineDownloadTest& t) {
                    const std::wstring url = TextBy(t.Task(label), &IP2spTask::GetUrl);
                    const std::string text =
                        "url=" + std::string(url.begin(), url.end()) +
                        "\nreferer=\netag=\nlast-modified=\nsize=" + std::to_string(kBodySize) +
                        "\n" + tail;

                    std::ofstream(t.HostPath(name), std::ios::binary) << text;
                    t.written_[name] = text;
                }};
    }
    static Step RemoveFile(std::string name) {
        return {"remove " + name,
                [=](EngineDownloadTest& t) { std::filesystem::remove(t.HostPath(name)); }};
    }
    // The manager started again on a task database that holds what it holds when the process
    // died before it recorded the file the engine had made for the task; the loaded task takes
    // the label.
    static Step ReloadAsIfTheFileWasNotRecorded(std::string label) {
        return {"reload, the file of " + label + " not recorded", [=](EngineDownloadTest& t) {
                    LONGLONG id = 0;
                    t.Task(label)->GetId(&id);
                    t.tasks_.clear();
                    EXPECT_EQ(t.manager_->Uninitialize(0), S_OK);
                    t.manager_.reset();
                    {
                        testing::UseProgramFolderSqlite();
                        testing::BoundFile file(StandInEnvironment::machine->DriveC() +
                                                "/data/TaskDb.dat");
                        EXPECT_TRUE(file.Exec("UPDATE TaskBase SET FileCreated=0 WHERE TaskId=" +
                                              std::to_string(id)));
                    }
                    t.SetUp();
                    com_ptr<TaskLoadSink> sink(new TaskLoadSink);
                    EXPECT_EQ(t.manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1),
                              S_OK);
                    EXPECT_TRUE(platform::testing::PumpUntil([&] { return sink->complete; }, 30s));
                    t.tasks_[label] = sink->tasks[id];
                    ASSERT_TRUE(t.tasks_[label]);
                }};
    }
    // Runs `inside` from inside the first Succeeded of a task after `trigger`, and waits for it.
    static Step WhenSucceeded(Step inside, Step trigger) {
        return {trigger.what + ", then in Succeeded: " + inside.what, [=](EngineDownloadTest& t) {
                    bool called = false;
                    com_ptr<SucceededHandler> handler(new SucceededHandler([&](IP2spTask*) {
                        inside.run(t);
                        called = true;
                    }));
                    EXPECT_EQ(t.manager_->AttachEvent(static_cast<ITaskEvent*>(handler.get())),
                              S_OK);
                    trigger.run(t);
                    EXPECT_TRUE(platform::testing::PumpUntil([&] { return called; }, 30s));
                    t.manager_->DetachEvent(static_cast<ITaskEvent*>(handler.get()));
                }};
    }

    // The roads' server: the first whole request of a path sends half of `body` and stalls;
    // later ones send everything, a range the rest. "/busy" always stalls.
    zu_test::HttpTestServer::Reply Serve(const std::string& request, const std::string& body) {
        const std::size_t half = body.size() / 2;
        const std::string path = request.substr(4, request.find(' ', 4) - 4);
        const std::size_t at = request.find("Range: bytes=");
        zu_test::HttpTestServer::Reply reply;
        if (at != std::string::npos) {
            const std::size_t from = std::stoul(request.substr(at + 13));
            reply.bytes = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                          std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                          std::to_string(body.size()) +
                          "\r\nContent-Length: " + std::to_string(body.size() - from) +
                          "\r\nETag: \"v1\"\r\n\r\n" + body.substr(from);
            return reply;
        }
        int first = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            first = firsts_[path]++;
        }
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nAccept-Ranges: bytes\r\nETag: \"v1\"\r\n\r\n";
        if (first == 0 || path == "/busy") {
            reply.bytes += body.substr(0, half);
            reply.hang = true;
        } else {
            reply.bytes += body;
        }
        return reply;
    }

    zu_test::HttpTestServer* server_ = nullptr;
    std::mutex lock_;
    std::map<std::string, int> firsts_;  // requests without a range, per path
    std::wstring folder_;
    std::string hostFolder_;
    std::string path_;
    std::map<std::string, com_ptr<IP2spTask>> tasks_;
    // What WriteRecordOf wrote, by name.
    std::map<std::string, std::string> written_;
};

using Step = EngineDownloadTest::Step;

struct Road {
    const char* what;
    std::vector<Step> steps;
    std::wstring name;  // the name of task "t" at the end
    // What the folder holds then ("" the body, "?" anything).
    std::map<std::string, std::string> files;
};

TEST_F(EngineDownloadTest, AStopAndAStartInTheEngineKeepOneFileUnderTheTasksName) {
    const std::string body = Body(kBodySize);
    zu_test::HttpTestServer server(
        [&](const std::string& request, int, int) { return Serve(request, body); });
    server_ = &server;
    const std::string users = "the user's";
    // The task stopped with the half of its file the first answer sent.
    const std::vector<Step> stoppedHalfWay = {Create("t", L"x.bin"), Start("t"),
                                              Written("x.bin.part", kBodySize / 2), Stop("t"),
                                              WaitFor("t", {TS_Stopped})};
    const auto after = [](std::vector<Step> first, std::vector<Step> then) {
        first.insert(first.end(), then.begin(), then.end());
        return first;
    };
    const Road roads[] = {
        {"restart while downloading",
         {Create("t", L"x.bin"), Start("t"), Written("x.bin.part"), Restart("t")},
         L"x.bin",
         {{"x.bin", ""}}},
        {"stop then start at once",
         {Create("t", L"x.bin"), Start("t"), Written("x.bin.part"), Stop("t"),
          Start("t", kAnyAnswer)},
         L"x.bin",
         {{"x.bin", ""}}},
        {"stop and start right after the start",
         {Create("t", L"x.bin"), Start("t"), Made("x.bin.part"), Stop("t"), Start("t", kAnyAnswer)},
         L"x.bin",
         {{"x.bin", ""}}},
        {"restart right after a stop",
         {Create("t", L"x.bin"), Start("t"), Written("x.bin.part"), Stop("t"), Restart("t")},
         L"x.bin",
         {{"x.bin", ""}}},
        {"a lowered running limit stops it and a raised one starts it",
         {Create("t", L"x.bin"), Start("t"), Written("x.bin.part"), Limit(0),
          StatusIs("t", TS_StartWaiting), Limit(5)},
         L"x.bin",
         {{"x.bin", ""}}},
        {"a background task moved to the foreground waits for a place",
         {Limit(1), Create("busy", L"busy.bin", "/busy", L"C:\\data\\busy"), Start("busy"),
          Create("t", L"x.bin"), Background("t", TRUE), Start("t"), Written("x.bin.part"),
          Background("t", FALSE), StatusIs("t", TS_StartWaiting), Stop("busy"),
          WaitFor("busy", {TS_Stopped}), Limit(5)},
         L"x.bin",
         {{"x.bin", ""}}},
        {"another task of the same URL and name",
         after(stoppedHalfWay,
               {Create("second", L"x.bin"), Start("second"), WaitFor("second", {TS_Succeeded}),
                NameIs("second", L"x (1).bin"), HoldsHalf("x.bin.part"), Start("t")}),
         L"x.bin",
         {{"x.bin", ""}, {"x (1).bin", ""}}},
        {"a user's file and partial file at the name",
         {WriteFile("x.bin", users), WriteFile("x.bin.part", users), Create("t", L"x.bin"),
          Start("t"), Written("x (1).bin.part"), Restart("t")},
         L"x (1).bin",
         {{"x.bin", users}, {"x.bin.part", users}, {"x (1).bin", ""}}},
        {"a crash before the file was recorded, and a start after the load",
         after(stoppedHalfWay, {ReloadAsIfTheFileWasNotRecorded("t"), Start("t")}),
         L"x.bin",
         {{"x.bin", ""}}},
        // The name is the first task's: the other one keeps its own, and its deletion leaves
        // the first one's partial file alone.
        {"another task renamed onto its name and deleted with its file",
         after(stoppedHalfWay,
               {Create("other", L"y.bin", "{road}-other"), Start("other"), Written("y.bin.part"),
                Stop("other"), WaitFor("other", {TS_Stopped}),
                Rename("other", L"x.bin", kTargetExists), NameIs("other", L"y.bin"),
                DestroyWithFile("other"), NothingMore(), HoldsHalf("x.bin.part"), Start("t")}),
         L"x.bin",
         {{"x.bin", ""}}},
        {"renamed onto a user's file",
         after({WriteFile("u.bin", users)},
               after(stoppedHalfWay, {Rename("t", L"u.bin", kTargetExists), Start("t")})),
         L"x.bin",
         {{"x.bin", ""}, {"u.bin", users}}},
        {"renamed onto a running task's name",
         {Create("busy", L"b.bin", "/busy"), Start("busy"), Written("b.bin.part"),
          WaitFor("busy", {TS_Started}), Create("t", L"x.bin"), Start("t"), Written("x.bin.part"),
          Rename("t", L"b.bin", kTargetExists), Restart("t"), WaitFor("t", {TS_Succeeded}),
          DestroyWithFile("busy")},
         L"x.bin",
         {{"x.bin", ""}}},
        {"renamed while stopped with its partial file",
         after(stoppedHalfWay, {Rename("t", L"z.bin", S_OK), Start("t")}),
         L"z.bin",
         {{"z.bin", ""}}},
        {"renamed while downloading, then restarted",
         {Create("t", L"x.bin"), Start("t"), Written("x.bin.part"), Rename("t", L"z.bin", S_OK),
          Restart("t")},
         L"z.bin",
         {{"z.bin", ""}}},
        // The download under the new name may have finished before the stop.
        {"renamed while downloading, then stopped and started",
         {Create("t", L"x.bin"), Start("t"), Written("x.bin.part"), Rename("t", L"z.bin", S_OK),
          Stop("t"), WaitFor("t", {TS_Stopped, TS_Succeeded}), Start("t", kAnyAnswer)},
         L"z.bin",
         {{"z.bin", ""}}},
        {"another task of its name started just before it",
         after(stoppedHalfWay, {Create("other", L"x.bin", "/busy"), Start("other"), Start("t"),
                                WaitFor("t", {TS_Succeeded}), NameIs("other", L"x (1).bin"),
                                DestroyWithFile("other")}),
         L"x.bin",
         {{"x.bin", ""}}},
        // What a process that died as the engine finished leaves: the engine put the file
        // under another name (a user's file was made at the name meanwhile).
        {"a user's file at its name when it finished unheard of",
         after(stoppedHalfWay, {MoveFile("x.bin.part", "x (1).bin"), RemoveFile("x.bin.part.info"),
                                WriteFile("x.bin", users), Start("t")}),
         L"x (2).bin",
         {{"x.bin", users}, {"x (1).bin", "60000 bytes"}, {"x (2).bin", ""}}},
        // Anything at the record's name that is no record of the task's is another's: the
        // task takes a free name beside it.
        {"a note at the record's name, its partial file moved away, then a start",
         after(stoppedHalfWay, {MoveFile("x.bin.part", "kept.bin"),
                                WriteFile("x.bin.part.info", "a note"), Start("t")}),
         L"x (1).bin",
         {{"kept.bin", "60000 bytes"}, {"x.bin.part.info", "a note"}, {"x (1).bin", ""}}},
        {"a note at the record's name, then a restart",
         after(stoppedHalfWay, {WriteFile("x.bin.part.info", "a note"), Restart("t")}),
         L"x (1).bin",
         {{"x.bin.part.info", "a note"}, {"x (1).bin", ""}}},
        {"a new URL for a task never started, named as another task's partial file",
         after(stoppedHalfWay, {Create("other", L"x.bin", "{road}-other"),
                                ChangeUrl("other", "/elsewhere"), Start("t")}),
         L"x.bin",
         {{"x.bin", ""}}},
        // The tick's poll is answered after the stop and the start that follow.
        {"a running limit lowered and raised while a poll is on its way",
         {Create("t", L"x.bin"), Start("t"), Written("x.bin.part"), Tick(), Limit(0), Limit(5)},
         L"x.bin",
         {{"x.bin", ""}}},
        {"a running limit lowered as it finishes",
         {Create("t", L"x.bin"), Start("t"), Written("x.bin.part"),
          WhenSucceeded(Limit(0, kAnyAnswer), Restart("t")), StatusIs("t", TS_Succeeded),
          NothingMore(), StatusIs("t", TS_Succeeded), Limit(5)},
         L"x.bin",
         {{"x.bin", ""}}},
        {"a background task moved to the foreground with no place as it finishes",
         {Limit(0), Create("t", L"x.bin"), Background("t", TRUE), Start("t"), Written("x.bin.part"),
          WhenSucceeded(Background("t", FALSE, kAnyAnswer), Restart("t")),
          StatusIs("t", TS_Succeeded), NothingMore(), StatusIs("t", TS_Succeeded), Limit(5)},
         L"x.bin",
         {{"x.bin", ""}}},
        {"deleted with its file before a poll told of the file",
         {Create("old", L"x.bin"), Start("old"), WrittenUnpumped("x.bin.part"),
          DestroyWithFile("old"), Create("t", L"y.bin"), Start("t")},
         L"y.bin",
         {{"y.bin", ""}}},
        {"sent back to waiting and deleted with its file before a poll told of the file",
         {Create("old", L"x.bin"), Start("old"), WrittenUnpumped("x.bin.part"), Limit(0),
          StatusIs("old", TS_StartWaiting), DestroyWithFile("old"), Limit(5), Create("t", L"y.bin"),
          Start("t")},
         L"y.bin",
         {{"y.bin", ""}}},
        // The stop's poll let go of the engine task on the worker; its answer is on its way.
        {"sent back to waiting, let go, and deleted with its file before the poll's answer",
         {Create("old", L"x.bin"), Start("old"), WrittenUnpumped("x.bin.part"), Limit(0),
          StatusIs("old", TS_StartWaiting), LetGoUnpumped("old"), DestroyWithFile("old"), Limit(5),
          Create("t", L"y.bin"), Start("t")},
         L"y.bin",
         {{"y.bin", ""}}},
    };
    int round = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        // Each road downloads into a folder of its own, from a path of its own.
        ++round;
        folder_ = L"C:\\data\\roads\\r" + std::to_wstring(round);
        hostFolder_ =
            StandInEnvironment::machine->DriveC() + "/data/roads/r" + std::to_string(round);
        path_ = "/r" + std::to_string(round) + ".bin";
        tasks_.clear();
        std::filesystem::create_directories(hostFolder_);
        for (const Step& step : road.steps) {
            SCOPED_TRACE(step.what);
            step.run(*this);
            ASSERT_FALSE(HasFatalFailure());
        }
        com_ptr<IP2spTask> task = tasks_["t"];
        ASSERT_TRUE(task);
        EXPECT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
        EXPECT_EQ(NameOf(task.get()), road.name);
        // A late answer of an engine task let go of would show here.
        ASSERT_TRUE(platform::testing::PumpUntil([&] { return Object().RunningCount() == 0; }, 5s));
        EXPECT_TRUE(Settle());
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(hostFolder_)) {
            const std::string name = entry.path().filename().string();
            const std::string content = ReadHostFile(entry.path().string());
            const auto expected = road.files.find(name);
            files[name] = content == body                                           ? ""
                          : expected != road.files.end() && expected->second == "?" ? "?"
                          : content.size() <= 64                                    ? content
                                                 : std::to_string(content.size()) + " bytes";
        }
        EXPECT_EQ(files, road.files);
    }
}

// A record of the task's URL that names a file found nowhere (another download's record, or the
// user's copy of one) is not the task's: whatever a stopped task is then asked to do, the record
// stays at its name byte for byte, and the task downloads under a free name (or is destroyed).
// The table is every call that starts, stops or ends a stopped task in the engine, times the
// forms such a record takes (naming no whole file, naming the task's).
TEST_F(EngineDownloadTest, ARecordNamingAFileFoundNowhereIsNeverTheTasks) {
    const std::string body = Body(kBodySize);
    zu_test::HttpTestServer server(
        [&](const std::string& request, int, int) { return Serve(request, body); });
    server_ = &server;
    struct Call {
        const char* what;
        std::vector<Step> steps;
        bool destroys;
    };
    const Call calls[] = {
        {"start", {Start("t")}, false},
        {"restart", {Restart("t")}, false},
        {"rename, then start", {Rename("t", L"z.bin", S_OK), Start("t")}, false},
        {"start, stop and start", {Start("t"), Stop("t"), Start("t", kAnyAnswer)}, false},
        {"the running limit 0, start, the limit 5",
         {Limit(0), Start("t", kAnyAnswer), Limit(5)},
         false},
        {"destroy with its file", {DestroyWithFile("t"), NothingMore()}, true},
    };
    const std::pair<const char*, const char*> forms[] = {
        {"naming no whole file", "file=9-9-9-9-9\n"},
        {"naming the task's whole file", "name=x.bin\nfile=9-9-9-9-9\n"},
    };
    int round = 0;
    for (const auto& [form, tail] : forms) {
        for (const Call& call : calls) {
            SCOPED_TRACE(std::string(call.what) + ", a record " + form);
            ++round;
            folder_ = L"C:\\data\\foreign\\r" + std::to_wstring(round);
            hostFolder_ =
                StandInEnvironment::machine->DriveC() + "/data/foreign/r" + std::to_string(round);
            path_ = "/f" + std::to_string(round) + ".bin";
            tasks_.clear();
            written_.clear();
            std::filesystem::create_directories(hostFolder_);
            std::vector<Step> steps = {Create("t", L"x.bin"),
                                       Start("t"),
                                       Written("x.bin.part", kBodySize / 2),
                                       Stop("t"),
                                       WaitFor("t", {TS_Stopped}),
                                       NothingMore(),
                                       WriteRecordOf("t", "x.bin.part.info", tail)};
            steps.insert(steps.end(), call.steps.begin(), call.steps.end());
            for (const Step& step : steps) {
                SCOPED_TRACE(step.what);
                step.run(*this);
                ASSERT_FALSE(HasFatalFailure());
            }
            if (!call.destroys) {
                com_ptr<IP2spTask> task = tasks_["t"];
                EXPECT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
                const std::wstring name = NameOf(task.get());
                EXPECT_NE(name, L"x.bin");
                EXPECT_EQ(ReadHostFile(HostPath(std::string(name.begin(), name.end()))), body);
            }
            ASSERT_TRUE(
                platform::testing::PumpUntil([&] { return Object().RunningCount() == 0; }, 5s));
            EXPECT_TRUE(Settle());
            EXPECT_EQ(ReadHostFile(HostPath("x.bin.part.info")), written_["x.bin.part.info"]);
        }
    }
}

}  // namespace
}  // namespace download
