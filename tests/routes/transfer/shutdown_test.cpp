/*
 * Drives the shutdown route and its sequence with the waits and the process exit replaced by
 * recording hooks, so that order, durations and status can be compared as data. The hooks may be
 * called from another thread than the test's, so a test first blocks until the expected number of
 * exits has been recorded and only then reads the waits and the lines of the channel. The last
 * test installs no hooks and lets a child process really end.
 */
#include "routes/transfer/shutdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "http/router.h"
#include "http/test_client.h"
#include "routes/transfer.h"
#include "support/recording_channel.h"

namespace {

using namespace std::chrono_literals;

// Records the waits and the exit instead of ending the test process.
class RecordedShutdown {
  public:
    RecordedShutdown() {
        // Both hooks capture this, so the recorder must outlive every sequence that was started.
        // The tests ensure it by waiting for the expected exits before the recorder leaves its
        // scope.
        routes::transfer::set_shutdown_hooks({[this](std::chrono::milliseconds wait) {
                                                  std::lock_guard lock(mutex_);
                                                  waits_.push_back(wait);
                                              },
                                              [this](int status) {
                                                  std::lock_guard lock(mutex_);
                                                  statuses_.push_back(status);
                                                  // Notified while the mutex is held: the waiting test
                                                  // cannot go on and destroy the condition variable
                                                  // before this call has returned.
                                                  ended_.notify_all();
                                              }});
    }
    ~RecordedShutdown() { routes::transfer::reset_shutdown_hooks(); }

    std::vector<int> statuses_after(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so an exit recorded before this call is not
        // missed and the function returns at once.
        ended_.wait(lock, [&] { return statuses_.size() >= count; });
        return statuses_;
    }
    std::vector<std::chrono::milliseconds> waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<std::chrono::milliseconds> waits_;
    std::vector<int> statuses_;
};

http::Router shutdown_router() {
    http::Router router;
    routes::transfer::add_api_shutdown_route(router);
    return router;
}

TEST(Shutdown, AnswersThenSendsTheEventBetweenItsWaitsAndExitsWithZero) {
    RecordedShutdown recorded;
    test_support::RecordingChannel channel;
    const http::Router router = shutdown_router();
    const auto answer = http::TestClient(router).post("/api/shutdown", "");

    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"shutting_down":true})");
    EXPECT_EQ(recorded.statuses_after(1), std::vector<int>{0});
    EXPECT_EQ(recorded.waits(), (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));
    EXPECT_EQ(channel.lines(), std::vector<std::string>{R"({"evt":"shutdown_requested"})"});
}

TEST(Shutdown, TwoRequestsStartTwoSequences) {
    RecordedShutdown recorded;
    test_support::RecordingChannel channel;
    const http::Router router = shutdown_router();
    const http::TestClient client(router);
    EXPECT_EQ(client.post("/api/shutdown", "").status, 200);
    EXPECT_EQ(client.post("/api/shutdown", "").status, 200);

    EXPECT_EQ(recorded.statuses_after(2), (std::vector<int>{0, 0}));
    EXPECT_EQ(channel.lines().size(), 2u);
}

TEST(Shutdown, WithoutSupervisorConnectionStillExits) {
    RecordedShutdown recorded;
    // The argument is the first wait and the second stays at 1000 ms: the route gives 500 and
    // 1000, this direct call 1000 and 1000.
    routes::transfer::shutdown_sequence(1000ms);
    EXPECT_EQ(recorded.statuses_after(1), std::vector<int>{0});
    EXPECT_EQ(recorded.waits(), (std::vector<std::chrono::milliseconds>{1000ms, 1000ms}));
}

TEST(Shutdown, GetIsNotAllowed) {
    const http::Router router = shutdown_router();
    EXPECT_EQ(http::TestClient(router).get("/api/shutdown").status, 405);
}

TEST(ShutdownDeathTest, TheRealSequenceEndsTheProcessWithStatusZero) {
    // The threadsafe style starts the test binary again for the child instead of going on in a
    // bare fork, which matters once other tests have created threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(routes::transfer::shutdown_sequence(10ms), testing::ExitedWithCode(0), "");
}

}  // namespace
