// A download task driven end to end through the stand-in engine: downloads, a stop and a
// resume, failures, names taken by other tasks or the user's files, a reload, and the methods
// a handler of Succeeded may call. The roads of a stop and a start are in
// engine_download_roads_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "download/core/tests/support/engine_download_fixture.h"
#include "platform/machine.h"
#include "utility/tests/support/http_test_server.h"

namespace download {
namespace {

using platform::com_ptr;
using testing::Body;
using testing::EngineDownloadTest;
using testing::ReadHostFile;
using testing::SucceededHandler;
using testing::TaskLoadSink;
using namespace std::chrono_literals;

TEST_F(EngineDownloadTest, DownloadsTheServedFile) {
    const std::string body = Body(200000);
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        return zu_test::HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body};
    });
    com_ptr<IP2spTask> task = Create(server.Url("/f.bin"), L"f.bin");
    ASSERT_EQ(task->Start(), S_OK);
    // Right after Start, before any pumping, the task already shows TS_StartPending; it reaches
    // TS_Succeeded only while WaitForStatus runs.
    EXPECT_EQ(StatusOf(task.get()), TS_StartPending);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
    // The server sends no Accept-Ranges and no ETag, so the whole 200000-byte body arrives in one
    // answer and must land under the task's own name.
    EXPECT_EQ(ReadHostFile(HostFile("f.bin")), body);
    LONGLONG completed = 0;
    EXPECT_EQ(task->GetCompletionTime(&completed), S_OK);
    EXPECT_NE(completed, 0);
    com_ptr<ITaskStatusDetail> detail;
    ASSERT_EQ(task->GetStatusDetail(detail.put()), S_OK);
    ULONGLONG valid = 0;
    // The detail reports the bytes the task holds as valid, which here must be the whole body,
    // 200000.
    detail->GetTotalReceiveValidSize(&valid);
    EXPECT_EQ(valid, body.size());
    // Waiting until the manager runs no engine task keeps a late answer from reaching it after the
    // test body ends.
    ASSERT_TRUE(platform::testing::PumpUntil([&] { return Object().RunningCount() == 0; }, 5s));
}

TEST_F(EngineDownloadTest, StopAndResumeAsksTheRestWithARange) {
    const std::string body = Body(100000);
    const std::size_t half = body.size() / 2;
    // The request at index 0 gets the first half and then stalls, so the task can only be stopped,
    // never finished; each later request is answered as a range. With 100000 bytes, half is 50000.
    zu_test::HttpTestServer server([&](const std::string& request, int, int index) {
        if (index == 0) {
            zu_test::HttpTestServer::Reply reply{
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nAccept-Ranges: bytes\r\nETag: \"v1\"\r\n\r\n" + body.substr(0, half)};
            reply.hang = true;
            return reply;
        }
        const std::size_t at = request.find("Range: bytes=");
        // The 13 characters of "Range: bytes=" are skipped, so stoul reads the start offset and
        // stops at the '-'. A request without a range would get `from` 0, the whole body labelled
        // as a 206.
        const std::size_t from = at == std::string::npos ? 0 : std::stoul(request.substr(at + 13));
        return zu_test::HttpTestServer::Reply{
            "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
            std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
            "\r\nContent-Length: " + std::to_string(body.size() - from) +
            "\r\nETag: \"v1\"\r\n\r\n" + body.substr(from)};
    });
    com_ptr<IP2spTask> task = Create(server.Url("/r.bin"), L"r.bin");
    ASSERT_EQ(task->Start(), S_OK);
    com_ptr<ITaskStatusDetail> detail;
    ASSERT_EQ(task->GetStatusDetail(detail.put()), S_OK);
    // Both conditions are needed: the valid size shows the half has come in, and the status shows
    // the task really runs, so the Stop below is the stop of a running task.
    ASSERT_TRUE(platform::testing::PumpUntil(
        [&] {
            ULONGLONG valid = 0;
            detail->GetTotalReceiveValidSize(&valid);
            return valid >= half && StatusOf(task.get()) == TS_Started;
        },
        30s));
    ASSERT_EQ(task->Stop(), S_OK);
    // Stop answers at once; the task stays in TS_StopPending until WaitForStatus pumps its stop
    // through.
    EXPECT_EQ(StatusOf(task.get()), TS_StopPending);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Stopped));
    // The half on disk and the ETag the first answer sent make the stopped task continuable.
    EXPECT_EQ(task->IsContinuable(), S_OK);

    ASSERT_EQ(task->Start(), S_OK);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
    EXPECT_EQ(ReadHostFile(HostFile("r.bin")), body);
    const auto requests = server.requests();
    // Exactly two requests, the stalled one and the resume; a third plain request would mean the
    // resume began again from byte 0.
    ASSERT_EQ(requests.size(), 2u);
    // With half 50000 the second request must ask "Range: bytes=50000-", the byte just after what
    // the task kept.
    EXPECT_NE(requests[1].find("Range: bytes=" + std::to_string(half) + "-"), std::string::npos)
        << requests[1];
}

