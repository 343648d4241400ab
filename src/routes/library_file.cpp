/*
 * Reads the named columns of one stl_files row and turns an empty result into a 404, so that a
 * caller always gets a row and needs no check.
 */
#include "routes/library_file.h"

#include <string>

#include "core/database.h"
#include "http/response.h"

namespace routes {

core::sqlite::Row library_file_or_404(std::int64_t file_id, std::string_view columns) {
    auto rows = core::database::db_session([&](core::database::Connection& conn) {
        return conn.execute("SELECT " + std::string(columns) + " FROM stl_files WHERE id = ?",
                            {static_cast<long long>(file_id)});
    });
    if (rows.empty()) throw http::HttpError(404, std::string("Datei nicht gefunden"));
    return std::move(rows[0]);
}

}  // namespace routes
