/*
 * Deletes the index rows of vanished files and reads rows by id, each public call that touches the
 * database opening its own connection. Deletion has two stages: delete_row looks up and removes
 * the row of each path, and once all of that is committed the collected thumbnail names are worked
 * through. The id queries let a caller remember the newest row and later ask for what was added
 * after it.
 */
#include "scanner/watcher/vanished_rows.h"

#include <chrono>
#include <optional>
#include <vector>

#include "core/sqlite.h"
#include "scanner/orchestrator/file_rows.h"

namespace scanner::watcher {

namespace {

using core::sqlite::Connection;
using core::sqlite::Value;

constexpr std::chrono::milliseconds kBusyWait{10'000};

Connection open_connection(const std::string& db_path) {
    Connection conn = Connection::open(db_path, kBusyWait);
    conn.execute("PRAGMA journal_mode=WAL");
    // SQLite holds this setting per connection and ignores it inside a transaction, so it is set
    // on each open, before any write.
    conn.execute("PRAGMA foreign_keys=ON");
    return conn;
}

// The thumbnail name of the deleted row, or empty when it had none.
std::optional<std::string> delete_row(Connection& conn, const std::string& path) {
    const auto rows =
        conn.execute("SELECT id, thumbnail_path FROM stl_files WHERE filepath = ?", {Value(path)});
    if (rows.empty()) return std::nullopt;
    const Value& thumbnail = rows.front()["thumbnail_path"];
    // The read ran outside the transaction: a move may have renamed the row since.
    if (!orchestrator::delete_file_row(conn, rows.front()["id"].as_int(), path)) {
        return std::nullopt;
    }
    return thumbnail.type() == Value::Type::Text ? thumbnail.as_text() : std::string();
}

}  // namespace

std::vector<std::string> delete_vanished_rows(const std::string& db_path,
                                              const std::string& thumb_dir,
                                              const std::vector<std::string>& paths) {
    std::vector<std::string> deleted;
    if (paths.empty()) return deleted;
    Connection conn = open_connection(db_path);
    std::vector<std::string> thumbnails;
    for (const std::string& path : paths) {
        // An empty text still means that a row was deleted, so the path is reported even when
        // there is no thumbnail to remove.
        if (std::optional<std::string> thumbnail = delete_row(conn, path)) {
            deleted.push_back(path);
            if (!thumbnail->empty()) thumbnails.push_back(std::move(*thumbnail));
        }
    }
    // Removed files cannot be rolled back, so the deletions become final before any thumbnail
    // goes.
    conn.commit();
    for (const std::string& name : thumbnails) {
        try {
            orchestrator::remove_unshared_thumbnail(conn, thumb_dir, name);
        } catch (const core::sqlite::Error&) {
            // The rows are gone; a thumbnail left behind is only a stray file.
        }
    }
    return deleted;
}

RowsIndexedAfter rows_indexed_after(const std::string& db_path, std::int64_t after) {
    RowsIndexedAfter rows{after, {}};
    Connection conn = open_connection(db_path);
    for (const auto& row :
         conn.execute("SELECT id, filepath FROM stl_files WHERE id > ? ORDER BY id",
                      {Value(static_cast<long long>(after))})) {
        // Ascending order leaves the highest id here at the end: ids 5 and 8 after 3 give 8, no
        // rows give 3.
        rows.newest_id = row["id"].as_int();
        rows.paths.push_back(row["filepath"].text_or_empty());
    }
    return rows;
}

std::int64_t newest_row_id(const std::string& db_path) {
    Connection conn = open_connection(db_path);
    // MAX over an empty table is NULL, which COALESCE turns into 0.
    return conn.scalar_int("SELECT COALESCE(MAX(id), 0) FROM stl_files");
}

}  // namespace scanner::watcher
