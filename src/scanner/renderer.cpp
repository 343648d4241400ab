/*
 * Runs external renderer programs as child processes that turn mesh files, triangle lists or 3MF
 * XML into thumbnail pictures and a record of mesh facts. A render call finds its program through
 * a cached search, gives it staged file names, runs it under a time limit and a memory limit, and
 * maps the JSON on its stdout to a render_meta. Pictures are written to temporary names and moved
 * over their targets by commit() once the run or its reply reports success, so a failed run leaves
 * an earlier thumbnail as it was. A failed run comes back as an empty or false result instead of
 * an exception. The search results and the 3MF capability sit in one mutex-guarded object that all
 * calls share until reset_discovery() clears it.
 */
#include "scanner/renderer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/config.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "scanner/logging.h"
#include "util/json_text.h"
#include "util/number_format.h"
#include "util/utf8.h"

namespace scanner::renderer {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// ---------------------------------------------------------------- helpers

constexpr std::uintmax_t kMinStlBytes = 134;  // a binary STL with one triangle
// Stays 96 bytes below the 4096-byte buffer named in prepare_job. The count covers both paths, the
// tab and the newline; a job line of 4000 bytes or more gets a short staged input name.
constexpr std::size_t kMaxBatchLineBytes = 4000;
// Counted in code points, not bytes, so a cut log text never ends inside a UTF-8 sequence.
constexpr std::size_t kLogCut = 200;

// A renderer's JSON value of a kind the record cannot hold.
struct MappingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void log_line(const std::string& text) { scanner::logging::_print(text); }

// The first match wins, and derived types are found through their base, as json::parse_error is
// through json::exception. A type without a line here is logged as "Exception", so a new error
// type needs its own line to be told apart.
std::string kind_name(const std::exception& e) {
    if (dynamic_cast<const fs::filesystem_error*>(&e)) return "FileSystemError";
    if (dynamic_cast<const platform::ProcessStartError*>(&e)) return "ProcessStartError";
    if (dynamic_cast<const platform::ProcessTimeout*>(&e)) return "ProcessTimeout";
    if (dynamic_cast<const json::exception*>(&e)) return "JSONError";
    if (dynamic_cast<const MappingError*>(&e)) return "MappingError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    return "Exception";
}

std::string describe(const std::exception& e) { return kind_name(e) + ": " + e.what(); }

// Returns a view into the caller's text, which must outlive it. For "  a b\n" first is 2 and last
// is 4, so the length is 4 - 2 + 1 = 3 and "a b" remains; text of nothing but white space gives an
// empty view.
std::string_view strip(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// The first n code points of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
    // Each round steps over a lead byte and then over its continuation bytes, those of the form
    // 10xxxxxx. For "€a" (E2 82 AC 61) and n = 1, pos goes to 1 and then to 3, so the whole euro
    // sign is kept.
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < text.size() && count < n; ++count) {
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
    return std::string(text.substr(0, pos));
}

// Renderer output as text for a log line: decoded, stripped, cut.
std::string log_text(std::string_view bytes) {
    // The decoded string is a temporary that lives to the end of this statement, which is long
    // enough for the view from strip(), because first_chars() copies. Decoding comes first since
    // first_chars() needs valid UTF-8.
    return first_chars(strip(util::decode_utf8_replace(bytes)), kLogCut);
}

std::string random_hex(int digits) {
    // One generator per thread, seeded on that thread's first call, so parallel scans draw names
    // without a lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    std::uint64_t bits = 0;
    for (int i = 0; i < digits; ++i) {
        // A 64-bit draw yields 16 digits of 4 bits each, so a new draw is due at digits 0, 16, 32
        // and so on.
        if (i % 16 == 0) bits = generator();
        text += kHex[bits & 0xF];
        bits >>= 4;
    }
    return text;
}

// A name of the private temporary folder that nothing holds when this
// returns: made exclusively, then removed again.
fs::path reserve_temp_name(const std::string& prefix, const std::string& suffix) {
    const fs::path& folder = platform::private_temp_dir();
    for (;;) {
        fs::path candidate = folder / (prefix + random_hex(16) + suffix);
        // O_EXCL makes the call fail when anything already holds the name, so success proves that
        // the name was free.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            std::error_code ignored;
            // The name has to be vacant again because fs::create_hard_link in stage_input() fails
            // on an existing target.
            fs::remove(candidate, ignored);
            return candidate;
        }
        // A taken name leads to another draw. Any other error, such as a missing folder or a full
        // disk, would meet the next name as well, so it is thrown instead of looping forever.
        if (errno != EEXIST) {
            throw fs::filesystem_error("cannot create temporary file", candidate,
                                       std::error_code(errno, std::generic_category()));
        }
    }
}

// The extension of a path when it is short and plain (".stl"), else empty:
// a temporary name must stay renderer-safe whatever the user's name holds.
std::string plain_extension(const fs::path& path) {
    const std::string ext = path.extension().string();
    // The size includes the dot, so one to nine characters may follow it: ".stl" has size 4 and
    // passes, while a lone "." has size 1 and does not.
    if (ext.size() < 2 || ext.size() > 10) return {};
    const bool plain = std::all_of(ext.begin() + 1, ext.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    return plain ? ext : std::string{};
}

// The staged file keeps the extension of its target where that is plain. A target without one, or
// with an odd one such as ".p g", is staged as ".png".
std::string output_suffix(const fs::path& path) {
    const std::string ext = plain_extension(path);
    return ext.empty() ? ".png" : ext;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    if (!path.empty()) fs::remove(path, ignored);
}

// A missing path, a folder and a file whose size cannot be read all count as empty. This is how
// commit() notices a renderer that exited with 0 but wrote no picture.
bool non_empty_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    const auto size = fs::file_size(path, ec);
    return !ec && size > 0;
}

