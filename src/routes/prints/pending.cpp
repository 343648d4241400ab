/*
 * Stores, lists and removes pending_prints rows for the HTTP routes. Each handler runs its SQL
 * inside one db_session and builds the JSON answer after the session returns; the two that write
 * commit before it ends.
 */
#include "routes/prints/pending.h"

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "http/request.h"
#include "http/response.h"

namespace routes::prints {

using Json = nlohmann::ordered_json;

http::Response api_create_pending(http::Request& req) {
    const Json& body = req.body();
    const Json& file_id = body["file_id"];
    // Null and 0 both count as no file, and the 400 is thrown before a session is opened.
    if (file_id.is_null() || file_id.get<std::int64_t>() == 0) {
        throw http::HttpError(400, std::string("file_id required"));
    }
    const std::int64_t new_id = core::database::db_session([&](core::database::Connection& conn) {
        conn.execute(
            "INSERT INTO pending_prints (file_id, slicer_name, thumb_url) VALUES (?, ?, ?)",
            {file_id.get<std::int64_t>(), body["slicer_name"].get<std::string>(),
             body["thumb_url"].get<std::string>()});
        conn.commit();
        // SQLite keeps the last rowid per connection, so it is read on the connection that did the
        // insert.
        return conn.last_insert_rowid();
    });
    return http::Response::json({{"id", new_id}, {"file_id", file_id}});
}

http::Response api_list_pending(http::Request&) {
    const auto rows = core::database::db_session([](core::database::Connection& conn) {
        // The LEFT JOIN keeps a pending row whose file has no stl_files row; filename and
        // thumbnail_path are then NULL.
        return conn.execute(
            "SELECT pp.*, sf.filename, sf.thumbnail_path FROM pending_prints pp "
            "LEFT JOIN stl_files sf ON pp.file_id = sf.id ORDER BY pp.created_at DESC, pp.id DESC");
    });
    Json items = Json::array();
    for (const auto& row : rows) items.push_back(row.to_json());
    return http::Response::json(items);
}

http::Response api_delete_pending(http::Request& req) {
    const std::int64_t pending_id = req.path_int("pending_id");
    core::database::db_session([&](core::database::Connection& conn) {
        conn.execute("DELETE FROM pending_prints WHERE id = ?", {pending_id});
        conn.commit();
    });
    // An id that matches no row deletes nothing and gets the same answer.
    return http::Response::json({{"deleted", pending_id}});
}

}  // namespace routes::prints
