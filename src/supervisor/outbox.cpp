#include "supervisor/outbox.h"

#include <nlohmann/json.hpp>

#include "core/ipc/child_log.h"

namespace supervisor {

using core::ipc::format_text;
using core::ipc::Json;
using core::ipc::LogLevel;

Outbox::Outbox(core::ipc::ChildProcess& target, std::size_t capacity, std::size_t max_bytes)
    : target_(target), capacity_(capacity), max_bytes_(max_bytes), writer_([this] { run(); }) {}

void Outbox::close() {
    {
        std::lock_guard guard(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
}

Outbox::~Outbox() { close(); }

bool Outbox::full_for(std::size_t line_bytes) const {
    return !queue_.empty() &&
           (queue_.size() >= capacity_ || queued_bytes_ + line_bytes > max_bytes_);
}

void Outbox::post(Json message) {
    std::string line = core::ipc::encode_line(message);
    std::lock_guard guard(mutex_);
    if (ending_) return;
    while (full_for(line.size())) {
        queued_bytes_ -= queue_.front().size();
        queue_.pop_front();
        if (overflow_++ == 0) {
            core::ipc::log(LogLevel::warning, "ipc",
                           format_text("[%s] outgoing queue full, oldest messages dropped",
                                       target_.name().c_str()));
        }
    }
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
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
        std::deque<std::string> batch;
        batch.swap(queue_);
        queued_bytes_ = 0;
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

// A child that is not running (between a crash and its restart, or for good
// after a fatal error) cannot take messages: they are dropped with one line
// when its absence is first met, and the rest are counted in one line once it
// runs again, so a child that is gone for good does not fill the log.
void Outbox::deliver(std::deque<std::string>& batch) {
    std::size_t dropped = 0;
    for (std::string& line : batch) {
        if (!target_.is_alive()) {
            ++dropped;
            continue;
        }
        report_drops_while_away();
        target_.send_line(line);
        std::string().swap(line);  // a long line is given back as soon as it is written
    }
    if (dropped == 0) return;
    if (away_) {
        dropped_while_away_ += dropped;
        return;
    }
    away_ = true;
    core::ipc::log(LogLevel::warning, "ipc",
                   format_text("[%s] %zu messages dropped: process not running",
                               target_.name().c_str(), dropped));
}

void Outbox::report_drops_while_away() {
    if (!away_) return;
    if (dropped_while_away_ > 0) {
        core::ipc::log(
            LogLevel::warning, "ipc",
            format_text("[%s] %zu more messages dropped while the process was not running",
                        target_.name().c_str(), dropped_while_away_));
    }
    away_ = false;
    dropped_while_away_ = 0;
}

}  // namespace supervisor
