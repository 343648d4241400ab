/*
 * Locks the paths in the constructor and, if that worked, starts a thread that repeats the request
 * at each interval. release() sets released_ under mutex_, wakes and joins the thread, and only
 * then sends the unlock.
 */
#include "routes/trash/watcher_lock.h"

#include <exception>

#include "core/ipc/child_log.h"
#include "core/ipc_bridge/requests.h"

namespace routes::trash {

WatcherPathLock::WatcherPathLock(std::vector<std::string> paths,
                                 std::chrono::milliseconds refresh_interval)
    : paths_(std::move(paths)) {
    try {
        core::ipc_bridge::lock_watcher_paths(paths_);
        held_ = true;
    } catch (const std::exception& error) {
        core::ipc::log(
            core::ipc::LogLevel::warning, "routes.trash",
            std::string("Watcher-Lock nicht verfügbar (Commit 3 noch nicht da): ") + error.what());
        // No thread is started and held_ stays false, so release() sends no unlock for a lock
        // never obtained.
        return;
    }
    refresher_ =
        std::thread([this, refresh_interval] { refresh_until_released(refresh_interval); });
}

WatcherPathLock::~WatcherPathLock() { release(); }

void WatcherPathLock::refresh_until_released(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex_);
    // wait_for returns false when the interval has passed, which means refresh, and true once
    // released_ is set, which ends the loop at once.
    while (!wake_.wait_for(lock, interval, [this] { return released_; })) {
        try {
            core::ipc_bridge::lock_watcher_paths(paths_);
        } catch (const std::exception&) {
            // The first lock stands until it lapses; the batch goes on.
        }
    }
}

void WatcherPathLock::release() {
    {
        std::lock_guard lock(mutex_);
        if (released_) return;
        released_ = true;
    }
    wake_.notify_all();
    // Joining first ensures that no late refresh can lock the paths again after the unlock.
    if (refresher_.joinable()) refresher_.join();
    if (!held_) return;
    try {
        core::ipc_bridge::unlock_watcher_paths(paths_);
    } catch (const std::exception&) {
        // An unlock that cannot be sent lapses at the watcher by itself.
    }
}

}  // namespace routes::trash