// Puts source over target: a rename, or across file systems an atomic
// rewrite of the target from the source's bytes.
void move_over(const fs::path& source, const fs::path& target) {
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    std::error_code ec;
    fs::rename(source, target, ec);
    if (!ec) return;
    // A rename cannot cross file systems, and the temporary folder may lie on another one than the
    // thumbnails. Only this error has a second way; the others are thrown.
    if (ec != std::errc::cross_device_link) {
        throw fs::filesystem_error("cannot move", source, target, ec);
    }
    std::ifstream in(source, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A source that could not be opened has its fail bit set without the end-of-file bit. It is
    // refused here, before empty text could replace the target.
    if (!in.good() && !in.eof()) {
        throw fs::filesystem_error("cannot read", source,
                                   std::make_error_code(std::errc::io_error));
    }
    platform::write_file_atomic(target, bytes);
    // A rename takes the source away by itself; after the rewrite it has to be removed. The target
    // is complete by now, so a failure to remove is ignored.
    remove_quietly(source);
}

void make_parent_folder(const fs::path& path) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
}

// ---------------------------------------------------------------- JSON mapping

const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// An absent key counts as 0, but a present value must be an integer: null, "12" and 3.0 all throw.
// An unsigned value above the signed maximum, from 9223372036854775808 on, throws as well, since
// the conversion would turn it into a negative count.
std::int64_t int_member(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr) return 0;
    if (!value->is_number_integer() ||
        (value->is_number_unsigned() &&
         value->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
        throw MappingError(std::string(key) + " is not an integer: " + value->dump());
    }
    return value->get<std::int64_t>();
}

// Integers are accepted and widened to double. An array of two or four numbers throws, as does one
// with a null in it, so the three accesses below stay in range.
Vec3 to_vec3(const json& value, const char* key) {
    if (!value.is_array() || value.size() != 3 ||
        !std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_number(); })) {
        throw MappingError(std::string(key) + " is not an array of three numbers: " + value.dump());
    }
    return {value[0].get<double>(), value[1].get<double>(), value[2].get<double>()};
}

// An absent key gives a default Vec3; a present value that is not three numbers, null included,
// throws from to_vec3().
Vec3 vec3_member(const json& object, const char* key) {
    const json* value = member(object, key);
    return value == nullptr ? Vec3{} : to_vec3(*value, key);
}

// Python's truth of a JSON value (the renderers print 0 or 1).
bool truthy(const json& value) {
    // The number 0, null, an empty text and an empty array or object are false. The text "0" is
    // true, because a string is judged by its length alone.
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_null()) return false;
    if (value.is_string()) return !value.get<std::string>().empty();
    return !value.empty();
}

// The value is a 64-bit pattern whose top bit may be set, so unlike int_member() a large unsigned
// number is reinterpreted and not refused: 18446744073709551615 becomes -1. A negative number is
// taken as it is, and an absent key gives 0.
std::int64_t voxel_member(const json& object) {
    const json* value = member(object, "voxel_grid");
    if (value == nullptr) return 0;
    if (value->is_number_unsigned()) return _voxel_to_signed(value->get<std::uint64_t>());
    if (value->is_number_integer()) return value->get<std::int64_t>();
    throw MappingError("voxel_grid is not an integer: " + value->dump());
}

// Text such as [] or 5 parses without error, so the check comes before members are looked up and
// turns such output into a MappingError.
json require_object(const json& value) {
    if (!value.is_object()) throw MappingError("renderer output is not a JSON object");
    return value;
}

// The record of trirender's --info line or batch reply, or polyrender's line.
render_meta mesh_record(const json& info, MeshFormat format) {
    require_object(info);
    render_meta meta;
    meta.format = format;
    meta.triangle_count = int_member(info, "triangle_count");
    meta.vertex_count = int_member(info, "vertex_count");
    // An STL record without the key counts as binary; a record of the other format is marked as
    // not binary whatever the reply holds.
    if (format == MeshFormat::stl) {
        const json* binary = member(info, "is_binary");
        meta.is_binary = binary == nullptr || truthy(*binary);
    } else {
        meta.is_binary = false;
    }
    meta.bbox = vec3_member(info, "bbox");
    meta.center = vec3_member(info, "center");
    meta.mins = vec3_member(info, "mins");
    meta.maxs = vec3_member(info, "maxs");
    // Only STL records carry the mesh quality counts. For the other format quality stays unset,
    // and to_json() then leaves its three keys out instead of writing zeros.
    if (format == MeshFormat::stl) {
        meta.quality =
            MeshQuality{int_member(info, "non_manifold_edges"), int_member(info, "flipped_normals"),
                        int_member(info, "degenerate_tris")};
    }
    meta.voxel_grid = voxel_member(info);
    return meta;
}

// Rounds to three decimals, so 12.34567 becomes 12.346. tmf_record() uses it for bbox and center,
// while mins and maxs keep their full precision.
Vec3 rounded_vec3_member(const json& object, const char* key) {
    Vec3 v = vec3_member(object, key);
    for (double& x : v) x = util::python_round(x, 3);
    return v;
}

// Keeps "not known" apart from a zero corner: an absent key or a null gives nullopt, which
// to_json() writes as null again. Anything else must be three numbers or it throws.
std::optional<Vec3> optional_vec3_member(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return to_vec3(*value, key);
}

