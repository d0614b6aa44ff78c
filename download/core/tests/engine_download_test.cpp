// A download task driven end to end: the manager binds the stand-in engine and URL library
// copied beside the program, downloads from a loopback server and maps the engine's answers
// onto the task through its own 500 ms tick while the test pumps messages.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "download/core/engine/engine_api.h"
#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/tessary.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "support/task_db_fixture.h"
#include "utility/tests/support/http_test_server.h"

namespace download {
namespace {

using platform::com_ptr;
using namespace std::chrono_literals;

class StandInEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        machine = std::make_unique<platform::testing::ScopedMachine>();
        const std::string folder = machine->DriveC() + "/program";
        std::filesystem::create_directories(folder);
        for (const char* name : {"Strathmere.dll", "Ferrowin.dll"}) {
            std::filesystem::copy_file(std::string(STANDIN_HOST_DIR) + "/" + name,
                                       folder + "/" + name);
        }
        std::filesystem::create_directories(machine->DriveC() + "/data");
        SetEngineLibraryFolder(L"C:\\program");
    }
    void TearDown() override { machine.reset(); }
    static inline std::unique_ptr<platform::testing::ScopedMachine> machine;
};

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new StandInEnvironment);

std::string Body(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>('a' + i % 23);
    }
    return body;
}

std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class EngineDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::UseProgramFolderSqlite();
        com_ptr<IClassFactory> factory;
        ASSERT_EQ(GetTessaryClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void()),
                  S_OK);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITessary, manager_.put_void()), S_OK);
        ASSERT_EQ(manager_->Initialize(L"C:\\data", 0), S_OK);
        ASSERT_EQ(manager_->InitializeDownloadInterface(), S_OK);
    }
    void TearDown() override {
        if (manager_) {
            manager_->Uninitialize(0);
        }
    }
    CTessary& Object() { return *static_cast<CTessary*>(manager_.get()); }
    com_ptr<IP2spTask> Create(const std::string& url, const wchar_t* name) {
        const std::wstring wide(url.begin(), url.end());
        com_ptr<IP2spTask> task;
        EXPECT_EQ(manager_->CreateP2spTask(wide.c_str(), L"", L"C:\\data\\dl", name, L"", nullptr,
                                           FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
                  S_OK);
        EXPECT_EQ(task->Commit(), S_OK);
        return task;
    }
    static ULONG StatusOf(IP2spTask* task) {
        ULONG status = 0;
        task->GetStatus(&status);
        return status;
    }
    bool WaitForStatus(IP2spTask* task, ULONG status) {
        return platform::testing::PumpUntil([&] { return StatusOf(task) == status; }, 30s);
    }
    static std::wstring NameOf(IP2spTask* task) {
        BSTR name = nullptr;
        task->GetName(&name);
        std::wstring value = name != nullptr ? std::wstring(name, SysStringLen(name)) : L"";
        SysFreeString(name);
        return value;
    }
    static std::string HostFile(const std::string& name) {
        return StandInEnvironment::machine->DriveC() + "/data/dl/" + name;
    }

    com_ptr<ITessary> manager_;
};

TEST_F(EngineDownloadTest, DownloadsTheServedFile) {
    const std::string body = Body(200000);
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        return zu_test::HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body};
    });
    com_ptr<IP2spTask> task = Create(server.Url("/f.bin"), L"f.bin");
    ASSERT_EQ(task->Start(), S_OK);
    EXPECT_EQ(StatusOf(task.get()), TS_StartPending);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
    EXPECT_EQ(ReadHostFile(HostFile("f.bin")), body);
    LONGLONG completed = 0;
    EXPECT_EQ(task->GetCompletionTime(&completed), S_OK);
    EXPECT_NE(completed, 0);
    com_ptr<ITaskStatusDetail> detail;
    ASSERT_EQ(task->GetStatusDetail(detail.put()), S_OK);
    ULONGLONG valid = 0;
    detail->GetTotalReceiveValidSize(&valid);
    EXPECT_EQ(valid, body.size());
    ASSERT_TRUE(platform::testing::PumpUntil([&] { return Object().RunningCount() == 0; }, 5s));
}

