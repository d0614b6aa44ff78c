/*
 * Tests how CommandBatch runs its record sets against a Database opened on a temporary SQLite file
 * that holds a one-column table t. The fixture opens the handle, creates t and hands the statement
 * table to the database. Each test builds a TestBatch, calls Execute and then Complete, and checks
 * three things: the rows of t, the result the completion reports, and whether SQLite was outside
 * autocommit while record sets ran. TestDatabase's open hook counts its runs and returns a
 * settable result, so a test can drive the database into its hook-failed state.
 */
#include "storage/command.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "storage/database.h"
#include "storage/record_set.h"
#include "storage/tests/support/temp_database.h"

using storage::CommandBatch;
using storage::Database;
using storage::RecordSet;
using storage::StatementEntry;
using storage::Variant;
using storage::testing::QueryText;
using storage::testing::TempDatabase;

namespace {

// Statement table matched to record sets by id: id 1 names a table that does not exist, so its
// insert always fails, and id 2 reads the row count. Only the SELECT has 1 in the last column, and
// the {-1, nullptr} entry ends the table.
const StatementEntry kStatements[] = {
    {0, L"INSERT INTO t(a) VALUES(?1)", 0},
    {1, L"INSERT INTO missing(a) VALUES(?1)", 0},
    {2, L"SELECT count(*) FROM t", 1},
    {-1, nullptr, 0},
};

class TestDatabase : public Database {
  public:
    int OnOpen() override {
        ++hookRuns;
        return hookResult;
    }
    int hookRuns = 0;
    // Starts at 1 so the hook succeeds; the failing-hook test sets it to 0 before the first batch
    // runs.
    int hookResult = 1;
};

// A batch over the test database that records what the framework asks of it.
class TestBatch : public CommandBatch {
  public:
    TestBatch(Database& db) : db_(db) {}
    // Builds a record set for statement id and binds value as parameter 0, except for id 2, whose
    // count query takes no parameter. Returns this so calls chain.
    TestBatch* Add(std::uint32_t id, int value = 0) {
        auto* recordSet = new RecordSet(id);
        if (id != 2) {
            recordSet->Parameters().Set(0, std::make_unique<Variant>(value));
        }
        AddRecordSet(recordSet);
        return this;
    }

    int afterResult = 0;
    bool sawTransaction = false;
    // Starts at a value no completion in these tests reports, so a check against it shows whether
    // OnComplete ran.
    HRESULT completed = 12345;
    int completions = 0;

  protected:
    Database* GetDatabase() override { return &db_; }
    int AfterRecordSet(RecordSetList::iterator&) override {
        // Autocommit reads 0 while a transaction or savepoint is open, so this latches true if any
        // record set ran inside one.
        sawTransaction = sawTransaction || sqlite3_get_autocommit(db_.Handle()) == 0;
        // A nonzero return stops the batch after this record set, as
        // AfterRecordSetStopsWithoutRollback checks.
        return afterResult;
    }
    void OnComplete(HRESULT hr) override {
        completed = hr;
        ++completions;
    }

  private:
    Database& db_;
};

class CommandBatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sqlite3* handle = temp_.OpenHandle();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(storage::testing::Exec(handle, "CREATE TABLE t(a INT)"), SQLITE_OK);
        // Open does not run the open hook: it runs with whichever batch executes first, unless a
        // test calls RunOpenHook itself.
        db_.Open(handle, true, kStatements, nullptr);
    }
    // group_concat gives NULL on an empty table, which QueryText shows as <null>.
    std::string Rows() { return QueryText(db_.Handle(), "SELECT group_concat(a) FROM t"); }

    TempDatabase temp_;
    TestDatabase db_;
};

TEST_F(CommandBatchTest, EmptyBatchCompletesWithSFalse) {
    TestBatch batch(db_);
    EXPECT_TRUE(batch.Execute());
    // No record sets means nothing ran, so Complete reports S_FALSE in place of the S_OK passed
    // in.
    EXPECT_EQ(batch.Complete(S_OK), S_FALSE);
    EXPECT_EQ(batch.completed, S_FALSE);
    EXPECT_TRUE(batch.IsKindOf(storage::IID_ISerialCommand));
    EXPECT_TRUE(batch.IsKindOf(storage::IID_IRecordSetCommand));
    EXPECT_FALSE(batch.IsKindOf(storage::IID_ICancelableCommand));
}

