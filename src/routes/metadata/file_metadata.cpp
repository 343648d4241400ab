/*
 * Writes the favourite flag, rating, notes and link sets of a single file, each in its own
 * db_write_retry callback with one commit. The writes to the file's row use the number of changed
 * rows to tell whether the file exists, which spares a query beforehand. Rating and notes share
 * update_file_row; the toggle stands apart because it must also read the new value back.
 */
#include "routes/metadata/file_metadata.h"

#include <algorithm>

#include "core/database.h"
#include "http/response.h"

namespace routes::metadata {

namespace {

using core::database::Connection;

[[noreturn]] void file_not_found() {
    throw http::HttpError(404, std::string("Datei nicht gefunden"));
}

// One UPDATE of the file's row, committed; 404 when the row is not there.
void update_file_row(std::int64_t file_id, const char* sql, const core::sqlite::Value& value) {
    core::database::db_write_retry([&](Connection& conn) {
        conn.execute(sql, {value, static_cast<long long>(file_id)});
        // SQLite counts matched rows even when the value stays the same, so storing an equal
        // rating or note is no 404.
        const bool found = conn.changes() > 0;
        conn.commit();
        if (!found) file_not_found();
    });
}

}  // namespace

std::int64_t api_toggle_favorite(std::int64_t file_id) {
    return core::database::db_write_retry([&](Connection& conn) {
        // Flipped within the statement (1 - 0 = 1, 1 - 1 = 0) rather than read and written back,
        // so that two toggles at the same moment cannot both start from the same old value.
        conn.execute("UPDATE stl_files SET favorite = 1 - favorite WHERE id = ?",
                     {static_cast<long long>(file_id)});
        const bool found = conn.changes() > 0;
        conn.commit();
        if (!found) file_not_found();
        return conn
            .execute("SELECT favorite FROM stl_files WHERE id = ?",
                     {static_cast<long long>(file_id)})
            .at(0)[0]
            .as_int();
    });
}

std::int64_t api_set_rating(std::int64_t file_id, std::int64_t rating) {
    // Values outside the range are moved to its nearer end and not refused: 7 is stored as 5 and
    // -2 as 0.
    const std::int64_t stored = std::clamp<std::int64_t>(rating, 0, 5);
    update_file_row(file_id, "UPDATE stl_files SET rating = ? WHERE id = ?",
                    static_cast<long long>(stored));
    return stored;
}

void api_set_notes(std::int64_t file_id, const std::string& notes) {
    update_file_row(file_id, "UPDATE stl_files SET notes = ? WHERE id = ?", notes);
}

void replace_file_links(std::int64_t file_id, LinkKind kind, const std::vector<std::int64_t>& ids) {
    const bool tags = kind == LinkKind::tags;
    const char* remove = tags ? "DELETE FROM file_tags WHERE file_id = ?"
                              : "DELETE FROM file_categories WHERE file_id = ?";
    const char* insert =
        tags ? "INSERT OR IGNORE INTO file_tags (file_id, tag_id) VALUES (?, ?)"
             : "INSERT OR IGNORE INTO file_categories (file_id, category_id) VALUES (?, ?)";
    core::database::db_write_retry([&](Connection& conn) {
        // The old links go first, so an empty list simply leaves the file without any. Deletion
        // and inserts share the commit below; without it a failed insert would cost the file its
        // earlier links.
        conn.execute(remove, {static_cast<long long>(file_id)});
        for (const std::int64_t id : ids) {
            conn.execute(insert, {static_cast<long long>(file_id), static_cast<long long>(id)});
        }
        conn.commit();
    });
}

}  // namespace routes::metadata
