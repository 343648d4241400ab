/*
 * Answers a request to analyse one file. The row is loaded and its gaps are filled with defaults,
 * then the file type picks the analysis, which produces the answer.
 */
#include "routes/files/analysis.h"

#include <nlohmann/json.hpp>

#include "core/database.h"
#include "http/response.h"
#include "routes/files/mesh_analysis.h"
#include "routes/files/tmf_analysis.h"
#include "routes/library_file.h"
#include "routes/prints/print_rows.h"

namespace routes::files {

namespace {

using core::sqlite::Value;

AnalysisRow analysis_row(std::int64_t file_id) {
    const core::sqlite::Row r = library_file_or_404(
        file_id, "filepath, file_hash, geometry_parsed, file_type, thumbnail_path");
    AnalysisRow row;
    row.id = file_id;
    row.filepath = r["filepath"].lenient_text();
    // Any other type, NULL included, leaves the hash unset, which the thumbnail naming takes as a
    // reason to hash the file itself.
    if (r["file_hash"].type() == Value::Type::Text) row.file_hash = r["file_hash"].as_text();
    row.geometry_parsed = routes::prints::is_truthy(r["geometry_parsed"]);
    row.file_type = r["file_type"].lenient_text();
    if (row.file_type.empty()) row.file_type = "stl";
    row.thumbnail_path = r["thumbnail_path"].lenient_text();
    return row;
}

}  // namespace

nlohmann::ordered_json api_analyze_file(std::int64_t file_id, const std::string& force) {
    const AnalysisRow row = analysis_row(file_id);
    const bool forced = force == "1";
    // Comes before the choice by type, so a row marked as parsed gets this answer even if its type
    // is unknown; forced, the same row gets the 400.
    if (row.geometry_parsed && !forced) {
        return nlohmann::ordered_json{{"ok", true}, {"already_parsed", true}};
    }
    if (row.file_type == "3mf") return _do_analyze(row, forced);
    if (row.file_type == "stl" || row.file_type == "obj") return _do_analyze_stl(row, forced);
    if (row.file_type == "step" || row.file_type == "stp" || row.file_type == "f3d") {
        // This analysis takes no force flag, so forcing only gets past the check for parsed rows.
        return _do_analyze_nonmesh(row);
    }
    throw http::HttpError(400, std::string("Unbekannter Dateityp"));
}

}  // namespace routes::files
