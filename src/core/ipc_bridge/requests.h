// The API process's requests to the supervisor brimlow-core: scan, watcher
// and configuration requests become events on the channel; path locks of the
// watcher go to the in-process table while no endpoint is registered.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/parent_connection.h"

namespace core::ipc_bridge {

using Json = nlohmann::ordered_json;

// Registers the API's endpoint; every request goes through it from then on.
void set_parent_connection(std::shared_ptr<ipc::ParentConnection> conn);
// The registered endpoint, or null (the restart and shutdown routes send
// through it themselves).
std::shared_ptr<ipc::ParentConnection> parent_connection();

// Hands the event to the endpoint: true only when its line was written.
bool _send_evt(const Json& msg);

// {"evt": "scan_request", "folder": ...}; the database and thumbnail
// arguments of the orchestrator's signature are not needed here.
bool start_scan(std::string_view folder_path = "");
// {"evt": "scan_request", "folders": [...]}: an object entry gives its "path"
// (empty text without one), any other entry its text form.
bool start_scan_all(const Json& folders);
// {"evt": "cancel_scan", "folder": ...}
bool cancel_scan(std::string_view folder_path = "");
// Both send "config_changed" and return true, sent or not.
bool start_watcher();
bool stop_watcher();
void notify_config_changed();
void send_heartbeat();
// "set_gcode_folders" from the configuration: the existing default folders,
// then "gcode_watch_folders", when "gcode_watch_enabled" (default true) holds.
void send_gcode_folders_config();
void lock_watcher_paths(const std::vector<std::string>& paths);
void unlock_watcher_paths(const std::vector<std::string>& paths);

// The default G-code folders the watcher is given before the user's own:
// objects {"name", "path"}, from the source below.
Json default_gcode_folders();
// Where the default G-code folders come from: objects {"name", "path"} of
// the existing Downloads, Desktop and Documents folders unless replaced.
void set_gcode_default_folders_source(std::function<Json()> source);
// The in-process path-lock table that takes the locks while no endpoint is
// registered (lock true adds the paths, false removes them); without one
// such locks do nothing.
void set_local_path_locks(std::function<void(const std::vector<std::string>&, bool lock)> table);

// Back to the state at start: no endpoint, no hooks (tests).
void reset_requests();

}  // namespace core::ipc_bridge
