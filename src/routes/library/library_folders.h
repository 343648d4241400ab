// The registered library folders: adding one (configuration at once, its
// row and scan request in the background), listing them with live figures,
// putting them in the user's order, and removing one (its scan cancelled and
// its rows, pins and thumbnails cleaned up in the background). Every change
// of the configuration goes through core::config::update_config.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace routes::library {

// Registers the folder (path trimmed and resolved) and answers its entry
// {"path", "name", "enabled", "added_at"}. name: null or empty for the
// folder's own name. Throws http::HttpError 400 "Pfad ist erforderlich",
// 400 "Ordner nicht gefunden: ", 400 "Kein Ordner: ", 409 "Ordner ist
// bereits in der Bibliothek".
nlohmann::ordered_json api_add_library_folder(const std::string& path,
                                              const nlohmann::ordered_json& name);

// The row and the scan of an added folder (the background part of the
// addition); waits for a removal clean-up of the same folder to end first.
void _bg_add(const std::string& resolved, const nlohmann::ordered_json& entry);

// Every configured folder with "file_count", "total_size", "last_scan",
// "exists" and "position", sorted by position (9999 without a row).
nlohmann::ordered_json api_list_library_folders();

// Positions 0, 1, ... in the table and the same order in the configuration;
// a path named twice counts at its first place. Throws http::HttpError 400
// "order array is required" for an empty list.
void api_reorder_library_folders(const std::vector<std::string>& order);

// Takes the folder out of the configuration, cancels its scan and starts its
// clean-up; answers {"status": "removed", "path"}. Throws http::HttpError
// 400 "Pfad ist erforderlich" for an empty path.
nlohmann::ordered_json api_remove_library_folder(const std::string& path);

}  // namespace routes::library