// The record of lumrender's JSON object.
render_meta tmf_record(const json& info) {
    render_meta meta;
    meta.format = MeshFormat::tmf;
    meta.file_type = "3mf";
    meta.is_binary = true;
    meta.triangle_count = int_member(info, "triangle_count");
    meta.vertex_count = int_member(info, "vertex_count");
    meta.object_count = int_member(info, "object_count");
    meta.bbox = rounded_vec3_member(info, "bbox");
    meta.center = rounded_vec3_member(info, "center");
    meta.mins = optional_vec3_member(info, "mins");
    meta.maxs = optional_vec3_member(info, "maxs");
    // Taken over as it is, without a check of its shape; to_json() writes it out the same way.
    if (const json* objects = member(info, "objects")) meta.objects = *objects;
    meta.voxel_grid = voxel_member(info);
    return meta;
}

json vec3_json(const Vec3& v) { return json::array({v[0], v[1], v[2]}); }

json optional_vec3_json(const std::optional<Vec3>& v) { return v ? vec3_json(*v) : json(nullptr); }

// ---------------------------------------------------------------- discovery

struct Discovery {
    // Guards the members below. It is not recursive, so no code that holds it may call
    // find_program() or anything that leads there.
    std::mutex lock;
    std::optional<std::vector<fs::path>> folder_override;
    // An entry that holds nullopt records a search without a hit, so a missing program is not
    // looked for again until reset_discovery().
    std::map<std::string, std::optional<fs::path>> found;  // an entry once searched
    // Unset until _has_render_3mf_support() has run the program once.
    std::optional<bool> render_3mf_capable;
};

Discovery& discovery() {
    // Built on the first call, which the language makes thread-proof, so there is no dependence on
    // the order of static initialisation.
    static Discovery state;
    return state;
}

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    // The test for a regular file comes first because a folder can pass X_OK as well, where it
    // means the right to enter it.
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<fs::path> default_search_folders() {
    const char* path_env = std::getenv("PATH");
    // getenv() returns null for an unset variable, which must not reach a string_view.
    return renderer_search_folders(platform::program_dir(), path_env ? path_env : "");
}

std::optional<fs::path> find_program(const std::string& name) {
    Discovery& state = discovery();
    // Held during the whole search, so threads that ask for the same program at once search once
    // and the later ones read the stored entry.
    std::lock_guard guard(state.lock);
    if (const auto it = state.found.find(name); it != state.found.end()) return it->second;
    std::optional<fs::path> hit;
    const auto folders = state.folder_override ? *state.folder_override : default_search_folders();
    // The first folder with an executable file of that name wins, so the order from
    // renderer_search_folders() is the order of preference.
    for (const fs::path& folder : folders) {
        if (is_executable_file(folder / name)) {
            hit = folder / name;
            break;
        }
    }
    state.found[name] = hit;
    return hit;
}

// Left-justifies text to width code points (longer text stays whole).
std::string ljust(std::string text, std::size_t width) {
    // The width counts code points, since a byte count would pad a line with umlauts too little.
    // ljust("Linux:", 10) has length 6 and gets four spaces.
    const std::size_t length = util::utf8_length(text);
    if (length < width) text.append(width - length, ' ');
    return text;
}

std::string repeat(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

std::string missing_renderer_message(const std::vector<std::string>& missing) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : " + ") + name;
    const std::vector<std::string> body = {
        "  Brimlow benötigt die kompilierten Renderer-Programme.",
        "  Ohne diese kann die Anwendung nicht starten.",
        "",
        "  Kompilierung:",
        "    " + ljust("Windows:", 10) + "nicht unterstützt",
        "    " + ljust("Linux:", 10) + "cmake --build build/release  oder  scripts/run",
        "",
        "  Manuell:",
        "    cmake --build --preset release --target trirender",
        "    cmake --build --preset release --target lumrender",
        "    cmake --build --preset release --target polyrender",
    };
    std::string message = "\n";
    message += "  ╔" + repeat("═", 62) + "╗\n";
    message += "  ║  FEHLER: Renderer fehlt — " + ljust(names, 32) + "║\n";
    message += "  ╠" + repeat("═", 62) + "╣\n";
    for (const auto& line : body) message += "  ║" + ljust(line, 60) + "║\n";
    message += "  ╚" + repeat("═", 62) + "╝\n";
    return message;
}

// A no-argument run whose captured output both streams show, stdout first.
std::pair<int, std::string> usage_run(const fs::path& program, double timeout) {
    // A nonzero exit status is no error here: a program called without arguments may well
    // complain, and the callers decide by the text it prints.
    const RunResult run = _run_subprocess_interruptible({program.string()}, std::nullopt, timeout);
    return {run.returncode, util::decode_utf8_replace(run.out + run.err)};
}

// ---------------------------------------------------------------- staging

StagedInput stage_input(const fs::path& input_path) {
    const fs::path temp = reserve_temp_name("brml_in_", plain_extension(input_path));
    std::error_code link_error;
    // A link costs no copying and carries the file's own modification time, but works only within
    // one file system. Elsewhere the copy below takes its place.
    fs::create_hard_link(input_path, temp, link_error);
    // Marked temporary, so the destructor removes this name. With a hard link that drops just the
    // extra name; the user's file keeps its own.
    if (!link_error) return StagedInput(temp, true);
    try {
        fs::copy_file(input_path, temp, fs::copy_options::overwrite_existing);
        // Gives the copy the time that a hard link would have shown.
        fs::last_write_time(temp, fs::last_write_time(input_path));
        return StagedInput(temp, true);
    } catch (const std::exception& e) {
        // A copy that broke off may have left part of the file behind.
        remove_quietly(temp);
        log_line("  │ ⚠ ASCII-Staging Copy-Fehler: " + describe(e));
        // Falls back to the user's own path, and without the temporary mark: with it, the
        // destructor would delete the user's file.
        return StagedInput(input_path);
    }
}

