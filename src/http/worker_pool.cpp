#include "http/worker_pool.h"

#include <thread>

#include "core/ipc.h"

namespace http {

namespace {

thread_local WorkerPool* t_pool = nullptr;

}  // namespace

WorkerPool::WorkerPool(std::size_t workers) : base_(workers) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < base_; ++i) start_thread();
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::start_thread() {
    ++live_;
    std::thread([this] { run_worker(); }).detach();
}

bool WorkerPool::surplus() const { return live_ - long_ > base_; }

void WorkerPool::run_worker() {
    t_pool = this;
    core::ipc::name_this_thread("http-worker");
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return !jobs_.empty() || stopping_ || surplus(); });
        // One thread too many (a long answer ended), or stopping with nothing left.
        if (surplus() || jobs_.empty()) break;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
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
    }
    wake_.notify_one();
}

void WorkerPool::shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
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
