// A name another task's download claims is never taken, whichever way that task came to claim
// it (its name at creation, a new name, a place its partial file lies at until a step runs)
// and however the name is spelled: the manager finds the claiming task by its index of
// claimed files, whatever the number of tasks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "download/core/tests/support/engine_download_fixture.h"
#include "platform/utf.h"
#include "utility/tests/support/http_test_server.h"

namespace download {
namespace {

using platform::com_ptr;
using testing::Body;
using testing::EngineDownloadTest;

// Answers half of `body` and then holds the connection: a download that stays running.
zu_test::HttpTestServer::Reply Hang(const std::string& body) {
    zu_test::HttpTestServer::Reply reply{
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nAccept-Ranges: bytes\r\nETag: \"v1\"\r\n\r\n" + body.substr(0, body.size() / 2)};
    reply.hang = true;
    return reply;
}

class EngineClaimedNamesTest : public EngineDownloadTest {};

TEST_F(EngineClaimedNamesTest, ANameAnotherRunningTaskClaimsIsRefusedHoweverItCameToClaimIt) {
    const std::string body = Body(300000);
    zu_test::HttpTestServer server([&](const std::string&, int, int) { return Hang(body); });
    const struct Case {
        const char* road;
        const wchar_t* created;               // the claiming task's name at creation
        const wchar_t* renamed;               // its new name while it runs (null: none)
        std::vector<const wchar_t*> claimed;  // names another task may not take
    } cases[] = {
        {"its name at creation", L"c1.bin", nullptr, {L"c1.bin", L"C1.BIN"}},
        {"a new name while it runs, and the place its file lies at until the step runs",
         L"c2.bin",
         L"n2.bin",
         {L"n2.bin", L"N2.bin", L"c2.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        com_ptr<IP2spTask> claiming = Create(server.Url("/f.bin"), c.created);
        ASSERT_EQ(claiming->Start(), S_OK);
        // Until the engine made its file: the task claims the name from then on.
        com_ptr<ITaskStatusDetail> detail;
        ASSERT_EQ(claiming->GetStatusDetail(detail.put()), S_OK);
        ASSERT_TRUE(platform::testing::PumpUntil(
            [&] {
                ULONGLONG received = 0;
                detail->GetReceiveSize(&received);
                return received > 0;
            },
            std::chrono::seconds(30)));
        if (c.renamed != nullptr) {
            ASSERT_EQ(claiming->SetFileName(c.renamed, 0, FALSE), S_OK);
        }
        // Many other tasks beside it, one of which asks for the claimed names.
        std::vector<com_ptr<IP2spTask>> others;
        for (int i = 0; i < 50; ++i) {
            others.push_back(
                Create(server.Url("/o.bin"), (L"o" + std::to_wstring(i) + L".bin").c_str()));
        }
        for (const wchar_t* name : c.claimed) {
            EXPECT_EQ(others.back()->SetFileName(name, 0, FALSE), kTargetExists)
                << platform::WideToUtf8(name);
        }
        EXPECT_EQ(others.back()->SetFileName(L"free.bin", 0, FALSE), S_OK);
        ASSERT_EQ(manager_->DestroyTask(claiming.get(), 1), S_OK);
        for (const auto& other : others) {
            ASSERT_EQ(manager_->DestroyTask(other.get(), 0), S_OK);
        }
        ASSERT_TRUE(Settle());
    }
}

}  // namespace
}  // namespace download
