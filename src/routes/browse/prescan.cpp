/*
 * Walks the home folder and the drives on a background thread and adds the 3D files found to the
 * count cache. An atomic flag admits one pre-scan at a time, while the progress shown to clients
 * lives in a separate status behind a mutex. The worker collects the roots, walks them one after
 * another with a single Walk that carries totals and the stop state, and writes progress as it
 * goes. Each directory's number goes to its own entry and to its ancestors, so entries grow
 * towards the totals of their trees while the walk runs.
 */
#include "routes/browse/prescan.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/config.h"
#include "core/startup.h"
#include "core/tee.h"
#include "platform/drives.h"
#include "platform/paths.h"
#include "routes/browse/count_cache.h"
#include "routes/browse/file_walk.h"
#include "scanner/throttling.h"

namespace fs = std::filesystem;

namespace routes::browse {

namespace {

using Json = nlohmann::ordered_json;

// How many directories the walk visits between two looks at the setup flag.
constexpr std::size_t kSetupCheckInterval = 256;

// Set by start_drive_prescan and cleared by the worker as its last step; it decides whether a new
// pre-scan may start. The running field of the status is only for display.
std::atomic<bool> _prescan_running{false};

// Progress as served to clients, read and written under the slot's lock. dirs counts only
// directories that hold 3D files directly, not all those visited.
struct PrescanStatus {
    bool running = false;
    std::int64_t dirs = 0;
    std::int64_t files = 0;
    std::string current;
};

// Made once and never destroyed: the pre-scan thread may still run while the
// process exits.
struct StatusSlot {
    std::mutex lock;
    PrescanStatus status;
};

StatusSlot& status_slot() {
    static StatusSlot* const slot = std::make_unique<StatusSlot>().release();
    return *slot;
}

// System, profile, library and development folders the pre-scan never
// enters; kept for the life of the process like the state above.
const std::set<std::string, std::less<>>& _skip_names() {
    static const auto* const names =
        std::make_unique<std::set<std::string, std::less<>>>(
            std::initializer_list<std::string>{"$Recycle.Bin",
                                               "$WinREAgent",
                                               "System Volume Information",
                                               "Recovery",
                                               "PerfLogs",
                                               "Windows",
                                               "Program Files",
                                               "Program Files (x86)",
                                               "ProgramData",
                                               "MSOCache",
                                               "IntelGraphicsProfiles",
                                               "MicrosoftEdgeBackups",
                                               "AppData",
                                               "Application Data",
                                               "Anwendungsdaten",
                                               "Local Settings",
                                               "Lokale Einstellungen",
                                               "Cookies",
                                               "NetHood",
                                               "Netzwerkumgebung",
                                               "PrintHood",
                                               "Druckumgebung",
                                               "Recent",
                                               "SendTo",
                                               "Templates",
                                               "Eigene Dateien",
                                               "Contacts",
                                               "Favorites",
                                               "Links",
                                               "Music",
                                               "Pictures",
                                               "Videos",
                                               "Saved Games",
                                               "Searches",
                                               ".cache",
                                               ".cargo",
                                               ".git",
                                               ".gradle",
                                               ".npm",
                                               ".nuget",
                                               ".rustup",
                                               ".venv",
                                               "__pycache__",
                                               "venv",
                                               "node_modules",
                                               "build",
                                               "dist",
                                               "target"})
            .release();
    return *names;
}

// Handed to read_directory, which applies it to subdirectory names only, so a root is walked
// whatever it is called. Names are compared with case; any dot or dollar name is skipped even when
// it is not in the set.
bool is_skipped_dir(const std::string& name) {
    return _skip_names().contains(name) || name.starts_with('.') || name.starts_with('$') ||
           name.starts_with("OneDrive");
}

// Runs change while holding the lock. The mutex is not recursive, so change must not call
// update_status or prescan_status, and it should stay short because status requests wait for it.
template <class Change>
void update_status(Change change) {
    StatusSlot& slot = status_slot();
    std::lock_guard lock(slot.lock);
    change(slot.status);
}

// State of one pre-scan across all its roots. It keeps only a reference to still_needed, which
// must outlive it.
struct Walk {
    std::int64_t dirs_with_files = 0;
    std::int64_t total_files = 0;
    std::size_t visited = 0;
    const std::function<bool()>& still_needed;
    bool stopped = false;

