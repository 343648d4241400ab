// The debug monitor's routes: the metrics panel with the collector's sample,
// and the log channels as a snapshot and as a live event stream.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/ipc_bridge/log_channels.h"
#include "core/ipc_bridge/relayed_state.h"
#include "http/test_client.h"
#include "routes/health/debug_log.h"
#include "routes/health/debug_metrics.h"
#include "routes/health/health_fixture.h"
#include "routes/health/metrics_collector.h"
#include "util/json_text.h"

namespace health_test {
namespace {

using Json = nlohmann::ordered_json;

// The metrics cache, the log channels and the relayed scan state belong to the process and not to
// a test, so they are reset before each test. Otherwise entry ids, the idle scanner values and the
// empty cache expected below would depend on which tests ran earlier.
class DebugRoutes : public HealthRoutes {
  protected:
    DebugRoutes() {
        routes::health::_reset_metrics_cache();
        core::ipc_bridge::clear_log_channels();
        core::ipc_bridge::reset_relayed_state();
    }
    ~DebugRoutes() override {
        routes::health::_reset_metrics_cache();
        core::ipc_bridge::clear_log_channels();
    }
};

TEST_F(DebugRoutes, MetricsNeedDebugModeAndAnswerNineteenMembers) {
    const auto refused = client().get("/api/debug/metrics");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"detail":"Debug-Modus nicht aktiviert"})");
    // Debug mode is still off here, so the wrong method is answered before the setting is looked
    // at.
    EXPECT_EQ(client().post("/api/debug/metrics", "{}").status, 405);

    set_config(R"({"debug_enabled": true, "scan_workers": 8})");
    const Json body = client().get("/api/debug/metrics").json();
    std::vector<std::string> keys;
    // An ordered_json object iterates in insertion order, so the comparison pins the order of the
    // members as well as their names.
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "cpu_percent", "rss_mb", "runtime_version", "platform", "pid",
                        "thread_count", "scanner_running", "scanner_folder", "scanner_progress",
                        "scanner_errors", "scan_phase", "discovery_duration", "processing_duration",
                        "perf_summary", "watcher_active", "uptime_seconds", "scan_workers",
                        "process_metrics", "supervisor_status"}));
    EXPECT_EQ(body["platform"], "linux");
    EXPECT_EQ(body["pid"], ::getpid());
    EXPECT_GE(body["thread_count"].get<int>(), 1);
    EXPECT_NE(body["runtime_version"].get<std::string>().find("C++ 2020"), std::string::npos);
    EXPECT_EQ(body["scanner_running"], false);
    EXPECT_EQ(body["scanner_folder"], "");
    EXPECT_EQ(body["scanner_progress"], "0/0");
    EXPECT_EQ(body["scanner_errors"], 0);
    EXPECT_EQ(body["scan_phase"], "idle");
    EXPECT_EQ(body["perf_summary"], nullptr);
    EXPECT_EQ(body["watcher_active"], false);
    EXPECT_EQ(body["scan_workers"], 8);
    EXPECT_EQ(body["process_metrics"], Json::object());
    EXPECT_EQ(body["supervisor_status"], Json::object());

    // The progress text is put together from processed and total_files, giving 12/340 in place of
    // the idle 0/0.
    core::ipc_bridge::update_scan_state(
        {{"running", true}, {"processed", 12}, {"total_files", 340}});
    // This replaces the whole configuration, so scan_workers falls from the configured 8 back to
    // the default of 4.
    enable_debug();
    const Json scanning = client().get("/api/debug/metrics").json();
    EXPECT_EQ(scanning["scanner_progress"], "12/340");
    EXPECT_EQ(scanning["scanner_running"], true);
    EXPECT_EQ(scanning["scan_workers"], 4);
}

TEST_F(DebugRoutes, CollectorFillsTheCacheAfterPriming) {
    enable_debug();
    const auto before = client().get("/api/debug/metrics");
    // Until a sample is collected, the CPU share is null and the memory figure is the integer 0.
    EXPECT_NE(before.body.find(R"("cpu_percent":null,"rss_mb":0,)"), std::string::npos)
        << before.body;

    // A CPU share needs two readings of the counters, so priming has to come before the collection
    // that measures against it.
    routes::health::_prime_metrics();
    routes::health::_collect_metrics();
    const Json after = client().get("/api/debug/metrics").json();
    // Stops the test here if the cache is still unfilled, because reading a null as a double would
    // throw.
    ASSERT_TRUE(after["cpu_percent"].is_number_float()) << after.dump();
    EXPECT_GE(after["cpu_percent"].get<double>(), 0.0);
    EXPECT_LE(after["cpu_percent"].get<double>(), 100.0);
    ASSERT_TRUE(after["rss_mb"].is_number_float()) << after.dump();
    EXPECT_GT(after["rss_mb"].get<double>(), 0.0);
}

