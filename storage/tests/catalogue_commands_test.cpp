/*
 * Tests the catalogue's query commands against the fixture's seeded catalogue. Each test builds
 * commands, most through Query<> with a RecordingSink, runs them through the fixture's Run, and
 * compares the text lines the sink or the FakeManager recorded. FakeManager stands in for
 * ICatalogueManager: it writes each callback as a line and keeps the last list or row it was
 * handed, so both the order of callbacks and their data can be checked. CatalogueCommandsTest
 * installs the fake before seeding and removes it, together with any forced 32/64-bit answer, on
 * teardown, so no test passes that state to the next. The shape tests only prepare commands and
 * read their bound parameters, running nothing.
 */
#include "storage/catalogue_commands.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "storage/record_set.h"
#include "storage/tests/support/catalogue_fixture.h"

using namespace storage;
using storage::testing::CatalogueFixture;
using storage::testing::RecordingSink;
using Lines = std::vector<std::wstring>;

namespace {

// The software manager's side, recording what the commands hand it.
class FakeManager : public ICatalogueManager {
  public:
    // Each override appends one line to calls, naming the callback and its integer arguments. In
    // CategoriesAndMustInstall the category listing is expected to make this clear call and no
    // other manager call.
    void ClearCategoryCache() override { calls.push_back(L"clear"); }
    void OnSoftwareRulesForVersion(const SoftwareExpList& list, int key, int mode) override {
        softwareRules = list;
        calls.push_back(L"rules-for-version " + std::to_wstring(key) + L" " +
                        std::to_wstring(mode));
    }
    void OnInstalledListReady(const SoftwareRecordList& list, int key) override {
        versionRules = list;
        calls.push_back(L"installed-list " + std::to_wstring(key));
    }
    // Both evaluate methods answer with evaluation. In RuleCommandsFeedTheManager an evaluation of
    // 0 leaves the sink with "installed 1", and 1 leaves it with "installed 0".
    int EvaluateSoftwareRules(const SoftwareExpList& list, int key) override {
        softwareRules = list;
        calls.push_back(L"evaluate-software " + std::to_wstring(key));
        return evaluation;
    }
    int EvaluateVersionRules(const SoftwareRecordList& list, int key) override {
        versionRules = list;
        calls.push_back(L"evaluate-version " + std::to_wstring(key));
        return evaluation;
    }
    void StoreVersionRules(const SoftwareRecordList& list, int key) override {
        versionRules = list;
        calls.push_back(L"store-version " + std::to_wstring(key));
    }
    void RegisterCommandSinks(int found, const SoftwareInfoRow& row) override {
        info = row;
        calls.push_back(L"info " + std::to_wstring(found));
    }
    void RegisterCommandSinksWithVersion(const SoftwareWithVersionRow& row) override {
        withVersion = row;
        calls.push_back(L"with-version " + std::to_wstring(row.softver_id) + L" " + row.version);
    }
    void StartWorkerThreads() override { calls.push_back(L"workers"); }
    void StartDetectThread() override { calls.push_back(L"detect"); }
    // These return the fake's own lists, and no fake method fills them. After the all-rules
    // commands run, whatever allSoftwareRules and allVersionRules hold was therefore written
    // through these pointers.
    SoftwareExpList* SoftwareRules() override { return &allSoftwareRules; }
    SoftwareRecordList* VersionRules() override { return &allVersionRules; }
    void InsertVersionToSoftware(int v, int s) override {
        calls.push_back(L"map " + std::to_wstring(v) + L"->" + std::to_wstring(s));
    }
    void InsertCategoryCount(int c, int n) override {
        calls.push_back(L"count " + std::to_wstring(c) + L"=" + std::to_wstring(n));
    }
    // The id is the failed command's number as the tests expect it (17, 11), and hr is the HRESULT
    // it failed with, both printed in decimal.
    void OnCatalogueCommandFailed(std::uint32_t id, HRESULT hr) override {
        calls.push_back(L"failed " + std::to_wstring(id) + L" " + std::to_wstring(hr));
    }

