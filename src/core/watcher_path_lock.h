// The API side of a move that the watcher must not take for deletions: the
// moved files' paths stay locked in the watcher for as long as the move runs.
// A lock lapses in the watcher 30 seconds after it was sent, so a long batch
// sends it again before then, and releases the paths at its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace core::ipc_bridge {

// Locks the paths at once (lock_watcher_paths), again every renew_every while
// the object lives, and unlocks them once when it ends. A lock that cannot be
// asked for is logged (a warning to logger) and the move goes on without it;
// a failed renewal or unlock is left to lapse at the watcher.
class WatcherPathLock {
  public:
    static constexpr std::chrono::seconds kRenewEvery{10};

    explicit WatcherPathLock(std::vector<std::string> paths,
                             std::chrono::milliseconds renew_every = kRenewEvery,
                             const std::string& logger = "ipc");
    ~WatcherPathLock();
    WatcherPathLock(const WatcherPathLock&) = delete;
    WatcherPathLock& operator=(const WatcherPathLock&) = delete;

    bool held() const { return held_; }

  private:
    void renew_until_released(std::chrono::milliseconds renew_every);

    std::vector<std::string> paths_;
    bool held_ = false;
    std::mutex mutex_;
    std::condition_variable released_changed_;
    bool released_ = false;
    std::thread renewer_;
};

}  // namespace core::ipc_bridge