TEST_F(EngineDownloadTest, NotFoundFailsWithTheEngineCodeAndASuccessfulRetryClearsIt) {
    const std::string body = Body(1000);
    // Only the first request fails with 404 and an empty body; any retry gets the 1000-byte body.
    zu_test::HttpTestServer server([&](const std::string&, int, int index) {
        if (index == 0) {
            return zu_test::HttpTestServer::Reply{
                "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
        }
        return zu_test::HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body};
    });
    com_ptr<IP2spTask> task = Create(server.Url("/missing"), L"missing.bin");
    ASSERT_EQ(task->Start(), S_OK);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Failed));
    ULONG code = 0;
    EXPECT_EQ(task->GetFailureErrorCode(&code), S_OK);
    // The failure code is the HTTP status itself, 404.
    EXPECT_EQ(code, 404u);
    ASSERT_EQ(task->Start(), S_OK);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
    EXPECT_EQ(task->GetFailureErrorCode(&code), S_OK);
    // A retry that succeeds sets the stored failure code back to 0.
    EXPECT_EQ(code, 0u);
}

// Two tasks of one name beside a user's file of that name: each ends whole under a free name,
// which the task shows, and the user's file stays.
TEST_F(EngineDownloadTest, SameNamesAndAUsersFileEndUnderFreeNames) {
    const std::string first = Body(150000);
    // This gives a second body of the same 150000-byte length as `first`, taken from a longer body
    // from its second byte.
    const std::string second = Body(150001).substr(1);
    zu_test::HttpTestServer server([&](const std::string& request, int, int) {
        // rfind with position 0 is a prefix test: requests for "/first" get `first`, and any other
        // path gets `second`.
        const std::string& body = request.rfind("GET /first", 0) == 0 ? first : second;
        return zu_test::HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body};
    });
    // HostFile("") is the download folder itself, and it must exist before the user's file can be
    // written into it.
    std::filesystem::create_directories(HostFile(""));
    std::ofstream(HostFile("setup.exe")) << "the user's";
    com_ptr<IP2spTask> a = Create(server.Url("/first"), L"setup.exe");
    com_ptr<IP2spTask> b = Create(server.Url("/second"), L"setup.exe");
    ASSERT_EQ(a->Start(), S_OK);
    ASSERT_EQ(b->Start(), S_OK);
    ASSERT_TRUE(WaitForStatus(a.get(), TS_Succeeded));
    ASSERT_TRUE(WaitForStatus(b.get(), TS_Succeeded));
    // Both tasks run at once, so either one may take either free name. The loop only requires that
    // each name be one of the two and that the file under it hold that task's own body.
    for (const auto& [task, body] : {std::pair{a.get(), &first}, std::pair{b.get(), &second}}) {
        const std::wstring wide = NameOf(task);
        EXPECT_TRUE(wide == L"setup (1).exe" || wide == L"setup (2).exe");
        EXPECT_EQ(ReadHostFile(HostFile(std::string(wide.begin(), wide.end()))), *body);
    }
    // The user's file at the shared name must come out untouched, byte for byte.
    EXPECT_EQ(ReadHostFile(HostFile("setup.exe")), "the user's");
}