std::string timeout_text(double seconds) { return util::python_float_repr(seconds); }

// A renderer's JSON output. Text nested deeper than any output of ours is
// refused as a parse error before a value is built.
json parse_renderer_output(std::string_view text) {
    if (!util::json_depth_within(text)) {
        // Thrown as the JSON library's own parse_error, so the callers' handlers for broken JSON
        // take this case as well.
        throw json::parse_error::create(
            101, 0, "nested deeper than " + std::to_string(util::kMaxJsonDepth) + " levels",
            nullptr);
    }
    return json::parse(text);
}

// ---------------------------------------------------------------- single-file runs

struct MeshRunKind {
    // These members are all that differs between an STL and an OBJ run; parse_and_render() does
    // the rest for both.
    MeshFormat format;
    std::string label;  // "Renderer" or "polyrender" in the log lines
    // Called at each run instead of storing a path, because the kinds are static objects and a
    // later reset_discovery() must still take effect.
    std::optional<fs::path> (*finder)();
};

// Exit status, output and the committed thumbnail of one single-file run.
struct SingleRun {
    RunResult run;
    bool thumb_ok = false;
};

// Stages the output always, the input only when its name needs it. Both staged objects live to the
// end of the function, so the files exist while the child runs and are cleared away on return as
// well as on a timeout or another exception.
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
    if (result.run.returncode == 0) {
        try {
            result.thumb_ok = staged_out.commit();
        } catch (const std::exception& e) {
            log_line("  │ ⚠ ASCII-Staging Move-Fehler: " + describe(e));
        }
    }
    return result;
}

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
        // thumb_ok is set before the output is looked at, so a run whose JSON is missing or broken
        // still reports its picture.
        RenderResult result{std::nullopt, single.thumb_ok};
        // Kept in a named string because text below is a view into it.
        const std::string out = util::decode_utf8_replace(single.run.out);
        const std::string_view text = strip(out);
        if (!text.empty()) {
            std::optional<json> info;
            try {
                info = parse_renderer_output(text);
            } catch (const json::parse_error&) {
                log_line("  │ ⚠ " + kind.label + " JSON-Fehler: " + first_chars(text, kLogCut));
            }
            // Stands outside the inner try: a member of the wrong kind goes to the outer handler,
            // which returns an empty result, whereas broken JSON costs only the record.
            if (info) result.meta = mesh_record(*info, kind.format);
        }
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

// ---------------------------------------------------------------- 3MF run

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
            // A member of the wrong kind costs only the record here; result keeps the thumb_ok
            // that the caller set before.
            try {
                result.meta = tmf_record(*info);
            } catch (const MappingError& e) {
                log_line(std::string("  │ Renderer JSON error: ") + e.what() + ": " +
                         first_chars(text, kLogCut));
            }
        }
    }
    // render_3mf() calls this after an exit status of 0, so what shows up here are remarks of a
    // successful run.
    const std::string err = log_text(run.err);
    if (!err.empty()) log_line("  │ Renderer: " + err);
}