// _cpu_share remembers the previous counters, so the steps depend on their order. The result is 1
// minus the idle growth over the total growth, as a percentage with one decimal.
TEST(MetricsCollector, CpuShareFollowsTheDeltaRule) {
    routes::health::_reset_metrics_cache();
    const struct {
        std::uint64_t idle, total;
        // After the total falls to 1700, the next step measures from 725 and 1700: 251 idle of 400
        // gives 37.3. Measured from the older total of 1800 it would be 251 of 300, or 16.3. That
        // 37.25 rounds up because the double lies just above the tie.
        double share;
    } steps[] = {
        {100, 1000, 0.0},    // the first counters are only stored
        {725, 1800, 21.9},   // 1 - 625/800 = 21.875
        {725, 1800, 0.0},    // no time passed
        {725, 1700, 0.0},    // the total went back: the new pair is stored
        {976, 2100, 37.3},   // 1 - 251/400 = 37.25000000000001
        {3491, 6100, 37.1},  // 1 - 2515/4000 = 37.125
        {3528, 6200, 63.0},  // 1 - 37/100
    };
    for (const auto& step : steps) {
        EXPECT_DOUBLE_EQ(routes::health::_cpu_share(step.idle, step.total), step.share)
            << step.idle << " " << step.total;
    }
    // This test has no fixture to clean up after it, so it drops the stored counters itself.
    routes::health::_reset_metrics_cache();
}

TEST(MetricsCollector, ParsesTheFirstLineOfProcStat) {
    using Pair = std::pair<std::uint64_t, std::uint64_t>;
    // The pair is idle and total. Idle is the fourth number alone, 400, and the total is the sum
    // of all: 10 + 20 + 30 + 400 + 5 + 0 + 1 = 466.
    EXPECT_EQ(routes::health::_parse_cpu_line("cpu  10 20 30 400 5 0 1 0 0 0"), Pair(400, 466));
    EXPECT_EQ(routes::health::_parse_cpu_line("cpu 1 2 3 4"), Pair(4, 10));
    // At least four numbers are required. The label must be exactly cpu, so the line of a single
    // core is rejected, as is a field that is no number.
    EXPECT_EQ(routes::health::_parse_cpu_line("cpu 1 2 3"), std::nullopt);
    EXPECT_EQ(routes::health::_parse_cpu_line("cpu0 1 2 3 4"), std::nullopt);
    EXPECT_EQ(routes::health::_parse_cpu_line("cpu 1 2 x 4"), std::nullopt);
    EXPECT_EQ(routes::health::_parse_cpu_line(""), std::nullopt);
    EXPECT_GT(routes::health::_read_rss(), 0);
}

// Debug mode is off throughout, so a 400 shows that the channel name was checked first. Names are
// case-sensitive: Scanner is unknown while scanner gets as far as the 403.
TEST_F(DebugRoutes, ChannelIsCheckedBeforeDebugMode) {
    const struct {
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"/api/debug/logs/Scanner/snapshot", 400, R"({"detail":"Unknown channel: Scanner"})"},
        {"/api/debug/logs/Scanner", 400, R"({"detail":"Unknown channel: Scanner"})"},
        {"/api/debug/logs/other/snapshot", 400, R"({"detail":"Unknown channel: other"})"},
        {"/api/debug/logs/scanner/snapshot", 403, R"({"detail":"Debug-Modus nicht aktiviert"})"},
        {"/api/debug/logs/watcher", 403, R"({"detail":"Debug-Modus nicht aktiviert"})"},
    };
    for (const auto& c : cases) {
        const auto answer = client().get(c.target);
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(answer.body, c.body) << c.target;
    }
}

TEST_F(DebugRoutes, SnapshotAnswersTheWholeChannel) {
    enable_debug();
    EXPECT_EQ(client().get("/api/debug/logs/api/snapshot").body, "[]");
    core::ipc_bridge::push_log("api", "erste Zeile", "info");
    core::ipc_bridge::push_log("api", "zweite", "error");
    // Goes to another channel and must not appear in the snapshot of api.
    core::ipc_bridge::push_log("server", "elsewhere", "info");
    const Json entries = client().get("/api/debug/logs/api/snapshot").json();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["id"], 1);
    EXPECT_EQ(entries[0]["msg"], "erste Zeile");
    EXPECT_EQ(entries[1]["level"], "error");
}

// A line starting with a colon is a comment in an event stream, which clients skip. Its size is 2
// + 2048 + 2 = 2052 bytes.
std::string opening() { return ": " + std::string(2048, ' ') + "\n\n"; }

