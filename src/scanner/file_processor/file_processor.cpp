/*
 * Sends one model file to the branch for its type and packs what the branch leaves in branch_state
 * into a process_result. _process_one_file_inner prepares names and paths, runs the branch, strips
 * the working keys and, on failure, removes the thumbnails this run created before it rethrows.
 * _process_one_file and _hash_and_process_one_file turn that exception into an error result, the
 * latter after hashing the file itself. Calls on different threads share the counter of finished
 * files, which triggers the periodic memory release.
 */
#include "scanner/file_processor/file_processor.h"

#include <cxxabi.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>
#include <typeinfo>

#include "platform/file_ops.h"
#include "scanner/file_processor/file_processor_branch.h"
#include "scanner/file_types.h"
#include "scanner/hashing.h"
#include "scanner/logging.h"
#include "scanner/thumbnail.h"
#include "util/clock.h"
#include "util/path_name.h"
#include "util/unicode_class.h"

namespace scanner::file_processor {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

ordered_json zeros() { return ordered_json::array({0, 0, 0}); }

// The keys every default record shares, in the order of the error record.
ordered_json common_record(bool is_binary, const char* file_type, int object_count) {
    // The JSON library reads a list made up solely of pairs that begin with a text as an object.
    // One entry of another shape would turn the whole record into an array.
    return ordered_json{{"is_binary", is_binary},
                        {"file_type", file_type},
                        {"triangle_count", 0},
                        {"vertex_count", 0},
                        {"object_count", object_count},
                        {"bbox", zeros()},
                        {"center", zeros()},
                        {"title", ""},
                        {"author", ""},
                        {"description", ""},
                        {"objects", ordered_json::array()},
                        {"profiles", ordered_json::array()}};
}

// Takes the record by value, so the caller's copy stays as it was. Null corners can be told apart
// from real ones at the origin.
ordered_json with_corners(ordered_json record) {
    record["mins"] = nullptr;
    record["maxs"] = nullptr;
    return record;
}

ordered_json with_geometry_parsed(ordered_json record) {
    record["geometry_parsed"] = 1;
    return record;
}

// Counts across all threads without a lock; gc_lock covers only the release.
std::atomic<int> gc_counter{0};
std::mutex gc_lock;

// Gives freed heap pages back to the system.
void release_memory() { ::malloc_trim(0); }

// Counts a finished file; every _GC_INTERVAL files one thread, never waiting
// for another, releases memory.
void count_finished_file() {
    // fetch_add returns the old value, so the 50th file gets 49 back, and 49 + 1 reaches the
    // interval.
    if (gc_counter.fetch_add(1) + 1 < _GC_INTERVAL) return;
    std::unique_lock lock(gc_lock, std::try_to_lock);
    if (!lock.owns_lock()) return;
    release_memory();
    // Reset only after the release, so files that finish meanwhile are not carried into the next
    // round.
    gc_counter = 0;
}

// The exception's class name without its namespaces ("filesystem_error").
std::string error_kind(const std::exception& error) {
    // std::exception is polymorphic, so typeid gives the class actually thrown and not the base.
    const char* mangled = typeid(error).name();
    int status = 0;
    // __cxa_demangle allocates with malloc, hence std::free as the deleter. If it fails, the
    // mangled name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // Template arguments go first because they may hold a "::" of their own: "a::b<c::d>" is cut
    // to "a::b" and then to "b".
    const auto template_start = name.find('<');
    if (template_start != std::string::npos) name.erase(template_start);
    const auto last_colon = name.rfind("::");
    return last_colon == std::string::npos ? name : name.substr(last_colon + 2);
}

// The guarded entry points' handling of a failed file: a log line, and the
// error result carrying the hash.
process_result failed_file(const std::string& file_path_str, const std::string& fhash) {
    try {
        // Rethrows the exception being handled so that it can be sorted by type here. This
        // function must therefore be called from inside a catch block; anywhere else the bare
        // throw ends the process.
        throw;
    } catch (const std::bad_alloc& error) {
        // Has to precede the std::exception handler, which would catch bad_alloc too. Memory is
        // released before the log text is built, as that needs memory itself.
        release_memory();
        logging::_print(
            "  │ 🔴 SPEICHER-LIMIT: " + std::string(util::last_path_component(file_path_str)) +
            " — " + error.what());
    } catch (const std::exception& error) {
        logging::_print("  │ 🔴 FEHLER: " + std::string(util::last_path_component(file_path_str)) +
                        " — " + error_kind(error) + ": " + error.what());
    } catch (...) {
        logging::_print("  │ 🔴 FEHLER: " + std::string(util::last_path_component(file_path_str)) +
                        " — Exception: unknown error");
    }
    return _make_error_result(file_path_str, fhash);
}

enum class FileKind { tmf, obj, step, f3d, gcode, stl };

FileKind file_kind(const std::string& file_name, const std::string& suffix) {
    const std::string lower_suffix = util::ascii_lower(suffix);
    // Tested ahead of .3mf, because the suffix of "plate.gcode.3mf" alone may be just ".3mf" and
    // would select the wrong branch.
    if (lower_suffix == ".gcode" || util::ascii_lower(file_name).ends_with(".gcode.3mf"))
        return FileKind::gcode;
    if (lower_suffix == ".3mf") return FileKind::tmf;
    if (lower_suffix == ".obj") return FileKind::obj;
    if (lower_suffix == ".step" || lower_suffix == ".stp") return FileKind::step;
    if (lower_suffix == ".f3d") return FileKind::f3d;
    // Any other suffix, an empty one included, is handled as STL.
    return FileKind::stl;
}

void run_branch(FileKind kind, branch_state& state) {
    // There is no default case, so a compiler can warn when a new FileKind lacks its branch.
    switch (kind) {
        case FileKind::tmf:
            return process_3mf(state);
        case FileKind::obj:
            return process_obj(state);
        case FileKind::step:
            return process_step(state);
        case FileKind::f3d:
            return process_f3d(state);
        case FileKind::gcode:
            return process_gcode(state);
        case FileKind::stl:
            return process_stl(state);
    }
}

// Working keys never leave the dispatcher: triangle data, image bytes and
// the triangle ranges of the objects.
void drop_working_keys(file_meta& meta) {
    // Erasing by key throws on a JSON value that is not an object; on an object, a missing key is
    // simply ignored.
    if (!meta.is_object()) return;
    const auto objects = meta.find("objects");
    if (objects != meta.end() && objects->is_array()) {
        for (auto& object : *objects) {
            if (!object.is_object()) continue;
            object.erase("tri_start");
            object.erase("tri_end");
        }
    }
    meta.erase("triangles");
    meta.erase("thumbnail_data");
}

}  // namespace

