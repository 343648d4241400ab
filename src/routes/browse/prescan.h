// The drive pre-scan: until the first-start setup is complete, the folder
// browser's counts for the home folder and the drives are gathered in the
// background on the thread "drive-prescan", which runs lowered and serves
// its progress to the set-up page.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json_fwd.hpp>
#include <vector>

namespace routes::browse {

// Starts the thread "drive-prescan" unless a pre-scan is running. The future
// is ready when that thread has ended; it is not valid when nothing started.
std::shared_future<void> start_drive_prescan();

// True while the configuration's "setup_complete" is missing or false: the
// pre-scan only runs then.
bool setup_incomplete();

// The walk over the given roots: every visited directory gets its own number
// of 3D files added to its entry, its ancestors get it added too. The walk
// stops early once still_needed says no. Then the console line
// "  Pre-Scan: ..." and the status "done".
void _drive_prescan_inner(const std::vector<std::filesystem::path>& scan_roots,
                          std::chrono::steady_clock::time_point start,
                          const std::function<bool()>& still_needed = setup_incomplete);

// The home folder, then the drives' mount points, nested roots dropped.
std::vector<std::filesystem::path> prescan_roots();

// The roots in their order without those that lie in (or equal) an earlier
// one; a root that contains earlier ones replaces them at its own place.
// Roots compare resolved, case-sensitively, by whole path components.
std::vector<std::filesystem::path> _deduplicate_scan_roots(
    const std::vector<std::filesystem::path>& roots);

// {"running", "dirs", "files", "current"} at this moment.
nlohmann::ordered_json prescan_status();

// True from the moment a pre-scan is accepted until its thread ends.
bool prescan_running();

}  // namespace routes::browse
