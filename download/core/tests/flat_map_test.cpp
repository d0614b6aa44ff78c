#include "download/core/views/flat_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

using download::FlatMap;

// Every operation is repeated on std::unordered_map and the two must always hold the same
// entries: keys from a small range (many repeats, long probe runs, erasures inside runs)
// and pointer keys 16 bytes apart (the low bits every pointer key shares).
template <typename Key>
void RunAgainstReference(const std::vector<Key>& keys, std::uint32_t seed) {
    FlatMap<Key, std::shared_ptr<int>> map;
    std::unordered_map<Key, std::shared_ptr<int>> reference;
    std::mt19937 random(seed);
    for (int step = 0; step < 20000; ++step) {
        const Key key = keys[random() % keys.size()];
        switch (random() % 4) {
            case 0:
            case 1: {
                auto value = std::make_shared<int>(step);
                const bool inserted = map.try_emplace(key, value).second;
                EXPECT_EQ(inserted, reference.try_emplace(key, value).second);
                break;
            }
            case 2:
                EXPECT_EQ(map.erase(key), reference.erase(key));
                break;
            default:
                if (auto it = map.find(key); it != map.end()) {
                    map.erase(it);
                    reference.erase(key);
                }
        }
        ASSERT_EQ(map.size(), reference.size()) << "step " << step;
    }
    for (const Key key : keys) {
        const auto found = reference.find(key);
        ASSERT_EQ(map.count(key), found != reference.end() ? 1u : 0u);
        if (found != reference.end()) {
            EXPECT_EQ(map.find(key)->second, found->second);
        }
    }
    std::size_t visited = 0;
    for (const auto& [key, value] : map) {
        EXPECT_EQ(reference.at(key), value);
        ++visited;
    }
    EXPECT_EQ(visited, reference.size());
    // Erased entries let go of their values: only the reference holds them now.
    for (const auto& [key, value] : reference) {
        EXPECT_EQ(value.use_count(), 2);
    }
    map.clear();
    for (const auto& [key, value] : reference) {
        EXPECT_EQ(value.use_count(), 1);
    }
}

TEST(FlatMap, HoldsWhatAStandardMapHolds) {
    std::vector<std::int64_t> ids;
    for (std::int64_t i = -40; i < 600; ++i) {
        ids.push_back(i * 4096);
    }
    std::vector<int*> pointers;
    static std::int64_t block[2000];
    for (std::size_t i = 0; i < 1000; ++i) {
        pointers.push_back(reinterpret_cast<int*>(&block[i * 2]));
    }
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        RunAgainstReference(ids, seed);
        RunAgainstReference(pointers, seed);
    }
}

TEST(FlatMap, GrowingKeepsEntriesAndIndexingAddsDefaults) {
    FlatMap<std::int64_t, int> map;
    for (std::int64_t i = 0; i < 100; ++i) {
        map[i] = static_cast<int>(i * 2);
    }
    EXPECT_EQ(map.size(), 100u);
    for (std::int64_t i = 0; i < 100; ++i) {
        EXPECT_EQ(map[i], i * 2);
    }
    EXPECT_EQ(map[1000], 0);
    EXPECT_EQ(map.size(), 101u);
    EXPECT_EQ(map.find(5000), map.end());
}

}  // namespace
