// The configuration downloads and the default-rank categories, through the Lua object, from a
// loopback configuration server.
#include "softmgr/software_category_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "product/buffer_parse.h"
#include "softmgr/config_file_downloader.h"
#include "support/download_fixture.h"

namespace {

using softmgr::testing::Body;
using softmgr::testing::DownloadFixture;
using softmgr::testing::HttpTestServer;
using softmgr::testing::RequestPath;

// Given to the config as its parse function: CBufferParse splits the downloaded bytes, and its
// records replace whatever `groups` held before.
void ParseWithHost(const char* data, std::size_t size,
                   std::vector<std::vector<std::wstring>>& groups) {
    CBufferParse parser;
    parser.Parse(data, size);
    groups = parser.Records();
}

// TestAccessor ignores its argument and returns whichever config MakeConfig created last; TearDown
// clears the pointer before the fixture tears down.
CSoftwareCategoryConfig* g_config = nullptr;
void* TestAccessor(void*) {
    return g_config;
}

class CategoryConfigTest : public DownloadFixture {
  protected:
    // The config must exist before Register and before the Lua line fetches `cfg`, since the
    // accessor hands out g_config.
    void SetUp() override {
        DownloadFixture::SetUp();
        MakeConfig();
        CSoftwareCategoryConfig::Register(env_, &TestAccessor);
        ASSERT_TRUE(Run("cfg = ZUGetObject('Velmora.Software.All.Category')"));
    }
    void TearDown() override {
        // The config is destroyed while the downloader it points to still lives.
        config_.reset();
        g_config = nullptr;
        DownloadFixture::TearDown();
    }
    // Assigning a new unique_ptr destroys the previous config, so `config_` and g_config always
    // name the same object.
    void MakeConfig() {
        config_ = std::make_unique<CSoftwareCategoryConfig>(&downloader_, DataDir(), ProfilesDir(),
                                                            &ParseWithHost);
        g_config = config_.get();
    }
    // Pumps until the downloader reports no running transfer, so completion callbacks have had
    // their chance to run.
    bool Idle() {
        return PumpUntil([&] { return downloader_.RunningCount() == 0; });
    }