TEST_F(EngineDownloadTest, StopAndResumeAsksTheRestWithARange) {
    const std::string body = Body(100000);
    const std::size_t half = body.size() / 2;
    zu_test::HttpTestServer server([&](const std::string& request, int, int index) {
        if (index == 0) {
            zu_test::HttpTestServer::Reply reply{
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nAccept-Ranges: bytes\r\nETag: \"v1\"\r\n\r\n" + body.substr(0, half)};
            reply.hang = true;
            return reply;
        }
        const std::size_t at = request.find("Range: bytes=");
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
    ASSERT_TRUE(platform::testing::PumpUntil(
        [&] {
            ULONGLONG valid = 0;
            detail->GetTotalReceiveValidSize(&valid);
            return valid >= half && StatusOf(task.get()) == TS_Started;
        },
        30s));
    ASSERT_EQ(task->Stop(), S_OK);
    EXPECT_EQ(StatusOf(task.get()), TS_StopPending);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Stopped));
    EXPECT_EQ(task->IsContinuable(), S_OK);

    ASSERT_EQ(task->Start(), S_OK);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
    EXPECT_EQ(ReadHostFile(HostFile("r.bin")), body);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[1].find("Range: bytes=" + std::to_string(half) + "-"), std::string::npos)
        << requests[1];
}

TEST_F(EngineDownloadTest, NotFoundFailsWithTheEngineCodeAndASuccessfulRetryClearsIt) {
    const std::string body = Body(1000);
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
    EXPECT_EQ(code, 404u);
    ASSERT_EQ(task->Start(), S_OK);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
    EXPECT_EQ(task->GetFailureErrorCode(&code), S_OK);
    EXPECT_EQ(code, 0u);
}

// Two tasks of one name beside a user's file of that name: each ends whole under a free name,
// which the task shows, and the user's file stays.
TEST_F(EngineDownloadTest, SameNamesAndAUsersFileEndUnderFreeNames) {
    const std::string first = Body(150000);
    const std::string second = Body(150001).substr(1);
    zu_test::HttpTestServer server([&](const std::string& request, int, int) {
        const std::string& body = request.rfind("GET /first", 0) == 0 ? first : second;
        return zu_test::HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body};
    });
    std::filesystem::create_directories(HostFile(""));
    std::ofstream(HostFile("setup.exe")) << "the user's";
    com_ptr<IP2spTask> a = Create(server.Url("/first"), L"setup.exe");
    com_ptr<IP2spTask> b = Create(server.Url("/second"), L"setup.exe");
    ASSERT_EQ(a->Start(), S_OK);
    ASSERT_EQ(b->Start(), S_OK);
    ASSERT_TRUE(WaitForStatus(a.get(), TS_Succeeded));
    ASSERT_TRUE(WaitForStatus(b.get(), TS_Succeeded));
    for (const auto& [task, body] : {std::pair{a.get(), &first}, std::pair{b.get(), &second}}) {
        const std::wstring wide = NameOf(task);
        EXPECT_TRUE(wide == L"setup (1).exe" || wide == L"setup (2).exe");
        EXPECT_EQ(ReadHostFile(HostFile(std::string(wide.begin(), wide.end()))), *body);
    }
    EXPECT_EQ(ReadHostFile(HostFile("setup.exe")), "the user's");
}

