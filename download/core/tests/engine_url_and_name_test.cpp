// What the engine knows of a task's download (its engine task's URL, the URL, validators and
// size recorded beside the partial file, what a start over kept) follows the task's current URL
// and name, whatever the order of new URLs, new names, restarts and a new folder, and whatever
// the task was doing: no request goes to a URL the task left, no answer is taken without what
// was known of the file, and no file is left that no task owns.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download/core/tasks/pending_move.h"
#include "download/core/tests/support/engine_download_fixture.h"
#include "utility/tests/support/http_test_server.h"

namespace download {
namespace {

using platform::com_ptr;
using testing::Body;
using testing::ClosingHead;
using testing::ReadHostFile;
using testing::StandInEnvironment;
using namespace std::chrono_literals;

constexpr std::size_t kSize = 400000;
constexpr std::size_t kFirstCut = 100000;  // the first answer (200, its length) ends here
constexpr std::size_t kRange = 60000;      // each 206 brings at most this many bytes
constexpr std::size_t kWholeCut = 250000;  // a 200 without a length ends here

// What a request from the first byte is answered with, after the first: the same validator
// without a length, cut short of the size known; or the whole file with its length. A continue
// is always answered 206 with a short range, so the engine asks again while it runs.
enum class FromZero { kSameTagNoLengthCut, kWhole };

// What the task is doing when the calls come.
enum class State { kRunning, kStartPending, kStopPending, kStopped, kFailed };

enum class Call { kNewUrl, kNewName, kRestart, kNewFolder };

const char* TextOf(State state) {
    switch (state) {
        case State::kRunning:
            return "running";
        case State::kStartPending:
            return "start pending";
        case State::kStopPending:
            return "stop pending";
        case State::kStopped:
            return "stopped";
        case State::kFailed:
            return "failed";
    }
    return "";
}

const char* TextOf(Call call) {
    switch (call) {
        case Call::kNewUrl:
            return "new URL";
        case Call::kNewName:
            return "new name";
        case Call::kRestart:
            return "restart";
        case Call::kNewFolder:
            return "new folder";
    }
    return "";
}

class EngineUrlAndNameTest : public testing::EngineDownloadTest {
  protected:
    // A task "x.bin" of `url` in the machine's C:\data\<place> ("/" between folders), started
    // and failed after its first answer: its partial file and record lie there. `host`: the
    // folder's host path.
    void FailedAfterFirstAnswer(const std::string& place, const std::string& url,
                                com_ptr<IP2spTask>& task, std::string& host) {
        host = StandInEnvironment::machine->DriveC() + "/data/" + place;
        std::filesystem::create_directories(host);
        std::wstring folder = L"C:\\data\\" + std::wstring(place.begin(), place.end());
        std::replace(folder.begin(), folder.end(), L'/', L'\\');
        ASSERT_EQ(manager_->CreateP2spTask(std::wstring(url.begin(), url.end()).c_str(), L"",
                                           folder.c_str(), L"x.bin", L"", nullptr, FALSE, 0, FALSE,
                                           nullptr, nullptr, 0, 0, task.put()),
                  S_OK);
        ASSERT_EQ(task->Commit(), S_OK);
        ASSERT_EQ(task->Start(), S_OK);
        ASSERT_TRUE(WaitForStatus(task.get(), TS_Failed));
        ASSERT_TRUE(std::filesystem::exists(host + "/x.bin.part"));
    }
    // The manager ends and a new one loads the tasks (as the next process does); `task` is the
    // loaded task of the same id. `between` runs while no manager is up.
    void Reload(com_ptr<IP2spTask>& task, const std::function<void()>& between = {}) {
        ASSERT_TRUE(Settle());
        LONGLONG id = 0;
        task->GetId(&id);
        task.reset();
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        manager_.reset();
        if (between) {
            between();
        }
        SetUp();
        com_ptr<testing::TaskLoadSink> sink(new testing::TaskLoadSink);
        ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
        ASSERT_TRUE(platform::testing::PumpUntil([&] { return sink->complete; }, 30s));
        task = sink->tasks[id];
        ASSERT_TRUE(task);
    }
};

// Every request is answered as the first: 200 with the whole length, cut short.
zu_test::HttpTestServer::Reply FirstAnswerCutShort(const std::string& body) {
    zu_test::HttpTestServer::Reply reply;
    reply.close = true;
    reply.bytes = ClosingHead("200 OK", "Content-Length: " + std::to_string(kSize) +
                                            "\r\nETag: \"v1\"\r\nAccept-Ranges: bytes\r\n") +
                  body.substr(0, kFirstCut);
    return reply;
}

TEST_F(EngineUrlAndNameTest, ANewUrlOrNameReachesAllTheEngineKnowsOfTheDownload) {
    const std::string body = Body(kSize);
    struct Round {
        std::vector<std::string> requests;  // path, and " range" for a continue
        bool slowRangeSent = false;
    };
    std::mutex lock;
    std::map<std::string, Round> rounds;  // by the round's folder in the path
    FromZero fromZero = FromZero::kWhole;
    zu_test::HttpTestServer server([&](const std::string& request, int, int) {
        const std::string path = request.substr(4, request.find(' ', 4) - 4);
        const std::string round = path.substr(0, path.find('/', 1));
        const std::size_t range = request.find("Range: bytes=");
        std::size_t count = 0;
        bool slow = false;
        FromZero answer;
        {
            std::lock_guard<std::mutex> guard(lock);
            Round& kept = rounds[round];
            count = kept.requests.size();
            kept.requests.push_back(path + (range != std::string::npos ? " range" : ""));
            slow = range != std::string::npos && !kept.slowRangeSent;
            kept.slowRangeSent = kept.slowRangeSent || slow;
            answer = fromZero;
        }
        zu_test::HttpTestServer::Reply reply;
        reply.close = true;
        const std::string length = "Content-Length: " + std::to_string(kSize) + "\r\n";
        if (count == 0) {
            reply.bytes =
                ClosingHead("200 OK", length + "ETag: \"v1\"\r\nAccept-Ranges: bytes\r\n") +
                body.substr(0, kFirstCut);
            return reply;
        }
        if (range != std::string::npos) {
            const std::size_t from = std::stoul(request.substr(range + 13));
            const std::size_t end = std::min(from + kRange, kSize);
            reply.bytes = ClosingHead("206 Partial Content",
                                      "Content-Range: bytes " + std::to_string(from) + "-" +
                                          std::to_string(end - 1) + "/" + std::to_string(kSize) +
                                          "\r\nContent-Length: " + std::to_string(end - from) +
                                          "\r\nETag: \"v1\"\r\n") +
                          body.substr(from, end - from);
            // The first continue of a round takes half a second: the calls come while it runs.
            reply.bytesPerSecond = slow ? 2 * kRange : 0;
            return reply;
        }
        reply.bytes = answer == FromZero::kWhole
                          ? ClosingHead("200 OK", length + "ETag: \"v1\"\r\n") + body
                          : ClosingHead("200 OK", "ETag: \"v1\"\r\n") + body.substr(0, kWholeCut);
        // A whole answer does not end before a second call has come.
        reply.bytesPerSecond = answer == FromZero::kWhole ? 5 * kSize : 0;
        return reply;
    });

    std::vector<std::vector<Call>> sequences = {
        {Call::kNewUrl}, {Call::kNewName}, {Call::kRestart}, {Call::kNewFolder}};
    for (const Call first : {Call::kNewUrl, Call::kNewName, Call::kRestart}) {
        for (const Call second : {Call::kNewUrl, Call::kNewName, Call::kRestart}) {
            sequences.push_back({first, second});
        }
    }
    const State states[] = {State::kRunning, State::kStartPending, State::kStopPending,
                            State::kStopped, State::kFailed};
    int number = 0;
    for (const FromZero answer : {FromZero::kSameTagNoLengthCut, FromZero::kWhole}) {
        for (const State state : states) {
            for (const auto& calls : sequences) {
                ++number;
                std::string text = std::string(TextOf(state)) + ":";
                for (const Call call : calls) {
                    text += std::string(" ") + TextOf(call);
                }
                text += answer == FromZero::kWhole ? "; from zero whole"
                                                   : "; from zero 200 same tag, no length, cut";
                SCOPED_TRACE(text);
                const std::string round = "/r" + std::to_string(number);
                {
                    std::lock_guard<std::mutex> guard(lock);
                    fromZero = answer;
                }
                const std::wstring folder = L"C:\\data\\url\\r" + std::to_wstring(number);
                const std::string hostRoot =
                    StandInEnvironment::machine->DriveC() + "/data/url/r" + std::to_string(number);
                std::filesystem::create_directories(hostRoot);
                const auto wide = [&](const std::string& path) {
                    const std::string url = server.Url(round + path);
                    return std::wstring(url.begin(), url.end());
                };
                com_ptr<IP2spTask> task;
                ASSERT_EQ(manager_->CreateP2spTask(wide("/a.bin").c_str(), L"", folder.c_str(),
                                                   L"x.bin", L"", nullptr, FALSE, 0, FALSE, nullptr,
                                                   nullptr, 0, 0, task.put()),
                          S_OK);
                ASSERT_EQ(task->Commit(), S_OK);
                // The first answer ends short of its length: a partial file of the URL, with
                // its validator and size recorded beside it.
                ASSERT_EQ(task->Start(), S_OK);
                ASSERT_TRUE(WaitForStatus(task.get(), TS_Failed));
                const auto slowRangeSent = [&] {
                    std::lock_guard<std::mutex> guard(lock);
                    return rounds[round].slowRangeSent;
                };
                switch (state) {
                    case State::kRunning:
                    case State::kStopPending:
                    case State::kStopped:
                        ASSERT_EQ(task->Start(), S_OK);
                        ASSERT_TRUE(platform::testing::PumpUntil(slowRangeSent, 30s));
                        if (state != State::kRunning) {
                            ASSERT_EQ(task->Stop(), S_OK);
                        }
                        if (state == State::kStopped) {
                            ASSERT_TRUE(WaitForStatus(task.get(), TS_Stopped));
                        }
                        break;
                    case State::kStartPending:
                        ASSERT_EQ(task->Start(), S_OK);
                        ASSERT_EQ(StatusOf(task.get()), TS_StartPending);
                        break;
                    case State::kFailed:
                        break;
                }
                std::wstring name = L"x.bin";
                std::string path = "/a.bin";
                const wchar_t* const names[] = {L"y.bin", L"z.bin"};
                const char* const paths[] = {"/b.bin", "/c.bin"};
                int renames = 0;
                int moves = 0;
                std::size_t askedBefore = 0;  // requests before the last new URL
                for (const Call call : calls) {
                    switch (call) {
                        case Call::kNewUrl:
                            path = paths[moves++];
                            {
                                std::lock_guard<std::mutex> guard(lock);
                                askedBefore = rounds[round].requests.size();
                            }
                            EXPECT_EQ(task->ChangeUrl(wide(path).c_str(), L""), S_OK);
                            break;
                        case Call::kNewName:
                            name = names[renames++];
                            EXPECT_EQ(task->SetFileName(name.c_str(), 0, FALSE), S_OK);
                            break;
                        case Call::kRestart:
                            EXPECT_EQ(task->Restart(), S_OK);
                            break;
                        case Call::kNewFolder:
                            // Refused while the engine's record of the download lies in the
                            // folder; taken, the task follows it there.
                            task->SetSavePath((folder + L"\\moved").c_str());
                            break;
                    }
                }
                // Ended (a start over's answer cut short fails), started again: the task
                // continues what it knew and finishes whole.
                for (int start = 0; start < 3 && StatusOf(task.get()) != TS_Succeeded; ++start) {
                    const ULONG status = StatusOf(task.get());
                    if (status != TS_Started && status != TS_StartPending) {
                        EXPECT_TRUE(SUCCEEDED(task->Start()));
                    }
                    ASSERT_TRUE(Ends(task.get()));
                    if (StatusOf(task.get()) == TS_Succeeded) {
                        break;
                    }
                }
                EXPECT_EQ(StatusOf(task.get()), TS_Succeeded);
                EXPECT_EQ(NameOf(task.get()), name);
                const std::wstring saved = SavePathOf(task.get());
                std::string host = hostRoot;
                if (saved.find(L"moved") != std::wstring::npos) {
                    host += "/moved";
                }
                const std::string narrowName(name.begin(), name.end());
                EXPECT_TRUE(ReadHostFile(host + "/" + narrowName) == body);
                if (moves != 0) {
                    // After a new URL, the engine commands queued before it may still ask the
                    // URL before (a start and a start over each ask once); once the new URL
                    // was asked, every request goes to it.
                    std::lock_guard<std::mutex> guard(lock);
                    const std::vector<std::string>& requests = rounds[round].requests;
                    int before = 0;
                    bool moved = false;
                    for (std::size_t i = askedBefore; i < requests.size(); ++i) {
                        const bool current =
                            requests[i].substr(0, requests[i].find(' ')) == round + path;
                        EXPECT_TRUE(current || (!moved && ++before <= 2)) << requests[i];
                        moved = moved || current;
                    }
                }
                // One file, under the task's name: nothing is left that no task owns.
                EXPECT_TRUE(Settle());
                for (const auto& entry : std::filesystem::recursive_directory_iterator(hostRoot)) {
                    if (entry.is_directory()) {
                        continue;
                    }
                    EXPECT_EQ(entry.path().string(), host + "/" + narrowName);
                }
            }
        }
    }
}

// A destroy with the file, after the same calls on an unfinished task, deletes what the engine
// knew of the download wherever the calls left it: nothing of it stays in the folder.
TEST_F(EngineUrlAndNameTest, ADestroyWithTheFileAfterNewUrlsAndNamesLeavesNothing) {
    const std::string body = Body(kSize);
    zu_test::HttpTestServer server(
        [&](const std::string&, int, int) { return FirstAnswerCutShort(body); });
    const std::vector<std::vector<Call>> sequences = {
        {Call::kNewName},
        {Call::kNewName, Call::kNewName},
        {Call::kNewName, Call::kNewUrl},
        {Call::kNewUrl, Call::kNewName},
        {Call::kRestart, Call::kNewName},
    };
    int number = 0;
    for (const auto& calls : sequences) {
        ++number;
        std::string text;
        for (const Call call : calls) {
            text += std::string(" ") + TextOf(call);
        }
        SCOPED_TRACE(text);
        const std::wstring folder = L"C:\\data\\gone\\r" + std::to_wstring(number);
        const std::string host =
            StandInEnvironment::machine->DriveC() + "/data/gone/r" + std::to_string(number);
        std::filesystem::create_directories(host);
        const auto wide = [&](const std::string& path) {
            const std::string url = server.Url("/g" + std::to_string(number) + path);
            return std::wstring(url.begin(), url.end());
        };
        com_ptr<IP2spTask> task;
        ASSERT_EQ(
            manager_->CreateP2spTask(wide("/a.bin").c_str(), L"", folder.c_str(), L"x.bin", L"",
                                     nullptr, FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
            S_OK);
        ASSERT_EQ(task->Commit(), S_OK);
        ASSERT_EQ(task->Start(), S_OK);
        ASSERT_TRUE(WaitForStatus(task.get(), TS_Failed));
        const wchar_t* const names[] = {L"y.bin", L"z.bin"};
        int renames = 0;
        for (const Call call : calls) {
            switch (call) {
                case Call::kNewUrl:
                    EXPECT_EQ(task->ChangeUrl(wide("/b.bin").c_str(), L""), S_OK);
                    break;
                case Call::kNewName:
                    EXPECT_EQ(task->SetFileName(names[renames++], 0, FALSE), S_OK);
                    break;
                case Call::kRestart:
                    EXPECT_EQ(task->Restart(), S_OK);
                    ASSERT_TRUE(Ends(task.get()));
                    break;
                case Call::kNewFolder:
                    break;
            }
        }
        ASSERT_TRUE(Settle());
        ASSERT_EQ(manager_->DestroyTask(task.get(), 1), S_OK);
        ASSERT_TRUE(Settle());
        for (const auto& entry : std::filesystem::directory_iterator(host)) {
            ADD_FAILURE() << entry.path().filename().string();
        }
    }
}

// Another's file at the new name's record or partial file keeps the download's own files at the
// name they had: a destroy with the file takes them there all the same, and leaves that file.
TEST_F(EngineUrlAndNameTest, ADestroyWithTheFileTakesItsFilesANewNameCouldNotMove) {
    const std::string body = Body(kSize);
    zu_test::HttpTestServer server(
        [&](const std::string&, int, int) { return FirstAnswerCutShort(body); });
    const std::string otherRecord =
        "url=http://other.example/y.bin\nreferer=\netag=\nlast-modified=\nsize=5\n";
    const struct {
        const char* what;
        const char* at;
        std::string text;
    } cases[] = {
        {"a note at the new record's name", "y.bin.part.info", "a note"},
        {"another URL's record at the new record's name", "y.bin.part.info", otherRecord},
        {"a note at the new partial file's name", "y.bin.part", "a note"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++number;
        com_ptr<IP2spTask> task;
        std::string host;
        ASSERT_NO_FATAL_FAILURE(FailedAfterFirstAnswer(
            "kept/r" + std::to_string(number), server.Url("/k" + std::to_string(number) + "/a.bin"),
            task, host));
        {
            // The new name's step waits for the files, and meanwhile another's file is put at
            // the new name and the task is destroyed (as a kill after the new name was stored,
            // and a load, leave it).
            const platform::object_lock filesHeld(DownloadFilesLock());
            ASSERT_EQ(task->SetFileName(L"y.bin", 0, FALSE), S_OK);
            std::ofstream(host + "/" + c.at, std::ios::binary) << c.text;
            ASSERT_EQ(manager_->DestroyTask(task.get(), 1), S_OK);
        }
        ASSERT_TRUE(Settle());
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(host)) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(left, std::vector<std::string>{c.at});
        EXPECT_EQ(ReadHostFile(host + "/" + c.at), c.text);
    }
}

// A process ended by a kill may leave the partial file longer or shorter than the task stored;
// the next process's destroy with the file takes it all the same, known by the record of the
// task's URL that names that very file.
TEST_F(EngineUrlAndNameTest, ADestroyInTheNextProcessTakesThePartialFileItsRecordNames) {
    const std::string body = Body(kSize);
    zu_test::HttpTestServer server(
        [&](const std::string&, int, int) { return FirstAnswerCutShort(body); });
    const auto resized = [](std::uintmax_t size) {
        return [size](const std::string& host) {
            std::filesystem::resize_file(host + "/x.bin.part", size);
        };
    };
    const struct {
        const char* what;
        std::function<void(const std::string& host)> change;
    } cases[] = {
        // The same file, changed in place.
        {"written past what was stored", resized(kFirstCut + 4096)},
        {"shorter than what was stored", resized(kFirstCut / 2)},
        {"emptied", resized(0)},
        // The engine finished the file at the task's name, its record naming it there, before
        // the task was told.
        {"finished at its name",
         [](const std::string& host) {
             std::filesystem::rename(host + "/x.bin.part", host + "/x.bin");
             std::ifstream in(host + "/x.bin.part.info", std::ios::binary);
             std::string text((std::istreambuf_iterator<char>(in)), {});
             in.close();
             text.insert(text.find("file="), "name=x.bin\n");
             std::ofstream(host + "/x.bin.part.info", std::ios::binary | std::ios::trunc) << text;
         }},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++number;
        com_ptr<IP2spTask> task;
        std::string host;
        ASSERT_NO_FATAL_FAILURE(FailedAfterFirstAnswer(
            "next/r" + std::to_string(number), server.Url("/n" + std::to_string(number) + "/a.bin"),
            task, host));
        ASSERT_NO_FATAL_FAILURE(Reload(task, [&] { c.change(host); }));
        ASSERT_EQ(manager_->DestroyTask(task.get(), 1), S_OK);
        ASSERT_TRUE(Settle());
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(host)) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(left, std::vector<std::string>{});
    }
}

// A loaded task renamed: its files are at the new name and the step's end not taken in yet when
// another's thing is put at the old name; a start keeps the new name, and the thing stays.
TEST_F(EngineUrlAndNameTest, AnothersThingAtTheOldNameKeepsARenamedTaskAtItsName) {
    const std::string body = Body(kSize);
    // Each path's first answer is cut short; the next ones send the whole file.
    std::mutex lock;
    std::set<std::string> asked;
    zu_test::HttpTestServer server([&](const std::string& request, int, int) {
        const std::string path = request.substr(4, request.find(' ', 4) - 4);
        zu_test::HttpTestServer::Reply reply = FirstAnswerCutShort(body);
        std::lock_guard<std::mutex> guard(lock);
        if (!asked.insert(path).second) {
            reply.bytes = ClosingHead("200 OK", "Content-Length: " + std::to_string(kSize) +
                                                    "\r\nETag: \"v1\"\r\n") +
                          body;
        }
        return reply;
    });
    const struct {
        const char* what;
        const char* at;
        bool restart;
    } cases[] = {
        {"a note at the old record's name, then a start", "x.bin.part.info", false},
        {"a note at the old record's name, then a restart", "x.bin.part.info", true},
        {"a file at the old partial file's name, then a start", "x.bin.part", false},
        {"a file at the old partial file's name, then a restart", "x.bin.part", true},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++number;
        com_ptr<IP2spTask> task;
        std::string host;
        ASSERT_NO_FATAL_FAILURE(FailedAfterFirstAnswer(
            "old/r" + std::to_string(number), server.Url("/o" + std::to_string(number) + "/a.bin"),
            task, host));
        ASSERT_NO_FATAL_FAILURE(Reload(task));
        ASSERT_EQ(task->SetFileName(L"y.bin", 0, FALSE), S_OK);
        // The engine moves the files; its answer is not taken in (nothing is pumped).
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::filesystem::exists(host + "/x.bin.part.info") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(std::filesystem::exists(host + "/y.bin.part.info"));
        std::ofstream(host + "/" + c.at, std::ios::binary) << "the user's";
        ASSERT_EQ(c.restart ? task->Restart() : task->Start(), S_OK);
        ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
        EXPECT_EQ(NameOf(task.get()), L"y.bin");
        ASSERT_TRUE(Settle());
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(host)) {
            left.push_back(entry.path().filename().string());
        }
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected{c.at, "y.bin"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
        EXPECT_EQ(ReadHostFile(host + "/" + c.at), "the user's");
    }
}

}  // namespace
}  // namespace download
