/*
 * Lists, toggles, reorders and deletes the rows of folder_pins, each call in a database session of
 * its own that commits what it wrote. The listing first finds out which library folders the
 * configuration names and whether a scan runs, then counts the visible files per pin from one
 * grouped query held in memory. A pin without files outside the library is dropped only when both
 * answers allow it; otherwise it is still shown. Pins are compared with directories and libraries
 * as plain text, with trailing separators cut beforehand.
 */
#include "routes/folders/folder_pins.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/config.h"
#include "core/database.h"
#include "core/ipc_bridge/relayed_state.h"
#include "http/response.h"
#include "routes/id_chunks.h"
#include "util/unicode_class.h"

namespace routes::folders {

namespace {

using Json = nlohmann::ordered_json;
using core::database::Connection;
using core::sqlite::Params;

// Cuts every trailing character that occurs in separators, so a root such as "/" becomes empty and
// callers must cope with that.
std::string without_trailing(std::string text, std::string_view separators) {
    while (!text.empty() && separators.find(text.back()) != std::string_view::npos) {
        text.pop_back();
    }
    return text;
}

// The library folders' paths; nothing when the configuration could not be
// read, so that no pin is judged against a list that only looks empty.
std::optional<std::vector<std::string>> library_paths() {
    const std::optional<Json> cfg = core::config::load_stored_config();
    if (!cfg) return std::nullopt;
    std::vector<std::string> paths;
    const auto folders = cfg->find("library_folders");
    // A configuration without the list counts as read: the result is an empty vector, not nullopt,
    // and pins without files may then be deleted.
    if (folders == cfg->end() || !folders->is_array()) return paths;
    for (const Json& entry : *folders) {
        // An entry is either an object with a "path" member or the bare path itself; whatever
        // yields no string is skipped.
        const Json path = entry.is_object() ? entry.value("path", Json()) : entry;
        if (path.is_string()) paths.push_back(path.get<std::string>());
    }
    return paths;
}

bool scan_running() {
    const Json state = core::ipc_bridge::get_scan_progress();
    return core::config::is_truthy(state.value("running", Json(false)));
}

// Visible files in the pin's folder or below it (either separator). The
// index writes a directory without a trailing separator, so a pin saved with
// one ("/models/") is compared without it; the root "/" stays itself.
std::int64_t files_at_or_below(const std::string& stored,
                               const std::map<std::string, std::int64_t>& dir_map) {
    // For "/" norm_path is empty and folder falls back to "/": equality then matches the root
    // itself, and the prefix "" + "/" matches every absolute directory.
    const std::string norm_path = without_trailing(stored, "/\\");
    const std::string folder = norm_path.empty() ? stored : norm_path;
    std::int64_t count = 0;
    for (const auto& [directory, files] : dir_map) {
        // The separator belongs to the prefix, so that "/models" takes in "/models/a" but not
        // "/models2".
        if (directory == folder || directory.starts_with(norm_path + "/") ||
            directory.starts_with(norm_path + "\\")) {
            count += files;
        }
    }
    return count;
}

// The text after the last separator; the stored path itself for a root.
std::string display_name(const std::string& stored) {
    const std::string norm_path = without_trailing(stored, "/\\");
    // For "/models/benchy/" the trimmed text is "/models/benchy", the cut is at 7 and the name is
    // "benchy".
    const std::size_t cut = norm_path.find_last_of("/\\");
    const std::string name = cut == std::string::npos ? norm_path : norm_path.substr(cut + 1);
    return name.empty() ? stored : name;
}

}  // namespace

bool _pin_in_library(const std::string& pin_norm, const std::vector<std::string>& library_paths) {
    for (const std::string& library_path : library_paths) {
        // A library "/" shrinks to an empty text, whose prefix "/" takes in every absolute pin;
        // the pin "/" itself, also trimmed to nothing, matches by equality.
        const std::string lpn = without_trailing(library_path, "/");
        if (pin_norm == lpn || pin_norm.starts_with(lpn + "/")) return true;
    }
    return false;
}

Json api_get_folder_pins() {
    const std::optional<std::vector<std::string>> libraries = library_paths();
    // While a scan runs, files of a pinned folder may not be indexed yet.
    const bool may_delete = libraries && !scan_running();
    return core::database::db_session([&](Connection& conn) {
        const auto pins = conn.execute("SELECT * FROM folder_pins ORDER BY position");
        // The counts are read once and reused for every pin, which saves a query per pin.
        std::map<std::string, std::int64_t> dir_map;
        for (const auto& row : conn.execute("SELECT directory, COUNT(*) as cnt FROM stl_files "
                                            "WHERE hidden = 0 GROUP BY directory")) {
            dir_map[row["directory"].text_or_empty()] = row["cnt"].as_int();
        }
        Json answer = Json::array();
        std::vector<std::int64_t> orphan_ids;
        for (const auto& pin : pins) {
            const std::string stored = pin["path"].as_text();
            const std::int64_t count = files_at_or_below(stored, dir_map);
            const bool is_active =
                libraries && _pin_in_library(without_trailing(stored, "/"), *libraries);
            // If the configuration could not be read, is_active is false for every pin, but
            // may_delete is false too, so an empty pin falls through and is listed with count 0.
            if (count == 0 && !is_active && may_delete) {
                orphan_ids.push_back(pin["id"].as_int());
                continue;
            }
            answer.push_back(Json{{"id", pin["id"].to_json()},
                                  {"path", stored},
                                  {"name", display_name(stored)},
                                  {"position", pin["position"].to_json()},
                                  {"count", count},
                                  {"created_at", pin["created_at"].to_json()}});
        }
        // The commit goes with the deletion, so a listing that finds no orphan writes nothing.
        if (!orphan_ids.empty()) {
            routes::execute_for_id_chunks(conn, "DELETE FROM folder_pins WHERE id IN ", orphan_ids);
            conn.commit();
        }
        return answer;
    });
}

Json api_toggle_folder_pin(const std::string& path) {
    const std::string trimmed(util::strip_unicode_space(path));
    if (trimmed.empty()) throw http::HttpError(400, std::string("path required"));
    return core::database::db_session([&](Connection& conn) {
        // The exact trimmed text is looked up, so "/models" and "/models/" are two separate pins.
        const auto found = conn.execute("SELECT id FROM folder_pins WHERE path = ?", {trimmed});
        if (!found.empty()) {
            conn.execute("DELETE FROM folder_pins WHERE id = ?", {found[0]["id"]});
            conn.commit();
            return Json{{"pinned", false}, {"path", trimmed}};
        }
        // In an empty table COALESCE gives 0 and the first pin gets position 1; after a reorder to
        // 0, 1, 2 the next pin gets 3, behind all others.
        const std::int64_t top =
            conn.scalar_int("SELECT COALESCE(MAX(position),0) FROM folder_pins");
        // A toggle of the same path a moment earlier may have pinned it.
        conn.execute("INSERT OR IGNORE INTO folder_pins (path, position) VALUES (?, ?)",
                     {trimmed, static_cast<long long>(top + 1)});
        conn.commit();
        return Json{{"pinned", true}, {"path", trimmed}};
    });
}

void api_reorder_folder_pins(const std::vector<std::int64_t>& order) {
    core::database::db_session([&](Connection& conn) {
        std::vector<Params> rows;
        for (std::size_t i = 0; i < order.size(); ++i) {
            // Position comes first because the statement binds SET before WHERE. The order {7, 3}
            // gives pin 7 position 0 and pin 3 position 1; pins left out keep their old position,
            // and an unknown id changes no row.
            rows.push_back({static_cast<long long>(i), static_cast<long long>(order[i])});
        }
        if (!rows.empty())
            conn.executemany("UPDATE folder_pins SET position = ? WHERE id = ?", rows);
        conn.commit();
    });
}

void api_delete_folder_pin(std::int64_t pin_id) {
    core::database::db_session([&](Connection& conn) {
        conn.execute("DELETE FROM folder_pins WHERE id = ?", {static_cast<long long>(pin_id)});
        conn.commit();
    });
}

}  // namespace routes::folders