RenderResult render_3mf(const fs::path& program, const std::vector<std::string>& xml_chunks,
                        const fs::path& output_path, int size, int max_tris,
                        const fs::path& per_object_prefix, double timeout) {
    make_parent_folder(output_path);
    std::string xml_data;
    // The chunks are joined without a separator, so together they must form the XML text exactly
    // as the renderer is to read it from stdin.
    for (const auto& chunk : xml_chunks) xml_data += chunk;
    StagedOutput staged_out(output_path);
    std::optional<StagedPrefix> staged_prefix;
    // An empty prefix means that no pictures of single objects are wanted; then neither the
    // staging folder nor the --per-object option comes into being.
    if (!per_object_prefix.empty()) staged_prefix.emplace(per_object_prefix);
    std::vector<std::string> cmd = {
        program.string(),     "--render-3mf", staged_out.path().string(),
        std::to_string(size), "--max-tris",   std::to_string(max_tris)};
    if (staged_prefix) {
        cmd.push_back("--per-object");
        cmd.push_back(staged_prefix->path().string());
    }
    const RunResult run = _run_subprocess_interruptible(cmd, xml_data, timeout);
    // Returns before any commit. The destructors of the staged output and prefix then remove
    // whatever the renderer had written.
    if (run.returncode != 0) {
        log_line("  │ Renderer --render-3mf exit=" + std::to_string(run.returncode) + ": " +
                 log_text(run.err));
        return {};
    }
    // The number of moved object pictures is not used, and a move that fails is logged inside;
    // thumb_ok speaks for the main picture alone.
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

// ---------------------------------------------------------------- batch run

// One file of a batch as the renderer sees it.
struct BatchJob {
    std::string key;  // the caller's input path text
    // Owns the temporary files together with output. Destroying a job removes them, so the vector
    // of jobs must last until the run is over and the pictures are committed.
    StagedInput input;
    StagedOutput output;
};

bool large_enough_stl(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // The bound is 80 bytes of header, 4 of triangle count and 50 for one triangle, 134 in all. A
    // file whose size cannot be read counts as too small.
    return !ec && size >= kMinStlBytes;
}

// Tab and newline are the separators, so neither may occur in a path. _is_renderer_safe_path()
// refuses all bytes below 0x20, and an input that holds one is listed under its staged name.
std::string job_line(const fs::path& input, const fs::path& output) {
    return input.string() + '\t' + output.string() + '\n';
}

BatchJob prepare_job(const BatchItem& item) {
    make_parent_folder(item.output);
    // Comes before the input because the length of the staged output name counts towards the
    // length of the job line.
    StagedOutput output(item.output);
    // trirender reads job lines into a 4096-byte buffer; a longer one would split.
    const bool too_long = job_line(item.input, output.path()).size() >= kMaxBatchLineBytes;
    // A long line forces staging even for a path that could be passed as it is, since the
    // temporary name is what makes it shorter.
    StagedInput input = too_long ? stage_input(item.input) : _ensure_ascii_input_path(item.input);
    // The key is the caller's path text even when the renderer sees a staged name, because the
    // results are handed back under it.
    return BatchJob{item.input.string(), std::move(input), std::move(output)};
}

// The replies by their "file" member, the later of two alike winning, and
// the keys in the order they were first seen.
struct BatchReplies {
    std::map<std::string, json> by_file;
    std::vector<std::string> order;
};

BatchReplies parse_batch_replies(std::string_view out_bytes) {
    BatchReplies replies;
    const std::string out = util::decode_utf8_replace(out_bytes);
    std::string_view rest = strip(out);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        // On a last line without a newline end is npos, and substr(0, npos) takes all that is
        // left.
        const std::string_view piece = strip(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (piece.empty()) continue;
        // A line that is not JSON, such as a progress message, comes back as a discarded value and
        // is skipped, so it costs no reply.
        json reply = util::json_parse_bounded(piece);
        if (reply.is_discarded()) continue;
        // A line that is valid JSON but no object throws, which ends the reading of the whole
        // batch; run_batch() logs it.
        require_object(reply);
        const json* file = member(reply, "file");
        std::string key = file != nullptr && file->is_string() ? file->get<std::string>() : "";
        if (!replies.by_file.contains(key)) replies.order.push_back(key);
        replies.by_file[key] = std::move(reply);
    }
    return replies;
}

// A key as Python's repr shows a text.
std::string text_repr(const std::string& text) {
    // Double quotes are used just when the text has a single quote and no double one: it's is
    // shown as "it's", while a'b"c becomes 'a\'b"c'.
    const bool double_quoted =
        text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
    const char quote = double_quoted ? '"' : '\'';
    std::string shown(1, quote);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == quote) {
            shown += '\\';
            shown += c;
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            // Bytes from 0x80 on are copied unchanged, so umlauts in a path stay readable.
            shown += c;
        }
    }
    return shown + quote;
}

// Serves the log alone and changes no result. What is counted are distinct keys, so two replies
// for the same file count as one.
void check_reply_count(const BatchReplies& replies, const std::vector<BatchJob>& jobs,
                       std::string_view out_bytes) {
    if (replies.by_file.empty()) {
        log_line("  │ ⚠ Batch: 0 JSON-Lines geparst! stdout=" +
                 first_chars(util::decode_utf8_replace(out_bytes), kLogCut));
        return;
    }
    if (replies.by_file.size() >= jobs.size()) return;
    log_line("  │ ⚠ Batch: nur " + std::to_string(replies.by_file.size()) + "/" +
             std::to_string(jobs.size()) + " JSON-Lines geparst");
    // At least one reply and fewer replies than jobs means two jobs or more, so front() exists.
    // Shown beside the first three keys received, the expected one reveals a path that the
    // renderer echoed differently.
    log_line("  │   Erwarteter Key: " + jobs.front().input.path().string());
    std::string keys = "[";
    for (std::size_t i = 0; i < replies.order.size() && i < 3; ++i) {
        keys += (i ? ", " : "") + text_repr(replies.order[i]);
    }
    log_line("  │   Vorhandene Keys: " + keys + "]");
}

const json* reply_for(const BatchReplies& replies, const BatchJob& job) {
    // The renderer was given the staged path, so that name is tried first; the caller's path is
    // tried next.
    auto it = replies.by_file.find(job.input.path().string());
    if (it == replies.by_file.end()) it = replies.by_file.find(job.key);
    return it == replies.by_file.end() ? nullptr : &it->second;
}

// The result of one job from its reply: only an "ok" reply counts, and its
// picture is put in place.
RenderResult job_result(const json* reply, BatchJob& job) {
    if (reply == nullptr) return {};
    const json* status = member(*reply, "status");
    if (status == nullptr || *status != "ok") return {};
    // The record is built before the commit: when a member is of the wrong kind, this throws and
    // the staged picture never reaches its target.
    RenderResult result{mesh_record(*reply, MeshFormat::stl), false};
    try {
        result.thumb_ok = job.output.commit();
    } catch (const std::exception& e) {
        log_line("  │ ⚠ Batch Staged-Move: " + describe(e));
    }
    return result;
}

