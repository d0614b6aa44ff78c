// A start over the task asks for (Restart, or a new name for an unfinished task) keeps what the
// engine knew of the file: the new download begins at its first byte and each answer is held to
// the size known for the same validator, as after the engine's own start over. A whole body
// without a length that ends short of it is a broken transfer, never a finished file, and so is
// one of the same validator that tells a smaller length; an answer that tells another validator
// starts over with what it tells.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

constexpr std::size_t kKnownSize = 200000;
constexpr std::size_t kFirstCut = 60000;
constexpr std::size_t kSecondCut = 150000;
constexpr std::size_t kOtherSize = 90000;

// What the server answers after the first request of a row.
enum class Next {
    kSameTagNoLengthCut,  // 200, "v1", no length, ends short of the known size
    kSameTagWhole,        // 200, "v1", the known length, whole
    kOtherTagNoLength,    // 200, "v2", no length: another file, whole when the server closes
    kPartialContent,      // 206 of the whole file (bytes 0 to the end)
    kSameTagOtherLength,  // 200, "v1", a smaller length, whole
};

// How the task is brought to the start over, and the start over it asks for.
enum class Road {
    kFailedRestart,
    kFailedNewName,
    kStoppedRestart,
    kStoppedNewName,
    kStartedRestart,
    kStartedNewName,
    kStopPendingRestart,
    kStartPendingRestart,
    kStartWaitingRestart,
};

const char* TextOf(Road road) {
    switch (road) {
        case Road::kFailedRestart:
            return "failed, restarted";
        case Road::kFailedNewName:
            return "failed, renamed";
        case Road::kStoppedRestart:
            return "stopped, restarted";
        case Road::kStoppedNewName:
            return "stopped, renamed";
        case Road::kStartedRestart:
            return "downloading, restarted";
        case Road::kStartedNewName:
            return "downloading, renamed";
        case Road::kStopPendingRestart:
            return "stopping, restarted";
        case Road::kStartPendingRestart:
            return "starting, restarted";
        case Road::kStartWaitingRestart:
            return "waiting for a place, restarted";
    }
    return "";
}

const char* TextOf(Next next) {
    switch (next) {
        case Next::kSameTagNoLengthCut:
            return "200 same tag, no length, cut";
        case Next::kSameTagWhole:
            return "200 same tag, whole";
        case Next::kOtherTagNoLength:
            return "200 other tag, no length";
        case Next::kPartialContent:
            return "206 of the whole file";
        case Next::kSameTagOtherLength:
            return "200 same tag, another length";
    }
    return "";
}

class EngineStartOverTest : public testing::EngineDownloadTest {
  protected:
    bool Written(const std::string& host, std::uintmax_t atLeast) {
        return platform::testing::PumpUntil(
            [&] {
                std::error_code error;
                const auto size = std::filesystem::file_size(host, error);
                return !error && size >= atLeast;
            },
            30s);
    }
};

