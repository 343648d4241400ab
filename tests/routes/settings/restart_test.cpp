/*
 * Runs the restart in a forked child and judges it from the parent by exit code, error output and
 * the lines sent to the supervisor. One test goes through the route, the other calls _do_restart
 * directly.
 */
#include "routes/settings/restart.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/database.h"
#include "http/test_client.h"
#include "routes/settings.h"
#include "support/data_dir.h"
#include "support/recording_channel.h"

namespace {

using namespace std::chrono_literals;

// The restart ends the process: it runs in a child of the test (a death test).
TEST(RestartRoute, AsksTheSupervisorForANewProcessAndExitsWithZero) {
    GTEST_FLAG_SET(death_test_style, "fast");
    test_support::TempDataDir dir;
    core::database::init_db();
    test_support::RecordingChannel channel;
    http::Router router;
    routes::settings::add_routes(router);

    const auto started = std::chrono::steady_clock::now();
    // The exit comes after the reply, so the child sleeps until it is ended. A wrong body gives
    // code 3, and a child that outlives the 30 seconds fails the test too.
    EXPECT_EXIT(
        {
            const http::TestResponse r = http::TestClient(router).post("/api/restart", "");
            if (r.body != R"({"restarting":true})") std::_Exit(3);
            std::this_thread::sleep_for(30s);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(channel.lines(), (std::vector<std::string>{R"({"evt":"config_changed"})",
                                                         R"({"evt":"restart_requested"})"}));
}

TEST(RestartRoute, EndsThroughTheInstalledEndAndStillExitsWithZero) {
    GTEST_FLAG_SET(death_test_style, "fast");
    test_support::TempDataDir dir;
    core::database::init_db();
    // The installed end returns, so code 0 shows that _do_restart still leaves the process
    // afterwards. It is set in the child alone and does not reach other tests.
    EXPECT_EXIT(
        {
            routes::settings::set_restart_exit([] { std::fputs("orderly end\n", stderr); });
            routes::settings::_do_restart();
        },
        testing::ExitedWithCode(0), "orderly end");
}

}  // namespace
