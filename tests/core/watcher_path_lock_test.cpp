#include "core/watcher_path_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/ipc_test_support.h"
#include "core/ipc_bridge.h"

namespace core::ipc_bridge {
namespace {

// The lock requests as the in-process table receives them while no endpoint
// is registered: "+" for a lock, "-" for an unlock, then the paths.
class LockRequests {
  public:
    LockRequests() {
        reset_bridge_state();
        set_local_path_locks([this](const std::vector<std::string>& paths, bool lock) {
            std::string request = lock ? "+" : "-";
            for (const std::string& path : paths) request += " " + path;
            std::lock_guard guard(mutex_);
            requests_.push_back(request);
        });
    }
    ~LockRequests() { reset_bridge_state(); }
    std::vector<std::string> requests() {
        std::lock_guard guard(mutex_);
        return requests_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

TEST(WatcherPathLock, LocksAtOnceRenewsWhileTheMoveRunsAndUnlocksAtItsEnd) {
    LockRequests table;
    std::optional<WatcherPathLock> lock;
    lock.emplace(std::vector<std::string>{"/lib/a.stl", "/lib/b.stl"},
                 std::chrono::milliseconds(5));
    EXPECT_EQ(table.requests().front(), "+ /lib/a.stl /lib/b.stl");
    ASSERT_TRUE(ipc_test::wait_until([&] { return table.requests().size() >= 3; }))
        << "the lock was not renewed";
    lock.reset();
    const std::vector<std::string> requests = table.requests();
    EXPECT_EQ(requests.back(), "- /lib/a.stl /lib/b.stl");
    for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
        EXPECT_EQ(requests[i], "+ /lib/a.stl /lib/b.stl");
    }
}

TEST(WatcherPathLock, AShortMoveLocksOnceAndUnlocks) {
    LockRequests table;
    { WatcherPathLock lock({"/lib/a.stl"}); }
    EXPECT_EQ(table.requests(), (std::vector<std::string>{"+ /lib/a.stl", "- /lib/a.stl"}));
}

}  // namespace
}  // namespace core::ipc_bridge
