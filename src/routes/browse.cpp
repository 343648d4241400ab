#include "routes/browse.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "core/startup.h"
#include "core/tee.h"
#include "platform/paths.h"
#include "platform/priority.h"

namespace fs = std::filesystem;

namespace routes::browse {

namespace {

using Json = nlohmann::ordered_json;

// Directory key -> number of 3D files, or nothing while an on-demand count
// for the key is under way (the "counting" marker).
std::mutex _count_lock;
std::map<std::string, std::optional<std::int64_t>> _count_cache;

std::atomic<bool> _prescan_running{false};

struct PrescanStatus {
    bool running = false;
    std::int64_t dirs = 0;
    std::int64_t files = 0;
    std::string current;
};
std::mutex _prescan_status_lock;
PrescanStatus _prescan_status;

const std::set<std::string, std::less<>> kTargetExts = {".stl",  ".3mf", ".obj",
                                                        ".step", ".stp", ".f3d"};

// System, profile, library and development folders the pre-scan never enters.
const std::set<std::string, std::less<>> _skip_names = {"$Recycle.Bin",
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
                                                        "target"};

bool is_skipped_dir(const std::string& name) {
    return _skip_names.contains(name) || name.starts_with('.') || name.starts_with('$') ||
           name.starts_with("OneDrive");
}

template <class Change>
void update_status(Change change) {
    std::lock_guard lock(_prescan_status_lock);
    change(_prescan_status);
}

// Adds a number to a key's entry; an absent entry or the marker counts as 0.
void add_to_entry(const std::string& key, std::int64_t additional) {
    std::lock_guard lock(_count_lock);
    auto& entry = _count_cache[key];
    entry = entry.value_or(0) + additional;
}

std::string child_key(const std::string& parent, const std::string& name) {
    return parent.ends_with('/') ? parent + name : parent + "/" + name;
}

struct Listing {
    std::vector<std::string> subdirs;  // to visit, in listing order
    std::int64_t direct_3d_files = 0;
};

// One directory's listing, or nothing when it cannot be read in full.
std::optional<Listing> list_directory(const std::string& key) {
    Listing listing;
    std::error_code ec;
    fs::directory_iterator it(key, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code type_ec;
        bool is_link = it->is_symlink(type_ec);
        bool is_dir = !type_ec && it->is_directory(type_ec) && !type_ec;
        if (is_dir) {
            // Links to folders count as folders but are never entered.
            if (!is_link && !is_skipped_dir(name)) listing.subdirs.push_back(name);
        } else if (is_3d_file_name(name)) {
            ++listing.direct_3d_files;
        }
    }
    if (ec) return std::nullopt;
    return listing;
}

struct Totals {
    std::int64_t dirs_with_files = 0;
    std::int64_t total_files = 0;
};

// Depth first, each directory before its subdirectories, in listing order.
void walk_root(const fs::path& root, Totals& totals) {
    std::vector<std::string> pending{root.string()};
    while (!pending.empty()) {
        std::string key = std::move(pending.back());
        pending.pop_back();
        std::optional<Listing> listing = list_directory(key);
        if (!listing) continue;
        add_to_entry(key, listing->direct_3d_files);
        if (listing->direct_3d_files > 0) {
            totals.dirs_with_files += 1;
            totals.total_files += listing->direct_3d_files;
            update_status([&](PrescanStatus& s) {
                s.dirs = totals.dirs_with_files;
                s.files = totals.total_files;
                s.current = fs::path(key).filename().string();
            });
            _update_parent_counts(key, listing->direct_3d_files);
        }
        for (auto it = listing->subdirs.rbegin(); it != listing->subdirs.rend(); ++it) {
            pending.push_back(child_key(key, *it));
        }
    }
}

// Only the home folder on Linux: the drive letters and Windows known folders
// of other systems do not exist here.
std::vector<fs::path> prescan_roots() { return {platform::home_dir()}; }

void _drive_prescan_worker() {
    platform::lower_thread_priority();
    auto start = std::chrono::steady_clock::now();
    update_status([](PrescanStatus& s) { s = {true, 0, 0, "starting"}; });
    try {
        _drive_prescan_inner(prescan_roots(), start);
    } catch (const std::exception& e) {
        core::tee::print_line(std::string("  Pre-Scan FEHLER: ") + e.what());
        core::tee::write_stderr_line(std::string("drive pre-scan failed: ") + e.what());
        update_status([&](PrescanStatus& s) { s.current = std::string("error: ") + e.what(); });
    }
    update_status([](PrescanStatus& s) { s.running = false; });
    _prescan_running.store(false);
}

}  // namespace

std::shared_future<void> start_drive_prescan() {
    if (_prescan_running.exchange(true)) return {};
    return core::startup::start_daemon_thread("drive-prescan", _drive_prescan_worker);
}

void _drive_prescan_inner(const std::vector<fs::path>& scan_roots,
                          std::chrono::steady_clock::time_point start) {
    Totals totals;
    for (const fs::path& root : scan_roots) walk_root(root, totals);
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", elapsed);
    core::tee::print_line("  Pre-Scan: " + std::to_string(totals.total_files) + " 3D-Dateien in " +
                          std::to_string(totals.dirs_with_files) + " Ordnern (" + seconds + "s)");
    update_status([&](PrescanStatus& s) {
        s.dirs = totals.dirs_with_files;
        s.files = totals.total_files;
        s.current = "done";
    });
}

void _update_parent_counts(const std::string& dirpath, std::int64_t additional) {
    fs::path path(dirpath);
    std::string anchor = path.root_path().string();
    fs::path current = path.parent_path();
    while (current.string() != anchor && current.string().size() > 3) {
        add_to_entry(current.string(), additional);
        current = current.parent_path();
    }
}

std::optional<std::int64_t> cached_count(const std::string& key) {
    std::lock_guard lock(_count_lock);
    auto it = _count_cache.find(key);
    return it == _count_cache.end() ? std::nullopt : it->second;
}

Json prescan_status() {
    std::lock_guard lock(_prescan_status_lock);
    return Json{{"running", _prescan_status.running},
                {"dirs", _prescan_status.dirs},
                {"files", _prescan_status.files},
                {"current", _prescan_status.current}};
}

bool prescan_running() { return _prescan_running.load(); }

bool is_3d_file_name(const std::string& name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot == name.size() - 1) return false;
    std::string ext = name.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return kTargetExts.contains(ext);
}

void add_routes(http::Router&) {}

}  // namespace routes::browse
