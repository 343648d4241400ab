/*
 * Pipes the XML of a 3MF model to a renderer and collects the thumbnail, optional pictures per
 * object and metadata. Outputs are staged first and committed only after exit status 0; the
 * program's output is then read into the result. The outer function finds the program and turns
 * exceptions from the run into a logged, empty result.
 */
#include "scanner/renderer/tmf_run.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/process.h"
#include "scanner/renderer/process_run.h"
#include "scanner/renderer/program_discovery.h"
#include "scanner/renderer/run_log.h"
#include "scanner/renderer/staging.h"
#include "util/utf8.h"

namespace scanner::renderer {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Called after the pictures are committed, it adds the metadata; a parse or mapping error is
// logged and leaves thumb_ok as it is.
void log_tmf_output(const RunResult& run, RenderResult& result) {
    const std::string out = util::decode_utf8_replace(run.out);
    const std::string_view text = strip(out);
    if (!text.empty()) {
        std::optional<json> info;
        try {
            info = parse_renderer_output(text);
        } catch (const json::parse_error& e) {
            log_line(std::string("  │ Renderer JSON error: ") + e.what() + ": " +
                     first_chars(text, kLogCut));
        }
        if (info) {
            require_object(*info);  // valid JSON of another kind fails the run
            try {
                result.meta = tmf_record(*info);
            } catch (const MappingError& e) {
                log_line(std::string("  │ Renderer JSON error: ") + e.what() + ": " +
                         first_chars(text, kLogCut));
            }
        }
    }
    // Standard error is logged after a successful run too, since a renderer may warn and still
    // exit 0.
    const std::string err = log_text(run.err);
    if (!err.empty()) log_line("  │ Renderer: " + err);
}

RenderResult render_3mf(const fs::path& program, const std::vector<std::string>& xml_chunks,
                        const fs::path& output_path, int size, int max_tris,
                        const fs::path& per_object_prefix, double timeout) {
    make_parent_folder(output_path);
    std::string xml_data;
    // The chunks are joined in order with nothing between them, so the renderer gets one
    // continuous stream.
    for (const auto& chunk : xml_chunks) xml_data += chunk;
    StagedOutput staged_out(output_path);
    std::optional<StagedPrefix> staged_prefix;
    // Without a prefix this stays unset, and neither a staging folder nor the --per-object option
    // is made.
    if (!per_object_prefix.empty()) staged_prefix.emplace(per_object_prefix);
    std::vector<std::string> cmd = {
        program.string(),     "--render-3mf", staged_out.path().string(),
        std::to_string(size), "--max-tris",   std::to_string(max_tris)};
    if (staged_prefix) {
        cmd.push_back("--per-object");
        cmd.push_back(staged_prefix->path().string());
    }
    const RunResult run = _run_subprocess_interruptible(cmd, xml_data, timeout);
    if (run.returncode != 0) {
        log_line("  │ Renderer --render-3mf exit=" + std::to_string(run.returncode) + ": " +
                 log_text(run.err));
        // Leaves before either commit, so the destructors delete the staged files and earlier
        // pictures stay in place.
        return {};
    }
    // The number moved is not used: missing object pictures do not change the result.
    if (staged_prefix) staged_prefix->commit();
    RenderResult result;
    try {
        result.thumb_ok = staged_out.commit();
    } catch (const std::exception& e) {
        log_line("  │ ⚠ ASCII-Staging Move-Fehler: " + describe(e));
    }
    log_tmf_output(run, result);
    return result;
}

}  // namespace

RenderResult _native_render_3mf(const std::vector<std::string>& xml_chunks,
                                const fs::path& output_path, int size, int max_tris,
                                const fs::path& per_object_prefix, double timeout) {
    const auto program = _find_3mf_binary();
    if (!program || program->empty()) return {};
    try {
        return render_3mf(*program, xml_chunks, output_path, size, max_tris, per_object_prefix,
                          timeout);
    } catch (const platform::ProcessTimeout&) {
        log_line("  │ Renderer --render-3mf TIMEOUT (" + timeout_text(timeout) + "s)");
    } catch (const std::exception& e) {
        log_line("  │ Renderer --render-3mf Exception: " + describe(e));
    }
    return {};
}

}  // namespace scanner::renderer