TEST_F(EngineStartOverTest, AStartOverTheTaskAsksForHoldsEachAnswerToTheSizeItKnew) {
    const std::string known = Body(kKnownSize);
    const std::string other = Body(kOtherSize + 7).substr(7);
    std::mutex lock;
    std::map<std::string, int> seen;        // requests per path
    std::map<std::string, bool> hangFirst;  // the first answer stalls instead of ending cut
    Next next = Next::kSameTagWhole;
    zu_test::HttpTestServer server([&](const std::string& request, int, int) {
        const std::string path = request.substr(4, request.find(' ', 4) - 4);
        const std::size_t range = request.find("Range: bytes=");
        int count = 0;
        bool hang = false;
        Next answer;
        {
            std::lock_guard<std::mutex> guard(lock);
            count = seen[path]++;
            hang = hangFirst[path];
            answer = next;
        }
        zu_test::HttpTestServer::Reply reply;
        reply.close = true;
        const std::string length = "Content-Length: " + std::to_string(kKnownSize) + "\r\n";
        if (count == 0) {
            // The first answer tells the size and ends (or stalls) a part of the way in.
            reply.bytes =
                ClosingHead("200 OK", length + "ETag: \"v1\"\r\nAccept-Ranges: bytes\r\n") +
                known.substr(0, kFirstCut);
            reply.hang = hang;
            return reply;
        }
        switch (answer) {
            case Next::kSameTagNoLengthCut:
                reply.bytes =
                    ClosingHead("200 OK", "ETag: \"v1\"\r\n") + known.substr(0, kSecondCut);
                break;
            case Next::kSameTagWhole:
                reply.bytes = ClosingHead("200 OK", length + "ETag: \"v1\"\r\n") + known;
                break;
            case Next::kOtherTagNoLength:
                reply.bytes = ClosingHead("200 OK", "ETag: \"v2\"\r\n") + other;
                break;
            case Next::kPartialContent: {
                const std::size_t from =
                    range == std::string::npos ? 0 : std::stoul(request.substr(range + 13));
                reply.bytes =
                    ClosingHead("206 Partial Content",
                                "Content-Range: bytes " + std::to_string(from) + "-" +
                                    std::to_string(kKnownSize - 1) + "/" +
                                    std::to_string(kKnownSize) + "\r\nContent-Length: " +
                                    std::to_string(kKnownSize - from) + "\r\nETag: \"v1\"\r\n") +
                    known.substr(from);
                break;
            }
            case Next::kSameTagOtherLength:
                reply.bytes =
                    ClosingHead("200 OK", "Content-Length: " + std::to_string(kOtherSize) +
                                              "\r\nETag: \"v1\"\r\n") +
                    other;
                break;
        }
        return reply;
    });

    // What the row ends with: failed, or finished holding this body.
    const auto expected = [&](Next answer) -> const std::string* {
        switch (answer) {
            case Next::kSameTagNoLengthCut:
                return nullptr;
            case Next::kSameTagWhole:
            case Next::kPartialContent:
                return &known;
            case Next::kOtherTagNoLength:
                return &other;
            case Next::kSameTagOtherLength:
                // The same validator holds the file to the size known for it: a smaller one
                // told (and told again) never finishes it.
                return nullptr;
        }
        return nullptr;
    };

    const Road roads[] = {
        Road::kFailedRestart,      Road::kFailedNewName,       Road::kStoppedRestart,
        Road::kStoppedNewName,     Road::kStartedRestart,      Road::kStartedNewName,
        Road::kStopPendingRestart, Road::kStartPendingRestart, Road::kStartWaitingRestart};
    const Next answers[] = {Next::kSameTagNoLengthCut, Next::kSameTagWhole, Next::kOtherTagNoLength,
                            Next::kPartialContent, Next::kSameTagOtherLength};
    int round = 0;
    for (const Road road : roads) {
        for (const Next answer : answers) {
            SCOPED_TRACE(std::string(TextOf(road)) + "; " + TextOf(answer));
            ++round;
            const std::wstring folder = L"C:\\data\\over\\r" + std::to_wstring(round);
            const std::string host =
                StandInEnvironment::machine->DriveC() + "/data/over/r" + std::to_string(round);
            const std::string path = "/r" + std::to_string(round) + ".bin";
            std::filesystem::create_directories(host);
            const bool failsFirst = road == Road::kFailedRestart || road == Road::kFailedNewName ||
                                    road == Road::kStartPendingRestart;
            {
                std::lock_guard<std::mutex> guard(lock);
                hangFirst[path] = !failsFirst;
                next = answer;
            }
            const std::string narrow = server.Url(path);
            const std::wstring url(narrow.begin(), narrow.end());
            com_ptr<IP2spTask> task;
            ASSERT_EQ(
                manager_->CreateP2spTask(url.c_str(), L"", folder.c_str(), L"x.bin", L"", nullptr,
                                         FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
                S_OK);
            ASSERT_EQ(task->Commit(), S_OK);
            ASSERT_EQ(task->Start(), S_OK);
            ASSERT_TRUE(Written(host + "/x.bin.part", kFirstCut));
            if (failsFirst) {
                ASSERT_TRUE(WaitForStatus(task.get(), TS_Failed));
            }
            std::wstring name = L"x.bin";
            switch (road) {
                case Road::kFailedRestart:
                case Road::kStartedRestart:
                    EXPECT_EQ(task->Restart(), S_OK);
                    break;
                case Road::kFailedNewName:
                case Road::kStartedNewName:
                    name = L"y.bin";
                    EXPECT_EQ(task->SetFileName(name.c_str(), 0, FALSE), S_OK);
                    if (road == Road::kFailedNewName) {
                        EXPECT_EQ(task->Start(), S_OK);
                    }
                    break;
                case Road::kStoppedRestart:
                case Road::kStoppedNewName:
                    EXPECT_EQ(task->Stop(), S_OK);
                    ASSERT_TRUE(WaitForStatus(task.get(), TS_Stopped));
                    if (road == Road::kStoppedRestart) {
                        EXPECT_EQ(task->Restart(), S_OK);
                    } else {
                        name = L"y.bin";
                        EXPECT_EQ(task->SetFileName(name.c_str(), 0, FALSE), S_OK);
                        EXPECT_EQ(task->Start(), S_OK);
                    }
                    break;
                case Road::kStopPendingRestart:
                    EXPECT_EQ(task->Stop(), S_OK);
                    EXPECT_EQ(StatusOf(task.get()), TS_StopPending);
                    EXPECT_EQ(task->Restart(), S_OK);
                    break;
                case Road::kStartPendingRestart:
                    EXPECT_EQ(task->Start(), S_OK);
                    EXPECT_EQ(StatusOf(task.get()), TS_StartPending);
                    EXPECT_EQ(task->Restart(), S_OK);
                    break;
                case Road::kStartWaitingRestart:
                    EXPECT_EQ(manager_->SetStartedTaskLimit(0), S_OK);
                    EXPECT_EQ(StatusOf(task.get()), TS_StartWaiting);
                    EXPECT_EQ(task->Restart(), S_OK);
                    EXPECT_EQ(manager_->SetStartedTaskLimit(5), S_OK);
                    break;
            }
            ASSERT_TRUE(Ends(task.get()));
            const std::string* body = expected(answer);
            EXPECT_EQ(StatusOf(task.get()), body != nullptr ? TS_Succeeded : TS_Failed);
            EXPECT_EQ(NameOf(task.get()), name);
            if (body != nullptr) {
                EXPECT_TRUE(ReadHostFile(host + "/" + std::string(name.begin(), name.end())) ==
                            *body);
            }
            // One file under the task's name, or its partial file: nothing else is left once
            // the engine's answers are in.
            EXPECT_TRUE(Settle());
            const std::string narrowName(name.begin(), name.end());
            for (const auto& entry : std::filesystem::directory_iterator(host)) {
                const std::string file = entry.path().filename().string();
                EXPECT_TRUE(body != nullptr ? file == narrowName
                                            : file.rfind(narrowName + ".part", 0) == 0)
                    << file;
            }
        }
    }
}

}  // namespace
}  // namespace download
