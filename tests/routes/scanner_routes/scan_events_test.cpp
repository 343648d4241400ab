// The scan state as an event stream: the state at the start, each change once,
// each reported end of a run as its own event, and a keep-alive when quiet.
#include "routes/scanner_routes/scan_events.h"

#include <gtest/gtest.h>

#include <string>

#include "core/ipc_bridge/relayed_state.h"
#include "http/test_client.h"
#include "routes/scanner_routes/scanner_routes_fixture.h"
#include "util/json_text.h"

namespace scanner_routes_test {
namespace {

using ScanEvents = ScannerRoutes;

std::string opening() { return ": " + std::string(2048, ' ') + "\n\n"; }

// The block of one event with the relayed state as it stands now.
std::string event_now(const std::string& name) {
    return "event: " + name +
           "\ndata: " + util::json_dumps_utf8(core::ipc_bridge::get_scan_progress()) + "\n\n";
}

void relay(const char* message) { core::ipc_bridge::handle_supervisor_event(Json::parse(message)); }

TEST_F(ScanEvents, StateAtTheStartThenEachChangeOnceAndEachEndAsItsOwnEvent) {
    std::string expected = opening() + event_now("progress");
    const auto request =
        http::TestRequest("GET", "/api/scan/events").stream_waits(6).on_wait([&](int wait) {
            if (wait == 1) {
                relay(R"({"evt":"progress","running":true,"phase":"processing","processed":3})");
                expected += event_now("progress");
            }
            // A run that began and ended between two looks: its last state, then its end.
            if (wait == 3) {
                relay(R"({"evt":"progress","running":false,"phase":"done","processed":8})");
                relay(R"({"evt":"scan_complete"})");
                expected += event_now("progress") + event_now("scan_complete");
            }
            // An end that changes nothing visible is still told.
            if (wait == 5) {
                relay(R"({"evt":"scan_complete"})");
                expected += event_now("scan_complete");
            }
        });
    const auto answer = client().request(request);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type").rfind("text/event-stream", 0), 0u);
    EXPECT_EQ(answer.header("Cache-Control"), "no-cache");
    EXPECT_EQ(answer.header("X-Accel-Buffering"), "no");
    EXPECT_EQ(answer.body, expected);
    EXPECT_NE(answer.body.find(R"("processed": 8)"), std::string::npos) << answer.body;
}

TEST_F(ScanEvents, QuietStreamPingsAfterItsQuietLooks) {
    const std::string start = opening() + event_now("progress");
    const struct {
        int waits;
        std::string body;
    } cases[] = {
        {routes::scanner_routes::kScanEventsPollsPerPing - 1, start},
        {routes::scanner_routes::kScanEventsPollsPerPing, start + ": ping\n\n"},
        {2 * routes::scanner_routes::kScanEventsPollsPerPing, start + ": ping\n\n: ping\n\n"},
    };
    for (const auto& c : cases) {
        const auto request = http::TestRequest("GET", "/api/scan/events").stream_waits(c.waits);
        EXPECT_EQ(client().request(request).body, c.body) << c.waits;
    }
}

TEST_F(ScanEvents, TheEndCountGrowsWithEachReportedEndAndStartsAtZero) {
    EXPECT_EQ(core::ipc_bridge::scan_complete_count(), 0u);
    relay(R"({"evt":"scan_complete"})");
    relay(R"({"evt":"progress","running":true})");
    relay(R"({"evt":"scan_complete"})");
    EXPECT_EQ(core::ipc_bridge::scan_complete_count(), 2u);
    core::ipc_bridge::reset_relayed_state();
    EXPECT_EQ(core::ipc_bridge::scan_complete_count(), 0u);
}

}  // namespace
}  // namespace scanner_routes_test
