// The messages waiting for one child, written by a thread of their own so
// that a child that reads slowly never holds up what the supervisor relays to
// the others. Messages leave in the order they were posted; they wait as
// encoded lines, bounded in number and in bytes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/ipc/child_process.h"

namespace supervisor {

class Outbox {
  public:
    // At most `capacity` messages and `max_bytes` bytes of lines wait; beyond
    // that the oldest give way (a single longer line still waits alone).
    explicit Outbox(core::ipc::ChildProcess& target, std::size_t capacity = 100000,
                    std::size_t max_bytes = std::size_t{128} << 20);
    // Ends the writer; messages still waiting, and any posted later, are
    // dropped.
    void close();
    ~Outbox();

    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    void post(core::ipc::Json message);
    // Blocks until every message posted so far has been written or dropped.
    void flush();

  private:
    void run();
    void deliver(std::deque<std::string>& batch);
    void report_drops_while_away();
    bool full_for(std::size_t line_bytes) const;

    core::ipc::ChildProcess& target_;
    std::size_t capacity_;
    std::size_t max_bytes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;  // encoded lines
    std::size_t queued_bytes_ = 0;
    std::size_t overflow_ = 0;  // dropped since the queue was last empty
    bool busy_ = false;
    // The writer's own: the child was found not running, and the drops since.
    bool away_ = false;
    std::size_t dropped_while_away_ = 0;
    bool ending_ = false;
    std::thread writer_;
};

}  // namespace supervisor
