// A stored task destroyed with its file leaves, whenever the process ends, either the task whole
// or a row marked as being destroyed that the next start finishes: never a row without its
// files, never files without a row. The next start's half is a table of the states a process
// ended part way leaves (a marked row, its files each there or gone), built in the task file and
// the download folder directly; the live half holds the task file locked while a destroy is
// asked, so the order of its writes and deletes shows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download/core/tasks/task_import.h"
#include "download/core/tests/support/engine_download_fixture.h"
#include "download/core/tests/support/lock_holder.h"
#include "utility/tests/support/http_test_server.h"

namespace download {
namespace {

using platform::com_ptr;
using testing::Body;
using testing::EngineDownloadTest;
using testing::StandInEnvironment;
using testing::TaskLoadSink;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string DataFolder() {
    return StandInEnvironment::machine->DriveC() + "/data";
}

std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

void MakeFile(const std::string& path) {
    std::ofstream(path, std::ios::binary) << "bytes of " << path;
}

// A file of the download of `url`: a sidecar (".part.info") naming it, or any other file.
void MakeDownloadFile(const std::string& path, const std::string& url) {
    if (path.size() > 10 && path.compare(path.size() - 10, 10, ".part.info") == 0) {
        std::ofstream(path, std::ios::binary)
            << "url=" << url << "\nreferer=\netag=\nlast-modified=\nsize=0\n";
    } else {
        MakeFile(path);
    }
}

// A FILETIME (100 ns units since 1601).
std::int64_t FileTimeOf(std::chrono::system_clock::time_point time) {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<Ticks>(time.time_since_epoch()).count() +
           116444736000000000LL;
}

class DestroyWithFileTest : public EngineDownloadTest {
  protected:
    // Restarts a finished task and waits until its engine has finished the new download: the
    // task hears of it only from a poll, which runs on this thread, so none has run.
    // The whole file at u.bin is the new download's only once it is another file than the one
    // the restart deletes (another inode, or the same one written again) and no partial file
    // lies beside it.
    void RestartAndLetItsEngineFinishUnseen(IP2spTask* task, const std::string& folder) {
        const std::string whole = folder + "/u.bin";
        struct stat before {};
        ASSERT_EQ(stat(whole.c_str(), &before), 0);
        ASSERT_EQ(task->Restart(), S_OK);
        const auto isNew = [&] {
            struct stat now {};
            return stat(whole.c_str(), &now) == 0 &&
                   (now.st_ino != before.st_ino || now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                    now.st_mtim.tv_nsec != before.st_mtim.tv_nsec) &&
                   !fs::exists(whole + ".part");
        };
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!isNew() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(isNew());
        ASSERT_NE(StatusOf(task), TS_Succeeded);
    }

