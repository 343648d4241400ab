/*
 * Sends settings through the routes and checks the reply, the config file, the hidden rows in the
 * database and the events for the supervisor. A value out of range gives 422 and a refused slicer
 * 400, and both leave the file byte for byte as it was. Accepted values may be clamped or tidied
 * before they are stored and acted on. The bridge's state is shared by the whole process, so the
 * fixture resets it before and after each test.
 */
#include "routes/settings/settings_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ipc_bridge.h"
#include "routes/database_routes.h"
#include "routes/settings.h"
#include "support/recording_channel.h"
#include "support/temp_folder.h"

namespace {

using Json = nlohmann::ordered_json;
using test_support::FileRow;
using test_support::query_value;

// GoogleTest allows one capture of stdout at a time. SetUp starts it and TearDown ends it, so a
// test that reads the output midway has to start a new capture before it goes on.
class SettingsRoutes : public test_support::RoutesOnDatabase {
  protected:
    SettingsRoutes() : RoutesOnDatabase(routes::settings::add_routes) {}

    void SetUp() override {
        core::ipc_bridge::reset_bridge_state();
        // An empty list keeps the answers independent of the folders on the machine that runs the
        // tests.
        core::ipc_bridge::set_gcode_default_folders_source([] { return Json::array(); });
        testing::internal::CaptureStdout();
    }
    // Failure messages go to the captured output too: shown when the test failed.
    void TearDown() override {
        const std::string output = testing::internal::GetCapturedStdout();
        if (HasFailure()) std::fputs(output.c_str(), stdout);
        core::ipc_bridge::reset_bridge_state();
    }

    http::TestResponse save(const std::string& body) const {
        return client().post("/api/settings", body);
    }
    Json stored() const {
        // Without the reload the values could come from memory and hide a save that did not reach
        // the file.
        core::config::reload_config();
        return core::config::load_config();
    }
    std::string config_bytes() const {
        return test_support::read_file(core::config::CONFIG_PATH());
    }
    bool hidden(const std::string& directory) const {
        return query_value("SELECT hidden FROM stl_files WHERE directory=?", {directory})
                   .as_int() == 1;
    }
};

TEST_F(SettingsRoutes, WithoutAFileServesEveryDefaultInOrder) {
    // The default of 4 workers is served unclamped, even where the maximum in the same answer is
    // lower.
    EXPECT_EQ(
        client().get("/api/settings").body,
        R"({"slicers":[],"printers":[],"print_popup_minutes":5,"modelColorLight":"#cc6622",)"
        R"("modelColorDark":"#cc6622","badgeStl":"#1e88e5","badge3mf":"#7b1fa2","badgeObj":"#388e3c",)"
        R"("invertRotH":false,"invertRotV":false,"invertPanH":false,"invertPanV":true,"ui_scale":110,)"
        R"("watcher_enabled":true,"watcher_interval":60,"notify_on_scan":false,"debug_enabled":false,)"
        R"("ui_language":"auto","group_mode":"off","group_default":false,"show_ratings":true,)"
        R"("ignore_hidden":true,"scan_workers":4,"delete_no_confirm":false,"show_print_bed":false,)"
        R"("bed_preset":"","bed_size_x":220,"bed_size_y":220,"bed_size_z":250,"exclude_paths":[],)"
        R"("thumb_quality":"medium","tmf_thumb_mode":"preview","gcode_watch_enabled":true,)"
        R"("gcode_watch_folders":[],"scan_workers_max":)" +
            std::to_string(routes::settings::scan_workers_upper(
                std::max(1u, std::thread::hardware_concurrency()))) +
            R"(,"gcode_default_folders":[]})");
    // These are 34 settings and two facts added to the answer, scan_workers_max and
    // gcode_default_folders.
    EXPECT_EQ(client().get("/api/settings").json().size(), 36u);
}

// The page states the range a save keeps and lists the folders really
// watched: the stored value after a save is the clamped one, never above
// the maximum the answer names; the default folders come as the watcher gets them.
TEST_F(SettingsRoutes, NamesTheWorkerMaximumAndTheDefaultGcodeFolders) {
    const Json defaults = Json::array({{{"name", "Downloads"}, {"path", "/home/u/Downloads"}},
                                       {{"name", "Desktop"}, {"path", "/home/u/Desktop"}}});
    core::ipc_bridge::set_gcode_default_folders_source([&] { return defaults; });
    // A count of 64 is not refused but clamped: with 4 processors, both numbers compared below are
    // 4.
    ASSERT_EQ(save(R"({"scan_workers": 64, "gcode_watch_folders": ["/own"]})").status, 200);
    const Json answer = client().get("/api/settings").json();
    EXPECT_EQ(answer["scan_workers"], answer["scan_workers_max"]);
    EXPECT_GE(answer["scan_workers_max"].get<long long>(), 1);
    EXPECT_LE(answer["scan_workers_max"].get<long long>(), 8);
    EXPECT_EQ(answer["gcode_default_folders"], defaults);
    EXPECT_EQ(answer["gcode_watch_folders"], Json::array({"/own"}));
    // The facts go back unharmed with a whole answer sent as a save: nothing stores them.
    ASSERT_EQ(save(answer.dump()).status, 200);
    EXPECT_FALSE(stored().contains("scan_workers_max"));
    EXPECT_FALSE(stored().contains("gcode_default_folders"));
}

TEST_F(SettingsRoutes, ServesStoredValuesNullIncludedAndNothingElse) {
    // Null counts as a stored value, so the default of 110 does not replace it. The last three
    // keys are in the file but are not served to the page.
    _dir.write_config(R"({"ui_scale": null, "bed_preset": "mk4", "full_3mf_analysis": true,)"
                      R"( "library_folders": [], "access_token": "0123456789abcdef"})");
    const Json answer = client().get("/api/settings").json();
    EXPECT_TRUE(answer["ui_scale"].is_null());
    EXPECT_EQ(answer["bed_preset"], "mk4");
    for (const char* key : {"full_3mf_analysis", "library_folders", "access_token"}) {
        EXPECT_FALSE(answer.contains(key)) << key;
    }
}

TEST_F(SettingsRoutes, RefusesShellsAndInterpretersAsSlicers) {
    struct Case {
        const char* path;
        const char* refused_stem;  // nullptr: accepted
    };
    // The name checked is the part after the last slash of either kind, without its last extension
    // and in small letters: "PowerShell.exe" gives "powershell". The whole stem has to match, so
    // "git-bash" and "shell" pass although they contain a refused name.
    const std::vector<Case> cases = {
        {"C:\\Windows\\System32\\cmd.exe", "cmd"},
        {"C:\\Program Files\\PowerShell\\PowerShell.exe", "powershell"},
        {"C:\\tools\\pwsh-preview.exe", "pwsh-preview"},
        {"/usr/lib/node.cmd", "node"},
        {"/bin/bash", "bash"},
        {"/x/sh.", "sh."},  // a trailing dot starts no extension
        {"/usr/bin/python3.11", nullptr},
        {"C:\\Python\\python3.exe", nullptr},
        {"C:\\Git\\git-bash.exe", nullptr},
        {"/opt/shell.exe", nullptr},
        {"C:\\ps\\powershell_ise.exe", nullptr},
        {"/usr/bin/.bash", nullptr},  // a leading dot starts no extension
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Json body = {{"slicers", Json::array({{{"name", "x"}, {"path", c.path}}})}};
        const http::TestResponse r = save(body.dump());
        if (c.refused_stem != nullptr) {
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.json()["detail"], std::string("Ungültiger Slicer-Pfad: ") + c.refused_stem);
        } else {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(stored()["slicers"][0]["path"], c.path);
        }
    }
}