void run_batch(const fs::path& program, std::vector<BatchJob>& jobs, int size, int max_tris,
               double total_timeout, std::map<std::string, RenderResult>& results) {
    std::string job_text;
    for (const BatchJob& job : jobs) job_text += job_line(job.input.path(), job.output.path());
    job_text += '\n';  // the empty line that ends the batch
    try {
        const RunResult run =
            _run_subprocess_interruptible({program.string(), "--batch", std::to_string(size),
                                           "--max-tris", std::to_string(max_tris)},
                                          job_text, total_timeout);
        // Logged but not a reason to stop, unlike in a single-file run: the files that were
        // answered before the program failed still count.
        if (run.returncode != 0) {
            log_line("  │ ⚠ Batch exit=" + std::to_string(run.returncode) + ": " +
                     log_text(run.err));
        }
        const BatchReplies replies = parse_batch_replies(run.out);
        check_reply_count(replies, jobs, run.out);
        for (BatchJob& job : jobs) {
            // Catches per job, so one malformed record loses its own file and the loop goes on
            // with the others.
            try {
                results[job.key] = job_result(reply_for(replies, job), job);
            } catch (const MappingError& e) {
                log_line("  │ ⚠ Batch Exception: " + describe(e));
            }
        }
    } catch (const platform::ProcessTimeout&) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.0f", total_timeout);
        // The run ended in an exception, so its output is not available and no file of the batch
        // gets a result here; the caller fills in empty ones.
        log_line("  │ ⚠ Batch TIMEOUT (" + std::string(seconds) + "s, " +
                 std::to_string(jobs.size()) + " files)");
    } catch (const std::exception& e) {
        log_line("  │ ⚠ Batch Exception: " + describe(e));
    }
}