// These records are built during static initialisation, so static objects in other source files
// must not copy them in their own initialisers.
const file_meta _STL_DEFAULT_META = with_corners(common_record(true, "stl", 1));
const file_meta _OBJ_DEFAULT_META = with_corners(common_record(false, "obj", 1));
const file_meta _F3D_DEFAULT_META = with_geometry_parsed(common_record(true, "f3d", 1));
const file_meta _GCODE_DEFAULT_META = with_geometry_parsed(common_record(true, "gcode", 0));
const file_meta _STL_BATCH_DEFAULT_META = common_record(true, "stl", 1);

bool has_png_signature(std::string_view data) {
    // Only the first four bytes are compared, so true says nothing about the rest of the picture.
    return data.size() >= 4 && data.substr(0, 4) == "\x89PNG";
}

std::optional<std::string> png_thumbnail_bytes(std::string_view data) {
    // The size test comes first so that an oversized picture is neither copied nor converted.
    if (thumbnail::_is_oversized_preview(data)) return std::nullopt;
    if (has_png_signature(data)) return std::string(data);
    if (thumbnail::_is_webp_or_jpg(data)) return thumbnail::_convert_to_png(data);
    return std::nullopt;
}

void branch_state::write_thumbnail(const fs::path& path, std::string_view bytes) {
    // Must be asked before the write, since afterwards the file exists in either case. If the
    // write throws, nothing is noted.
    const bool existed = fs::exists(path);
    platform::write_file_atomic(path, bytes);
    note_written(path, existed);
}

void branch_state::note_written(const fs::path& path, bool existed_before) {
    // Only files that were not there before are remembered, so the clean-up after a failure leaves
    // alone a thumbnail that an earlier run created.
    if (!existed_before) written_.push_back(path);
}

void branch_state::generate_main_thumbnail(bool (*generate)(const fs::path&, const fs::path&)) {
    t_thumb_start = util::monotonic_seconds();
    const bool existed = fs::exists(thumb_path);
    thumb_ok = generate(file_path, thumb_path);
    // A generator that reports failure leaves nothing noted, and thumb_ok then keeps the name out
    // of the result.
    if (thumb_ok) note_written(thumb_path, existed);
    t_thumb_end = util::monotonic_seconds();
}

void branch_state::remove_written() noexcept {
    for (const auto& path : written_) {
        std::error_code ignored;
        // The error_code overload does not throw on a failed removal, so the remaining files still
        // get their turn and the exception being handled is not replaced.
        fs::remove(path, ignored);
    }
    written_.clear();
}

std::string _detect_file_type(std::string_view path) {
    return std::string(file_type_by_ending(path).value_or("unknown"));
}

