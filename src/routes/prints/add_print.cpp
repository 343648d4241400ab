/*
 * Records a print in two steps: the row is inserted and committed with gcode_version 0, then a
 * second session writes the version counted in the model's 3MF archive. A failure in the second
 * step therefore leaves a complete row and a normal answer. Failures of the first step are sorted:
 * a missing model file becomes 404, a storage failure is passed on as it is, and the rest is
 * logged and becomes 500.
 */
#include "routes/prints/add_print.h"

#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/database.h"
#include "core/storage_failure.h"
#include "core/tee.h"
#include "core/threemf_embed.h"
#include "http/request.h"
#include "http/response.h"
#include "routes/prints/print_rows.h"
#include "util/time_text.h"

namespace routes::prints {

namespace {

using Json = nlohmann::ordered_json;

// The body members stored one to one, after file_id and before gcode_version.
constexpr std::string_view kBodyColumns[] = {
    "printer",
    "slicer",
    "status",
    "material",
    "layer_height",
    "infill",
    "duration_min",
    "notes",
    "printed_at",
    "gcode_path",
    "plate_thumbnail",
    "printer_model",
    "slicer_version",
    "nozzle_diameter",
    "filament_type",
    "filament_color",
    "filament_length_mm",
    "filament_weight_g",
    "estimated_time_min",
    "total_layers",
    "max_z_height",
    "layer_height_gcode",
    "wall_loops",
    "infill_pattern",
    "support_enabled",
    "bed_type",
    "print_profile",
    "outer_wall_speed",
    "inner_wall_speed",
    "travel_speed",
    "retraction_length",
    "acceleration",
    "nozzle_temp",
    "object_count",
    "metadata_json",
};

// Column names, question marks and parameters grow in step, so the nth mark belongs to the nth
// parameter. The names come from the fixed list and the request's values travel only as bound
// parameters.
std::int64_t insert_row(std::int64_t file_id, const Json& body) {
    std::string columns = "file_id";
    std::string marks = "?";
    core::sqlite::Params params = {file_id};
    for (const std::string_view column : kBodyColumns) {
        columns += ", " + std::string(column);
        marks += ", ?";
        // On a const object operator[] cannot add a missing member, so the body must hold each
        // listed column, with null where the client gave nothing.
        const Json& value = body[std::string(column)];
        // Only printed_at has a substitute: null or empty text becomes the local time of the
        // insert.
        const bool now = column == "printed_at" && (value.is_null() || value == "");
        params.push_back(now ? core::sqlite::Value(util::local_iso_now()) : sql_value(value));
    }
    columns += ", gcode_version";
    marks += ", ?";
    params.emplace_back(0);
    return core::database::db_session([&](core::database::Connection& conn) {
        conn.execute("INSERT INTO print_log (" + columns + ") VALUES (" + marks + ")", params);
        conn.commit();
        // The row id belongs to the connection, so it has to be read inside the session that made
        // the insert.
        return conn.last_insert_rowid();
    });
}

// The number of G-code versions the model's archive holds, 0 without any.
std::int64_t archive_version_count(std::int64_t file_id) {
    const auto rows = core::database::db_session([&](core::database::Connection& conn) {
        return conn.execute("SELECT filepath, file_type FROM stl_files WHERE id = ?", {file_id});
    });
    // A model without a row, of another type, without its file or without print data counts as
    // having no versions; none of these is an error.
    if (rows.empty() || !is_3mf_type(rows[0]["file_type"])) return 0;
    const std::string filepath = rows[0]["filepath"].as_text();
    std::error_code ec;
    if (!std::filesystem::exists(filepath, ec)) return 0;
    const auto data = core::threemf_embed::read_print_data(filepath);
    if (!data) return 0;
    return data->value("_gcode_version_count", 0);
}

// Links the row to the version; returns the version the row now holds.
std::int64_t link_version(std::int64_t print_id, std::int64_t version) {
    // The insert has already stored 0, so there is nothing to write.
    if (version <= 0) return 0;
    return core::database::db_session([&](core::database::Connection& conn) {
        conn.execute("UPDATE print_log SET gcode_version = ? WHERE id = ?", {version, print_id});
        // No changed row means that the print was deleted between the two sessions; the answer
        // then reports 0.
        const bool changed = conn.changes() > 0;
        conn.commit();
        return changed ? version : 0;
    });
}

bool file_row_exists(std::int64_t file_id) {
    return core::database::db_session([&](core::database::Connection& conn) {
        return !conn.execute("SELECT 1 FROM stl_files WHERE id = ?", {file_id}).empty();
    });
}

// Logs the reason and answers 500; it never returns, so print_id is set whenever api_add_print
// gets past its first try block.
[[noreturn]] void fail_insert(const std::exception& error) {
    core::tee::write_stderr_line(std::string("  ⚠ Print erstellen fehlgeschlagen: ") +
                                 error.what());
    throw http::HttpError(
        500, "Druckeintrag konnte nicht erstellt werden: " + std::string(error.what()));
}

}  // namespace

http::Response api_add_print(http::Request& req) {
    const std::int64_t file_id = req.path_int("file_id");
    std::int64_t print_id = 0;
    try {
        print_id = insert_row(file_id, req.body());
    } catch (const core::sqlite::IntegrityError& error) {
        // The row's file must exist: a print for a file that is gone (or never
        // was) fails the foreign key, which is the client's mistake.
        if (!file_row_exists(file_id))
            throw http::HttpError(404, std::string("Datei nicht gefunden"));
        // The file exists, so another constraint was broken.
        fail_insert(error);
    } catch (const std::exception& error) {
        // A full or read-only drive is answered in the words of the HTTP layer.
        if (core::storage_failure::storage_failure_of(std::current_exception())) throw;
        fail_insert(error);
    }
    std::int64_t version = 0;
    // From here on the row is committed. An error while linking the version is only logged, since
    // a failed answer would invite the client to send the same print again.
    try {
        version = link_version(print_id, archive_version_count(file_id));
    } catch (const std::exception& error) {
        core::tee::write_stderr_line(
            std::string("  ⚠ GCode-Version aus 3MF lesen fehlgeschlagen: ") + error.what());
    }
    Json answer = Json::object();
    answer["id"] = print_id;
    answer["file_id"] = file_id;
    answer["gcode_version"] = version;
    return http::Response::json(answer);
}

}  // namespace routes::prints
