#include "core/watcher_path_lock.h"

#include "core/ipc_bridge.h"

namespace core::ipc_bridge {

WatcherPathLock::WatcherPathLock(std::vector<std::string> paths,
                                 std::chrono::milliseconds renew_every)
    : paths_(std::move(paths)) {
    lock_watcher_paths(paths_);
    renewer_ = std::thread([this, renew_every] { renew_until_released(renew_every); });
}

WatcherPathLock::~WatcherPathLock() {
    {
        std::lock_guard guard(mutex_);
        released_ = true;
    }
    released_changed_.notify_all();
    renewer_.join();
    unlock_watcher_paths(paths_);
}

void WatcherPathLock::renew_until_released(std::chrono::milliseconds renew_every) {
    std::unique_lock guard(mutex_);
    while (!released_changed_.wait_for(guard, renew_every, [this] { return released_; })) {
        guard.unlock();
        lock_watcher_paths(paths_);
        guard.lock();
    }
}

}  // namespace core::ipc_bridge
