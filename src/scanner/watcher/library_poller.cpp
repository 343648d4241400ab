#include "scanner/watcher/library_poller.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/config.h"
#include "core/ipc.h"
#include "scanner/orchestrator/discovery.h"
#include "scanner/watcher/folder_snapshot.h"
#include "scanner/watcher/indexed_rows.h"
#include "scanner/watcher/vanished_rows.h"
#include "scanner/watcher/watched_folders.h"
#include "util/path_name.h"

namespace scanner::watcher::process {

namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> configured_folders(const Json& cfg, bool& is_list) {
    const std::optional<std::vector<std::string>> paths =
        watched_folder_paths(cfg.value("library_folders", Json::array()));
    is_list = paths.has_value();
    return paths.value_or(std::vector<std::string>{});
}

bool watcher_enabled(const Json& cfg) {
    return core::config::is_truthy(cfg.value("watcher_enabled", Json(true)));
}

// The poll goes on without them: only files that came and went between two
// walks keep their rows until the next scan of their folder.
void warn_rows_unreadable(const std::exception& error) {
    core::ipc::log(core::ipc::LogLevel::warning, "watcher",
                   std::string("index rows not readable: ") + error.what());
}

// The index's rows of a folder, or none when they cannot be read.
std::optional<IndexedRows> indexed_rows(const std::string& db_path, const std::string& folder) {
    try {
        return std::optional<IndexedRows>(std::in_place, db_path, folder);
    } catch (const std::exception& error) {
        warn_rows_unreadable(error);
        return std::nullopt;
    }
}

}  // namespace

void PollWake::wait(std::chrono::duration<double> time) {
    std::unique_lock guard(mutex_);
    woken_.wait_for(guard, time, [this] { return pending_; });
    pending_ = false;
}

void PollWake::wake() {
    {
        std::lock_guard guard(mutex_);
        pending_ = true;
    }
    woken_.notify_all();
}

double configured_interval(const Json& cfg) {
    auto found = cfg.find("watcher_interval");
    if (found == cfg.end() || !found->is_number() || found->is_boolean()) {
        return kDefaultWatcherInterval;
    }
    const double seconds = found->get<double>();
    return seconds >= 0 ? seconds : kDefaultWatcherInterval;
}

LibraryPoller::LibraryPoller(LibraryPollerSetup setup)
    : setup_(std::move(setup)), judge_(setup_.judge_vanished) {
    if (!judge_) {
        judge_ = [db_path = setup_.db_path](const std::string& folder) {
            return library_devices_judge(db_path, folder);
        };
    }
}

bool LibraryPoller::is_locked(const std::string& path) const {
    return setup_.locks != nullptr && setup_.locks->is_locked(path);
}

void LibraryPoller::report_enabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    setup_.channel.send(Json{{"evt", "status"}, {"state", enabled ? "watching" : "stopped"}});
}

FolderSnapshot LibraryPoller::snapshot_of(const std::string& folder) const {
    return setup_.snap ? setup_.snap(folder) : snap_folder(folder);
}

void LibraryPoller::start() {
    const Json cfg = core::config::load_config();
    // Read before the walks: a row added after this was indexed from a file
    // that the walks may not have seen.
    try {
        rows_checked_up_to_ = newest_row_id(setup_.db_path);
    } catch (const std::exception& error) {
        warn_rows_unreadable(error);
    }
    enabled_ = watcher_enabled(cfg);
    take_scan_options();
    bool is_list = false;
    const std::vector<std::string> folders = configured_folders(cfg, is_list);
    std::vector<std::string> stale;
    for (const std::string& folder : folders) {
        if (!folder_exists(folder)) continue;
        const FolderSnapshot snapshot = snapshot_of(folder);
        known_.merge(snapshot);
        if (enabled_ && differs_from_index(folder, snapshot) &&
            std::find(stale.begin(), stale.end(), folder) == stale.end()) {
            stale.push_back(folder);
        }
    }
    watched_ = std::set<std::string>(folders.begin(), folders.end());
    setup_.channel.log("  Watcher gestartet: " + std::to_string(folders.size()) + " Ordner, " +
                       std::to_string(known_.size()) + " Dateien bekannt");
    setup_.channel.send(Json{{"evt", "status"}, {"state", enabled_ ? "watching" : "stopped"}});
    if (stale.empty()) return;
    setup_.channel.log("  Aenderungen seit dem letzten Lauf in " + std::to_string(stale.size()) +
                       " Ordner(n)");
    setup_.channel.send(Json{{"evt", "file_changed"}, {"folders", stale}});
}

