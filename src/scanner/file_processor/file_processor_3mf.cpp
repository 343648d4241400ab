// 3MF files. LAZY road (an archive with an embedded image, full analysis
// off): only the archive's images are read and stored, the geometry is left
// for the on-demand analysis. FULL road: the model XML goes to lumrender,
// which yields the figures, the main thumbnail and one image per object;
// embedded images still win as main thumbnail.

#include <nlohmann/json.hpp>

#include "scanner/config.h"
#include "scanner/file_processor/file_processor_branch.h"
#include "scanner/logging.h"
#include "scanner/renderer/tmf_run.h"
#include "scanner/threemf/tmf_parser.h"
#include "scanner/thumbnail.h"
#include "util/clock.h"

namespace scanner::file_processor {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr int kMaxTmfTriangles = 500000;
constexpr double kTmfRenderTimeout = 90.0;

bool has_bytes(const std::optional<std::string>& data) { return data && !data->empty(); }

bool has_embedded_image(const threemf::tmf_metadata& parsed) {
    return has_bytes(parsed.thumbnail_data) || has_bytes(parsed.slicer_thumbnail) ||
           !parsed.model_pictures.empty();
}

ordered_json profiles_json(const threemf::tmf_metadata& parsed) {
    ordered_json profiles = ordered_json::array();
    for (const auto& profile : parsed.profiles) {
        profiles.push_back({{"key", profile.key}, {"value", profile.value}});
    }
    return profiles;
}

// The record when no geometry was analysed: zero figures, geometry_parsed 0.
file_meta unparsed_record(const threemf::tmf_metadata& parsed) {
    const ordered_json zeros = ordered_json::array({0, 0, 0});
    return file_meta{{"file_type", "3mf"},
                     {"is_binary", true},
                     {"triangle_count", 0},
                     {"vertex_count", 0},
                     {"object_count", 0},
                     {"bbox", zeros},
                     {"center", zeros},
                     {"objects", ordered_json::array()},
                     {"profiles", profiles_json(parsed)},
                     {"title", parsed.title},
                     {"author", parsed.author},
                     {"description", parsed.description},
                     {"geometry_parsed", 0}};
}

// The main thumbnail from the embedded images: the first of thumbnail_data
// and slicer_thumbnail that gives an image file. An animated image keeps its
// bytes under its own extension and becomes the thumbnail name.
void write_embedded_thumbnail(branch_state& state, const threemf::tmf_metadata& parsed) {
    for (const auto* candidate : {&parsed.thumbnail_data, &parsed.slicer_thumbnail}) {
        if (!has_bytes(*candidate)) continue;
        const std::string& data = **candidate;
        if (thumbnail::_is_animated_image(data)) {
            state.thumb_name =
                thumbnail::main_thumbnail_name(state.thumb_base, thumbnail::_animated_ext(data));
            state.thumb_path = state.thumb_dir / state.thumb_name;
            state.write_thumbnail(state.thumb_path, data);
            state.thumb_ok = true;
            return;
        }
        const auto png = png_thumbnail_bytes(data);
        if (!png) continue;
        state.write_thumbnail(state.thumb_path, *png);
        state.thumb_ok = true;
        return;
    }
}

// One file per model picture, named by its position in the archive's list;
// a picture that gives no image leaves its index out.
void write_model_pictures(branch_state& state, const threemf::tmf_metadata& parsed) {
    for (std::size_t index = 0; index < parsed.model_pictures.size(); ++index) {
        const std::string& data = parsed.model_pictures[index].data;
        std::optional<std::string> bytes;
        std::string extension = ".png";
        if (thumbnail::_is_animated_image(data)) {
            extension = thumbnail::_animated_ext(data);
            bytes = data;
        } else {
            bytes = png_thumbnail_bytes(data);
        }
        if (!bytes || bytes->empty()) continue;
        state.write_thumbnail(
            state.thumb_dir / thumbnail::picture_name(state.thumb_base, index, extension), *bytes);
    }
}

fs::path object_image(const fs::path& prefix, std::size_t index) {
    return fs::path(prefix.string() + std::to_string(index) + ".png");
}

// Object images already present under the prefix, so that only those this
// run adds count as its own.
std::size_t existing_object_images(const fs::path& prefix) {
    std::size_t count = 0;
    while (fs::exists(object_image(prefix, count))) ++count;
    return count;
}

void note_new_object_images(branch_state& state, const fs::path& prefix, std::size_t before) {
    for (std::size_t index = before; fs::exists(object_image(prefix, index)); ++index) {
        state.note_written(object_image(prefix, index), false);
    }
}

void lazy_road(branch_state& state, const threemf::tmf_metadata& parsed) {
    write_embedded_thumbnail(state, parsed);
    state.meta = unparsed_record(parsed);
    logging::_print("  │ LAZY: " + state.file_name +
                    " — embedded Thumbnail, Geometrie aufgeschoben");
    write_model_pictures(state, parsed);
}

void full_road(branch_state& state, const threemf::tmf_metadata& parsed,
               const std::vector<std::string>& xml_chunks, bool has_embedded) {
    const fs::path prefix = thumbnail::per_object_prefix(state.thumb_dir, state.thumb_base);
    const bool main_existed = fs::exists(state.thumb_path);
    const std::size_t objects_before = existing_object_images(prefix);
    const auto rendered =
        renderer::_native_render_3mf(xml_chunks, state.thumb_path, config::_thumb_size,
                                     kMaxTmfTriangles, prefix, kTmfRenderTimeout);
    state.thumb_ok = rendered.thumb_ok;
    if (state.thumb_ok) state.note_written(state.thumb_path, main_existed);
    note_new_object_images(state, prefix, objects_before);

    if (rendered.meta) {
        state.meta = renderer::to_json(*rendered.meta);
        state.meta["profiles"] = profiles_json(parsed);
        state.meta["title"] = parsed.title;
        state.meta["author"] = parsed.author;
        state.meta["description"] = parsed.description;
        state.meta["geometry_parsed"] = 1;
        logging::_print("  │ FULL: " + state.file_name + " — Renderer (" +
                        std::to_string(rendered.meta->triangle_count) + " Dreiecke)");
    } else {
        state.meta = unparsed_record(parsed);
        logging::_print("  │ ⚠ " + state.file_name +
                        " — kein eingebettetes Bild, Renderer fehlgeschlagen");
    }
    if (has_embedded) {
        write_embedded_thumbnail(state, parsed);
        write_model_pictures(state, parsed);
    }
}

void add_embedded_prints(file_meta& meta, const threemf::tmf_metadata& parsed) {
    if (!parsed.print_data || !parsed.print_data->is_object()) return;
    const auto prints = parsed.print_data->find("prints");
    if (prints == parsed.print_data->end() || !prints->is_array() || prints->empty()) return;
    meta["_qm_prints"] = *prints;
}

}  // namespace

void process_3mf(branch_state& state) {
    state.t_parse_start = util::monotonic_seconds();
    threemf::tmf_metadata parsed = threemf::_parse_3mf_metadata_only(state.file_path, false, true);
    state.t_parse_end = util::monotonic_seconds();

    const bool has_embedded = has_embedded_image(parsed);
    // Read afresh for every file, so a changed setting applies from the next one on.
    const bool full_analysis = config::_full_3mf_analysis();
    if (!has_embedded || full_analysis) {
        state.t_parse_start = util::monotonic_seconds();
        parsed = threemf::_parse_3mf_metadata_only(state.file_path);
        state.t_parse_end = util::monotonic_seconds();
    }
    const std::vector<std::string> xml_chunks = std::move(parsed.xml_chunks);
    parsed.xml_chunks.clear();

    state.t_thumb_start = util::monotonic_seconds();
    if (has_embedded && !full_analysis) {
        lazy_road(state, parsed);
    } else {
        full_road(state, parsed, xml_chunks, has_embedded);
    }
    state.t_thumb_end = util::monotonic_seconds();
    add_embedded_prints(state.meta, parsed);
}

}  // namespace scanner::file_processor
