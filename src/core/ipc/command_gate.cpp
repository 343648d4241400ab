#include "core/ipc/command_gate.h"

#include <utility>

#include "core/ipc/child_log.h"

namespace core::ipc {

CommandGate::CommandGate(Handler handler, std::size_t max_held)
    : handler_(std::move(handler)), max_held_(max_held) {}

void CommandGate::pass(const Json& message) {
    {
        std::unique_lock guard(mutex_);
        opened_.wait(guard, [&] { return open_ || held_.size() < max_held_; });
        if (!open_) {
            held_.push_back(message);
            return;
        }
    }
    if (handler_) handler_(message);
}

void CommandGate::open() {
    std::unique_lock guard(mutex_);
    // A command that arrives meanwhile joins the end of the line: it is
    // handed on here too, after those before it.
    while (!held_.empty()) {
        Json message = std::move(held_.front());
        held_.pop_front();
        guard.unlock();
        try {
            if (handler_) handler_(message);
        } catch (...) {
            // As the channel's reader treats a failing handler: the next goes on.
            log(LogLevel::error, "ipc", "on_command callback error", current_exception_trace());
        }
        guard.lock();
    }
    open_ = true;
    opened_.notify_all();
}

}  // namespace core::ipc
