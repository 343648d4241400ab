#include "supervisor/outbox.h"

#include <nlohmann/json.hpp>

#include "core/ipc/child_log.h"

namespace supervisor {

using core::ipc::format_text;
using core::ipc::Json;
using core::ipc::LogLevel;

Outbox::Outbox(core::ipc::ChildProcess& target, std::size_t capacity)
    : target_(target), capacity_(capacity), writer_([this] { run(); }) {}

void Outbox::close() {
    {
        std::lock_guard guard(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
}

Outbox::~Outbox() { close(); }

void Outbox::post(Json message) {
    std::lock_guard guard(mutex_);
    if (ending_) return;
    if (queue_.size() >= capacity_) {
        queue_.pop_front();
        if (overflow_++ == 0) {
            core::ipc::log(LogLevel::warning, "ipc",
                           format_text("[%s] outgoing queue full, oldest messages dropped",
                                       target_.name().c_str()));
        }
    }
    queue_.push_back(std::move(message));
    changed_.notify_all();
}

void Outbox::flush() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [this] { return ending_ || (queue_.empty() && !busy_); });
}

void Outbox::run() {
    core::ipc::name_this_thread("outbox-" + target_.name());
    std::unique_lock guard(mutex_);
    for (;;) {
        changed_.wait(guard, [this] { return ending_ || !queue_.empty(); });
        if (ending_) return;
        std::deque<Json> batch;
        batch.swap(queue_);
        if (overflow_ > 0) {
            core::ipc::log(LogLevel::warning, "ipc",
                           format_text("[%s] %zu messages dropped: the child read too slowly",
                                       target_.name().c_str(), overflow_));
            overflow_ = 0;
        }
        busy_ = true;
        guard.unlock();
        deliver(batch);
        guard.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

// A child that is not running (between a crash and its restart) cannot take
// messages: they are dropped with one line instead of one warning each.
void Outbox::deliver(std::deque<Json>& batch) {
    std::size_t dropped = 0;
    for (Json& message : batch) {
        if (!target_.is_alive()) {
            ++dropped;
            continue;
        }
        target_.send(message);
    }
    if (dropped > 0) {
        core::ipc::log(LogLevel::warning, "ipc",
                       format_text("[%s] %zu messages dropped: process not running",
                                   target_.name().c_str(), dropped));
    }
}

}  // namespace supervisor
