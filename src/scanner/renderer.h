// The renderer driver: finds trirender, polyrender and lumrender, runs them as
// child processes (one STL or OBJ file, one 3MF model, a batch of STL files or
// an in-memory triangle stream) under time-outs, stages the paths they cannot
// take, and turns their JSON output into render_meta records. The render runs
// never throw: every failure is logged and gives an empty result.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scanner::renderer {

// ---------------------------------------------------------------- records

using Vec3 = std::array<double, 3>;

// Which renderer's record a render_meta is; it decides the keys of to_json.
enum class MeshFormat { stl, obj, tmf };

struct MeshQuality {
    std::int64_t non_manifold_edges = 0;
    std::int64_t flipped_normals = 0;
    std::int64_t degenerate_tris = 0;
};

// The figures a renderer printed for one model. Callers add their own
// file_type and object_count where the run did not set them.
struct render_meta {
    MeshFormat format = MeshFormat::stl;
    std::string file_type;  // "3mf" from the 3MF run, else empty until a caller sets it
    std::int64_t triangle_count = 0;
    std::int64_t vertex_count = 0;
    bool is_binary = true;
    std::optional<std::int64_t> object_count;  // set by the 3MF run
    Vec3 bbox{};
    Vec3 center{};
    std::optional<Vec3> mins;  // only the 3MF run leaves these empty
    std::optional<Vec3> maxs;
    std::optional<MeshQuality> quality;  // STL records only
    std::int64_t voxel_grid = 0;         // signed reading of the 4x4x4 occupancy mask
    nlohmann::ordered_json objects = nlohmann::ordered_json::array();  // 3MF entries as printed
};

// The record as JSON, keys in the order of its format (STL: 11 keys, OBJ: 8,
// 3MF: 11); file_type and object_count follow when a caller set them.
nlohmann::ordered_json to_json(const render_meta& meta);

// The render result: the record (or none) and whether a fresh, non-empty
// thumbnail now lies at the output path.
struct RenderResult {
    std::optional<render_meta> meta;
    bool thumb_ok = false;
};

// The signed 64-bit reading of the unsigned mask the renderers print.
std::int64_t _voxel_to_signed(std::uint64_t v);

// ---------------------------------------------------------------- discovery

// Each finder searches once per process (beside the running program, then its
// bin/, then the absolute PATH entries) and caches the outcome, found or not.
std::optional<std::filesystem::path> _find_native_renderer();  // trirender
std::optional<std::filesystem::path> _find_3mf_renderer();     // lumrender
std::optional<std::filesystem::path> _find_obj_renderer();     // polyrender
// lumrender when found, else trirender, else none.
std::optional<std::filesystem::path> _find_3mf_binary();
bool has_native_renderer();

// Throws std::runtime_error carrying the framed German missing-renderer
// message when any of the three programs is missing.
void require_native_renderers();

// Runs trirender without arguments and looks for its usage title:
// (true, "OK (<path>)") or (false, reason). Never throws.
std::pair<bool, std::string> _test_native_renderer(double timeout = 5.0);

// Whether the 3MF program names "--render-3mf" in its usage; tested once per
// process. Never throws.
bool _has_render_3mf_support(double timeout = 5.0);

// The folders searched, in order: program_dir, program_dir/bin, then every
// absolute entry of path_env (empty and relative entries are skipped).
std::vector<std::filesystem::path> renderer_search_folders(const std::filesystem::path& program_dir,
                                                           std::string_view path_env);

// For tests: forgets every cached search and the 3MF capability; with
// folders given, later searches look only there.
void reset_discovery(std::optional<std::vector<std::filesystem::path>> folders = std::nullopt);

// ---------------------------------------------------------------- staging
// Temporary names live in the process's private folder and begin with
// brml_in_, brml_out_ or brml_prefix_.

// True when the renderers can take the path unchanged: non-empty, valid
// UTF-8, no control characters (below 0x20, 0x7F) and not starting with "-"
// (which a renderer would read as an option).
bool _is_renderer_safe_path(std::string_view path);

// An input file as a renderer is to read it: the path itself when it is safe,
// else a temporary hard link (or copy) that is deleted with this object.
class StagedInput {
  public:
    explicit StagedInput(std::filesystem::path path, bool temporary = false);
    StagedInput(StagedInput&& other) noexcept;
    StagedInput& operator=(StagedInput&&) = delete;
    ~StagedInput();

    const std::filesystem::path& path() const { return path_; }
    bool is_temporary() const { return temporary_; }

  private:
    std::filesystem::path path_;
    bool temporary_;
};

