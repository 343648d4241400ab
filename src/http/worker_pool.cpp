/*
 * Runs queued jobs on detached threads and keeps the number of workers outside long answers at the
 * base size. Everything but the eventfd is shared under mutex_; wake_ tells workers of jobs,
 * surplus or stopping, and ended_ tells shutdown that a thread is gone.
 */
#include "http/worker_pool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "core/ipc/child_log.h"

namespace http {

namespace {

thread_local WorkerPool* t_pool = nullptr;

}  // namespace

WorkerPool::WorkerPool(std::size_t workers)
    : base_(workers), pressure_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < base_; ++i) start_thread();
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::start_thread() {
    // Counted before the thread runs, so shutdown also waits for a thread that has only just been
    // started.
    ++live_;
    std::thread([this] { run_worker(); }).detach();
}

// With base 4, five threads and one long answer are balanced (5 - 1 = 4); when that answer ends, 5
// > 4 and one thread leaves.
bool WorkerPool::surplus() const { return live_ - long_ > base_; }

void WorkerPool::run_worker() {
    t_pool = this;
    core::ipc::name_this_thread("http-worker");
    std::unique_lock lock(mutex_);
    while (true) {
        ++idle_;
        wake_.wait(lock, [&] { return !jobs_.empty() || stopping_ || surplus(); });
        --idle_;
        // One thread too many (a long answer ended), or stopping with nothing left.
        if (surplus() || jobs_.empty()) break;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        if (jobs_.empty()) {
            // The queue is empty, so the pressure signal is reset; the descriptor is non-blocking,
            // so a zero counter does no harm.
            std::uint64_t count = 0;
            (void)::read(pressure_.get(), &count, sizeof count);
        }
        lock.unlock();
        job();
        lock.lock();
    }
    --live_;
    ended_.notify_all();
}

void WorkerPool::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        // idle_ still counts threads that were notified but have not yet woken, hence the
        // comparison: with one idle thread, the second of two quick jobs raises pressure.
        if (jobs_.size() > idle_) {
            const std::uint64_t one = 1;
            (void)::write(pressure_.get(), &one, sizeof one);
        }
    }
    wake_.notify_one();
}

void WorkerPool::shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    // Must not be called from a job, whose own thread would be waited for.
    ended_.wait(lock, [&] { return live_ == 0; });
}

std::size_t WorkerPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return live_;
}

std::size_t WorkerPool::long_task_count() const {
    std::lock_guard lock(mutex_);
    return long_;
}

WorkerPool::LongTask::LongTask() : pool_(t_pool) {
    if (pool_ == nullptr) return;
    std::lock_guard lock(pool_->mutex_);
    ++pool_->long_;
    if (!pool_->stopping_ && pool_->live_ - pool_->long_ < pool_->base_) pool_->start_thread();
}

WorkerPool::LongTask::~LongTask() {
    if (pool_ == nullptr) return;
    std::lock_guard lock(pool_->mutex_);
    --pool_->long_;
    // One thread too many now: an idle one (or this one, when done) ends.
    pool_->wake_.notify_all();
}

}  // namespace http
