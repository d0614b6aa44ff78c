#include "softmgr/lua_zu_software_mgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "softmgr/result_sinks.h"
#include "support/sample_catalogue.h"

namespace {

using softmgr::testing::SampleCatalogueTest;

class ZuSoftwareMgrTest : public SampleCatalogueTest {};

struct QueryCase {
    const char* call;      // Lua text; `answer(name)` is the function
    const char* expected;  // the line the answer writes, or null for no answer
};

// Every query method once, with its edge cases, on the sample catalogue (the data version
// row holds 0 and 1; the ratings file adds one praise to the first ten programs). Scores of
// 102 and 103 are set to 9.95 and 9.91 first.
TEST_F(ZuSoftwareMgrTest, QueriesAnswerTheirLuaFunctions) {
    ASSERT_TRUE(
        Sql("update software set software_score = 9.95 where software_id = 102;"
            "update software set software_score = 9.91 where software_id = 103;"));
    const QueryCase cases[] = {
        {"mgr:LoadAllSoftwareCategory(answer('all'), 7)",
         "all: mgr 7 6 [1:Internet:6,2:Office:6,3:Multimedia:6,4:System tools:6,"
         "5:Development:5,6:Security:4]"},
        {"mgr:LoadMustInstallCategory(answer('must'), -8)",
         "must: mgr -8 2 [1:First steps,2:Keep it safe]"},
        {"mgr:LoadMustInstallSoftwareByCategoryID(0, 1, answer('mustsoft'), 9)",
         "mustsoft: mgr 9 8 [1:101,1:201,1:301,1:401,2:403,2:405,2:601,2:602]"},
        {"mgr:LoadMustInstallSoftwareByCategoryID(0, 2, answer('mustsoft2'), 9)",
         "mustsoft2: mgr 9 0 nil"},
        {"mgr:LoadCategorySoftwareNum(answer('num'), 10)",
         "num: mgr 10 6 [1:6,2:6,3:6,4:6,5:5,6:4]"},
        // Two versions of each program: the higher one stays.
        {"mgr:LoadSoftwareByCategoryId(6, 1, 0, answer('cat'), 11)",
         "cat: mgr 11 4 [601:12.1.0,602:2.54.0,603:4.3.1,604:1.25.9]"},
        {"mgr:LoadSoftwareByCategoryId(6, 2, 0, answer('catpage2'), 11)", "catpage2: mgr 11 0 nil"},
        {"mgr:LoadSoftwareByCategoryId(6, 1, 4, answer('catorder4'), 11)",
         "catorder4: mgr 11 0 nil"},
        {"mgr:SearchSoftware('Brightfern', 1, answer('search'), 12)",
         "search: mgr 12 2 [201:6.1.2,202:6.1.2]"},
        {"mgr:LoadDBVersion(answer('dbversion'), 13)", "dbversion: mgr 13 0 1"},
        {"mgr:QuerySoftwareInfoBySoftVerId(1012, answer('info'), 14)",
         "info: mgr 14 0 1012:3.2.4:0"},
        {"mgr:QuerySoftwareInfoBySoftVerId(99999, answer('noinfo'), 15)", "noinfo: mgr 15 1"},
        {"mgr:QuerySoftwareInfoBySoftwareId(101, 0, answer('infobyid'), 16)",
         "infobyid: mgr 16 0 1012:3.2.4:101"},
        {"mgr:QuerySoftwareUpdate(1011, answer('update'), 17)", "update: mgr 17 0 1012 1011"},
        {"mgr:QuerySoftverIdByPreSoftverID(1012, answer('prev'), 18)", "prev: mgr 18 1 [1011]"},
        {"mgr:QuerySoftverIdByPreSoftverID(99999, answer('noprev'), 19)", "noprev: mgr 19 0"},
        {"mgr:QuerySoftwareMark(102, 0, answer('mark995'), 20)", "mark995: mgr 20 41 12 5 9.9"},
        {"mgr:QuerySoftwareMark(103, 0, answer('mark991'), 21)", "mark991: mgr 21 16 4 2 9.91"},
        {"mgr:QuerySoftwareMark(99999, 0, answer('nomark'), 22)", "nomark: mgr 22 0 0 0 5"},
        {"mgr:QuerySoftwareTopVersion(101, answer('top'), 23)", "top: mgr 23 1012 3.2.4"},
        {"mgr:QuerySearchSuggest('Brightfern', answer('suggest'), 24)",
         "suggest: mgr Brightfern 2 [202:Brightfern Sheets,201:Brightfern Writer]"},
        // The name is taken literally: '%' is no wildcard.
        {"mgr:QuerySoftwareIDsBySoftwareName('Brightfern%', answer('names2'), 25)",
         "names2: mgr 0 0"},
        {"mgr:QuerySoftwareIDsBySoftwareName('Skylark Mail', answer('names1'), 26)",
         "names1: mgr 1 102"},
        {"mgr:QuerySoftwareIDsBySoftwareName('Nothing', answer('names0'), 27)", "names0: mgr 0 0"},
        // A table in place of the function: at [1] or under the event name.
        {"mgr:LoadDBVersion({answer('table1')}, 28)", "table1: mgr 28 0 1"},
        {"mgr:QuerySoftwareTopVersion(102, {QuerySoftwareTopVersionComplete = answer('named')}, "
         "29)",
         "named: mgr 29 1021 5.0.2"},
        // Without a function the statement runs and nobody is told.
        {"mgr:LoadDBVersion()", nullptr},
        {"mgr:QuerySoftwareTopVersion(101, nil, 5)", nullptr},
    };
    std::vector<std::string> expected;
    for (const QueryCase& c : cases) {
        ASSERT_TRUE(Run(c.call)) << c.call;
        if (c.expected != nullptr) {
            expected.emplace_back(c.expected);
        }
    }
    // One more query after all of them: every earlier answer has arrived with it.
    ASSERT_TRUE(Run("mgr:LoadDBVersion(answer('last'), 0)"));
    expected.emplace_back("last: mgr 0 0 1");
    ASSERT_TRUE(WaitSeen(static_cast<int>(expected.size())));
    std::vector<std::string> seen = Seen();
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(ZuSoftwareMgrTest, CategoryCacheAndCountsFollowTheirQueries) {
    // Before any category query: one value, 0.
    ASSERT_TRUE(Run("seen[1] = describe(mgr:GetAllCategory())"));
    ASSERT_TRUE(Run("mgr:LoadAllSoftwareCategory(answer('all'), 1)"));
    // The count query without a function fills the counts all the same.
    ASSERT_TRUE(Run("mgr:LoadCategorySoftwareNum()"));
    ASSERT_TRUE(Run("mgr:LoadDBVersion(answer('after'), 2)"));
    ASSERT_TRUE(WaitSeen(3));
    ASSERT_TRUE(Run("seen[#seen + 1] = describe(mgr:GetAllCategory())"));
    const std::vector<std::string> seen = Seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "0");
    EXPECT_EQ(seen[3],
              "6 [1:Internet:6,2:Office:6,3:Multimedia:6,4:System tools:6,5:Development:5,"
              "6:Security:4]");
    EXPECT_EQ(CSoftwareMgr::GetInstancePtr()->CategoryCounts().size(), 6u);

    // A second category query fills the cache afresh, not twice.
    ASSERT_TRUE(Run("mgr:LoadAllSoftwareCategory(answer('again'), 3)"));
    ASSERT_TRUE(WaitSeen(5));
    EXPECT_EQ(CSoftwareMgr::GetInstancePtr()->CategoryCache().size(), 6u);
}

TEST_F(ZuSoftwareMgrTest, FailedStatementAnswersWithItsFailure) {
    // Open the catalogue first (its schema check would put a missing table back).
    ASSERT_TRUE(Run("mgr:LoadDBVersion(answer('open'), 1)"));
    ASSERT_TRUE(WaitSeen(1));
    ASSERT_TRUE(Sql("drop table mustinstall_category;"));
    // Each answers once: the leading values, then the failure code alone.
    ASSERT_TRUE(Run("mgr:LoadMustInstallCategory(answer('failed'), 2)"));
    ASSERT_TRUE(Run("mgr:QuerySoftwareIDsBySoftwareName('x', answer('ids'), 0)"));
    ASSERT_TRUE(Sql("drop table software;"));
    ASSERT_TRUE(Run("mgr:QuerySoftwareIDsBySoftwareName('x', answer('ids'), 0)"));
    ASSERT_TRUE(Run("mgr:QuerySearchSuggest('Amb', answer('suggest'), 0)"));
    ASSERT_TRUE(Run("mgr:LoadDBVersion(answer('after'), 3)"));
    ASSERT_TRUE(WaitSeen(6));
    const std::string failed = std::to_string(E_FAIL);
    EXPECT_EQ(Seen(), (std::vector<std::string>{"open: mgr 1 0 1", "failed: mgr 2 " + failed,
                                                "ids: mgr 0 0", "ids: mgr " + failed,
                                                "suggest: mgr Amb " + failed, "after: mgr 3 0 1"}));
}

TEST_F(ZuSoftwareMgrTest, QueryThatEndsUnansweredIsToldOnceAndRefusedOneNever) {
    CSoftwareMgr* manager = CSoftwareMgr::GetInstance();
    const auto sinkFor = [&](const char* name) {
        CLuaLoadDBVersionCallback* sink = nullptr;
        EXPECT_EQ(CLuaLoadDBVersionCallback::CreateInstance(manager, &sink), S_OK);
        Push((std::string("answer('") + name + "')").c_str());
        EXPECT_TRUE(sink->AttachFromLua(L_, -1));
        lua_settop(L_, 0);
        return sink;
    };
    // Went out, and its last holder let go without an answer: E_ABORT, once.
    CLuaLoadDBVersionCallback* dropped = sinkFor("dropped");
    dropped->Expect(7);
    dropped->AddRef();
    dropped->Release();
    dropped->Release();
    // Answered: nothing more at its release.
    CLuaLoadDBVersionCallback* answered = sinkFor("answered");
    answered->Expect(8);
    answered->OnDbVersion(0, 8, 2, 3);
    answered->Release();
    // Refused at once (its caller has the code): never called.
    CLuaLoadDBVersionCallback* refused = sinkFor("refused");
    refused->Expect(9);
    refused->Dismiss();
    refused->Release();
    EXPECT_EQ(Seen(), (std::vector<std::string>{"dropped: mgr 7 " + std::to_string(E_ABORT),
                                                "answered: mgr 8 2 3"}));
}

TEST_F(ZuSoftwareMgrTest, UnreadableCatalogueAnswersEveryQueryAtOnce) {
    CSoftwareMgr::Exit();
    std::ofstream(machine_.DriveC() + "/ProgramData/Velmora/Data/Software.dat",
                  std::ios::binary | std::ios::trunc)
        << std::string(8192, 'x');
    // A new manager; the Lua object reaches whichever manager there is.
    ASSERT_NE(CSoftwareMgr::GetInstance(), nullptr);
    EXPECT_EQ(CSoftwareMgr::GetInstancePtr()->CatalogueState(), kCatalogueUnreadable);
    // The code is each query's value; no answer follows, with a function or without one.
    ASSERT_TRUE(Run(R"(
codes = {mgr:LoadAllSoftwareCategory(answer('all'), 1), mgr:SearchSoftware('x', 1, answer('s'), 2),
         mgr:LoadDBVersion(answer('v'), 3), mgr:QuerySoftwareIDsBySoftwareName('x'),
         mgr:LoadSoftwareByCategoryId(1, 1, 0, answer('c'), 4)}
seen[#seen + 1] = table.concat(codes, " ")
)"));
    const std::string code = std::to_string(kCatalogueUnreadable);
    EXPECT_EQ(Seen(),
              std::vector<std::string>{code + " " + code + " " + code + " " + code + " " + code});
}

TEST_F(ZuSoftwareMgrTest, EmptyCountMapAnswersNoRows) {
    CSoftwareMgr* manager = CSoftwareMgr::GetInstance();
    ASSERT_TRUE(manager->CategoryCounts().empty());
    CLuaLoadCategorySoftwareNumCallback* sink = nullptr;
    ASSERT_EQ(CLuaLoadCategorySoftwareNumCallback::CreateInstance(manager, &sink), S_OK);
    Push("answer('num')");
    EXPECT_TRUE(sink->AttachFromLua(L_, -1));
    lua_settop(L_, 0);
    sink->OnComplete(0, 4, S_OK);
    sink->Release();
    EXPECT_EQ(Seen(), std::vector<std::string>{"num: mgr 4 0 nil"});
}

TEST_F(ZuSoftwareMgrTest, SinkAnswersForTheManagerItWasMadeFor) {
    ASSERT_NE(CSoftwareMgr::GetInstance(), nullptr);
    // Made without a manager while the process has one: the answer starts with nil.
    CLuaLoadDBVersionCallback* sink = nullptr;
    ASSERT_EQ(CLuaLoadDBVersionCallback::CreateInstance(nullptr, &sink), S_OK);
    Push("answer('none')");
    EXPECT_TRUE(sink->AttachFromLua(L_, -1));
    lua_settop(L_, 0);
    sink->OnDbVersion(0, 5, 3, 1);
    sink->Release();
    EXPECT_EQ(Seen(), std::vector<std::string>{"none: nil 5 3 1"});
}

TEST(SoftwareListCollector, KeepsOneRowPerSoftwareWithItsHighestVersion) {
    struct Row {
        int softwareId;
        const wchar_t* version;
        int softverId;
    };
    const Row rows[] = {{1, L"1.9", 11}, {1, L"1.10", 12}, {1, L"1.2", 13}, {2, L"2.0", 21},
                        {2, L"2.0", 22}, {3, L"3", 31},    {3, L"3.1", 32}};
    CSoftwareListCollector collector;
    for (const Row& r : rows) {
        storage::SoftwareListRow row;
        row.software_id = r.softwareId;
        row.version = r.version;
        row.softver_id = r.softverId;
        collector.Add(row);
    }
    std::vector<int> kept;
    for (const auto& row : collector.Rows()) {
        kept.push_back(row.softver_id);
    }
    // 1.10 is above 1.9 and 1.2; equal versions keep the first; a text without a dot is lower.
    EXPECT_EQ(kept, (std::vector<int>{12, 21, 32}));
}

TEST_F(ZuSoftwareMgrTest, WrongSelfOrArgumentsGiveNoValues) {
    ASSERT_TRUE(Run("seen[1] = select('#', mgr.GetAllCategory({}))"));
    ASSERT_TRUE(Run("seen[2] = select('#', mgr.LoadDBVersion(io.stdout, answer('x'), 1))"));
    // A value that is neither function nor table attaches nothing and runs nothing.
    ASSERT_TRUE(Run("seen[3] = select('#', mgr:LoadDBVersion(42, 1))"));
    // A missing cookie raises the Lua argument error.
    EXPECT_FALSE(Run("mgr:LoadDBVersion(answer('y'))"));
    ASSERT_TRUE(Run("mgr:LoadDBVersion(answer('last'), 0)"));
    ASSERT_TRUE(WaitSeen(4));
    EXPECT_EQ(Seen(), (std::vector<std::string>{"0", "0", "0", "last: mgr 0 0 1"}));
}

// A number argument beyond 32 bits is refused with the argument error, not wrapped into a
// small one (4294967297 would be page 1); the edges of the range still run.
TEST_F(ZuSoftwareMgrTest, NumbersBeyondThirtyTwoBitsAreRefused) {
    struct Case {
        const char* call;
        bool runs;
    };
    const Case cases[] = {
        {"mgr:SearchSoftware('x', 4294967297, answer('s'), 1)", false},
        {"mgr:SearchSoftware('x', -2147483649, answer('s'), 1)", false},
        {"mgr:SearchSoftware('x', 1e300, answer('s'), 1)", false},
        {"mgr:SearchSoftware('x', 0/0, answer('s'), 1)", false},
        {"mgr:SearchSoftware('x', 2147483647, nil)", true},
        {"mgr:LoadSoftwareByCategoryId(1, 4294967297, 1, answer('c'), 1)", false},
        {"mgr:LoadSoftwareByCategoryId(1, 1, -4294967295, answer('c'), 1)", false},
        {"mgr:LoadSoftwareByCategoryId(1, -2147483648, 1, nil)", true},
        {"mgr:QuerySoftwareInfoBySoftVerId(4294967297, answer('q'), 1)", false},
        {"mgr:LoadDBVersion(answer('v'), 4294967296)", false},
        {"mgr:LoadDBVersion(answer('v'), -4294967296)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(Run(c.call), c.runs);
    }
    // A refused call's function is told it ended (as after any argument error); the last
    // query answers with its cookie as a 32-bit value.
    ASSERT_TRUE(Run("mgr:LoadDBVersion(answer('last'), 4294967295)"));
    ASSERT_TRUE(WaitSeen(1));
    for (int i = 0; i < 100 && Seen().back().rfind("last:", 0) != 0; ++i) {
        ASSERT_TRUE(WaitSeen(Seen().size() + 1));
    }
    EXPECT_EQ(Seen().back(), "last: mgr -1 0 1");
}

}  // namespace
