/*
 * Runs the command channel on a detached listener thread while the start-up goes on elsewhere.
 * Messages go from the connection into the gate, and mutex_ guards the two flags that decide
 * whether the channel's end stops the process or wakes the waiting thread. Callers need open
 * before wait_for_end, as an end seen earlier exits the process.
 */
#include "scanner/starting_channel.h"

#include <memory>
#include <thread>
#include <utility>

#include "core/ipc/child_log.h"
#include "core/tee.h"
#include "scanner/scanner_process.h"

namespace scanner {

StartingChannel& StartingChannel::start(core::ipc::CommandGate::Handler handler,
                                        std::string exit_line) {
    auto* channel = new StartingChannel(std::move(handler), std::move(exit_line));
    std::thread([channel] { channel->listen(); }).detach();
    return *channel;
}

// gate_ is declared ahead of connection_, so it is built before the connection whose handler uses
// it.
StartingChannel::StartingChannel(core::ipc::CommandGate::Handler handler, std::string exit_line)
    : gate_(std::move(handler)),
      connection_(
          *std::make_unique<core::ipc::ParentConnection>([this](const core::ipc::Json& message) {
               gate_.pass(message);
           }).release()),
      exit_line_(std::move(exit_line)) {}

void StartingChannel::listen() {
    core::ipc::name_this_thread("ipc-listener");
    connection_.listen();
    std::unique_lock lock(mutex_);
    ended_ = true;
    if (!open_) {
        // The start-up may wait on the database for a long while yet: the
        // stop needs nothing of it.
        lock.unlock();
        core::tee::write_stderr_line(exit_line_);
        scanner_process::end_process(0);
    }
    ended_cv_.notify_all();
}

void StartingChannel::open() {
    gate_.open();
    const std::lock_guard lock(mutex_);
    open_ = true;
}

void StartingChannel::wait_for_end() {
    std::unique_lock lock(mutex_);
    // The predicate also covers an end that came before the wait began.
    ended_cv_.wait(lock, [this] { return ended_; });
}

}  // namespace scanner