    com_ptr<IP2spTask> CreateIn(const std::string& url, const std::string& folder,
                                const wchar_t* name) {
        const std::wstring wide(url.begin(), url.end());
        const std::wstring path = L"C:\\data\\" + std::wstring(folder.begin(), folder.end());
        fs::create_directories(DataFolder() + "/" + folder);
        com_ptr<IP2spTask> task;
        EXPECT_EQ(manager_->CreateP2spTask(wide.c_str(), L"", path.c_str(), name, L"", nullptr,
                                           FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
                  S_OK);
        EXPECT_EQ(task->Commit(), S_OK);
        return task;
    }
    // A task started against a server that hangs half way through its answer, then stopped:
    // its partial file and record lie at its name. Null when a step failed.
    com_ptr<IP2spTask> StoppedHalfWay(const std::string& url, const std::string& folder,
                                      const wchar_t* name) {
        com_ptr<IP2spTask> task = CreateIn(url, folder, name);
        com_ptr<ITaskStatusDetail> detail;
        if (task->Start() != S_OK || task->GetStatusDetail(detail.put()) != S_OK ||
            !platform::testing::PumpUntil(
                [&] { return detail->IsFileCreated() == 1 && StatusOf(task.get()) == TS_Started; },
                30s) ||
            task->Stop() != S_OK || !WaitForStatus(task.get(), TS_Stopped) || !Settle()) {
            ADD_FAILURE() << "no stopped partial download";
            return nullptr;
        }
        return task;
    }
    static LONGLONG IdOf(IP2spTask* task) {
        LONGLONG id = 0;
        task->GetId(&id);
        return id;
    }
    void Restart() {
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        manager_.reset();
        SetUp();
    }
    com_ptr<TaskLoadSink> Load() {
        com_ptr<TaskLoadSink> sink(new TaskLoadSink);
        EXPECT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
        EXPECT_TRUE(platform::testing::PumpUntil([&] { return sink->complete; }, 30s));
        EXPECT_TRUE(Settle());
        return sink;
    }
    // The task's Status, "" when it has no row.
    static std::wstring StoredStatus(LONGLONG id) {
        testing::BoundFile file(DataFolder() + "/TaskDb.dat");
        file.Exec("PRAGMA busy_timeout = 10000");
        const auto rows =
            file.Rows(L"SELECT Status FROM TaskBase WHERE TaskId=" + std::to_wstring(id));
        return rows.empty() ? L"" : rows[0][0];
    }
    static bool RowGone(LONGLONG id) {
        testing::BoundFile file(DataFolder() + "/TaskDb.dat");
        const std::wstring where = L" WHERE TaskId=" + std::to_wstring(id);
        return file.Scalar(L"SELECT COUNT(*) FROM TaskBase" + where) == L"0" &&
               file.Scalar(L"SELECT COUNT(*) FROM P2spTask" + where) == L"0";
    }
};

// The state a process ended part way through a destroy with the file leaves: the row marked
// (with the status the task had and whether the files at its name are its own), each file
// there or gone. The next start loads no task of the row, deletes the files the live destroy
// deletes and then the row, and touches nothing else: a user's file at the name of an
// unfinished task, another name's partial file, a file beside the folder.
TEST_F(DestroyWithFileTest, AMarkedRowIsFinishedAtTheNextStartWhateverFilesAreLeft) {
    struct Road {
        const char* what;
        ULONG status;                   // the status the task had
        bool own;                       // its destroy found the files at its name its own
        std::vector<std::string> left;  // of "f.bin", "f.bin.part", "f.bin.part.info"
        std::vector<std::string> gone;  // what the next start deletes of them
    };
    const std::string part = "f.bin.part";
    const std::string info = "f.bin.part.info";
    const Road roads[] = {
        {"stopped: ended after the mark", TS_Stopped, true, {part, info}, {part, info}},
        {"stopped: between the partial file and its sidecar", TS_Stopped, true, {info}, {info}},
        // A partial file without its sidecar (never left so by a delete, which takes the
        // partial file first) is not known to be the download's: it stays.
        {"stopped: the sidecar gone first", TS_Stopped, true, {part}, {}},
        {"stopped: ended after the files", TS_Stopped, true, {}, {}},
        {"stopped, a user's file at the name",
         TS_Stopped,
         true,
         {"f.bin", part, info},
         {part, info}},
        {"stand-by", TS_StandBy, true, {part, info}, {part, info}},
        {"waiting for a place", TS_StartWaiting, true, {part, info}, {part, info}},
        {"starting", TS_StartPending, true, {part, info}, {part, info}},
        {"downloading", TS_Started, true, {part, info}, {part, info}},
        {"stopping", TS_StopPending, true, {info}, {info}},
        {"failed", TS_Failed, true, {part, info}, {part, info}},
        {"unknown", TS_Unknown, true, {info}, {info}},
        {"finished: ended after the mark", TS_Succeeded, true, {"f.bin"}, {"f.bin"}},
        {"finished: ended after the file", TS_Succeeded, true, {}, {}},
        {"finished, the file not its own", TS_Succeeded, false, {"f.bin"}, {}},
        {"stopped, the files another task's", TS_Stopped, false, {part, info}, {}},
        // Files of another download at the name (their sidecar names another URL), or a
        // user's partial file without a sidecar: not the task's, they stay.
        {"stopped, another download's files at the name", TS_Stopped, true, {part, "*" + info}, {}},
        {"stopped, a user's partial file without a sidecar", TS_Stopped, true, {part}, {}},
    };
    const std::string bystanders[] = {"g.bin.part", "g.bin.part.info", "f.bin.old"};
    zu_test::HttpTestServer server(
        [](const std::string&, int, int) { return zu_test::HttpTestServer::Reply{""}; });
    std::vector<LONGLONG> ids;
    for (std::size_t i = 0; i < std::size(roads); ++i) {
        ids.push_back(
            IdOf(CreateIn(server.Url("/f.bin"), "m" + std::to_string(i), L"f.bin").get()));
    }
    // A row whose name leaves its folder: nothing beside the folder is deleted.
    const LONGLONG outside = IdOf(CreateIn(server.Url("/o.bin"), "o/in", L"o.bin").get());
    const LONGLONG claimed = IdOf(CreateIn(server.Url("/c.bin"), "c", L"f.bin").get());
    const LONGLONG claimant = IdOf(CreateIn(server.Url("/c2.bin"), "c", L"f.bin").get());
    ASSERT_TRUE(Settle());
    Restart();
    {
        testing::BoundFile file(DataFolder() + "/TaskDb.dat");
        for (std::size_t i = 0; i < std::size(roads); ++i) {
            ASSERT_TRUE(file.Exec(
                "UPDATE TaskBase SET Status=" + std::to_string(0x44540000 + roads[i].status) +
                ", FileCreated=" + (roads[i].own ? "1" : "0") +
                " WHERE TaskId=" + std::to_string(ids[i])));
        }
        ASSERT_TRUE(
            file.ExecWithText(L"UPDATE TaskBase SET Name=?1, Status=?2, FileCreated=1 "
                              L"WHERE TaskId=?3",
                              L"..", {0x44540000 + TS_Stopped, outside}));
    }
    for (std::size_t i = 0; i < std::size(roads); ++i) {
        const std::string folder = DataFolder() + "/m" + std::to_string(i);
        for (const std::string& name : roads[i].left) {
            if (name[0] == '*') {
                MakeDownloadFile(folder + "/" + name.substr(1), server.Url("/other.bin"));
            } else {
                MakeDownloadFile(folder + "/" + name, server.Url("/f.bin"));
            }
        }
        for (const std::string& name : bystanders) {
            MakeFile(folder + "/" + name);
        }
    }
    // What the name would reach: the folder's own name with the engine's endings.
    for (const char* name : {"o.part", "o.part.info"}) {
        MakeFile(DataFolder() + "/" + name);
    }
    // A marked row whose files another task loaded now claims: they stay.
    {
        testing::BoundFile file(DataFolder() + "/TaskDb.dat");
        ASSERT_TRUE(file.Exec("UPDATE TaskBase SET Status=" + std::to_string(TS_Stopped) +
                              ", FileCreated=1 WHERE TaskId=" + std::to_string(claimant)));
        ASSERT_TRUE(
            file.Exec("UPDATE TaskBase SET Status=" + std::to_string(0x44540000 + TS_Stopped) +
                      ", FileCreated=1 WHERE TaskId=" + std::to_string(claimed)));
    }
    MakeFile(DataFolder() + "/c/f.bin.part");
    MakeFile(DataFolder() + "/c/f.bin.part.info");

    Restart();
    com_ptr<TaskLoadSink> sink = Load();
    for (std::size_t i = 0; i < std::size(roads); ++i) {
        SCOPED_TRACE(roads[i].what);
        EXPECT_EQ(sink->tasks.count(ids[i]), 0u);
        EXPECT_TRUE(RowGone(ids[i])) << StoredStatus(ids[i]);
        std::set<std::string> expected(std::begin(bystanders), std::end(bystanders));
        for (const std::string& name : roads[i].left) {
            expected.insert(name[0] == '*' ? name.substr(1) : name);
        }
        for (const std::string& name : roads[i].gone) {
            expected.erase(name);
        }
        EXPECT_EQ(FilesIn(DataFolder() + "/m" + std::to_string(i)), expected);
    }
    EXPECT_EQ(sink->tasks.count(outside), 0u);
    EXPECT_TRUE(RowGone(outside));
    EXPECT_TRUE(fs::exists(DataFolder() + "/o.part") && fs::exists(DataFolder() + "/o.part.info"));
    EXPECT_EQ(sink->tasks.count(claimed), 0u);
    EXPECT_TRUE(RowGone(claimed));
    EXPECT_EQ(sink->tasks.count(claimant), 1u);
    EXPECT_EQ(FilesIn(DataFolder() + "/c"),
              (std::set<std::string>{"f.bin.part", "f.bin.part.info"}));
}

// Where a process ended during a destroy with the file, and what lies at the task's name at the
// next start. The row is written as each step leaves it: not marked yet; marked with the
// deletes not sent (CompletionTime 0); marked with the time the deletes were sent (a FILETIME);
// marked by an earlier version (the completion stamp, whole seconds since 1970 << 24, kept
// there). The next start deletes only the files written by the time the deletes were sent (a
// user's file made later stays, one copied in with an older time is taken for the task's own),
// and deletes the marked row whatever it finds.
TEST_F(DestroyWithFileTest, TheNextStartDeletesOnlyFilesWrittenBeforeTheDeletesWereSent) {
    enum class Step { kBeforeMark, kMarked, kSent, kEarlierVersion };
    enum class AtName { kOwn, kNothing, kUserLater, kUserOldTime, kPartialLater };
    struct Status {
        const char* what;
        ULONG status;
        bool own;  // FileCreated: the files at the name are the task's own
        bool recycled;
    };
    const Status statuses[] = {
        {"waiting", TS_StartWaiting, true, false},
        {"starting", TS_StartPending, true, false},
        {"downloading", TS_Started, true, false},
        {"stopping", TS_StopPending, true, false},
        {"stopped", TS_Stopped, true, false},
        {"failed", TS_Failed, true, false},
        {"finished", TS_Succeeded, true, false},
        {"finished, the file not its own", TS_Succeeded, false, false},
        {"finished, in the recycle bin", TS_Succeeded, true, true},
        {"stopped, in the recycle bin", TS_Stopped, true, true},
    };
    struct Road {
        std::string what;
        Status status;
        Step step;
        AtName at;
    };
    std::vector<Road> roads;
    const char* const atNames[] = {"its own files", "nothing", "a user's later file",
                                   "a user's file with an older time", "a later partial file"};
    const char* const stepNames[] = {"before the mark", "deletes not sent", "deletes sent",
                                     "marked by an earlier version"};
    const auto add = [&](const Status& status, Step step, AtName at) {
        roads.push_back({std::string(status.what) + ", " + stepNames[static_cast<int>(step)] +
                             ", " + atNames[static_cast<int>(at)],
                         status, step, at});
    };
    for (const Status& status : statuses) {
        add(status, Step::kMarked, AtName::kOwn);
        add(status, Step::kMarked, AtName::kNothing);
        for (const AtName at :
             {AtName::kOwn, AtName::kNothing, AtName::kUserLater, AtName::kUserOldTime}) {
            add(status, Step::kSent, at);
        }
    }
    add(statuses[4], Step::kSent, AtName::kPartialLater);
    add(statuses[4], Step::kBeforeMark, AtName::kOwn);
    add(statuses[6], Step::kBeforeMark, AtName::kOwn);
    for (const AtName at : {AtName::kOwn, AtName::kUserLater}) {
        add(statuses[6], Step::kEarlierVersion, at);
        add(statuses[8], Step::kEarlierVersion, at);
    }

    zu_test::HttpTestServer server(
        [](const std::string&, int, int) { return zu_test::HttpTestServer::Reply{""}; });
    std::vector<LONGLONG> ids;
    for (std::size_t i = 0; i < roads.size(); ++i) {
        ids.push_back(
            IdOf(CreateIn(server.Url("/f.bin"), "t" + std::to_string(i), L"f.bin").get()));
    }
    ASSERT_TRUE(Settle());
    Restart();
    // The deletes were sent an hour ago; the task's own files were last written before that.
    const auto sentAt = std::chrono::system_clock::now() - 1h;
    const std::int64_t fileTime = FileTimeOf(sentAt);
    const std::int64_t stamp =
        std::chrono::duration_cast<std::chrono::seconds>(sentAt.time_since_epoch()).count() << 24;
    {
        testing::BoundFile file(DataFolder() + "/TaskDb.dat");
        for (std::size_t i = 0; i < roads.size(); ++i) {
            const Road& road = roads[i];
            std::int64_t completion = 0;
            if (road.step == Step::kSent) {
                completion = fileTime;
            } else if (road.step == Step::kEarlierVersion) {
                completion = stamp;
            }
            const std::int64_t status =
                (road.step == Step::kBeforeMark ? 0 : 0x44540000) + road.status.status;
            ASSERT_TRUE(file.Exec(
                "UPDATE TaskBase SET Status=" + std::to_string(status) + ", FileCreated=" +
                (road.status.own ? "1" : "0") + ", CompletionTime=" + std::to_string(completion) +
                (road.status.recycled ? ", RemovingToRecycleTime=" + std::to_string(stamp - 1)
                                      : std::string()) +
                " WHERE TaskId=" + std::to_string(ids[i])));
        }
    }
    const auto age = [](const std::string& path, std::chrono::hours by) {
        fs::last_write_time(path, fs::last_write_time(path) - by);
    };
    std::vector<std::set<std::string>> kept;
    for (std::size_t i = 0; i < roads.size(); ++i) {
        const Road& road = roads[i];
        const std::string folder = DataFolder() + "/t" + std::to_string(i);
        const std::vector<std::string> names =
            road.status.status == TS_Succeeded
                ? std::vector<std::string>{"f.bin"}
                : std::vector<std::string>{"f.bin.part", "f.bin.part.info"};
        std::set<std::string> left{"f.bin.old"};
        MakeFile(folder + "/f.bin.old");
        if (road.at != AtName::kNothing) {
            for (const std::string& name : names) {
                // The task's own files beside its sidecar; a user's are not a sidecar of it.
                if (road.at == AtName::kOwn || road.at == AtName::kPartialLater) {
                    MakeDownloadFile(folder + "/" + name, server.Url("/f.bin"));
                } else {
                    MakeFile(folder + "/" + name);
                }
                if (road.at == AtName::kOwn) {
                    age(folder + "/" + name, 2h);
                } else if (road.at == AtName::kUserOldTime) {
                    age(folder + "/" + name, 24h * 30);
                } else if (road.at == AtName::kPartialLater && name != "f.bin.part") {
                    age(folder + "/" + name, 2h);
                }
            }
        }
        const bool deletes = road.step != Step::kBeforeMark && road.status.own;
        for (const std::string& name : names) {
            // A user's partial file has no sidecar of the task's download, whatever its time.
            const bool later = road.at == AtName::kUserLater ||
                               (road.at == AtName::kUserOldTime && names.size() > 1) ||
                               (road.at == AtName::kPartialLater && name == "f.bin.part");
            if (road.at != AtName::kNothing && (!deletes || later)) {
                left.insert(name);
            }
        }
        kept.push_back(left);
    }

    Restart();
    com_ptr<TaskLoadSink> sink = Load();
    for (std::size_t i = 0; i < roads.size(); ++i) {
        SCOPED_TRACE(roads[i].what);
        const bool marked = roads[i].step != Step::kBeforeMark;
        EXPECT_EQ(sink->tasks.count(ids[i]), marked ? 0u : 1u);
        EXPECT_EQ(RowGone(ids[i]), marked) << StoredStatus(ids[i]);
        EXPECT_EQ(FilesIn(DataFolder() + "/t" + std::to_string(i)), kept[i]);
    }
}

// A file the next start cannot delete (its name is a folder with something in it) keeps the
// row marked, never loaded as a task; the start after it is deletable finishes the destroy.
TEST_F(DestroyWithFileTest, AFileThatCannotBeDeletedKeepsTheMarkForTheNextStart) {
    zu_test::HttpTestServer server(
        [](const std::string&, int, int) { return zu_test::HttpTestServer::Reply{""}; });
    const LONGLONG id = IdOf(CreateIn(server.Url("/k.bin"), "k", L"k.bin").get());
    ASSERT_TRUE(Settle());
    Restart();
    {
        testing::BoundFile file(DataFolder() + "/TaskDb.dat");
        ASSERT_TRUE(file.Exec("UPDATE TaskBase SET Status=" + std::to_string(0x44540006) +
                              ", FileCreated=1 WHERE TaskId=" + std::to_string(id)));
    }
    fs::create_directories(DataFolder() + "/k/k.bin.part");
    MakeFile(DataFolder() + "/k/k.bin.part/inside");
    MakeDownloadFile(DataFolder() + "/k/k.bin.part.info", server.Url("/k.bin"));
    Restart();
    EXPECT_EQ(Load()->tasks.count(id), 0u);
    EXPECT_EQ(StoredStatus(id), std::to_wstring(0x44540006));

    fs::remove_all(DataFolder() + "/k/k.bin.part");
    MakeFile(DataFolder() + "/k/k.bin.part");
    Restart();
    EXPECT_EQ(Load()->tasks.count(id), 0u);
    EXPECT_TRUE(RowGone(id));
    EXPECT_TRUE(FilesIn(DataFolder() + "/k").empty());
}

// A live destroy with the file, in every state a task can be destroyed in: while the task file
// is held locked by another connection the destroy's first write waits, and no file is deleted
// (the engine answers everything it was asked meanwhile); once the lock goes the row is
// marked, the files go and then the row. Destroyed without its file, the row goes and the
// files stay.
TEST_F(DestroyWithFileTest, ALiveDestroyMarksTheRowBeforeAnyFileGoes) {
    enum class State { kStandBy, kDownloading, kStopping, kStopped, kFinished };
    struct Road {
        const char* what;
        State state;
        LONG flag;
        std::set<std::string> kept;  // what stays in the task's folder
    };
    const Road roads[] = {
        {"stand-by", State::kStandBy, 1, {}},
        {"downloading", State::kDownloading, 1, {}},
        {"stopping, the stop's poll on its way", State::kStopping, 1, {}},
        {"stopped", State::kStopped, 1, {}},
        {"finished", State::kFinished, 1, {}},
        {"downloading, destroyed without its file",
         State::kDownloading,
         0,
         {"f.bin.part", "f.bin.part.info"}},
        {"finished, destroyed without its file", State::kFinished, 0, {"f.bin"}},
    };
    const std::string body = Body(100000);
    const std::size_t half = body.size() / 2;
    zu_test::HttpTestServer server([&](const std::string& request, int, int) {
        if (request.find("GET /whole") == 0) {
            return zu_test::HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\n\r\n" + body};
        }
        zu_test::HttpTestServer::Reply reply{
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nAccept-Ranges: bytes\r\n\r\n" + body.substr(0, half)};
        reply.hang = true;
        return reply;
    });
    for (std::size_t i = 0; i < std::size(roads); ++i) {
        const Road& road = roads[i];
        SCOPED_TRACE(road.what);
        const std::string name = "l" + std::to_string(i);
        const std::string folder = DataFolder() + "/" + name;
        const bool whole = road.state == State::kFinished;
        com_ptr<IP2spTask> task = CreateIn(server.Url(whole ? "/whole" : "/half"), name, L"f.bin");
        if (road.state != State::kStandBy) {
            ASSERT_EQ(task->Start(), S_OK);
        }
        if (whole) {
            ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
        } else if (road.state != State::kStandBy) {
            com_ptr<ITaskStatusDetail> detail;
            ASSERT_EQ(task->GetStatusDetail(detail.put()), S_OK);
            ASSERT_TRUE(platform::testing::PumpUntil(
                [&] {
                    ULONGLONG valid = 0;
                    detail->GetTotalReceiveValidSize(&valid);
                    return valid >= half && StatusOf(task.get()) == TS_Started &&
                           detail->IsFileCreated() == 1;
                },
                30s));
        }
        if (road.state == State::kStopped) {
            ASSERT_EQ(task->Stop(), S_OK);
            ASSERT_TRUE(WaitForStatus(task.get(), TS_Stopped));
        }
        ASSERT_TRUE(Settle());
        const std::set<std::string> before = FilesIn(folder);
        ASSERT_EQ(before.empty(), road.state == State::kStandBy);
        const LONGLONG id = IdOf(task.get());

        if (road.state == State::kStopping) {
            // Its poll is not applied until messages are pumped; its status write is let in
            // first, so the destroy's is the first to wait for the lock.
            ASSERT_EQ(task->Stop(), S_OK);
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (StoredStatus(id) != std::to_wstring(TS_StopPending)) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline);
                std::this_thread::yield();
            }
        }
        testing::LockHolder lock(DataFolder() + "/TaskDb.dat", 0ms);
        ASSERT_TRUE(lock.Locked());
        ASSERT_EQ(manager_->DestroyTask(task.get(), road.flag), S_OK);
        // The engine runs nothing the destroy sends before the mark's write has run (it waits
        // for the task file's commands queued before it), and the lock holds that write.
        platform::testing::PumpUntil([] { return false; }, 200ms);
        EXPECT_EQ(FilesIn(folder), before);
        lock.Release();
        ASSERT_TRUE(Settle());
        EXPECT_TRUE(RowGone(id)) << StoredStatus(id);
        EXPECT_EQ(FilesIn(folder), road.kept);
    }
}

// A live destroy writes, before it sends its deletes, the time it sends them. A finished file
// the destroy cannot delete (a folder with something in it took its name) keeps the row marked
// with that time; a user's file put at the name after it stays at the next start, which
// deletes the row.
TEST_F(DestroyWithFileTest, ALiveDestroyStoresWhenItSentItsDeletes) {
    const std::string body = Body(1000);
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        return zu_test::HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body};
    });
    const std::string folder = DataFolder() + "/s";
    com_ptr<IP2spTask> task = CreateIn(server.Url("/s.bin"), "s", L"s.bin");
    ASSERT_EQ(task->Start(), S_OK);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
    ASSERT_TRUE(Settle());
    const LONGLONG id = IdOf(task.get());
    fs::remove(folder + "/s.bin");
    fs::create_directories(folder + "/s.bin");
    MakeFile(folder + "/s.bin/inside");
    const auto fileTimeNow = [] { return FileTimeOf(std::chrono::system_clock::now()); };
    const std::int64_t before = fileTimeNow();
    ASSERT_EQ(manager_->DestroyTask(task.get(), 1), S_OK);
    ASSERT_TRUE(Settle());
    const std::int64_t after = fileTimeNow();
    task.reset();
    {
        testing::BoundFile file(DataFolder() + "/TaskDb.dat");
        const auto rows = file.Rows(L"SELECT Status, CompletionTime FROM TaskBase WHERE TaskId=" +
                                    std::to_wstring(id));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], std::to_wstring(0x44540000 + TS_Succeeded));
        const std::int64_t sent = std::stoll(rows[0][1]);
        EXPECT_GE(sent, before);
        EXPECT_LE(sent, after);
    }
    fs::remove_all(folder + "/s.bin");
    MakeFile(folder + "/s.bin");
    Restart();
    EXPECT_EQ(Load()->tasks.count(id), 0u);
    EXPECT_TRUE(RowGone(id));
    EXPECT_EQ(FilesIn(folder), std::set<std::string>{"s.bin"});
}

