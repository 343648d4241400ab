/*
 * Queues messages under a mutex until the gate opens, after which they go straight to the handler.
 * The reading thread calls pass, and open drains the queue on its own thread. It releases the
 * mutex around each handler call, so pass can go on queueing meanwhile. Direct hand-over starts
 * only when the queue is found empty under the lock, which keeps the order across the switch.
 */
#include "core/ipc/command_gate.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/ipc/child_log.h"

namespace core::ipc {

namespace {

bool is_event(const Json& message, const char* name) {
    auto evt = message.find("evt");
    return evt != message.end() && evt->is_string() && *evt == name;
}

}  // namespace

CommandGate::CommandGate(Handler handler, std::size_t max_held)
    : handler_(std::move(handler)), max_held_(max_held) {}

void CommandGate::pass(const Json& message) {
    {
        const std::lock_guard guard(mutex_);
        if (!open_) {
            hold(message);
            return;
        }
    }
    // Called outside the lock, so a slow handler does not hold the mutex.
    if (handler_) handler_(message);
}

void CommandGate::hold(const Json& message) {
    if (is_event(message, "progress") && merge_into_held_progress(message)) return;
    held_.push_back(message);
    if (held_.size() > max_held_) drop_oldest_log();
}

// Searches from the newest message back. Held progress {a:1} and a log, followed by progress {a:2,
// b:3}, become {a:2, b:3} and the log. Any other message ends the search, because merging past it
// would move the newer state ahead of it.
bool CommandGate::merge_into_held_progress(const Json& progress) {
    for (auto held = held_.rbegin(); held != held_.rend(); ++held) {
        if (is_event(*held, "log")) continue;
        if (!is_event(*held, "progress")) return false;
        for (const auto& [key, value] : progress.items()) (*held)[key] = value;
        return true;
    }
    return false;
}

void CommandGate::drop_oldest_log() {
    auto oldest = std::find_if(held_.begin(), held_.end(),
                               [](const Json& held) { return is_event(held, "log"); });
    // With no log line to give up, the queue grows past max_held_.
    if (oldest == held_.end()) return;
    held_.erase(oldest);
    ++dropped_logs_;
}

void CommandGate::open() {
    std::unique_lock guard(mutex_);
    if (dropped_logs_ > 0) {
        log(LogLevel::warning, "ipc",
            std::to_string(dropped_logs_) + " log lines of the start-up were dropped");
    }
    // A message that arrives meanwhile joins the end of the line: it is
    // handed on here too, after those before it.
    while (!held_.empty()) {
        // Taken out before unlocking, because pass may append to or erase from held_ while the
        // handler runs.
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
}

}  // namespace core::ipc
