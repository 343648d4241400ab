/*
 * Drops a directory and what lies below it from the index. api_remove_directory counts the
 * matching files and answers straight away, while _directory_cleanup deletes the rows on a
 * background thread in one transaction and then the thumbnails. Both normalize the path and build
 * their condition the same way, but the clean-up selects anew, so its number can differ from the
 * count answered.
 */
#include "routes/library/directory_cleanup.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/tee.h"
#include "http/response.h"
#include "routes/id_chunks.h"
#include "routes/library/background.h"

namespace routes::library {

namespace {

using Json = nlohmann::ordered_json;
using core::database::Connection;
using core::sqlite::Params;

// The rows of a column in the directory N or below it, matched by exact text
// and prefix: "_" and "%" in the path are ordinary characters, and the root
// forms match themselves only.
struct DirectoryCondition {
    std::string sql;
    Params params;
};

// For "C:/models" this matches "C:/models" and "C:/models/a" but not "C:/models2", because the
// compared prefix ends in "/". The parameters follow the order of the placeholders: equality,
// length, prefix. The column becomes part of the SQL text, so it must be a fixed name and not
// input.
DirectoryCondition directory_condition(std::string_view column, const std::string& normalized) {
    const std::string expr = _normalized_sql_path_expr(column);
    // Without this case an empty path would get the prefix "/" and so match all absolute Unix
    // paths.
    if (normalized.empty() || normalized == "/") return {"(" + expr + " = ?)", {normalized}};
    const std::string below = normalized + "/";
    return {"(" + expr + " = ? OR substr(" + expr + ", 1, length(?)) = ?)",
            {normalized, below, below}};
}

struct SelectedFiles {
    std::vector<std::int64_t> ids;
    std::vector<std::string> thumbnails;
};

SelectedFiles select_files(Connection& conn, const DirectoryCondition& files) {
    SelectedFiles selected;
    for (const auto& row : conn.execute(
             "SELECT id, thumbnail_path FROM stl_files WHERE " + files.sql, files.params)) {
        selected.ids.push_back(row["id"].as_int());
        const auto& thumbnail = row["thumbnail_path"];
        // Files without a thumbnail add no entry, so the two lists can differ in length and must
        // not be paired by index.
        if (!thumbnail.is_null() && !thumbnail.as_text().empty()) {
            selected.thumbnails.push_back(thumbnail.as_text());
        }
    }
    return selected;
}

// Logs the change while the rows still exist, then deletes the rows that refer to a file before
// the file itself, so that no step leaves links to a missing file. The commit is the caller's.
void delete_rows(Connection& conn, const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return;
    core::database::log_file_changes(conn, ids, "deleted");
    // Table names cannot be bound as parameters, so they come from this fixed list.
    for (const char* table : {"file_tags", "file_categories", "print_log"}) {
        routes::execute_for_id_chunks(
            conn, std::string("DELETE FROM ") + table + " WHERE file_id IN ", ids);
    }
    routes::execute_for_id_chunks(conn, "DELETE FROM stl_files WHERE id IN ", ids);
}

}  // namespace

// "D:\models\" becomes "D:/models", while a drive root such as "C:\" becomes "C:/" and keeps its
// slash.
std::string _normalize_path_for_compare(std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    if (text.empty() || text == "/" || (text.size() == 3 && text.ends_with(":/"))) return text;
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// char(92) is the backslash, written this way to need no escaping. Trailing slashes in the column
// stay, yet a stored "D:/models/" still matches "D:/models" through the prefix test.
std::string _normalized_sql_path_expr(std::string_view column) {
    return "REPLACE(" + std::string(column) + ", char(92), '/')";
}

Json api_remove_directory(const std::string& path) {
    if (path.empty()) throw http::HttpError(400, std::string("Pfad ist erforderlich"));
    const DirectoryCondition files =
        directory_condition("directory", _normalize_path_for_compare(path));
    // Counted before the clean-up starts, since afterwards its rows might already be gone.
    const std::int64_t count = core::database::db_session([&](Connection& conn) {
        return conn.execute("SELECT COUNT(*) FROM stl_files WHERE " + files.sql, files.params)
            .at(0)[0]
            .as_int();
    });
    // path is captured by copy, because the thread can outlive this call and its argument.
    run_in_background([path] { _directory_cleanup(path); });
    core::tee::write_stderr_line("  \U0001F9F9 Cleanup started for " + std::to_string(count) +
                                 " files from directory: " + path);
    return Json{{"status", "removed"}, {"path", path}, {"files_removed", count}};
}

void _directory_cleanup(const std::string& dirpath) {
    // Background work must not throw and the answer has already been decided, so a failure ends as
    // a line on stderr.
    try {
        const std::string normalized = _normalize_path_for_compare(dirpath);
        const DirectoryCondition files = directory_condition("directory", normalized);
        const DirectoryCondition pins = directory_condition("path", normalized);
        // Selection and deletions share one session with a single commit at the end. An exception
        // before it skips the commit and the thumbnail deletion as well.
        const SelectedFiles selected = core::database::db_session([&](Connection& conn) {
            SelectedFiles found = select_files(conn, files);
            delete_rows(conn, found.ids);
            conn.execute("DELETE FROM folder_pins WHERE " + pins.sql, pins.params);
            conn.commit();
            return found;
        });
        // Only now that the rows are gone: a failed run keeps its images.
        core::config::_delete_thumbnails_batch(selected.thumbnails);
        core::tee::write_stderr_line("  \U0001F9F9 Cleaned up " +
                                     std::to_string(selected.ids.size()) +
                                     " files from directory: " + dirpath);
    } catch (const std::exception& e) {
        core::tee::write_stderr_line("  \u26A0 Directory cleanup error for " + dirpath + ": " +
                                     e.what());
    }
}

}  // namespace routes::library