// A mark a storage transaction holds is not in the task file: the destroy deletes nothing. The
// mark is a live task's write, so a Rollback is refused and the transaction stays begun; once
// it is committed (by Commit, or by the release after the refused Rollback) the next start
// finishes the destroy.
TEST_F(DestroyWithFileTest, AMarkATransactionHoldsDeletesNothingUntilItIsInTheFile) {
    const std::string body = Body(100000);
    const std::size_t half = body.size() / 2;
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        zu_test::HttpTestServer::Reply reply{
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nAccept-Ranges: bytes\r\n\r\n" + body.substr(0, half)};
        reply.hang = true;
        return reply;
    });
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "rollback refused, then released");
        const std::string name = commit ? "tc" : "tr";
        const std::string folder = DataFolder() + "/" + name;
        com_ptr<IP2spTask> task = StoppedHalfWay(server.Url("/t.bin"), name, L"t.bin");
        ASSERT_TRUE(task);
        const std::set<std::string> before = FilesIn(folder);
        ASSERT_EQ(before, (std::set<std::string>{"t.bin.part", "t.bin.part.info"}));
        const LONGLONG id = IdOf(task.get());

        com_ptr<IStorageTransaction> transaction;
        ASSERT_EQ(manager_->CreateStorageTransaction(transaction.put()), S_OK);
        ASSERT_EQ(transaction->Begin(), S_OK);
        ASSERT_EQ(manager_->DestroyTask(task.get(), 1), S_OK);
        ASSERT_TRUE(Settle());
        // A load in the window reads the mark, which is not in the file yet: a kill now would
        // bring the task back, so its files stay.
        Load();
        ASSERT_TRUE(Settle());
        EXPECT_EQ(FilesIn(folder), before);
        ASSERT_EQ(commit ? transaction->Commit() : transaction->Rollback(),
                  commit ? S_OK : kRollbackRefused);
        ASSERT_TRUE(Settle());
        EXPECT_EQ(FilesIn(folder), before);
        EXPECT_EQ(transaction->IsBegun(), commit ? S_FALSE : S_OK);
        transaction.reset();
        task.reset();

        Restart();
        com_ptr<TaskLoadSink> sink = Load();
        EXPECT_EQ(sink->tasks.count(id), 0u);
        EXPECT_TRUE(RowGone(id));
        EXPECT_EQ(FilesIn(folder), std::set<std::string>{});
    }
}

