/*
 * Analyses one stored model file again and writes the outcome to its stl_files row. Mesh files get
 * counts, extents, defect counts and a picture from a single renderer run; the other formats get
 * only a picture. Both paths check the file first, have the picture drawn to the path a
 * PendingPicture gives, place it only on success, then update the row and build the answer from
 * the same values. A run without a new picture keeps the thumbnail name the row already had.
 */
#include "routes/files/mesh_analysis.h"

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/tee.h"
#include "scanner/file_processor/file_processor.h"
#include "scanner/renderer/program_discovery.h"
#include "scanner/renderer/single_runs.h"
#include "util/json_text.h"
#include "util/number_format.h"

namespace routes::files {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using core::sqlite::Value;
using scanner::renderer::render_meta;

// Text for the mesh_errors column: empty both when the renderer gave no quality data and when all
// three counts are zero, so the row can't tell these apart. With 2 non-manifold edges and nothing
// else, all three keys are still written, the other two as 0.
std::string mesh_errors_text(const render_meta& meta) {
    if (!meta.quality) return "";
    const auto& q = *meta.quality;
    if (q.non_manifold_edges == 0 && q.flipped_normals == 0 && q.degenerate_tris == 0) return "";
    Json counts = Json::object();
    counts["non_manifold"] = q.non_manifold_edges;
    counts["flipped"] = q.flipped_normals;
    counts["degenerate"] = q.degenerate_tris;
    return util::json_dumps(counts);
}

// Looks the renderer up again after a failed run, to tell a missing program from one that ran
// without giving model data.
std::string mesh_render_failure(bool obj) {
    const auto program =
        obj ? scanner::renderer::_find_obj_renderer() : scanner::renderer::_find_native_renderer();
    if (!program)
        return std::string("Renderer nicht gefunden (") + (obj ? "polyrender" : "trirender") + ")";
    return "der Renderer lieferte keine Modelldaten (Absturz, Zeitüberschreitung oder unlesbare "
           "Ausgabe)";
}

// An empty name is bound as NULL, so a row without a picture holds no empty string.
Value name_or_null(const std::string& name) { return name.empty() ? Value() : Value(name); }

}  // namespace

Json _do_analyze_stl(const AnalysisRow& row, bool force) {
    const auto t0 = Clock::now();
    require_model_file(row);
    const std::string thumb_name = analysis_thumbnail_base(row) + ".png";
    PendingPicture picture(core::config::THUMB_DIR() / thumb_name);
    const bool obj = row.file_type == "obj";

    const auto t1 = Clock::now();
    const auto result =
        obj ? scanner::renderer::_native_parse_and_render_obj(row.filepath, picture.path(), 256)
            : scanner::renderer::_native_parse_and_render(row.filepath, picture.path(), 256);
    const auto t2 = Clock::now();
    // Without force, a run that gave no model data goes on: the row then receives the values of a
    // default render_meta and still counts as parsed.
    if (!result.meta && force) fail_forced_render(mesh_render_failure(obj));

    const render_meta meta = result.meta.value_or(render_meta{});
    // The order matters: place() is reached only when there is both model data and a finished
    // picture. If just the picture failed, the new geometry is still stored beside the old
    // thumbnail name.
    const bool written = result.meta && result.thumb_ok && picture.place();
    const std::string stored_thumb = written ? thumb_name : row.thumbnail_path;
    Json bbox = Json::array();
    for (double extent : meta.bbox) {
        // An extent of 12.34567 is answered as 12.346; without model data each extent is a plain
        // integer 0.
        bbox.push_back(result.meta ? Json(util::python_round(extent, 3)) : Json(0));
    }

    const auto t3 = Clock::now();
    write_row_with_retries(
        "UPDATE stl_files SET triangle_count=?, vertex_count=?, object_count=?, bbox_x=?, "
        "bbox_y=?, bbox_z=?, thumbnail_path=?, geometry_parsed=1, mesh_errors=?, voxel_grid=? "
        "WHERE id=?",
        {static_cast<long long>(meta.triangle_count), static_cast<long long>(meta.vertex_count), 1,
         util::python_round(meta.bbox[0], 3), util::python_round(meta.bbox[1], 3),
         util::python_round(meta.bbox[2], 3), name_or_null(stored_thumb), mesh_errors_text(meta),
         static_cast<long long>(meta.voxel_grid), static_cast<long long>(row.id)});
    const auto t4 = Clock::now();
    core::tee::write_stderr_line("  \u23F1 /analyze STL id=" + std::to_string(row.id) +
                                 ": render=" + std::to_string(whole_ms(t1, t2)) +
                                 "ms, DB-write=" + std::to_string(whole_ms(t3, t4)) +
                                 "ms, TOTAL=" + std::to_string(whole_ms(t0, t4)) + "ms (" +
                                 std::to_string(meta.triangle_count) + " tri)");
    Json answer = Json::object();
    answer["ok"] = true;
    answer["triangle_count"] = meta.triangle_count;
    answer["vertex_count"] = meta.vertex_count;
    answer["object_count"] = 1;
    answer["bbox"] = std::move(bbox);
    answer["thumbnail"] = thumbnail_url_of(stored_thumb);
    return answer;
}

Json _do_analyze_nonmesh(const AnalysisRow& row) {
    require_model_file(row);
    const std::string thumb_name = analysis_thumbnail_base(row) + ".png";
    PendingPicture picture(core::config::THUMB_DIR() / thumb_name);
    const auto t0 = Clock::now();
    // Every type other than "f3d" takes the STEP route, so the caller must pass only those two
    // kinds.
    const bool made =
        row.file_type == "f3d"
            ? scanner::file_processor::_generate_f3d_thumbnail(row.filepath, picture.path())
            : scanner::file_processor::_generate_step_thumbnail(row.filepath, picture.path());
    const auto t1 = Clock::now();
    // A failed picture is no error here: the old name stays, geometry_parsed is still set and the
    // answer still says ok.
    const std::string stored_thumb = made && picture.place() ? thumb_name : row.thumbnail_path;
    write_row_with_retries("UPDATE stl_files SET thumbnail_path=?, geometry_parsed=1 WHERE id=?",
                           {name_or_null(stored_thumb), static_cast<long long>(row.id)});
    Json answer = Json::object();
    answer["ok"] = true;
    answer["thumbnail"] = thumbnail_url_of(stored_thumb);
    answer["render_time_ms"] = whole_ms(t0, t1);
    return answer;
}

}  // namespace routes::files
