/*
 * Keeps paths locked at the watcher with the help of a background thread. The constructor sends
 * the first lock on the caller's thread and starts the renewer once that has succeeded. The
 * destructor stops and joins the renewer before it unlocks, so no late renewal can lock the paths
 * again. mutex_ guards released_; paths_ stays unchanged while the thread runs.
 */
#include "core/watcher_path_lock.h"

#include <exception>

#include "core/ipc/child_log.h"
#include "core/ipc_bridge.h"

namespace core::ipc_bridge {

WatcherPathLock::WatcherPathLock(std::vector<std::string> paths,
                                 std::chrono::milliseconds renew_every, const std::string& logger)
    : paths_(std::move(paths)) {
    try {
        lock_watcher_paths(paths_);
    } catch (const std::exception& error) {
        ipc::log(
            ipc::LogLevel::warning, logger,
            std::string("Watcher-Lock nicht verfügbar (Commit 3 noch nicht da): ") + error.what());
        return;
    }
    held_ = true;
    renewer_ = std::thread([this, renew_every] { renew_until_released(renew_every); });
}

WatcherPathLock::~WatcherPathLock() {
    if (!held_) return;
    {
        std::lock_guard guard(mutex_);
        released_ = true;
    }
    released_changed_.notify_all();
    renewer_.join();
    try {
        unlock_watcher_paths(paths_);
    } catch (const std::exception&) {
        // An unlock that cannot be sent lapses at the watcher by itself.
    }
}

void WatcherPathLock::renew_until_released(std::chrono::milliseconds renew_every) {
    std::unique_lock guard(mutex_);
    while (!released_changed_.wait_for(guard, renew_every, [this] { return released_; })) {
        // Dropped during the call so that the destructor can set released_ meanwhile; its join
        // still waits for this call to return.
        guard.unlock();
        try {
            lock_watcher_paths(paths_);
        } catch (const std::exception&) {
            // The lock sent last stands until it lapses; the move goes on.
        }
        guard.lock();
    }
}

}  // namespace core::ipc_bridge