// A finished task: a start leaves it as it is, a new file name moves its file, and deleting
// it with its file deletes the file under that name.
TEST_F(EngineDownloadTest, AFinishedTaskStaysFinishedAndItsFileFollowsItsName) {
    const std::string body = Body(50000);
    zu_test::HttpTestServer server([&](const std::string& request, int, int) {
        zu_test::HttpTestServer::Reply reply{
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"};
        // "/hang" gets headers and no body and then stalls, so `busy` holds its running place for
        // the rest of the test.
        if (request.rfind("GET /hang", 0) == 0) {
            reply.hang = true;
        } else {
            reply.bytes += body;
        }
        return reply;
    });
    com_ptr<IP2spTask> done = Create(server.Url("/done"), L"done.bin");
    ASSERT_EQ(done->Start(), S_OK);
    ASSERT_TRUE(WaitForStatus(done.get(), TS_Succeeded));
    ASSERT_TRUE(platform::testing::PumpUntil([&] { return Object().RunningCount() == 0; }, 5s));
    // With a limit of 1 and `busy` running, no place is free, so a start of `done` could only
    // wait.
    ASSERT_EQ(manager_->SetStartedTaskLimit(1), S_OK);
    com_ptr<IP2spTask> busy = Create(server.Url("/hang"), L"busy.bin");
    ASSERT_EQ(busy->Start(), S_OK);
    // A finished task answers S_FALSE to Start and stays TS_Succeeded instead of going back to
    // waiting for a place.
    EXPECT_EQ(done->Start(), S_FALSE);
    EXPECT_EQ(StatusOf(done.get()), TS_Succeeded);

    // Renaming a finished task moves its file at once: the new name holds the body and the old
    // name is gone.
    EXPECT_EQ(done->SetFileName(L"renamed.bin", 0, FALSE), S_OK);
    EXPECT_EQ(ReadHostFile(HostFile("renamed.bin")), body);
    EXPECT_FALSE(std::filesystem::exists(HostFile("done.bin")));
    EXPECT_EQ(NameOf(done.get()), L"renamed.bin");
    // A name whose file cannot be moved is refused and the task keeps its own.
    std::ofstream(HostFile("taken.bin")) << "x";
    // The user's "taken.bin" stands at the wanted name, so the move is refused and the task keeps
    // "renamed.bin".
    EXPECT_TRUE(FAILED(done->SetFileName(L"taken.bin", 0, FALSE)));
    EXPECT_EQ(NameOf(done.get()), L"renamed.bin");

    com_ptr<ITask> plain;
    ASSERT_EQ(done->QueryInterface(IID_ITask, plain.put_void()), S_OK);
    // The second argument 1 deletes the task with its file; the file goes later, so the test pumps
    // for up to 10 s.
    manager_->DestroyTask(plain.get(), 1);
    EXPECT_TRUE(platform::testing::PumpUntil(
        [&] { return !std::filesystem::exists(HostFile("renamed.bin")); }, 10s));
    // Stopping `busy` leaves no running task behind at the end of the test.
    ASSERT_EQ(busy->Stop(), S_OK);
    EXPECT_TRUE(WaitForStatus(busy.get(), TS_Stopped));
}

TEST_F(EngineDownloadTest, AfterAReloadFinishedTasksStayAndStoppedOnesResume) {
    const std::string body = Body(80000);
    const std::size_t half = body.size() / 2;
    zu_test::HttpTestServer server([&](const std::string& request, int, int) {
        // "/done.bin" is served whole. Any other path gets half and a stall on a plain request,
        // and the rest from the asked offset on a ranged one.
        if (request.find("GET /done.bin") == 0) {
            return zu_test::HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\n\r\n" + body};
        }
        const std::size_t at = request.find("Range: bytes=");
        if (at == std::string::npos) {
            zu_test::HttpTestServer::Reply reply{
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nAccept-Ranges: bytes\r\nETag: \"v1\"\r\n\r\n" + body.substr(0, half)};
            reply.hang = true;
            return reply;
        }
        const std::size_t from = std::stoul(request.substr(at + 13));
        return zu_test::HttpTestServer::Reply{
            "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
            std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
            "\r\nContent-Length: " + std::to_string(body.size() - from) +
            "\r\nETag: \"v1\"\r\n\r\n" + body.substr(from)};
    });
    com_ptr<IP2spTask> done = Create(server.Url("/done.bin"), L"done.bin");
    ASSERT_EQ(done->Start(), S_OK);
    ASSERT_TRUE(WaitForStatus(done.get(), TS_Succeeded));
    com_ptr<IP2spTask> part = Create(server.Url("/part.bin"), L"part.bin");
    ASSERT_EQ(part->Start(), S_OK);
    com_ptr<ITaskStatusDetail> detail;
    ASSERT_EQ(part->GetStatusDetail(detail.put()), S_OK);
    ASSERT_TRUE(platform::testing::PumpUntil(
        [&] {
            ULONGLONG valid = 0;
            detail->GetTotalReceiveValidSize(&valid);
            return valid >= half && StatusOf(part.get()) == TS_Started;
        },
        30s));
    ASSERT_EQ(part->Stop(), S_OK);
    ASSERT_TRUE(WaitForStatus(part.get(), TS_Stopped));
    // The ids are taken before the pointers are released, because after the reload the tasks are
    // found by id in the sink.
    LONGLONG doneId = 0;
    LONGLONG partId = 0;
    done->GetId(&doneId);
    part->GetId(&partId);
    // No pointer to an old task or to its detail outlives the manager that made it.
    done.reset();
    part.reset();
    detail.reset();

    ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    manager_.reset();
    // Calling SetUp again gives a fresh manager_ on the same data folder, as a new process would
    // have.
    SetUp();
    com_ptr<TaskLoadSink> sink(new TaskLoadSink);
    // Tasks come back through the sink; the test pumps until the sink reports the load complete.
    ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
    ASSERT_TRUE(platform::testing::PumpUntil([&] { return sink->complete; }, 30s));
    ASSERT_TRUE(sink->tasks.count(doneId) && sink->tasks.count(partId));
    EXPECT_EQ(StatusOf(sink->tasks[doneId].get()), TS_Succeeded);
    com_ptr<IP2spTask> resumed = sink->tasks[partId];
    EXPECT_EQ(StatusOf(resumed.get()), TS_Stopped);
    EXPECT_EQ(resumed->IsContinuable(), S_OK);
    ASSERT_EQ(resumed->Start(), S_OK);
    ASSERT_TRUE(WaitForStatus(resumed.get(), TS_Succeeded));
    EXPECT_EQ(ReadHostFile(HostFile("part.bin")), body);
    // The resumed task asks from byte 40000, half of 80000, so its partial file and its record
    // lived through the reload.
    EXPECT_NE(server.requests().back().find("Range: bytes=" + std::to_string(half) + "-"),
              std::string::npos);

    // Ids go on after the highest loaded one.
    com_ptr<IP2spTask> next = Create(server.Url("/done.bin"), L"next.bin");
    LONGLONG nextId = 0;
    next->GetId(&nextId);
    // A new task's id must be higher than the highest loaded id, so no id is handed out twice.
    EXPECT_GT(nextId, std::max(doneId, partId));
}

// A session ended just after a stop, before the stop's answer: the row keeps the size the task
// was last told (never the size of an earlier save). The next session, on another folder or on
// the same one, numbers its tasks and reads them as a first one does.
TEST_F(EngineDownloadTest, ASessionEndedJustAfterAStopKeepsTheToldSizeAndTheNextStartsAfresh) {
    const std::string body = Body(80000);
    const std::size_t half = body.size() / 2;
    // Every request gets half and then stalls, so the task can never finish or learn more than the
    // half.
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        zu_test::HttpTestServer::Reply reply{
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nAccept-Ranges: bytes\r\nETag: \"v1\"\r\n\r\n" + body.substr(0, half)};
        reply.hang = true;
        return reply;
    });
    com_ptr<IP2spTask> task = Create(server.Url("/part.bin"), L"part.bin");
    ASSERT_EQ(task->Start(), S_OK);
    com_ptr<ITaskStatusDetail> detail;
    ASSERT_EQ(task->GetStatusDetail(detail.put()), S_OK);
    // `told` lives outside the lambda, so it keeps the last size the task reported before the
    // stop; the reloaded row must hold exactly this value.
    ULONGLONG told = 0;
    ASSERT_TRUE(platform::testing::PumpUntil(
        [&] {
            detail->GetTotalReceiveValidSize(&told);
            return told >= half && StatusOf(task.get()) == TS_Started;
        },
        30s));
    LONGLONG id = 0;
    task->GetId(&id);
    ASSERT_EQ(task->Stop(), S_OK);
    // Uninitialize comes right after Stop, without waiting for TS_Stopped, so the stop's answer
    // never reaches this session.
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    task.reset();
    detail.reset();

    // Another folder: its first task is numbered as in a first session.
    std::filesystem::create_directories(testing::StandInEnvironment::machine->DriveC() + "/other");
    // "C:\other" is a fresh folder, so its first task must be numbered 0 and take nothing from the
    // session before it.
    ASSERT_EQ(manager_->Initialize(L"C:\\other", 0), S_OK);
    com_ptr<IP2spTask> first = Create(server.Url("/first.bin"), L"first.bin");
    LONGLONG firstId = -1;
    first->GetId(&firstId);
    EXPECT_EQ(firstId, 0);
    first.reset();
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);

    // Back on "C:\data", the stopped task is loaded as any first session would load it.
    ASSERT_EQ(manager_->Initialize(L"C:\\data", 0), S_OK);
    com_ptr<TaskLoadSink> sink(new TaskLoadSink);
    ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
    ASSERT_TRUE(platform::testing::PumpUntil([&] { return sink->complete; }, 30s));
    ASSERT_TRUE(sink->tasks.count(id));
    com_ptr<ITaskStatusDetail> loaded;
    ASSERT_EQ(sink->tasks[id]->GetStatusDetail(loaded.put()), S_OK);
    ULONGLONG stored = 0;
    loaded->GetTotalReceiveValidSize(&stored);
    EXPECT_EQ(stored, told);
}