    // Every manager callback in the order it arrived. Tests clear it between runs when they check
    // only the later calls.
    std::vector<std::wstring> calls;
    SoftwareExpList softwareRules;
    SoftwareRecordList versionRules;
    SoftwareExpList allSoftwareRules;
    SoftwareRecordList allVersionRules;
    SoftwareInfoRow info;
    SoftwareWithVersionRow withVersion;
    // What both evaluate callbacks return; 0 unless a test sets it.
    int evaluation = 0;
};

class CatalogueCommandsTest : public CatalogueFixture {
  protected:
    // The fake is in place before the fixture's data is seeded. TearDown undoes it before the base
    // fixture tears down, so no later command reaches a manager that is gone.
    void SetUp() override {
        CatalogueFixture::SetUp();
        SetCatalogueManager(&manager_);
        Seed();
    }
    void TearDown() override {
        SetCatalogueManager(nullptr);
        // -1 drops the 0 or 1 that a test forced for the 32/64-bit answer, so the next test starts
        // without it.
        SetCatalogueSystemIs64BitForTesting(-1);
        CatalogueFixture::TearDown();
    }
    // Runs one command and gives the sink's calls.
    Lines RunQuery(Command* command, RecordingSink& sink) {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the enclosing
        // function and so cannot be used in a function that returns Lines. A failed run still lets
        // the sink's lines be compared.
        EXPECT_TRUE(Run({command}));
        return sink.calls;
    }
    // An ASSERT failure here returns from Exec only. The test goes on, but it is already marked
    // failed, with the statement's text in the message.
    void Exec(const char* sql) {
        ASSERT_EQ(sqlite3_exec(database_.Handle(), sql, nullptr, nullptr, nullptr), SQLITE_OK)
            << sql;
    }

