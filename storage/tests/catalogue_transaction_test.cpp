/*
 * Checks the catalogue write builders and CCatalogueTransaction. The builders turn each Add call
 * into one numbered statement with its parameters. A transaction brackets the commands submitted
 * to the hub between Begin and Commit or Rollback, and reports each step's HRESULT to a sink along
 * with the caller's cookie. Commands run off the test's thread, so each test pumps until a known
 * number of commands has been handed back. Only then does it read the tables straight through the
 * database handle.
 */
#include "storage/catalogue_transaction.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/unique_handle.h"
#include "storage/catalogue_build_lock.h"
#include "storage/catalogue_database.h"
#include "storage/catalogue_write_commands.h"
#include "storage/record_set.h"
#include "storage/sqlite_text.h"
#include "storage/tests/support/catalogue_fixture.h"

using namespace storage;
using storage::testing::CatalogueFixture;
using storage::testing::RecordingSink;
using storage::testing::RecordingTransactionSink;

namespace {

// Flattens a query's rows into one string: columns are joined by "|", each row ends in ";", and
// NULL shows as "<null>". Two one-column rows holding 1 and 3 give "1;3;", and no rows give "". A
// prepare failure gives "<error>". Any step result other than SQLITE_ROW ends the loop with what
// was read so far.
std::string SelectText(sqlite3* handle, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(handle, sql, -1, &statement, nullptr) != SQLITE_OK) {
        return "<error>";
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
        // Numbers come back as text through sqlite3_column_text, so count(*) of four reads "4;".
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const unsigned char* text = sqlite3_column_text(statement, i);
            out += (i > 0 ? "|" : "") + std::string(text != nullptr ? (const char*)text : "<null>");
        }
        out += ";";
    }
    sqlite3_finalize(statement);
    return out;
}

// The fixture supplies hub_, database_, Seed, Setting, Run and Query; this adds transaction
// creation and direct reads.
class CatalogueTransactionTest : public CatalogueFixture {
  protected:
    // Returns the instance that CreateInstance wrote to the out pointer; the caller ends it with
    // Release.
    ICatalogueTransaction* NewTransaction() {
        ICatalogueTransaction* transaction = nullptr;
        EXPECT_EQ(CCatalogueTransaction::CreateInstance(hub_.get(), &database_, &transaction),
                  S_OK);
        return transaction;
    }
    // Reads the fixture's handle outside the hub's queue; the tests call it only after WaitFor or
    // Run has seen the queued work handed back.
    std::string Rows(const char* sql) { return SelectText(database_.Handle(), sql); }
    // Pumps until `count` more commands were handed back.
    bool WaitFor(int count) { return WaitHandedBack(handedBack_ + count); }
};