process_result _make_error_result(const std::string& file_path_str, const std::string& fhash) {
    file_meta meta{{"filepath", file_path_str}, {"file_hash", fhash}};
    const file_meta common = common_record(true, "", 1);
    // "filepath" and "file_hash" are already in place, so the shared keys follow them. Setting
    // "file_type" afterwards replaces the empty value without moving the key.
    for (const auto& [key, value] : common.items()) meta[key] = value;
    meta["file_type"] = _detect_file_type(file_path_str);
    const std::string lower = util::ascii_lower(file_path_str);
    process_result result;
    result.meta = std::move(meta);
    result.is_3mf = lower.ends_with(".3mf") || lower.ends_with(".obj");
    result.pid = static_cast<int>(::getpid());
    return result;
}

// The "filepath" key is the only mark of an error result, so no branch may put that key into its
// record.
bool _is_error_result(const process_result& result) { return result.meta.contains("filepath"); }

process_result _process_one_file_inner(const std::string& file_path_str, const std::string& fhash,
                                       const std::string& thumb_dir_str) {
    const double t_file_start = util::monotonic_seconds();
    branch_state state;
    // All four marks start at the same moment, so a branch that skips parsing or the thumbnail
    // reports 0 seconds for it.
    state.t_parse_start = state.t_parse_end = t_file_start;
    state.t_thumb_start = state.t_thumb_end = t_file_start;
    state.file_path_str = file_path_str;
    state.file_path = file_path_str;
    state.file_name = state.file_path.filename().string();
    state.fhash = fhash;
    state.thumb_dir = thumb_dir_str;

    const std::string stem = thumbnail::file_stem(file_path_str);
    // The suffix is whatever follows the stem: "cube.stl" with the stem "cube" gives ".stl". The
    // min keeps the start within the name, as substr throws beyond its end.
    const std::string suffix =
        state.file_name.substr(std::min(stem.size(), state.file_name.size()));
    const FileKind kind = file_kind(state.file_name, suffix);
    // The hash keeps files with the same name but different content from sharing a thumbnail.
    state.thumb_base = thumbnail::make_safe_thumb_stem(stem) + "_" + fhash;
    state.thumb_name = thumbnail::main_thumbnail_name(state.thumb_base);
    state.thumb_path = state.thumb_dir / state.thumb_name;

    process_result result;
    try {
        run_branch(kind, state);
        // Runs only after the branch is done, as the branch may still need these keys. A file that
        // fails is not counted towards the memory release.
        drop_working_keys(state.meta);
        count_finished_file();
        result.timing.t_total = util::monotonic_seconds() - t_file_start;
    } catch (...) {
        // state is declared outside the try block so that its list of written files is still
        // reachable here.
        state.remove_written();
        throw;
    }
    result.timing.t_parse = state.t_parse_end - state.t_parse_start;
    result.timing.t_thumb = state.t_thumb_end - state.t_thumb_start;
    result.meta = std::move(state.meta);
    if (state.thumb_ok) result.thumb_name = state.thumb_name;
    result.is_3mf = kind == FileKind::tmf || kind == FileKind::obj || kind == FileKind::step ||
                    kind == FileKind::f3d;
    result.pid = static_cast<int>(::getpid());
    return result;
}

process_result _process_one_file(const std::string& file_path_str, const std::string& fhash,
                                 const std::string& thumb_dir_str) {
    try {
        return _process_one_file_inner(file_path_str, fhash, thumb_dir_str);
    } catch (...) {
        return failed_file(file_path_str, fhash);
    }
}

hash_pair _hash_and_process_one_file(const std::string& file_path_str,
                                     const std::string& thumb_dir_str) {
    const double hash_start = util::monotonic_seconds();
    std::string fhash;
    try {
        fhash = hashing::file_hash(file_path_str);
    } catch (const std::exception& error) {
        logging::_print(
            "  │ 🔴 HASH-FEHLER: " + std::string(util::last_path_component(file_path_str)) + " — " +
            error.what());
        // The pair carries no hash at all, while the error record holds an empty text under
        // "file_hash".
        return {std::nullopt, _make_error_result(file_path_str, "")};
    }
    const double t_hash = util::monotonic_seconds() - hash_start;
    try {
        process_result result = _process_one_file_inner(file_path_str, fhash, thumb_dir_str);
        result.timing.t_hash = t_hash;
        // The dispatcher starts its own clock after the hashing, so that time is added here: 0.2 s
        // of hashing and 1.0 s of processing give 1.2 s.
        result.timing.t_total += t_hash;
        return {fhash, std::move(result)};
    } catch (...) {
        // The hash was computed, so it is returned even though processing failed; the timing stays
        // zero and t_hash absent.
        return {fhash, failed_file(file_path_str, fhash)};
    }
}

int _gc_counter() { return gc_counter.load(); }

void reset_gc_counter_for_testing() { gc_counter = 0; }

}  // namespace scanner::file_processor