// The index is read, never written: the scan that the report brings decides
// with its own guards which rows go and where the user's data moves.
bool LibraryPoller::differs_from_index(const std::string& folder, const FolderSnapshot& snapshot) {
    std::optional<IndexedRows> rows = indexed_rows(setup_.db_path, folder);
    if (!rows) return false;
    bool differs = false;
    std::unordered_set<std::string_view> walked;
    for (const auto& [path, stamp] : snapshot.files) {
        walked.insert(path);
        if (is_locked(path) || !orchestrator::is_discovery_candidate(folder, path)) continue;
        if (rows->describes(path)) continue;
        differs = true;
        await_indexing(folder, path, stamp);
    }
    if (differs) return true;
    FolderJudgement judgement(judge_, folder);
    for (const std::string& path : rows->paths()) {
        if (!walked.contains(path) && snapshot.saw_place_of(path) && !is_locked(path) &&
            !judgement.drive_away(path)) {
            return true;
        }
    }
    return false;
}

void LibraryPoller::await_indexing(const std::string& folder, const std::string& path,
                                   const FileStamp& stamp) {
    pending_[folder][path] = PendingChange{stamp, kReportsUntilIndexed};
}

// A pending file that is gone or changed again leaves the list: the
// comparison with the baseline, which holds its reported stamp, sees it.
bool LibraryPoller::report_pending_again(const std::string& folder,
                                         const FolderSnapshot& snapshot) {
    auto found = pending_.find(folder);
    if (found == pending_.end()) return false;
    std::optional<IndexedRows> rows = indexed_rows(setup_.db_path, folder);
    if (!rows) return false;
    std::unordered_map<std::string_view, const FileStamp*> on_disk;
    for (const auto& [path, stamp] : snapshot.files) on_disk.emplace(path, &stamp);
    bool again = false;
    std::map<std::string, PendingChange>& pending = found->second;
    for (auto it = pending.begin(); it != pending.end();) {
        auto disk = on_disk.find(it->first);
        PendingChange& change = it->second;
        if (disk == on_disk.end() || !(*disk->second == change.stamp) || change.reports_left == 0 ||
            rows->describes(it->first)) {
            it = pending.erase(it);
            continue;
        }
        --change.reports_left;
        again = true;
        ++it;
    }
    if (pending.empty()) pending_.erase(found);
    return again;
}

void LibraryPoller::poll() {
    const Json cfg = core::config::load_config();
    interval_ = configured_interval(cfg);
    report_enabled(watcher_enabled(cfg));
    bool is_list = false;
    const std::vector<std::string> folders = configured_folders(cfg, is_list);
    // A folder list that is no list is a broken file, not an empty library.
    if (!enabled_ || !is_list) return;
    std::erase_if(pending_, [&](const auto& item) {
        return std::find(folders.begin(), folders.end(), item.first) == folders.end();
    });
    take_scan_options();

    const std::vector<std::string> indexed_paths = rows_indexed_since_last_poll();
    std::vector<std::string> changed;
    std::vector<FolderResult> results;
    for (const std::string& folder : folders) {
        if (!folder_exists(folder)) continue;
        if (!watched_.contains(folder)) {
            take_baseline(folder);
            continue;
        }
        FolderResult result = poll_folder(folder, indexed_paths);
        if (!result.changed) continue;
        changed.push_back(folder);
        results.push_back(std::move(result));
    }
    if (!changed.empty()) {
        setup_.channel.log("  Aenderungen erkannt in " + std::to_string(changed.size()) +
                           " Ordner(n)");
        setup_.channel.send(Json{{"evt", "file_changed"}, {"folders", changed}});
        for (std::size_t i = 0; i < changed.size(); ++i) take_in(results[i], changed[i]);
    }
    std::vector<std::string> active;
    for (const std::string& folder : folders) {
        if (!folder.empty()) active.push_back(folder);
    }
    known_.forget_outside(active);
    // No folder at all is as often a missing or broken file as the user's
    // choice: the folders stay watched, so that once they are back each is
    // compared with what is known of it (nothing now), not taken as it is.
    if (!active.empty()) watched_ = std::set<std::string>(folders.begin(), folders.end());
}

// Paths tracked already (a folder nested in a watched one) keep their stamp:
// the enclosing folder's comparison still sees their changes.
void LibraryPoller::take_baseline(const std::string& folder) {
    known_.merge(snapshot_of(folder),
                 [this](const std::string& path) { return known_.find(path) != nullptr; });
}

