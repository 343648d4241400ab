// The commands that reach a child before it is ready to handle them: they
// wait, in their order, until the child opens the gate, so that its channel
// can be read (a stop seen) from its first moment while its start-up runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "core/ipc/line_format.h"

namespace core::ipc {

class CommandGate {
  public:
    using Handler = std::function<void(const Json& message)>;

    // More commands than a start-up ever gets: what one of 30 s is sent
    // is some tens.
    static constexpr std::size_t kMaxHeld = 1000;

    explicit CommandGate(Handler handler, std::size_t max_held = kMaxHeld);

    // From the one thread that reads the channel: hands the command on once
    // the gate is open, holds it before. While max_held are held it waits for
    // the gate, as a full pipe would hold the writer up.
    void pass(const Json& message);
    // Hands the held commands on in their order, on this thread; every later
    // one passes at once.
    void open();

  private:
    Handler handler_;
    const std::size_t max_held_;
    std::mutex mutex_;
    std::condition_variable opened_;
    std::deque<Json> held_;
    bool open_ = false;
};

}  // namespace core::ipc