// Another download's partial file and sidecar (a task destroyed without its file left them),
// or a user's partial file, at a task's name are not the task's: a destroy of the task with its
// file, started or never started, in a later session, leaves them as they lie.
TEST_F(DestroyWithFileTest, ADestroyLeavesAnotherDownloadsFilesAtItsName) {
    const std::string body = Body(200000);
    zu_test::HttpTestServer server([&](const std::string& request, int, int) {
        if (request.find("/a.bin") != std::string::npos) {
            // Cut short: the task fails with its partial file and sidecar.
            zu_test::HttpTestServer::Reply reply{
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body.substr(0, 50000)};
            reply.close = true;
            return reply;
        }
        return zu_test::HttpTestServer::Reply{""};
    });
    struct Road {
        const char* what;
        bool another;  // another download's files; else a user's partial file alone
        bool start;
    };
    const Road roads[] = {
        {"another download's files, never started", true, false},
        {"another download's files, started", true, true},
        {"a user's partial file, never started", false, false},
    };
    std::vector<std::string> folders;
    for (std::size_t i = 0; i < std::size(roads); ++i) {
        folders.push_back("x" + std::to_string(i));
        if (roads[i].another) {
            com_ptr<IP2spTask> other = CreateIn(server.Url("/a.bin"), folders[i], L"f.bin");
            ASSERT_EQ(other->Start(), S_OK);
            ASSERT_TRUE(WaitForStatus(other.get(), TS_Failed));
            ASSERT_EQ(manager_->DestroyTask(other.get(), 0), S_OK);
        } else {
            fs::create_directories(DataFolder() + "/" + folders[i]);
            MakeFile(DataFolder() + "/" + folders[i] + "/f.bin.part");
        }
    }
    ASSERT_TRUE(Settle());
    Restart();
    for (std::size_t i = 0; i < std::size(roads); ++i) {
        SCOPED_TRACE(roads[i].what);
        const std::string folder = DataFolder() + "/" + folders[i];
        const std::set<std::string> before = FilesIn(folder);
        ASSERT_EQ(before.count("f.bin.part"), 1u);
        com_ptr<IP2spTask> task = CreateIn(server.Url("/f.bin"), folders[i], L"f.bin");
        if (roads[i].start) {
            task->Start();
        }
        ASSERT_TRUE(Settle());
        const LONGLONG id = IdOf(task.get());
        ASSERT_EQ(manager_->DestroyTask(task.get(), 1), S_OK);
        task.reset();
        ASSERT_TRUE(Settle());
        EXPECT_TRUE(RowGone(id));
        const std::set<std::string> after = FilesIn(folder);
        for (const std::string& name : before) {
            EXPECT_EQ(after.count(name), 1u) << name;
        }
    }
}

