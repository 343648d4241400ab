/*
 * Polls output folders on one thread and sends an event for each G-code file that is new and has
 * settled. _gcode_scan_loop calls start once, which may fill the shared configuration, and then
 * poll until the channel is no longer connected. The configuration lies behind a mutex and each
 * poll works on a copy, so _set_gcode_config can replace it at any time and takes effect with the
 * next poll. Which files were already reported is kept in the watcher itself, by path.
 */
#include "scanner/watcher/gcode_watcher.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_set>

#include "core/config.h"
#include "core/ipc.h"
#include "scanner/watcher/directory_listing.h"
#include "scanner/watcher/folder_snapshot.h"
#include "scanner/watcher/path_locks.h"
#include "scanner/watcher/watcher_process.h"
#include "util/clock.h"

namespace scanner::watcher::process {

namespace {

using Json = nlohmann::ordered_json;

struct GcodeState {
    std::mutex lock;  // _gcode_lock: held only to read or replace the configuration
    GcodeConfig config;
};

GcodeState& gcode_state() {
    static GcodeState instance;
    return instance;
}

bool ends_with_lower(std::string_view name, std::string_view suffix) {
    // Keeps the iterator arithmetic below inside the name. The suffix must be given in lower-case,
    // since only the name is folded.
    if (name.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), name.end() - suffix.size(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
    });
}

// The path without "." parts, doubled or trailing "/"; ".." is resolved
// lexically. Empty stays empty.
std::string normal_form(const std::string& folder) {
    if (folder.empty()) return folder;
    // "/out//a/../b/" becomes "/out/b/" and then "/out/b"; the loop stops at one character, so "/"
    // stays. Equal spellings let poll recognise a folder that is configured twice.
    std::string normal = std::filesystem::path(folder).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

struct ListedFile {
    std::string path;
    std::string name;
    double mtime;
};

// The matching files of one folder; a listing that breaks off keeps what it
// listed.
void list_gcode_files(const std::string& folder, std::vector<ListedFile>& current,
                      std::unordered_set<std::string>& seen) {
    std::error_code error;
    // The error_code form reports a failure as "not there" instead of throwing, so one bad folder
    // does not end the poll for the others.
    if (!std::filesystem::exists(folder, error)) return;
    const DirectoryListing listing = list_directory(folder, true);
    if (!listing.dir) return;
    for (const DirectoryEntry& entry : listing.entries) {
        // Links are let through because the status read below decides whether they lead to a
        // regular file.
        if (entry.type != EntryType::file && entry.type != EntryType::link) continue;
        if (!is_gcode_file_name(entry.name)) continue;
        const std::optional<struct stat> status = entry_status(listing, entry.name);
        if (!status || !S_ISREG(status->st_mode)) continue;
        std::string path = join_path(folder, entry.name);
        // Entered before poll looks at the age, so a file still too young already counts as
        // listed. A path met a second time is not added again.
        if (!seen.insert(path).second) continue;
        current.push_back({std::move(path), entry.name, modification_seconds(*status)});
    }
}

std::vector<std::string> text_entries(const Json& list) {
    std::vector<std::string> texts;
    if (!list.is_array()) return texts;
    for (const Json& entry : list) {
        if (entry.is_string()) texts.push_back(entry.get<std::string>());
    }
    return texts;
}

}  // namespace

void _set_gcode_config(const std::vector<std::string>& folders, bool enabled,
                       std::size_t entries_given) {
    {
        GcodeState& state = gcode_state();
        std::lock_guard guard(state.lock);
        state.config.enabled = enabled;
        state.config.folders = folders;
    }
    // The line is written after the lock is released.
    _watcher_log("  GCode-Ueberwachung " + std::string(enabled ? "aktiv" : "deaktiviert") + ": " +
                 std::to_string(entries_given) + " Ordner");
}

void _set_gcode_config(const std::vector<std::string>& folders, bool enabled) {
    _set_gcode_config(folders, enabled, folders.size());
}

GcodeConfig gcode_config() {
    GcodeState& state = gcode_state();
    std::lock_guard guard(state.lock);
    // The copy is made before the guard is released, so a caller never sees a new flag with an old
    // folder list.
    return state.config;
}

void reset_gcode_config() {
    GcodeState& state = gcode_state();
    std::lock_guard guard(state.lock);
    state.config = {};
}

bool is_gcode_file_name(std::string_view name) {
    // "Part.GCODE.3MF" matches, a plain "part.3mf" does not.
    return ends_with_lower(name, ".gcode.3mf") || ends_with_lower(name, ".gcode");
}

void GcodeWatcher::start() {
    const Json cfg = core::config::load_config();
    const bool enabled = core::config::is_truthy(cfg.value("gcode_watch_enabled", Json(true)));
    const std::vector<std::string> folders =
        text_entries(cfg.value("gcode_watch_folders", Json::array()));
    // When the watch is off or lists nothing, the shared configuration is left as it is, and a
    // setting made earlier by _set_gcode_config survives.
    if (enabled && !folders.empty()) _set_gcode_config(folders, true);
    channel_.log("  GCode-Watcher gestartet");
}

void GcodeWatcher::poll(double now) {
    const GcodeConfig config = gcode_config();
    if (!config.enabled || config.folders.empty()) return;
    std::vector<ListedFile> current;
    std::unordered_set<std::string> seen;
    for (const std::string& folder : config.folders) {
        const std::string normal = normal_form(folder);
        if (!normal.empty()) list_gcode_files(normal, current, seen);
    }
    for (const ListedFile& file : current) {
        // With now at 100.0 a file modified at 98.5 is 1.5 seconds old and waits; at 110.0 it is
        // 11.5 seconds old and is reported. A modification time in the future also waits. Known
        // files are recognised by path alone, so rewriting one does not report it again.
        if (known_.contains(file.path) || now - file.mtime < _GCODE_STABLE_SECS) continue;
        known_[file.path] = file.mtime;
        channel_.log("  GCode erkannt: " + file.name);
        channel_.send(Json{{"evt", "gcode_detected"}, {"path", file.path}});
    }
    // Compares with seen, so a file missing from one poll is forgotten and is reported again if it
    // returns. This also covers files of a folder taken off the list.
    std::erase_if(known_, [&](const auto& item) { return !seen.contains(item.first); });
}

void _gcode_scan_loop(WatcherChannel channel) {
    core::ipc::name_this_thread("gcode-watcher");
    GcodeWatcher watcher(channel);
    watcher.start();
    while (channel.connected()) {
        std::this_thread::sleep_for(std::chrono::duration<double>(_GCODE_POLL_INTERVAL));
        // The connection may have gone during the sleep, and a poll would then have no one to
        // report to.
        if (!channel.connected()) break;
        try {
            // Wall-clock time, because poll subtracts file modification times from it.
            watcher.poll(util::epoch_seconds());
        } catch (const std::exception&) {
            core::ipc::log(core::ipc::LogLevel::error, "watcher", "G-code poll failed",
                           core::ipc::current_exception_trace());
        }
    }
    channel.log("  GCode-Watcher beendet");
}

}  // namespace scanner::watcher::process
