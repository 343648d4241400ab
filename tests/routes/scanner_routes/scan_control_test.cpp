/*
 * Exercises the scan control routes over an in-memory client: reading the progress and asking for
 * a rescan. Progress tests feed supervisor events into the bridge and read the merged state back
 * over HTTP. Rescan tests write a library configuration, post a body and compare the lines that
 * reach a RecordingChannel. That channel stands in for the supervisor while it is in scope, so a
 * test without one sees the scanner as unreachable. The fixture resets the bridge before and after
 * a test, which keeps relayed state from leaking into the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ipc_bridge/relayed_state.h"
#include "http/router.h"
#include "routes/scanner_routes/scanner_routes_fixture.h"
#include "support/recording_channel.h"

namespace scanner_routes_test {
namespace {

using ScanControl = ScannerRoutes;

// The page follows a scan by asking for the progress; the group streams nothing.
TEST_F(ScanControl, TheGroupRegistersItsSevenRoutesInOrder) {
    http::Router router;
    routes::scanner_routes::add_routes(router);
    std::vector<std::string> registered;
    for (const http::Route& route : router.routes()) {
        std::string methods;
        for (const std::string& method : route.methods()) methods += method + " ";
        registered.push_back(methods + route.path_template());
    }
    // The order counts as well as the set: the fixed path /api/thumbnails/pics stands ahead of
    // /api/thumbnails/{filename}, whose pattern would fit it too.
    EXPECT_EQ(registered, (std::vector<std::string>{
                              "GET /api/scan/progress",
                              "GET /api/scan/updates",
                              "POST /api/library/rescan",
                              "POST /api/library/regenerate-thumbs",
                              "GET /api/thumbnails/pics",
                              "GET /api/thumbnails/{filename}",
                              "GET /api/files/3mf-thumbs",
                          }));
}

// Compares the raw body, so member order and the null for perf_summary are pinned along with the
// values.
TEST_F(ScanControl, ProgressBeforeAnyScanIsTheThirteenStartingMembers) {
    EXPECT_EQ(client().get("/api/scan/progress").body,
              R"({"running":false,"phase":"idle","folder":"","total_files":0,"processed":0,)"
              R"("current_file":"","errors":0,"discovery_duration":0,"processing_duration":0,)"
              R"("queue":[],"queue_total":0,"queue_done":0,"perf_summary":null})");
}

TEST_F(ScanControl, ProgressPassesTheRelayedStateOnAndEndsAsDone) {
    core::ipc_bridge::handle_supervisor_event(
        Json::parse(R"({"evt":"progress","running":true,"phase":"processing","processed":3,)"
                    R"("started_at":"2026-12-17T10:00:00","global_done":1})"));
    Json progress = client().get("/api/scan/progress").json();
    // The 13 starting members plus started_at and global_done make 15. The other state members of
    // the event overwrite existing ones, and evt itself is not passed on, or there would be 16.
    EXPECT_EQ(progress.size(), 15u);
    EXPECT_EQ(progress["running"], true);
    EXPECT_EQ(progress["processed"], 3);
    EXPECT_EQ(progress["started_at"], "2026-12-17T10:00:00");

    // This event carries no state of its own, yet it must end the run: running and phase change,
    // while the counters last relayed stay readable.
    core::ipc_bridge::handle_supervisor_event(Json::parse(R"({"evt":"scan_complete"})"));
    progress = client().get("/api/scan/progress").json();
    EXPECT_EQ(progress["running"], false);
    EXPECT_EQ(progress["phase"], "done");
    EXPECT_EQ(progress["processed"], 3);
    EXPECT_EQ(progress["global_done"], 1);
}

TEST_F(ScanControl, RescanOfAllFoldersSendsOneRequestWithEveryFolder) {
    // The names are out of alphabetical order on purpose of the check: the request must list the
    // folders as configured, not sorted.
    const auto paths = configure_library({"b-models", "a-models"});
    Json cfg = core::config::load_config();
    cfg["library_folders"][1]["enabled"] = false;           // still scanned
    cfg["library_folders"].push_back(paths[0] + "/plain");  // a plain path text
    write_config(cfg);
    // A missing path and an empty one both mean the whole library.
    for (const char* body : {"{}", R"({"path": ""})"}) {
        test_support::RecordingChannel channel;
        const auto answer = post_quietly("/api/library/rescan", body);
        EXPECT_EQ(answer.status, 200) << body;
        EXPECT_EQ(answer.body, R"({"status":"scanning"})");
        // Json keeps insertion order, so comparing the dumped text also pins evt as the first
        // member.
        const Json expected{{"evt", "scan_request"},
                            {"folders", {paths[0], paths[1], paths[0] + "/plain"}}};
        EXPECT_EQ(channel.lines(), std::vector<std::string>{expected.dump()});
        EXPECT_EQ(_stderr, "") << body;
    }
}

TEST_F(ScanControl, RescanOfOneFolderInsideTheLibrary) {
    const auto paths = configure_library({"models"});
    test_support::RecordingChannel channel;
    // The subfolder is never created on disk; lying under a configured folder is enough. A single
    // folder travels as "folder", not as a "folders" list.
    const std::string sub = paths[0] + "/sub";
    const auto answer = post_quietly("/api/library/rescan", Json{{"path", sub}}.dump());
    EXPECT_EQ(answer.status, 200);
    const Json expected{{"evt", "scan_request"}, {"folder", sub}};
    EXPECT_EQ(channel.lines(), std::vector<std::string>{expected.dump()});
    EXPECT_NE(_stderr.find("  \u25B6 Rescan requested: " + sub), std::string::npos);
}

TEST_F(ScanControl, RefusedRescansSendNothing) {
    struct Case {
        const char* name;
        Json config;
        std::string body;
        int status;
        std::string detail;
    };
    const auto paths = configure_library({"models"});
    const Json library = core::config::load_config();
    // An empty detail means that only the status is checked. The NUL text needs its explicit
    // length of 7, since a plain literal would end at its first byte. The "-alt" case shares all
    // the characters of the library path but is a sibling, so a bare prefix comparison would
    // wrongly accept it.
    const std::vector<Case> cases = {
        {"no folders key", Json::object(), "{}", 400, "Keine Ordner in der Bibliothek"},
        {"folders null", Json{{"library_folders", nullptr}}, "{}", 400,
         "Keine Ordner in der Bibliothek"},
        {"folders empty", Json{{"library_folders", Json::array()}}, "{}", 400,
         "Keine Ordner in der Bibliothek"},
        {"outside the library", library, R"({"path": "/etc"})", 400,
         "Pfad liegt in keinem Bibliotheksordner"},
        {"climbs out", library, Json{{"path", paths[0] + "/../.."}}.dump(), 400,
         "Pfad liegt in keinem Bibliotheksordner"},
        {"a blank", library, R"({"path": " "})", 400, "Pfad liegt in keinem Bibliotheksordner"},
        {"holding a NUL byte", library,
         Json{{"path", paths[0] + std::string("\0/../..", 7)}}.dump(), 400,
         "Ungültiger Wert für path: enthält ein Nullzeichen"},
        {"neighbour with the same start", library, Json{{"path", paths[0] + "-alt"}}.dump(), 400,
         "Pfad liegt in keinem Bibliotheksordner"},
        {"path not a text", library, R"({"path": 3})", 422, ""},
    };
    for (const Case& c : cases) {
        // Written anew for each case, because the first three replace the library with a
        // configuration that has no folders.
        write_config(c.config);
        // A listening channel makes the silence meaningful: the request was refused, not merely
        // undeliverable.
        test_support::RecordingChannel channel;
        const auto answer = post_quietly("/api/library/rescan", c.body);
        EXPECT_EQ(answer.status, c.status) << c.name;
        if (!c.detail.empty()) {
            EXPECT_EQ(answer.json()["detail"], c.detail) << c.name;
        }
        EXPECT_TRUE(channel.lines().empty()) << c.name;
    }
}

// No RecordingChannel exists here, so valid requests fail at delivery. The second body names the
// library folder itself, which counts as inside the library.
TEST_F(ScanControl, RescanWithoutTheSupervisorIsUnreachableNotRunning) {
    const auto paths = configure_library({"models"});
    for (const std::string& body : {std::string("{}"), Json{{"path", paths[0]}}.dump()}) {
        const auto answer = post_quietly("/api/library/rescan", body);
        EXPECT_EQ(answer.status, 503) << body;
        EXPECT_EQ(answer.json()["detail"], "Scanner nicht erreichbar");
    }
}

}  // namespace
}  // namespace scanner_routes_test