    bool go_on() {
        // Asks at visits 0, 256, 512 and so on, since the default check loads the configuration
        // each time. Once stopped, it stays stopped and does not ask again, which ends the current
        // root and all later ones.
        if (!stopped && visited++ % kSetupCheckInterval == 0) stopped = !still_needed();
        return !stopped;
    }
};

void record_directory(const std::string& key, std::int64_t direct_files, Walk& walk) {
    // Added even when it is 0, so that a visited directory without 3D files has a number as well.
    add_to_count(key, direct_files);
    if (direct_files == 0) return;
    walk.dirs_with_files += 1;
    walk.total_files += direct_files;
    update_status([&](PrescanStatus& s) {
        s.dirs = walk.dirs_with_files;
        s.files = walk.total_files;
        s.current = fs::path(key).filename().string();
    });
    // With 2 files in /home/u and 3 in /home/u/a, the entry of /home/u is first 2 and becomes 5
    // when the subdirectory is recorded. Visiting a directory twice would count its files twice.
    _update_parent_counts(key, direct_files);
}

// Depth first, each directory before its subdirectories, in listing order,
// never off the root's file system.
void walk_root(const fs::path& root, Walk& walk) {
    const std::optional<dev_t> device = walk_device(root.string());
    if (!device) return;
    std::vector<std::string> pending{root.string()};
    while (!pending.empty() && walk.go_on()) {
        std::string key = std::move(pending.back());
        pending.pop_back();
        std::optional<DirectoryCounts> listing = read_directory(key, *device, is_skipped_dir);
        // A directory that cannot be listed gets no number from its own visit, and the walk goes
        // on with the rest.
        if (!listing) continue;
        record_directory(key, listing->files_3d, walk);
        // The list is used as a stack, so names are pushed in reverse: for a and b, b goes in
        // first, then a comes out first and its whole tree is done before b.
        for (auto it = listing->subdirs.rbegin(); it != listing->subdirs.rend(); ++it) {
            pending.push_back(child_key(key, *it));
        }
    }
}

// The added slash keeps /mnt/ab from lying in /mnt/a; a root that already ends in one, such as /,
// is used as it is.
bool lies_in(const std::string& path, const std::string& root) {
    if (path == root) return true;
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    return path.starts_with(prefix);
}

// Resolved text, so that two roots reaching the same folder through links compare equal. A root
// that cannot be resolved is compared by its tidied text instead of ending the pre-scan.
std::string comparison_text(const fs::path& root) {
    try {
        return platform::resolve_path(root.string()).string();
    } catch (const fs::filesystem_error&) {
        return root.lexically_normal().string();
    }
}

void _drive_prescan_worker() {
    scanner::throttling::_nice_worker();
    // Taken before the roots are collected, so the reported time includes finding the drives.
    const auto start = std::chrono::steady_clock::now();
    update_status([](PrescanStatus& s) { s = {true, 0, 0, "starting"}; });
    // Exceptions end here, not in the thread's caller: the error text becomes the status, and the
    // counts reached so far stay visible.
    try {
        _drive_prescan_inner(prescan_roots(), start);
    } catch (const std::exception& e) {
        core::tee::write_stderr_line(std::string("  Pre-Scan FEHLER: ") + e.what());
        update_status([&](PrescanStatus& s) { s.current = std::string("error: ") + e.what(); });
    }
    update_status([](PrescanStatus& s) { s.running = false; });
    // Must come last: once the flag is clear a new pre-scan may start, and a later status write
    // from this thread could then overwrite the new one's progress.
    _prescan_running.store(false);
}

}  // namespace

std::shared_future<void> start_drive_prescan() {
    // Testing and setting in one atomic step means that of two simultaneous callers only one
    // starts a thread; the other gets the invalid future.
    if (_prescan_running.exchange(true)) return {};
    return core::startup::start_daemon_thread("drive-prescan", _drive_prescan_worker);
}

bool setup_incomplete() {
    const core::config::Json cfg = core::config::load_config();
    return !core::config::is_truthy(cfg.value("setup_complete", core::config::Json(false)));
}

void _drive_prescan_inner(const std::vector<fs::path>& scan_roots,
                          std::chrono::steady_clock::time_point start,
                          const std::function<bool()>& still_needed) {
    // A single Walk for all roots, so the totals add up and a stop in one root also keeps the
    // later ones from being walked.
    Walk walk{.still_needed = still_needed};
    for (const fs::path& root : scan_roots) {
        if (!walk.go_on()) break;
        walk_root(root, walk);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", elapsed);
    // Also reached after an early stop; the line and the final status then show the totals
    // gathered up to that point.
    core::tee::write_stderr_line("  Pre-Scan: " + std::to_string(walk.total_files) +
                                 " 3D-Dateien in " + std::to_string(walk.dirs_with_files) +
                                 " Ordnern (" + seconds + "s)");
    update_status([&](PrescanStatus& s) {
        s.dirs = walk.dirs_with_files;
        s.files = walk.total_files;
        s.current = "done";
    });
}

std::vector<fs::path> prescan_roots() {
    std::vector<fs::path> roots{platform::home_dir()};
    for (const fs::path& drive : platform::drive_mount_points()) roots.push_back(drive);
    return _deduplicate_scan_roots(roots);
}

// Needed because counts are added, not replaced: a root inside another would be walked twice and
// its files counted twice. For /home/u, /mnt/d and then /, the last contains both earlier ones, so
// only / is kept.
std::vector<fs::path> _deduplicate_scan_roots(const std::vector<fs::path>& roots) {
    std::vector<fs::path> kept;
    std::vector<std::string> kept_texts;
    for (const fs::path& root : roots) {
        const std::string text = comparison_text(root);
        bool inside_kept = false;
        for (const std::string& other : kept_texts)
            inside_kept = inside_kept || lies_in(text, other);
        if (inside_kept) continue;
        // Goes backwards so that erasing an element does not shift those still to be checked. Both
        // lists are changed together, as index i must mean the same root in each.
        for (std::size_t i = kept.size(); i-- > 0;) {
            if (lies_in(kept_texts[i], text)) {
                kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
                kept_texts.erase(kept_texts.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        // The root is kept as it was given; the resolved text serves only for comparing, so cache
        // keys start with the original path.
        kept.push_back(root);
        kept_texts.push_back(text);
    }
    return kept;
}

Json prescan_status() {
    StatusSlot& slot = status_slot();
    // The lock covers all four values, so they come from the same moment and not from two
    // different updates.
    std::lock_guard lock(slot.lock);
    return Json{{"running", slot.status.running},
                {"dirs", slot.status.dirs},
                {"files", slot.status.files},
                {"current", slot.status.current}};
}

bool prescan_running() { return _prescan_running.load(); }

}  // namespace routes::browse