    FakeManager manager_;
};

// Pins both sides of the cap: 9.95 becomes 9.9, while 9.905, also above 9.9, comes back unchanged.
// Any change to the threshold has to keep both results.
TEST(CatalogueScores, ClampAboveNinePointNine) {
    EXPECT_DOUBLE_EQ(ClampCatalogueScore(9.95), 9.9);
    EXPECT_DOUBLE_EQ(ClampCatalogueScore(9.905), 9.905);
}

// IsKindOf answers true for the command's own class id and for each interface it implements, and
// false for another command's class id. A command that is never tagged reports tag 0.
TEST(CatalogueCommandShape, KindTestAndBinding) {
    CSelectSoftwareMarkCommand mark;
    EXPECT_TRUE(mark.IsKindOf(IID_ISerialCommand));
    EXPECT_TRUE(mark.IsKindOf(IID_IRecordSetCommand));
    EXPECT_TRUE(mark.IsKindOf(IID_ICommandBase));
    EXPECT_TRUE(mark.IsKindOf(mark.GetClassId()));
    EXPECT_FALSE(mark.IsKindOf(IID_ICancelableCommand));
    EXPECT_FALSE(mark.IsKindOf(CSelectDbVersionCommand().GetClassId()));
    EXPECT_EQ(mark.GetTag(), 0u);

    // Page 1 is offset 0, page 0 offset -50; three percent-wrapped copies of the search text.
    CSelectSoftwareVersionJoinCommand search;
    // Page 0 gives offset (0 - 1) * 50 = -50 with a limit of 50. The apostrophe reaches the bound
    // value unchanged, wrapped in % on both sides.
    ASSERT_EQ(search.Prepare(L"it's", 0), S_OK);
    const ParameterList& p = search.RecordSets().front()->Parameters();
    EXPECT_EQ(p.Count(), 5u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(p.At(i)->ToString(), L"%it's%");
    }
    EXPECT_EQ(p.At(3)->GetInt32(), -50);
    EXPECT_EQ(p.At(4)->GetInt32(), 50);

    CSelectSearchSuggestCommand suggest;
    ASSERT_EQ(suggest.Prepare(L"Al"), S_OK);
    // The suggestion binds a prefix pattern (trailing % only), while the look-up by name binds the
    // text as it is given.
    EXPECT_EQ(suggest.RecordSets().front()->Parameters().At(0)->ToString(), L"Al%");
    CSelectSoftwareIdsByNameCommand byName;
    ASSERT_EQ(byName.Prepare(L"Al"), S_OK);
    EXPECT_EQ(byName.RecordSets().front()->Parameters().At(0)->ToString(), L"Al");
}

// Each case prepares category software at page 2, so offset and limit are both 50. With a category
// the category id comes first, and without one (-1) it is left out. Order 3 reuses order 0's
// statement. The last parameter is 4 or 12, depending only on the forced 64-bit answer. Orders 4
// and -1 still prepare with S_OK but add no record set.
TEST(CatalogueCommandShape, CategoryStatementChoiceAndMask) {
    struct Case {
        int category;
        int order;
        bool is64;
        std::uint32_t statement;  // 0: none
        std::vector<int> params;
    };
    const Case cases[] = {
        {5, 0, false, 4, {5, 50, 50, 4}},
        {5, 1, true, 5, {5, 50, 50, 12}},
        {5, 2, false, 6, {5, 50, 50, 4}},
        {5, 3, false, 4, {5, 50, 50, 4}},
        {-1, 0, true, 7, {50, 50, 12}},
        {-1, 1, false, 8, {50, 50, 4}},
        {-1, 2, false, 9, {50, 50, 4}},
        {-1, 3, false, 7, {50, 50, 4}},
        {5, 4, false, 0, {}},
        {5, -1, false, 0, {}},
    };
    for (const Case& c : cases) {
        SetCatalogueSystemIs64BitForTesting(c.is64 ? 1 : 0);
        CSelectCategorySoftwareCommand command;
        ASSERT_EQ(command.Prepare(c.category, 2, c.order), S_OK);
        if (c.statement == 0) {
            EXPECT_TRUE(command.RecordSets().empty());
            continue;
        }
        ASSERT_EQ(command.RecordSets().size(), 1u);
        const RecordSet& set = *command.RecordSets().front();
        EXPECT_EQ(set.StatementId(), c.statement);
        std::vector<int> params;
        for (std::size_t i = 0; i < set.Parameters().Count(); ++i) {
            params.push_back(set.Parameters().At(i)->GetInt32());
        }
        EXPECT_EQ(params, c.params) << "order " << c.order;
    }
    // A plain TEST has no TearDown, so the forced answer is dropped here by hand.
    SetCatalogueSystemIs64BitForTesting(-1);
}

// Alpha is listed three times because the list carries one row per version.
// RuleCommandsFeedTheManager maps versions 11, 12 and 13 to software 1. A sink reference count of
// 0 shows the command released the sink when it finished.
TEST_F(CatalogueCommandsTest, CategoryListsLeaveOutMaskedSoftware) {
    for (const bool is64 : {false, true}) {
        SetCatalogueSystemIs64BitForTesting(is64 ? 1 : 0);
        RecordingSink sink;
        std::vector<int> ids;
        RunQuery(Query<CSelectCategorySoftwareCommand>(sink, 1, 1, 0), sink);
        for (const SoftwareListRow& row : sink.lists) {
            ids.push_back(row.software_id);
        }
        std::sort(ids.begin(), ids.end());
        // Beta (bit 4) is never listed, Gamma (bit 8) only on 32-bit Windows.
        EXPECT_EQ(ids, is64 ? (std::vector<int>{1, 1, 1}) : (std::vector<int>{1, 1, 1, 3}));
        EXPECT_EQ(sink.calls.back(), L"complete 0");
        EXPECT_EQ(sink.references, 0);
    }
}

// The 55 bulk rows sit in category 3 with priorities 100 down to 46, so priority order puts 1000
// first and page 2 holds the last five, from 1050. Page 3 is past the rows. INT_MAX and 42949673
// list nothing instead of wrapping around, and INT_MIN, like 0, gives page 1.
TEST_F(CatalogueCommandsTest, CategoryPagesHoldFiftyRows) {
    auto* bulk = new CInsertSoftwareCommand;
    auto* versions = new CInsertSoftwareVersionCommand;
    for (int i = 0; i < 55; ++i) {
        AddSoftware(*bulk, 1000 + i, L"Bulk" + std::to_wstring(i), 3, 0, 100 - i, 1.0);
        AddVersion(*versions, 5000 + i, 1000 + i, L"v", L"1.0", 0, L"u", 1);
    }
    ASSERT_TRUE(Run({bulk, versions}));
    struct Case {
        int page;
        std::size_t rows;
        int firstSoftware;
    };
    // Pages whose offset passes what an int holds list nothing; very low ones the first page.
    for (const Case& c : {Case{1, 50, 1000}, Case{2, 5, 1050}, Case{3, 0, 0}, Case{0, 50, 1000},
                          Case{42949673, 0, 0}, Case{std::numeric_limits<int>::max(), 0, 0},
                          Case{std::numeric_limits<int>::min(), 50, 1000}}) {
        RecordingSink sink;
        RunQuery(Query<CSelectCategorySoftwareCommand>(sink, 3, c.page, 0), sink);
        ASSERT_EQ(sink.lists.size(), c.rows) << "page " << c.page;
        if (c.rows > 0) {
            EXPECT_EQ(sink.lists.front().software_id, c.firstSoftware);  // priority order
        }
    }
    // All categories, page 2 of the 58 listed software.
    RecordingSink all;
    RunQuery(Query<CSelectCategorySoftwareCommand>(all, -1, 2, 0), all);
    EXPECT_GT(all.lists.size(), 0u);
    // An order outside 0-3 runs nothing and completes with S_FALSE.
    RecordingSink none;
    EXPECT_EQ(RunQuery(Query<CSelectCategorySoftwareCommand>(none, 3, 1, 4), none),
              Lines{L"complete 1"});
}

// Category 2 holds only Delta, so one row carries every column. The score 9.905 passes uncapped,
// as ClampAboveNinePointNine pins.
TEST_F(CatalogueCommandsTest, ListRowsCarryEveryColumn) {
    SetCatalogueSystemIs64BitForTesting(0);
    RecordingSink sink;
    RunQuery(Query<CSelectCategorySoftwareCommand>(sink, 2, 1, 0), sink);
    ASSERT_EQ(sink.lists.size(), 1u);
    const SoftwareListRow& row = sink.lists[0];
    EXPECT_EQ(row.softver_id, 41);
    EXPECT_EQ(row.name, L"Delta");  // the version has no name of its own
    EXPECT_EQ(row.version, L"4.0");
    EXPECT_EQ(row.summary, L"Delta summary");
    EXPECT_EQ(row.filesize, 1000);
    EXPECT_DOUBLE_EQ(row.score, 9.905);
    EXPECT_EQ(row.downloadurl, L"http://d");
    EXPECT_EQ(row.software_id, 4);
    EXPECT_EQ(row.download_total, 7);
}

// The must-install categories come out as 13 before 10, so their order is not by id. Page 2 of
// category 10's software is empty, yet it still completes with S_OK.
TEST_F(CatalogueCommandsTest, CategoriesAndMustInstall) {
    RecordingSink categories;
    EXPECT_EQ(RunQuery(Query<CSelectSoftallCategoryCommand>(categories), categories),
              (Lines{L"category 1 Tools 0 1 3", L"category 2 Games 0 2 1", L"complete 0"}));
    EXPECT_EQ(manager_.calls, Lines{L"clear"});

    RecordingSink must;
    EXPECT_EQ(RunQuery(Query<CSelectMustInstallCategoryCommand>(must), must),
              (Lines{L"mustcat 13 Starters", L"mustcat 10 Essentials", L"complete 0"}));

    RecordingSink soft;
    EXPECT_EQ(RunQuery(Query<CSelectMustInstallSoftwareCommand>(soft, 10, 1), soft),
              (Lines{L"mustsoft 11 1 Browsers", L"mustsoft 12 4 Players", L"complete 0"}));
    RecordingSink page2;
    EXPECT_EQ(RunQuery(Query<CSelectMustInstallSoftwareCommand>(page2, 10, 2), page2),
              Lines{L"complete 0"});
}

// A search over the summaries matches every listed software except Beta, which is skipped for its
// flag. The hostile texts are bound as values, so they match nothing and the software table is
// still there for the later queries of this test.
TEST_F(CatalogueCommandsTest, SearchesBindTheTextAsAValue) {
    RecordingSink search;
    RunQuery(Query<CSelectSoftwareVersionJoinCommand>(search, L"summary", 1), search);
    // Beta has flag bit 4 and is skipped.
    EXPECT_EQ(search.lists.size(), 5u);
    for (const SoftwareListRow& row : search.lists) {
        EXPECT_NE(row.software_id, 2);
    }
    // Quotes and SQL in the text are only text.
    RecordingSink hostile;
    EXPECT_EQ(RunQuery(Query<CSelectSoftwareVersionJoinCommand>(
                           hostile, L"x' OR 1=1; DROP TABLE software; --", 1),
                       hostile),
              Lines{L"complete 0"});
    RecordingSink ids;
    EXPECT_EQ(RunQuery(Query<CSelectSoftwareIdsByNameCommand>(ids, L"Alpha' OR '1'='1"), ids),
              Lines{L"ids 0 0"});

    RecordingSink suggest;
    EXPECT_EQ(RunQuery(Query<CSelectSearchSuggestCommand>(suggest, L"Al"), suggest),
              (Lines{L"suggest 1 Alpha", L"suggested Al"}));

    struct Case {
        const wchar_t* name;
        const wchar_t* expected;
    };
    // The look-up by name matches the whole name: a prefix ("Al") or a pattern ("%a%") finds
    // nothing. An "ids" line carries how many matched and the id, and 0 0 when none matched.
    for (const Case& c : {Case{L"Alpha", L"ids 1 1"}, Case{L"Al", L"ids 0 0"},
                          Case{L"%a%", L"ids 0 0"}, Case{L"Nothing", L"ids 0 0"}}) {
        RecordingSink sink;
        EXPECT_EQ(RunQuery(Query<CSelectSoftwareIdsByNameCommand>(sink, c.name), sink),
                  Lines{c.expected})
            << c.name;
    }
}

TEST_F(CatalogueCommandsTest, SearchTextMatchesLiterally) {
    // Each name with a wildcard or the escape character has a twin that the wildcard matches.
    auto* software = new CInsertSoftwareCommand;
    auto* versions = new CInsertSoftwareVersionCommand;
    int id = 70;
    for (const wchar_t* name : {L"50% Off", L"500 Off", L"Under_score App", L"UnderXscore App",
                                L"Back\\slash", L"Backslash"}) {
        AddSoftware(*software, id, name, 1, 0, 0, 1.0);
        AddVersion(*versions, id * 10, id, L"", L"1.0", 0, L"http://x", 1);
        ++id;
    }
    ASSERT_TRUE(Run({software, versions}));
    SetSetting(L"DBDataVersion", L"Version", L"42");

    // What each query answers: the searched names, the suggestions, the id look-up.
    const auto search = [&](const std::wstring& text) {
        RecordingSink sink;
        RunQuery(Query<CSelectSoftwareVersionJoinCommand>(sink, text, 1), sink);
        std::vector<std::wstring> names;
        for (const SoftwareListRow& row : sink.lists) {
            names.push_back(row.name);
        }
        return names;
    };
    const auto suggest = [&](const std::wstring& text) {
        RecordingSink sink;
        return RunQuery(Query<CSelectSearchSuggestCommand>(sink, text), sink);
    };
    const auto ids = [&](const std::wstring& text) {
        RecordingSink sink;
        return RunQuery(Query<CSelectSoftwareIdsByNameCommand>(sink, text), sink);
    };
    struct Case {
        const wchar_t* text;
        Lines found;
    };
    // Each search text finds only the name that holds the literal character, never its twin.
    for (const Case& c : {Case{L"%", {L"50% Off"}}, Case{L"50%", {L"50% Off"}},
                          Case{L"_", {L"Under_score App"}}, Case{L"r_s", {L"Under_score App"}},
                          Case{L"\\", {L"Back\\slash"}}, Case{L"k\\s", {L"Back\\slash"}}}) {
        EXPECT_EQ(search(c.text), c.found) << c.text;
    }
    EXPECT_EQ(suggest(L"50%"), (Lines{L"suggest 70 50% Off", L"suggested 50%"}));
    EXPECT_EQ(suggest(L"Under_"), (Lines{L"suggest 72 Under_score App", L"suggested Under_"}));
    EXPECT_EQ(suggest(L"Back\\"), (Lines{L"suggest 74 Back\\slash", L"suggested Back\\"}));
    // The look-up by name ignores case ("under_score app" finds 72), but _ and % in it match only
    // themselves.
    for (const Case& c :
         {Case{L"Under_score App", {L"ids 1 72"}}, Case{L"under_score app", {L"ids 1 72"}},
          Case{L"50% Off", {L"ids 1 70"}}, Case{L"%", {L"ids 0 0"}}, Case{L"_lpha", {L"ids 0 0"}},
          Case{L"Back\\slash", {L"ids 1 74"}}}) {
        EXPECT_EQ(ids(c.text), c.found) << c.text;
    }

    // The longest text is still searched; a longer one is refused before any statement. Neither
    // marks the catalogue for a full import.
    const std::wstring longest(kMaxSearchTextLength, L'%');
    EXPECT_TRUE(search(longest).empty());
    EXPECT_TRUE(search(std::wstring(kMaxSearchTextLength, L'\x00FC')).empty());
    EXPECT_EQ(ids(longest), Lines{L"ids 0 0"});
    EXPECT_EQ(suggest(longest), Lines{L"suggested " + longest});
    const std::wstring tooLong = longest + L"%";
    EXPECT_EQ(CSelectSoftwareVersionJoinCommand().Prepare(tooLong, 1), E_INVALIDARG);
    EXPECT_EQ(CSelectSearchSuggestCommand().Prepare(tooLong), E_INVALIDARG);
    EXPECT_EQ(CSelectSoftwareIdsByNameCommand().Prepare(tooLong), E_INVALIDARG);
    EXPECT_EQ(Setting(L"DBDataVersion", L"Version"), L"42");
}

// The top version of software 1 is 12 ("1.10"), not 11 ("1.9"). The with-version query has no URL
// rule, so it takes 13 ("1.11"). The previous-version query steps back from 12 to 11.
TEST_F(CatalogueCommandsTest, TopVersionsCompareNumerically) {
    // 1.10 beats 1.9; 1.11 has no download URL, so only the query without URL rule takes it.
    RecordingSink top;
    EXPECT_EQ(RunQuery(Query<CSelectSoftwareVersionListCommand>(top, 1), top),
              Lines{L"top 12 1.10"});
    RecordingSink update;
    EXPECT_EQ(RunQuery(Query<CSelectSoftverByPreverIdCommand>(update, 11), update),
              (Lines{L"update 12 11", L"complete 0"}));
    RecordingSink withVersion;
    RunQuery(Query<CSelectSoftwareWithVersionCommand>(withVersion, 1), withVersion);
    EXPECT_EQ(manager_.calls.back(), L"with-version 13 1.11");
    EXPECT_EQ(manager_.withVersion.name, L"Alpha");
    EXPECT_EQ(manager_.withVersion.getversion_type, L"reg");

    RecordingSink detail;
    EXPECT_EQ(RunQuery(Query<CSelectSoftwareVersionsBySoftwareIdCommand>(detail, 1), detail),
              Lines{L"detail 0 12"});
    EXPECT_EQ(detail.detail.key, 1);
    EXPECT_DOUBLE_EQ(detail.detail.score, 9.9);
    EXPECT_EQ(detail.detail.introduce, L"intro");

    RecordingSink previous;
    EXPECT_EQ(RunQuery(Query<CSelectSoftverPreviousVersionCommand>(previous, 12), previous),
              (Lines{L"previous 11", L"complete 0"}));
}

// Gamma's detail is "detail 1 null" on 32-bit and version 31 on 64-bit. Beta is refused on both. A
// leading 1 with null means no version qualified.
TEST_F(CatalogueCommandsTest, VersionDetailFollowsTheSystemsFlagRule) {
    // Gamma carries flag bit 8: a 32-bit system cannot take it, a 64-bit one can.
    for (const bool is64 : {false, true}) {
        SetCatalogueSystemIs64BitForTesting(is64 ? 1 : 0);
        RecordingSink sink;
        EXPECT_EQ(RunQuery(Query<CSelectSoftwareVersionsBySoftwareIdCommand>(sink, 3), sink),
                  Lines{is64 ? L"detail 0 31" : L"detail 1 null"});
        RecordingSink beta;
        EXPECT_EQ(RunQuery(Query<CSelectSoftwareVersionsBySoftwareIdCommand>(beta, 2), beta),
                  Lines{L"detail 1 null"});
    }
}

// The sinks are declared before the commands because each Query binds its command to one of them,
// and each command runs once. The mark query still leaves a score of 5.0 in its sink when no row
// matches.
TEST_F(CatalogueCommandsTest, DefaultsWhenNoRowMatches) {
    struct Case {
        const char* what;
        Command* command;
        RecordingSink* sink;
        Lines expected;
    };
    RecordingSink s[8];
    const Case cases[] = {
        {"mark", Query<CSelectSoftwareMarkCommand>(s[0], 99), &s[0], {L"mark 0 0 0"}},
        {"top", Query<CSelectSoftwareVersionListCommand>(s[1], 99), &s[1], {L"top 0 "}},
        {"update",
         Query<CSelectSoftverByPreverIdCommand>(s[2], 99),
         &s[2],
         {L"update 0 99", L"complete 0"}},
        {"detail", Query<CSelectSoftwareUpdateDetailCommand>(s[3], 99), &s[3], {L"detail 1 null"}},
        {"versions",
         Query<CSelectSoftwareVersionsBySoftwareIdCommand>(s[4], 99),
         &s[4],
         {L"detail 1 null"}},
        {"ids", Query<CSelectSoftwareIdsByNameCommand>(s[5], L"zzz"), &s[5], {L"ids 0 0"}},
        {"suggest", Query<CSelectSearchSuggestCommand>(s[6], L"zzz"), &s[6], {L"suggested zzz"}},
        {"previous", Query<CSelectSoftverPreviousVersionCommand>(s[7], 99), &s[7], {L"complete 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RunQuery(c.command, *c.sink), c.expected);
    }
    EXPECT_DOUBLE_EQ(s[0].score, 5.0);

    // With an unknown id, both manager queries still call the manager, with a found count of 0 and
    // empty rows (name "", score 0.0, version id 0).
    auto* info = new CSelectSoftwareInfoBySoftverIdCommand;
    ASSERT_EQ(info->Prepare(99), S_OK);
    auto* withVersion = new CSelectSoftwareWithVersionCommand;
    ASSERT_EQ(withVersion->Prepare(99), S_OK);
    ASSERT_TRUE(Run({info, withVersion}));
    EXPECT_EQ(manager_.calls, (Lines{L"info 0", L"with-version 0 "}));
    EXPECT_EQ(manager_.info.name, L"");
    EXPECT_DOUBLE_EQ(manager_.info.score, 0.0);

    // An empty db_version table reports (0, 0).
    Exec("DELETE FROM db_version");
    RecordingSink empty;
    EXPECT_EQ(RunQuery(Query<CSelectDbVersionCommand>(empty), empty), Lines{L"dbversion 0 0"});
}

// For software 1, 9.95 is stored and 9.9 is reported. The info query finds version 12 and hands
// its category, software id and version to the manager.
TEST_F(CatalogueCommandsTest, FirstRowQueries) {
    RecordingSink version;
    EXPECT_EQ(RunQuery(Query<CSelectDbVersionCommand>(version), version), Lines{L"dbversion 7 9"});
    RecordingSink mark;
    EXPECT_EQ(RunQuery(Query<CSelectSoftwareMarkCommand>(mark, 1), mark), Lines{L"mark 1 2 3"});
    EXPECT_DOUBLE_EQ(mark.score, 9.9);  // 9.95 is capped
    RecordingSink mark4;
    RunQuery(Query<CSelectSoftwareMarkCommand>(mark4, 4), mark4);
    EXPECT_DOUBLE_EQ(mark4.score, 9.905);
    RecordingSink detail;
    EXPECT_EQ(RunQuery(Query<CSelectSoftwareUpdateDetailCommand>(detail, 11), detail),
              Lines{L"detail 0 11"});
    EXPECT_EQ(detail.detail.version, L"1.9");

    auto* info = new CSelectSoftwareInfoBySoftverIdCommand;
    ASSERT_EQ(info->Prepare(12), S_OK);
    ASSERT_TRUE(Run({info}));
    EXPECT_EQ(manager_.calls, Lines{L"info 1"});
    EXPECT_EQ(manager_.info.category_id, 1);
    EXPECT_EQ(manager_.info.software_id, 1);
    EXPECT_EQ(manager_.info.version, L"1.10");
}

// Pins the full order of manager calls: the worker and detect starts come first, then one
// version-to-software entry per version, then the per-category counts. The counts query's own sink
// hears only its completion.
TEST_F(CatalogueCommandsTest, RuleCommandsFeedTheManager) {
    auto* allSoftware = new CSelectAllSoftwareExpressionCommand;
    ASSERT_EQ(allSoftware->Prepare(), S_OK);
    auto* allVersions = new CSelectAllSoftverExpressionCommand;
    ASSERT_EQ(allVersions->Prepare(), S_OK);
    auto* map = new CSelectSoftverIdToSoftwareIdCommand;
    ASSERT_EQ(map->Prepare(), S_OK);
    RecordingSink counts;
    ASSERT_TRUE(
        Run({allSoftware, allVersions, map, Query<CSelectCategorySoftwareNumCommand>(counts)}));
    EXPECT_EQ(manager_.calls,
              (Lines{L"workers", L"detect", L"map 11->1", L"map 12->1", L"map 13->1", L"map 21->2",
                     L"map 31->3", L"map 41->4", L"count 1=2", L"count 2=1"}));
    EXPECT_EQ(counts.calls, Lines{L"complete 0"});
    ASSERT_EQ(manager_.allSoftwareRules.size(), 1u);
    const Kelvane::tagSoftwareExp& rule = manager_.allSoftwareRules[0];
    EXPECT_EQ(std::tie(rule.id, rule.type, rule.path, rule.key, rule.extract, rule.format,
                       rule.verb, rule.operation, rule.value, rule.group, rule.software_id),
              std::make_tuple(1, std::wstring(L"reg"), std::wstring(L"HKLM"), std::wstring(L"k"),
                              std::wstring(L"e"), std::wstring(L"f"), std::wstring(L"v"),
                              std::wstring(L"op"), std::wstring(L"val"), 1, 1));
    ASSERT_EQ(manager_.allVersionRules.size(), 2u);
    // Field order follows the brace initialisation of SoftwareRecord, and the comparison uses its
    // operator==.
    const SoftwareRecord first{1, L"file", L"p", L"k", L"e", L"f", L"v", L"op", 2, L"val", 1, 12};
    EXPECT_EQ(manager_.allVersionRules[0], first);

    manager_.calls.clear();
    RecordingSink forVersion, bySoftware, check, checkVersion, store;
    // One command type appears twice with different last arguments: 0 evaluates the version's
    // rules and answers the sink with "installed", while 1 hands the rules to StoreVersionRules
    // and leaves the sink silent.
    ASSERT_TRUE(Run({Query<CSelectSoftwareExpressionBySoftverIdCommand>(forVersion, 12, 3),
                     Query<CSelectSoftverExpressionBySoftwareIdCommand>(bySoftware, 1),
                     Query<CSelectSoftwareExpressionBySoftwareIdCommand>(check, 1),
                     Query<CSelectSoftverExpressionBySoftverIdCommand>(checkVersion, 13, 0),
                     Query<CSelectSoftverExpressionBySoftverIdCommand>(store, 12, 1)}));
    EXPECT_EQ(manager_.calls,
              (Lines{L"rules-for-version 12 3", L"installed-list 1", L"evaluate-software 1",
                     L"evaluate-version 13", L"store-version 12"}));
    EXPECT_EQ(check.calls, Lines{L"installed 1"});
    EXPECT_EQ(checkVersion.calls, Lines{L"installed 1"});
    EXPECT_TRUE(store.calls.empty());
    ASSERT_EQ(manager_.versionRules.size(), 1u);
    EXPECT_EQ(manager_.versionRules[0].softverid, 12);

    // No rules for the version's software: the manager hears nothing.
    manager_.calls.clear();
    manager_.evaluation = 1;
    RecordingSink noRules, notInstalled;
    ASSERT_TRUE(Run({Query<CSelectSoftwareExpressionBySoftverIdCommand>(noRules, 41, 0),
                     Query<CSelectSoftwareExpressionBySoftwareIdCommand>(notInstalled, 4)}));
    EXPECT_EQ(manager_.calls, Lines{L"evaluate-software 4"});
    EXPECT_EQ(notInstalled.calls, Lines{L"installed 0"});
}

// After the table is dropped, the sink gets a failure line with E_FAIL and the data version
// setting drops to 0. The sink's reference count returns to 0 even on failure.
TEST_F(CatalogueCommandsTest, FailedQueryResetsTheVersionAndTellsTheCaller) {
    SetSetting(L"DBDataVersion", L"Version", L"42");
    Exec("DROP TABLE software_expression");
    RecordingSink sink;
    EXPECT_EQ(RunQuery(Query<CSelectSoftwareExpressionBySoftwareIdCommand>(sink, 1), sink),
              Lines{L"failure " + std::to_wstring(E_FAIL)});
    EXPECT_EQ(Setting(L"DBDataVersion", L"Version"), L"0");
    EXPECT_EQ(sink.references, 0);

    // A command of the manager's own tells the manager.
    SetSetting(L"DBDataVersion", L"Version", L"42");
    auto* all = new CSelectAllSoftwareExpressionCommand;
    ASSERT_EQ(all->Prepare(), S_OK);
    ASSERT_TRUE(Run({all}));
    EXPECT_EQ(manager_.calls.back(), L"failed 17 " + std::to_wstring(E_FAIL));
    EXPECT_EQ(Setting(L"DBDataVersion", L"Version"), L"0");
    // Without a sink, the failure goes to OnCatalogueCommandFailed with the command's number.
    auto* forVersion = new CSelectSoftwareExpressionBySoftverIdCommand;  // posted without sink
    ASSERT_EQ(forVersion->Prepare(12, 0), S_OK);
    ASSERT_TRUE(Run({forVersion}));
    EXPECT_EQ(manager_.calls.back(), L"failed 11 " + std::to_wstring(E_FAIL));

    // The delete of a software row reports nothing and leaves the settings alone.
    SetSetting(L"DBDataVersion", L"Version", L"42");
    // The delete runs against dropped tables, yet the version stays 42. It is the only command
    // here whose failure leaves the setting alone.
    Exec("DROP TABLE software_versions");
    Exec("DROP TABLE software");
    auto* erase = new CDeleteSoftwareCommand;
    ASSERT_EQ(erase->Prepare(1), S_OK);
    ASSERT_TRUE(Run({erase}));
    EXPECT_EQ(Setting(L"DBDataVersion", L"Version"), L"42");
}

// The sink is detached after Submit and before the command comes back. WaitHandedBack waits for
// the fixture's count of handed-back commands to rise by one. The sink must then have heard
// nothing and hold no reference.
TEST_F(CatalogueCommandsTest, DetachedSinkHearsNothing) {
    RecordingSink sink;
    Command* command = Query<CSelectSoftallCategoryCommand>(sink);
    ASSERT_EQ(hub_->Submit(command), S_OK);
    // The holder goes away before the result arrives.
    hub_->DetachSink(static_cast<IUnknown*>(&sink));
    ASSERT_TRUE(WaitHandedBack(handedBack_ + 1));
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_EQ(sink.references, 0);
}

}  // namespace
