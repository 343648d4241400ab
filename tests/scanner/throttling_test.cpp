/*
 * Checks that lowering a worker thread's priority leaves other threads alone and that a second
 * call adds nothing.
 */
#include "scanner/throttling.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

// On Linux a nice value belongs to a thread, hence the thread id instead of the process id.
int nice_of_this_thread() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

TEST(NiceWorkerTest, LowersTheCallingThreadOnlyAndAgainChangesNothing) {
    const int before = nice_of_this_thread();
    int after_first = 0;
    int after_second = 0;
    std::thread worker([&] {
        scanner::throttling::_nice_worker();
        after_first = nice_of_this_thread();
        scanner::throttling::_nice_worker();
        after_second = nice_of_this_thread();
    });
    worker.join();
    int sibling = 0;
    std::thread([&] { sibling = nice_of_this_thread(); }).join();

    // A run started at nice 15 must stay at 15, not come down to 10.
    EXPECT_EQ(after_first, std::max(before, 10));
    EXPECT_EQ(after_second, after_first);
    EXPECT_EQ(nice_of_this_thread(), before);
    EXPECT_EQ(sibling, before);
}

}  // namespace