// A handler of Succeeded may call any method of the task: the task ends as it does when the
// same call comes just after the event. The user's file under the task's first name makes the
// engine finish under a free name, which the handler already sees.
TEST_F(EngineDownloadTest, MethodsCalledFromTheSucceededHandlerActAsJustAfterIt) {
    const std::string body = Body(60000);
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        return zu_test::HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body};
    });
    std::filesystem::create_directories(HostFile(""));
    struct Case {
        const char* name;
        // Each call gets the manager and the task, so the same lambda can run inside the handler
        // or after the event.
        std::function<void(ITessary*, IP2spTask*)> call;
    };
    const Case cases[] = {
        {"Start", [](ITessary*, IP2spTask* t) { t->Start(); }},
        {"Stop", [](ITessary*, IP2spTask* t) { t->Stop(); }},
        {"Restart", [](ITessary*, IP2spTask* t) { t->Restart(); }},
        {"SetBackground", [](ITessary*, IP2spTask* t) { t->SetBackground(TRUE); }},
        {"SetFileName", [](ITessary*, IP2spTask* t) { t->SetFileName(L"moved.bin", 0, FALSE); }},
        {"DestroyTask with its file", [](ITessary* m, IP2spTask* t) { m->DestroyTask(t, 1); }},
    };
    struct Outcome {
        ULONG status;
        std::wstring name;
        std::set<std::string> files;
        bool operator==(const Outcome&) const = default;
    };
    int round = 0;
    // The same case runs twice, once inside the Succeeded handler and once after WaitForStatus.
    // The two outcomes must match.
    const auto run = [&](const Case& c, bool inHandler) {
        // Each run downloads into a folder of its own.
        const std::wstring folder = L"C:\\data\\dl\\r" + std::to_wstring(++round);
        const std::string hostFolder = HostFile("r" + std::to_string(round));
        std::filesystem::create_directories(hostFolder);
        // The user's "f.bin" is written before the start, so the engine must finish under "f
        // (1).bin".
        std::ofstream(hostFolder + "/f.bin") << "the user's";
        const std::string narrow = server.Url("/f.bin");
        const std::wstring url(narrow.begin(), narrow.end());
        com_ptr<IP2spTask> task;
        EXPECT_EQ(manager_->CreateP2spTask(url.c_str(), L"", folder.c_str(), L"f.bin", L"", nullptr,
                                           FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
                  S_OK);
        EXPECT_EQ(task->Commit(), S_OK);
        std::wstring nameInHandler;
        // The handler records the name it sees and runs the call only in the in-handler run.
        com_ptr<SucceededHandler> handler(new SucceededHandler([&](IP2spTask* t) {
            nameInHandler = NameOf(t);
            if (inHandler) {
                c.call(manager_.get(), t);
            }
        }));
        EXPECT_EQ(manager_->AttachEvent(static_cast<ITaskEvent*>(handler.get())), S_OK);
        EXPECT_EQ(task->Start(), S_OK);
        EXPECT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
        if (!inHandler) {
            c.call(manager_.get(), task.get());
        }
        // Whatever the call started has run its course.
        EXPECT_TRUE(platform::testing::PumpUntil(
            [&] {
                const ULONG status = StatusOf(task.get());
                return Object().RunningCount() == 0 && status != TS_StartPending &&
                       status != TS_Started && status != TS_StopPending;
            },
            30s));
        // Nothing more comes of it.
        EXPECT_TRUE(Settle());
        manager_->DetachEvent(static_cast<ITaskEvent*>(handler.get()));
        // In both runs the handler already sees the free name "f (1).bin", not the name the task
        // was created with.
        EXPECT_EQ(nameInHandler, L"f (1).bin");
        // An outcome is the status, the name and the set of "file=content" entries, with the body
        // written as "body" so the sets stay small.
        Outcome outcome{StatusOf(task.get()), NameOf(task.get()), {}};
        for (const auto& entry : std::filesystem::directory_iterator(hostFolder)) {
            const std::string content = ReadHostFile(entry.path().string());
            outcome.files.insert(entry.path().filename().string() + "=" +
                                 (content == body ? "body" : content));
        }
        return outcome;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome inside = run(c, true);
        const Outcome after = run(c, false);
        EXPECT_EQ(inside.status, after.status);
        EXPECT_EQ(inside.name, after.name);
        EXPECT_EQ(inside.files, after.files);
        // Whatever the call, the user's file must still be there with its text.
        EXPECT_TRUE(inside.files.count("f.bin=the user's") == 1);
    }
}