TEST_F(SettingsRoutes, ARefusedSlicerStoresNothing) {
    _dir.write_config(R"({"ui_scale": 100, "slicers": [{"path": "/usr/bin/prusa-slicer"}]})");
    const std::string before = config_bytes();
    // Entries that are no object or have no usable path are passed over and the fourth is
    // acceptable, so the refusal comes from the last one alone. It must also keep the valid
    // ui_scale in the same body from being stored.
    const http::TestResponse r =
        save(R"({"ui_scale": 120, "slicers": ["not an object", {"name": "no path"}, {"path": ""},)"
             R"( {"path": "/usr/bin/orca-slicer"}, {"path": "/bin/zsh"}]})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["detail"], "Ungültiger Slicer-Pfad: zsh");
    EXPECT_EQ(config_bytes(), before);
    EXPECT_EQ(stored()["ui_scale"], 100);
}

TEST_F(SettingsRoutes, SavesPresentKeysNullIncludedAndKeepsTheRest) {
    _dir.write_config(
        R"({"library_folders": [{"path": "/lib"}], "setup_complete": true, "ui_scale": 100,)"
        R"( "bed_preset": "mk4", "access_token": "0123456789abcdef0123456789abcdef"})");
    // Settings in the body are stored, null included. The token and the unknown keys are dropped
    // without an error, and keys that the body leaves out, such as setup_complete, stay. The 5
    // among the slicers is not filtered out, hence the size of 2 below.
    const http::TestResponse r =
        save(R"({"ui_scale": 90, "bed_preset": null, "access_token": "stolen", "unknown": 1,)"
             R"( "iconify_prefix": "http://elsewhere/",)"
             R"( "slicers": [{"name": "Orca", "path": "/opt/orca", "args": "{file}"}, 5]})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"saved":true,"exclude_changed":false})");
    const Json cfg = stored();
    EXPECT_EQ(cfg["ui_scale"], 90);
    EXPECT_TRUE(cfg["bed_preset"].is_null());
    EXPECT_EQ(cfg["access_token"], "0123456789abcdef0123456789abcdef");
    EXPECT_FALSE(cfg.contains("unknown"));
    EXPECT_FALSE(cfg.contains("iconify_prefix"));
    EXPECT_EQ(cfg["setup_complete"], true);
    EXPECT_EQ(cfg["slicers"].size(), 2u);
    EXPECT_EQ(save(R"({"ui_scale": "big"})").status, 422);
}

TEST(ScanWorkers, ClampedToOneAndTheSmallerOfEightAndTheProcessors) {
    struct Case {
        Json value;
        unsigned processors;
        long long expected;
    };
    // Fractions are cut off, so 3.9 gives 3. A text may hold a number with blanks around it;
    // "many", null and true count as the default of 4. The range applies after that: null on 2
    // processors gives 2, and 0 processors still allow one worker.
    const std::vector<Case> cases = {
        {0, 8, 1},       {64, 16, 8},     {64, 8, 8},   {64, 4, 4},    {3, 4, 3},
        {3.9, 8, 3},     {-2.5, 8, 1},    {"6", 8, 6},  {" 2 ", 8, 2}, {"many", 8, 4},
        {nullptr, 8, 4}, {nullptr, 2, 2}, {true, 8, 4}, {5, 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(routes::settings::clamp_scan_workers(c.value, c.processors), c.expected)
            << c.value.dump() << " on " << c.processors;
    }
    // The standard library reports 0 processors when it cannot tell their number.
    const std::pair<unsigned, long long> uppers[] = {{0, 1}, {1, 1}, {4, 4}, {8, 8}, {64, 8}};
    for (const auto& [processors, upper] : uppers) {
        EXPECT_EQ(routes::settings::scan_workers_upper(processors), upper) << processors;
    }
}

TEST_F(SettingsRoutes, StoresTheClampedWorkerCountAndTidiedExcludes) {
    ASSERT_EQ(
        save(R"({"scan_workers": 0, "exclude_paths": ["  ", "/a/", "", "/b", "/a/"]})").status,
        200);
    Json cfg = stored();
    EXPECT_EQ(cfg["scan_workers"], 1);
    // Blank entries are dropped, but the order, the closing slash and the repeated "/a/" stay.
    EXPECT_EQ(cfg["exclude_paths"], Json::array({"/a/", "/b", "/a/"}));
    ASSERT_EQ(save(R"({"scan_workers": 64})").status, 200);
    const long long cores = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(stored()["scan_workers"], std::min(8LL, cores));
}

// Values outside a key's set or range are refused with 422 and nothing of
// the body is stored; the edges of each range are taken.
TEST_F(SettingsRoutes, RefusesValuesOutsideTheirSetOrRange) {
    ASSERT_EQ(save(R"({"watcher_interval": 30, "ui_language": "de"})").status, 200);
    const std::string before = config_bytes();
    const struct {
        const char* body;
        const char* type;
    } refused[] = {
        {R"({"thumb_quality": "ultra"})", "literal_error"},
        {R"({"watcher_interval": -1})", "greater_than_equal"},
        {R"({"watcher_interval": 0})", "greater_than_equal"},
        {R"({"watcher_interval": 86401})", "less_than_equal"},
        {R"({"scan_workers": -5})", "greater_than_equal"},
        {R"({"ui_language": "../../etc/passwd"})", "string_pattern_mismatch"},
        {R"({"ui_language": ""})", "string_pattern_mismatch"},
        {R"({"notify_on_scan": true, "watcher_interval": 0})", "greater_than_equal"},
    };
    // 0 and 86401 are the nearest values outside the interval's range of 1 to 86400. In the last
    // case notify_on_scan is valid by itself, yet the bad interval beside it keeps it from being
    // stored.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.body);
        const http::TestResponse r = save(c.body);
        ASSERT_EQ(r.status, 422);
        EXPECT_EQ(r.json()["detail"][0]["type"], c.type);
        EXPECT_EQ(config_bytes(), before);
    }
    EXPECT_EQ(save(R"({"watcher_interval": 0})").json()["detail"][0]["msg"],
              "Input should be greater than or equal to 1");

    // The order matters for the checks after the loop: null is the last thumb_quality sent and
    // "pt-BR" the last language. A worker count of 0 is accepted, while -5 above is refused.
    for (const char* body : {R"({"thumb_quality": "high"})", R"({"thumb_quality": "low"})",
                             R"({"watcher_interval": 1})", R"({"watcher_interval": 86400})",
                             R"({"ui_language": "auto"})", R"({"ui_language": "pt-BR"})",
                             R"({"scan_workers": 0})", R"({"thumb_quality": null})"}) {
        EXPECT_EQ(save(body).status, 200) << body;
    }
    EXPECT_EQ(stored()["ui_language"], "pt-BR");
    EXPECT_EQ(stored()["thumb_quality"], nullptr);
}

TEST_F(SettingsRoutes, HiddenRowsFollowTheExcludedFoldersByExactPrefix) {
    // The last four folders each catch a looser match: a bare prefix would hide "/lib/ab" and
    // "/lib/a%", a comparison without letter case "/lib/A", and a LIKE pattern, in which _ stands
    // for any character, "/lib/xb".
    for (const char* dir : {"/lib/a", "/lib/a/sub", "/lib/ab", "/lib/A", "/lib/a%", "/lib/xb"}) {
        FileRow(dir).insert();
    }
    FileRow("/lib/exported").hidden().insert();  // hidden for another reason

    // Ends the capture from SetUp and starts another, so the search below sees the output of this
    // save alone.
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    // The 3 files in the message are all hidden rows: "/lib/a", its subfolder and "/lib/exported",
    // which was hidden before.
    http::TestResponse r = save(R"({"exclude_paths": ["/lib/a/", "/lib/x_"]})");
    EXPECT_EQ(r.body, R"({"saved":true,"exclude_changed":true})");
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "  🔒 Exclude paths synced: 2 paths, 3 files hidden"),
              std::string::npos);
    testing::internal::CaptureStdout();
    for (const char* dir : {"/lib/a", "/lib/a/sub", "/lib/exported"})
        EXPECT_TRUE(hidden(dir)) << dir;
    for (const char* dir : {"/lib/ab", "/lib/A", "/lib/a%", "/lib/xb"})
        EXPECT_FALSE(hidden(dir)) << dir;

    // The same folders in another order do not count as a change.
    r = save(R"({"exclude_paths": ["/lib/x_", "/lib/a/"]})");
    EXPECT_EQ(r.body, R"({"saved":true,"exclude_changed":false})");

    // Rows under the folders taken off the list show again, but "/lib/exported" lay under neither
    // of them and stays hidden.
    r = save(R"({"exclude_paths": []})");
    EXPECT_EQ(r.body, R"({"saved":true,"exclude_changed":true})");
    EXPECT_FALSE(hidden("/lib/a"));
    EXPECT_FALSE(hidden("/lib/a/sub"));
    EXPECT_TRUE(hidden("/lib/exported"));
}