// Packs the triangles as trirender's --stdin stream: a little-endian count,
// then nine little-endian floats per triangle. Throws for a coordinate
// beyond the float range.
std::string triangle_stream(std::span<const Triangle> triangles) {
    // The values are copied in the machine's own byte order, so a build for a big-endian machine
    // must fail instead of writing a wrong stream.
    static_assert(std::endian::native == std::endian::little);
    const auto count = static_cast<std::uint32_t>(triangles.size());
    // Two triangles need 4 + 36 * 2 = 76 bytes. The loop writes nine floats of 4 bytes per
    // triangle and so ends exactly at the end of the buffer.
    std::string stream(4 + 36 * std::size_t(count), '\0');
    std::memcpy(stream.data(), &count, 4);
    char* at = stream.data() + 4;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        for (const Vec3& corner : triangles[i]) {
            for (const double coordinate : corner) {
                // Converting a finite double beyond the float range is undefined in C++, hence the
                // check before the cast. Infinities and NaN have float counterparts and pass.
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

// ---------------------------------------------------------------- records

std::int64_t _voxel_to_signed(std::uint64_t v) { return std::bit_cast<std::int64_t>(v); }

json to_json(const render_meta& meta) {
    // The JSON type keeps the order of insertion, so moving a line below changes the order of keys
    // in the text.
    json out = json::object();
    if (meta.format == MeshFormat::tmf) {
        out["file_type"] = meta.file_type;
        // Written as the number 1 here, while the other formats write a JSON boolean further down.
        out["is_binary"] = 1;
        out["triangle_count"] = meta.triangle_count;
        out["vertex_count"] = meta.vertex_count;
        // A 3MF record always has this key, with 0 for an unknown count. The other formats leave
        // the key out when there is no value.
        out["object_count"] = meta.object_count.value_or(0);
        out["bbox"] = vec3_json(meta.bbox);
        out["center"] = vec3_json(meta.center);
        out["mins"] = optional_vec3_json(meta.mins);
        out["maxs"] = optional_vec3_json(meta.maxs);
        out["objects"] = meta.objects;
        out["voxel_grid"] = meta.voxel_grid;
        return out;
    }
    out["triangle_count"] = meta.triangle_count;
    out["vertex_count"] = meta.vertex_count;
    out["is_binary"] = meta.is_binary;
    out["bbox"] = vec3_json(meta.bbox);
    out["center"] = vec3_json(meta.center);
    out["mins"] = optional_vec3_json(meta.mins);
    out["maxs"] = optional_vec3_json(meta.maxs);
    if (meta.quality) {
        out["non_manifold_edges"] = meta.quality->non_manifold_edges;
        out["flipped_normals"] = meta.quality->flipped_normals;
        out["degenerate_tris"] = meta.quality->degenerate_tris;
    }
    out["voxel_grid"] = meta.voxel_grid;
    if (!meta.file_type.empty()) out["file_type"] = meta.file_type;
    if (meta.object_count) out["object_count"] = *meta.object_count;
    return out;
}

// ---------------------------------------------------------------- discovery

std::vector<fs::path> renderer_search_folders(const fs::path& program_dir,
                                              std::string_view path_env) {
    // The program's own folder and its bin come before PATH, so renderers built along with it win
    // over others of the same name.
    std::vector<fs::path> folders = {program_dir, program_dir / "bin"};
    while (!path_env.empty()) {
        const auto colon = path_env.find(':');
        const fs::path entry(path_env.substr(0, colon));
        // Empty and relative entries are dropped, so the result does not depend on the working
        // folder: "/usr/bin::tools:/opt/r" adds /usr/bin and /opt/r.
        if (entry.is_absolute()) folders.push_back(entry);
        path_env =
            colon == std::string_view::npos ? std::string_view{} : path_env.substr(colon + 1);
    }
    return folders;
}

// Without folders the next search uses the default ones again. The found programs and the 3MF
// answer both depend on the folders, so they have to be cleared together with the change.
void reset_discovery(std::optional<std::vector<fs::path>> folders) {
    Discovery& state = discovery();
    std::lock_guard guard(state.lock);
    state.folder_override = std::move(folders);
    state.found.clear();
    state.render_3mf_capable.reset();
}

std::optional<fs::path> _find_native_renderer() { return find_program("trirender"); }
std::optional<fs::path> _find_3mf_renderer() { return find_program("lumrender"); }
std::optional<fs::path> _find_obj_renderer() { return find_program("polyrender"); }

// lumrender is preferred and trirender stands in when it is missing. _has_render_3mf_support() and
// _native_render_3mf() both go through here, so the program that is probed is the one that runs.
std::optional<fs::path> _find_3mf_binary() {
    if (auto lumrender = _find_3mf_renderer()) return lumrender;
    return _find_native_renderer();
}

bool has_native_renderer() { return _find_native_renderer().has_value(); }

void require_native_renderers() {
    // All three are looked up before anything is thrown, so the message names everything that is
    // missing at once.
    std::vector<std::string> missing;
    if (!_find_native_renderer()) missing.push_back("trirender");
    if (!_find_3mf_renderer()) missing.push_back("lumrender");
    if (!_find_obj_renderer()) missing.push_back("polyrender");
    if (!missing.empty()) throw std::runtime_error(missing_renderer_message(missing));
}

std::pair<bool, std::string> _test_native_renderer(double timeout) {
    const auto program = _find_native_renderer();
    if (!program) return {false, "Binary nicht gefunden"};
    try {
        const auto [code, output] = usage_run(*program, timeout);
        // The banner decides, not the exit status, which only appears in the message for
        // unexpected output. A failed start or a timeout is returned as text.
        if (output.find("STL Thumbnail Renderer") != std::string::npos) {
            return {true, "OK (" + program->string() + ")"};
        }
        return {false, "Unerwartete Ausgabe (exit=" + std::to_string(code) + ")"};
    } catch (const std::exception& e) {
        return {false, describe(e)};
    }
}

bool _has_render_3mf_support(double timeout) {
    {
        // The lock ends with this block, before the probe: _find_3mf_binary() takes the same mutex
        // and would block forever, and other threads should not wait for a child process.
        Discovery& state = discovery();
        std::lock_guard guard(state.lock);
        if (state.render_3mf_capable) return *state.render_3mf_capable;
    }
    bool capable = false;
    if (const auto program = _find_3mf_binary()) {
        try {
            capable = usage_run(*program, timeout).second.find("--render-3mf") != std::string::npos;
        } catch (const std::exception&) {
            // A probe that fails counts as "no support" and is stored like a real answer, so it is
            // not repeated before reset_discovery().
            capable = false;
        }
    }
    Discovery& state = discovery();
    std::lock_guard guard(state.lock);
    // Two threads may have probed at the same time. The first answer stored stands, and both
    // return it.
    if (!state.render_3mf_capable) state.render_3mf_capable = capable;
    return *state.render_3mf_capable;
}

// ---------------------------------------------------------------- staging

bool _is_renderer_safe_path(std::string_view path) {
    // A leading dash would be read as an option by the renderer. Letters beyond ASCII are accepted
    // as long as the whole path is valid UTF-8, so "Würfel.stl" needs no staging.
    if (path.empty() || path.front() == '-' || !util::is_valid_utf8(path)) return false;
    return std::none_of(path.begin(), path.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // These control bytes include the tab and the newline, which separate the fields and lines
        // of a batch.
        return byte < 0x20 || byte == 0x7F;
    });
}

StagedInput::StagedInput(fs::path path, bool temporary)
    : path_(std::move(path)), temporary_(temporary) {}

// The flag is taken from the source, so that of the two objects just the new one removes the file.
StagedInput::StagedInput(StagedInput&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, false)) {}

StagedInput::~StagedInput() {
    if (temporary_) remove_quietly(path_);
}

StagedInput _ensure_ascii_input_path(const fs::path& input_path) {
    if (_is_renderer_safe_path(input_path.native())) return StagedInput(input_path);
    return stage_input(input_path);
}

// The suffix is derived from final_, so final_ has to be initialised before staged_; the order of
// the members in the class decides that.
StagedOutput::StagedOutput(fs::path final_path)
    : final_(std::move(final_path)),
      staged_(reserve_temp_name("brml_out_", output_suffix(final_))) {}

// Leaves an empty staged path behind, which remove_quietly() ignores when the moved-from object is
// destroyed.
StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : final_(std::move(other.final_)), staged_(std::exchange(other.staged_, fs::path{})) {}

StagedOutput::~StagedOutput() { remove_quietly(staged_); }

// Returns false and leaves the target untouched when the renderer wrote nothing; throws when the
// move fails. After a move the destructor finds no staged file, which it ignores.
bool StagedOutput::commit() {
    if (!non_empty_file(staged_)) return false;
    move_over(staged_, final_);
    return true;
}

StagedPrefix::StagedPrefix(fs::path final_prefix) : final_(std::move(final_prefix)) {
    for (;;) {
        fs::path candidate = platform::private_temp_dir() / ("brml_prefix_" + random_hex(16));
        // mkdir() fails with EEXIST when the name is taken, so success means that this object
        // alone owns the folder. It is kept, unlike a reserved file name, because the renderer
        // puts a number of files into it.
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            folder_ = candidate;
            // No file of this exact name is needed: it is the prefix from which the renderer forms
            // its names, such as obj_3.png.
            staged_ = candidate / "obj";
            return;
        }
        if (errno != EEXIST) {
            throw fs::filesystem_error("cannot create staging folder", candidate,
                                       std::error_code(errno, std::generic_category()));
        }
    }
}

StagedPrefix::~StagedPrefix() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