TEST(CatalogueWriteBuilders, BindEveryParameterInOrder) {
    CInsertDbVersionCommand db;
    // Statement 24 gets three parameters: a leading 1 that is not an argument, then 7 and 9 in
    // argument order.
    ASSERT_EQ(db.AddInsertDbVersion(7, 9), S_OK);
    ASSERT_EQ(db.RecordSets().size(), 1u);
    const RecordSet& version = *db.RecordSets().front();
    EXPECT_EQ(version.StatementId(), 24u);
    EXPECT_EQ(version.Parameters().Count(), 3u);
    EXPECT_EQ(version.Parameters().At(0)->GetInt32(), 1);
    EXPECT_EQ(version.Parameters().At(1)->GetInt32(), 7);
    EXPECT_EQ(version.Parameters().At(2)->GetInt32(), 9);

    // A file size above 4 GiB is one 64-bit value.
    CInsertSoftwareVersionCommand big;
    // The twelfth argument (index 11) is 0x123456789, which needs more than 32 bits; 16 arguments
    // give 16 parameters.
    big.AddInsertSoftwareVersion(1, 2, L"n", L"i", L"r", L"1.0", 0, 0, 0, 0, L"c", 0x123456789LL,
                                 L"u", L"t", L"", L"");
    const Variant* size = big.RecordSets().front()->Parameters().At(11);
    EXPECT_EQ(size->GetType(), Variant::kInt64);
    EXPECT_EQ(size->GetInt64(), 0x123456789LL);
    EXPECT_EQ(big.RecordSets().front()->Parameters().Count(), 16u);

    // Names of statements 18, 25 and 26 are bound up to their terminating zero.
    const std::wstring name(L"Tools\0hidden", 12);
    CInsertSoftallCategoryCommand category;
    category.AddInsertSoftallCategory(1, name, 0, 1, 2);
    category.AddInsertMustInstallCategory(2, name, 0, 1);
    // The 22 arguments map one to one: the id, the name, three numbers, the name again, a number,
    // ten empty texts, 9.5 at index 17, then four numbers.
    category.AddInsertSoftware(3, name, 0, 0, 1, name, 0, L"", L"", L"", L"", L"", L"", L"", L"",
                               L"", L"", 9.5, 1, 2, 3, 4);
    std::vector<std::uint32_t> ids;
    for (const RecordSet* set : category.RecordSets()) {
        ids.push_back(set->StatementId());
        // Index 1 of each statement holds the name, cut at its embedded zero.
        EXPECT_EQ(set->Parameters().At(1)->ToString(), L"Tools");
    }
    // Record sets keep the order of the Add calls, not the order of the statement ids.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{25, 26, 18}));
    const ParameterList& software = category.RecordSets().back()->Parameters();
    EXPECT_EQ(software.Count(), 22u);
    EXPECT_EQ(software.At(5)->ToString(), name);  // other texts are copied whole
    EXPECT_EQ(software.At(17)->GetType(), Variant::kDouble);

    CUpdateSoftwareMarkCommand mark;
    // The score comes first and the id of 44 last, bound in argument order as statement 19.
    mark.AddUpdateSoftwareMark(8.5, 1, 2, 3, 44);
    EXPECT_EQ(mark.RecordSets().front()->StatementId(), 19u);
    EXPECT_DOUBLE_EQ(mark.RecordSets().front()->Parameters().At(0)->GetDouble(), 8.5);
    EXPECT_EQ(mark.RecordSets().front()->Parameters().At(4)->GetInt32(), 44);
    // The mark update counts as a serial command but not as a cancelable one.
    EXPECT_TRUE(mark.IsKindOf(IID_ISerialCommand));
    EXPECT_FALSE(mark.IsKindOf(IID_ICancelableCommand));
}

