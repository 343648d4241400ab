/*
 * Checks the outgoing half of the bridge: calls such as start_scan turn into JSON lines that a
 * Channel, standing in for the other end, reads back. The return value of a scan request tells
 * whether the line could be sent, whereas the watcher calls report success either way. Path locks
 * go to a local table when no endpoint is there. The G-code folder message is built from the saved
 * configuration at the time of sending.
 */
#include "core/ipc_bridge/requests.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/ipc_bridge/bridge_fixture.h"

namespace core::ipc_bridge {
namespace {

using namespace bridge_test;

TEST_F(BridgeTest, RequestsBecomeEventsInTheirMemberOrder) {
    Channel channel;
    EXPECT_TRUE(start_scan());
    EXPECT_TRUE(start_scan("/lib/Zahnräder"));
    EXPECT_TRUE(start_scan_all(Json::array()));
    // An object contributes its path even when enabled is false, an object without a path
    // contributes an empty string, and a plain string is taken as it is. The list therefore keeps
    // its length and order.
    EXPECT_TRUE(start_scan_all(Json::array(
        {Json{{"path", "/lib/a"}, {"enabled", false}}, Json{{"name", "no path"}}, "/lib/c"})));
    EXPECT_TRUE(cancel_scan());
    EXPECT_TRUE(start_watcher());
    EXPECT_TRUE(stop_watcher());
    notify_config_changed();
    send_heartbeat();
    std::vector<std::string> paths{"/lib/a/x.stl"};
    lock_watcher_paths(paths);
    // The expected line holds one path only, so the request must not see later changes to the
    // caller's vector.
    paths.push_back("changed after the call");
    unlock_watcher_paths({});
    // Starting the watcher, stopping it and notifying all send the same config_changed event,
    // hence three in a row.
    EXPECT_EQ(dump(channel.lines()),
              dump({
                  Json{{"evt", "scan_request"}, {"folder", ""}},
                  Json{{"evt", "scan_request"}, {"folder", "/lib/Zahnräder"}},
                  Json{{"evt", "scan_request"}, {"folders", Json::array()}},
                  Json{{"evt", "scan_request"}, {"folders", {"/lib/a", "", "/lib/c"}}},
                  Json{{"evt", "cancel_scan"}, {"folder", ""}},
                  Json{{"evt", "config_changed"}},
                  Json{{"evt", "config_changed"}},
                  Json{{"evt", "config_changed"}},
                  Json{{"evt", "heartbeat"}},
                  Json{{"evt", "watcher_lock_paths"}, {"paths", {"/lib/a/x.stl"}}},
                  Json{{"evt", "watcher_unlock_paths"}, {"paths", Json::array()}},
              }));
}

TEST_F(BridgeTest, WithoutAnEndpointScansFailAndLocksStayInProcess) {
    EXPECT_FALSE(start_scan("/lib/a"));
    EXPECT_FALSE(start_scan_all(Json::array({"/lib/a"})));
    EXPECT_FALSE(cancel_scan("/lib/a"));
    EXPECT_TRUE(start_watcher());
    EXPECT_TRUE(stop_watcher());
    lock_watcher_paths({"/x"});  // no table: nothing happens
    std::set<std::string> table;
    set_local_path_locks([&](const std::vector<std::string>& paths, bool lock) {
        // insert and erase return different types, so both branches are cast to void to make the
        // conditional valid.
        for (const auto& path : paths) lock ? (void)table.insert(path) : (void)table.erase(path);
    });
    lock_watcher_paths({"/a", "/b"});
    unlock_watcher_paths({"/b", "/never locked"});
    EXPECT_EQ(table, (std::set<std::string>{"/a"}));
}

TEST_F(BridgeTest, AScanRequestOverADeadChannelReportsFailure) {
    Channel channel;
    channel.close_reader();
    // An endpoint exists here, but its write fails, and the scan calls have to pass that on.
    EXPECT_FALSE(start_scan("/lib/a"));
    EXPECT_FALSE(start_scan_all(Json::array({"/lib/a"})));
    EXPECT_TRUE(start_watcher());
}

TEST_F(BridgeTest, GcodeFolderListFollowsTheConfiguration) {
    int lookups = 0;
    set_gcode_default_folders_source([&] {
        ++lookups;
        return Json::array({Json{{"name", "Downloads"}, {"path", "/home/u/Downloads"}}});
    });
    struct Case {
        Json config_members;
        Json folders;
        Json enabled;
        int lookups;
    };
    // The default folders come first and duplicates stay, so the last case lists Downloads twice.
    // Switching the watch off empties the list without asking the source, even with "/g"
    // configured. The enabled value is forwarded unconverted: 0 stays 0, which the dumped text
    // tells apart from false.
    const Case cases[] = {
        {Json::object(), Json{"/home/u/Downloads"}, true, 1},
        {Json{{"gcode_watch_enabled", false}, {"gcode_watch_folders", {"/g"}}}, Json::array(),
         false, 0},
        {Json{{"gcode_watch_enabled", 0}}, Json::array(), 0, 0},
        {Json{{"gcode_watch_folders", {"/home/u/Downloads", "/g"}}},
         Json{"/home/u/Downloads", "/home/u/Downloads", "/g"}, true, 1},
    };
    for (const Case& c : cases) {
        Json cfg = config::default_config();
        cfg.update(c.config_members);
        config::save_config(cfg);
        // The counter is shared by all cases and must start at zero for each send.
        lookups = 0;
        Channel channel;
        send_gcode_folders_config();
        std::vector<Json> lines = channel.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(
            lines[0].dump(),
            (Json{{"evt", "set_gcode_folders"}, {"folders", c.folders}, {"enabled", c.enabled}})
                .dump());
        EXPECT_EQ(lookups, c.lookups);
    }
}

}  // namespace
}  // namespace core::ipc_bridge
