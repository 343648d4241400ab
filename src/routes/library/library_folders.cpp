/*
 * Keeps the registered folders in two places: the JSON configuration decides which folders exist,
 * and the library_folders table holds their position and last scan. An addition or removal changes
 * the configuration first and answers at once, while a background task does the slower rest: row,
 * scan options and scan for an addition, the clean-up for a removal. The two tasks meet at the
 * cleaning mark, which a removal sets before its task starts and which _bg_add waits on. Listing
 * starts from the configuration and joins the table's figures to each entry, so a folder without a
 * row still appears.
 */
#include "routes/library/library_folders.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "core/config.h"
#include "core/database.h"
#include "core/ipc_bridge/requests.h"
#include "core/tee.h"
#include "http/response.h"
#include "platform/paths.h"
#include "routes/library/background.h"
#include "scanner/config.h"
#include "scanner/orchestrator/folder_cleanup.h"
#include "util/time_text.h"
#include "util/unicode_class.h"

namespace routes::library {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using core::database::Connection;

// Larger than the positions normally given out, so that a configured folder without a row sorts
// behind the placed ones, for example in the moment between the answer of an addition and its
// background insert.
constexpr std::int64_t kNoPosition = 9999;

// The configured list; an entry may also be a plain path text.
Json folder_list(const Json& cfg) {
    // A missing or null key is an empty list, but any other value that is not an array throws.
    // Inside an update callback this happens before the list is assigned, so an unexpected value
    // is not replaced.
    const auto it = cfg.find("library_folders");
    if (it == cfg.end() || it->is_null()) return Json::array();
    if (!it->is_array()) throw std::runtime_error("library_folders is not a list");
    return *it;
}

// An object without a "path", or with one that is not text, gives "" and so cannot match a path
// that is not empty.
std::string entry_path(const Json& entry) {
    const Json path = entry.is_object() ? entry.value("path", Json()) : entry;
    return path.is_string() ? path.get<std::string>() : std::string();
}

void check_folder(const fs::path& resolved) {
    std::error_code ec;
    const fs::file_status status = fs::status(resolved, ec);
    // A missing path can set ec as well, so it is told apart by its type and goes on to the 400
    // below; only other failures of the query are thrown as filesystem errors.
    if (ec && status.type() != fs::file_type::not_found) {
        throw fs::filesystem_error("cannot examine", resolved, ec);
    }
    if (!fs::exists(status)) {
        throw http::HttpError(400, "Ordner nicht gefunden: " + resolved.string());
    }
    if (!fs::is_directory(status)) throw http::HttpError(400, "Kein Ordner: " + resolved.string());
}

// Keeps the fields of the entry and adds the live figures to them; a plain path text first becomes
// an object with only "path", so name and the other fields are then absent.
Json folder_record(Connection& conn, const Json& entry,
                   const std::map<std::string, std::int64_t>& positions) {
    const std::string path = entry_path(entry);
    Json record = entry.is_object() ? entry : Json{{"path", path}};
    // SUM over no rows is NULL, which COALESCE turns into 0. An aggregate without GROUP BY yields
    // exactly one row, so at(0) below holds for a folder without files too.
    const auto figures = conn.execute(
        "SELECT COUNT(*) as cnt, COALESCE(SUM(filesize), 0) as size FROM stl_files "
        "WHERE library_folder = ? AND hidden = 0",
        {path});
    const auto last_scan =
        conn.execute("SELECT last_scan FROM library_folders WHERE dirpath = ?", {path});
    std::error_code ec;
    const auto position = positions.find(path);
    record["file_count"] = figures.at(0)["cnt"].as_int();
    record["total_size"] = figures.at(0)["size"].as_int();
    record["last_scan"] = last_scan.empty() ? Json(nullptr) : last_scan[0]["last_scan"].to_json();
    // The error_code form does not throw for a drive that cannot be reached: the folder counts as
    // not existing and the rest of the list is still built.
    record["exists"] = fs::exists(path, ec) && !ec;
    record["position"] = position == positions.end() ? kNoPosition : position->second;
    return record;
}

std::int64_t record_position(const Json& record) { return record["position"].get<std::int64_t>(); }

// insert().second is true only at the first sight of a path: ["b", "a", "b"] gives ["b", "a"].
std::vector<std::string> first_mentions(const std::vector<std::string>& order) {
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (const std::string& path : order) {
        if (seen.insert(path).second) unique.push_back(path);
    }
    return unique;
}

// Named folders come first in the order given, the others follow in their old order: folders A, B,
// C with the order C, A give C, A, B. A path without an entry is skipped, and taken keeps an entry
// from being added twice, so no configured folder is lost or doubled.
Json reordered(const Json& folders, const std::vector<std::string>& order) {
    Json result = Json::array();
    std::vector<bool> taken(folders.size(), false);
    for (const std::string& path : order) {
        for (std::size_t i = 0; i < folders.size(); ++i) {
            if (!taken[i] && entry_path(folders[i]) == path) {
                result.push_back(folders[i]);
                taken[i] = true;
                break;
            }
        }
    }
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (!taken[i]) result.push_back(folders[i]);
    }
    return result;
}

