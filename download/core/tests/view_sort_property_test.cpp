/*
 * Checks SortProperty, which keeps up to eight sort keys as one byte each and converts them to and
 * from a 64-bit stored value, along with the SQL column lists built from keys. The tests compare
 * the byte view with the stored value, read keys and their direction bit, drop repeated keys, and
 * ask which change masks affect a sort.
 */
#include <gtest/gtest.h>

#include <vector>

#include "download/core/views/view_sort_property.h"

namespace download {
namespace {

using Bytes = std::array<std::uint8_t, 8>;

TEST(ViewSortPropertyTest, BuildAndStoredValue) {
    // First row worked through: 0x01 repeats key 1, already present as 0x81, so it is dropped;
    // empty slots read 0x7F in Bytes() but 0xFF in the stored value, so the low bytes 81 05 give
    // 0xFFFFFFFFFFFF0581.
    const struct {
        std::vector<std::uint32_t> keys;
        Bytes bytes;
        std::int64_t stored;
    } cases[] = {
        {{0x81, 0x01, 0x05},
         {0x81, 0x05, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F},
         static_cast<std::int64_t>(0xFFFFFFFFFFFF0581ull)},
        {{}, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F}, -1},
        // Only the low byte of a key counts.
        {{0x1234510, 0x11},
         {0x10, 0x11, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F},
         static_cast<std::int64_t>(0xFFFFFFFFFFFF1110ull)},
        // At most eight keys stay.
        {{0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7}, 0x0706050403020100},
    };
    for (const auto& c : cases) {
        const auto property =
            SortProperty::Build(c.keys.data(), static_cast<std::uint32_t>(c.keys.size()));
        EXPECT_EQ(property.Bytes(), c.bytes) << c.keys.size();
        EXPECT_EQ(property.ToStoredValue(), c.stored) << c.keys.size();
        EXPECT_EQ(SortProperty::FromStoredValue(c.stored).ToStoredValue(), c.stored);
    }
    // As a signed value 0xFFFFFFFFFFFF0581 is -(0x10000 - 0x0581) = -64127.
    EXPECT_EQ(SortProperty::Build(cases[0].keys.data(), 3).ToStoredValue(), -64127);
    EXPECT_EQ(SortProperty().ToStoredValue(), -1);
    EXPECT_TRUE(SortProperty().IsEmpty());
    EXPECT_TRUE(SortProperty::FromStoredValue(-1).IsEmpty());
    EXPECT_TRUE(SortProperty::FromStoredValue(-1) == SortProperty());
}

TEST(ViewSortPropertyTest, KeysAndDirections) {
    const std::uint32_t keys[] = {0x81, 0x05, 0x92};
    const auto property = SortProperty::Build(keys, 3);
    // A null buffer with size 0 returns the key count, 3.
    EXPECT_EQ(property.GetKeys(nullptr, 0), 3u);
    std::uint8_t out[8] = {};
    // A buffer of 2 receives two bytes with their direction bit kept; the rest stays 0.
    EXPECT_EQ(property.GetKeys(out, 2), 2u);
    EXPECT_EQ(out[0], 0x81);
    EXPECT_EQ(out[1], 0x05);
    EXPECT_EQ(out[2], 0);
    // GetKey drops the direction bit, so 0x92 gives 0x12, 18; past the last key it returns
    // kSortKeyEnd.
    EXPECT_EQ(property.GetKey(2), 18);
    EXPECT_EQ(property.GetKey(3), kSortKeyEnd);
    EXPECT_EQ(property.GetKey(9), kSortKeyEnd);
    // 0x80 marks descending, so 0x81 is descending and 0x05 ascending; slot 8 does not exist and
    // reads false.
    EXPECT_TRUE(property.IsDescending(0));
    EXPECT_FALSE(property.IsDescending(1));
    EXPECT_FALSE(property.IsDescending(8));

    // A stored value with a repeat loses it when normalised.
    auto stored = SortProperty::FromStoredValue(static_cast<std::int64_t>(0xFFFFFFFF09810901ull));
    // Stored bytes, low first, are 01 09 81 09 then four 0xFF: 0x81 repeats key 1 and the second
    // 09 repeats key 9, so both become empty 0x7F slots while the top four stay 0xFF.
    stored.Normalise();
    EXPECT_EQ(stored.Bytes(), (Bytes{0x01, 0x09, 0x7F, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}));
    // Stored again, every empty slot becomes 0xFF.
    EXPECT_EQ(stored.ToStoredValue(), static_cast<std::int64_t>(0xFFFFFFFFFFFF0901ull));
}

TEST(ViewSortPropertyTest, ColumnListsAndChanges) {
    // A key may add more than one column to the list, and keys 3 and 4 add none, so their list is
    // empty and HasNoSqlColumn holds.
    const struct {
        std::vector<std::uint8_t> keys;
        const wchar_t* list;
        bool noSql;
    } cases[] = {
        {{17, 18}, L"CreationTime,TotalReceiveValidSize, ResourceSize", false},
        {{3, 4}, L"", true},
        {{0x80, 0x83, 0x81}, L"SavePath,Name", false},
        {{15, 16}, L"Name", false},
        {{13, 19, 20, 2, 6},
         L"DownloadingPeriod,CompletionTime,RemovingToRecycleTime,"
         L"Description,TotalSendSize",
         false},
    };
    for (const auto& c : cases) {
        const auto count = static_cast<std::uint32_t>(c.keys.size());
        EXPECT_EQ(BuildSortColumnList(c.keys.data(), count), c.list);
        // Build takes 32-bit keys, so the byte keys are widened first.
        std::vector<std::uint32_t> wide(c.keys.begin(), c.keys.end());
        EXPECT_EQ(SortProperty::Build(wide.data(), count).HasNoSqlColumn(), c.noSql);
    }
    const std::uint32_t byName[] = {0x01};
    const auto name = SortProperty::Build(byName, 1);
    EXPECT_TRUE(name.IsAffectedBy(0x8000));
    EXPECT_TRUE(name.IsAffectedBy(0x2));
    EXPECT_FALSE(name.IsAffectedBy(0x1));
    const std::uint32_t byCreation[] = {17, 15};
    // Keys 17 and 15 are affected by no bit, not even an all-ones mask.
    EXPECT_FALSE(SortProperty::Build(byCreation, 2).IsAffectedBy(0xFFFFFFFF));
    const std::uint32_t byProgress[] = {0x92};
    EXPECT_TRUE(SortProperty::Build(byProgress, 1).IsAffectedBy(0x200));
    // An empty property counts as having no SQL column, like keys 3 and 4.
    EXPECT_TRUE(SortProperty().HasNoSqlColumn());
}

}  // namespace
}  // namespace download
