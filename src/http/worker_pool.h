// The server's worker threads: a fixed number that take connections, plus
// one stand-in for every worker busy with a long answer (an event stream, a
// large download to a slow client), so that open streams never starve the
// requests behind them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/unique_fd.h"

namespace http {

class WorkerPool {
  public:
    explicit WorkerPool(std::size_t workers);
    // Finishes the queued jobs and waits for every thread.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void enqueue(std::function<void()> job);
    // Runs what is queued, then ends every thread; waits for them.
    void shutdown();

    // Readable while a job waits that no idle thread will take: a worker
    // that keeps a connection only while nobody needs it (see HttpServer)
    // gives it up then.
    int pressure_fd() const { return pressure_.get(); }

    // Threads alive, and of them those in a long answer.
    std::size_t thread_count() const;
    std::size_t long_task_count() const;

    // Marks the calling worker as busy with a long answer for its lifetime;
    // another thread takes its place meanwhile. Nothing outside a pool's thread.
    class LongTask {
      public:
        LongTask();
        ~LongTask();
        LongTask(const LongTask&) = delete;
        LongTask& operator=(const LongTask&) = delete;

      private:
        WorkerPool* pool_;
    };

  private:
    void start_thread();  // with mutex_ held
    void run_worker();
    bool surplus() const;  // with mutex_ held

    const std::size_t base_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> jobs_;
    std::size_t live_ = 0;
    std::size_t long_ = 0;
    std::size_t idle_ = 0;  // waiting for a job
    platform::UniqueFd pressure_;
    bool stopping_ = false;
};

}  // namespace http
