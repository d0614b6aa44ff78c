/*
 * Tests the Column readers, which take one column of a row and convert it by the same rules
 * whether the row is a ParameterList of Variants or a row kept in a RowRun. Absent columns give
 * the fallback or empty; numbers also read as text; text and blobs read as number 0; text stops at
 * its first zero unit; bytes come only from a blob. The second test builds both kinds of row from
 * one SQLite query and compares them column by column. The third holds Variant's real-to-integer
 * conversion to the integer's range.
 */
#include "storage/row_columns.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "storage/row_run.h"

using namespace storage;

TEST(RowColumns, EveryKindOfValueReadsByTheOneRule) {
    ParameterList row;
    row.AppendValue();                                      // 0: null
    row.EnsureSize(1);                                      // 1: empty position
    row.AppendValue().SetInt64(42);                         // 2: number
    row.AppendValue().SetText(L"42");                       // 3: number as text
    row.AppendValue().SetText(std::wstring(L"ab\0cd", 5));  // 4: embedded zero
    row.AppendValue().SetText(std::wstring(L"abc\0", 4));   // 5: stored terminator
    const std::uint8_t bytes[] = {1, 0, 2};
    row.AppendValue().SetBlob(bytes, sizeof(bytes));  // 6: blob
    row.AppendValue().SetDouble(2.5);                 // 7: double
    row.AppendValue().SetInt32(-7);                   // 8: 32-bit number
    row.AppendValue().SetText(std::wstring());        // 9: empty text

    struct Case {
        std::size_t column;
        bool present;
        std::int64_t number;  // with a fallback of 9
        std::wstring text;
        std::vector<std::uint8_t> bytes;
    };
    // Null, an empty position and column 10 past the end are absent and give the fallback 9;
    // present values that are not numbers give 0 instead. The double 2.5 reads as 2 and as text
    // 2.5, and column 4 stops at its embedded zero, giving ab.
    const Case cases[] = {
        {0, false, 9, L"", {}},       {1, false, 9, L"", {}},   {2, true, 42, L"42", {}},
        {3, true, 0, L"42", {}},      {4, true, 0, L"ab", {}},  {5, true, 0, L"abc", {}},
        {6, true, 0, L"", {1, 0, 2}}, {7, true, 2, L"2.5", {}}, {8, true, -7, L"-7", {}},
        {9, true, 0, L"", {}},        {10, false, 9, L"", {}},  // past the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        EXPECT_EQ(ColumnValue(row, c.column) != nullptr, c.present);
        EXPECT_EQ(ColumnInt64(row, c.column, 9), c.number);
        // All these numbers fit 32 bits, so ColumnInt32 gives them unchanged.
        EXPECT_EQ(ColumnInt32(row, c.column, 9), static_cast<std::int32_t>(c.number));
        EXPECT_EQ(ColumnText(row, c.column), c.text);
        EXPECT_EQ(ColumnBlob(row, c.column), c.bytes);
    }
    EXPECT_DOUBLE_EQ(ColumnDouble(row, 7), 2.5);
    EXPECT_DOUBLE_EQ(ColumnDouble(row, 0, -1.0), -1.0);
    // Without a fallback, ColumnInt64 gives 0 for null.
    EXPECT_EQ(ColumnInt64(row, 0), 0);
}