// A finished task: a start leaves it as it is, a new file name moves its file, and deleting
// it with its file deletes the file under that name.
TEST_F(EngineDownloadTest, AFinishedTaskStaysFinishedAndItsFileFollowsItsName) {
    const std::string body = Body(50000);
    zu_test::HttpTestServer server([&](const std::string& request, int, int) {
        zu_test::HttpTestServer::Reply reply{
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"};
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
    ASSERT_EQ(manager_->SetStartedTaskLimit(1), S_OK);
    com_ptr<IP2spTask> busy = Create(server.Url("/hang"), L"busy.bin");
    ASSERT_EQ(busy->Start(), S_OK);
    EXPECT_EQ(done->Start(), S_FALSE);
    EXPECT_EQ(StatusOf(done.get()), TS_Succeeded);

    EXPECT_EQ(done->SetFileName(L"renamed.bin", 0, FALSE), S_OK);
    EXPECT_EQ(ReadHostFile(HostFile("renamed.bin")), body);
    EXPECT_FALSE(std::filesystem::exists(HostFile("done.bin")));
    EXPECT_EQ(NameOf(done.get()), L"renamed.bin");
    // A name whose file cannot be moved is refused and the task keeps its own.
    std::ofstream(HostFile("taken.bin")) << "x";
    EXPECT_TRUE(FAILED(done->SetFileName(L"taken.bin", 0, FALSE)));
    EXPECT_EQ(NameOf(done.get()), L"renamed.bin");

    com_ptr<ITask> plain;
    ASSERT_EQ(done->QueryInterface(IID_ITask, plain.put_void()), S_OK);
    manager_->DestroyTask(plain.get(), 1);
    EXPECT_TRUE(platform::testing::PumpUntil(
        [&] { return !std::filesystem::exists(HostFile("renamed.bin")); }, 10s));
    ASSERT_EQ(busy->Stop(), S_OK);
    EXPECT_TRUE(WaitForStatus(busy.get(), TS_Stopped));
}

class LoadSink final : public platform::com_object<ILoadTaskEvent> {
  public:
    STDMETHODIMP ItemLoaded(ITessary*, ULONG, ITask* task) override {
        LONGLONG id = 0;
        task->GetId(&id);
        task->QueryInterface(IID_IP2spTask, tasks[id].put_void());
        return S_OK;
    }
    STDMETHODIMP Complete(ITessary*, HRESULT, ULONG) override {
        complete = true;
        return S_OK;
    }
    std::map<LONGLONG, com_ptr<IP2spTask>> tasks;
    bool complete = false;
};

TEST_F(EngineDownloadTest, AfterAReloadFinishedTasksStayAndStoppedOnesResume) {
    const std::string body = Body(80000);
    const std::size_t half = body.size() / 2;
    zu_test::HttpTestServer server([&](const std::string& request, int, int) {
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
    LONGLONG doneId = 0;
    LONGLONG partId = 0;
    done->GetId(&doneId);
    part->GetId(&partId);
    done.reset();
    part.reset();
    detail.reset();

    ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    manager_.reset();
    SetUp();
    com_ptr<LoadSink> sink(new LoadSink);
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
    EXPECT_NE(server.requests().back().find("Range: bytes=" + std::to_string(half) + "-"),
              std::string::npos);

    // Ids go on after the highest loaded one.
    com_ptr<IP2spTask> next = Create(server.Url("/done.bin"), L"next.bin");
    LONGLONG nextId = 0;
    next->GetId(&nextId);
    EXPECT_GT(nextId, std::max(doneId, partId));
}

// Calls the function once, from inside the first StatusChanged to TS_Succeeded.
class SucceededHandler final : public platform::com_object<ITaskEvent> {
  public:
    explicit SucceededHandler(std::function<void(IP2spTask*)> call) : call_(std::move(call)) {}
    STDMETHODIMP StatusChanged(ITask* task, ULONG) override {
        ULONG status = 0;
        task->GetStatus(&status);
        com_ptr<IP2spTask> p2sp;
        if (status == TS_Succeeded && call_ &&
            SUCCEEDED(task->QueryInterface(IID_IP2spTask, p2sp.put_void()))) {
            auto call = std::move(call_);
            call_ = nullptr;
            call(p2sp.get());
        }
        return S_OK;
    }
    STDMETHODIMP InRecycleStateChanged(ITask*) override { return S_OK; }
    STDMETHODIMP CategoryChanged(ITask*) override { return S_OK; }
    STDMETHODIMP BackgroundChanged(ITask*) override { return S_OK; }
    STDMETHODIMP SavePathChanged(ITask*) override { return S_OK; }
    STDMETHODIMP NameChanged(ITask*) override { return S_OK; }
    STDMETHODIMP DescriptionChanged(ITask*) override { return S_OK; }
    STDMETHODIMP ExtraPropertyChanged(ITask*, ULONG) override { return S_OK; }

  private:
    std::function<void(IP2spTask*)> call_;
};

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
    const auto run = [&](const Case& c, bool inHandler) {
        // Each run downloads into a folder of its own.
        const std::wstring folder = L"C:\\data\\dl\\r" + std::to_wstring(++round);
        const std::string hostFolder = HostFile("r" + std::to_string(round));
        std::filesystem::create_directories(hostFolder);
        std::ofstream(hostFolder + "/f.bin") << "the user's";
        const std::string narrow = server.Url("/f.bin");
        const std::wstring url(narrow.begin(), narrow.end());
        com_ptr<IP2spTask> task;
        EXPECT_EQ(manager_->CreateP2spTask(url.c_str(), L"", folder.c_str(), L"f.bin", L"", nullptr,
                                           FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
                  S_OK);
        EXPECT_EQ(task->Commit(), S_OK);
        std::wstring nameInHandler;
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
        platform::testing::PumpUntil([] { return false; }, 1500ms);
        manager_->DetachEvent(static_cast<ITaskEvent*>(handler.get()));
        EXPECT_EQ(nameInHandler, L"f (1).bin");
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
        EXPECT_TRUE(inside.files.count("f.bin=the user's") == 1);
    }
}

// Every road that stops a task in the engine and starts it again (or starts it anew) keeps one
// file under the task's own name: its partial file is its own, continued or started over, and
// nothing of it is left behind. Another task of the same name, or a user's file at the name,
// keeps its own file and gives the task a free name.
TEST_F(EngineDownloadTest, AStopAndAStartInTheEngineKeepOneFileUnderTheTasksName) {
    const std::string body = Body(120000);
    const std::size_t half = body.size() / 2;
    std::mutex lock;
    std::map<std::string, int> firsts;  // requests without a range, per path
    // The first whole request of a path sends half and stalls; later ones send everything, a
    // range the rest. "/busy" always stalls.
    zu_test::HttpTestServer server([&](const std::string& request, int, int) {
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
            std::lock_guard<std::mutex> guard(lock);
            first = firsts[path]++;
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
    });
    int round = 0;
    std::wstring folder;
    std::string hostFolder;
    const auto create = [&](const std::string& path, const wchar_t* name, const std::wstring& in) {
        const std::string narrow = server.Url(path);
        const std::wstring url(narrow.begin(), narrow.end());
        com_ptr<IP2spTask> task;
        EXPECT_EQ(manager_->CreateP2spTask(url.c_str(), L"", in.c_str(), name, L"", nullptr, FALSE,
                                           0, FALSE, nullptr, nullptr, 0, 0, task.put()),
                  S_OK);
        EXPECT_EQ(task->Commit(), S_OK);
        return task;
    };
    // The engine has written into the partial file of `name` (the poll may not have told it).
    const auto partialWritten = [&](const std::string& name) {
        return platform::testing::PumpUntil(
            [&] {
                std::error_code error;
                const auto size = std::filesystem::file_size(hostFolder + "/" + name, error);
                return !error && size > 0;
            },
            30s);
    };
    // The same, seen without pumping: no poll of the task is answered meanwhile.
    const auto partialWrittenUnpumped = [&](const std::string& name) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            std::error_code error;
            const auto size = std::filesystem::file_size(hostFolder + "/" + name, error);
            if (!error && size > 0) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    const auto destroyWithFile = [&](IP2spTask* task) {
        com_ptr<ITask> plain;
        EXPECT_EQ(task->QueryInterface(IID_ITask, plain.put_void()), S_OK);
        EXPECT_EQ(manager_->DestroyTask(plain.get(), 1), S_OK);
    };
    // Calls `call` from inside the first Succeeded of a task after `start`, and waits for it.
    const auto onSucceeded = [&](const std::function<void(IP2spTask*)>& call,
                                 const std::function<void()>& start) {
        bool called = false;
        com_ptr<SucceededHandler> handler(new SucceededHandler([&](IP2spTask* t) {
            call(t);
            called = true;
        }));
        EXPECT_EQ(manager_->AttachEvent(static_cast<ITaskEvent*>(handler.get())), S_OK);
        start();
        EXPECT_TRUE(platform::testing::PumpUntil([&] { return called; }, 30s));
        manager_->DetachEvent(static_cast<ITaskEvent*>(handler.get()));
    };
    struct Road {
        const char* what;
        // Drives the task to where it only has to finish; answers it.
        std::function<com_ptr<IP2spTask>(const std::string& path)> drive;
        std::wstring name;  // the task's name at the end
        // What the folder holds then ("" the body, "?" anything).
        std::map<std::string, std::string> files;
    };
    const std::string users = "the user's";
    const Road roads[] = {
        {"restart while downloading",
         [&](const std::string& path) {
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             EXPECT_EQ(task->Restart(), S_OK);
             return task;
         },
         L"x.bin",
         {{"x.bin", ""}}},
        {"stop then start at once",
         [&](const std::string& path) {
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             EXPECT_EQ(task->Stop(), S_OK);
             task->Start();
             return task;
         },
         L"x.bin",
         {{"x.bin", ""}}},
        {"stop and start right after the start",
         [&](const std::string& path) {
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(platform::testing::PumpUntil(
                 [&] { return std::filesystem::exists(hostFolder + "/x.bin.part"); }, 30s));
             EXPECT_EQ(task->Stop(), S_OK);
             task->Start();
             return task;
         },
         L"x.bin",
         {{"x.bin", ""}}},
        {"restart right after a stop",
         [&](const std::string& path) {
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             EXPECT_EQ(task->Stop(), S_OK);
             EXPECT_EQ(task->Restart(), S_OK);
             return task;
         },
         L"x.bin",
         {{"x.bin", ""}}},
        {"a lowered running limit stops it and a raised one starts it",
         [&](const std::string& path) {
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             EXPECT_EQ(manager_->SetStartedTaskLimit(0), S_OK);
             EXPECT_EQ(StatusOf(task.get()), TS_StartWaiting);
             EXPECT_EQ(manager_->SetStartedTaskLimit(5), S_OK);
             return task;
         },
         L"x.bin",
         {{"x.bin", ""}}},
        {"a background task moved to the foreground waits for a place",
         [&](const std::string& path) {
             EXPECT_EQ(manager_->SetStartedTaskLimit(1), S_OK);
             com_ptr<IP2spTask> busy = create("/busy", L"busy.bin", L"C:\\data\\busy");
             EXPECT_EQ(busy->Start(), S_OK);
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->SetBackground(TRUE), S_OK);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             EXPECT_EQ(task->SetBackground(FALSE), S_OK);
             EXPECT_EQ(StatusOf(task.get()), TS_StartWaiting);
             EXPECT_EQ(busy->Stop(), S_OK);
             EXPECT_TRUE(WaitForStatus(busy.get(), TS_Stopped));
             EXPECT_EQ(manager_->SetStartedTaskLimit(5), S_OK);
             return task;
         },
         L"x.bin",
         {{"x.bin", ""}}},
        {"another task of the same URL and name",
         [&](const std::string& path) {
             com_ptr<IP2spTask> first = create(path, L"x.bin", folder);
             EXPECT_EQ(first->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             EXPECT_EQ(first->Stop(), S_OK);
             EXPECT_TRUE(WaitForStatus(first.get(), TS_Stopped));
             com_ptr<IP2spTask> second = create(path, L"x.bin", folder);
             EXPECT_EQ(second->Start(), S_OK);
             EXPECT_TRUE(WaitForStatus(second.get(), TS_Succeeded));
             EXPECT_EQ(NameOf(second.get()), L"x (1).bin");
             EXPECT_EQ(std::filesystem::file_size(hostFolder + "/x.bin.part"), half);
             EXPECT_EQ(first->Start(), S_OK);
             return first;
         },
         L"x.bin",
         {{"x.bin", ""}, {"x (1).bin", ""}}},
        {"a user's file and partial file at the name",
         [&](const std::string& path) {
             std::ofstream(hostFolder + "/x.bin") << users;
             std::ofstream(hostFolder + "/x.bin.part") << users;
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x (1).bin.part"));
             EXPECT_EQ(task->Restart(), S_OK);
             return task;
         },
         L"x (1).bin",
         {{"x.bin", users}, {"x.bin.part", users}, {"x (1).bin", ""}}},
        {"a crash before the file was recorded, and a start after the load",
         [&](const std::string& path) {
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             EXPECT_EQ(task->Stop(), S_OK);
             EXPECT_TRUE(WaitForStatus(task.get(), TS_Stopped));
             LONGLONG id = 0;
             task->GetId(&id);
             task.reset();
             EXPECT_EQ(manager_->Uninitialize(0), S_OK);
             manager_.reset();
             {
                 // What the task database holds when the process died before it recorded
                 // the file the engine had made.
                 testing::UseProgramFolderSqlite();
                 testing::BoundFile file(StandInEnvironment::machine->DriveC() +
                                         "/data/TaskDb.dat");
                 EXPECT_TRUE(file.Exec("UPDATE TaskBase SET FileCreated=0 WHERE TaskId=" +
                                       std::to_string(id)));
             }
             SetUp();
             com_ptr<LoadSink> sink(new LoadSink);
             EXPECT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
             EXPECT_TRUE(platform::testing::PumpUntil([&] { return sink->complete; }, 30s));
             com_ptr<IP2spTask> loaded = sink->tasks[id];
             EXPECT_TRUE(loaded);
             if (loaded) {
                 EXPECT_EQ(loaded->Start(), S_OK);
             }
             return loaded;
         },
         L"x.bin",
         {{"x.bin", ""}}},
        {"another task renamed onto its name and deleted with its file",
         [&](const std::string& path) {
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             EXPECT_EQ(task->Stop(), S_OK);
             EXPECT_TRUE(WaitForStatus(task.get(), TS_Stopped));
             com_ptr<IP2spTask> other = create(path + "-other", L"y.bin", folder);
             EXPECT_EQ(other->Start(), S_OK);
             EXPECT_TRUE(partialWritten("y.bin.part"));
             EXPECT_EQ(other->Stop(), S_OK);
             EXPECT_TRUE(WaitForStatus(other.get(), TS_Stopped));
             // The name is the first task's: the other one keeps its own.
             EXPECT_EQ(other->SetFileName(L"x.bin", 0, FALSE), kTargetExists);
             EXPECT_EQ(NameOf(other.get()), L"y.bin");
             com_ptr<ITask> plain;
             EXPECT_EQ(other->QueryInterface(IID_ITask, plain.put_void()), S_OK);
             EXPECT_EQ(manager_->DestroyTask(plain.get(), 1), S_OK);
             platform::testing::PumpUntil([] { return false; }, 600ms);
             std::error_code error;
             EXPECT_EQ(std::filesystem::file_size(hostFolder + "/x.bin.part", error), half);
             EXPECT_EQ(task->Start(), S_OK);
             return task;
         },
         L"x.bin",
         {{"x.bin", ""}}},
        {"renamed onto a user's file",
         [&](const std::string& path) {
             std::ofstream(hostFolder + "/u.bin") << users;
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             EXPECT_EQ(task->Stop(), S_OK);
             EXPECT_TRUE(WaitForStatus(task.get(), TS_Stopped));
             EXPECT_EQ(task->SetFileName(L"u.bin", 0, FALSE), kTargetExists);
             EXPECT_EQ(task->Start(), S_OK);
             return task;
         },
         L"x.bin",
         {{"x.bin", ""}, {"u.bin", users}}},
        {"renamed onto a running task's name",
         [&](const std::string& path) {
             com_ptr<IP2spTask> other = create("/busy", L"b.bin", folder);
             EXPECT_EQ(other->Start(), S_OK);
             EXPECT_TRUE(partialWritten("b.bin.part"));
             EXPECT_TRUE(WaitForStatus(other.get(), TS_Started));
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             EXPECT_EQ(task->SetFileName(L"b.bin", 0, FALSE), kTargetExists);
             EXPECT_EQ(task->Restart(), S_OK);
             EXPECT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
             destroyWithFile(other.get());
             return task;
         },
         L"x.bin",
         {{"x.bin", ""}}},
        {"renamed while stopped with its partial file",
         [&](const std::string& path) {
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             EXPECT_EQ(task->Stop(), S_OK);
             EXPECT_TRUE(WaitForStatus(task.get(), TS_Stopped));
             EXPECT_EQ(task->SetFileName(L"z.bin", 0, FALSE), S_OK);
             EXPECT_EQ(task->Start(), S_OK);
             return task;
         },
         L"z.bin",
         {{"z.bin", ""}}},
        {"renamed while downloading, then restarted",
         [&](const std::string& path) {
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             EXPECT_EQ(task->SetFileName(L"z.bin", 0, FALSE), S_OK);
             EXPECT_EQ(task->Restart(), S_OK);
             return task;
         },
         L"z.bin",
         {{"z.bin", ""}}},
        {"renamed while downloading, then stopped and started",
         [&](const std::string& path) {
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             EXPECT_EQ(task->SetFileName(L"z.bin", 0, FALSE), S_OK);
             EXPECT_EQ(task->Stop(), S_OK);
             // The download under the new name may have finished before the stop.
             EXPECT_TRUE(platform::testing::PumpUntil(
                 [&] {
                     const ULONG status = StatusOf(task.get());
                     return status == TS_Stopped || status == TS_Succeeded;
                 },
                 30s));
             task->Start();
             return task;
         },
         L"z.bin",
         {{"z.bin", ""}}},
        {"another task of its name started just before it",
         [&](const std::string& path) {
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             EXPECT_EQ(task->Stop(), S_OK);
             EXPECT_TRUE(WaitForStatus(task.get(), TS_Stopped));
             com_ptr<IP2spTask> other = create("/busy", L"x.bin", folder);
             EXPECT_EQ(other->Start(), S_OK);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
             EXPECT_EQ(NameOf(other.get()), L"x (1).bin");
             destroyWithFile(other.get());
             return task;
         },
         L"x.bin",
         {{"x.bin", ""}}},
        {"a user's file at its name when it finished unheard of",
         [&](const std::string& path) {
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             EXPECT_EQ(task->Stop(), S_OK);
             EXPECT_TRUE(WaitForStatus(task.get(), TS_Stopped));
             // What a process that died as the engine finished leaves: the engine put the
             // file under another name (a user's file was made at the name meanwhile).
             std::filesystem::rename(hostFolder + "/x.bin.part", hostFolder + "/x (1).bin");
             std::filesystem::remove(hostFolder + "/x.bin.part.info");
             std::ofstream(hostFolder + "/x.bin") << users;
             EXPECT_EQ(task->Start(), S_OK);
             return task;
         },
         L"x (2).bin",
         {{"x.bin", users}, {"x (1).bin", "60000 bytes"}, {"x (2).bin", ""}}},
        {"a new URL for a task never started, named as another task's partial file",
         [&](const std::string& path) {
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             EXPECT_EQ(task->Stop(), S_OK);
             EXPECT_TRUE(WaitForStatus(task.get(), TS_Stopped));
             com_ptr<IP2spTask> other = create(path + "-other", L"x.bin", folder);
             const std::string elsewhere = server.Url("/elsewhere");
             EXPECT_EQ(
                 other->ChangeUrl(std::wstring(elsewhere.begin(), elsewhere.end()).c_str(), L""),
                 S_OK);
             EXPECT_EQ(task->Start(), S_OK);
             return task;
         },
         L"x.bin",
         {{"x.bin", ""}}},
        {"a running limit lowered and raised while a poll is on its way",
         [&](const std::string& path) {
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             // The tick's poll is answered after the stop and the start that follow.
             Object().Tick();
             EXPECT_EQ(manager_->SetStartedTaskLimit(0), S_OK);
             EXPECT_EQ(manager_->SetStartedTaskLimit(5), S_OK);
             return task;
         },
         L"x.bin",
         {{"x.bin", ""}}},
        {"a running limit lowered as it finishes",
         [&](const std::string& path) {
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             onSucceeded([&](IP2spTask*) { manager_->SetStartedTaskLimit(0); },
                         [&] { EXPECT_EQ(task->Restart(), S_OK); });
             EXPECT_EQ(StatusOf(task.get()), TS_Succeeded);
             platform::testing::PumpUntil([] { return false; }, 600ms);
             EXPECT_EQ(StatusOf(task.get()), TS_Succeeded);
             EXPECT_EQ(manager_->SetStartedTaskLimit(5), S_OK);
             return task;
         },
         L"x.bin",
         {{"x.bin", ""}}},
        {"a background task moved to the foreground with no place as it finishes",
         [&](const std::string& path) {
             EXPECT_EQ(manager_->SetStartedTaskLimit(0), S_OK);
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->SetBackground(TRUE), S_OK);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWritten("x.bin.part"));
             onSucceeded([&](IP2spTask* t) { t->SetBackground(FALSE); },
                         [&] { EXPECT_EQ(task->Restart(), S_OK); });
             EXPECT_EQ(StatusOf(task.get()), TS_Succeeded);
             platform::testing::PumpUntil([] { return false; }, 600ms);
             EXPECT_EQ(StatusOf(task.get()), TS_Succeeded);
             EXPECT_EQ(manager_->SetStartedTaskLimit(5), S_OK);
             return task;
         },
         L"x.bin",
         {{"x.bin", ""}}},
        {"deleted with its file before a poll told of the file",
         [&](const std::string& path) {
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWrittenUnpumped("x.bin.part"));
             destroyWithFile(task.get());
             com_ptr<IP2spTask> next = create(path, L"y.bin", folder);
             EXPECT_EQ(next->Start(), S_OK);
             return next;
         },
         L"y.bin",
         {{"y.bin", ""}}},
        {"sent back to waiting and deleted with its file before a poll told of the file",
         [&](const std::string& path) {
             com_ptr<IP2spTask> task = create(path, L"x.bin", folder);
             EXPECT_EQ(task->Start(), S_OK);
             EXPECT_TRUE(partialWrittenUnpumped("x.bin.part"));
             EXPECT_EQ(manager_->SetStartedTaskLimit(0), S_OK);
             EXPECT_EQ(StatusOf(task.get()), TS_StartWaiting);
             destroyWithFile(task.get());
             EXPECT_EQ(manager_->SetStartedTaskLimit(5), S_OK);
             com_ptr<IP2spTask> next = create(path, L"y.bin", folder);
             EXPECT_EQ(next->Start(), S_OK);
             return next;
         },
         L"y.bin",
         {{"y.bin", ""}}},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        // Each road downloads into a folder of its own, from a path of its own.
        ++round;
        folder = L"C:\\data\\roads\\r" + std::to_wstring(round);
        hostFolder =
            StandInEnvironment::machine->DriveC() + "/data/roads/r" + std::to_string(round);
        std::filesystem::create_directories(hostFolder);
        com_ptr<IP2spTask> task = road.drive("/r" + std::to_string(round) + ".bin");
        ASSERT_TRUE(task);
        EXPECT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
        EXPECT_EQ(NameOf(task.get()), road.name);
        // A late answer of an engine task let go of would show here.
        ASSERT_TRUE(platform::testing::PumpUntil([&] { return Object().RunningCount() == 0; }, 5s));
        platform::testing::PumpUntil([] { return false; }, 600ms);
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(hostFolder)) {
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

}  // namespace
}  // namespace download