// One statement, so that additions at the same moment get positions of their own.
void insert_folder_row(const std::string& resolved, const Json& entry) {
    core::database::db_session([&](Connection& conn) {
        // In an empty table MAX is NULL, so the first folder gets -1 + 1 = 0; with the positions
        // 0, 1 and 4 the next one is 5. Gaps left by removals are not filled.
        conn.execute(
            "INSERT OR IGNORE INTO library_folders (dirpath, name, enabled, added_at, position) "
            "SELECT ?, ?, 1, ?, COALESCE(MAX(position), -1) + 1 FROM library_folders",
            {resolved, entry["name"].get<std::string>(), entry["added_at"].get<std::string>()});
        conn.commit();
    });
}

void cleanup_removed_folder(const std::string& path) {
    try {
        scanner::orchestrator::_cleanup_folder(path, core::config::DB_PATH().string(),
                                               core::config::THUMB_DIR().string());
    } catch (...) {
        // The clean-up reports its own failures; the path must leave the list.
    }
    // Reached after success and failure alike. It ends the mark set by api_remove_library_folder;
    // if it stayed, an addition of the same folder would go on waiting in _bg_add.
    end_cleaning(path);
}

}  // namespace

Json api_add_library_folder(const std::string& path, const Json& name) {
    const std::string trimmed(util::strip_unicode_space(path));
    if (trimmed.empty()) throw http::HttpError(400, std::string("Pfad ist erforderlich"));
    // Resolved before the comparison and the storing, so that two spellings of one folder that
    // resolve alike are found to be the same.
    const fs::path resolved = platform::resolve_path(trimmed);
    check_folder(resolved);
    const std::string folder = resolved.string();
    const bool named = name.is_string() && !name.get<std::string>().empty();
    const Json entry{{"path", folder},
                     {"name", named ? name.get<std::string>() : resolved.filename().string()},
                     {"enabled", true},
                     {"added_at", util::local_iso_now()}};
    // The search for a duplicate and the append work on the same cfg within one update. The 409 is
    // thrown before cfg is touched.
    core::config::update_config([&](Json& cfg) {
        Json folders = folder_list(cfg);
        for (const Json& existing : folders) {
            if (entry_path(existing) == folder) {
                throw http::HttpError(409, std::string("Ordner ist bereits in der Bibliothek"));
            }
        }
        folders.push_back(entry);
        cfg["library_folders"] = std::move(folders);
        cfg["setup_complete"] = true;
        return true;
    });
    core::tee::write_stderr_line("  + Library folder added: " + folder);
    // folder and entry are captured by value because the task can outlive this call.
    run_in_background([folder, entry] { _bg_add(folder, entry); });
    return entry;
}