TEST_F(CommandBatchTest, FirstBatchRunsTheOpenHookOnceInsideASavepoint) {
    TestBatch first(db_);
    first.Add(0, 1);
    EXPECT_TRUE(first.Execute());
    EXPECT_EQ(db_.hookRuns, 1);
    EXPECT_TRUE(first.sawTransaction);  // one record set, hook not run yet: savepoint

    TestBatch second(db_);
    second.Add(0, 2);
    EXPECT_TRUE(second.Execute());
    EXPECT_EQ(db_.hookRuns, 1);
    EXPECT_FALSE(second.sawTransaction);  // one record set on an open database: none
    EXPECT_EQ(second.Complete(S_OK), S_OK);
    EXPECT_EQ(second.completed, S_OK);
    EXPECT_EQ(Rows(), "1,2");
}

TEST_F(CommandBatchTest, SeveralRecordSetsRollBackAsAWhole) {
    db_.RunOpenHook();
    TestBatch batch(db_);
    batch.Add(0, 1)->Add(0, 2)->Add(1, 3)->Add(0, 4);
    EXPECT_TRUE(batch.Execute());  // a failed statement still lets the command be reported
    EXPECT_TRUE(batch.sawTransaction);
    // Record set 1 fails, so the whole group is rolled back and t is left empty, including the
    // rows inserted before the failure.
    EXPECT_EQ(Rows(), "<null>");
    EXPECT_EQ(batch.Complete(S_OK), E_FAIL);
    EXPECT_EQ(batch.completions, 1);

    TestBatch good(db_);
    good.Add(0, 5)->Add(0, 6)->Add(2);
    EXPECT_TRUE(good.Execute());
    EXPECT_EQ(good.Complete(S_OK), S_OK);
    // The last record set counts rows: 5 and 6 are the only ones, because the failed batch left
    // none.
    EXPECT_EQ(good.RecordSets().back()->GetRow(0)->At(0)->GetInt64(), 2);
    // Autocommit back at 1 shows the transaction was closed once the batch finished.
    EXPECT_EQ(sqlite3_get_autocommit(db_.Handle()), 1);
}

TEST_F(CommandBatchTest, AfterRecordSetStopsWithoutRollback) {
    db_.RunOpenHook();
    TestBatch batch(db_);
    batch.afterResult = 1;
    batch.Add(0, 1)->Add(0, 2);
    EXPECT_TRUE(batch.Execute());
    // Stopping after the first record set keeps that set's row; nothing is rolled back.
    EXPECT_EQ(Rows(), "1");
    // The second record set never ran.
    EXPECT_EQ(batch.Complete(S_OK), E_FAIL);
}

TEST_F(CommandBatchTest, FailedOpenHookStopsLaterBatchesAndReportsTheFailure) {
    db_.hookResult = 0;
    TestBatch first(db_);
    first.Add(0, 1);
    EXPECT_TRUE(first.Execute());  // the batch that runs the hook still runs its statements
    // hookResult 0 leaves the database in kHookFailed after the first batch.
    EXPECT_EQ(db_.GetOpenState(), Database::kHookFailed);

    TestBatch second(db_);
    second.Add(0, 2);
    // Once the hook has failed, later batches refuse to run and insert nothing.
    EXPECT_FALSE(second.Execute());
    EXPECT_EQ(Rows(), "1");
    // A run that could not happen completes with the failure it was reported with.
    EXPECT_EQ(second.Complete(E_FAIL), E_FAIL);
    EXPECT_EQ(second.completed, E_FAIL);
}

TEST_F(CommandBatchTest, NullRecordSetIsUnexpected) {
    TestBatch batch(db_);
    batch.Add(0, 1);
    // AddRecordSet is called directly because Add always creates a record set.
    batch.AddRecordSet(nullptr);
    EXPECT_TRUE(batch.Execute());
    // The null entry turns the completion into E_UNEXPECTED, while the row inserted before it
    // stays.
    EXPECT_EQ(batch.Complete(S_OK), E_UNEXPECTED);
    EXPECT_EQ(Rows(), "1");
}

}  // namespace