// Rows kept in a run read as the same row kept as values does, column for column, and each
// row of the run keeps its own values after the run is cleared and filled again.
TEST(RowColumns, RowsKeptInARunReadAsValueRowsDo) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    // Row 0 repeats the first test's values plus zeroblob(0) and a non-ASCII text. Row 1 differs
    // from row 0 in every column, in kind or length.
    ASSERT_EQ(
        sqlite3_prepare_v2(db,
                           "SELECT NULL, 42, '42', 'ab' || char(0) || 'cd', 'abc' || char(0), "
                           "x'010002', 2.5, -7, '', zeroblob(0), 'zw\u00e4\u20ac' "
                           "UNION ALL SELECT 1, 2, 'x', 'y', 'z', x'', 0.5, 0, 'long text here', "
                           "NULL, 'plain'",
                           -1, &statement, nullptr),
        SQLITE_OK);
    RowRun run;
    // Two passes over the same statement: the second clears the run, fills it again, and must read
    // back the same.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        run.Clear();
        std::vector<std::unique_ptr<ParameterList>> values;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const int columns = sqlite3_column_count(statement);
            // The run is read only after sqlite3_reset, so Append has to keep each value itself
            // rather than rely on the statement's current row.
            run.Append(StatementRow(statement, columns));
            auto row = std::make_unique<ParameterList>();
            for (int i = 0; i < columns; ++i) {
                Variant& value = row->AppendValue();
                // The reference row maps each SQLite type to the matching Variant setter; NULL
                // leaves the appended value empty.
                switch (sqlite3_column_type(statement, i)) {
                    case SQLITE_INTEGER:
                        value.SetInt64(sqlite3_column_int64(statement, i));
                        break;
                    case SQLITE_FLOAT:
                        value.SetDouble(sqlite3_column_double(statement, i));
                        break;
                    case SQLITE_TEXT: {
                        const auto* units =
                            static_cast<const char16_t*>(sqlite3_column_text16(statement, i));
                        std::wstring text;
                        // The length comes from sqlite3_column_bytes16, not a terminator, so a
                        // zero inside the text is kept; each UTF-16 unit becomes one wchar_t.
                        for (int u = 0; u < sqlite3_column_bytes16(statement, i) / 2; ++u) {
                            text.push_back(static_cast<wchar_t>(units[u]));
                        }
                        value.SetText(std::move(text));
                        break;
                    }
                    case SQLITE_BLOB:
                        // SQLite returns a null pointer with 0 bytes for an empty blob such as
                        // zeroblob(0) or x''.
                        value.SetBlob(sqlite3_column_blob(statement, i),
                                      static_cast<std::size_t>(sqlite3_column_bytes(statement, i)));
                        break;
                    default:
                        break;
                }
            }
            values.push_back(std::move(row));
        }
        // Reset lets the second pass step from the first row again.
        sqlite3_reset(statement);
        ASSERT_EQ(run.RowCount(), 2u);
        for (std::size_t r = 0; r < run.RowCount(); ++r) {
            const RowRun::Row kept = run.At(r);
            const ParameterList& row = *values[r];
            // Comparing one past the end checks that both kinds of row give the same fallback and
            // emptiness.
            for (std::size_t column = 0; column <= row.Count(); ++column) {  // one past the end
                SCOPED_TRACE(testing::Message() << "row " << r << " column " << column);
                EXPECT_EQ(ColumnInt64(kept, column, 9), ColumnInt64(row, column, 9));
                EXPECT_EQ(ColumnText(kept, column), ColumnText(row, column));
                EXPECT_EQ(ColumnBlob(kept, column), ColumnBlob(row, column));
                const std::optional<Variant> value = ColumnVariant(kept, column);
                const Variant* expected = ColumnValue(row, column);
                ASSERT_EQ(value.has_value(), expected != nullptr);
                // Text values are compared through ColumnText above, not as whole Variants.
                if (expected != nullptr && expected->GetType() != Variant::kText) {
                    EXPECT_EQ(*value, *expected);
                }
            }
        }
    }
    // These read the second pass's run. Row 0 column 3 stops at its zero, column 10 keeps its
    // non-ASCII characters, and row 1 column 8 holds the long text where row 0 had an empty one.
    EXPECT_EQ(ColumnText(run.At(0), 3), L"ab");
    EXPECT_EQ(ColumnText(run.At(0), 10), L"zw\u00e4\u20ac");
    EXPECT_EQ(ColumnBlob(run.At(0), 5), (std::vector<std::uint8_t>{1, 0, 2}));
    EXPECT_EQ(ColumnText(run.At(1), 8), L"long text here");
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// A stored real read as an integer stays in the integer's range, whatever its size.
TEST(RowColumns, ARealReadAsAnIntegerIsHeldToItsRange) {
    struct Case {
        double real;
        std::int64_t as64;
        std::int32_t as32;
    };
    // Reals truncate toward zero and clamp to the integer's limits: 1e300 and infinity give the
    // maximum, NaN gives 0, and 3e9 fits 64 bits but clamps to INT32_MAX. 9223372036854775807.0
    // rounds to 2 to the 63rd as a double, one past INT64_MAX, so it clamps as well.
    const Case cases[] = {
        {2.9, 2, 2},
        {-2.9, -2, -2},
        {1e300, INT64_MAX, INT32_MAX},
        {-1e300, INT64_MIN, INT32_MIN},
        {std::numeric_limits<double>::infinity(), INT64_MAX, INT32_MAX},
        {std::numeric_limits<double>::quiet_NaN(), 0, 0},
        {9223372036854775807.0, INT64_MAX, INT32_MAX},
        {3e9, 3000000000, INT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.real);
        const Variant value(c.real);
        EXPECT_EQ(value.GetInt64(), c.as64);
        EXPECT_EQ(value.GetInt32(), c.as32);
    }
}
