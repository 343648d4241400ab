// The folder browser's cache of 3D-file counts per directory and the drive
// pre-scan that fills it in the background while the first-start setup is
// not complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace http {
class Router;
}

namespace routes::browse {

// Registers the module's routes on router, in their order; the application
// calls it once, in the module's place among the route groups.
void add_routes(http::Router& router);

// Starts the thread "drive-prescan" unless a pre-scan is running. The future
// is ready when that thread has ended; it is not valid when nothing started.
std::shared_future<void> start_drive_prescan();

// The walk over the given roots: every visited directory gets its own number
// of 3D files plus what is already cached, and its ancestors get it added.
// Then the console line "  Pre-Scan: ..." and the status "done".
void _drive_prescan_inner(const std::vector<std::filesystem::path>& scan_roots,
                          std::chrono::steady_clock::time_point start);

// Adds additional to the cached number of every ancestor of dirpath, from
// its parent up to (not including) the root.
void _update_parent_counts(const std::string& dirpath, std::int64_t additional);

// The cached number of 3D files of a directory key; nothing when there is no
// number (no entry, or a count still under way).
std::optional<std::int64_t> cached_count(const std::string& key);

// {"running", "dirs", "files", "current"} at this moment.
nlohmann::ordered_json prescan_status();

// True from the moment a pre-scan is accepted until its thread ends.
bool prescan_running();

// A file name whose extension (lower-cased) is .stl, .3mf, .obj, .step, .stp or .f3d.
bool is_3d_file_name(const std::string& name);

}  // namespace routes::browse