// A destroy with its file deletes the finished file it was made for (there when the destroy was
// decided, or when the next start found the marked row) and no file put at the name since.
// Until it has, an import of that file is kept out, however the import names it and in every
// session until the delete is done: the destroying one, the same manager opened again, a new
// manager, and a new one once its load has taken the marked row (the engine not started),
// whether the task was imported or downloaded into a folder given with a long-path prefix. A
// new file at the name is no file being deleted: it stays, and so does the row of its import.
TEST_F(DestroyWithFileTest, AnImportIsKeptOutExactlyWhileItsFileIsOneADestroyDeletes) {
    enum class Moment { kSameSession, kReopened, kNewManager, kNewManagerLoaded };
    const char* const momentNames[] = {"the destroying session", "the manager opened again",
                                       "a new manager", "a new manager, loaded"};
    struct Spelling {
        const char* what;
        std::wstring (*folder)(const std::wstring& name);
        const wchar_t* file;
        // The mark's folder and name read as the same text: the stored row keeps it out too.
        bool sameText;
    };
    static std::wstring drive;  // the host root's name for drive C:
    drive = L"Z:";
    for (const char c : StandInEnvironment::machine->DriveC()) {
        drive += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    }
    const Spelling spellings[] = {
        {"as the task names it", [](const std::wstring& f) { return L"C:\\data\\" + f; }, L"f.bin",
         true},
        {"in other case", [](const std::wstring& f) { return L"c:\\DATA\\" + f; }, L"F.BIN", true},
        {"a long-path prefix", [](const std::wstring& f) { return L"\\\\?\\C:\\data\\" + f; },
         L"f.bin", true},
        {"a device prefix", [](const std::wstring& f) { return L"\\\\.\\C:\\data\\" + f; },
         L"f.bin", true},
        {"another drive's name", [](const std::wstring& f) { return drive + L"\\data\\" + f; },
         L"f.bin", false},
        {"a link to its folder", [](const std::wstring& f) { return L"C:\\data\\" + f + L"-link"; },
         L"f.bin", false},
        {"a trailing dot", [](const std::wstring& f) { return L"C:\\data\\" + f; }, L"f.bin.",
         false},
        {"a trailing space", [](const std::wstring& f) { return L"C:\\data\\" + f; }, L"f.bin ",
         false},
        {"slashes", [](const std::wstring& f) { return L"C:/data/" + f + L"/"; }, L"f.bin", true},
        {"dot segments", [](const std::wstring& f) { return L"C:\\data\\.\\x\\..\\" + f; },
         L"f.bin", true},
    };
    // `closed` runs while no session is open.
    const auto open = [&](bool anew, bool engine, const std::function<void()>& closed = {}) {
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        if (closed) {
            closed();
        }
        if (anew) {
            manager_.reset();
            com_ptr<IClassFactory> factory;
            ASSERT_EQ(GetTessaryClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void()),
                      S_OK);
            ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITessary, manager_.put_void()), S_OK);
        }
        ASSERT_EQ(manager_->Initialize(L"C:\\data", 0), S_OK);
        if (engine) {
            ASSERT_EQ(manager_->InitializeDownloadInterface(), S_OK);
        }
    };
    // The server of the downloads, and of every row's URLs.
    const std::string body = Body(1000);
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        return zu_test::HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body};
    });
    const std::string base = server.Url("/");
    const auto url = [&](const std::string& folder, const char* what) {
        return std::wstring(base.begin(), base.end()) + std::wstring(folder.begin(), folder.end()) +
               L"/" + std::wstring(what, what + std::strlen(what));
    };
    // The loaded tasks of rows whose URL begins with `prefix`, with their URLs.
    const auto ByUrl = [](const TaskLoadSink& sink, const std::wstring& prefix) {
        std::vector<std::pair<com_ptr<IP2spTask>, std::wstring>> ours;
        for (const auto& [id, task] : sink.tasks) {
            BSTR text = nullptr;
            task->GetUrl(&text);
            const std::wstring got = text != nullptr ? std::wstring(text, SysStringLen(text)) : L"";
            SysFreeString(text);
            if (got.rfind(prefix, 0) == 0) {
                ours.emplace_back(task, got);
            }
        }
        return ours;
    };
    for (const Moment moment : {Moment::kSameSession, Moment::kReopened, Moment::kNewManager,
                                Moment::kNewManagerLoaded}) {
        SCOPED_TRACE(momentNames[static_cast<int>(moment)]);
        struct Row {
            std::string folder;
            const Spelling* spelling;
            // 0: the file as it was; 1: a new file put at its name once the session is open;
            // 2: put there while no session was open (before the reopen); 3: the same with a
            // time older than the destroy (moved in as copied with its time); 4: the file as
            // it was, its time ahead of the clock; 5: the file gone before the destroy, then an
            // older file moved to the name while closed.
            int replaced;
            // The task downloaded its file into a folder given with a long-path prefix (else it
            // was imported, its folder as the row's plain one).
            bool prefixed;
            HRESULT answer = E_PENDING;
        };
        std::vector<Row> rows;
        std::wstring ours = url("i" + std::to_string(static_cast<int>(moment)) + "-", "");
        ours.pop_back();
        for (const Spelling& spelling : spellings) {
            for (const int replaced : {0, 1, 2, 3, 4, 5}) {
                if (replaced >= 2 && replaced != 4 && moment == Moment::kSameSession) {
                    continue;
                }
                for (const bool prefixed : {false, true}) {
                    rows.push_back({"i" + std::to_string(static_cast<int>(moment)) + "-" +
                                        std::to_string(rows.size()),
                                    &spelling, replaced, prefixed});
                }
            }
        }
        ASSERT_NO_FATAL_FAILURE(open(true, true));
        std::vector<com_ptr<IP2spTask>> downloads;
        for (const Row& row : rows) {
            const std::string folder = DataFolder() + "/" + row.folder;
            fs::create_directories(folder);
            fs::create_directory_symlink(folder, folder + "-link");
            const std::wstring name(row.folder.begin(), row.folder.end());
            if (row.prefixed) {
                const std::wstring prefixed = L"\\\\?\\C:\\data\\" + name + L"\\";
                com_ptr<IP2spTask> task;
                ASSERT_EQ(manager_->CreateP2spTask(url(row.folder, "task").c_str(), L"",
                                                   prefixed.c_str(), L"f.bin", L"", nullptr, FALSE,
                                                   0, FALSE, nullptr, nullptr, 0, 0, task.put()),
                          S_OK);
                ASSERT_EQ(task->Commit(), S_OK);
                ASSERT_TRUE(SUCCEEDED(task->Start()));  // S_FALSE: waiting for a place
                downloads.push_back(task);
                continue;
            }
            MakeFile(folder + "/f.bin");
            ASSERT_EQ(manager_->ImportDownloadedTask(url(row.folder, "task").c_str(), L"",
                                                     (L"C:\\data\\" + name).c_str(), L"f.bin", L"",
                                                     -1, 10),
                      S_OK);
        }
        for (const com_ptr<IP2spTask>& task : downloads) {
            ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
        }
        downloads.clear();
        ASSERT_TRUE(Settle());
        for (const Row& row : rows) {
            if (row.replaced == 5) {
                fs::remove(DataFolder() + "/" + row.folder + "/f.bin");
            }
            if (row.replaced == 4) {
                const std::string file = DataFolder() + "/" + row.folder + "/f.bin";
                fs::last_write_time(file,
                                    fs::file_time_type::clock::now() + std::chrono::hours(24));
            }
        }
        std::size_t destroyed = 0;
        for (const auto& [task, text] : ByUrl(*Load().get(), ours)) {
            if (text.find(L"/task") != std::wstring::npos) {
                com_ptr<ITask> plain;
                ASSERT_EQ(task->QueryInterface(IID_ITask, plain.put_void()), S_OK);
                ASSERT_EQ(manager_->DestroyTask(plain.get(), 1), S_OK);
                ++destroyed;
            }
        }
        ASSERT_EQ(destroyed, rows.size());
        const auto replace = [&](const Row& row) {
            const std::string file = DataFolder() + "/" + row.folder + "/f.bin";
            std::ofstream(file + ".new", std::ios::binary) << "a new file";
            if (row.replaced == 3 || row.replaced == 5) {
                fs::last_write_time(file + ".new",
                                    fs::file_time_type::clock::now() - std::chrono::hours(1));
            }
            fs::rename(file + ".new", file);
        };
        // Nothing is pumped: the destroys' deletes wait for their marks' answers. A session
        // closed now leaves the marked rows, their files there, to a later start.
        if (moment != Moment::kSameSession) {
            ASSERT_NO_FATAL_FAILURE(open(moment != Moment::kReopened, false, [&] {
                for (const Row& row : rows) {
                    if (row.replaced == 2 || row.replaced == 3 || row.replaced == 5) {
                        replace(row);
                    }
                }
            }));
        }
        if (moment == Moment::kNewManagerLoaded) {
            EXPECT_TRUE(ByUrl(*Load().get(), ours).empty());
        }
        for (Row& row : rows) {
            if (row.replaced == 1) {
                replace(row);
            }
            const std::wstring folder =
                row.spelling->folder(std::wstring(row.folder.begin(), row.folder.end()));
            row.answer =
                manager_->ImportDownloadedTask(url(row.folder, "import").c_str(), L"",
                                               folder.c_str(), row.spelling->file, L"", -1, 10);
        }
        // The deletes run: those of the marked rows once the engine starts and a load took
        // them.
        ASSERT_EQ(manager_->InitializeDownloadInterface(), S_OK);
        if (moment == Moment::kReopened || moment == Moment::kNewManager) {
            Load();
        }
        ASSERT_TRUE(Settle());
        // The next start finishes whatever is left.
        ASSERT_NO_FATAL_FAILURE(open(true, true));
        std::set<std::wstring> imported;
        for (const auto& [task, text] : ByUrl(*Load().get(), ours)) {
            imported.insert(text);
            EXPECT_EQ(StatusOf(task.get()), TS_Succeeded);
        }
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.spelling->what) +
                         (row.replaced == 0   ? ", the file as it was"
                          : row.replaced == 1 ? ", a new file at the name"
                          : row.replaced == 2 ? ", a new file at the name while closed"
                          : row.replaced == 3 ? ", an older file moved to the name while closed"
                          : row.replaced == 4 ? ", the file as it was, its time ahead"
                                              : ", gone at the destroy, an older file moved in") +
                         (row.prefixed ? ", downloaded into a prefixed folder" : ", imported"));
            const std::string file = DataFolder() + "/" + row.folder + "/f.bin";
            // A trailing dot or blank, which the target system drops from a file's name, is no
            // name: refused at the call whatever lies at the file.
            const std::wstring_view given(row.spelling->file);
            const bool noName = given.back() == L'.' || given.back() == L' ';
            if (row.replaced == 0 || row.replaced == 4) {
                EXPECT_EQ(row.answer, noName ? E_INVALIDARG : kImportUrlTaken);
                EXPECT_FALSE(fs::exists(file));
            } else {
                if (noName) {
                    EXPECT_EQ(row.answer, E_INVALIDARG);
                } else if (!row.spelling->sameText || row.answer != kImportUrlTaken) {
                    // The stored mark also keeps out an import naming its file in its own text.
                    EXPECT_EQ(row.answer, S_OK);
                }
                EXPECT_EQ(testing::ReadHostFile(file), "a new file");
            }
            EXPECT_EQ(imported.count(url(row.folder, "import")), row.answer == S_OK ? 1u : 0u);
            EXPECT_EQ(imported.count(url(row.folder, "task")), 0u);
        }
    }
}

}  // namespace
}  // namespace download
namespace download {
namespace {

// A destroy with the file deletes the finished file its task downloaded, as it was, and no
// other: a file of another size at the name before the destroy (written anew, or another moved
// in), or any change of the file (written in place, replaced) between the destroy and its
// delete, keeps the file, whether the delete runs in the destroying session or at the next
// start. The file edited in place before the destroy, its size kept, is still the task's.
TEST_F(DestroyWithFileTest, ADestroyDeletesItsFinishedFileAsItWasAndNoOther) {
    enum class Change { kNone, kInPlace, kInPlaceSameSize, kInPlaceTimeKept, kOlderMovedIn };
    enum class When { kBeforeTheDestroy, kBeforeTheDelete };
    const std::string body = Body(1000);
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        return zu_test::HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body};
    });
    // Closes the session and opens one on a new manager, the engine not started.
    const auto reopen = [&] {
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        manager_.reset();
        com_ptr<IClassFactory> factory;
        ASSERT_EQ(GetTessaryClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void()),
                  S_OK);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITessary, manager_.put_void()), S_OK);
        ASSERT_EQ(manager_->Initialize(L"C:\\data", 0), S_OK);
    };
    const auto change = [&](const std::string& file, Change how) {
        switch (how) {
            case Change::kNone:
                break;
            case Change::kInPlace:
                // The same file written anew, shorter.
                std::ofstream(file, std::ios::binary | std::ios::trunc) << "the user's text";
                break;
            case Change::kInPlaceSameSize: {
                std::fstream(file, std::ios::binary | std::ios::in | std::ios::out) << "edited";
                fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::hours(1));
                break;
            }
            case Change::kInPlaceTimeKept: {
                // Edited in place, its size and time kept (as a tool that keeps the time does).
                const auto time = fs::last_write_time(file);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::fstream(file, std::ios::binary | std::ios::in | std::ios::out) << "edited";
                fs::last_write_time(file, time);
                break;
            }
            case Change::kOlderMovedIn:
                std::ofstream(file + ".new", std::ios::binary) << "the user's text";
                fs::last_write_time(file + ".new",
                                    fs::file_time_type::clock::now() - std::chrono::hours(24));
                fs::rename(file + ".new", file);
                break;
        }
    };
    for (const bool nextStart : {false, true}) {
        SCOPED_TRACE(nextStart ? "deleted at the next start" : "deleted in the session");
        struct Row {
            Change change;
            When when;
            std::string folder;
            LONGLONG id = 0;
        };
        std::vector<Row> rows;
        for (const Change how : {Change::kNone, Change::kInPlace, Change::kInPlaceSameSize,
                                 Change::kInPlaceTimeKept, Change::kOlderMovedIn}) {
            for (const When when : {When::kBeforeTheDestroy, When::kBeforeTheDelete}) {
                rows.push_back(
                    {how, when, std::string(nextStart ? "n" : "s") + std::to_string(rows.size())});
            }
        }
        std::vector<com_ptr<IP2spTask>> tasks;
        for (Row& row : rows) {
            tasks.push_back(CreateIn(server.Url("/" + row.folder), row.folder, L"f.bin"));
            row.id = IdOf(tasks.back().get());
            ASSERT_TRUE(SUCCEEDED(tasks.back()->Start()));
        }
        for (const com_ptr<IP2spTask>& task : tasks) {
            ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
        }
        tasks.clear();
        ASSERT_TRUE(Settle());
        // The destroys are made in a session whose engine is not started: their deletes wait.
        ASSERT_NO_FATAL_FAILURE(reopen());
        const auto file = [&](const Row& row) {
            return DataFolder() + "/" + row.folder + "/f.bin";
        };
        for (const Row& row : rows) {
            if (row.when == When::kBeforeTheDestroy) {
                change(file(row), row.change);
            }
        }
        com_ptr<TaskLoadSink> sink = Load();
        for (const Row& row : rows) {
            com_ptr<ITask> plain;
            ASSERT_EQ(sink->tasks.at(row.id)->QueryInterface(IID_ITask, plain.put_void()), S_OK);
            ASSERT_EQ(manager_->DestroyTask(plain.get(), 1), S_OK);
        }
        sink.reset();
        if (nextStart) {
            // Nothing pumped: the deletes wait for the marks' answers, and the session closed
            // now leaves them to the next start.
            ASSERT_NO_FATAL_FAILURE(reopen());
            Load();
        }
        for (const Row& row : rows) {
            if (row.when == When::kBeforeTheDelete) {
                change(file(row), row.change);
            }
        }
        ASSERT_EQ(manager_->InitializeDownloadInterface(), S_OK);
        ASSERT_TRUE(Settle());
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.change == Change::kNone      ? "the file as it was"
                                     : row.change == Change::kInPlace ? "written anew in place"
                                     : row.change == Change::kInPlaceSameSize
                                         ? "edited in place, its size kept"
                                     : row.change == Change::kInPlaceTimeKept
                                         ? "edited in place, its size and time kept"
                                         : "an older file of another size moved in") +
                         (row.when == When::kBeforeTheDestroy ? ", before the destroy"
                                                              : ", before the delete"));
            const bool itsOwn =
                row.change == Change::kNone || ((row.change == Change::kInPlaceSameSize ||
                                                 row.change == Change::kInPlaceTimeKept) &&
                                                row.when == When::kBeforeTheDestroy);
            EXPECT_EQ(fs::exists(file(row)), !itsOwn);
            EXPECT_TRUE(RowGone(row.id));
        }
    }
}