TEST_F(CatalogueTransactionTest, CreateInstanceChecksItsArguments) {
    ICatalogueTransaction* held = NewTransaction();
    // An out pointer that already holds an instance is refused, and the held value is left in
    // place.
    ICatalogueTransaction* out = held;
    EXPECT_EQ(CCatalogueTransaction::CreateInstance(hub_.get(), &database_, &out), E_INVALIDARG);
    EXPECT_EQ(out, held);
    out = nullptr;
    EXPECT_EQ(CCatalogueTransaction::CreateInstance(nullptr, &database_, &out), E_INVALIDARG);
    EXPECT_EQ(CCatalogueTransaction::CreateInstance(hub_.get(), nullptr, &out), E_INVALIDARG);
    // A null out pointer gives E_POINTER, not E_INVALIDARG.
    EXPECT_EQ(CCatalogueTransaction::CreateInstance(hub_.get(), &database_, nullptr), E_POINTER);
    EXPECT_EQ(out, nullptr);

    IUnknown* unknown = nullptr;
    // QueryInterface adds a reference, which is given back at once.
    EXPECT_EQ(held->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    unknown->Release();

    // Commit or Rollback without Begin, and Begin twice, fail and submit nothing.
    EXPECT_EQ(held->IsBegun(), S_FALSE);
    // Commit and Rollback fail at once when nothing has begun, before anything is queued.
    EXPECT_EQ(held->Commit(nullptr, 0), E_FAIL);
    EXPECT_EQ(held->Rollback(nullptr, 0), E_FAIL);
    RecordingTransactionSink sink;
    EXPECT_EQ(held->Begin(&sink, 1), S_OK);
    EXPECT_EQ(held->IsBegun(), S_OK);
    // The refused second Begin reports nothing, so cookie 2 never reaches the sink.
    EXPECT_EQ(held->Begin(&sink, 2), E_FAIL);
    EXPECT_EQ(held->Commit(&sink, 3), S_OK);
    EXPECT_EQ(held->IsBegun(), S_FALSE);
    held->Release();
    // The two commands handed back are the Begin and the Commit.
    ASSERT_TRUE(WaitFor(2));
    EXPECT_EQ(sink.results, (std::vector<HRESULT>{S_OK, S_OK}));
    EXPECT_EQ(sink.cookies, (std::vector<std::uintptr_t>{1, 3}));
    // The transaction gave back every reference it took on the sink.
    EXPECT_EQ(sink.references, 0);
}

TEST_F(CatalogueTransactionTest, EveryWriteCommandInsideOneTransaction) {
    Seed();
    EXPECT_EQ(Rows("SELECT count(*) FROM software"), "4;");

    ICatalogueTransaction* transaction = NewTransaction();
    RecordingTransactionSink sink;
    ASSERT_EQ(transaction->Begin(&sink, 1), S_OK);
    // Commands are made with new and are not deleted by the test after Submit.
    auto* mark = new CUpdateSoftwareMarkCommand;
    mark->AddUpdateSoftwareMark(7.5, 10, 20, 30, 1);
    auto* dropCategory = new CDeleteSoftallCategoryCommand;
    dropCategory->AddDeleteSoftallCategory(2);
    auto* dropMust = new CDeleteMustInstallCategoryCommand;
    dropMust->AddDeleteMustInstallCategory(13);
    auto* dropMustSoft = new CDeleteMustInstallCategorySoftwareCommand;
    dropMustSoft->AddDeleteMustInstallCategorySoftware(101);
    auto* dropRule = new CDeleteSoftwareExpressionCommand;
    dropRule->AddDeleteSoftwareExpression(1);
    auto* dropVersion = new CDeleteSoftwareVersionCommand;
    dropVersion->AddDeleteSoftwareVersion(13);
    auto* dropVerRule = new CDeleteSoftverExpressionCommand;
    dropVerRule->AddDeleteSoftverExpression(2);
    auto* version = new CInsertDbVersionCommand;
    version->AddInsertDbVersion(8, 10);
    auto* dropSoftware = new CDeleteSoftwareCommand;
    // Deleting software goes through Prepare rather than an Add call.
    ASSERT_EQ(dropSoftware->Prepare(2), S_OK);
    for (Command* command :
         std::initializer_list<Command*>{mark, dropCategory, dropMust, dropMustSoft, dropRule,
                                         dropVersion, dropVerRule, version, dropSoftware}) {
        ASSERT_EQ(hub_->Submit(command), S_OK);
    }
    ASSERT_EQ(transaction->Commit(&sink, 2), S_OK);
    transaction->Release();
    // Eleven commands: the nine writes plus the Begin and the Commit.
    ASSERT_TRUE(WaitFor(11));
    EXPECT_EQ(sink.results, (std::vector<HRESULT>{S_OK, S_OK}));

    // The last argument of AddUpdateSoftwareMark picked software 1; the score and the three counts
    // came from the first four.
    EXPECT_EQ(Rows("SELECT software_score, software_praise, software_medium, software_criticize "
                   "FROM software WHERE software_id = 1"),
              "7.5|10|20|30;");
    // Software 2 is gone through Prepare(2), and the other seeded rows stay.
    EXPECT_EQ(Rows("SELECT software_id FROM software ORDER BY 1"), "1;3;4;");
    EXPECT_EQ(Rows("SELECT softall_category_id FROM softall_category"), "1;");
    EXPECT_EQ(Rows("SELECT mustinst_category_id FROM mustinstall_category ORDER BY 1"),
              "10;11;12;");
    EXPECT_EQ(Rows("SELECT softcateg_id FROM mustinstall_category_software"), "100;");
    EXPECT_EQ(Rows("SELECT count(*) FROM software_expression"), "0;");
    EXPECT_EQ(Rows("SELECT softver_id FROM software_versions ORDER BY 1"), "11;12;21;31;41;");
    EXPECT_EQ(Rows("SELECT softverexp_id FROM softver_expression"), "1;");
    EXPECT_EQ(Rows("SELECT db_index, db_version, dbdata_version FROM db_version"), "1|8|10;");
    // Version 12 keeps its columns. The empty last column is an empty text, not NULL, which would
    // read "<null>".
    EXPECT_EQ(Rows("SELECT softver_filesize, softver_porperty, softver_slientinstallcmd FROM "
                   "software_versions WHERE softver_id = 12"),
              "1000|1|;");
    // An autocommit value of 1 means no transaction is left open on the handle.
    EXPECT_EQ(sqlite3_get_autocommit(database_.Handle()), 1);
}

TEST_F(CatalogueTransactionTest, RollbackUndoesTheWholeBatch) {
    Seed();
    ICatalogueTransaction* transaction = NewTransaction();
    RecordingTransactionSink sink;
    // A null sink with cookie 0 reports nothing for Begin, so the sink below sees only the
    // Rollback.
    ASSERT_EQ(transaction->Begin(nullptr, 0), S_OK);
    auto* add = new CInsertSoftallCategoryCommand;
    add->AddInsertSoftallCategory(3, L"Office", 0, 3, 0);
    auto* drop = new CDeleteSoftwareVersionCommand;
    drop->AddDeleteSoftwareVersion(11);
    ASSERT_EQ(hub_->Submit(add), S_OK);
    ASSERT_EQ(hub_->Submit(drop), S_OK);
    ASSERT_EQ(transaction->Rollback(&sink, 9), S_OK);
    EXPECT_EQ(transaction->IsBegun(), S_FALSE);
    transaction->Release();
    // Four commands: the Begin, both writes and the Rollback.
    ASSERT_TRUE(WaitFor(4));
    EXPECT_EQ(sink.results, std::vector<HRESULT>{S_OK});
    EXPECT_EQ(sink.cookies, std::vector<std::uintptr_t>{9});
    // The seeded two categories remain; the insert of 3 and the delete of version 11 were both
    // undone.
    EXPECT_EQ(Rows("SELECT count(*) FROM softall_category"), "2;");
    EXPECT_EQ(Rows("SELECT count(*) FROM software_versions WHERE softver_id = 11"), "1;");
    EXPECT_EQ(sqlite3_get_autocommit(database_.Handle()), 1);
}

TEST_F(CatalogueTransactionTest, FailedWriteIsNotCommitted) {
    Seed();
    // Set to 42 so that the reset after the failure can be seen.
    SetSetting(L"DBDataVersion", L"Version", L"42");
    // Statement 24 against a table that is gone fails.
    ASSERT_EQ(sqlite3_exec(database_.Handle(), "DROP TABLE db_version", nullptr, nullptr, nullptr),
              SQLITE_OK);
    ICatalogueTransaction* transaction = NewTransaction();
    RecordingTransactionSink sink;
    ASSERT_EQ(transaction->Begin(nullptr, 0), S_OK);
    auto* good = new CInsertSoftallCategoryCommand;
    good->AddInsertSoftallCategory(3, L"Office", 0, 3, 0);
    auto* bad = new CInsertDbVersionCommand;
    bad->AddInsertDbVersion(1, 2);
    auto* after = new CDeleteSoftallCategoryCommand;
    after->AddDeleteSoftallCategory(1);
    ASSERT_EQ(hub_->Submit(good), S_OK);
    ASSERT_EQ(hub_->Submit(bad), S_OK);
    ASSERT_EQ(hub_->Submit(after), S_OK);
    ASSERT_EQ(transaction->Commit(&sink, 4), S_OK);
    transaction->Release();
    // Five commands: the Begin, three writes and the Commit; the write after the failing one is
    // counted too.
    ASSERT_TRUE(WaitFor(5));
    // The caller hears of the failure, nothing of the batch is kept, the version is reset.
    EXPECT_EQ(sink.results, std::vector<HRESULT>{E_FAIL});
    EXPECT_EQ(Rows("SELECT softall_category_id FROM softall_category ORDER BY 1"), "1;2;");
    // After a failed commit this setting reads "0".
    EXPECT_EQ(Setting(L"DBDataVersion", L"Version"), L"0");
    EXPECT_EQ(sqlite3_get_autocommit(database_.Handle()), 1);

    // The next transaction starts clean.
    SetSetting(L"DBDataVersion", L"Version", L"42");
    // Begin, one write and Commit give the three commands awaited below.
    transaction = NewTransaction();
    ASSERT_EQ(transaction->Begin(nullptr, 0), S_OK);
    auto* again = new CInsertSoftallCategoryCommand;
    again->AddInsertSoftallCategory(3, L"Office", 0, 3, 0);
    ASSERT_EQ(hub_->Submit(again), S_OK);
    ASSERT_EQ(transaction->Commit(&sink, 5), S_OK);
    transaction->Release();
    ASSERT_TRUE(WaitFor(3));
    // The sink keeps results across both transactions, so the earlier E_FAIL comes first.
    EXPECT_EQ(sink.results, (std::vector<HRESULT>{E_FAIL, S_OK}));
    EXPECT_EQ(Rows("SELECT softall_category_id FROM softall_category ORDER BY 1"), "1;2;3;");
    // A successful commit leaves the setting as it was.
    EXPECT_EQ(Setting(L"DBDataVersion", L"Version"), L"42");
}

// A write that tells when it runs and waits to be let go, so that a transaction can be caught
// between its steps.
class HeldDelete : public CDeleteSoftallCategoryCommand {
  public:
    // Keeps the two event handles as given; the test's unique_handles close them.
    HeldDelete(HANDLE running, HANDLE release) : running_(running), release_(release) {}
    // Signals that it is running, then waits up to ten seconds for release before the real delete
    // runs. Without the release it goes on after the timeout.
    BOOL Execute() override {
        SetEvent(running_);
        WaitForSingleObject(release_, 10000);
        return CDeleteSoftallCategoryCommand::Execute();
    }

  private:
    HANDLE running_;
    HANDLE release_;
};

TEST_F(CatalogueTransactionTest, QueryQueuedInsideATransactionRunsAfterItsCommit) {
    Seed();
    // Manual-reset events that start unset stay signalled once set, so a later wait on them still
    // returns.
    platform::unique_handle running(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    platform::unique_handle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ICatalogueTransaction* transaction = NewTransaction();
    RecordingTransactionSink sink;
    ASSERT_EQ(transaction->Begin(nullptr, 0), S_OK);
    auto* first = new HeldDelete(running.get(), release.get());
    first->AddDeleteSoftallCategory(1);
    auto* second = new CDeleteSoftallCategoryCommand;
    second->AddDeleteSoftallCategory(2);
    ASSERT_EQ(hub_->Submit(first), S_OK);
    ASSERT_EQ(hub_->Submit(second), S_OK);
    ASSERT_EQ(transaction->Commit(&sink, 1), S_OK);
    transaction->Release();
    // The transaction has begun and its first write runs; a query comes in ahead of the rest
    // by its priority, as a search does.
    ASSERT_EQ(WaitForSingleObject(running.get(), 10000), WAIT_OBJECT_0);
    RecordingSink categories;
    auto* query = Query<CSelectSoftallCategoryCommand>(categories);
    query->SetPriority(-10);
    ASSERT_EQ(hub_->Submit(query), S_OK);
    SetEvent(release.get());
    // Five commands: the Begin, both deletes, the Commit and the query.
    ASSERT_TRUE(WaitFor(5));
    EXPECT_EQ(sink.results, std::vector<HRESULT>{S_OK});
    // Both deletes or none, never one of them.
    EXPECT_EQ(categories.calls, std::vector<std::wstring>{L"complete 0"});
}

TEST_F(CatalogueTransactionTest, ReleasingABegunTransactionRollsItBack) {
    Seed();
    ICatalogueTransaction* transaction = NewTransaction();
    ASSERT_EQ(transaction->Begin(nullptr, 0), S_OK);
    auto* add = new CInsertSoftallCategoryCommand;
    add->AddInsertSoftallCategory(3, L"Office", 0, 3, 0);
    ASSERT_EQ(hub_->Submit(add), S_OK);
    transaction->Release();
    // Three commands: the Begin, the insert, and the rollback that Release causes.
    ASSERT_TRUE(WaitFor(3));
    // The seeded count of two shows the insert of 3 was not kept.
    EXPECT_EQ(Rows("SELECT count(*) FROM softall_category"), "2;");
    EXPECT_EQ(sqlite3_get_autocommit(database_.Handle()), 1);
}

}  // namespace

namespace {

// A transaction's writes reach the file that stands at the catalogue's name, or its commit says
// why not: a build holding the lock past the wait refuses the transaction; a file put in place,
// or none left there, during the transaction fails its commit; while it is open, no build takes
// the lock.
TEST_F(CatalogueTransactionTest, WritesReachTheFileAtTheNameOrTheCommitFails) {
    // A 100 ms lock wait makes the case where a build holds the lock end quickly.
    WritePrivateProfileStringW(L"Catalogue", L"BusyWaitMs", L"100", settings_.c_str());
    std::string path;
    // The host form of the path is what std::filesystem and sqlite use below.
    ASSERT_TRUE(platform::ToHostPath((dataDir_ + L"\\Software.dat").c_str(), path));
    CatalogueBuildLock build;
    // The category that the transaction writes, as the file at the name holds it.
    const auto written = [&] {
        // A separate connection on whatever file now stands at the path; it needs the catalogue's
        // key before any table can be read.
        sqlite3* db = nullptr;
        EXPECT_EQ(OpenDatabaseFile(platform::FromHostPath(path).c_str(), &db), SQLITE_OK);
        const std::string key = ReadCatalogueKey(profilesDir_);
        sqlite3_key(db, key.data(), static_cast<int>(key.size()));
        const std::string rows =
            SelectText(db, "SELECT count(*) FROM softall_category WHERE softall_category_id = 77");
        sqlite3_close(db);
        return rows == "1;";
    };
    // One scenario: what happens before Begin and between Begin and the write, with the expected
    // commit result and whether row 77 lands in the file.
    struct Case {
        const char* name;
        std::function<void()> before;  // before the transaction begins
        std::function<void()> during;  // after it began, before its write
        HRESULT commit;                // E_FAIL: any failure
        bool written;
    };
    const std::vector<Case> cases = {
        {"nothing else happens", [] {},
         [&] { EXPECT_EQ(CatalogueBuildLock().Acquire(dataDir_, 0), DWORD{WAIT_TIMEOUT}); }, S_OK,
         true},
        {"a build holds the lock past the wait",
         [&] { ASSERT_EQ(build.Acquire(dataDir_, 0), DWORD{WAIT_OBJECT_0}); }, [] {},
         kStorageLocked, false},
        {"another file renamed over it", [] {},
         [&] {
             // A copy renamed onto the name replaces the file the transaction opened.
             std::filesystem::copy_file(path, path + ".other");
             std::filesystem::rename(path + ".other", path);
         },
         kStorageMoved, false},
        // Its journal cannot follow it: a write or the commit fails.
        {"moved away", [] {}, [&] { std::filesystem::rename(path, path + ".away"); }, E_FAIL,
         false},
        // A restore: the open file kept aside whole, a copy put at its name. The commit goes
        // into neither.
        {"kept aside and a copy put in its place", [] {},
         [&] {
             std::filesystem::rename(path, path + ".away");
             std::filesystem::copy_file(path + ".away", path);
         },
         kStorageMoved, false},
    };
    // Each case restores the file, frees the lock and removes row 77, so the next case starts from
    // the same state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        ICatalogueTransaction* transaction = NewTransaction();
        RecordingTransactionSink sink;
        ASSERT_EQ(transaction->Begin(&sink, 1), S_OK);
        // Waits for Begin's result, so that `during` acts on an already open transaction.
        ASSERT_TRUE(platform::testing::PumpUntil([&] { return !sink.results.empty(); },
                                                 storage::testing::kCatalogueWait));
        c.during();
        auto* category = new CInsertSoftallCategoryCommand;
        category->AddInsertSoftallCategory(77, L"Late", 0, 1, 0);
        ASSERT_EQ(hub_->Submit(category), S_OK);
        ASSERT_EQ(transaction->Commit(&sink, 2), S_OK);
        transaction->Release();
        ASSERT_TRUE(platform::testing::PumpUntil([&] { return sink.results.size() == 2; },
                                                 storage::testing::kCatalogueWait));
        // For E_FAIL any failing code is accepted; other cases need the exact code.
        if (c.commit == E_FAIL) {
            EXPECT_TRUE(FAILED(sink.results[1]));
        } else {
            EXPECT_EQ(sink.results[1], c.commit) << std::hex << sink.results[1];
        }
        // Putting the original back over any copy makes written() look at the file the transaction
        // opened.
        if (std::filesystem::exists(path + ".away")) {
            // The file the transaction went with holds none of its rows either.
            std::filesystem::rename(path + ".away", path);
        }
        EXPECT_EQ(written(), c.written);
        // Called in every case, including those where the lock was never taken.
        build.Release();
        // The transaction left the lock: a build takes it now.
        EXPECT_EQ(CatalogueBuildLock().Acquire(dataDir_, 0), DWORD{WAIT_OBJECT_0});
        auto* remove = new CDeleteSoftallCategoryCommand;
        remove->AddDeleteSoftallCategory(77);
        // Cleans up through the hub outside any transaction.
        ASSERT_TRUE(Run({remove}));
    }
    // A write of its own while a build holds the lock is refused with that reason.
    ASSERT_EQ(build.Acquire(dataDir_, 0), DWORD{WAIT_OBJECT_0});
    auto* version = new CInsertDbVersionCommand;
    version->AddInsertDbVersion(1, 99);
    // Run still succeeds here; the refusal shows only in the table, which gains no version-99 row.
    ASSERT_TRUE(Run({version}));
    build.Release();
    EXPECT_EQ(Rows("SELECT count(*) FROM db_version WHERE dbdata_version = 99"), "0;");
}

}  // namespace

