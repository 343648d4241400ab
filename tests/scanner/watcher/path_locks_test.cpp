/*
 * Runs PathLockTable against a clock that the tests set by hand, so lapsing is checked without
 * waiting. Fixture tests lock paths, usually move now forward, then ask is_locked. Where a test
 * also checks size, it does so after that query, which is expected to have dropped the lapsed
 * entries. The last test builds a table with no lifetime and no clock.
 */
#include "scanner/watcher/path_locks.h"

#include <gtest/gtest.h>

namespace scanner::watcher {
namespace {

class PathLocksTest : public testing::Test {
  protected:
    // Declared before table so it already holds 1000 when the table is built. The lambda reads it
    // on each call, so assigning now moves the table's time.
    double now = 1000.0;
    PathLockTable table{30.0, [this] { return now; }};
};

TEST_F(PathLocksTest, ALockLastsThirtySecondsExactlyAndLapsesAfterwards) {
    table.lock({"/lib/a.stl"});
    now = 1030.0;
    EXPECT_TRUE(table.is_locked("/lib/a.stl"));
    // The limit is inclusive: 1000 + 30 = 1030 still counts as locked, a millisecond more does
    // not.
    now = 1030.001;
    EXPECT_FALSE(table.is_locked("/lib/a.stl"));
    EXPECT_EQ(table.size(), 0u) << "the lapsed lock was not removed";
}

TEST_F(PathLocksTest, AnyQueryRemovesEveryLapsedLock) {
    table.lock({"/lib/a.stl"});
    now = 1020.0;
    table.lock({"/lib/b.stl"});
    // The first lock is now 40 seconds old and the second 20, so asking about b alone must also
    // remove a.
    now = 1040.0;
    EXPECT_TRUE(table.is_locked("/lib/b.stl"));
    EXPECT_EQ(table.size(), 1u);
}

TEST_F(PathLocksTest, LockingAgainRenewsTheLock) {
    table.lock({"/lib/a.stl"});
    now = 1020.0;
    // Renewed at 1020, the lock runs to 1050 instead of 1030; naming the path twice in one call
    // changes nothing.
    table.lock({"/lib/a.stl", "/lib/a.stl"});
    now = 1050.0;
    EXPECT_TRUE(table.is_locked("/lib/a.stl"));
    now = 1050.5;
    EXPECT_FALSE(table.is_locked("/lib/a.stl"));
}

TEST_F(PathLocksTest, OnlyTheExactTextIsLocked) {
    table.lock({"/lib/a.stl", "/lib"});
    const struct {
        const char* path;
        bool locked;
    } cases[] = {{"/lib/a.stl", true}, {"/lib//a.stl", false}, {"/LIB/a.stl", false},
                 {"lib/a.stl", false}, {"/lib/b.stl", false},  {"/lib/", false},
                 {"/lib", true}};
    for (const auto& c : cases) EXPECT_EQ(table.is_locked(c.path), c.locked) << c.path;
}

TEST_F(PathLocksTest, UnlockRemovesAtOnceAndIgnoresUnknownPaths) {
    table.lock({"/lib/a.stl"});
    // Locks are not counted: two locks on a path are undone by one unlock.
    table.lock({"/lib/a.stl"});
    table.unlock({"/lib/a.stl", "/lib/never.stl"});
    table.lock({});
    table.unlock({});
    EXPECT_FALSE(table.is_locked("/lib/a.stl"));
    EXPECT_EQ(table.size(), 0u);
}

TEST(PathLocksWithoutLifetime, ALockHoldsUntilUnlocked) {
    PathLockTable table;
    table.lock({"/lib/a.stl"});
    EXPECT_TRUE(table.is_locked("/lib/a.stl"));
    table.unlock({"/lib/a.stl"});
    EXPECT_FALSE(table.is_locked("/lib/a.stl"));
}

}  // namespace
}  // namespace scanner::watcher
