// The commands that reach a child before it is ready to handle them: they
// wait, in their order, until the child opens the gate, so that its channel
// can be read (a stop seen) from its first moment while its start-up runs.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "core/ipc/line_format.h"

namespace core::ipc {

class CommandGate {
  public:
    using Handler = std::function<void(const Json& message)>;

    // More than a start-up ever gets but its log lines and progress reports:
    // what a start of 30 s is sent besides them is some tens.
    static constexpr std::size_t kMaxHeld = 1000;

    explicit CommandGate(Handler handler, std::size_t max_held = kMaxHeld);

    // From the one thread that reads the channel, which it never holds up:
    // hands the message on once the gate is open, holds it before. Held
    // "progress" reports are states applied member by member, so one that
    // follows another with only "log" lines between is merged into it; past
    // max_held the oldest held "log" line is dropped. Every other message is
    // kept, however many there are.
    void pass(const Json& message);
    // Hands the held messages on in their order, on this thread; every later
    // one passes at once.
    void open();

  private:
    void hold(const Json& message);
    bool merge_into_held_progress(const Json& progress);
    void drop_oldest_log();

    Handler handler_;
    const std::size_t max_held_;
    std::mutex mutex_;
    std::deque<Json> held_;
    std::size_t dropped_logs_ = 0;
    bool open_ = false;
};

}  // namespace core::ipc