    // Declared before `config_`, so it is destroyed after it; the config holds a pointer to this
    // downloader.
    CConfigFileDownloader downloader_;
    std::unique_ptr<CSoftwareCategoryConfig> config_;
};

// Office 12 plus Games 30 gives a total of 42; the "page" line gives a page size of 20. The Games
// line ends in \r\n.
const char kRanks[] = "Office\t12\nGames\t30\r\npage\t20\n";

TEST_F(CategoryConfigTest, ListsAreStoredInProfilesAndNothingMoreHappens) {
    // The body echoes the requested path, so each file read back shows which server path it came
    // from.
    HttpTestServer server([](const std::string& request, int, int) {
        return Body("<list of='" + RequestPath(request) + "'/>");
    });
    EXPECT_EQ(Eval("cfg:UpdateBlackList()"), "1:false");  // no server named yet
    SetServer(server.Url("/"));
    // Eval results take the form "count:values", here one boolean.
    EXPECT_EQ(Eval("cfg:UpdateBlackList()"), "1:true");
    EXPECT_EQ(Eval("cfg:UpdateFastInstall()"), "1:true");
    ASSERT_TRUE(Idle());
    EXPECT_EQ(ReadHost("Profiles/BlackList.xml"), "<list of='/black_list/BlackList.xml'/>");
    EXPECT_EQ(ReadHost("Profiles/FastInstall.xml"), "<list of='/fast_install/FastInstall.xml'/>");
    EXPECT_FALSE(config_->IsLoaded());
    EXPECT_TRUE(Seen().empty());
    EXPECT_TRUE(Errors().empty());
}

TEST_F(CategoryConfigTest, DefaultRanksGiveCategoriesAndPageSizeThenAnswerFromMemory) {
    HttpTestServer server([](const std::string& request, int, int) {
        EXPECT_EQ(RequestPath(request), "/software_library/default_rank/conf/all_software.conf");
        return Body(kRanks);
    });
    SetServer(server.Url(""));
    EXPECT_EQ(Eval("cfg:RequestCategoryCfg(answer('first'))"), "1:true");
    // The download is still under way here, so no page size is known yet.
    EXPECT_EQ(Eval("cfg:GetPageSize()"), "1:0");
    ASSERT_TRUE(WaitSeen(1));
    EXPECT_EQ(Seen(), std::vector<std::string>{"first: true"});
    EXPECT_EQ(ReadHost("Data/c.cfg"), kRanks);

    // The third group gives the page size; a carriage return stays in its field.
    ASSERT_EQ(config_->Categories().size(), 2u);
    EXPECT_EQ(config_->Categories()[1].name, L"Games");
    // Names match exactly: "office" finds nothing, "page" is not a category, and an empty name
    // gives 0.
    const std::pair<const char*, const char*> reads[] = {
        {"cfg:GetCountByName('Office')", "1:12"},
        {"cfg:GetCountByName('office')", "1:0"},
        {"cfg:GetCountByName('Games')", "1:30"},
        {"cfg:GetCountByName('page')", "1:0"},
        {"cfg:GetCountByName('')", "1:0"},
        {"cfg:GetTotalCount()", "1:42"},
        {"cfg:GetPageSize()", "1:20"},
    };
    for (const auto& [call, expected] : reads) {
        EXPECT_EQ(Eval(call), expected) << call;
    }

    // Loaded: answered at once, without a download.
    EXPECT_EQ(Eval("cfg:RequestCategoryCfg(answer('second'))"), "1:true");
    EXPECT_EQ(Seen().back(), "second: true");
    // A non-function argument is still accepted, and no download starts because the server saw
    // only one request.
    EXPECT_EQ(Eval("cfg:RequestCategoryCfg(42)"), "1:true");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(Seen().size(), 2u);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(CategoryConfigTest, FailedDownloadCallsNobodyAndALaterOneCallsTheWaitingFunction) {
    // The first request sees 1 > 0 and gets a 404; after that the counter is at or below zero and
    // kRanks is served.
    std::atomic<int> failures{1};
    HttpTestServer server([&](const std::string&, int, int) {
        return failures-- > 0 ? Body("gone", 404) : Body(kRanks);
    });
    SetServer(server.Url(""));
    EXPECT_EQ(Eval("cfg:RequestCategoryCfg(answer('waiting'))"), "1:true");
    ASSERT_TRUE(Idle());
    EXPECT_TRUE(Seen().empty());
    EXPECT_FALSE(config_->IsLoaded());
    EXPECT_EQ(config_->WaitingCount(), 1u);
    EXPECT_FALSE(ExistsHost("Data/c.cfg"));

    // A request with no function starts a new download; its success calls the function kept from
    // the failed attempt.
    EXPECT_EQ(Eval("cfg:RequestCategoryCfg()"), "1:true");
    ASSERT_TRUE(WaitSeen(1));
    EXPECT_EQ(Seen(), std::vector<std::string>{"waiting: true"});
    EXPECT_EQ(config_->WaitingCount(), 0u);
    EXPECT_EQ(config_->GetTotalCount(), 42);
}

TEST_F(CategoryConfigTest, TwoDownloadsUnderWayCountOnce) {
    HttpTestServer server([](const std::string&, int, int) { return Body(kRanks); });
    SetServer(server.Url(""));
    ASSERT_TRUE(config_->RequestCategoryCfg(nullptr));
    ASSERT_TRUE(config_->RequestCategoryCfg(nullptr));
    // Both requests start their own download, yet loading twice does not double the categories or
    // the total.
    EXPECT_EQ(downloader_.RunningCount(), 2u);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(config_->Categories().size(), 2u);
    EXPECT_EQ(config_->GetTotalCount(), 42);
}

// Files without a category: the groups that are there decide; none keeps the page size.
TEST_F(CategoryConfigTest, FilesWithoutCategories) {
    struct Case {
        const char* file;
        int pageSize;
    };
    const Case cases[] = {
        {"page\t15\n", 15},
        {"page\t15", 0},  // bytes after the last line feed form no group
        {"", 0},
        {"only\n", 0},
    };
    // Each case gets a new config and server; the lambda captures `body` by reference, and it
    // lives for the whole iteration.
    for (const Case& c : cases) {
        MakeConfig();
        const std::string body = c.file;
        HttpTestServer server([&](const std::string&, int, int) { return Body(body); });
        SetServer(server.Url(""));
        ASSERT_TRUE(config_->RequestCategoryCfg(nullptr));
        ASSERT_TRUE(Idle());
        EXPECT_TRUE(config_->IsLoaded()) << c.file;
        EXPECT_TRUE(config_->Categories().empty()) << c.file;
        EXPECT_EQ(config_->GetPageSize(), c.pageSize) << c.file;
        EXPECT_EQ(config_->GetTotalCount(), 0);
    }
}

// The server's counts are summed without wrapping; a total beyond an int is held at its bound.
TEST_F(CategoryConfigTest, TotalCountNeverWraps) {
    struct Case {
        const char* file;
        int total;
    };
    const Case cases[] = {
        {"a\t2000000000\nb\t2000000000\npage\t20\n", 2147483647},
        {"a\t2147483647\nb\t1\npage\t20\n", 2147483647},
        {"a\t2147483647\nb\t-5\npage\t20\n", 2147483642},
        {"a\t-2147483648\nb\t-1\npage\t20\n", -2147483647 - 1},
        {"a\t1500000000\nb\t-1000000000\nc\t1500000000\npage\t20\n", 2000000000},
    };
    bool first = true;
    // Only the first case uses the config `cfg` was fetched for in SetUp; later cases check the
    // C++ object directly.
    for (const Case& c : cases) {
        if (!first) {
            MakeConfig();  // the Lua object stays with the first
        }
        const std::string body = c.file;
        HttpTestServer server([&](const std::string&, int, int) { return Body(body); });
        SetServer(server.Url(""));
        ASSERT_TRUE(config_->RequestCategoryCfg(nullptr));
        ASSERT_TRUE(Idle());
        EXPECT_EQ(config_->GetTotalCount(), c.total) << c.file;
        if (first) {
            // What Lua reads for two counts of 2,000,000,000.
            EXPECT_EQ(Eval("cfg:GetTotalCount()"), "1:2147483647");
            first = false;
        }
    }
}

TEST_F(CategoryConfigTest, WrongSelfGivesNoValues) {
    for (const char* method : {"RequestCategoryCfg", "GetCountByName", "GetTotalCount",
                               "GetPageSize", "UpdateBlackList", "UpdateFastInstall"}) {
        // The dot call passes a table as self, so each method must return no values and raise no
        // Lua error.
        EXPECT_EQ(Eval(std::string("cfg.") + method + "({}, 'x')"), "0:") << method;
    }
    EXPECT_EQ(config_->GetCountByName(nullptr), 0);
    EXPECT_TRUE(Errors().empty());
}

TEST(ConfigFileDownloader, RefusesWhatCannotStart) {
    CConfigFileDownloader downloader;
    // A null or empty URL or path is refused before anything starts, so the running count stays
    // zero.
    EXPECT_FALSE(downloader.Download(nullptr, L"C:\\x", nullptr, nullptr));
    EXPECT_FALSE(downloader.Download(L"http://127.0.0.1/x", nullptr, nullptr, nullptr));
    EXPECT_FALSE(downloader.Download(L"", L"C:\\x", nullptr, nullptr));
    EXPECT_FALSE(downloader.Download(L"http://127.0.0.1/x", L"", nullptr, nullptr));
    EXPECT_EQ(downloader.RunningCount(), 0u);
    // A key that is not running is ignored.
    EXPECT_EQ(downloader.on_file_error(99, "http://127.0.0.1/x", 5), 0u);
}

}  // namespace
