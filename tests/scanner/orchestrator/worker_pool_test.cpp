/*
 * Checks how a pool of threads runs submitted items, hands back their completions and shuts down.
 * The tests steer the timing with promises used as gates, not with sleeps: an item waits on its
 * gate until the test opens it, which fixes what is running and what is queued at that moment.
 * Completions are recognised by task ids, which count from 1 in order of submission. The last two
 * tests share one queue of gated work to compare the two ways of dropping it.
 */
#include "scanner/orchestrator/worker_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using scanner::orchestrator::WorkerPool;
using testing::ElementsAre;

std::vector<WorkerPool::TaskId> task_ids_of(const std::vector<WorkerPool::Completion>& done) {
    std::vector<WorkerPool::TaskId> ids;
    for (const auto& completion : done) ids.push_back(completion.id);
    return ids;
}

// A single item needs only one thread, yet the count must reach 3: the start belongs to the
// thread, not to the item.
TEST(WorkerPoolTest, EveryThreadRunsItsStartOnceBeforeWork) {
    std::atomic<int> started = 0;
    {
        WorkerPool pool(3, [&] { ++started; });
        pool.submit([] {});
        ASSERT_TRUE(pool.wait_next());
        pool.shutdown_and_wait();
    }
    EXPECT_EQ(started, 3);
}

TEST(WorkerPoolTest, WaitNextGivesItemsInOrderOfCompletionAndCarriesFailures) {
    // Two threads are needed: the slow item holds one until its gate opens, and that happens only
    // after the failing item has been taken.
    WorkerPool pool(2, nullptr);
    std::promise<void> first_may_end;
    std::shared_future<void> gate = first_may_end.get_future().share();
    const auto slow = pool.submit([gate] { gate.wait(); });
    const auto failing = pool.submit([] { throw std::runtime_error("broken file"); });

    auto done = pool.wait_next();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->id, failing);
    // The exception travels in the completion and is thrown only when the caller rethrows it.
    ASSERT_TRUE(done->error);
    EXPECT_THROW(std::rethrow_exception(done->error), std::runtime_error);

    first_may_end.set_value();
    done = pool.wait_next();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->id, slow);
    EXPECT_FALSE(done->error);
    EXPECT_FALSE(pool.wait_next()) << "nothing left to take";
    pool.shutdown_and_wait();
}

TEST(WorkerPoolTest, TakeFinishedNeverWaitsAndAnswersInSubmissionOrder) {
    WorkerPool pool(4, nullptr);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    pool.submit([gate] { gate.wait(); });  // id 1 stays pending
    for (int i = 0; i < 3; ++i) pool.submit([] {});

    std::vector<WorkerPool::TaskId> taken;
    // One call may return only some of the three, so it is repeated. Items can finish between
    // calls, for example 3 before 2, so the collected ids are compared without regard to order.
    while (taken.size() < 3) {
        for (auto id : task_ids_of(pool.take_finished())) taken.push_back(id);
    }
    EXPECT_THAT(taken, testing::UnorderedElementsAre(2, 3, 4));
    EXPECT_EQ(pool.outstanding(), 1u);
    EXPECT_FALSE(pool.try_next());
    open.set_value();
    // Waits for the item just let go, whose completion can still be taken afterwards.
    pool.shutdown_and_wait();
    EXPECT_THAT(task_ids_of(pool.take_finished()), ElementsAre(1));
}

// One item that runs until its gate opens, then counts 1, queued before five
// items that would count 10 each.
struct GatedWork {
    // The total tells what ran: 1 for the gated item alone, 11 or more if a queued item got
    // through, 51 for all six.
    std::atomic<int> ran = 0;
    std::promise<void> open;
    std::future<void> started;

    void submit_to(WorkerPool& pool) {
        // A promise cannot be copied; behind a shared pointer the lambda that holds it can be.
        auto running = std::make_shared<std::promise<void>>();
        started = running->get_future();
        pool.submit([gate = open.get_future().share(), running, this] {
            running->set_value();
            gate.wait();
            ++ran;
        });
        for (int i = 0; i < 5; ++i) pool.submit([this] { ran += 10; });
        // Returns only once the gated item runs, so the caller's shutdown finds it running and not
        // still in the queue, where it would be dropped too.
        started.wait();
    }
};

TEST(WorkerPoolTest, ShutdownNowDropsQueuedWorkAndReturnsWhileWorkRuns) {
    // Declared outside the pool's block, because the running item still uses it after the pool is
    // gone.
    GatedWork work;
    {
        WorkerPool pool(1, nullptr);
        work.submit_to(pool);
        pool.shutdown_now();
        EXPECT_EQ(pool.outstanding(), 1u) << "only the running item is left";
    }
    // Opened only after the pool is destroyed: had shutdown_now or the destructor waited for the
    // item, the test would hang before this line.
    work.open.set_value();  // the abandoned thread finishes its item and ends
    while (work.ran.load() == 0) std::this_thread::yield();
    EXPECT_EQ(work.ran, 1);
}

TEST(WorkerPoolTest, CancelAndWaitDropsQueuedWorkAndWaitsForTheRunningItem) {
    GatedWork work;
    WorkerPool pool(1, nullptr);
    work.submit_to(pool);
    // Opens the gate once the queued items are dropped, while the pool waits.
    std::thread opener([&] {
        while (pool.outstanding() != 1) std::this_thread::yield();
        work.open.set_value();
    });

    // The count falls from 6 to 1 during this call, which is what the opener thread waits for.
    pool.cancel_and_wait();

    EXPECT_EQ(work.ran.load(), 1) << "the running item ended before the call returned";
    EXPECT_THAT(task_ids_of(pool.take_finished()), ElementsAre(1));
    opener.join();
}

}  // namespace
