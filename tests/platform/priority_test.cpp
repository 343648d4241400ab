/*
 * Checks in one test that lowering a thread's priority brings its nice to at least 10, keeps a
 * nice already higher, and leaves the main thread's own nice as it was.
 */
#include "platform/priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

// On Linux, PRIO_PROCESS with a thread id reads that one thread's nice.
int thread_nice() { return ::getpriority(PRIO_PROCESS, ::gettid()); }

TEST(LowerThreadPriority, LowersOnlyTheCallingThreadAndNeverRaises) {
    const int main_before = thread_nice();
    struct Case {
        int start;     // nice the thread sets itself first; -1: leaves it
        int expected;  // nice afterwards
    };
    const Case cases[] = {
        {-1, std::max(main_before, 10)},
        {10, 10},
        {15, 15},
    };
    for (const auto& c : cases) {
        bool lowered = false;
        int after = 0;
        std::thread worker([&] {
            // Lowering a nice takes a privilege, so the start is never below the inherited one:
            // with main at 12, the case 10 starts and ends at 12.
            if (c.start >= 0)
                ::setpriority(PRIO_PROCESS, ::gettid(), std::max(c.start, main_before));
            lowered = platform::lower_thread_priority();
            after = thread_nice();
        });
        worker.join();
        EXPECT_TRUE(lowered) << c.start;
        EXPECT_EQ(after, std::max(c.expected, main_before)) << c.start;
    }
    EXPECT_EQ(thread_nice(), main_before);
}

}  // namespace