// The partial file and record an unfinished task's destroy deletes are kept out of an import
// until they are gone, however the import names them, as its finished file would be: in the
// destroying session and at the next start before any load.
TEST_F(DestroyWithFileTest, AnImportOfAPartialFileADestroyDeletesIsKeptOut) {
    const std::string body = Body(100000);
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        zu_test::HttpTestServer::Reply reply{
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nAccept-Ranges: bytes\r\n\r\n" + body.substr(0, body.size() / 2)};
        reply.hang = true;
        return reply;
    });
    for (const bool nextStart : {false, true}) {
        for (const bool renamed : {false, true}) {
            SCOPED_TRACE(nextStart ? "at the next start" : "in the destroying session");
            SCOPED_TRACE(renamed ? "renamed just before the destroy" : "at its name");
            const std::string name = std::string(nextStart ? "pn" : "ps") + (renamed ? "r" : "");
            const std::string folder = DataFolder() + "/" + name;
            com_ptr<IP2spTask> task = StoppedHalfWay(server.Url("/t.bin"), name, L"t.bin");
            ASSERT_TRUE(task);
            ASSERT_EQ(FilesIn(folder), (std::set<std::string>{"t.bin.part", "t.bin.part.info"}));
            const LONGLONG id = IdOf(task.get());
            if (renamed) {
                // The move of the partial file to the new name is queued, not run.
                ASSERT_TRUE(SUCCEEDED(task->SetFileName(L"u.bin", 0, TRUE)));
            }
            ASSERT_EQ(manager_->DestroyTask(task.get(), 1), S_OK);
            task.reset();
            if (nextStart) {
                // Closed before the deletes were sent: the next start has them to do.
                ASSERT_EQ(manager_->Uninitialize(0), S_OK);
                manager_.reset();
                com_ptr<IClassFactory> factory;
                ASSERT_EQ(
                    GetTessaryClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void()),
                    S_OK);
                ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITessary, manager_.put_void()),
                          S_OK);
                ASSERT_EQ(manager_->Initialize(L"C:\\data", 0), S_OK);
                ASSERT_EQ(manager_->InitializeDownloadInterface(), S_OK);
            }
            const std::wstring wide(name.begin(), name.end());
            for (const wchar_t* file : {L"t.bin.part", L"t.bin.part.info", L"T.BIN.PART"}) {
                const std::wstring url = L"http://127.0.0.1:1/" + wide + file;
                const HRESULT answer = manager_->ImportDownloadedTask(
                    url.c_str(), L"", (L"c:\\DATA\\" + wide).c_str(), file, L"", -1, 10);
                // The new name's move may have run on the engine's worker already: an import
                // of a name nothing lies at any more is no import of a file being deleted.
                const std::string there =
                    folder + "/" +
                    (file[0] == L'T' ? "t.bin.part" : std::string(file, file + wcslen(file)));
                if (!renamed || fs::exists(there)) {
                    EXPECT_EQ(answer, kImportUrlTaken);
                }
            }
            if (nextStart) {
                Load();
            }
            ASSERT_TRUE(Settle());
            EXPECT_EQ(FilesIn(folder), std::set<std::string>{});
            Restart();
            EXPECT_EQ(Load()->tasks.count(id), 0u);
            EXPECT_TRUE(RowGone(id));
        }
    }
}

// A destroy deletes the partial file its download made, wherever it is, and not a user's file
// put at that name: after the destroy (the session closed at once, or a transaction held the mark
// until the end), even one of the same size and time, or before it (shorter than the download
// held).
TEST_F(DestroyWithFileTest, AStoredDestroyDeletesOnlyThePartialFileItsDownloadMade) {
    const std::string body = Body(100000);
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        zu_test::HttpTestServer::Reply reply{
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nAccept-Ranges: bytes\r\n\r\n" + body.substr(0, body.size() / 2)};
        reply.hang = true;
        return reply;
    });
    enum class Then {
        kAsItWas,
        kReplaced,
        kReplacedSameSizeAndTime,
        kReplacedBefore,
        kReplacedLongerBefore
    };
    const char* const thens[] = {"the partial file as it was", "a user's file put in its place",
                                 "a user's file of its size and time put in its place",
                                 "a user's shorter file put in its place before the destroy",
                                 "a user's longer file put in its place before the destroy"};
    for (const bool transaction : {false, true}) {
        for (const Then then : {Then::kAsItWas, Then::kReplaced, Then::kReplacedSameSizeAndTime,
                                Then::kReplacedBefore, Then::kReplacedLongerBefore}) {
            SCOPED_TRACE(transaction ? "a transaction held the mark" : "closed at once");
            SCOPED_TRACE(thens[static_cast<int>(then)]);
            const std::string name =
                std::string(transaction ? "sx" : "sc") + std::to_string(static_cast<int>(then));
            const std::string folder = DataFolder() + "/" + name;
            const std::string partial = folder + "/t.bin.part";
            com_ptr<IP2spTask> task = StoppedHalfWay(server.Url("/t.bin"), name, L"t.bin");
            ASSERT_TRUE(task);
            ASSERT_EQ(FilesIn(folder), (std::set<std::string>{"t.bin.part", "t.bin.part.info"}));
            const LONGLONG id = IdOf(task.get());
            const auto replace = [&] {
                const std::string was = testing::ReadHostFile(partial);
                const auto time = fs::last_write_time(partial);
                fs::remove(partial);
                std::ofstream(partial, std::ios::binary)
                    << (then == Then::kReplacedSameSizeAndTime ? std::string(was.size(), 'u')
                        : then == Then::kReplacedLongerBefore  ? std::string(was.size() + 1000, 'u')
                                                               : std::string("the user's text"));
                fs::last_write_time(partial, then == Then::kReplacedSameSizeAndTime
                                                 ? time
                                                 : time - std::chrono::hours(24 * 30));
            };
            if (then == Then::kReplacedBefore || then == Then::kReplacedLongerBefore) {
                replace();
            }
            com_ptr<IStorageTransaction> held;
            if (transaction) {
                ASSERT_EQ(manager_->CreateStorageTransaction(held.put()), S_OK);
                ASSERT_EQ(held->Begin(), S_OK);
            }
            ASSERT_EQ(manager_->DestroyTask(task.get(), 1), S_OK);
            task.reset();
            if (transaction) {
                ASSERT_TRUE(Settle());
                ASSERT_EQ(held->Commit(), S_OK);
                held.reset();
            }
            ASSERT_EQ(manager_->Uninitialize(0), S_OK);
            manager_.reset();
            if (then == Then::kReplaced || then == Then::kReplacedSameSizeAndTime) {
                replace();
            }
            std::set<std::string> left;
            if (then != Then::kAsItWas) {
                left.insert("t.bin.part");
            }
            const std::string user = testing::ReadHostFile(partial);
            SetUp();
            Load();
            ASSERT_TRUE(Settle());
            EXPECT_EQ(FilesIn(folder), left);
            if (then != Then::kAsItWas) {
                EXPECT_TRUE(testing::ReadHostFile(partial) == user) << "the user's file changed";
            }
            EXPECT_TRUE(RowGone(id)) << StoredStatus(id);
        }
    }
}

// A download the engine finished before the task heard of it (a Restart of a finished task,
// destroyed with its file at once) leaves nothing: its whole file goes with it.
TEST_F(DestroyWithFileTest, ADestroyTakesTheFileItsEngineFinishedUnseen) {
    const std::string body = Body(1000);
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        return zu_test::HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body};
    });
    const std::string folder = DataFolder() + "/us";
    com_ptr<IP2spTask> task = CreateIn(server.Url("/u.bin"), "us", L"u.bin");
    ASSERT_EQ(task->Start(), S_OK);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
    ASSERT_TRUE(Settle());
    const LONGLONG id = IdOf(task.get());
    ASSERT_NO_FATAL_FAILURE(RestartAndLetItsEngineFinishUnseen(task.get(), folder));
    ASSERT_EQ(manager_->DestroyTask(task.get(), 1), S_OK);
    task.reset();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(FilesIn(folder), std::set<std::string>{});
    EXPECT_TRUE(RowGone(id)) << StoredStatus(id);
}

