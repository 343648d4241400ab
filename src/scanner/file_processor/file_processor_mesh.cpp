// STL and OBJ files: the native renderers parse, measure and draw the mesh in
// one run; the file processor completes their figures into the record. STL
// files of a folder scan go in batches through one trirender run.

#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>

#include "scanner/config.h"
#include "scanner/file_processor/file_processor_branch.h"
#include "scanner/hashing.h"
#include "scanner/logging.h"
#include "scanner/renderer/batch_run.h"
#include "scanner/renderer/single_runs.h"
#include "scanner/thumbnail.h"
#include "util/clock.h"

namespace scanner::file_processor {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Smaller files cannot hold a binary STL header and one triangle.
constexpr std::uintmax_t kMinStlBytes = 134;
// Both limits go to the single-file runs through render_mesh; the batch call below passes only its
// items and the thumbnail size.
constexpr int kMaxTriangles = 500000;
constexpr double kRenderTimeout = 30.0;

// The renderer's figures with the keys every mesh record carries.
file_meta mesh_record(const renderer::render_meta& render, const char* file_type) {
    file_meta meta = renderer::to_json(render);
    // Set after to_json, so these values win over any the renderer's figures might carry under the
    // same keys.
    meta["file_type"] = file_type;
    meta["object_count"] = 1;
    meta["objects"] = ordered_json::array();
    meta["profiles"] = ordered_json::array();
    meta["title"] = "";
    meta["author"] = "";
    meta["description"] = "";
    return meta;
}

using RenderRun = renderer::RenderResult (*)(const fs::path&, const fs::path&, int, int, double);

// One renderer run on the file: the whole run counts as thumbnail time.
void render_mesh(branch_state& state, RenderRun run, const char* file_type,
                 const std::string& failure_line, const file_meta& fallback) {
    // Must be read before the run, which may itself create the file. note_written needs the
    // earlier state, so that a picture from a previous scan is not taken for one of this run and
    // removed if the file fails.
    const bool existed = fs::exists(state.thumb_path);
    state.t_parse_start = util::monotonic_seconds();
    const auto rendered =
        run(state.file_path, state.thumb_path, config::_thumb_size, kMaxTriangles, kRenderTimeout);
    state.t_thumb_end = util::monotonic_seconds();
    // Parsing and drawing cannot be timed apart here, so the parse span collapses to zero. With a
    // start at 10.0 and an end at 12.5, parsing shows 0 s and the thumbnail 2.5 s.
    state.t_parse_end = state.t_thumb_start = state.t_parse_start;
    state.thumb_ok = rendered.thumb_ok;
    if (state.thumb_ok) state.note_written(state.thumb_path, existed);
    // Figures and picture are judged separately: a run without figures gets the fallback record,
    // yet keeps thumb_ok if it reported a picture.
    if (rendered.meta) {
        state.meta = mesh_record(*rendered.meta, file_type);
    } else {
        logging::_print(failure_line + state.file_name);
        state.meta = fallback;
    }
}

// The error_code overload does not throw, but returns the largest uintmax_t on failure. Turning
// that into 0 makes an unreadable file count as too small instead of huge.
std::uintmax_t size_or_zero(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

}  // namespace

void process_obj(branch_state& state) {
    render_mesh(state, renderer::_native_parse_and_render_obj, "obj",
                "  │ ⚠ polyrender fehlgeschlagen: ", _OBJ_DEFAULT_META);
}

void process_stl(branch_state& state) {
    const std::uintmax_t fsize = size_or_zero(state.file_path);
    // A file of 133 bytes stops here, one of 134 is rendered. The early return leaves thumb_ok and
    // the time marks as they were.
    if (fsize < kMinStlBytes) {
        state.meta = _STL_DEFAULT_META;
        logging::_print("  ⚠ " + state.file_name + ": zu klein (" + std::to_string(fsize) +
                        " bytes), übersprungen");
        return;
    }
    render_mesh(state, renderer::_native_parse_and_render, "stl",
                "  │ ⚠ Renderer fehlgeschlagen: ", _STL_DEFAULT_META);
}

// Gives one entry per path, in input order: hash every file, render the hashed ones in a single
// run, then put the results together by path.
std::vector<batch_entry> _hash_and_process_stl_batch(const std::vector<std::string>& file_paths,
                                                     const std::string& thumb_dir_str) {
    const double t_start = util::monotonic_seconds();
    // Runs parallel to file_paths. A failed hash still takes its slot as nullopt, so index i means
    // the same file in every loop, and one unreadable file does not stop the batch.
    std::vector<std::optional<std::string>> hashes;
    hashes.reserve(file_paths.size());
    for (const auto& path : file_paths) {
        try {
            hashes.emplace_back(hashing::file_hash(path));
        } catch (const std::exception& error) {
            logging::_print("  │ 🔴 HASH-FEHLER: " + fs::path(path).filename().string() + " — " +
                            error.what());
            hashes.emplace_back(std::nullopt);
        }
    }
    const double t_hash = util::monotonic_seconds() - t_start;

    const fs::path thumb_dir(thumb_dir_str);
    std::vector<renderer::BatchItem> batch_items;
    std::map<std::string, std::string> thumb_names;
    for (std::size_t i = 0; i < file_paths.size(); ++i) {
        if (!hashes[i]) continue;
        const std::string name =
            thumbnail::main_thumbnail_name(thumbnail::thumbnail_base(file_paths[i], *hashes[i]));
        batch_items.push_back({file_paths[i], thumb_dir / name});
        thumb_names[file_paths[i]] = name;
    }
    // Keyed by path, not by position, because batch_items leaves out files without a hash and its
    // indexes may differ from those of file_paths.
    std::map<std::string, renderer::RenderResult> batch_results;
    if (!batch_items.empty()) {
        batch_results = renderer::_native_batch_render_stl(batch_items, config::_thumb_size);
    }

    // At least 1, so an empty list does not divide by zero.
    const double count = static_cast<double>(std::max<std::size_t>(1, file_paths.size()));
    // The shared run gives no time per file, so each gets an equal share. With 4 files, 8 s in
    // total and 2 s of hashing, avg_time is 2.0 and a hashed file's timing is {2.0, 0, 1.5, 0.5}.
    const double avg_time = (util::monotonic_seconds() - t_start) / count;
    const int pid = static_cast<int>(::getpid());
    std::vector<batch_entry> entries;
    entries.reserve(file_paths.size());
    for (std::size_t i = 0; i < file_paths.size(); ++i) {
        const std::string& path = file_paths[i];
        if (!hashes[i]) {
            process_result failed = _make_error_result(path, "");
            failed.meta["file_type"] = "stl";
            failed.is_3mf = false;
            failed.timing = {avg_time, 0, 0, 0.0};
            entries.push_back({std::nullopt, path, std::move(failed)});
            continue;
        }
        process_result result;
        // A path the renderer gave no result for still yields a normal entry with its hash, the
        // default record and no thumbnail name set; only a failed hash leads to an error result.
        const auto rendered = batch_results.find(path);
        if (rendered != batch_results.end() && rendered->second.meta) {
            result.meta = mesh_record(*rendered->second.meta, "stl");
        } else {
            result.meta = _STL_BATCH_DEFAULT_META;
        }
        if (rendered != batch_results.end() && rendered->second.thumb_ok) {
            result.thumb_name = thumb_names[path];
        }
        result.pid = pid;
        result.timing = {avg_time, 0, avg_time - t_hash / count, t_hash / count};
        entries.push_back({hashes[i], path, std::move(result)});
    }
    return entries;
}

}  // namespace scanner::file_processor