// Stages the input when its path is not renderer-safe. Link and copy failing
// both log the copy line and give the path unchanged. Throws only when no
// temporary name can be made.
StagedInput _ensure_ascii_input_path(const std::filesystem::path& input_path);

// A renderer's output file: the renderer writes a fresh temporary name, and
// commit() puts a non-empty result in place, so a failed run never replaces a
// good thumbnail. Whatever is not committed is deleted with this object.
class StagedOutput {
  public:
    explicit StagedOutput(std::filesystem::path final_path);  // throws when no name can be made
    StagedOutput(StagedOutput&& other) noexcept;
    StagedOutput& operator=(StagedOutput&&) = delete;
    ~StagedOutput();

    const std::filesystem::path& path() const { return staged_; }  // for the renderer
    const std::filesystem::path& final_path() const { return final_; }
    // Moves the staged file over the final path (its folder made as needed).
    // False when the renderer wrote nothing or an empty file; throws
    // std::filesystem::filesystem_error when the move fails.
    bool commit();

  private:
    std::filesystem::path final_;
    std::filesystem::path staged_;
};

// A per-object picture prefix: the renderer writes <staged>0.png, ... into a
// private folder; commit() moves each non-empty picture to <final>N.png.
class StagedPrefix {
  public:
    explicit StagedPrefix(std::filesystem::path final_prefix);  // throws when no folder
    StagedPrefix(StagedPrefix&&) = delete;
    ~StagedPrefix();

    const std::filesystem::path& path() const { return staged_; }
    // Moves the pictures; a failed move logs the prefix move line and the
    // others still go. Returns the number moved.
    int commit();

  private:
    std::filesystem::path final_;
    std::filesystem::path folder_;
    std::filesystem::path staged_;
};

// ---------------------------------------------------------------- runner

struct RunResult {
    int returncode = 0;  // exit status, or minus the signal that ended the child
    std::string out;
    std::string err;
};

// The address space a renderer run may take, in MiB, unless the
// configuration's "renderer_memory_limit_mb" says otherwise (0 or less: no
// limit): a hostile model then costs one failed run, never the machine's
// memory.
inline constexpr std::int64_t kDefaultRendererMemoryLimitMb = 4096;

// The limit in bytes for the next run, read from the configuration; none
// when it is switched off, and in sanitizer builds, whose programs reserve
// terabytes of address space for their own bookkeeping.
std::optional<std::uint64_t> renderer_address_space_limit();

// Runs cmd with input_data on standard input (the null device without it)
// and the renderers' address-space limit, writing the input and reading both
// outputs at once under one deadline. Throws
// platform::ProcessTimeout (the child's process group killed and reaped) or
// platform::ProcessStartError.
RunResult _run_subprocess_interruptible(const std::vector<std::string>& cmd,
                                        const std::optional<std::string>& input_data = std::nullopt,
                                        double timeout = 90.0);

// ---------------------------------------------------------------- render runs

using Triangle = std::array<Vec3, 3>;

// Pipes the triangles to trirender --stdin. True only when it exited 0 and a
// fresh non-empty PNG is at output_path. Logs nothing.
bool _native_render_triangles(std::span<const Triangle> triangles,
                              const std::filesystem::path& output_path, int size = 256,
                              int max_tris = 500000, double timeout = 30.0);

// One trirender run on an STL file (files under 134 bytes are not run).
RenderResult _native_parse_and_render(const std::filesystem::path& stl_path,
                                      const std::filesystem::path& output_path, int size = 256,
                                      int max_tris = 500000, double timeout = 30.0);

// One polyrender run on an OBJ file.
RenderResult _native_parse_and_render_obj(const std::filesystem::path& obj_path,
                                          const std::filesystem::path& output_path, int size = 256,
                                          int max_tris = 500000, double timeout = 30.0);

// One lumrender run on a 3MF model: xml_chunks go to its standard input; with
// a non-empty per_object_prefix it also draws one picture per object.
RenderResult _native_render_3mf(const std::vector<std::string>& xml_chunks,
                                const std::filesystem::path& output_path, int size = 256,
                                int max_tris = 500000,
                                const std::filesystem::path& per_object_prefix = {},
                                double timeout = 90.0);

struct BatchItem {
    std::filesystem::path input;
    std::filesystem::path output;
};

// One trirender --batch run for many STL files; a result for every input path
// (keyed by its text). The time budget is timeout_per_file per file, at
// least min_total_timeout in all.
std::map<std::string, RenderResult> _native_batch_render_stl(const std::vector<BatchItem>& items,
                                                             int size = 256, int max_tris = 500000,
                                                             double timeout_per_file = 30.0,
                                                             double min_total_timeout = 30.0);

}  // namespace scanner::renderer
