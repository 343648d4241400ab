/*
 * Holds the settings that the whole process shares: its folders, start time, debug flag, external
 * address and a cached copy of config.json. init fills them, and the path functions return empty
 * paths until it has run. Reads are answered from the cache or, when it is empty, from the file.
 * Writes hold a lock on the file's path, move an invalid file aside, replace the file and only
 * then the cache. The remaining functions build on this to find library folders and to delete
 * thumbnails that no row uses.
 */
#include "core/config.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "core/database.h"
#include "core/tee.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "util/clock.h"
#include "util/json_text.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace core::config {

namespace {

using core::tee::write_stderr_line;

struct Paths {
    fs::path app_dir, data_dir, static_dir, db_dir, thumb_dir, icon_cache_dir, db_path, config_path;
};

// Has no lock of its own: init_paths must have finished before other threads read the paths.
Paths g_paths;
double g_uptime_start = 0.0;
std::atomic<bool> g_debug_enabled{false};
std::mutex g_external_ip_lock;
std::optional<std::string> g_external_access_ip;

// The configuration cache. generation counts the saves, so that a first load
// that overlaps a save never caches the older file content over the newer.
std::mutex g_config_cache_lock;
// Empty means only that nothing is cached. A missing or invalid file is not remembered, so each
// load looks at the disk again until a valid file is read or saved.
std::optional<Json> g_config_cache_dict;
std::uint64_t g_config_generation = 0;

// Step 1 of init: the variable must not reach programs this process starts.
void take_restart_flag() {
    const char* value = std::getenv("BRIMLOW_RESTARTED");
    // Evaluated before unsetenv, after which the pointer from getenv may no longer be used. An
    // empty variable counts as not restarted.
    bool restarted = value != nullptr && *value != '\0';
    ::unsetenv("BRIMLOW_RESTARTED");
    if (restarted) write_stderr_line("  \u2705 Server wurde erfolgreich neugestartet");
}

// The web interface's files belong beside the API program, whichever
// program reports that they are missing.
constexpr const char* kApiProgram = "brimlow-api";

void check_index_html() {
    fs::path index = g_paths.static_dir / "index.html";
    if (fs::exists(index)) {
        write_stderr_line("  \u2713 Found static/index.html");
        return;
    }
    write_stderr_line("  \u26a0 WARNING: " + index.string() + " not found!");
    write_stderr_line(std::string("  \u26a0 Make sure 'static/index.html' is next to '") +
                      kApiProgram + "'");
    // The error code keeps a working directory that no longer exists from turning this warning
    // into an exception.
    std::error_code ec;
    write_stderr_line("  \u26a0 Current working directory: " + fs::current_path(ec).string());
}

// --- the configuration file ---

enum class FileState { Missing, Invalid, Valid };

// value has a meaning only when state is Valid.
struct ConfigFile {
    FileState state = FileState::Missing;
    Json value;
};

// A byte-order mark is itself valid UTF-8, so the UTF-8 check alone would let it pass.
bool starts_with_bom(const std::string& text) { return text.rfind("\xEF\xBB\xBF", 0) == 0; }

// Reads CONFIG_PATH: missing, or invalid (unreadable, not UTF-8, a byte-order
// mark, not JSON, not an object), or the object it holds.
ConfigFile read_config_file() {
    std::error_code ec;
    const fs::path& path = g_paths.config_path;
    bool exists = fs::exists(path, ec);
    // If the check itself fails, the file is not taken as missing: the read below decides, and a
    // file that cannot be opened becomes Invalid.
    if (!ec && !exists) return {};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Copying an empty buffer sets the fail bit on bytes, so an empty file is already Invalid
    // here.
    if (!in || !bytes) return {FileState::Invalid, {}};
    std::string text = bytes.str();
    if (starts_with_bom(text) || !util::is_valid_utf8(text)) return {FileState::Invalid, {}};
    Json parsed = util::json_parse_bounded(text);
    if (parsed.is_discarded() || !parsed.is_object()) return {FileState::Invalid, {}};
    return {FileState::Valid, std::move(parsed)};
}

// A file that is there but not a valid configuration is never replaced
// silently: it moves aside as config.json.bad (one copy, the newest).
void keep_invalid_file_aside() {
    if (read_config_file().state != FileState::Invalid) return;
    fs::path bad = g_paths.config_path;
    bad += ".bad";
    // This form of rename throws: when the file cannot be moved aside, the save stops before it
    // would overwrite it.
    fs::rename(g_paths.config_path, bad);
    write_stderr_line("  \u26a0 config.json war ung\u00fcltig und wurde als " + bad.string() +
                      " gesichert");
}

// The file may hold the access token: only its owner may read it.
void save_locked(const Json& cfg, const std::string& text) {
    // The caller holds the PathLock on the configuration file, so no other saver that takes it
    // comes between this check and the write.
    keep_invalid_file_aside();
    platform::write_file_atomic(g_paths.config_path, text,
                                fs::perms::owner_read | fs::perms::owner_write);
    // The cache follows the file: if the write throws, readers keep the old content and the
    // generation does not change.
    std::lock_guard lock(g_config_cache_lock);
    g_config_cache_dict = cfg;
    ++g_config_generation;
}

std::string python_bool(bool value) { return value ? "True" : "False"; }

// Python's str() of a JSON value, as the configuration's readers see it.
std::string text_form(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "None";
    if (value.is_boolean()) return python_bool(value.get<bool>());
    if (value.is_number_float()) return util::python_float_repr(value.get<double>());
    return util::json_dumps_utf8(value);
}

// Absolute with links resolved, without a trailing separator; like
// pathlib's resolve(), parts that do not exist are kept as written.
fs::path resolved(const std::string& text) { return platform::resolve_path(text); }

bool is_within(const fs::path& target, const fs::path& root) {
    // Compares whole path components, not characters: "/a/lib2" is not within "/a/lib", although
    // its text begins the same. A path is within itself. Both paths should be in resolved form,
    // since ".." and links are not followed here.
    auto [root_end, target_end] =
        std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    return root_end == root.end();
}

bool is_bare_file_name(const std::string& name) {
    // Refusing "/" keeps a deletion inside the thumbnail folder. The view is given its length of 2
    // because the NUL character in it would otherwise end the set.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// The names among the given ones that some stl_files row still holds.
std::set<std::string> names_still_in_use(const std::vector<std::string>& names) {
    // Limits the placeholders in one statement, as SQLite accepts only so many: 1200 names become
    // three queries with 500, 500 and 200.
    constexpr std::size_t kChunk = 500;
    std::set<std::string> in_use;
    database::db_session([&](database::Connection& conn) {
        for (std::size_t start = 0; start < names.size(); start += kChunk) {
            std::size_t end = std::min(names.size(), start + kChunk);
            std::string sql =
                "SELECT DISTINCT thumbnail_path FROM stl_files WHERE thumbnail_path IN (";
            sqlite::Params params;
            for (std::size_t i = start; i < end; ++i) {
                sql += i == start ? "?" : ",?";
                params.emplace_back(names[i]);
            }
            for (const auto& row : conn.execute(sql + ")", params)) in_use.insert(row[0].as_text());
        }
    });
    return in_use;
}

// A file that does not exist is the usual case here, since the caller tries numbered names without
// knowing which exist.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// For "a.png" this tries "a.png", "a_obj0.png" to "a_obj49.png" and "a_pic0.png" to "a_pic19.png",
// 71 names in all, instead of listing the folder.
void delete_thumbnail_family(const std::string& name) {
    const fs::path& dir = g_paths.thumb_dir;
    std::string stem = fs::path(name).stem().string();
    remove_quietly(dir / name);
    for (int i = 0; i < 50; ++i) remove_quietly(dir / (stem + "_obj" + std::to_string(i) + ".png"));
    for (int i = 0; i < 20; ++i) remove_quietly(dir / (stem + "_pic" + std::to_string(i) + ".png"));
}

}  // namespace

void init() {
    take_restart_flag();
    g_uptime_start = util::epoch_seconds();
    tee::install_stdout_tee();
    init_paths(_resolve_base_dir());
    // Comes after init_paths, so that content cached from an earlier configuration path is not
    // served for the new one.
    reload_config();
    g_debug_enabled.store(false);
    std::lock_guard lock(g_external_ip_lock);
    g_external_access_ip.reset();
}

// An empty variable counts as unset. init_paths and running_data_dir both ask here, so the crash
// log and the data share one folder.
fs::path data_dir_for(const fs::path& app_dir) {
    const char* data_env = std::getenv("BRIMLOW_DATA_DIR");
    return data_env != nullptr && *data_env != '\0' ? fs::path(data_env) : app_dir / "data";
}

void init_paths(const fs::path& app_dir) {
    Paths paths;
    paths.app_dir = app_dir;
    paths.data_dir = data_dir_for(app_dir);
    write_stderr_line("  App directory: " + paths.app_dir.string());
    if (_is_packaged_build()) write_stderr_line("  Data directory: " + paths.data_dir.string());
    paths.static_dir = paths.app_dir / "static";
    paths.db_dir = paths.data_dir / "db";
    paths.thumb_dir = paths.data_dir / "thumbnails";
    paths.icon_cache_dir = paths.data_dir / "icon_cache";
    paths.db_path = paths.db_dir / "stl_index.db";
    paths.config_path = paths.db_dir / "config.json";
    // static_dir is left out: the web files have to come with the program, and an empty folder
    // would only hide that they are missing.
    for (const fs::path* dir : {&paths.db_dir, &paths.thumb_dir, &paths.icon_cache_dir}) {
        fs::create_directories(*dir);
    }
    // Set only once the folders exist, so a creation that throws leaves the earlier paths in
    // place. check_index_html reads g_paths and therefore has to come after this.
    g_paths = std::move(paths);
    check_index_html();
}

// These return references into g_paths, so another init_paths changes what a kept reference shows.
const fs::path& APP_DIR() { return g_paths.app_dir; }
const fs::path& DATA_DIR() { return g_paths.data_dir; }
const fs::path& STATIC_DIR() { return g_paths.static_dir; }
const fs::path& DB_DIR() { return g_paths.db_dir; }
const fs::path& THUMB_DIR() { return g_paths.thumb_dir; }
const fs::path& ICON_CACHE_DIR() { return g_paths.icon_cache_dir; }
const fs::path& DB_PATH() { return g_paths.db_path; }
const fs::path& CONFIG_PATH() { return g_paths.config_path; }

// A program that runs from the build tree is a development run; everything
// else (the installed programs) is the packaged build.
bool _is_packaged_build() {
    // The build tree need not exist where an installed program runs; canonical would throw there,
    // weakly_canonical does not.
    fs::path build_tree = fs::weakly_canonical(BRIMLOW_BUILD_TREE);
    return !is_within(platform::program_path(), build_tree);
}

fs::path _resolve_base_dir() {
    if (_is_packaged_build()) return fs::canonical(platform::program_dir());
    return fs::weakly_canonical(BRIMLOW_SOURCE_TREE);
}

// Works from the environment and the program's location instead of g_paths, so the crash log finds
// its folder even when init has failed.
fs::path running_data_dir() { return data_dir_for(_resolve_base_dir()); }

std::int64_t _get_uptime() {
    return static_cast<std::int64_t>(std::trunc(util::epoch_seconds() - g_uptime_start));
}

// Names that are not bare file names are dropped, then the database is asked which of the others
// are in use, and the rest are deleted with their numbered companions. A row that still names a
// thumbnail keeps it, so callers have to remove or change their rows first.
void _delete_thumbnails_batch(const std::vector<std::string>& thumbnail_paths) {
    std::vector<std::string> names;
    std::copy_if(thumbnail_paths.begin(), thumbnail_paths.end(), std::back_inserter(names),
                 is_bare_file_name);
    if (names.empty()) return;
    std::set<std::string> in_use;
    try {
        in_use = names_still_in_use(names);
    } catch (const std::exception& e) {
        // Without knowing which names are shared, deleting could take a
        // thumbnail from a file that keeps it; leftovers are harmless.
        write_stderr_line(std::string("  \u26a0 Thumbnails nicht gel\u00f6scht: ") + e.what());
        return;
    }
    for (const std::string& name : names) {
        if (!in_use.contains(name)) delete_thumbnail_family(name);
    }
}

bool debug_enabled() { return g_debug_enabled.load(); }
void set_debug_enabled(bool enabled) { g_debug_enabled.store(enabled); }

std::optional<std::string> external_access_ip() {
    std::lock_guard lock(g_external_ip_lock);
    return g_external_access_ip;
}

// Replaces whatever is stored; that only the first address stays is the rule of
// api::record_external_client.
void set_external_access_ip(std::string address) {
    std::lock_guard lock(g_external_ip_lock);
    g_external_access_ip = std::move(address);
}

Json default_config() {
    return Json{{"library_folders", Json::array()},
                {"setup_complete", false},
                {"slicers", Json::array()},
                {"printers", Json::array()},
                {"print_popup_minutes", 5}};
}

Json load_config() {
    std::optional<Json> stored = load_stored_config();
    // The defaults stand in for the whole file and are not merged into it: a stored configuration
    // without a key stays without it, and readers must allow for that.
    return stored ? std::move(*stored) : default_config();
}

// Returns nothing when there is no valid file, which load_config hides behind the defaults. The
// file is read without the cache lock, so a slow disk does not hold up readers that the cache can
// serve.
std::optional<Json> load_stored_config() {
    std::uint64_t generation;
    {
        std::lock_guard lock(g_config_cache_lock);
        if (g_config_cache_dict) return *g_config_cache_dict;
        generation = g_config_generation;
    }
    ConfigFile file = read_config_file();
    if (file.state != FileState::Valid) return std::nullopt;
    std::lock_guard lock(g_config_cache_lock);
    // Example: this load noted generation 4, and a save made it 5 while the file was being read.
    // The numbers differ, so the saved content stays cached, and only this caller gets what it
    // read.
    if (g_config_generation == generation) g_config_cache_dict = file.value;
    return std::move(file.value);
}

void save_config(const Json& cfg) {
    // Written out before the lock is taken, so a value that cannot be serialized fails without
    // touching the file.
    std::string text = util::json_dumps_indent(cfg, 2, false);
    const platform::PathLock writer(g_paths.config_path);
    save_locked(cfg, text);
}

bool update_config(const std::function<bool(Json&)>& change) {
    // Held from the load to the save: otherwise two updates could start from the same content, and
    // the later one would undo the earlier.
    const platform::PathLock writer(g_paths.config_path);
    Json cfg = load_config();
    // cfg is a copy, so changes made before returning false reach neither the cache nor the file.
    if (!change(cfg)) return false;
    save_locked(cfg, util::json_dumps_indent(cfg, 2, false));
    return true;
}

void reload_config() {
    std::lock_guard lock(g_config_cache_lock);
    g_config_cache_dict.reset();
    // Also stops a load already under way from caching what it read before the reload.
    ++g_config_generation;
}

std::vector<std::string> get_library_roots() {
    Json cfg = load_config();
    Json folders = cfg.contains("library_folders") ? cfg["library_folders"] : Json::array();
    if (!folders.is_array()) throw std::runtime_error("library_folders is not a list");
    std::vector<std::string> roots;
    for (const Json& entry : folders) {
        // An entry is either an object with a "path" or the path itself. An object without one
        // yields an empty text, which is skipped below just as null is.
        Json path = entry.is_object() ? entry.value("path", Json("")) : entry;
        if (path.is_null()) continue;
        std::string text = text_form(path);
        if (!text.empty()) roots.push_back(std::move(text));
    }
    return roots;
}

// Returns the innermost root that holds the target, in resolved form, or an empty string if none
// does. For "/a/b/c" with the roots "/a" and "/a/b" it is "/a/b", in whichever order they are
// listed: roots that hold the same target lie within each other, so the longer text is the deeper
// folder.
std::string _resolve_library_folder(const std::string& target_dir,
                                    const std::vector<std::string>& library_roots) {
    fs::path target = resolved(target_dir);
    std::string best;
    for (const std::string& root : library_roots) {
        fs::path root_path = resolved(root);
        if (is_within(target, root_path) && root_path.string().size() > best.size()) {
            best = root_path.string();
        }
    }
    return best;
}

// Follows Python's truth rules: null, false, zero and empty strings, lists and objects are false,
// while the string "0" is true because it is not empty.
bool is_truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            // Json::empty() is false for every string value, so the string itself has to be asked.
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return !value.empty();
    }
    return false;
}

}  // namespace core::config
