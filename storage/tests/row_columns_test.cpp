#include "storage/row_columns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace storage;

TEST(RowColumns, EveryKindOfValueReadsByTheOneRule) {
    ParameterList row;
    row.Append(Variant());                                              // 0: null
    row.EnsureSize(1);                                                  // 1: empty position
    row.Append(Variant(std::int64_t{42}));                              // 2: number
    row.Append(Variant(std::wstring(L"42")));                           // 3: number as text
    row.Append(Variant(std::wstring(L"ab\0cd", 5)));                    // 4: embedded zero
    row.Append(Variant(std::wstring(L"abc\0", 4)));                     // 5: stored terminator
    row.Append(Variant::FromBlob(std::vector<std::uint8_t>{1, 0, 2}));  // 6: blob
    row.Append(Variant(2.5));                                           // 7: double
    row.Append(Variant(std::int32_t{-7}));                              // 8: 32-bit number
    row.Append(Variant(std::wstring()));                                // 9: empty text

    struct Case {
        std::size_t column;
        bool present;
        std::int64_t number;  // with a fallback of 9
        std::wstring text;
        std::vector<std::uint8_t> bytes;
    };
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
        EXPECT_EQ(ColumnInt32(row, c.column, 9), static_cast<std::int32_t>(c.number));
        EXPECT_EQ(ColumnText(row, c.column), c.text);
        EXPECT_EQ(ColumnBlob(row, c.column), c.bytes);
    }
    EXPECT_DOUBLE_EQ(ColumnDouble(row, 7), 2.5);
    EXPECT_DOUBLE_EQ(ColumnDouble(row, 0, -1.0), -1.0);
    EXPECT_EQ(ColumnInt64(row, 0), 0);
}
