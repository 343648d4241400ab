/*
 * Gathers the welcome screen's lists and counts within one database session and answers them as
 * one JSON object. The file lists pass through cards, which turns each result row into a card with
 * _file_dict, while the folder list has its own query and shape. The queries select different
 * columns, so _file_dict writes null for the optional ones that a query leaves out. Hidden files
 * are left out of the lists and the counts alike.
 */
#include "routes/health/welcome.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "core/database.h"
#include "http/response.h"

namespace routes::health {

namespace {

using core::database::Connection;
using Json = nlohmann::ordered_json;

// Searches the row's column names before reading, so that a column the query did not select gives
// null and row[column] is not asked for it.
Json column_or_null(const core::sqlite::Row& row, const char* column) {
    const auto& columns = row.columns();
    if (std::find(columns.begin(), columns.end(), column) == columns.end()) return nullptr;
    return row[column].to_json();
}

// Keeps what follows the last "/": "/data/thumbs/ab.png" gives "/api/thumbnails/ab.png". Without a
// slash rfind returns npos, and npos + 1 wraps to 0, so the whole name is kept. A NULL, non-text
// or empty path gives null.
Json thumbnail_url(const core::sqlite::Value& thumbnail_path) {
    if (thumbnail_path.type() != core::sqlite::Value::Type::Text) return nullptr;
    const std::string& path = thumbnail_path.as_text();
    if (path.empty()) return nullptr;
    return "/api/thumbnails/" + path.substr(path.rfind('/') + 1);
}

Json cards(Connection& conn, const char* sql) {
    Json list = Json::array();
    for (const auto& row : conn.execute(sql)) list.push_back(_file_dict(row));
    return list;
}

// The inner query counts per folder, so a folder without visible files stays in the list with 0. A
// file belongs to a folder when its library_folder equals dirpath exactly.
Json folder_summaries(Connection& conn) {
    Json list = Json::array();
    for (const auto& row : conn.execute(
             "SELECT lf.id, lf.dirpath, lf.position, (SELECT COUNT(*) FROM stl_files sf WHERE "
             "sf.library_folder=lf.dirpath AND sf.hidden=0) as file_count FROM library_folders lf "
             "ORDER BY lf.position ASC")) {
        list.push_back(Json{{"id", row["id"].to_json()},
                            {"path", row["dirpath"].to_json()},
                            {"file_count", row["file_count"].to_json()}});
    }
    return list;
}

}  // namespace

// id, filename, file_type and thumbnail_path are read directly, so a query handed to cards must
// select these four under exactly these names. The ordered JSON type keeps the keys in the order
// they are set here.
Json _file_dict(const core::sqlite::Row& row) {
    Json card = Json::object();
    card["id"] = row["id"].to_json();
    card["filename"] = row["filename"].to_json();
    card["file_type"] = row["file_type"].to_json();
    card["filesize"] = column_or_null(row, "filesize");
    card["thumbnail"] = thumbnail_url(row["thumbnail_path"]);
    card["created_at"] = column_or_null(row, "file_created_at");
    card["last_viewed_at"] = column_or_null(row, "last_viewed_at");
    return card;
}

http::Response api_welcome_data(http::Request&) {
    return core::database::db_session([](Connection& conn) {
        Json answer = Json::object();
        answer["new_files"] =
            cards(conn,
                  "SELECT id, filename, file_type, filesize, thumbnail_path, file_created_at FROM "
                  "stl_files WHERE seen=0 AND hidden=0 ORDER BY file_created_at DESC LIMIT 5");
        // Counted on its own because the list above stops at 5 rows; the two WHERE conditions must
        // stay the same.
        answer["new_count"] =
            conn.scalar_int("SELECT COUNT(*) FROM stl_files WHERE seen=0 AND hidden=0");
        // The left join leaves fc.file_id NULL just for files without a link, so a file cannot
        // appear twice here, however many categories others have.
        answer["uncategorized"] = cards(
            conn,
            "SELECT f.id, f.filename, f.file_type, f.filesize, f.thumbnail_path, f.file_created_at "
            "FROM stl_files f LEFT JOIN file_categories fc ON f.id = fc.file_id WHERE fc.file_id "
            "IS NULL AND f.hidden=0 ORDER BY f.file_created_at DESC LIMIT 5");
        // The visible files less those with a category: a look-up per link,
        // of which there are far fewer than files.
        answer["uncategorized_count"] = conn.scalar_int(
            "SELECT (SELECT COUNT(*) FROM stl_files WHERE hidden=0) - (SELECT COUNT(DISTINCT "
            "fc.file_id) FROM file_categories fc JOIN stl_files f ON f.id = fc.file_id "
            "WHERE f.hidden=0)");
        // This query selects neither filesize nor file_created_at, so its cards carry null for
        // "filesize" and "created_at".
        answer["recent_viewed"] = cards(
            conn,
            "SELECT id, filename, file_type, thumbnail_path, last_viewed_at FROM stl_files WHERE "
            "last_viewed_at IS NOT NULL AND hidden=0 ORDER BY last_viewed_at DESC LIMIT 8");
        answer["folders"] = folder_summaries(conn);
        answer["total_files"] = conn.scalar_int("SELECT COUNT(*) FROM stl_files WHERE hidden=0");
        answer["favorite_count"] =
            conn.scalar_int("SELECT COUNT(*) FROM stl_files WHERE favorite=1 AND hidden=0");
        return http::Response::json(answer);
    });
}

}  // namespace routes::health
