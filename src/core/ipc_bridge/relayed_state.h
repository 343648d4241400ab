// What the supervisor relays to the API process becomes in-memory state that
// the routes read: the scan progress, the watcher's state, process figures
// and statuses; one dispatch hands every relayed message to its place.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace core::ipc_bridge {

using Json = nlohmann::ordered_json;

// Merges the members into the scan-state copy.
void update_scan_state(const Json& state_dict);
// A copy of the scan state (13 members at first, then whatever progress added).
Json get_scan_progress();
void set_watcher_status(bool running);
bool is_watcher_running();
// Copies: process name -> the latest figures / status object relayed.
Json get_process_metrics();
Json get_supervisor_status();

// One dispatch for every relayed message (named by "evt", else "cmd"). Runs
// on the listener thread; G-code matching is handed to a worker of its own so
// that log and progress events never wait behind the database.
void handle_supervisor_event(const Json& msg);

// Back to the state at start (tests).
void reset_relayed_state();

}  // namespace core::ipc_bridge
