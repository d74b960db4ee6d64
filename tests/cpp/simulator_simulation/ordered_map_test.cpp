// The insertion-ordered map against a plain reference: random inserts, assignments and lookups
// keep insertion order and find exactly what was put, through growth, copies and moves.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "simulator/simulation/ordered_map.hpp"

namespace {

using kelvara::sim::InsertionOrderedMap;

// Asserts three things. The size equals the number of distinct keys. Iteration yields keys in
// first-insertion order, each with its reference value. Every reference key is found through find
// with the same value. A failed ASSERT returns from this helper only, and the calling test keeps
// running.
template <class K>
void check_same(const InsertionOrderedMap<K, int>& map, const std::vector<K>& order, const std::map<K, int>& values) {
    ASSERT_EQ(map.size(), order.size());
    std::size_t i = 0;
    for (const auto& [key, value] : map) {
        ASSERT_EQ(key, order[i++]);
        ASSERT_EQ(value, values.at(key));
    }
    for (const auto& [key, value] : values) {
        const int* found = map.find(key);
        ASSERT_NE(found, nullptr);
        ASSERT_EQ(*found, value);
    }
}

// With range 4 nearly every step hits a known key. With 5000 most of the 20000 steps add new keys,
// so the map grows many times. Range 100 first reserves 60 slots and then grows past them.
TEST(InsertionOrderedMap, RandomOperationsMatchAReference) {
    std::mt19937_64 rng(7);
    for (std::uint64_t range : {4u, 100u, 5000u}) {
        InsertionOrderedMap<std::uint64_t, int> map;
        std::vector<std::uint64_t> order;
        std::map<std::uint64_t, int> values;
        if (range == 100) map.reserve(60);
        for (int step = 0; step < 20000; ++step) {
            const std::uint64_t key = rng() % range;
            const int value = static_cast<int>(rng() % 1000);
            // Taken before the operation, so each key enters `order` only on its first insertion,
            // whichever case inserts it.
            const bool known = values.contains(key);
            switch (rng() % 3) {
                case 0:
                    map.insert_or_assign(key, value);
                    values[key] = value;
                    if (!known) order.push_back(key);
                    break;
                case 1:
                    // For a missing key, operator[] must create a zero int first, so += leaves
                    // exactly `value`, as std::map does.
                    map[key] += value;
                    values[key] += value;
                    if (!known) order.push_back(key);
                    break;
                default:
                    ASSERT_EQ(map.contains(key), known);
                    // rng() % range never yields key + range, so this lookup must miss. For
                    // example, range 4 and key 3 look up 7.
                    ASSERT_EQ(map.find(key + range), nullptr);
            }
        }
        check_same(map, order, values);
        InsertionOrderedMap<std::uint64_t, int> copy = map;
        check_same(copy, order, values);
        EXPECT_TRUE(copy == map);
        InsertionOrderedMap<std::uint64_t, int> moved = std::move(copy);
        check_same(moved, order, values);
        // A moved-from map must report empty and find nothing, even for a key the source held.
        EXPECT_TRUE(copy.empty());
        EXPECT_EQ(copy.find(order.front()), nullptr);
        copy[order.front()] = 1;  // a moved-from map is usable again
        EXPECT_EQ(copy.size(), 1u);
    }
}

TEST(InsertionOrderedMap, TextKeysAndRevisions) {
    InsertionOrderedMap<std::string, int> map;
    EXPECT_EQ(map.find("a"), nullptr);
    const auto first = map.revision();
    map.insert_or_assign("b", 1);
    map.insert_or_assign("a", 2);
    map.insert_or_assign("b", 3);  // keeps its place
    // Any insertion or assignment must change the revision.
    EXPECT_NE(map.revision(), first);
    const InsertionOrderedMap<std::string, int>& view = map;
    const auto held = view.revision();
    EXPECT_EQ(*view.find("b"), 3);
    // A lookup through a const view must leave the revision unchanged.
    EXPECT_EQ(view.revision(), held);
    std::vector<std::pair<std::string, int>> seen(view.begin(), view.end());
    // "b" keeps its first place even though it was assigned again after "a" was inserted.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"b", 3}, {"a", 2}}));
}

}  // namespace
