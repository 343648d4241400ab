/*
 * Runs submitted work on a fixed set of threads and hands the outcomes back through a second
 * queue. submit() puts an item into queued; a thread moves it out, runs it without holding the
 * lock and appends a Completion to finished, from which the taking methods remove it. One mutex
 * guards both queues, the outstanding count and the stopping flag, while two condition variables
 * wake the workers and the waiting taker. The shutdown methods differ in what becomes of queued
 * items and in whether they wait for the threads.
 */
#include "scanner/orchestrator/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace scanner::orchestrator {

// Shared by the pool and its threads, so that threads left running by
// shutdown_now() never outlive what they use.
struct WorkerPool::Shared {
    struct Task {
        TaskId id;
        std::function<void()> work;
    };

    std::mutex lock;
    std::condition_variable work_ready;
    std::condition_variable item_finished;
    std::deque<Task> queued;
    std::deque<Completion> finished;
    std::size_t outstanding = 0;  // submitted and not yet taken
    TaskId next_id = 1;
    bool stopping = false;
    std::vector<std::thread> threads;

    static void run(const std::shared_ptr<Shared>& self, const std::function<void()>& start) {
        if (start) start();
        for (;;) {
            Task task;
            {
                std::unique_lock guard(self->lock);
                self->work_ready.wait(guard,
                                      [&] { return self->stopping || !self->queued.empty(); });
                // stopping alone does not end a thread; the queue must be empty too. That is how
                // shutdown_and_wait() still gets its queued items run, and why drop_queued() has
                // to clear the queue.
                if (self->queued.empty()) return;
                task = std::move(self->queued.front());
                self->queued.pop_front();
            }
            Completion done{task.id, nullptr};
            try {
                task.work();
            } catch (...) {
                // The failure travels to the taker inside the Completion; an exception that left
                // the thread's function would end the process.
                done.error = std::current_exception();
            }
            task.work = nullptr;  // release what the work holds before reporting it
            {
                std::lock_guard guard(self->lock);
                self->finished.push_back(std::move(done));
            }
            self->item_finished.notify_all();
        }
    }
};

WorkerPool::WorkerPool(int threads, std::function<void()> thread_start)
    : shared_(std::make_shared<Shared>()) {
    for (int i = 0; i < std::max(1, threads); ++i) {
        shared_->threads.emplace_back(
            [shared = shared_, thread_start] { Shared::run(shared, thread_start); });
    }
}

WorkerPool::~WorkerPool() {
    if (!shut_down_) shutdown_now();
}

WorkerPool::TaskId WorkerPool::submit(std::function<void()> work) {
    TaskId id;
    {
        std::lock_guard guard(shared_->lock);
        id = shared_->next_id++;
        shared_->queued.push_back({id, std::move(work)});
        ++shared_->outstanding;
    }
    shared_->work_ready.notify_one();
    return id;
}

std::vector<WorkerPool::Completion> WorkerPool::take_finished() {
    std::vector<Completion> taken;
    {
        std::lock_guard guard(shared_->lock);
        taken.assign(std::make_move_iterator(shared_->finished.begin()),
                     std::make_move_iterator(shared_->finished.end()));
        shared_->finished.clear();
        shared_->outstanding -= taken.size();
    }
    // finished holds the order of completion: items that ended as 3, 1, 2 are handed out as 1, 2,
    // 3.
    std::sort(taken.begin(), taken.end(),
              [](const Completion& a, const Completion& b) { return a.id < b.id; });
    return taken;
}

std::optional<WorkerPool::Completion> WorkerPool::wait_next() {
    std::unique_lock guard(shared_->lock);
    // An outstanding item that is not in finished is still queued or running, so the wait below
    // has something to wait for.
    if (shared_->outstanding == 0) return std::nullopt;
    shared_->item_finished.wait(guard, [&] { return !shared_->finished.empty(); });
    Completion next = std::move(shared_->finished.front());
    shared_->finished.pop_front();
    --shared_->outstanding;
    return next;
}

std::optional<WorkerPool::Completion> WorkerPool::try_next() {
    std::lock_guard guard(shared_->lock);
    if (shared_->finished.empty()) return std::nullopt;
    Completion next = std::move(shared_->finished.front());
    shared_->finished.pop_front();
    --shared_->outstanding;
    return next;
}

std::size_t WorkerPool::outstanding() const {
    std::lock_guard guard(shared_->lock);
    return shared_->outstanding;
}

void WorkerPool::shutdown_and_wait() {
    {
        std::lock_guard guard(shared_->lock);
        shared_->stopping = true;
    }
    shared_->work_ready.notify_all();
    for (std::thread& thread : shared_->threads) thread.join();
    shared_->threads.clear();
    shut_down_ = true;
}

void WorkerPool::shutdown_now() {
    drop_queued();
    // Destroying a std::thread that is still joinable ends the process, so each one is detached
    // before the vector is cleared.
    for (std::thread& thread : shared_->threads) thread.detach();
    shared_->threads.clear();
    shut_down_ = true;
}

void WorkerPool::cancel_and_wait() {
    drop_queued();
    for (std::thread& thread : shared_->threads) thread.join();
    shared_->threads.clear();
    shut_down_ = true;
}

void WorkerPool::drop_queued() {
    {
        std::lock_guard guard(shared_->lock);
        shared_->stopping = true;
        // With 5 outstanding and 3 of them queued, 2 remain that can still be taken. Without this,
        // wait_next() would wait for items that no thread will run.
        shared_->outstanding -= shared_->queued.size();
        shared_->queued.clear();
    }
    shared_->work_ready.notify_all();
}

}  // namespace scanner::orchestrator