// A file the user puts at the partial file's, the record's or the whole file's name of a download
// the engine finished before the task heard of it is not the download's: a Restart, a destroy
// with the file or the poll that tells the end leaves it as it was put, and the task is never
// told finished with it.
TEST_F(DestroyWithFileTest, AUsersFileBesideADownloadItsEngineFinishedUnseenStays) {
    const std::string body = Body(1000);
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        return zu_test::HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body};
    });
    enum class Then { kRestart, kDestroy, kPoll };
    const char* const thens[] = {"restart", "destroy", "poll"};
    int round = 0;
    // Of another size than the download, and of its very size: neither is taken for it.
    for (const std::size_t size : {std::size_t{777}, body.size()}) {
        const std::string users(size, 'U');
        for (const char* at : {".part", ".part.info", ""}) {
            for (const Then then : {Then::kRestart, Then::kDestroy, Then::kPoll}) {
                SCOPED_TRACE(std::string("u.bin") + at + ", " + thens[static_cast<int>(then)] +
                             ", " + std::to_string(size) + " bytes");
                const std::string name = "uf" + std::to_string(++round);
                const std::string folder = DataFolder() + "/" + name;
                com_ptr<IP2spTask> task = CreateIn(server.Url("/u.bin"), name, L"u.bin");
                ASSERT_EQ(task->Start(), S_OK);
                ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
                ASSERT_TRUE(Settle());
                ASSERT_NO_FATAL_FAILURE(RestartAndLetItsEngineFinishUnseen(task.get(), folder));
                const std::string put = folder + "/u.bin" + at;
                std::ofstream(folder + "/users", std::ios::binary) << users;
                fs::rename(folder + "/users", put);
                switch (then) {
                    case Then::kRestart:
                        ASSERT_EQ(task->Restart(), S_OK);
                        ASSERT_TRUE(Ends(task.get()));
                        break;
                    case Then::kDestroy:
                        ASSERT_EQ(manager_->DestroyTask(task.get(), 1), S_OK);
                        break;
                    case Then::kPoll:
                        ASSERT_TRUE(Ends(task.get()));
                        EXPECT_EQ(StatusOf(task.get()), *at == '\0' ? TS_Failed : TS_Succeeded);
                        break;
                }
                task.reset();
                ASSERT_TRUE(Settle());
                EXPECT_TRUE(testing::ReadHostFile(put) == users);
            }
        }
    }
}

// Two tasks of one URL and name started together: the engine gives the second another name
// before either has heard which. Destroying the second with its file, at once or at the next
// start, leaves the first's download whole.
TEST_F(DestroyWithFileTest, ADestroyLeavesTheFilesOfAnotherTaskStartedAtItsName) {
    const std::string body = Body(100000);
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        zu_test::HttpTestServer::Reply reply{
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nAccept-Ranges: bytes\r\n\r\n" + body.substr(0, body.size() / 2)};
        reply.hang = true;
        return reply;
    });
    for (const bool nextStart : {false, true}) {
        SCOPED_TRACE(nextStart ? "at the next start" : "in the session");
        const std::string name = nextStart ? "dn" : "ds";
        const std::string folder = DataFolder() + "/" + name;
        com_ptr<IP2spTask> first = CreateIn(server.Url("/d.bin"), name, L"d.bin");
        const LONGLONG firstId = IdOf(first.get());
        ASSERT_EQ(first->Start(), S_OK);
        com_ptr<IP2spTask> second = CreateIn(server.Url("/d.bin"), name, L"d.bin");
        ASSERT_EQ(second->Start(), S_OK);
        com_ptr<IStorageTransaction> held;
        if (nextStart) {
            ASSERT_EQ(manager_->CreateStorageTransaction(held.put()), S_OK);
            ASSERT_EQ(held->Begin(), S_OK);
        }
        ASSERT_EQ(manager_->DestroyTask(second.get(), 1), S_OK);
        second.reset();
        com_ptr<ITaskStatusDetail> detail;
        ASSERT_EQ(first->GetStatusDetail(detail.put()), S_OK);
        ASSERT_TRUE(platform::testing::PumpUntil(
            [&] { return detail->IsFileCreated() == 1 && StatusOf(first.get()) == TS_Started; },
            30s));
        ASSERT_TRUE(Settle());
        if (nextStart) {
            ASSERT_EQ(held->Commit(), S_OK);
            held.reset();
            ASSERT_EQ(first->Stop(), S_OK);
            ASSERT_TRUE(WaitForStatus(first.get(), TS_Stopped));
            first.reset();
            detail.reset();
            Restart();
            com_ptr<TaskLoadSink> sink = Load();
            EXPECT_EQ(sink->tasks.count(firstId), 1u);
        }
        ASSERT_TRUE(Settle());
        // The first's partial file and record, whatever name the engine gave the second. The
        // session closed before the second's engine task was let go leaves what that made under
        // the name the engine gave it (the mark could not tell those files).
        const std::set<std::string> files = FilesIn(folder);
        EXPECT_EQ(files.count("d.bin.part") + files.count("d.bin.part.info"), 2u);
        if (!nextStart) {
            EXPECT_EQ(files, (std::set<std::string>{"d.bin.part", "d.bin.part.info"}));
        }
        EXPECT_FALSE(testing::ReadHostFile(folder + "/d.bin.part").empty());
    }
}

// A call that discards or starts over a download takes the partial file that lay at its name when
// it was asked: a user's file moved into its place before the engine got to it (the task file
// held locked keeps the engine's work waiting) stays as it is, whatever the task does next.
TEST_F(DestroyWithFileTest, AFileMovedInPlaceOfThePartialFileStays) {
    enum class State { kDownloading, kStopping, kStopped };
    struct Road {
        const char* what;
        State state;
        std::function<HRESULT(ITessary*, IP2spTask*)> call;
        bool destroys;
        bool before = false;     // the file is moved in before the call
        bool afterStep = false;  // the file is moved in once the call's step has run
        const char* at = "f.bin.part";
        bool removed = false;  // the task's partial file is removed before the call
    };
    const auto destroy = [](ITessary* manager, IP2spTask* task) {
        return manager->DestroyTask(task, 1);
    };
    const auto restart = [](ITessary*, IP2spTask* task) { return task->Restart(); };
    const auto rename = [](ITessary*, IP2spTask* task) {
        return task->SetFileName(L"g.bin", 0, FALSE);
    };
    const auto start = [](ITessary*, IP2spTask* task) { return task->Start(); };
    std::wstring otherUrl;
    const auto move = [&otherUrl](ITessary*, IP2spTask* task) {
        return task->ChangeUrl(otherUrl.c_str(), L"");
    };
    const Road roads[] = {
        {"downloading, destroyed", State::kDownloading, destroy, true},
        {"stopping, destroyed", State::kStopping, destroy, true},
        {"stopped, destroyed", State::kStopped, destroy, true},
        {"downloading, restarted", State::kDownloading, restart, false},
        {"downloading, renamed", State::kDownloading, rename, false},
        {"stopped, renamed", State::kStopped, rename, false},
        {"stopped, started", State::kStopped, start, false},
        {"stopped, started with the file moved in before", State::kStopped, start, false, true},
        {"stopped, restarted with the file moved in before", State::kStopped, restart, false, true},
        {"stopped, restarted", State::kStopped, restart, false},
        {"stopped, new URL", State::kStopped, move, false},
        {"stopped, new URL with the file moved in before", State::kStopped, move, false, true},
        {"stopped, renamed, the file moved in at the new name once moved", State::kStopped, rename,
         false, false, true, "g.bin.part"},
        // Nothing lies at the partial file's name when the call is made.
        {"removed, downloading, destroyed", State::kDownloading, destroy, true, false, false,
         "f.bin.part", true},
        {"removed, stopped, destroyed", State::kStopped, destroy, true, false, false, "f.bin.part",
         true},
        {"removed, downloading, restarted", State::kDownloading, restart, false, false, false,
         "f.bin.part", true},
        {"removed, stopped, restarted", State::kStopped, restart, false, false, false, "f.bin.part",
         true},
        {"removed, downloading, renamed", State::kDownloading, rename, false, false, false,
         "f.bin.part", true},
        {"removed, stopped, renamed", State::kStopped, rename, false, false, false, "f.bin.part",
         true},
        {"removed, stopped, started", State::kStopped, start, false, false, false, "f.bin.part",
         true},
        {"removed, stopped, new URL", State::kStopped, move, false, false, false, "f.bin.part",
         true},
        {"removed, stopped, started, the file moved in once the step ran", State::kStopped, start,
         false, false, true, "f.bin.part", true},
    };
    const std::string body = Body(100000);
    const std::size_t half = body.size() / 2;
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        zu_test::HttpTestServer::Reply reply{
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nETag: \"v1\"\r\nAccept-Ranges: bytes\r\n\r\n" + body.substr(0, half)};
        reply.hang = true;
        return reply;
    });
    // Longer than what the task holds, shorter than the download.
    const std::string user(75000, 'U');
    const std::string moved = server.Url("/f.bin?2");
    otherUrl.assign(moved.begin(), moved.end());
    for (std::size_t i = 0; i < std::size(roads); ++i) {
        const Road& road = roads[i];
        SCOPED_TRACE(road.what);
        const std::string name = "mp" + std::to_string(i);
        const std::string folder = DataFolder() + "/" + name;
        com_ptr<IP2spTask> task = CreateIn(server.Url("/f.bin"), name, L"f.bin");
        ASSERT_EQ(task->Start(), S_OK);
        com_ptr<ITaskStatusDetail> detail;
        ASSERT_EQ(task->GetStatusDetail(detail.put()), S_OK);
        ASSERT_TRUE(platform::testing::PumpUntil(
            [&] {
                ULONGLONG valid = 0;
                detail->GetTotalReceiveValidSize(&valid);
                return valid >= half && StatusOf(task.get()) == TS_Started &&
                       detail->IsFileCreated() == 1;
            },
            30s));
        if (road.state == State::kStopped) {
            ASSERT_EQ(task->Stop(), S_OK);
            ASSERT_TRUE(WaitForStatus(task.get(), TS_Stopped));
        }
        ASSERT_TRUE(Settle());
        const LONGLONG id = IdOf(task.get());
        const std::string put = folder + "/" + road.at;
        if (road.removed) {
            fs::remove(folder + "/f.bin.part");
        }
        const auto moveIn = [&] {
            std::ofstream(folder + "/user.tmp", std::ios::binary) << user;
            fs::rename(folder + "/user.tmp", put);
        };
        if (road.state == State::kStopping) {
            ASSERT_EQ(task->Stop(), S_OK);
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (StoredStatus(id) != std::to_wstring(TS_StopPending)) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline);
                std::this_thread::yield();
            }
        }
        {
            testing::LockHolder lock(DataFolder() + "/TaskDb.dat", 0ms);
            ASSERT_TRUE(lock.Locked());
            if (road.before) {
                moveIn();
            }
            ASSERT_EQ(road.call(manager_.get(), task.get()), S_OK);
            if (!road.before && !road.afterStep) {
                moveIn();
            }
            lock.Release();
        }
        ASSERT_TRUE(Settle());
        if (road.afterStep) {
            moveIn();
        }
        if (!road.destroys) {
            // Whatever the task downloads next goes elsewhere.
            if (StatusOf(task.get()) == TS_Stopped) {
                ASSERT_EQ(task->Start(), S_OK);
            }
            ASSERT_TRUE(platform::testing::PumpUntil(
                [&] { return detail->IsFileCreated() == 1 || StatusOf(task.get()) == TS_Failed; },
                30s));
            ASSERT_EQ(task->Stop(), S_OK);
            ASSERT_TRUE(Settle());
        }
        EXPECT_TRUE(testing::ReadHostFile(put) == user);
        if (road.destroys) {
            task.reset();
            ASSERT_TRUE(Settle());
            EXPECT_TRUE(RowGone(id)) << StoredStatus(id);
            EXPECT_TRUE(testing::ReadHostFile(put) == user);
        }
    }
}