void _bg_add(const std::string& resolved, const Json& entry) {
    // A clean-up of the same folder that still runs would delete the new row
    // and the files the new scan indexes.
    wait_until_not_cleaning(resolved);
    // A failed insert is only logged and the scan still starts; the folder is in the configuration
    // already and is listed with kNoPosition until it has a row.
    try {
        insert_folder_row(resolved, entry);
    } catch (const std::exception& e) {
        core::tee::write_stderr_line(
            std::string("  \u26A0 Background DB insert for folder failed: ") + e.what());
    }
    try {
        scanner::config::apply_scanner_config();
    } catch (const std::exception& e) {
        core::tee::write_stderr_line(std::string("  \u26A0 Scan options not applied: ") + e.what());
    }
    // The watcher keeps the folder list it read until told: without this a
    // folder added while Brimlow runs would not be watched until a restart.
    core::ipc_bridge::notify_config_changed();
    core::ipc_bridge::start_scan(resolved);
}

Json api_list_library_folders() {
    const Json folders = folder_list(core::config::load_config());
    Json records = core::database::db_session([&](Connection& conn) {
        // Read once for the whole list; folder_record looks each folder up by its path.
        std::map<std::string, std::int64_t> positions;
        for (const auto& row :
             conn.execute("SELECT dirpath, position FROM library_folders ORDER BY position ASC")) {
            positions.emplace(row["dirpath"].as_text(), row["position"].int_or_zero());
        }
        Json list = Json::array();
        for (const Json& entry : folders) list.push_back(folder_record(conn, entry, positions));
        return list;
    });
    // Stable, so that folders with equal positions, such as several without a row, keep the order
    // of the configuration.
    std::stable_sort(records.begin(), records.end(), [](const Json& a, const Json& b) {
        return record_position(a) < record_position(b);
    });
    return records;
}

void api_reorder_library_folders(const std::vector<std::string>& order) {
    if (order.empty()) throw http::HttpError(400, std::string("order array is required"));
    const std::vector<std::string> paths = first_mentions(order);
    // The table is written first: if this throws, the configuration keeps its old order. A path
    // without a row matches nothing in the UPDATE and is passed over.
    core::database::db_session([&](Connection& conn) {
        std::vector<core::sqlite::Params> rows;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            rows.push_back({static_cast<long long>(i), paths[i]});
        }
        conn.executemany("UPDATE library_folders SET position = ? WHERE dirpath = ?", rows);
        conn.commit();
    });
    core::config::update_config([&](Json& cfg) {
        cfg["library_folders"] = reordered(folder_list(cfg), paths);
        return true;
    });
}

Json api_remove_library_folder(const std::string& path) {
    if (path.empty()) throw http::HttpError(400, std::string("Pfad ist erforderlich"));
    core::config::update_config([&](Json& cfg) {
        Json kept = Json::array();
        for (const Json& entry : folder_list(cfg)) {
            // Compared as plain text with the stored path, without the trimming and resolving of
            // an addition. Every entry with that path is dropped.
            if (entry_path(entry) != path) kept.push_back(entry);
        }
        const bool none_left = kept.empty();
        cfg["library_folders"] = std::move(kept);
        // The counterpart of the addition, which sets the flag to true; while other folders remain
        // the flag is left as it is.
        if (none_left) cfg["setup_complete"] = false;
        return true;
    });
    core::tee::write_stderr_line("  - Library folder removed: " + path);
    // The watcher stops polling the folder (it would report its changes for
    // a rescan of a folder that is no longer in the library).
    core::ipc_bridge::notify_config_changed();
    core::ipc_bridge::cancel_scan(path);
    // Marked here and not inside the task, so that an addition arriving before the task has begun
    // already finds the mark and waits.
    begin_cleaning(path);
    try {
        run_in_background([path] { cleanup_removed_folder(path); });
    } catch (...) {
        // No task was started that could end the mark, so it is taken back here before the error
        // goes on.
        end_cleaning(path);
        throw;
    }
    return Json{{"status", "removed"}, {"path", path}};
}

}  // namespace routes::library