// Read before the walks, so that each row stands for a file that existed
// when it was indexed: one the walk then misses has vanished since.
std::vector<std::string> LibraryPoller::rows_indexed_since_last_poll() {
    try {
        RowsIndexedAfter rows = rows_indexed_after(setup_.db_path, rows_checked_up_to_);
        rows_checked_up_to_ = rows.newest_id;
        return std::move(rows.paths);
    } catch (const std::exception& error) {
        warn_rows_unreadable(error);
        return {};
    }
}

LibraryPoller::FolderResult LibraryPoller::poll_folder(
    const std::string& folder, const std::vector<std::string>& indexed_paths) {
    const auto locked = [this](const std::string& path) { return is_locked(path); };
    FolderResult result;
    result.snapshot = snapshot_of(folder);
    const FolderSnapshot& snapshot = result.snapshot;
    SnapshotComparison comparison = known_.compare(snapshot, folder);
    add_untracked_absent(comparison, known_, snapshot, folder, indexed_paths);
    for (const auto* indices : {&comparison.new_files, &comparison.changed_files}) {
        for (std::size_t index : *indices) {
            if (locked(snapshot.files[index].first)) continue;
            result.changed = true;
            result.reported.push_back(index);
        }
    }
    if (report_pending_again(folder, snapshot)) result.changed = true;
    VanishedFiles vanished = judge_absent(folder, snapshot, comparison);
    delete_vanished(vanished.to_delete);
    result.kept = std::move(vanished.kept);
    if (!result.changed) {
        known_.forget_absent(snapshot, folder, [&](const std::string& path) {
            return result.kept.contains(path) || locked(path);
        });
        known_.merge(snapshot, locked);
    }
    return result;
}

VanishedFiles LibraryPoller::judge_absent(const std::string& folder, const FolderSnapshot& snapshot,
                                          const SnapshotComparison& comparison) {
    FolderJudgement judgement(judge_, folder);
    VanishedFiles vanished = take_vanished(
        known_, snapshot, comparison, [this](const std::string& path) { return is_locked(path); },
        [&](const std::string& path) { return judgement.drive_away(path); });
    for (const std::string& reason : kept_reasons_.fresh(folder, judgement.reasons())) {
        setup_.channel.log("  \u26a0 Cleanup \u00fcbersprungen: " + reason);
    }
    return vanished;
}

// A reported folder's baseline is the snapshot the report came from, not a
// second walk: a file deleted after the report (perhaps once the scan has
// indexed it) must count as vanished in the next poll, not be forgotten
// with its row left behind. The reported files that a scan takes wait for
// the index to describe them.
void LibraryPoller::take_in(const FolderResult& result, const std::string& folder) {
    const auto locked = [this](const std::string& path) { return is_locked(path); };
    known_.forget_absent(result.snapshot, folder, [&](const std::string& path) {
        return result.kept.contains(path) || locked(path);
    });
    known_.merge(result.snapshot, locked);
    for (std::size_t index : result.reported) {
        const auto& [path, stamp] = result.snapshot.files[index];
        if (orchestrator::is_discovery_candidate(folder, path)) await_indexing(folder, path, stamp);
    }
}

void LibraryPoller::delete_vanished(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    std::vector<std::string> deleted;
    try {
        deleted = delete_vanished_rows(setup_.db_path, setup_.thumb_dir, paths);
    } catch (const std::exception& error) {
        // The rows stay until the next scan of the folder removes them.
        core::ipc::log(core::ipc::LogLevel::warning, "watcher",
                       std::string("vanished files not removed from the index: ") + error.what());
        return;
    }
    for (const std::string& path : deleted) {
        setup_.channel.log("  Datei geloescht: " + std::string(util::last_path_component(path)));
    }
}

void _watcher_loop(LibraryPollerSetup setup, double interval) {
    core::ipc::name_this_thread("watcher-loop");
    const WatcherChannel channel = setup.channel;
    PollWake* const wake = setup.wake;
    LibraryPoller poller(std::move(setup));
    poller.start();
    while (channel.connected()) {
        const std::chrono::duration<double> pause(interval);
        if (wake)
            wake->wait(pause);
        else
            std::this_thread::sleep_for(pause);
        if (!channel.connected()) break;
        try {
            poller.poll();
        } catch (const std::exception&) {
            core::ipc::log(core::ipc::LogLevel::error, "watcher", "library poll failed",
                           core::ipc::current_exception_trace());
        }
        interval = poller.interval();
    }
    channel.log("  Watcher beendet");
}

}  // namespace scanner::watcher::process
