/*
 * Checks time-ordered ids by making a batch between two readings of the wall clock and comparing
 * the milliseconds read back from each id's text with those readings. A second test makes two
 * batches a short pause apart and compares their edges.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pelko {
namespace {

std::uint64_t now_milliseconds() {
    // Both divisions of time end in whole milliseconds, rounded down: 2 s and 1,999,999 ns give
    // 2001.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

// The milliseconds of the time-ordered layout: the first twelve hex digits.
std::uint64_t milliseconds_of(const std::string& id) {
    // Skips the hyphen at index 8: "0190a1b2-c3d4-..." is read as 0x0190a1b2c3d4, 48 bits that fit
    // the result.
    return std::stoull(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
}

TEST(TimeOrderedIds, AreValidVersionSevenIdsOfTheMomentTheyAreMadeInAscendingOrder) {
    const std::uint64_t before = now_milliseconds();
    const std::vector<std::string> ids = uuid::time_ordered_v7s(5000);
    const std::uint64_t after = now_milliseconds();
    ASSERT_EQ(ids.size(), 5000u);
    for (const std::string& id : ids) {
        // Ends the test before fixed positions are read from a malformed id.
        ASSERT_EQ(uuid::parse(id), id);
        EXPECT_EQ(id[14], '7') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_GE(milliseconds_of(id), before) << id;
        EXPECT_LE(milliseconds_of(id), after) << id;
    }
    // The canonical text sorts as the server orders the values.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // Sorted order alone would let equal neighbours pass.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_TRUE(uuid::time_ordered_v7s(0).empty());
}

TEST(TimeOrderedIds, IdsMadeLaterSortAfterEveryOneMadeBefore) {
    const std::vector<std::string> first = uuid::time_ordered_v7s(100);
    // Puts the batches in different milliseconds, so their order rests on the leading digits.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::vector<std::string> second = uuid::time_ordered_v7s(100);
    EXPECT_LT(first.back(), second.front());
}

}  // namespace
}  // namespace pelko
