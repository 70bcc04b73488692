/*
 * Checks that a keyed lock map hands back one entry per key, and that ranked mutexes may only be
 * waited for in rising rank. The map tests compare addresses and counts across separate lookups.
 * The mutex tests lock through std::lock_guard, so a refused lock appears as an Error thrown from
 * the guard's constructor.
 */
#include "util/keyed_lock.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "util/error.hpp"

namespace pelko {
namespace {

TEST(KeyedLocks, OneEntryPerKeyForTheLifeOfTheMap) {
    KeyedLocks<std::string> locks("test lock", 1);
    auto first = locks.get("a");
    EXPECT_EQ(locks.get("a"), first);
    EXPECT_NE(locks.get("b"), first);
    EXPECT_STREQ(first->name(), "test lock");
    EXPECT_EQ(first->rank(), 1);

    // An entry nobody holds any more is still the key's entry.
    const OrderedMutex* address = first.get();
    // From here the test holds no pointer of its own, so the map has to keep the entry alive;
    // `address` is only compared, never dereferenced.
    first.reset();
    EXPECT_EQ(locks.get("a").get(), address);
}

TEST(KeyedLocks, EntriesOfAnyTypeAreBuiltOnFirstUse) {
    struct Counter {
        std::mutex mutex;
        int count = 0;
    };
    KeyedLocks<int, Counter> counters;
    counters.get(7)->count += 2;
    // A second lookup: 2 + 3 gives 5 only if both additions reach the same Counter.
    counters.get(7)->count += 3;
    EXPECT_EQ(counters.get(7)->count, 5);
    EXPECT_EQ(counters.get(8)->count, 0);
}

TEST(OrderedMutex, TakingALowerOrEqualRankWhileHoldingAHigherOneThrowsBeforeWaiting) {
    OrderedMutex outer("outer lock", 1);
    OrderedMutex inner("inner lock", 2);
    OrderedMutex other_inner("inner lock", 2);
    {
        std::lock_guard first(outer);
        std::lock_guard second(inner);
    }
    std::lock_guard held(inner);
    try {
        std::lock_guard wrong(outer);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "lock order: outer lock taken while holding inner lock");
    }
    // Equal rank is refused too: `other_inner` is a different mutex, but both have rank 2.
    EXPECT_THROW(std::lock_guard same_rank(other_inner), Error);
    // The refused locks were never taken: another thread gets them at once.
    auto elsewhere = std::async(std::launch::async, [&] {
        // Rank 1 is free to take here although the waiting thread still holds rank 2, because held
        // locks count per thread.
        std::lock_guard first(outer);
        std::lock_guard second(other_inner);
        return true;
    });
    EXPECT_TRUE(elsewhere.get());
}

TEST(OrderedMutex, ReleasingALockForgetsItInAnyOrder) {
    OrderedMutex first("first lock", 1);
    OrderedMutex second("second lock", 2);
    first.lock();
    second.lock();
    first.unlock();
    second.unlock();
    // Nothing is held now, so either may be taken again.
    std::lock_guard again(second);
    EXPECT_TRUE(first.try_lock()) << "try_lock never waits, so it is not held to the order";
    // No guard owns this lock, so it must be released by hand before the mutex is destroyed.
    first.unlock();
}

}  // namespace
}  // namespace pelko
