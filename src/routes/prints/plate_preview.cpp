/*
 * Answers the plate picture of a print, or of a place in a model's archive, as PNG. Both routes
 * reduce their input to a file path and a G-code version, with which plate_picture_answer reads
 * the archive. Each miss tested for on the way ends in a 404.
 */
#include "routes/prints/plate_preview.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/threemf_embed.h"
#include "http/request.h"
#include "http/response.h"
#include "routes/prints/print_pairing.h"
#include "routes/prints/print_rows.h"

namespace routes::prints {

namespace {

[[noreturn]] void not_found() { throw http::HttpError(404, std::string("Not Found")); }

http::Response plate_picture_answer(const std::string& filepath, std::int64_t version) {
    // A version of 0, or one too large for an int, asks for the newest picture.
    auto picture = core::threemf_embed::extract_plate_preview(filepath, archive_version(version));
    if (!picture || picture->empty()) {
        throw http::HttpError(404, std::string("Kein Plate-Preview in 3MF"));
    }
    return http::Response::bytes(std::move(*picture), "image/png");
}

}  // namespace

http::Response api_plate_preview(http::Request& req) {
    const std::int64_t print_id = req.path_int("print_id");
    const auto rows = core::database::db_session([&](core::database::Connection& conn) {
        return conn.execute(
            "SELECT p.embedded_in_3mf, p.gcode_version, f.filepath FROM print_log p "
            "JOIN stl_files f ON p.file_id = f.id WHERE p.id = ?",
            {print_id});
    });
    // An unknown print and a row without embedded G-code get the same 404; the inner JOIN also
    // drops a print whose file has no stl_files row.
    if (rows.empty() || !is_truthy(rows[0]["embedded_in_3mf"])) {
        throw http::HttpError(404, std::string("Kein eingebettetes Preview"));
    }
    return plate_picture_answer(rows[0]["filepath"].as_text(),
                                number_or_zero(rows[0]["gcode_version"]));
}

http::Response api_file_plate_preview(http::Request& req) {
    const std::int64_t file_id = req.path_int("file_id");
    const std::int64_t index = req.path_int("index");
    if (index < 0) not_found();
    const auto rows = core::database::db_session([&](core::database::Connection& conn) {
        return conn.execute("SELECT filepath FROM stl_files WHERE id = ?", {file_id});
    });
    if (rows.empty()) not_found();
    const std::string filepath = rows[0]["filepath"].as_text();
    std::error_code ec;
    // With the error_code overload a failing check counts as absent instead of throwing, so it
    // ends in a 404 too.
    if (!std::filesystem::exists(filepath, ec)) not_found();
    const auto data = core::threemf_embed::read_print_data(filepath);
    if (!data) not_found();
    const nlohmann::ordered_json records = newest_first(*data);
    // Places count from the newest record: with three records, index 0 is the last one stored, 2
    // the first, and 3 is refused.
    if (static_cast<std::size_t>(index) >= records.size()) not_found();
    return plate_picture_answer(filepath, record_version(records[index]));
}

}  // namespace routes::prints
