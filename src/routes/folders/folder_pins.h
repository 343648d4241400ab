// Folder pins: folders the user keeps at hand in the sidebar, in the user's
// order, each with its visible files at or below it. The listing drops pins
// that hold no visible file and lie in no library folder, but deletes them
// only when it could read the configuration and no scan is running.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace routes::folders {

// [{"id", "path", "name", "position", "count", "created_at"}] by position.
nlohmann::ordered_json api_get_folder_pins();

// Pins the trimmed path, or unpins it when it is pinned:
// {"pinned", "path"}. Throws http::HttpError 400 "path required".
nlohmann::ordered_json api_toggle_folder_pin(const std::string& path);

// Gives the listed pins the positions 0, 1, ... in list order.
void api_reorder_folder_pins(const std::vector<std::int64_t>& order);

// Removes the pin (nothing when there is none).
void api_delete_folder_pin(std::int64_t pin_id);

// Whether the pin's folder (in its normal form: trailing "/" removed) is a
// library folder or lies inside one; case-sensitive, "/" separated.
bool _pin_in_library(const std::string& pin_norm, const std::vector<std::string>& library_paths);

}  // namespace routes::folders
