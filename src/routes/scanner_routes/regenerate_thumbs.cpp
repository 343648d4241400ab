/*
 * Marks a selection of model files for new processing by setting their file_hash to NULL, then
 * asks the scanner to visit the folders they lie in. The request body is reduced to a single
 * criterion, which steers the query, the update, the log line and the choice of folders alike.
 * Selecting and clearing happen in one database session that is committed before any scan is
 * requested, so the scanner finds the cleared hashes. The scans themselves run elsewhere: the
 * answer is sent once they have been asked for, not when they are done.
 */
#include "routes/scanner_routes/regenerate_thumbs.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/ipc_bridge/requests.h"
#include "core/tee.h"
#include "http/request.h"
#include "http/response.h"
#include "routes/id_chunks.h"
#include "scanner/config.h"

namespace routes::scanner_routes {

namespace {

using Json = nlohmann::ordered_json;
using core::database::Connection;

// The switches below handle each value separately, so a new criterion needs a query and a label
// there. In clear_hashes and request_scans it would fall into the last branch, which works with
// the selected ids and their library folders.
enum class Criterion { tag, category, filetype, favorite, new_only, path, all };

struct Selection {
    Criterion criterion = Criterion::all;
    // Stays null for favorite, new_only and all, which need no value.
    Json value;  // the tag or category id, the file type or the folder
};

// What select_rows found among the visible rows. The ids give the count in the answer; the folders
// are a set, so a folder holding many selected files is scanned once.
struct Selected {
    std::vector<std::int64_t> ids;
    std::set<std::string> library_folders;  // non-empty ones
};

// A folder as the rows store it: no trailing "/" (the root stays "/"), and
// the prefix of everything below it.
struct Folder {
    std::string path;
    std::string below;
};

Folder folder_of(std::string path) {
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    // "/models/" gives the path "/models" and the prefix "/models/"; "/" gives "/" for both, since
    // adding another slash would match nothing below the root.
    return {path, path.ends_with('/') ? path : path + "/"};
}

// The rows of a folder: its library folder's rows, its own and those of
// every folder below it (whole components: "Models" never takes
// "Models-alt", and "_" is an ordinary character).
constexpr const char* kInFolder =
    "(library_folder = ? OR directory = ? OR substr(directory, 1, length(?)) = ?)";

core::sqlite::Params folder_params(const Folder& folder) {
    // One value for each question mark of kInFolder, in its order; the prefix comes twice, once
    // for its length and once for the comparison.
    return {folder.path, folder.path, folder.below, folder.below};
}

// The first criterion that is set decides; the others are ignored.
Selection deciding_criterion(const Json& body) {
    // Null and 0 both mean that no tag was chosen. With tag 3 and path "/models" sent together,
    // the rows with tag 3 are taken wherever they lie.
    if (body["tag"].is_number_integer() && body["tag"].get<std::int64_t>() != 0)
        return {Criterion::tag, body["tag"]};
    if (body["category"].is_number_integer() && body["category"].get<std::int64_t>() != 0)
        return {Criterion::category, body["category"]};
    if (!body["filetype"].get_ref<const std::string&>().empty())
        return {Criterion::filetype, body["filetype"]};
    if (body["favorite"].get<bool>()) return {Criterion::favorite, nullptr};
    if (body["new_only"].get<bool>()) return {Criterion::new_only, nullptr};
    if (!body["path"].get_ref<const std::string&>().empty()) return {Criterion::path, body["path"]};
    // Nothing was set: the defaults of Selection stand for the whole library.
    return {};
}

std::string text_of(const Json& value) {
    // A string is taken as it is, because dump would put quotes around it; an id such as 7 becomes
    // "7".
    return value.is_string() ? value.get<std::string>() : value.dump();
}

Selected select_rows(Connection& conn, const Selection& selection) {
    // Each case ends its text with "AND " or, for the whole library, with "WHERE ", so that the
    // condition on hidden rows can be appended once for all of them. A new case has to end in the
    // same way.
    std::string sql = "SELECT f.id, f.library_folder FROM stl_files f ";
    core::sqlite::Params params;
    switch (selection.criterion) {
        case Criterion::tag:
            sql += "JOIN file_tags t ON t.file_id = f.id WHERE t.tag_id = ? AND ";
            params.emplace_back(static_cast<long long>(selection.value.get<std::int64_t>()));
            break;
        case Criterion::category:
            sql += "JOIN file_categories c ON c.file_id = f.id WHERE c.category_id = ? AND ";
            params.emplace_back(static_cast<long long>(selection.value.get<std::int64_t>()));
            break;
        case Criterion::filetype:
            sql += "WHERE f.file_type = ? AND ";
            params.emplace_back(selection.value.get<std::string>());
            break;
        case Criterion::favorite:
            sql += "WHERE f.favorite = 1 AND ";
            break;
        case Criterion::new_only:
            sql += "WHERE f.seen = 0 AND ";
            break;
        case Criterion::path:
            // kInFolder names its columns without the alias f, which is unambiguous here because
            // this case joins no other table.
            sql += std::string("WHERE ") + kInFolder + " AND ";
            params = folder_params(folder_of(selection.value.get<std::string>()));
            break;
        case Criterion::all:
            sql += "WHERE ";
            break;
    }
    Selected selected;
    for (const auto& row : conn.execute(sql + "f.hidden = 0", params)) {
        selected.ids.push_back(row["id"].as_int());
        const auto& folder = row["library_folder"];
        // A row without a library folder is still counted and cleared, but adds no folder to scan.
        if (folder.type() == core::sqlite::Value::Type::Text && !folder.as_text().empty()) {
            selected.library_folders.insert(folder.as_text());
        }
    }
    return selected;
}

// A folder's rows and the whole library are cleared hidden rows included.
void clear_hashes(Connection& conn, const Selection& selection, const Selected& selected) {
    // The condition is applied afresh instead of using the ids, because those leave out hidden
    // rows. The number of rows cleared can therefore exceed the "affected" count: with 10 visible
    // and 2 hidden files in a folder, 12 are cleared and 10 reported.
    if (selection.criterion == Criterion::path) {
        conn.execute(std::string("UPDATE stl_files SET file_hash = NULL WHERE ") + kInFolder,
                     folder_params(folder_of(selection.value.get<std::string>())));
    } else if (selection.criterion == Criterion::all) {
        conn.execute("UPDATE stl_files SET file_hash = NULL");
    } else {
        // Going by id clears just the visible rows found before; a hidden file with the same tag
        // keeps its hash.
        execute_for_id_chunks(conn, "UPDATE stl_files SET file_hash = NULL WHERE id IN ",
                              selected.ids);
    }
}

std::string console_label(const Selection& selection) {
    switch (selection.criterion) {
        case Criterion::tag:
            return "tag=" + text_of(selection.value);
        case Criterion::category:
            return "category=" + text_of(selection.value);
        case Criterion::filetype:
            return "filetype=" + text_of(selection.value);
        case Criterion::favorite:
            return "favorites";
        case Criterion::new_only:
            return "new";
        case Criterion::path:
            return text_of(selection.value);
        case Criterion::all:
            break;
    }
    // Reached by the case all, which leaves the switch without returning.
    return "ALL";
}

// The library folder of a row of the folder; the folder itself only when it
// lies in a library folder (the scanner indexes nothing else).
void request_folder_scan(const std::string& path) {
    const Folder folder = folder_of(path);
    // One row is enough, since only its library folder is wanted. The scan then covers that whole
    // library folder: for "/lib/a" with a row stored under "/lib", it is "/lib" that is scanned.
    const auto rows = core::database::db_session([&](Connection& conn) {
        return conn.execute(std::string("SELECT library_folder FROM stl_files WHERE ") + kInFolder +
                                " AND library_folder IS NOT NULL AND library_folder != '' LIMIT 1",
                            folder_params(folder));
    });
    if (!rows.empty()) {
        core::ipc_bridge::start_scan(rows[0]["library_folder"].as_text());
        return;
    }
    // No row names a library folder, for example because nothing there has been indexed yet. The
    // path is then checked against the configured roots, and outside of them no scan is requested.
    const auto roots = core::config::get_library_roots();
    if (!core::config::_resolve_library_folder(path, roots).empty()) {
        core::ipc_bridge::start_scan(path);
    }
}

void request_scans(const Selection& selection, const Selected& selected) {
    if (selection.criterion == Criterion::path) {
        request_folder_scan(selection.value.get<std::string>());
    } else if (selection.criterion == Criterion::all) {
        // The folders come from the configuration rather than from the rows, so library folders
        // without any selected row are scanned too. With an empty list no scan is requested.
        const Json cfg = core::config::load_config();
        const Json folders = cfg.value("library_folders", Json::array());
        if (core::config::is_truthy(folders)) core::ipc_bridge::start_scan_all(folders);
    } else {
        // Tag, category, file type, favourites and new rows can be spread over several library
        // folders, and each of these gets a request of its own.
        for (const std::string& folder : selected.library_folders) {
            core::ipc_bridge::start_scan(folder);
        }
    }
}

}  // namespace

http::Response api_regenerate_thumbs(http::Request& req) {
    const Selection selection = deciding_criterion(req.body());
    // Selection and clearing share the session, and the commit comes before the scan requests
    // further down: a scanner that started earlier could still read the old hashes and take the
    // files as processed.
    const Selected selected = core::database::db_session([&](Connection& conn) {
        Selected rows = select_rows(conn, selection);
        clear_hashes(conn, selection, rows);
        conn.commit();
        return rows;
    });
    core::tee::write_stderr_line("  \U0001F504 Regenerating thumbnails for " +
                                 std::to_string(selected.ids.size()) +
                                 " files: " + console_label(selection));
    // The scanner's settings are applied before the first request, the same order that a rescan
    // keeps.
    scanner::config::apply_scanner_config();
    request_scans(selection, selected);
    Json answer = Json::object();
    answer["status"] = "regenerating";
    // Counts the selected visible rows, not files already processed; it is 0 when nothing matched,
    // and the status stays the same.
    answer["affected"] = selected.ids.size();
    return http::Response::json(answer);
}

}  // namespace routes::scanner_routes
