/*
 * Checks WatcherPathLock against a recorder installed as the bridge's in-process lock function.
 * The recorder turns each request into a line of text and keeps the lines in order; the tests
 * create and end a lock, then compare the lines. Renewals arrive while the test thread waits, so
 * the list is guarded by a mutex and polled. The recorder is created before the lock and outlives
 * it, because ending a lock sends its unlock.
 */
#include "core/watcher_path_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ipc/ipc_test_support.h"
#include "core/ipc_bridge.h"

namespace core::ipc_bridge {
namespace {

// The lock requests as the in-process table receives them while no endpoint
// is registered: "+" for a lock, "-" for an unlock, then the paths.
// A request the test marks as failing throws after it was counted.
class LockRequests {
  public:
    // nth counts from 1 and includes the request being judged, so nth == 1 picks the first lock.
    // The installed function captures this and must not be called once the recorder is gone, hence
    // the reset in the destructor.
    explicit LockRequests(
        std::function<bool(const std::string& request, std::size_t nth)> fails = {}) {
        reset_bridge_state();
        set_local_path_locks([this, fails](const std::vector<std::string>& paths, bool lock) {
            std::string request = lock ? "+" : "-";
            for (const std::string& path : paths) request += " " + path;
            std::size_t nth = 0;
            {
                std::lock_guard guard(mutex_);
                requests_.push_back(request);
                nth = requests_.size();
            }
            // Runs after the mutex is released; the request is already in the list, so a refused
            // one still shows up in requests().
            if (fails && fails(request, nth)) throw std::runtime_error("Kanal geschlossen");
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
    // Ends the lock while the table lives on, so the unlock can be read afterwards as the last
    // entry.
    lock.reset();
    const std::vector<std::string> requests = table.requests();
    EXPECT_EQ(requests.back(), "- /lib/a.stl /lib/b.stl");
    // The bound leaves out the last entry, the unlock: with four requests, 0 to 2 must be locks.
    for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
        EXPECT_EQ(requests[i], "+ /lib/a.stl /lib/b.stl");
    }
}

TEST(WatcherPathLock, AShortMoveLocksOnceAndUnlocks) {
    LockRequests table;
    { WatcherPathLock lock({"/lib/a.stl"}); }
    // Exact equality also rules out a renewal within the empty scope.
    EXPECT_EQ(table.requests(), (std::vector<std::string>{"+ /lib/a.stl", "- /lib/a.stl"}));
}

// A lock request that fails leaves the move without a lock (and without an
// unlock); a failed renewal or unlock is left to lapse at the watcher. None
// of them stops the move.
TEST(WatcherPathLock, AFailedRequestNeverStopsTheMove) {
    const struct {
        const char* name;
        std::function<bool(const std::string& request, std::size_t nth)> fails;
        bool held;
        const char* last;  // the last request sent
    } cases[] = {
        {"the first lock", [](const std::string&, std::size_t nth) { return nth == 1; }, false,
         "+ /lib/a.stl"},
        {"every renewal",
         [](const std::string& r, std::size_t nth) { return nth > 1 && r[0] == '+'; }, true,
         "- /lib/a.stl"},
        {"the unlock", [](const std::string& r, std::size_t) { return r[0] == '-'; }, true,
         "- /lib/a.stl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LockRequests table(c.fails);
        // Capturing starts before the lock is built and ends after it is gone, so messages of the
        // unlock would land in log too.
        testing::internal::CaptureStderr();
        {
            std::optional<WatcherPathLock> lock;
            EXPECT_NO_THROW(lock.emplace(std::vector<std::string>{"/lib/a.stl"},
                                         std::chrono::milliseconds(1), "routes.trash"));
            ASSERT_TRUE(lock.has_value());
            EXPECT_EQ(lock->held(), c.held);
            if (c.held) {
                // Refused renewals count too: when request 2 throws, a third one shows that the
                // lock went on sending.
                EXPECT_TRUE(ipc_test::wait_until([&] { return table.requests().size() >= 3; }))
                    << "the lock was not renewed";
            }
        }
        const std::string log = testing::internal::GetCapturedStderr();
        const std::vector<std::string> requests = table.requests();
        EXPECT_EQ(requests.back(), c.last);
        EXPECT_EQ(std::count(requests.begin(), requests.end(), "- /lib/a.stl"), c.held ? 1 : 0);
        // The message belongs to a failed first lock alone; failed renewals and unlocks must not
        // print it.
        EXPECT_EQ(log.find("[routes.trash] Watcher-Lock nicht verfügbar (Commit 3 noch nicht da): "
                           "Kanal geschlossen") != std::string::npos,
                  !c.held)
            << log;
    }
}

}  // namespace
}  // namespace core::ipc_bridge
