/*
 * Runs an external renderer once per call and turns its exit status, standard output and picture
 * into a result. STL and OBJ files share one path: find the program, stage input and output, run
 * it, commit the picture on exit status 0, then read metadata from the output. Triangles held in
 * memory take a second path that packs them into a byte stream, pipes it to the program and yields
 * only success or failure. Exceptions thrown during a run are caught here, so callers see an empty
 * result or false instead.
 */
#include "scanner/renderer/single_runs.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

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

// The sum is an 80-byte header, a 4-byte triangle count and 50 bytes for the one triangle.
constexpr std::uintmax_t kMinStlBytes = 134;  // a binary STL with one triangle

// Holds what differs between the STL and OBJ runs; the finder is called anew on each run, not once
// at start-up.
struct MeshRunKind {
    MeshFormat format;
    std::string label;  // "Renderer" or "polyrender" in the log lines
    std::optional<fs::path> (*finder)();
};

// Exit status, output and the committed thumbnail of one single-file run.
struct SingleRun {
    RunResult run;
    bool thumb_ok = false;
};

// Both staging objects live until this returns, so the temporary input exists for as long as the
// renderer runs, and an output that was not committed is deleted on the way out.
SingleRun run_single_file(const fs::path& program, const fs::path& input,
                          const fs::path& output_path, int size, int max_tris, double timeout) {
    make_parent_folder(output_path);
    const StagedInput staged_in = _ensure_ascii_input_path(input);
    StagedOutput staged_out(output_path);
    SingleRun result;
    result.run = _run_subprocess_interruptible(
        {program.string(), staged_in.path().string(), staged_out.path().string(),
         std::to_string(size), "--info", "--max-tris", std::to_string(max_tris)},
        std::nullopt, timeout);
    // After a non-zero exit nothing is committed, so a thumbnail already at output_path stays as
    // it was.
    if (result.run.returncode == 0) {
        try {
            result.thumb_ok = staged_out.commit();
        } catch (const std::exception& e) {
            // A failed move is logged here and goes no further, so the caller can still read the
            // metadata from the run's output.
            log_line("  │ ⚠ ASCII-Staging Move-Fehler: " + describe(e));
        }
    }
    return result;
}

// The picture and the metadata are independent: thumb_ok can be true with no metadata, and
// metadata can be kept when the picture was not committed.
RenderResult parse_and_render(const MeshRunKind& kind, const fs::path& input,
                              const fs::path& output_path, int size, int max_tris, double timeout) {
    const std::optional<fs::path> program = kind.finder();
    if (!program || program->empty()) return {};
    const std::string name = input.filename().string();
    try {
        const SingleRun single =
            run_single_file(*program, input, output_path, size, max_tris, timeout);
        if (single.run.returncode != 0) {
            log_line("  │ ⚠ " + kind.label + " exit=" + std::to_string(single.run.returncode) +
                     ": " + name);
            const std::string err = log_text(single.run.err);
            if (!err.empty()) log_line("  │   stderr: " + err);
            return {};
        }
        RenderResult result{std::nullopt, single.thumb_ok};
        const std::string out = util::decode_utf8_replace(single.run.out);
        const std::string_view text = strip(out);
        if (!text.empty()) {
            std::optional<json> info;
            try {
                // Only a parse error is handled here, which keeps thumb_ok; any other
                // std::exception from reading the record reaches the outer handler and gives an
                // empty result.
                info = parse_renderer_output(text);
            } catch (const json::parse_error&) {
                log_line("  │ ⚠ " + kind.label + " JSON-Fehler: " + first_chars(text, kLogCut));
            }
            if (info) result.meta = mesh_record(*info, kind.format);
        }
        // An OBJ run in the same state returns without this line.
        if (!result.meta && result.thumb_ok && kind.format == MeshFormat::stl) {
            log_line("  │ ⚠ Renderer: Thumb OK aber kein Meta für " + name);
        }
        return result;
    } catch (const platform::ProcessTimeout&) {
        log_line("  │ ⚠ " + kind.label + " TIMEOUT (" + timeout_text(timeout) + "s): " + name);
    } catch (const std::exception& e) {
        log_line("  │ ⚠ " + kind.label + " Exception: " + describe(e));
    }
    return {};
}

// Packs the triangles as trirender's --stdin stream: a little-endian count,
// then nine little-endian floats per triangle. Throws for a coordinate
// beyond the float range.
std::string triangle_stream(std::span<const Triangle> triangles) {
    // The count and floats are copied below in the machine's own byte order, which matches the
    // stream format only on a little-endian machine.
    static_assert(std::endian::native == std::endian::little);
    const auto count = static_cast<std::uint32_t>(triangles.size());
    // Each triangle takes 3 corners × 3 coordinates × 4 bytes = 36 bytes, so two triangles make a
    // stream of 4 + 72 = 76 bytes.
    std::string stream(4 + 36 * std::size_t(count), '\0');
    std::memcpy(stream.data(), &count, 4);
    char* at = stream.data() + 4;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        for (const Vec3& corner : triangles[i]) {
            for (const double coordinate : corner) {
                // Converting a finite double beyond the float range is undefined, so it is refused
                // first; infinities and NaN skip this test and are converted as they are.
                if (std::isfinite(coordinate) &&
                    std::fabs(coordinate) > std::numeric_limits<float>::max()) {
                    throw std::range_error("coordinate beyond float range");
                }
                const auto value = static_cast<float>(coordinate);
                std::memcpy(at, &value, 4);
                at += 4;
            }
        }
        if (i > 0 && i % 10000 == 0) std::this_thread::yield();  // let other threads run
    }
    return stream;
}

}  // namespace

// A size that cannot be read, as for a missing file, counts as too small instead of throwing.
bool large_enough_stl(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return !ec && size >= kMinStlBytes;
}

bool _native_render_triangles(std::span<const Triangle> triangles, const fs::path& output_path,
                              int size, int max_tris, double timeout) {
    const auto program = _find_native_renderer();
    if (!program || triangles.empty()) return false;
    try {
        // The stream's count field has 32 bits, so a longer list would be cut to a wrong count.
        if (triangles.size() > std::numeric_limits<std::uint32_t>::max()) return false;
        make_parent_folder(output_path);
        const std::string stream = triangle_stream(triangles);
        StagedOutput staged_out(output_path);
        const RunResult run = _run_subprocess_interruptible(
            {program->string(), "--stdin", staged_out.path().string(), std::to_string(size),
             "--max-tris", std::to_string(max_tris)},
            stream, timeout);
        // The exit status is tested first, so a failed run never reaches commit() and the old
        // picture stays.
        return run.returncode == 0 && staged_out.commit();
    } catch (const std::exception&) {
        return false;
    }
}

RenderResult _native_parse_and_render(const fs::path& stl_path, const fs::path& output_path,
                                      int size, int max_tris, double timeout) {
    // Checked before the finder is called, so a file that is too small costs no program search and
    // logs nothing.
    if (!large_enough_stl(stl_path)) return {};
    static const MeshRunKind kStl{MeshFormat::stl, "Renderer", &_find_native_renderer};
    return parse_and_render(kStl, stl_path, output_path, size, max_tris, timeout);
}

// Has no size gate like the STL run: even an empty OBJ file is handed to the renderer.
RenderResult _native_parse_and_render_obj(const fs::path& obj_path, const fs::path& output_path,
                                          int size, int max_tris, double timeout) {
    static const MeshRunKind kObj{MeshFormat::obj, "polyrender", &_find_obj_renderer};
    return parse_and_render(kObj, obj_path, output_path, size, max_tris, timeout);
}

}  // namespace scanner::renderer
