#include "routes/files/analysis.h"

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "http/response.h"
#include "routes/files/mesh_analysis.h"
#include "routes/files/tmf_analysis.h"
#include "routes/prints/print_rows.h"

namespace routes::files {

namespace {

using core::sqlite::Value;

std::string text_or_empty(const Value& v) {
    return v.type() == Value::Type::Text ? v.as_text() : std::string();
}

AnalysisRow analysis_row(std::int64_t file_id) {
    const auto rows = core::database::db_session([&](core::database::Connection& conn) {
        return conn.execute(
            "SELECT filepath, file_hash, geometry_parsed, file_type, thumbnail_path FROM "
            "stl_files WHERE id = ?",
            {static_cast<long long>(file_id)});
    });
    if (rows.empty()) throw http::HttpError(404, std::string("Datei nicht gefunden"));
    const auto& r = rows[0];
    AnalysisRow row;
    row.id = file_id;
    row.filepath = text_or_empty(r["filepath"]);
    if (r["file_hash"].type() == Value::Type::Text) row.file_hash = r["file_hash"].as_text();
    row.geometry_parsed = routes::prints::is_truthy(r["geometry_parsed"]);
    row.file_type = text_or_empty(r["file_type"]);
    if (row.file_type.empty()) row.file_type = "stl";
    row.thumbnail_path = text_or_empty(r["thumbnail_path"]);
    return row;
}

}  // namespace

nlohmann::ordered_json api_analyze_file(std::int64_t file_id, const std::string& force) {
    const AnalysisRow row = analysis_row(file_id);
    const bool forced = force == "1";
    if (row.geometry_parsed && !forced) {
        return nlohmann::ordered_json{{"ok", true}, {"already_parsed", true}};
    }
    if (row.file_type == "3mf") return _do_analyze(row, forced);
    if (row.file_type == "stl" || row.file_type == "obj") return _do_analyze_stl(row, forced);
    if (row.file_type == "step" || row.file_type == "stp" || row.file_type == "f3d") {
        return _do_analyze_nonmesh(row);
    }
    throw http::HttpError(400, std::string("Unbekannter Dateityp"));
}

}  // namespace routes::files
