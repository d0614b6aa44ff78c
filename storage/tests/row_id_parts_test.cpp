#include "storage/row_id_parts.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "platform/unique_handle.h"
#include "storage/database.h"
#include "storage/record_set.h"
#include "storage/row_run.h"
#include "storage/tests/support/temp_database.h"

using storage::Database;
using storage::PartsRead;
using storage::RowIdRange;
using storage::testing::Exec;
using storage::testing::TempDatabase;

namespace {

const storage::StatementEntry kNoStatements[] = {{0xFFFFFFFF, nullptr, 0}};
constexpr wchar_t kRanged[] =
    L"SELECT A.id FROM a A CROSS JOIN b B ON A.id = B.id WHERE A.rowid BETWEEN ?1 AND ?2";

// Keeps column 0 of every row it is handed; one set to throw does so at its first row.
class Ids final : public storage::RecordSet {
  public:
    Ids() : RecordSet(0) {}
    void ReadRow(const storage::StatementRow& row) override {
        if (before) {
            before();
        }
        ids.push_back(row.Int64At(0));
    }
    std::function<void()> before;
    std::vector<std::int64_t> ids;
};

// Table a holds ids 1 to 5000 in reverse at row ids 1 to 5000, with row ids 1200 to 2999
// deleted; b holds the same ids.
class RowIdPartsTest : public ::testing::Test {
  protected:
    RowIdPartsTest() {
        sqlite3* handle = file_.OpenHandle();
        database_.Open(handle, true, kNoStatements, nullptr);
        EXPECT_EQ(Exec(handle,
                       "CREATE TABLE a(id BIGINT PRIMARY KEY, x TEXT);"
                       "CREATE TABLE b(id BIGINT PRIMARY KEY, y TEXT);"
                       "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                       "WHERE n < 5000) INSERT INTO a SELECT 5001 - n, 'x' FROM c;"
                       "INSERT INTO b SELECT id, 'y' FROM a;"
                       "DELETE FROM a WHERE rowid BETWEEN 1200 AND 2999;"),
                  SQLITE_OK);
    }

    std::vector<std::int64_t> Whole() {
        Ids whole;
        std::vector<storage::RecordSet*> into{&whole};
        EXPECT_EQ(storage::ReadInRowIdParts(database_, kRanged, {{1, 5000}}, into),
                  PartsRead::kRead);
        return whole.ids;
    }

    TempDatabase file_;
    Database database_;
};

// The ranges cover the span once, in order, each at least the least width; a narrow span is
// not cut.
TEST(RowIdRanges, CoverTheSpanOnceInOrder) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t first;
        std::int64_t last;
        std::uint64_t maxParts;
        std::uint64_t minRows;
        std::size_t parts;
    };
    const Case cases[] = {
        {1, 5000, 8, 1024, 4},    {1, 10000, 8, 1024, 8}, {-3000, 3000, 3, 1000, 3},
        {kMin, kMax, 8, 1024, 8}, {1, 2000, 8, 1024, 0},  {7, 7, 8, 1, 0},
        {100, 100 + 9, 16, 1, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
        const auto ranges = storage::SplitRowIds({c.first, c.last}, c.maxParts, c.minRows);
        ASSERT_EQ(ranges.size(), c.parts);
        if (ranges.empty()) {
            continue;
        }
        EXPECT_EQ(ranges.front().first, c.first);
        EXPECT_EQ(ranges.back().last, c.last);
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            EXPECT_LE(ranges[i].first, ranges[i].last);
            if (i > 0) {
                EXPECT_EQ(ranges[i].first, ranges[i - 1].last + 1);
            }
        }
    }
}

// Read in parts, the rows come once each and, part after part, in the whole query's order.
TEST_F(RowIdPartsTest, PartsReadEveryRowOnceInTheQuerysOrder) {
    const std::vector<std::int64_t> whole = Whole();
    ASSERT_EQ(whole.size(), 3200u);
    const std::wstring plain = L"SELECT A.id, A.x FROM a A CROSS JOIN b B ON A.id = B.id";
    const auto ranges = storage::PlanRowIdParts(database_, {plain, kRanged, L"A", L"a"}, 4, 1000);
    if (ranges.empty()) {
        GTEST_SKIP() << "one processor: no read in parts";
    }
    EXPECT_EQ(ranges.front().first, 1);
    EXPECT_EQ(ranges.back().last, 5000);
    std::vector<std::unique_ptr<Ids>> parts;
    std::vector<storage::RecordSet*> into;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        parts.push_back(std::make_unique<Ids>());
        into.push_back(parts.back().get());
    }
    std::atomic<int> done{0};
    ASSERT_EQ(
        storage::ReadInRowIdParts(database_, kRanged, ranges, into, [&](std::size_t) { ++done; }),
        PartsRead::kRead);
    EXPECT_EQ(done, static_cast<int>(ranges.size()));
    std::vector<std::int64_t> joined;
    for (const auto& part : parts) {
        joined.insert(joined.end(), part->ids.begin(), part->ids.end());
    }
    EXPECT_EQ(joined, whole);
}

