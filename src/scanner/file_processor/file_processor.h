// The file processor: turns one model file (STL, 3MF, OBJ, STEP, F3D or
// sliced G-code), or a batch of STL files, into its metadata record and
// thumbnail images. It never opens the database and never fails to its
// caller: a failure becomes an error result, logged once where it is caught.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scanner::file_processor {

// The metadata record of one model file: a JSON object. Every record holds
// "triangle_count", "bbox" and "center"; readers default the other keys.
using file_meta = nlohmann::ordered_json;

// Durations in seconds from one monotonic clock.
struct file_timing {
    double t_total = 0;
    double t_parse = 0;
    double t_thumb = 0;
    std::optional<double> t_hash;  // only where the worker hashed the file
};

// The answer for one file.
struct process_result {
    file_meta meta;
    std::optional<std::string> thumb_name;  // bare name of the main thumbnail this run wrote
    bool is_3mf = false;                    // 3MF, OBJ, STEP and F3D files
    int pid = 0;                            // process that did the work
    file_timing timing;
};

// The answer of _hash_and_process_one_file.
struct hash_pair {
    std::optional<std::string> hash;  // absent when hashing failed
    process_result result;
};

// One file of an STL batch, in input order.
struct batch_entry {
    std::optional<std::string> hash;
    std::string path;
    process_result result;
};

// Default records; every use takes a copy, so no two results share a list.
extern const file_meta _STL_DEFAULT_META;
extern const file_meta _OBJ_DEFAULT_META;
extern const file_meta _F3D_DEFAULT_META;
extern const file_meta _GCODE_DEFAULT_META;
extern const file_meta _STL_BATCH_DEFAULT_META;

// Files finished by the dispatcher between two memory releases.
inline constexpr int _GC_INTERVAL = 50;

// Hashes the file on the calling thread, then processes it; the result's
// timing carries t_hash, which t_total includes.
hash_pair _hash_and_process_one_file(const std::string& file_path_str,
                                     const std::string& thumb_dir_str);

// Processes a file whose hash the caller computed.
process_result _process_one_file(const std::string& file_path_str, const std::string& fhash,
                                 const std::string& thumb_dir_str);

// The dispatcher: runs the branch of the file's type. Passes every failure
// on, after removing the thumbnails this run had created.
process_result _process_one_file_inner(const std::string& file_path_str, const std::string& fhash,
                                       const std::string& thumb_dir_str);

// Zero geometry, no thumbnail, zero timing.
process_result _make_error_result(const std::string& file_path_str, const std::string& fhash);

// "gcode", "3mf", "obj", "step", "stp", "f3d", "stl" or "unknown", from the
// path's lower-cased ending.
std::string _detect_file_type(std::string_view path);

// Hashes each file, renders the hashed ones in one trirender batch run and
// answers one entry per input path, in input order.
std::vector<batch_entry> _hash_and_process_stl_batch(const std::vector<std::string>& file_paths,
                                                     const std::string& thumb_dir_str);

// ---- previews of single files (also used by the on-demand analysis) ----

// The STEP file tessellated by the optional plugin, rendered by polyrender
// and copied to thumb_path. False, after a log line, when anything is missing
// or fails.
bool _generate_step_thumbnail(const std::filesystem::path& filepath,
                              const std::filesystem::path& thumb_path);

// Folder the STEP tessellation plugin is loaded from: plugins/step/libs in
// the application folder, or the folder set for tests.
std::filesystem::path step_plugin_dir();
void set_step_plugin_dir_for_testing(std::optional<std::filesystem::path> folder);

// File name of the plugin inside that folder; it exports
// int step_to_obj(const char* step_path, const char* obj_path), 0 on success.
inline constexpr const char* kStepPluginFile = "libstep_tessellation.so";

// The preview picture of an F3D archive written to thumb_path as PNG.
// Never throws.
bool _generate_f3d_thumbnail(const std::filesystem::path& filepath,
                             const std::filesystem::path& thumb_path);

// Largest preview picture a preview may hold once decompressed.
inline constexpr std::uint64_t kMaxPreviewBytes = 5'242'880;

// The largest PNG of the "; thumbnail begin" blocks in a G-code file's
// comment header, or nothing. Never throws.
std::optional<std::string> _extract_gcode_thumbnail(const std::filesystem::path& file_path);

// The first slicer picture of a sliced 3MF archive, or nothing when the file
// is no readable archive. Throws when a picture member cannot be decompressed.
std::optional<std::string> _extract_gcode_3mf_thumbnail(const std::filesystem::path& file_path);

// Files finished since the last periodic memory release.
int _gc_counter();
void reset_gc_counter_for_testing();

}  // namespace scanner::file_processor
