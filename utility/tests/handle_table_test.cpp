/*
 * Exercises zu::HandleTable's ids. The expected values show a slot index in the low bits and a
 * generation in the top byte, which advances each time a slot is freed and reused, so an old id
 * for a reused slot stops matching. Alloc and Free return 0 or -1, and freed slots are reused
 * before new ones are added.
 */
#include "utility/handle_table.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using zu::HandleTable;

namespace {

std::uint32_t AllocOk(HandleTable& table, std::uint32_t value = 0) {
    // A sentinel that no case expects, so a success that never wrote the id shows up as a wrong
    // id.
    std::uint32_t id = 0xDEADBEEF;
    EXPECT_EQ(table.Alloc(value, id), 0);
    return id;
}

}  // namespace

TEST(HandleTable, FirstIdsThenSequentialSlots) {
    HandleTable table;
    // Slot 0 starts at generation 1, so id 0 is never handed out; later slots start at generation
    // 0, so their id equals their index.
    EXPECT_EQ(AllocOk(table), 0x01000000u);
    EXPECT_EQ(AllocOk(table), 1u);
    EXPECT_EQ(AllocOk(table), 2u);
    EXPECT_EQ(AllocOk(table), 3u);
}

TEST(HandleTable, SlotZeroGenerationWrapsToOneNeverZero) {
    HandleTable table;
    std::uint32_t id = AllocOk(table);
    ASSERT_EQ(id, 0x01000000u);
    ASSERT_EQ(table.Free(id), 0);
    id = AllocOk(table);
    EXPECT_EQ(id, 0x02000000u);
    // 255 free/alloc cycles in all bring slot 0 back to generation 1, skipping 0.
    for (int cycle = 2; cycle <= 255; ++cycle) {
        ASSERT_EQ(table.Free(id), 0);
        id = AllocOk(table);
        ASSERT_NE(id, 0u);
    }
    EXPECT_EQ(id, 0x01000000u);
}

TEST(HandleTable, LaterSlotsWrapThroughGenerationZero) {
    HandleTable table;
    AllocOk(table);
    std::uint32_t id = AllocOk(table);
    ASSERT_EQ(id, 1u);
    for (int cycle = 0; cycle < 255; ++cycle) {
        ASSERT_EQ(table.Free(id), 0);
        id = AllocOk(table);
    }
    // Slot 1 reaches generation 0xFF after 255 cycles and, unlike slot 0, may wrap through
    // generation 0 back to the bare id 1.
    EXPECT_EQ(id, 0xFF000001u);
    ASSERT_EQ(table.Free(id), 0);
    EXPECT_EQ(AllocOk(table), 1u);
}

TEST(HandleTable, StaleDoubleAndUnknownFreesChangeNothing) {
    HandleTable table;
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 6; ++i) {
        ids.push_back(AllocOk(table, 100 + i));
    }
    ASSERT_EQ(ids[5], 5u);
    ASSERT_EQ(table.Free(5), 0);
    EXPECT_EQ(table.Free(5), -1) << "second free";
    const std::uint32_t reused = AllocOk(table, 77);
    // Slot 5 comes back at generation 1, so the old id 5 fails both Free and Lookup without
    // touching the new value.
    EXPECT_EQ(reused, 0x01000005u);
    EXPECT_EQ(table.Free(5), -1) << "stale id";
    std::uint32_t value = 0;
    EXPECT_EQ(table.Lookup(reused, value), 0);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(table.Lookup(5, value), -1);
    // 0x40 names slot 64 of a table that holds six slots.
    EXPECT_EQ(table.Free(0x00000040), -1) << "index beyond the table";
    EXPECT_EQ(table.Free(0), -1) << "id 0 is never live";
    EXPECT_EQ(table.Free(reused), 0);
}

TEST(HandleTable, FreedSlotsAreReusedLastInFirstOut) {
    HandleTable table;
    AllocOk(table);
    const std::uint32_t a = AllocOk(table);
    const std::uint32_t b = AllocOk(table);
    ASSERT_EQ(table.Free(a), 0);
    ASSERT_EQ(table.Free(b), 0);
    // b, freed last, is reused first.
    EXPECT_EQ(AllocOk(table), 0x01000000u | b);
    EXPECT_EQ(AllocOk(table), 0x01000000u | a);
    EXPECT_EQ(AllocOk(table), 3u);
}

TEST(HandleTable, FullTableRefusesAndLeavesIdUntouched) {
    HandleTable table(3);
    AllocOk(table);
    AllocOk(table);
    AllocOk(table);
    std::uint32_t id = 42;
    // The table is capped at three slots; a refused Alloc must not write its output.
    EXPECT_EQ(table.Alloc(0, id), -1);
    EXPECT_EQ(id, 42u);
    ASSERT_EQ(table.Free(1), 0);
    EXPECT_EQ(table.Alloc(0, id), 0);
    EXPECT_EQ(id, 0x01000001u);
}

TEST(HandleTable, ConcurrentAllocFreeKeepsIdsUnique) {
    HandleTable table;
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::uint32_t id = 0;
                std::uint32_t value = 0;
                const auto mine = static_cast<std::uint32_t>(t * kRounds + i);
                if (table.Alloc(mine, id) != 0 || table.Lookup(id, value) != 0 || value != mine ||
                    table.Free(id) != 0) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
    // Each thread holds at most one id at a time, so with freed slots reused the table never needs
    // more than four slots.
    EXPECT_LE(table.SlotCount(), static_cast<std::size_t>(kThreads));
}