int StagedPrefix::commit() {
    int moved = 0;
    const std::string staged_name = staged_.filename().string();
    for (const auto& entry : fs::directory_iterator(folder_)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(staged_name) || !non_empty_file(entry.path())) continue;
        fs::path target = final_;
        // Appends without a path separator. With the prefix /t/cube, the file obj_3.png loses the
        // three characters of "obj" and becomes /t/cube_3.png.
        target += name.substr(staged_name.size());
        try {
            move_over(entry.path(), target);
            ++moved;
        } catch (const std::exception& e) {
            // One picture that cannot be moved does not stop the others; it is left out of the
            // count and goes with the folder.
            log_line("  │ ⚠ Prefix-Staging Move-Fehler: " + describe(e));
        }
    }
    return moved;
}

// ---------------------------------------------------------------- runner

std::optional<std::uint64_t> renderer_address_space_limit() {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves a huge range of addresses at the start, so a process under such a
    // limit could not run.
    return std::nullopt;
#else
    const json config = core::config::load_config();
    const auto setting = config.find("renderer_memory_limit_mb");
    double mib = static_cast<double>(kDefaultRendererMemoryLimitMb);
    if (setting != config.end() && setting->is_number()) mib = setting->get<double>();
    // Zero and negative settings switch the limit off; written this way, the test does so for NaN
    // too. A missing or non-numeric setting keeps the default.
    if (!(mib > 0)) return std::nullopt;
    // The cap keeps the product within 64 bits: 1e12 MiB are about 1.05e18 bytes. A setting of 512
    // gives 536870912.
    return static_cast<std::uint64_t>(std::min(mib, 1e12) * 1024 * 1024);
#endif
}

RunResult _run_subprocess_interruptible(const std::vector<std::string>& cmd,
                                        const std::optional<std::string>& input_data,
                                        double timeout) {
    platform::ProcessOptions options;
    options.argv = cmd;
    options.stdin_data = input_data;
    // Rounded up, so a very short timeout such as 0.0001 s becomes 1 ms and not 0.
    options.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(timeout * 1000)));
    if (const std::optional<std::uint64_t> limit = renderer_address_space_limit()) {
        options.limits.push_back({RLIMIT_AS, *limit});
    }
    platform::ProcessResult done = platform::run_process(options);
    // A child ended by a signal gets the negative signal number, as in Python: signal 9 gives -9.
    // The callers' test against 0 therefore covers crashes as well as error exits.
    return RunResult{done.term_signal != 0 ? -done.term_signal : done.exit_code,
                     std::move(done.out), std::move(done.err)};
}

// ---------------------------------------------------------------- render runs

bool _native_render_triangles(std::span<const Triangle> triangles, const fs::path& output_path,
                              int size, int max_tris, double timeout) {
    const auto program = _find_native_renderer();
    if (!program || triangles.empty()) return false;
    try {
        // The count at the head of the stream has 32 bits, and triangle_stream() relies on this
        // check when it narrows the size.
        if (triangles.size() > std::numeric_limits<std::uint32_t>::max()) return false;
        make_parent_folder(output_path);
        const std::string stream = triangle_stream(triangles);
        StagedOutput staged_out(output_path);
        const RunResult run = _run_subprocess_interruptible(
            {program->string(), "--stdin", staged_out.path().string(), std::to_string(size),
             "--max-tris", std::to_string(max_tris)},
            stream, timeout);
        // The order matters: a picture from a run that failed must not be moved over the target.
        return run.returncode == 0 && staged_out.commit();
    } catch (const std::exception&) {
        // Nothing is logged, so the caller learns of a timeout, a coordinate out of range or a
        // failed move just by the false.
        return false;
    }
}

RenderResult _native_parse_and_render(const fs::path& stl_path, const fs::path& output_path,
                                      int size, int max_tris, double timeout) {
    // A file too small to hold a triangle gives an empty result without a process being started.
    if (!large_enough_stl(stl_path)) return {};
    static const MeshRunKind kStl{MeshFormat::stl, "Renderer", &_find_native_renderer};
    return parse_and_render(kStl, stl_path, output_path, size, max_tris, timeout);
}

RenderResult _native_parse_and_render_obj(const fs::path& obj_path, const fs::path& output_path,
                                          int size, int max_tris, double timeout) {
    static const MeshRunKind kObj{MeshFormat::obj, "polyrender", &_find_obj_renderer};
    return parse_and_render(kObj, obj_path, output_path, size, max_tris, timeout);
}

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

std::map<std::string, RenderResult> _native_batch_render_stl(const std::vector<BatchItem>& items,
                                                             int size, int max_tris,
                                                             double timeout_per_file,
                                                             double min_total_timeout) {
    std::map<std::string, RenderResult> results;
    const auto program = _find_native_renderer();
    std::vector<BatchJob> jobs;
    for (const BatchItem& item : items) {
        // Skipped files still get their empty entry at the end of the function.
        if (!program || !large_enough_stl(item.input)) continue;
        try {
            jobs.push_back(prepare_job(item));
        } catch (const std::exception& e) {
            // A file that cannot be staged drops out alone; the others still go into the batch.
            log_line("  │ ⚠ Batch Exception: " + describe(e));
        }
    }
    if (!jobs.empty()) {
        // The limit covers the whole batch. With 5 s per file and a minimum of 60 s, 20 files get
        // 100 s and 3 files get 60 s.
        const double total_timeout =
            std::max(min_total_timeout, double(jobs.size()) * timeout_per_file);
        run_batch(*program, jobs, size, max_tris, total_timeout, results);
    }
    // Adds an empty result where the batch left none and does not touch existing ones, so every
    // input path has an entry.
    for (const BatchItem& item : items) results.try_emplace(item.input.string());
    return results;
}

}  // namespace scanner::renderer
