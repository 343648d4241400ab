// Where every process finds its files (application folder, data directory and
// the folders and files inside it), the configuration file "config.json"
// behind a per-process cache, and the few process-wide values that other
// subsystems set and read at run time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::config {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view APP_VERSION = "3.10.2";

// --- Paths and data directory ---------------------------------------------

// The once-per-process initialisation, early in every child's main: removes
// BRIMLOW_RESTARTED (writing the restart banner when it was set), starts the
// uptime clock, installs the standard-output tee, fixes the paths and creates
// the data folders (init_paths), and resets the cache and the flags.
// Throws std::filesystem::filesystem_error when a folder cannot be created.
void init();

// Fixes every path from app_dir and BRIMLOW_DATA_DIR, writes where it found
// them, creates "db", "thumbnails" and "icon_cache", and checks for
// static/index.html. "static" is never created: it comes with the
// installation, and the API refuses to start without it rather than serve an
// empty page. Part of init; tests call it with a temporary folder.
void init_paths(const std::filesystem::path& app_dir);

// The data directory of the programs in app_dir: BRIMLOW_DATA_DIR when set
// and not empty, else <app_dir>/data.
std::filesystem::path data_dir_for(const std::filesystem::path& app_dir);

// The paths fixed by init_paths (empty before it ran).
const std::filesystem::path& APP_DIR();
const std::filesystem::path& DATA_DIR();
const std::filesystem::path& STATIC_DIR();
const std::filesystem::path& DB_DIR();
const std::filesystem::path& THUMB_DIR();
const std::filesystem::path& ICON_CACHE_DIR();
const std::filesystem::path& DB_PATH();
const std::filesystem::path& CONFIG_PATH();

// True for the installed programs; false for a program run from the build
// tree, which takes the source tree as its application folder.
bool _is_packaged_build();
std::filesystem::path _resolve_base_dir();

// The data directory of the running program, known before init fixes the
// paths: data_dir_for(_resolve_base_dir()). The supervisor holds its lock
// there, and every process keeps its log there beside db/.
std::filesystem::path running_data_dir();

// Whole seconds since init (wall clock, so setting the clock back lowers it).
std::int64_t _get_uptime();

// Deletes each named thumbnail with its object renders (_obj0.._obj49) and
// pictures (_pic0.._pic19). Only bare file names inside THUMB_DIR are
// touched, and a name that an stl_files row still holds is kept with its
// images (identical files share one thumbnail). Deletion errors are ignored.
void _delete_thumbnails_batch(const std::vector<std::string>& thumbnail_paths);

// The debug flag (false after init) and the first non-local client address
// that the HTTP layer saw (absent after init), read and set at each use.
bool debug_enabled();
void set_debug_enabled(bool enabled);
std::optional<std::string> external_access_ip();
void set_external_access_ip(std::string address);

// --- Configuration file -----------------------------------------------------

// {"library_folders": [], "setup_complete": false, "slicers": [],
//  "printers": [], "print_popup_minutes": 5}, a new object on every call.
Json default_config();

// The current configuration: from the cache, else from CONFIG_PATH (and then
// cached). A missing file, or one that is unreadable, not valid JSON, begins
// with a byte-order mark or does not hold an object, gives the default object,
// which is not cached.
Json load_config();

// The configuration as load_config gives it, but nothing where load_config
// would give the defaults (no file, or a file that cannot be used): for
// callers that must not act on a configuration they could not read.
std::optional<Json> load_stored_config();

// Writes cfg to CONFIG_PATH (indented JSON, raw UTF-8, mode 0600) through a
// temporary sibling that replaces the file, and caches a copy. A file that is
// there but unreadable or invalid is first kept aside as "config.json.bad",
// with a warning line. Errors reach the caller; the cache then stays as it was.
void save_config(const Json& cfg);

// Read-modify-write under the configuration's writer lock, so that no other
// save of this process can interleave: change receives the current
// configuration and returns whether to save it. Returns whether it saved.
// change must not call save_config or update_config itself.
bool update_config(const std::function<bool(Json&)>& change);

// Empties the cache: the next load_config reads the file.
void reload_config();

// The "path" of every registered library folder, as stored; empty ones dropped.
std::vector<std::string> get_library_roots();

// The most specific root (resolved, absolute) that contains target_dir, or ""
// when none does. Roots match by whole path components.
std::string _resolve_library_folder(const std::string& target_dir,
                                    const std::vector<std::string>& library_roots);

// Python's truth value of a JSON value: false for null, false, 0, "", [] and {}.
bool is_truthy(const Json& value);

}  // namespace core::config
