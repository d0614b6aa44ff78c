// Catalogue-update downloads through the Lua object, from loopback servers that fail, refuse,
// hang or serve zips.
#include "softmgr/software_update_db_downloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "softmgr/config_file_downloader.h"
#include "storage/import/tests/zip_writer.h"
#include "support/download_fixture.h"

namespace {

using softmgr::testing::Body;
using softmgr::testing::DownloadFixture;
using softmgr::testing::HttpTestServer;

// The accessor given to `Register` returns this pointer, so `ZUGetObject` in Lua finds whichever
// updater the current test made.
CSoftwareUpdateDBDownloader* g_updater = nullptr;
void* TestAccessor(void*) {
    return g_updater;
}

// A zip archive's bytes.
std::string ZipBytes(const std::string& hostFolder, const storage::testing::ZipEntries& entries) {
    // The guest path `C:\made.zip` is `hostFolder/made.zip` on the host, so the archive written
    // there is read straight back as bytes.
    EXPECT_TRUE(storage::testing::WriteZip(L"C:\\made.zip", entries));
    std::ifstream in(hostFolder + "/made.zip", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdateDbDownloadTest : public DownloadFixture {
  protected:
    void SetUp() override {
        DownloadFixture::SetUp();
        updater_ = std::make_unique<CSoftwareUpdateDBDownloader>(&downloader_, TempDir());
        // Set before `Register` and before the Lua `ZUGetObject` call, because the accessor reads
        // it when the object is looked up.
        g_updater = updater_.get();
        CSoftwareUpdateDBDownloader::Register(env_, &TestAccessor);
        ASSERT_TRUE(Run("db = ZUGetObject('Velmora.Software.UpdateDB')"));
    }
    void TearDown() override {
        // The updater is destroyed before the pointer is cleared, so nothing can reach a null
        // accessor while it shuts down.
        updater_.reset();
        g_updater = nullptr;
        DownloadFixture::TearDown();
    }
    // db:RequestSoftwareUpdateDB(url, version, answer(name)) as text of its values.
    std::string Request(const std::string& url, int version, const char* name) {
        return Eval("db:RequestSoftwareUpdateDB([[" + url + "]], " + std::to_string(version) +
                    (name != nullptr ? std::string(", answer('") + name + "'))" : ")"));
    }

    CConfigFileDownloader downloader_;
    std::unique_ptr<CSoftwareUpdateDBDownloader> updater_;
};

TEST_F(UpdateDbDownloadTest, ZipIsUnpackedIntoTheVersionFolder) {
    const std::string zip =
        ZipBytes(machine_.DriveC(), {{"insert_software.txt", "rows"}, {"update_x.txt", "more"}});
    HttpTestServer server([&](const std::string&, int, int) { return Body(zip); });
    const std::string url = server.Url("/db/update_57.zip");
    // The function is called with a status of 1, the URL, the local path and the version. The path
    // ends in a backslash when the download was a zip unpacked into the version folder.
    EXPECT_EQ(Request(url, 57, "zip"), "1:true");
    ASSERT_TRUE(WaitSeen(1));
    EXPECT_EQ(Seen()[0], "zip: 1 " + url + " C:\\Temp\\57\\ 57");
    EXPECT_EQ(ReadHost("Temp/57/insert_software.txt"), "rows");
    EXPECT_EQ(ReadHost("Temp/57/update_x.txt"), "more");
    // The downloaded archive stays in the folder next to what it unpacked.
    EXPECT_EQ(ReadHost("Temp/57/update_57.zip"), zip);
    EXPECT_TRUE(updater_->IsDone());

    // Done: a request without a function is answered at once; nobody waits any more.
    EXPECT_EQ(Request(url, 57, nullptr), "1:true");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(Seen().size(), 1u);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(UpdateDbDownloadTest, OtherFilesAndBrokenZipsGiveTheirPaths) {
    struct Case {
        const char* path;
        std::string body;
        const char* expected;  // after "name: "
    };
    const Case cases[] = {
        {"/db/list.txt", "plain", "1 {url} C:\\Temp\\8\\list.txt 8"},
        {"/db/UPDATE.ZIP", "not a zip", "1 {url} C:\\Temp\\8\\UPDATE.ZIP 8"},  // case-sensitive
        {"/db/broken.zip", "not a zip", "0 {url} C:\\Temp\\8\\ 8"},
        {"/db/evil.zip", ZipBytes(machine_.DriveC(), {{"../escaped.txt", "x"}}),
         "0 {url} C:\\Temp\\8\\ 8"},
    };
    for (const Case& c : cases) {
        HttpTestServer server([&](const std::string&, int, int) { return Body(c.body); });
        const std::string url = server.Url(c.path);
        const std::size_t before = Seen().size();
        EXPECT_EQ(Request(url, 8, "got"), "1:true");
        ASSERT_TRUE(WaitSeen(before + 1)) << c.path;
        std::string expected = c.expected;
        // Puts the test server's URL in place of the five-character "{url}" placeholder.
        expected.replace(expected.find("{url}"), 5, url);
        EXPECT_EQ(Seen().back(), "got: " + expected);
    }
    EXPECT_FALSE(ExistsHost("Temp/escaped.txt"));
    // The refused unpack took its folder with it, the other downloads' files included.
    EXPECT_FALSE(ExistsHost("Temp/8"));
}

// An archive that unpacks beyond the cap (bytes or entries) is refused on the worker, its
// folder deleted and the download told as failed.
TEST_F(UpdateDbDownloadTest, ZipBeyondTheCapIsRefusedAndItsFolderDeleted) {
    EXPECT_GT(CSoftwareUpdateDBDownloader::kDefaultMaxUnpackedBytes, 38ull << 20);
    EXPECT_LT(CSoftwareUpdateDBDownloader::kDefaultMaxUnpackedBytes, 2048ull << 20);
    // Lowers the byte cap to 1000 so that small archives can cross it.
    updater_->SetMaxUnpackedBytes(1000);
    const auto emptyEntries = [](int count) {
        storage::testing::ZipEntries entries;
        for (int i = 0; i < count; ++i) {
            entries.push_back({"e" + std::to_string(i) + ".txt", ""});
        }
        return entries;
    };
    // The entry cap is left at its default. Empty entries add no bytes, so these cases test only
    // the entry count.
    const int atCap = static_cast<int>(CSoftwareUpdateDBDownloader::kDefaultMaxUnpackedEntries);
    struct Case {
        const char* name;
        storage::testing::ZipEntries entries;
        bool ok;
    };
    const Case cases[] = {
        {"within", {{"insert_software.txt", std::string(600, 'a')}}, true},
        {"one entry beyond", {{"insert_software.txt", std::string(1001, 'a')}}, false},
        {"in all beyond",
         {{"insert_software.txt", std::string(600, 'a')},
          {"insert_all_software.txt", std::string(600, 'b')}},
         false},
        {"empty entries up to the count", emptyEntries(atCap), true},
        {"empty entries beyond the count", emptyEntries(atCap * 40), false},
    };
    // Each case takes the next version, 21 to 25, so every one unpacks into a folder of its own.
    int version = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string zip = ZipBytes(machine_.DriveC(), c.entries);
        HttpTestServer server([&](const std::string&, int, int) { return Body(zip); });
        const std::string url = server.Url("/db/update.zip");
        const std::size_t before = Seen().size();
        ++version;
        EXPECT_EQ(Request(url, version, "cap"), "1:true");
        ASSERT_TRUE(WaitSeen(before + 1));
        const std::string folder = "Temp/" + std::to_string(version);
        EXPECT_EQ(Seen().back(), std::string("cap: ") + (c.ok ? "1 " : "0 ") + url + " C:\\Temp\\" +
                                     std::to_string(version) + "\\ " + std::to_string(version));
        EXPECT_EQ(ExistsHost(folder), c.ok);
        // Not done after a refusal: a request without a function downloads again rather than
        // answer with the deleted folder.
        EXPECT_EQ(updater_->IsDone(), c.ok);
    }
    EXPECT_TRUE(Errors().empty());
}

TEST_F(UpdateDbDownloadTest, ThreeFailuresThenSuccessCallBackOnce) {
    // The first three requests get 503, and the fourth gets the body. That is one first try and
    // three retries, and the function is called once.
    std::atomic<int> failures{3};
    HttpTestServer server([&](const std::string&, int, int) {
        return failures-- > 0 ? Body("busy", 503) : Body("rows");
    });
    const std::string url = server.Url("/db/insert_software.txt");
    EXPECT_EQ(Request(url, 9, "once"), "1:true");
    ASSERT_TRUE(WaitSeen(1));
    // Waiting for no running transfers makes sure no late completion could add a second line to
    // `seen`.
    ASSERT_TRUE(PumpUntil([&] { return downloader_.RunningCount() == 0; }));
    EXPECT_EQ(Seen(),
              std::vector<std::string>{"once: 1 " + url + " C:\\Temp\\9\\insert_software.txt 9"});
    EXPECT_EQ(server.requests().size(), 4u);
    // The retry count reads 0 once the download has succeeded.
    EXPECT_EQ(updater_->Retries(), 0);
}

TEST_F(UpdateDbDownloadTest, FourthFailureGivesZeroAndThePath) {
    std::string url;
    {
        // A server that is gone: every connection is refused.
        HttpTestServer gone([](const std::string&, int, int) { return Body(""); });
        // The server goes out of scope here, so its port refuses every connection to `url`.
        url = gone.Url("/db/update.zip");
    }
    EXPECT_EQ(Request(url, 10, "failed"), "1:true");
    ASSERT_TRUE(WaitSeen(1));
    EXPECT_EQ(Seen()[0], "failed: 0 " + url + " C:\\Temp\\10\\update.zip 10");
    // Three retries after the first attempt, four tries in all, before the failure is reported. A
    // failed download is not done.
    EXPECT_EQ(updater_->Retries(), 3);
    EXPECT_FALSE(updater_->IsDone());

    std::atomic<int> failures{4};
    HttpTestServer server([&](const std::string&, int, int) {
        return failures-- > 0 ? Body("", 500) : Body("never asked");
    });
    const std::string served = server.Url("/db/update.zip");
    EXPECT_EQ(Request(served, 10, "again"), "1:true");
    ASSERT_TRUE(WaitSeen(2));
    EXPECT_EQ(Seen()[1], "again: 0 " + served + " C:\\Temp\\10\\update.zip 10");
    // Four failing answers use up all four tries, so the body after them is never asked for.
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(UpdateDbDownloadTest, SilentServerIsRetriedAndTheFailureTold) {
    // A server that takes every request and never answers.
    HttpTestServer server([](const std::string&, int, int) {
        HttpTestServer::Reply reply;
        reply.hang = true;
        return reply;
    });
    // Short timeouts end each hanging try quickly, so all four tries and the failure report fit in
    // the wait.
    downloader_.SetTimeouts(300, 300);
    const std::string url = server.Url("/db/update.zip");
    EXPECT_EQ(Request(url, 10, "failed"), "1:true");
    ASSERT_TRUE(WaitSeen(1));
    EXPECT_EQ(Seen()[0], "failed: 0 " + url + " C:\\Temp\\10\\update.zip 10");
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(UpdateDbDownloadTest, SecondRequestEndsTheFirstAndDropsItsFunction) {
    HttpTestServer server([](const std::string& request, int, int) {
        if (request.find("/slow/") != std::string::npos) {
            HttpTestServer::Reply reply;
            reply.hang = true;
            return reply;
        }
        return Body("second");
    });
    const std::string slow = server.Url("/slow/same.txt");
    const std::string fast = server.Url("/fast/same.txt");
    EXPECT_EQ(Request(slow, 11, "first"), "1:true");
    ASSERT_TRUE(PumpUntil([&] { return server.requests().size() == 1; }));
    // A second request for the same version closes the first transfer, so only "second" is ever
    // reported.
    EXPECT_EQ(Request(fast, 11, "second"), "1:true");
    ASSERT_TRUE(WaitSeen(1));
    // The first transfer was closed: its connection ends and its completion never comes.
    ASSERT_TRUE(PumpUntil([&] { return server.ended() >= 1 && downloader_.RunningCount() == 0; }));
    EXPECT_EQ(Seen(), std::vector<std::string>{"second: 1 " + fast + " C:\\Temp\\11\\same.txt 11"});
    EXPECT_EQ(ReadHost("Temp/11/same.txt"), "second");
}

TEST_F(UpdateDbDownloadTest, FileNamesThatLeaveTheFolderAreRefused) {
    HttpTestServer server([](const std::string&, int, int) { return Body("x"); });
    // Each tail leaves no usable file name or points outside the folder: empty, ".", "..", "...",
    // backslash climbs or a drive prefix. The request returns false and nothing is fetched.
    for (const char* tail : {"/", "/.", "/..", "/...", "/a\\..\\..\\b.txt", "/c:x.txt"}) {
        EXPECT_EQ(Request(server.Url("/db") + tail, 12, "hostile"), "1:false") << tail;
    }
    EXPECT_TRUE(server.requests().empty());
    // The function of a refused request keeps waiting.
    EXPECT_EQ(updater_->WaitingCount(), 1u);
    EXPECT_TRUE(Seen().empty());
}

TEST_F(UpdateDbDownloadTest, MissingArgumentsGiveNoValues) {
    const char* calls[] = {
        "db.RequestSoftwareUpdateDB({}, 'http://127.0.0.1/x.txt', 1)",
        "db:RequestSoftwareUpdateDB(nil, 1)",
        "db:RequestSoftwareUpdateDB(5, 1)",
    };
    for (const char* call : calls) {
        EXPECT_EQ(Eval(call), "0:") << call;
    }
    EXPECT_TRUE(Errors().empty());
}

}  // namespace
