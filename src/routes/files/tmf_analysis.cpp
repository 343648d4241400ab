/*
 * Fills one 3MF row with its figures, object list and pictures. _do_analyze parses the archive's
 * metadata, hands the resulting XML chunks to the renderer, and combines the render's figures with
 * the previews and pictures found in the archive. All picture names derive from one base name, so
 * the helpers agree on paths under THUMB_DIR without passing them around. The order matters:
 * object entries are built after the render because they look for its files, and the row is
 * updated last, when the final picture name is known.
 */
#include "routes/files/tmf_analysis.h"

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/tee.h"
#include "platform/file_ops.h"
#include "scanner/renderer/program_discovery.h"
#include "scanner/renderer/tmf_run.h"
#include "scanner/threemf/tmf_parser.h"
#include "scanner/thumbnail.h"
#include "util/json_text.h"
#include "util/number_format.h"

namespace routes::files {

namespace {

namespace fs = std::filesystem;
namespace thumbnail = scanner::thumbnail;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using core::sqlite::Value;

// file_size reports an error as the largest unsigned value, which would pass the "> 0" test, so ec
// is checked after it. A missing, unreadable or empty file gives false without throwing.
bool non_empty_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

// The object entries without their triangle ranges; with several objects
// each tells whether its picture was drawn.
Json object_entries(const Json& objects, const std::string& base) {
    // Anything but an array gives an empty list, so the stored text is a JSON array in every case.
    Json entries = Json::array();
    if (!objects.is_array()) return entries;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        Json entry = objects[i];
        if (entry.is_object()) {
            entry.erase("tri_start");
            entry.erase("tri_end");
            if (objects.size() > 1) {
                // The position i ties an entry to its picture file, so the renderer's object order
                // must not change here. The answer reflects the disk at this moment, so the render
                // has to be finished.
                entry["has_thumbnail"] = non_empty_file(core::config::THUMB_DIR() /
                                                        thumbnail::object_render_name(base, i));
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// PNG bytes of a static picture (WebP and JPEG converted), or nothing.
std::optional<std::string> static_png(const std::string& data) {
    // Data not recognised as WebP or JPEG passes through unchanged and is taken as PNG; only a
    // conversion can yield nothing.
    if (thumbnail::_is_webp_or_jpg(data)) return thumbnail::_convert_to_png(data);
    return data;
}

// The first embedded preview that can be written becomes the main picture;
// its file name, or nothing.
std::optional<std::string> write_embedded_preview(const scanner::threemf::tmf_metadata& parsed,
                                                  const std::string& base) {
    // The order is the priority: slicer_thumbnail is tried only when thumbnail_data is absent,
    // empty, not convertible or fails to be written.
    for (const auto* candidate : {&parsed.thumbnail_data, &parsed.slicer_thumbnail}) {
        if (!*candidate || (*candidate)->empty()) continue;
        const std::string& data = **candidate;
        try {
            // Tested before the conversion, so an animated picture keeps its original bytes and
            // gets a name with its own extension.
            if (thumbnail::_is_animated_image(data)) {
                const std::string name =
                    thumbnail::main_thumbnail_name(base, thumbnail::_animated_ext(data));
                platform::write_file_atomic(core::config::THUMB_DIR() / name, data);
                return name;
            }
            const auto png = static_png(data);
            if (!png || png->empty()) continue;
            // The same name that _do_analyze gives the rendered picture, so a static preview
            // replaces a render placed earlier.
            const std::string name = thumbnail::main_thumbnail_name(base);
            platform::write_file_atomic(core::config::THUMB_DIR() / name, *png);
            return name;
        } catch (const std::exception&) {
            continue;  // the next candidate
        }
    }
    return std::nullopt;
}

// Stores each picture under its index in the parsed list. A skipped one leaves a gap: if picture 1
// of 0 to 2 can't be converted, 0 and 2 keep their numbers.
void write_model_pictures(const scanner::threemf::tmf_metadata& parsed, const std::string& base) {
    for (std::size_t i = 0; i < parsed.model_pictures.size(); ++i) {
        const std::string& data = parsed.model_pictures[i].data;
        try {
            const bool animated = thumbnail::_is_animated_image(data);
            const auto bytes = animated ? std::optional<std::string>(data) : static_png(data);
            if (!bytes || bytes->empty()) continue;
            const std::string ext = animated ? thumbnail::_animated_ext(data) : ".png";
            platform::write_file_atomic(
                core::config::THUMB_DIR() / thumbnail::picture_name(base, i, ext), *bytes);
        } catch (const std::exception&) {
            // this picture only
        }
    }
}

// Tells a missing program from one that ran without result; the first is reported only when
// neither lookup finds a renderer.
std::string render_failure() {
    if (!scanner::renderer::_find_3mf_renderer() && !scanner::renderer::_find_native_renderer()) {
        return "Renderer nicht gefunden (lumrender)";
    }
    return "der Renderer lieferte keine Modelldaten (Absturz, Zeitüberschreitung oder unlesbare "
           "Ausgabe)";
}

// Rounds like the values bound for the row, so the answer and the database agree: 12.34567 becomes
// 12.346 in both.
Json rounded(const std::array<double, 3>& values) {
    Json list = Json::array();
    for (double v : values) list.push_back(util::python_round(v, 3));
    return list;
}

}  // namespace

// Runs parse, render, picture writes and row update in that order. The time points t0 to t6 serve
// only the log line at the end.
Json _do_analyze(const AnalysisRow& row, bool force) {
    const auto t0 = Clock::now();
    require_model_file(row);
    const std::string base = analysis_thumbnail_base(row);
    const std::string thumb_name = thumbnail::main_thumbnail_name(base);
    const fs::path thumb_path = core::config::THUMB_DIR() / thumb_name;

    const auto t1 = Clock::now();
    const scanner::threemf::tmf_metadata parsed =
        scanner::threemf::_parse_3mf_metadata_only(row.filepath);
    const auto t2 = Clock::now();
    // Without model XML there is nothing to render. The row is still marked as parsed, while its
    // other columns keep their values.
    if (parsed.xml_chunks.empty()) {
        write_row_with_retries("UPDATE stl_files SET geometry_parsed=1 WHERE id=?",
                               {static_cast<long long>(row.id)});
        return Json{{"ok", true}, {"no_mesh", true}};
    }

    // Read before the render and the preview can create the file; afterwards the test could no
    // longer tell an old picture from a new one.
    const bool had_existing_thumb = !row.thumbnail_path.empty() && fs::exists(thumb_path);
    PendingPicture picture(thumb_path);
    const auto t3 = Clock::now();
    const auto result = scanner::renderer::_native_render_3mf(
        parsed.xml_chunks, picture.path(), 256, 500000,
        thumbnail::per_object_prefix(core::config::THUMB_DIR(), base));
    const auto t4 = Clock::now();
    if (!result.meta && force) fail_forced_render(render_failure());
    // Without force an existing picture stays: the render serves for the
    // figures and the object pictures only.
    const bool thumb_generated =
        result.thumb_ok && (!had_existing_thumb || force) && picture.place();

    // An unforced run without figures goes on with a default render_meta and an object count of 0;
    // figures that lack a count stand for one object.
    scanner::renderer::render_meta meta;
    if (result.meta) meta = *result.meta;
    const std::int64_t object_count = result.meta ? meta.object_count.value_or(1) : 0;
    const std::string tmf_objects = util::json_dumps(object_entries(meta.objects, base));

    // Has to follow picture.place(): both may write the same file, and the embedded preview is
    // meant to win over the render.
    const std::optional<std::string> preview = write_embedded_preview(parsed, base);
    write_model_pictures(parsed, base);
    std::string new_thumb = row.thumbnail_path;
    // A preview sets the name first, then a placed render; otherwise the row's old name stays.
    // With an existing picture, no force and no preview, nothing changes.
    if (!(had_existing_thumb && !force && !preview) && (preview || thumb_generated)) {
        new_thumb = preview.value_or(thumb_name);
    }

    const auto t5 = Clock::now();
    // One statement sets figures, picture and geometry_parsed together, so the row is not marked
    // as parsed without them. An empty picture name is stored as NULL.
    write_row_with_retries(
        "UPDATE stl_files SET triangle_count=?, vertex_count=?, object_count=?, bbox_x=?, "
        "bbox_y=?, bbox_z=?, center_x=?, center_y=?, center_z=?, tmf_objects=?, "
        "thumbnail_path=?, geometry_parsed=1, voxel_grid=? WHERE id=?",
        {static_cast<long long>(meta.triangle_count), static_cast<long long>(meta.vertex_count),
         static_cast<long long>(object_count), util::python_round(meta.bbox[0], 3),
         util::python_round(meta.bbox[1], 3), util::python_round(meta.bbox[2], 3),
         util::python_round(meta.center[0], 3), util::python_round(meta.center[1], 3),
         util::python_round(meta.center[2], 3), tmf_objects,
         new_thumb.empty() ? Value() : Value(new_thumb), static_cast<long long>(meta.voxel_grid),
         static_cast<long long>(row.id)});
    const auto t6 = Clock::now();
    // The three parts needn't add up to TOTAL: the time for placing the render and writing
    // previews lies between t4 and t5 and shows only in the sum.
    core::tee::write_stderr_line("  \u23F1 /analyze 3MF id=" + std::to_string(row.id) +
                                 ": meta=" + std::to_string(whole_ms(t1, t2)) +
                                 "ms, render=" + std::to_string(whole_ms(t3, t4)) +
                                 "ms, DB-write=" + std::to_string(whole_ms(t5, t6)) +
                                 "ms, TOTAL=" + std::to_string(whole_ms(t0, t6)) + "ms (" +
                                 std::to_string(meta.triangle_count) + " tri, " +
                                 std::to_string(parsed.xml_chunks.size()) + " chunks)");

    Json answer = Json::object();
    answer["ok"] = true;
    answer["triangle_count"] = meta.triangle_count;
    answer["vertex_count"] = meta.vertex_count;
    answer["object_count"] = object_count;
    // Without figures the box is sent as three zeros, so the client still gets three numbers.
    answer["bbox"] = result.meta ? rounded(meta.bbox) : Json::array({0, 0, 0});
    // Sent as the JSON text stored in the row, not as a nested array; the client has to parse it
    // again.
    answer["tmf_objects"] = tmf_objects;
    answer["thumbnail"] = thumbnail_url_of(new_thumb);
    return answer;
}

}  // namespace routes::files
