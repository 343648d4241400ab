/*
 * Feeds supervisor messages to handle_supervisor_event and checks what the getters return
 * afterwards. A message is routed by its name and updates one piece of shared state: scan
 * progress, the watcher flag, per-process figures, supervisor statuses or a log channel. Since
 * later messages build on what earlier ones left behind, the order of calls inside a test matters.
 * Unknown or incomplete messages mostly leave the state as it was.
 */
#include "core/ipc_bridge/relayed_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/ipc_bridge/bridge_fixture.h"

namespace core::ipc_bridge {
namespace {

using namespace bridge_test;

TEST_F(BridgeTest, ScanStateStartsWithThirteenMembersAndMergesProgress) {
    Json initial = get_scan_progress();
    // Comparing the dumped text also fixes the member order, which a comparison by key would not
    // show.
    EXPECT_EQ(initial.dump(),
              "{\"running\":false,\"phase\":\"idle\",\"folder\":\"\",\"total_files\":0,"
              "\"processed\":0,\"current_file\":\"\",\"errors\":0,\"discovery_duration\":0,"
              "\"processing_duration\":0,\"queue\":[],\"queue_total\":0,\"queue_done\":0,"
              "\"perf_summary\":null}");
    // Progress is merged member by member: running, phase and processed replace existing values,
    // global_total_files is added, and evt is left out. That makes 13 + 1 = 14 members, while
    // folder keeps its initial value.
    handle_supervisor_event(Json{{"evt", "progress"},
                                 {"running", true},
                                 {"phase", "processing"},
                                 {"processed", 5},
                                 {"global_total_files", 40}});
    Json state = get_scan_progress();
    EXPECT_EQ(state.size(), 14u);
    EXPECT_EQ(state["processed"], 5);
    EXPECT_EQ(state["global_total_files"], 40);
    EXPECT_EQ(state["folder"], "");
    EXPECT_FALSE(state.contains("evt"));
    state["processed"] = 99;  // a copy
    EXPECT_EQ(get_scan_progress()["processed"], 5);

    // The message name can also come under cmd. Completion changes running and phase but leaves
    // the counters, so processed is still 5.
    handle_supervisor_event(Json{{"evt", ""}, {"cmd", "scan_complete"}});
    state = get_scan_progress();
    EXPECT_EQ(state["running"], false);
    EXPECT_EQ(state["phase"], "done");
    EXPECT_EQ(state["processed"], 5);

    // Only evt is stripped before the merge, so a message named through cmd leaves that member in
    // the state.
    handle_supervisor_event(Json{{"cmd", "scan_progress"}, {"errors", 2}});
    EXPECT_EQ(get_scan_progress()["cmd"], "scan_progress");

    // A scanner reported as running leaves the phase alone. A crashed one puts it back to idle,
    // yet the error count from the earlier message survives.
    handle_supervisor_event(
        Json{{"evt", "service_status"}, {"service", "scanner"}, {"status", "running"}});
    EXPECT_EQ(get_scan_progress()["phase"], "done");
    handle_supervisor_event(
        Json{{"evt", "service_status"}, {"service", "scanner"}, {"status", "crashed"}});
    EXPECT_EQ(get_scan_progress()["phase"], "idle");
    EXPECT_EQ(get_scan_progress()["errors"], 2);
}

TEST_F(BridgeTest, WatcherFlagFollowsStatusAndServiceStatus) {
    struct Step {
        Json message;
        bool running;
    };
    // The steps share one flag, so each expectation depends on the steps before it. The scanner's
    // "stopped" must leave the flag true, which shows that a status counts only when its source is
    // the watcher.
    const Step steps[] = {
        {Json{{"evt", "status"}, {"state", "watching"}}, false},  // no source
        {Json{{"evt", "status"}, {"state", "watching"}, {"source", "watcher"}}, true},
        {Json{{"evt", "status"}, {"state", "stopped"}, {"source", "scanner"}}, true},
        {Json{{"evt", "status"}, {"state", "stopped"}, {"source", "watcher"}}, false},
        {Json{{"evt", "service_status"}, {"service", "watcher"}}, true},  // empty status
        {Json{{"evt", "service_status"}, {"service", "watcher"}, {"status", "crashed"}}, false},
        {Json{{"evt", "service_status"}, {"service", "watcher"}, {"status", "running"}}, true},
    };
    EXPECT_FALSE(is_watcher_running());
    for (const Step& step : steps) {
        handle_supervisor_event(step.message);
        EXPECT_EQ(is_watcher_running(), step.running) << step.message.dump();
    }
}

TEST_F(BridgeTest, FiguresAndStatusesAreKeptPerProcess) {
    handle_supervisor_event(Json{{"evt", "process_metrics"},
                                 {"api", {{"ram_mb", 1.0}}},
                                 {"scanner", {{"ram_mb", 2.0}}},
                                 {"other", {{"ram_mb", 9.0}}}});
    // A figure that is no object is skipped, so scanner keeps 2.0 from the first message. api is
    // absent here and keeps its value too, and the unknown name "other" was never stored.
    handle_supervisor_event(
        Json{{"evt", "process_metrics"}, {"scanner", 5}, {"watcher", {{"ram_mb", 80.5}}}});
    EXPECT_EQ(get_process_metrics(), (Json{{"api", {{"ram_mb", 1.0}}},
                                           {"scanner", {{"ram_mb", 2.0}}},
                                           {"watcher", {{"ram_mb", 80.5}}}}));

    handle_supervisor_event(Json{
        {"evt", "supervisor_status"},
        {"processes", {{"api", {{"status", "running"}}}, {"scanner", {{"status", "starting"}}}}}});
    // Statuses merge per process: scanner moves from starting to running while api, not named
    // here, stays. The next message has no processes at all and changes nothing.
    handle_supervisor_event(
        Json{{"evt", "supervisor_status"}, {"processes", {{"scanner", {{"status", "running"}}}}}});
    handle_supervisor_event(Json{{"evt", "supervisor_status"}});
    EXPECT_EQ(get_supervisor_status(),
              (Json{{"api", {{"status", "running"}}}, {"scanner", {{"status", "running"}}}}));
    // A "processes" that is no object fails the message; the endpoint logs it.
    EXPECT_THROW(
        handle_supervisor_event(Json{{"evt", "supervisor_status"}, {"processes", nullptr}}),
        std::exception);
    // The failed message must not have cleared what was stored before it.
    EXPECT_EQ(get_supervisor_status().size(), 2u);
}

TEST_F(BridgeTest, MessagesWithoutEffectChangeNothing) {
    // The last message has a number as its name; it has to be ignored without throwing.
    for (const Json& message : {Json{{"cmd", "shutdown"}}, Json{{"evt", "config_changed"}},
                                Json{{"evt", "heartbeat"}}, Json{{"x", 1}}, Json{{"evt", 5}}}) {
        handle_supervisor_event(message);
    }
    EXPECT_EQ(get_scan_progress().size(), 13u);
    EXPECT_TRUE(get_process_metrics().empty());
    EXPECT_TRUE(get_log_entries("scanner").empty());
}

TEST_F(BridgeTest, RelayedLogLinesLandInTheirChannel) {
    // Without members the line falls back to the scanner channel, level info and an empty text.
    handle_supervisor_event(Json{{"evt", "log"}});
    handle_supervisor_event(
        Json{{"evt", "log"}, {"channel", "watcher"}, {"level", "warn"}, {"msg", "  👁 w\n"}});
    // Channel names are case-sensitive, so this line creates no channel and reaches none.
    handle_supervisor_event(Json{{"evt", "log"}, {"channel", "Watcher"}, {"msg", "dropped"}});
    std::vector<LogEntry> scanner = get_log_entries("scanner");
    ASSERT_EQ(scanner.size(), 1u);
    EXPECT_EQ(scanner[0].msg, "");
    EXPECT_EQ(scanner[0].level, "info");
    std::vector<LogEntry> watcher = get_log_entries("watcher");
    ASSERT_EQ(watcher.size(), 1u);
    EXPECT_EQ(watcher[0].msg, "  👁 w\n");
    EXPECT_EQ(watcher[0].level, "warn");
    // Readers of the dumped entry see id first, so the JSON type has to keep insertion order.
    EXPECT_EQ(to_json(watcher[0]).begin().key(), "id");
    EXPECT_TRUE(get_log_entries("Watcher").empty());
}

}  // namespace
}  // namespace core::ipc_bridge
