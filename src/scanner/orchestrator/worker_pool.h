// The worker pool of one folder scan: a fixed number of threads that run
// submitted work items, and a completion queue from which the scan thread
// takes finished items, either all that are finished now or the next one to
// finish, so it never walks the items still pending.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace scanner::orchestrator {

class WorkerPool {
  public:
    using TaskId = std::uint64_t;

    // A finished work item: its id and the failure it ended with, if any.
    struct Completion {
        TaskId id = 0;
        std::exception_ptr error;
    };

    // Starts `threads` threads (at least 1); each calls thread_start once
    // before its first work item.
    WorkerPool(int threads, std::function<void()> thread_start);
    // shutdown_now() unless a shutdown ran already.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues work; ids rise from 1 in submission order.
    TaskId submit(std::function<void()> work);

    // Every item finished by now, in submission order; never waits.
    std::vector<Completion> take_finished();
    // The next item to finish, in order of completion; waits for it. Nothing
    // when no submitted item is left to take.
    std::optional<Completion> wait_next();
    // The next finished item if there is one now; never waits.
    std::optional<Completion> try_next();
    // Items submitted and not yet taken.
    std::size_t outstanding() const;

    // Lets the queued items run, then ends the threads and waits for them.
    void shutdown_and_wait();
    // Drops the queued items and returns at once; items already running
    // finish on their threads, which then end by themselves.
    void shutdown_now();
    // Drops the queued items and waits for the running ones to finish, so
    // that what they left behind can be cleared away.
    void cancel_and_wait();

  private:
    void drop_queued();
    struct Shared;
    std::shared_ptr<Shared> shared_;
    bool shut_down_ = false;
};

}  // namespace scanner::orchestrator
