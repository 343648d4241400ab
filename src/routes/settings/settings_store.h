// Reading and saving the user settings of config.json: the served keys with
// their defaults, and a save that merges the sent keys, tidies them, keeps
// the hidden rows in line with the excluded folders and tells the scanner,
// the watcher and the supervisor.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace http {
class Model;
}

namespace routes::settings {

// The body of a save: every settings key, each optional and nullable.
const http::Model& SaveSettingsBody();

// The 34 served keys in their order, stored values (null included) before
// the defaults; then two facts that no save takes: "scan_workers_max" (the
// most workers this machine keeps) and "gcode_default_folders" ({"name",
// "path"} of the default folders the G-code watch adds to the user's own).
nlohmann::ordered_json api_get_settings();

// Saves the present members (an object holding only what the client sent)
// and answers {"saved": true, "exclude_changed": ...}. Throws HttpError 400
// "Ungültiger Slicer-Pfad: <stem>" for a refused slicer program; nothing is
// written then.
nlohmann::ordered_json api_save_settings(const nlohmann::ordered_json& present);

// The most scan workers kept on a machine of `processors`: min(8, processors), at least 1.
long long scan_workers_upper(unsigned processors);

// The worker count clamped to 1 .. scan_workers_upper(processors); a value that
// is no number (nor a text of one) counts as the default 4.
long long clamp_scan_workers(const nlohmann::ordered_json& value, unsigned processors);

}  // namespace routes::settings