namespace {

// Transactions given up at close: one open with writes still queued rolls back and its commit
// says so, a begin afterwards is refused, and a write outside a transaction still runs.
TEST_F(CatalogueTransactionTest, AbandonedTransactionsRollBackAndNoneBegins) {
    ICatalogueTransaction* transaction = NewTransaction();
    RecordingTransactionSink sink;
    ASSERT_EQ(transaction->Begin(&sink, 1), S_OK);
    // Forty commands of 250 rows each, ids 1000 to 10999, keep writes queued when the transactions
    // are abandoned. Command 3, row 5, for example, gets id 1755.
    for (int command = 0; command < 40; ++command) {
        auto* categories = new CInsertSoftallCategoryCommand;
        for (int row = 0; row < 250; ++row) {
            categories->AddInsertSoftallCategory(1000 + command * 250 + row, L"Dropped", 0, 1, 0);
        }
        ASSERT_EQ(hub_->Submit(categories), S_OK);
    }
    database_.AbandonTransactions();
    // Commit is still accepted at once; the abort arrives through the sink as its second result.
    ASSERT_EQ(transaction->Commit(&sink, 2), S_OK);
    transaction->Release();
    ASSERT_TRUE(platform::testing::PumpUntil([&] { return sink.results.size() == 2; },
                                             storage::testing::kCatalogueWait));
    EXPECT_EQ(sink.results[1], E_ABORT) << std::hex << sink.results[1];
    // None of the 10000 queued rows was kept.
    EXPECT_EQ(Rows("SELECT count(*) FROM softall_category WHERE softall_category_id >= 1000"),
              "0;");

    ICatalogueTransaction* later = NewTransaction();
    RecordingTransactionSink laterSink;
    // Begin after abandonment still returns S_OK at once, and its refusal shows only in the
    // Commit's result.
    ASSERT_EQ(later->Begin(&laterSink, 3), S_OK);
    ASSERT_EQ(later->Commit(&laterSink, 4), S_OK);
    later->Release();
    ASSERT_TRUE(platform::testing::PumpUntil([&] { return laterSink.results.size() == 2; },
                                             storage::testing::kCatalogueWait));
    EXPECT_EQ(laterSink.results[1], E_ABORT) << std::hex << laterSink.results[1];

    // A plain write with no transaction around it still reaches the table.
    auto* version = new CInsertDbVersionCommand;
    version->AddInsertDbVersion(1, 98);
    ASSERT_TRUE(Run({version}));
    EXPECT_EQ(Rows("SELECT count(*) FROM db_version WHERE dbdata_version = 98"), "1;");
}

}  // namespace