// Nothing written of a task's URLs keeps their user information, whatever form they take:
// the engine's sidecar beside the partial file, the engine's log and the task file each mask
// or seal the user information of the URL and of the referer, absolute, with an upper-case
// scheme or scheme-relative, with one slash or backslashes, a user name alone or with a
// password.
TEST_F(EngineDownloadTest, NoWriterKeepsTheUserInformationOfAUrl) {
    const std::string body = Body(100000);
    const std::size_t half = body.size() / 2;
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        // No Accept-Ranges is sent, and every request gets half and stalls. The partial file and
        // its sidecar are thus written but never finished.
        zu_test::HttpTestServer::Reply reply{
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nETag: \"v1\"\r\n\r\n" + body.substr(0, half)};
        reply.hang = true;
        return reply;
    });
    wchar_t temp[MAX_PATH + 1] = {};
    std::string log;
    // GetTempPathW returns the length it wrote, so the wstring takes exactly that many characters
    // before the log's name is appended and mapped to a host path.
    ASSERT_TRUE(platform::ToHostPath(
        std::wstring(temp, GetTempPathW(MAX_PATH, temp)).append(L"Strathmere.log").c_str(), log));
    const std::string data = testing::StandInEnvironment::machine->DriveC() + "/data/TaskDb.dat";
    // Whether the text holds the secret, as bytes or as wide text.
    const auto holds = [](const std::string& text) {
        std::string wide;
        for (const char c : std::string("SECRET"))
            wide += std::string{c, '\0'};
        return text.find("SECRET") != std::string::npos || text.find(wide) != std::string::npos;
    };
    const struct {
        const char* what;
        std::string form;  // the URL form with "<user>" where its user information goes
    } forms[] = {
        {"absolute", "http://<user>@127.0.0.1:<port>/p"},
        {"upper-case scheme", "HTTP://<user>@127.0.0.1:<port>/p"},
        {"scheme-relative", "//<user>@127.0.0.1:<port>/p"},
        {"one slash", "http:/<user>@127.0.0.1:<port>/p"},
        {"backslashes", "http:\\\\<user>@127.0.0.1:<port>\\p"},
        {"slash and backslash", "http:/\\<user>@127.0.0.1:<port>/p"},
        {"scheme-relative with backslashes", "\\\\<user>@127.0.0.1:<port>/p"},
    };
    const std::string port = std::to_string(server.port());
    int row = 0;
    for (const auto& form : forms) {
        for (const std::string user : {"SECRETuser", "SECRETuser:SECRETpassword"}) {
            for (const bool referer : {false, true}) {
                // A task's own URL is one the engine reads: with a scheme and "://".
                if (!referer && form.form.find("://") == std::string::npos)
                    continue;
                std::string url = form.form;
                // "<user>" and "<port>" are each 6 characters long, the length each replace takes
                // out.
                url.replace(url.find("<user>"), 6, user);
                url.replace(url.find("<port>"), 6, port);
                SCOPED_TRACE(std::string(referer ? "referer " : "URL ") + form.what + ": " + url);
                const std::string name = "s" + std::to_string(row++) + ".bin";
                // With a referer, the task's own URL is the plain server URL. Without one, it is
                // the form URL with "/<name>" appended, so each task writes its own file.
                const std::string own = referer ? server.Url("/" + name) : url + "/" + name;
                const std::wstring wide_url(own.begin(), own.end());
                const std::string ref = referer ? url : "";
                const std::wstring wide_ref(ref.begin(), ref.end());
                const std::wstring wide_name(name.begin(), name.end());
                com_ptr<IP2spTask> task;
                ASSERT_EQ(
                    manager_->CreateP2spTask(wide_url.c_str(), wide_ref.c_str(), L"C:\\data\\dl",
                                             wide_name.c_str(), L"", nullptr, FALSE, 0, FALSE,
                                             nullptr, nullptr, 0, 0, task.put()),
                    S_OK);
                ASSERT_EQ(task->Commit(), S_OK);
                ASSERT_EQ(task->Start(), S_OK);
                com_ptr<ITaskStatusDetail> detail;
                ASSERT_EQ(task->GetStatusDetail(detail.put()), S_OK);
                ASSERT_TRUE(platform::testing::PumpUntil(
                    [&] {
                        ULONGLONG valid = 0;
                        detail->GetTotalReceiveValidSize(&valid);
                        return valid >= half;
                    },
                    30s));
                // Stopping at the half leaves the sidecar on disk and stops the writers, so Settle
                // can let each of them finish before the files are read.
                ASSERT_EQ(task->Stop(), S_OK);
                ASSERT_TRUE(WaitForStatus(task.get(), TS_Stopped));
                ASSERT_TRUE(Settle());
                const std::string sidecar = ReadHostFile(HostFile(name + ".part.info"));
                // The sidecar must still name the host, so it is a record of this URL with only
                // the user information hidden, not an empty or missing file.
                EXPECT_NE(sidecar.find("127.0.0.1"), std::string::npos);
                EXPECT_FALSE(holds(sidecar)) << "sidecar: " << sidecar;
                EXPECT_FALSE(holds(ReadHostFile(log))) << "engine log";
                std::string stored;
                // SQLite keeps changes in the "-journal" or "-wal" file beside the database, so
                // these are read too; a secret in them would count as written.
                for (const char* part : {"", "-journal", "-wal"})
                    stored += ReadHostFile(data + part);
                EXPECT_FALSE(holds(stored)) << "task file";
            }
        }
    }
}

}  // namespace
}  // namespace download
