// The folder FIFO that the single scan worker serves: unbounded, with its
// own guard, which the orchestrator also takes (inside scan_lock) to read the
// folders still waiting without taking any.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace scanner::orchestrator {

class FolderQueue {
  public:
    void put(std::string folder);
    // The oldest folder; waits while the queue is empty. Nothing once the
    // queue is closed.
    std::optional<std::string> take();
    // Marks a taken folder as finished.
    void task_done();
    // Folders put and not yet finished (waiting or taken).
    std::size_t unfinished() const;
    // The folders waiting now, oldest first.
    std::vector<std::string> waiting() const;
    bool empty() const;
    // Wakes a waiting take() with nothing (tests end the worker this way).
    void close();
    void reopen();

  private:
    mutable std::mutex lock_;
    std::condition_variable not_empty_;
    std::deque<std::string> folders_;
    std::size_t unfinished_ = 0;
    bool closed_ = false;
};

}  // namespace scanner::orchestrator