// Builds the expected events from the channel as it stands at the time of the call, so it must run
// after the stream has ended to include entries pushed meanwhile. JSON escapes line breaks in a
// message, which keeps each entry on one data line, and the blank line ends the event.
std::string data_lines(const std::string& channel) {
    std::string text;
    for (const auto& entry : core::ipc_bridge::get_log_entries(channel, 0)) {
        text += "data: " + util::json_dumps_utf8(core::ipc_bridge::to_json(entry)) + "\n\n";
    }
    return text;
}

TEST_F(DebugRoutes, StreamSendsTheBufferThenEachNewEntryOnce) {
    enable_debug();
    core::ipc_bridge::push_log("scanner", "vorher", "info");
    // The stream gets four waits. The callback adds entries during the second and third, which
    // leaves the producer a further poll to pick up the last one.
    const auto request =
        http::TestRequest("GET", "/api/debug/logs/scanner").stream_waits(4).on_wait([](int wait) {
            if (wait == 2) {
                core::ipc_bridge::push_log("scanner", "Zeile 1\nÄrger", "warning");
            }
            if (wait == 3) core::ipc_bridge::push_log("scanner", "3", "info");
        });
    const auto answer = client().request(request);
    EXPECT_EQ(answer.status, 200);
    // A match at position 0 means the header starts with this type, whatever parameters follow.
    EXPECT_EQ(answer.header("Content-Type").rfind("text/event-stream", 0), 0u);
    EXPECT_EQ(answer.header("Cache-Control"), "no-cache");
    EXPECT_EQ(answer.header("X-Accel-Buffering"), "no");
    EXPECT_EQ(opening().size(), 2052u);
    // Equality with the full channel shows that the buffered entry and both later ones were sent
    // once, in order.
    EXPECT_EQ(answer.body, opening() + data_lines("scanner"));
    // In the raw string the backslash and n are two characters, as JSON writes them, while the
    // umlaut is sent unescaped.
    EXPECT_NE(answer.body.find(R"("msg": "Zeile 1\nÄrger")"), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find("ping"), std::string::npos);
}

TEST_F(DebugRoutes, QuietStreamPingsEveryFiftyPolls) {
    enable_debug();
    const struct {
        int waits;
        std::string body;
    } cases[] = {
        {49, opening()},
        {50, opening() + ": ping\n\n"},
        {120, opening() + ": ping\n\n" + ": ping\n\n"},
    };
    for (const auto& c : cases) {
        const auto request =
            http::TestRequest("GET", "/api/debug/logs/watcher").stream_waits(c.waits);
        EXPECT_EQ(client().request(request).body, c.body) << c.waits;
    }
}

// A client that has gone: every write after the first few fails, while the
// waits go on, as on a connection whose peer closed without a reset.
class GoneClient : public http::StreamWriter {
  public:
    explicit GoneClient(int good_writes) : good_writes_(good_writes) {}
    // The count is compared before it goes up, so good_writes_ is exactly the number of writes
    // that succeed.
    bool write(std::string_view) override { return writes_++ < good_writes_; }
    // The cap ends a producer that ignores failed writes, so the test fails on its wait count
    // instead of hanging.
    bool wait(std::chrono::milliseconds) override { return ++waits_ < kMaxWaits; }
    // Reports the connection as open, which leaves the failed write as the only sign that the
    // client has gone.
    bool open() override { return true; }
    int waits() const { return waits_; }
    static constexpr int kMaxWaits = 100000;

  private:
    int good_writes_;
    int writes_ = 0;
    int waits_ = 0;
};

// Calls the handler directly, with the channel filled in as a path value, so that a test can run
// the returned producer on a writer of its own. Debug mode must be on.
http::Response stream_of(const std::string& channel) {
    httplib::Request raw;
    http::RequestValues values;
    values.path = std::make_unique<Json>(Json{{"channel", channel}});
    http::Request req(raw, std::move(values));
    return routes::health::api_debug_log_stream(req);
}

TEST_F(DebugRoutes, StreamEndsAtTheFirstFailedWrite) {
    enable_debug();
    GoneClient quiet(1);  // the opening goes out, the first ping fails
    stream_of("api").producer()(quiet);
    // The channel is empty, so the first write after the opening is the ping following the 50th
    // wait.
    EXPECT_EQ(quiet.waits(), 50);

    core::ipc_bridge::push_log("api", "a", "info");
    core::ipc_bridge::push_log("api", "b", "info");
    GoneClient busy(2);  // the opening and the first entry go out
    stream_of("api").producer()(busy);
    // The write of the second entry fails while the buffer is being sent, so the stream ends
    // before its first wait.
    EXPECT_EQ(busy.waits(), 0);
}

}  // namespace
}  // namespace health_test