// No parts where they would not give the query's rows in its order or would miss what the
// database has not committed.
TEST_F(RowIdPartsTest, NoPlanWhereThePartsWouldNotBeTheQuery) {
    const std::wstring plain = L"SELECT A.id, A.x FROM a A CROSS JOIN b B ON A.id = B.id";
    EXPECT_TRUE(storage::PlanRowIdParts(
                    database_, {L"SELECT id FROM a A ORDER BY id", kRanged, L"A", L"a"}, 4, 1000)
                    .empty());
    EXPECT_TRUE(storage::PlanRowIdParts(database_, {plain, kRanged, L"A", L"a"}, 1, 1000).empty());
    EXPECT_TRUE(
        storage::PlanRowIdParts(database_, {plain, kRanged, L"A", L"missing"}, 4, 1000).empty());
    ASSERT_TRUE(database_.Savepoint(3));
    EXPECT_TRUE(storage::PlanRowIdParts(database_, {plain, kRanged, L"A", L"a"}, 4, 1000).empty());
    ASSERT_TRUE(database_.Release(3));
}

// A part that throws, on this thread or another, still has every other part read to its end
// and joined before the error reaches the caller.
TEST_F(RowIdPartsTest, AThrowingPartIsJoinedAndItsErrorReachesTheCaller) {
    const std::vector<RowIdRange> ranges = storage::SplitRowIds({1, 5000}, 4, 1);
    ASSERT_EQ(ranges.size(), 4u);
    for (const std::size_t thrower : {std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE(thrower);
        // The other parts end only after the throwing part has thrown, so a caller that did
        // not wait for them would see them still running.
        platform::unique_handle thrown(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::vector<std::unique_ptr<Ids>> parts;
        std::vector<storage::RecordSet*> into;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            parts.push_back(std::make_unique<Ids>());
            into.push_back(parts.back().get());
        }
        parts[thrower]->before = [&] {
            SetEvent(thrown.get());
            throw std::runtime_error("part failed");
        };
        std::atomic<int> ended{0};
        auto done = [&](std::size_t i) {
            if (i != thrower) {
                WaitForSingleObject(thrown.get(), INFINITE);
                ++ended;
            }
        };
        try {
            storage::ReadInRowIdParts(database_, kRanged, ranges, into, done);
            ADD_FAILURE() << "no error reached the caller";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "part failed");
        }
        EXPECT_EQ(ended, 3);
        EXPECT_TRUE(parts[thrower]->ids.empty());
        // Row ids 1200 to 2999 are deleted.
        auto stored = [](const RowIdRange& range) {
            std::size_t count = 0;
            for (std::int64_t id = range.first; id <= range.last; ++id) {
                count += id < 1200 || id > 2999 ? 1 : 0;
            }
            return count;
        };
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i != thrower) {
                EXPECT_EQ(parts[i]->ids.size(), stored(ranges[i])) << i;
            }
        }
    }
}

// The joiner joins what it started however its scope ends, and hands on the first error.
TEST(ThreadJoiner, JoinsEveryThreadAndRethrowsTheFirstError) {
    std::atomic<int> ran{0};
    {
        storage::ThreadJoiner joiner;
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(joiner.Start([&] { ++ran; }));
        }
    }
    EXPECT_EQ(ran, 4);
    storage::ThreadJoiner joiner;
    ASSERT_TRUE(joiner.Start([] { throw std::runtime_error("first"); }));
    ASSERT_TRUE(joiner.Start([&] { ++ran; }));
    EXPECT_THROW(
        {
            try {
                joiner.Join();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "first");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(ran, 5);
}

// A read whose database is interrupted says so.
TEST_F(RowIdPartsTest, AnInterruptedReadSaysSo) {
    const std::vector<RowIdRange> ranges = storage::SplitRowIds({1, 5000}, 2, 1);
    Ids first;
    Ids second;
    std::vector<storage::RecordSet*> into{&first, &second};
    first.before = [&] { database_.Interrupt(); };
    EXPECT_EQ(storage::ReadInRowIdParts(database_, kRanged, ranges, into), PartsRead::kInterrupted);
}

}  // namespace
