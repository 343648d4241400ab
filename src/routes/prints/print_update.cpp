/*
 * Changes or deletes one row of print_log and, on a change, carries notes and status over to the
 * record inside the model's 3MF archive. The row is written and committed first; the archive is
 * touched afterwards, and only when the row is marked as embedded and the model file exists. The
 * record is found by the print time and G-code version stored in the row. The answer reports the
 * archive's outcome apart from the row's, so a change can succeed with "archive_updated" false.
 */
#include "routes/prints/print_update.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/database.h"
#include "http/request.h"
#include "http/response.h"
#include "routes/prints/archive_print_log.h"
#include "routes/prints/print_rows.h"

namespace routes::prints {

namespace {

using Json = nlohmann::ordered_json;

// The row's key to its archive record, read after the row was written; none
// when the row has gone meanwhile.
std::optional<RecordKey> record_key(std::int64_t print_id) {
    const auto rows = core::database::db_session([&](core::database::Connection& conn) {
        return conn.execute("SELECT printed_at, gcode_version FROM print_log WHERE id = ?",
                            {print_id});
    });
    if (rows.empty()) return std::nullopt;
    const auto& printed_at = rows[0]["printed_at"];
    // A print time that is not text, NULL for instance, becomes an empty string in the key.
    return RecordKey{
        number_or_zero(rows[0]["gcode_version"]),
        printed_at.type() == core::sqlite::Value::Type::Text ? printed_at.as_text() : ""};
}

}  // namespace

http::Response api_update_print(http::Request& req) {
    const std::int64_t print_id = req.path_int("print_id");
    const Json& body = req.body();
    const std::string notes = body["notes"].get<std::string>();
    const std::string status = body["status"].get<std::string>();
    const std::string material = body["material"].get<std::string>();

    const auto print = core::database::db_session([&](core::database::Connection& conn) {
        auto rows = conn.execute(
            "SELECT p.embedded_in_3mf, p.file_id, f.filepath FROM print_log p "
            "JOIN stl_files f ON p.file_id = f.id WHERE p.id = ?",
            {print_id});
        // The join also drops a print whose model has no row in stl_files, so such a print is
        // answered with 404 and not updated.
        if (rows.empty()) return rows;
        conn.execute("UPDATE print_log SET notes = ?, status = ?, material = ? WHERE id = ?",
                     {notes, status, material, print_id});
        conn.commit();
        return rows;
    });
    if (print.empty()) throw http::HttpError(404, std::string("Druckauftrag nicht gefunden"));

    bool archive_updated = false;
    const std::string filepath = print[0]["filepath"].as_text();
    std::error_code ec;
    // With the error code passed in, a path that cannot be examined counts as missing instead of
    // throwing after the row has been committed.
    if (is_truthy(print[0]["embedded_in_3mf"]) && std::filesystem::exists(filepath, ec)) {
        if (const auto key = record_key(print_id)) {
            archive_updated = update_archive_record(filepath, *key, notes, status);
        }
    }
    Json answer = Json::object();
    answer["updated"] = true;
    answer["print_id"] = print_id;
    answer["archive_updated"] = archive_updated;
    return http::Response::json(answer);
}

http::Response api_delete_print(http::Request& req) {
    const std::int64_t print_id = req.path_int("print_id");
    // An id without a row deletes nothing and gets the same answer.
    core::database::db_session([&](core::database::Connection& conn) {
        conn.execute("DELETE FROM print_log WHERE id = ?", {print_id});
        conn.commit();
    });
    return http::Response::json({{"deleted", print_id}});
}

}  // namespace routes::prints
