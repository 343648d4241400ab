// The start-up status, the heartbeat relayed to the supervisor and the
// antivirus hint's answer.
#include "routes/health/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "http/access.h"
#include "http/application.h"
#include "routes/health/health_fixture.h"
#include "routes/net/peer_proof.h"
#include "support/recording_channel.h"
#include "support/temp_folder.h"

namespace health_test {
namespace {

using Json = nlohmann::ordered_json;
using test_support::FileRow;

TEST_F(HealthRoutes, HealthAnswersFifteenMembersInOrder) {
    // Three rows, one of them hidden, make files_indexed 3. Of their thumbnails a.png alone is
    // counted: an empty name does not count.
    FileRow("/lib").thumbnail("a.png").insert();
    FileRow("/lib").hidden().insert();
    FileRow("/lib").type("gcode").thumbnail("").insert();
    add_library_folder("/lib");
    core::config::set_external_access_ip("192.168.1.20");

    const Json body = client().get("/api/health").json();
    std::vector<std::string> keys;
    // The ordered JSON type keeps the members as they were received, so the keys can be compared
    // in sequence.
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "status", "version", "database", "files_indexed", "library_folders", "renderer",
                  "slicers_detected", "thumbnail_count", "first_start", "is_packaged_build",
                  "external_access_ip", "app_dir", "lan_ip", "hostname", "database_rebuilt"}));
    EXPECT_EQ(body["status"], "ok");
    EXPECT_EQ(body["version"], "3.10.2");
    EXPECT_EQ(body["database"], core::config::DB_PATH().string());
    EXPECT_EQ(body["files_indexed"], 3);
    EXPECT_EQ(body["library_folders"], 1);
    EXPECT_EQ(body["renderer"], "native");
    // Which slicers are found depends on the machine, so the expected value comes from the same
    // function over the same catalogue; its rules are tested below with files made for the
    // purpose.
    EXPECT_EQ(body["slicers_detected"],
              routes::health::_installed_slicers(routes::slicers::KNOWN_SLICERS()));
    EXPECT_EQ(body["thumbnail_count"], 1);
    EXPECT_EQ(body["first_start"], true);
    EXPECT_EQ(body["is_packaged_build"], core::config::_is_packaged_build());
    EXPECT_EQ(body["external_access_ip"], "192.168.1.20");
    EXPECT_EQ(body["app_dir"], core::config::APP_DIR().string());
    // Address and host name differ between machines, so the test claims no more than that they are
    // filled in.
    EXPECT_FALSE(body["lan_ip"].get<std::string>().empty());
    EXPECT_FALSE(body["hostname"].get<std::string>().empty());
    EXPECT_TRUE(body["database_rebuilt"].is_null());  // the database was sound
}

// Another installation asks, without any credential, for the proof that this
// one holds its token: it gets the proof for the address it contacted and
// nothing else, counts as no client, and every other request still needs the
// token.
TEST_F(HealthRoutes, AChallengeFromAnotherMachineGetsTheProofAlone) {
    const std::string token = http::ensure_access_token();
    http::Application app("test", "0");
    app.set_access_policy(http::AccessPolicy(http::configured_access_token));
    std::vector<std::string> clients;
    app.set_client_recorder([&](const std::string& address) { clients.push_back(address); });
    app.include(_router);
    const http::TestClient lan(app);
    const std::string challenge(40, 'c');
    const std::string proof = routes::net::installation_proof(token, challenge, "127.0.0.1:8776");
    // A well-formed challenge stands in for a missing token on /api/health, not on the other route
    // tried. A wrong token is refused even with it, and a malformed challenge gets 400. An empty
    // body in this table means that the body is not compared.
    const struct {
        const char* name;
        std::string target;
        std::string token_header;
        int status;
        std::string body;
    } cases[] = {
        {"health without a challenge", "/api/health", "", 403, ""},
        {"challenge", "/api/health?challenge=" + challenge, "", 200,
         R"({"proof":")" + proof + R"("})"},
        {"challenge with a wrong token", "/api/health?challenge=" + challenge, "wrong", 403, ""},
        {"no challenge", "/api/health?challenge=xyz", "", 400,
         R"({"detail":"Ungültige Challenge"})"},
        {"challenge elsewhere", "/api/defender-status?challenge=" + challenge, "", 403, ""},
    };
    for (const auto& c : cases) {
        http::TestRequest request("GET", c.target);
        request.from("192.168.1.20").header("Host", "192.168.1.5:8776");
        // The header is left out for an empty entry, so these requests carry no token at all
        // rather than an empty one.
        if (!c.token_header.empty()) request.header("X-Brimlow-Token", c.token_header);
        const auto answer = lan.request(request);
        EXPECT_EQ(answer.status, c.status) << c.name;
        if (!c.body.empty()) {
            EXPECT_EQ(answer.body, c.body) << c.name;
        }
    }
    // Checked before the request with the token below, so it covers the five cases above, the
    // answered challenge included.
    EXPECT_TRUE(clients.empty());
    // With the token the challenge still gets the proof alone.
    http::TestRequest with_token("GET", "/api/health?challenge=" + challenge);
    with_token.from("192.168.1.20").header("X-Brimlow-Token", token);
    EXPECT_EQ(lan.request(with_token).body, R"({"proof":")" + proof + R"("})");
}