TEST_F(SettingsRoutes, TellsTheSupervisorAndTheWatcher) {
    struct Case {
        const char* name;
        const char* config;
        bool watcher_running;
        const char* body;
        std::vector<std::string> events;
    };
    const std::string changed = R"({"evt":"config_changed"})";
    const std::string gcode = R"({"evt":"set_gcode_folders","folders":["/gc"],"enabled":true})";
    // Each case expects one config_changed for the save itself, and a second where the save starts
    // or stops the watcher. A new interval for a running watcher adds one event, not two, because
    // the save stops it without starting it again.
    const std::vector<Case> cases = {
        {"no library folders", R"({})", false, R"({})", {changed}},
        {"start", R"({"library_folders": [{"path": "/lib"}]})", false, R"({})", {changed, changed}},
        {"running, interval sent: stop only",
         R"({"library_folders": [{"path": "/lib"}]})",
         true,
         R"({"watcher_interval": 30})",
         {changed, changed}},
        {"running, nothing sent",
         R"({"library_folders": [{"path": "/lib"}]})",
         true,
         R"({})",
         {changed}},
        {"disabled while running",
         R"({})",
         true,
         R"({"watcher_enabled": false})",
         {changed, changed}},
        {"disabled, not running", R"({})", false, R"({"watcher_enabled": false})", {changed}},
        {"G-code folders", R"({})", false, R"({"gcode_watch_folders": ["/gc"]})", {changed, gcode}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state is set before the channel exists, so the channel records the save alone. Each
        // round writes its own config and reloads it, or a case would start from what the one
        // before had stored.
        _dir.write_config(c.config);
        core::config::reload_config();
        core::ipc_bridge::set_watcher_status(c.watcher_running);
        test_support::RecordingChannel channel;
        ASSERT_EQ(save(c.body).status, 200);
        EXPECT_EQ(channel.lines(), c.events);
    }
}

TEST_F(SettingsRoutes, SetsTheDebugFlagAtOnce) {
    // The flag is read without a reload in between, so the save itself has to switch it. Null
    // switches it off.
    ASSERT_EQ(save(R"({"debug_enabled": true})").status, 200);
    EXPECT_TRUE(core::config::debug_enabled());
    ASSERT_EQ(save(R"({"debug_enabled": null})").status, 200);
    EXPECT_FALSE(core::config::debug_enabled());
}

}  // namespace