// A stopped download whose partial file and record the user removed, a file of the download's
// whole size put at its name: nothing tells that file is the download's (the engine keeps its
// record until the task has stored a finished download), so a start never takes it as the
// finished file. The download begins anew under a free name, and a destroy leaves the file.
TEST_F(DestroyWithFileTest, AWholeFileWhereTheDownloadsFilesWereRemovedIsNotItsEnd) {
    const std::string body = Body(100000);
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        zu_test::HttpTestServer::Reply reply{
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nETag: \"v1\"\r\nAccept-Ranges: bytes\r\n\r\n" + body.substr(0, body.size() / 2)};
        reply.hang = true;
        return reply;
    });
    const std::string folder = DataFolder() + "/wr";
    com_ptr<IP2spTask> task = StoppedHalfWay(server.Url("/f.bin"), "wr", L"f.bin");
    ASSERT_TRUE(task);
    fs::remove(folder + "/f.bin.part");
    fs::remove(folder + "/f.bin.part.info");
    const std::string users(body.size(), 'U');
    std::ofstream(folder + "/f.bin", std::ios::binary) << users;
    ASSERT_EQ(task->Start(), S_OK);
    com_ptr<ITaskStatusDetail> detail;
    ASSERT_EQ(task->GetStatusDetail(detail.put()), S_OK);
    ASSERT_TRUE(platform::testing::PumpUntil(
        [&] {
            return StatusOf(task.get()) == TS_Succeeded ||
                   (StatusOf(task.get()) == TS_Started && detail->IsFileCreated() == 1);
        },
        30s));
    EXPECT_NE(StatusOf(task.get()), TS_Succeeded);
    ASSERT_EQ(manager_->DestroyTask(task.get(), 1), S_OK);
    task.reset();
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(testing::ReadHostFile(folder + "/f.bin") == users);
}

// A task destroyed in an ended session is none of a later one's: a destroy of it fails.
TEST_F(DestroyWithFileTest, ATaskDestroyedInAnEndedSessionIsNoneOfTheNext) {
    com_ptr<IP2spTask> task = CreateIn("http://127.0.0.1:1/o.bin", "od", L"o.bin");
    ASSERT_EQ(manager_->DestroyTask(task.get(), 0), S_OK);
    EXPECT_EQ(manager_->DestroyTask(task.get(), 0), S_FALSE);
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    for (const bool again : {false, true}) {
        SCOPED_TRACE(again ? "a new session" : "no session");
        if (again) {
            ASSERT_EQ(manager_->Initialize(L"C:\\data", 0), S_OK);
        }
        EXPECT_TRUE(FAILED(manager_->DestroyTask(task.get(), 0)));
        EXPECT_TRUE(FAILED(manager_->DestroyTask(task.get(), 1)));
    }
}

// A task made and started before the load, of a stored unfinished task's URL and name, never
// continues that task's partial file: the engine gives it a free name, and the stored task,
// loaded, still holds its download as it was.
TEST_F(DestroyWithFileTest, ATaskMadeBeforeTheLoadLeavesAStoredTasksPartialFile) {
    const std::string body = Body(100000);
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        zu_test::HttpTestServer::Reply reply{
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nAccept-Ranges: bytes\r\n\r\n" + body.substr(0, body.size() / 2)};
        reply.hang = true;
        return reply;
    });
    com_ptr<IP2spTask> task = StoppedHalfWay(server.Url("/s.bin"), "sb", L"s.bin");
    ASSERT_TRUE(task);
    const LONGLONG id = IdOf(task.get());
    const std::string folder = DataFolder() + "/sb";
    const std::string partial = testing::ReadHostFile(folder + "/s.bin.part");
    ASSERT_FALSE(partial.empty());
    task.reset();
    Restart();
    com_ptr<IP2spTask> early = CreateIn(server.Url("/s.bin"), "sb", L"s.bin");
    ASSERT_EQ(early->Start(), S_OK);
    ASSERT_TRUE(platform::testing::PumpUntil(
        [&] { return FilesIn(folder).count("s (1).bin.part") == 1; }, 30s));
    ASSERT_EQ(early->Stop(), S_OK);
    ASSERT_TRUE(WaitForStatus(early.get(), TS_Stopped));
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(testing::ReadHostFile(folder + "/s.bin.part") == partial);
    com_ptr<TaskLoadSink> sink = Load();
    ASSERT_EQ(sink->tasks.count(id), 1u);
    EXPECT_TRUE(testing::ReadHostFile(folder + "/s.bin.part") == partial);
    EXPECT_EQ(FilesIn(folder).count("s.bin.part.info"), 1u);
}

// A finished task's Rename moves its own file only: a file of another size at its name is
// someone else's and keeps its name.
TEST_F(DestroyWithFileTest, ARenameLeavesAFileThatIsNotTheDownload) {
    const std::string body = Body(1000);
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        return zu_test::HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body};
    });
    com_ptr<IP2spTask> task = CreateIn(server.Url("/r.bin"), "rn", L"r.bin");
    ASSERT_EQ(task->Start(), S_OK);
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
    ASSERT_TRUE(Settle());
    const std::string folder = DataFolder() + "/rn";
    std::ofstream(folder + "/r.bin", std::ios::binary | std::ios::trunc) << "the user's text";
    EXPECT_EQ(task->Rename(L"s.bin"), kRenameSourceMissing);
    EXPECT_EQ(FilesIn(folder), std::set<std::string>{"r.bin"});
    EXPECT_EQ(testing::ReadHostFile(folder + "/r.bin"), "the user's text");
}

// A start asked before the engine runs leaves the partial file and its record as they are.
TEST_F(DestroyWithFileTest, AStartBeforeTheEngineRunsKeepsThePartialFile) {
    const std::string body = Body(100000);
    zu_test::HttpTestServer server([&](const std::string&, int, int) {
        zu_test::HttpTestServer::Reply reply{
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nAccept-Ranges: bytes\r\n\r\n" + body.substr(0, body.size() / 2)};
        reply.hang = true;
        return reply;
    });
    com_ptr<IP2spTask> task = StoppedHalfWay(server.Url("/k.bin"), "ke", L"k.bin");
    ASSERT_TRUE(task);
    const LONGLONG id = IdOf(task.get());
    const std::string folder = DataFolder() + "/ke";
    const std::string partial = testing::ReadHostFile(folder + "/k.bin.part");
    ASSERT_FALSE(partial.empty());
    task.reset();
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    manager_.reset();
    com_ptr<IClassFactory> factory;
    ASSERT_EQ(GetTessaryClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void()), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITessary, manager_.put_void()), S_OK);
    ASSERT_EQ(manager_->Initialize(L"C:\\data", 0), S_OK);
    com_ptr<TaskLoadSink> sink = Load();
    ASSERT_EQ(sink->tasks.count(id), 1u);
    sink->tasks.at(id)->Start();
    EXPECT_TRUE(Settle());
    EXPECT_EQ(testing::ReadHostFile(folder + "/k.bin.part"), partial);
    EXPECT_EQ(FilesIn(folder), (std::set<std::string>{"k.bin.part", "k.bin.part.info"}));
}

}  // namespace
}  // namespace download