TEST_F(HealthRoutes, FirstStartFollowsTheSetupSetting) {
    // The setting is read for its truth value: a missing setting, false and 0 mean a first start,
    // true and 1 do not.
    const struct {
        const char* config;
        bool first_start;
    } cases[] = {
        {R"({})", true},
        {R"({"setup_complete": false})", true},
        {R"({"setup_complete": 0})", true},
        {R"({"setup_complete": true})", false},
        {R"({"setup_complete": 1})", false},
    };
    for (const auto& c : cases) {
        set_config(c.config);
        EXPECT_EQ(client().get("/api/health").json()["first_start"], c.first_start) << c.config;
    }
}

TEST(InstalledSlicers, FirstListedRegularFileInCatalogueOrder) {
    test_support::TempFolder folder;
    const auto program = [&](const std::string& name) {
        const std::string path = (folder.path() / name).string();
        test_support::write_file(path, "#!/bin/sh\n");
        return path;
    };
    const std::string a = program("a");
    const std::string b = program("b");
    std::filesystem::create_directories(folder.path() / "dir");
    const std::string dir = (folder.path() / "dir").string();
    const std::string none = (folder.path() / "none").string();
    // A program counts as installed when one of its listed paths is a regular file. "Twice" has
    // two such paths and is listed once, "Second path" is found through its later entry, and a
    // folder does not count. "Missing" names sh in its fourth member, which does not make it
    // found.
    const std::vector<routes::slicers::KnownSlicer> catalogue = {
        {"Twice", "1", "", {}, {a, b}, std::nullopt},
        {"Missing", "2", "", {"sh"}, {none}, std::nullopt},
        {"Folder only", "3", "", {}, {dir}, std::nullopt},
        {"Second path", "4", "", {}, {none, b}, std::nullopt},
    };
    EXPECT_EQ(routes::health::_installed_slicers(catalogue),
              Json::parse(R"([{"name": "Twice", "icon": "1"},
                              {"name": "Second path", "icon": "4"}])"));
    // An empty catalogue gives an empty array, not null.
    EXPECT_EQ(routes::health::_installed_slicers({}), Json::array());
}

TEST_F(HealthRoutes, HeartbeatRelaysOneEventEachAndHealthNone) {
    // The channel has to exist before the first post, since the lines it records are compared at
    // the end.
    test_support::RecordingChannel channel;
    const double before = routes::health::_last_heartbeat();
    const auto first = client().post("/api/heartbeat", "");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, R"({"ok":true})");
    // Not a strict comparison, because two clock readings can be equal.
    EXPECT_GE(routes::health::_last_heartbeat(), before);
    client().post("/api/heartbeat", "");
    // This status request follows the two heartbeats and must add no third line to the channel.
    client().get("/api/health");
    EXPECT_EQ(channel.lines(),
              (std::vector<std::string>{R"({"evt":"heartbeat"})", R"({"evt":"heartbeat"})"}));
}

TEST_F(HealthRoutes, HeartbeatWithoutChannelStillAnswersOk) {
    // The relay is optional: this test sets up no channel, and the answer is the same as with one.
    EXPECT_EQ(client().post("/api/heartbeat", "").body, R"({"ok":true})");
}

TEST_F(HealthRoutes, DefenderStatusNamesLinuxAndTheApplicationFolder) {
    const auto answer = client().get("/api/defender-status");
    EXPECT_EQ(answer.status, 200);
    // Comparing the whole object also rules out further members.
    EXPECT_EQ(answer.json(),
              Json({{"platform", "linux"}, {"app_dir", core::config::APP_DIR().string()}}));
}

TEST(HealthRouteTable, RoutesInTheirOrder) {
    http::Router router;
    routes::health::add_routes(router);
    std::vector<std::string> table;
    // The table takes the first method and the path template of each route in the router's order,
    // so a moved route fails the comparison just as an added or removed one does. A new route
    // needs its line at the matching place.
    for (const auto& route : router.routes()) {
        table.push_back(route.methods().front() + " " + route.path_template());
    }
    EXPECT_EQ(table, (std::vector<std::string>{
                         "GET /api/toolbox/thumbnail-check",
                         "POST /api/toolbox/thumbnail-fix",
                         "GET /api/toolbox/db-check",
                         "POST /api/toolbox/db-cleanup",
                         "GET /api/toolbox/library-check",
                         "POST /api/toolbox/vacuum",
                         "GET /api/toolbox/thumb-disk-check",
                         "POST /api/toolbox/thumb-disk-cleanup",
                         "POST /api/heartbeat",
                         "GET /",
                         "GET /debug",
                         "GET /api/debug/logs/{channel}/snapshot",
                         "GET /api/debug/logs/{channel}",
                         "GET /api/debug/metrics",
                         "GET /api/health",
                         "GET /api/defender-status",
                         "GET /api/stats/kpi",
                         "GET /api/command-center",
                         "GET /api/welcome-data",
                         "GET /api/stats/charts",
                     }));
}

}  // namespace
}  // namespace health_test
