// A name the manager takes is a name the download finishes under, through the stand-in engine:
// names with dots inside, names as long as the engine's files beside them allow, given at
// creation or mid-download; any other is refused at the call with an answer, and a task the
// engine refuses at creation fails with a code of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "download/core/tests/support/engine_download_fixture.h"
#include "platform/utf.h"
#include "utility/tests/support/http_test_server.h"

namespace download {
namespace {

using platform::com_ptr;
using testing::Body;
using testing::EngineDownloadTest;
using testing::ReadHostFile;
using namespace std::chrono_literals;

constexpr std::size_t kSize = 300000;

std::wstring Repeat(const std::wstring& piece, std::size_t times) {
    std::wstring out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

const std::wstring kHan = L"\x4E2D";

// Serves `body`: the first answer breaks off halfway when `cut`, a range is answered 206.
zu_test::HttpTestServer::Reply Serve(const std::string& body, const std::string& request,
                                     bool cut) {
    const std::size_t at = request.find("Range: bytes=");
    if (at != std::string::npos) {
        const std::size_t from = std::stoul(request.substr(at + 13));
        return {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                "-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                "\r\nContent-Length: " + std::to_string(body.size() - from) +
                "\r\nETag: \"v1\"\r\n\r\n" + body.substr(from)};
    }
    zu_test::HttpTestServer::Reply reply{
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nAccept-Ranges: bytes\r\nETag: \"v1\"\r\n\r\n" +
        (cut ? body.substr(0, body.size() / 2) : body)};
    reply.hang = cut;
    return reply;
}

class EngineGivenNamesTest : public EngineDownloadTest {
  protected:
    // Nothing of the engine's lies beside the file: no partial file, sidecar or new text.
    static void NothingBeside(const std::wstring& name) {
        const std::string host = HostFile(platform::WideToUtf8(name));
        for (const char* suffix : {".part", ".part.info", ".part.new", ".part.info.new"}) {
            EXPECT_FALSE(std::filesystem::exists(host + suffix)) << suffix;
        }
    }
    static ULONG CodeOf(IP2spTask* task) {
        ULONG code = 0;
        task->GetFailureErrorCode(&code);
        return code;
    }
};

// Every name at creation: taken and finished under, or refused at the call.
TEST_F(EngineGivenNamesTest, ANameTakenAtCreationIsOneTheDownloadFinishesUnder) {
    const std::string body = Body(kSize);
    zu_test::HttpTestServer server(
        [&](const std::string& request, int, int) { return Serve(body, request, false); });
    const HRESULT kTooLong = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    struct Case {
        std::wstring name;
        HRESULT answer;
    } cases[] = {
        {L"v1..2.zip", S_OK},
        {L"Wait... what.bin", S_OK},
        {L"..v2", S_OK},
        {Repeat(kHan, 78) + L".bin", S_OK},
        {Repeat(L"a", 235) + L".bin", S_OK},
        {Repeat(kHan, 79) + L".bin", kTooLong},
        {Repeat(kHan, 80) + L".bin", kTooLong},
        {Repeat(kHan, 84) + L".bin", kTooLong},
        {Repeat(L"a", 236) + L".bin", kTooLong},
        {L"a?b.bin", E_INVALIDARG},
        {L"a|b.bin", E_INVALIDARG},
        {L"a.b.c.d.", E_INVALIDARG},
        {L"x.bin ", E_INVALIDARG},
        {L"u.bin.", E_INVALIDARG},
        {L"...", E_INVALIDARG},
        {L"..", E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::WideToUtf8(c.name));
        const std::string narrow = server.Url("/f.bin");
        const std::wstring url(narrow.begin(), narrow.end());
        com_ptr<IP2spTask> task;
        ASSERT_EQ(
            manager_->CreateP2spTask(url.c_str(), L"", L"C:\\data\\dl", c.name.c_str(), L"",
                                     nullptr, FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
            c.answer);
        if (FAILED(c.answer)) {
            EXPECT_FALSE(task);
            continue;
        }
        ASSERT_EQ(task->Commit(), S_OK);
        ASSERT_EQ(task->Start(), S_OK);
        ASSERT_TRUE(Ends(task.get()));
        ASSERT_EQ(StatusOf(task.get()), TS_Succeeded) << CodeOf(task.get());
        EXPECT_EQ(NameOf(task.get()), c.name);
        EXPECT_TRUE(ReadHostFile(HostFile(platform::WideToUtf8(c.name))) == body);
        ASSERT_TRUE(Settle());
        NothingBeside(c.name);
    }
}

// A name given mid-download: the download finishes under it (a new name's step starts the
// download over there, as for any name); one it could not finish under is refused at the call
// and the task keeps its name.
TEST_F(EngineGivenNamesTest, ANameGivenMidDownloadIsOneItFinishesUnder) {
    const std::string body = Body(kSize);
    for (const std::wstring name : {L"v3..4.zip", L"Then... this.bin"}) {
        SCOPED_TRACE(platform::WideToUtf8(name));
        zu_test::HttpTestServer server([&](const std::string& request, int, int index) {
            return Serve(body, request, index == 0);
        });
        com_ptr<IP2spTask> task = Create(server.Url("/f.bin"), L"first.bin");
        ASSERT_EQ(task->Start(), S_OK);
        com_ptr<ITaskStatusDetail> detail;
        ASSERT_EQ(task->GetStatusDetail(detail.put()), S_OK);
        ASSERT_TRUE(platform::testing::PumpUntil(
            [&] {
                ULONGLONG valid = 0;
                detail->GetTotalReceiveValidSize(&valid);
                return valid >= kSize / 2 && StatusOf(task.get()) == TS_Started;
            },
            30s));
        const struct {
            std::wstring name;
            HRESULT answer;
        } refused[] = {
            {Repeat(kHan, 80) + L".bin", HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE)},
            {L"a.b.c.d.", E_INVALIDARG},
            {L"x.bin ", E_INVALIDARG},
            {L"u.bin.", E_INVALIDARG},
        };
        for (const auto& r : refused) {
            SCOPED_TRACE(platform::WideToUtf8(r.name));
            EXPECT_EQ(task->SetFileName(r.name.c_str(), 0, FALSE), r.answer);
            EXPECT_EQ(NameOf(task.get()), L"first.bin");
        }
        ASSERT_EQ(task->Stop(), S_OK);
        ASSERT_TRUE(WaitForStatus(task.get(), TS_Stopped));
        ASSERT_EQ(task->SetFileName(name.c_str(), 0, FALSE), S_OK);
        ASSERT_EQ(task->Start(), S_OK);
        ASSERT_TRUE(Ends(task.get()));
        ASSERT_EQ(StatusOf(task.get()), TS_Succeeded) << CodeOf(task.get());
        EXPECT_EQ(NameOf(task.get()), name);
        EXPECT_TRUE(ReadHostFile(HostFile(platform::WideToUtf8(name))) == body);
        ASSERT_TRUE(Settle());
        NothingBeside(name);
        EXPECT_FALSE(std::filesystem::exists(HostFile("first.bin")));
        ASSERT_EQ(manager_->DestroyTask(task.get(), 0), S_OK);
    }
}

// A clean close right after a finish leaves the download folder as the finish does: the
// completion's record beside the file goes with the close, whichever names it has.
TEST_F(EngineGivenNamesTest, ACleanCloseRightAfterAFinishLeavesNoRecord) {
    const std::string body = Body(kSize);
    zu_test::HttpTestServer server(
        [&](const std::string& request, int, int) { return Serve(body, request, false); });
    for (const std::wstring name : {L"closed.bin", L"v5..6.zip"}) {
        SCOPED_TRACE(platform::WideToUtf8(name));
        com_ptr<IP2spTask> task = Create(server.Url("/f.bin"), name.c_str());
        ASSERT_EQ(task->Start(), S_OK);
        ASSERT_TRUE(WaitForStatus(task.get(), TS_Succeeded));
        task.reset();
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        manager_.reset();
        EXPECT_TRUE(ReadHostFile(HostFile(platform::WideToUtf8(name))) == body);
        NothingBeside(name);
        SetUp();
    }
}

// The manager's rule of a free name is the engine's: a link to nothing at a name takes it.
TEST_F(EngineGivenNamesTest, ALinkToNothingTakesANameOnBothSides) {
    com_ptr<IP2spTask> task = Create("http://127.0.0.1:9/f.bin", L"linked.bin");
    std::filesystem::create_directories(HostFile(""));
    std::filesystem::create_symlink(HostFile("nowhere"), HostFile("dangling.bin"));
    EXPECT_EQ(task->SetFileName(L"dangling.bin", 0, FALSE), static_cast<HRESULT>(0x8400002D));
    EXPECT_EQ(NameOf(task.get()), L"linked.bin");
    std::filesystem::remove(HostFile("dangling.bin"));
}

// A task the engine refuses to make fails with the code of a refusal, never without one.
TEST_F(EngineGivenNamesTest, ATaskTheEngineRefusesFailsWithACodeOfItsOwn) {
    com_ptr<IP2spTask> task = Create("gopher://127.0.0.1/f.bin", L"f.bin");
    task->Start();
    ASSERT_TRUE(WaitForStatus(task.get(), TS_Failed));
    EXPECT_EQ(CodeOf(task.get()), 1011u);
}

}  // namespace
}  // namespace download
