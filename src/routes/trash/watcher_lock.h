// The watcher's path lock for the length of a trash batch: the paths are
// locked at the start, locked again at every interval while the batch runs
// (the watcher lets a lock lapse after 30 s), and unlocked exactly once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace routes::trash {

class WatcherPathLock {
  public:
    static constexpr std::chrono::seconds kRefreshInterval{20};

    // Asks for the lock; when that fails, logs the warning and holds nothing.
    explicit WatcherPathLock(std::vector<std::string> paths,
                             std::chrono::milliseconds refresh_interval = kRefreshInterval);
    // release() when not done yet.
    ~WatcherPathLock();
    WatcherPathLock(const WatcherPathLock&) = delete;
    WatcherPathLock& operator=(const WatcherPathLock&) = delete;

    bool held() const { return held_; }
    // Stops the refreshing and asks for the unlock once; errors are ignored.
    void release();

  private:
    void refresh_until_released(std::chrono::milliseconds interval);

    std::vector<std::string> paths_;
    bool held_ = false;
    bool released_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread refresher_;
};

}  // namespace routes::trash
