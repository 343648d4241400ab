/*
 * Polls a fixed list of library folders on one thread and turns differences from the files known
 * so far into log lines, row deletions and rescans. start_watcher hands a setup to _watcher_loop,
 * whose FolderWatcher takes a baseline in start and then polls after each pause. A poll compares
 * one snapshot per folder with known_ and judges the absent files; known_ is then updated at once
 * for an unchanged folder, but for a changed one only by refresh, after its rescan was started.
 * The control functions and the loop share one ControlState, whose running flag ends the loop.
 */
#include "scanner/watcher/folder_watcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/config.h"
#include "core/ipc.h"
#include "core/tee.h"
#include "scanner/config.h"
#include "scanner/orchestrator/orchestrator.h"
#include "scanner/watcher/folder_snapshot.h"
#include "scanner/watcher/vanished_rows.h"
#include "scanner/watcher/watched_folders.h"
#include "util/number_format.h"
#include "util/path_name.h"

namespace scanner::watcher {

namespace {

using Json = nlohmann::ordered_json;
const std::string kEye = "  \U0001F441 ";

// stop_watcher takes watcher_lock first and pause_mutex second. The loop's own code takes only
// pause_mutex, which lets start_watcher join the old thread while it holds watcher_lock.
struct ControlState {
    std::mutex watcher_lock;  // serialises start and stop
    std::atomic<bool> running{false};
    std::thread thread;  // the thread of the latest start
    std::mutex pause_mutex;
    std::condition_variable pause_end;
};

// Never destroyed: the thread may still run when the process ends.
ControlState& control() {
    // release gives up ownership, so no destructor runs at exit; destroying a std::thread that is
    // still joinable would terminate the process.
    static ControlState& state = *std::make_unique<ControlState>().release();
    return state;
}

// Waits the interval, or less when the watcher is stopped meanwhile.
void pause(double interval) {
    ControlState& state = control();
    std::unique_lock guard(state.pause_mutex);
    // The condition is tested before the first wait, so a stop that came earlier returns at once,
    // and a spurious wake-up does not shorten the interval.
    state.pause_end.wait_for(guard, std::chrono::duration<double>(interval),
                             [&] { return !state.running; });
}

// "a, b, c" and "..." after the third name.
std::string name_list(const FolderSnapshot& snapshot, const std::vector<std::size_t>& indices) {
    std::string names;
    for (std::size_t i = 0; i < indices.size() && i < 3; ++i) {
        if (i > 0) names += ", ";
        // The indices are positions in snapshot.files, so they must come from a comparison made
        // with this same snapshot.
        names += std::string(util::last_path_component(snapshot.files[indices[i]].first));
    }
    return names + (indices.size() > 3 ? "..." : "");
}

std::string one_decimal(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", util::python_round(seconds, 1));
    return text;
}

// The configured folder paths, or none when the configuration cannot be read
// as a list of folder entries.
std::optional<std::set<std::string>> active_paths() {
    const Json cfg = core::config::load_config();
    const auto paths = watched_folder_paths(cfg.value("library_folders", Json::array()));
    // No list differs from an empty one: without a list poll goes on with each folder of the setup
    // that exists, while an empty set makes it forget them.
    if (!paths) return std::nullopt;
    std::set<std::string> active;
    for (const std::string& path : *paths) {
        if (!path.empty()) active.insert(path);
    }
    return active;
}

SnapshotOptions excluded_by_scan_options() {
    return {.is_excluded = [](std::string_view path) { return config::is_path_excluded(path); }};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    // The steady clock keeps the duration right when the wall clock is set during a poll.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// ---- control ----

void start_watcher(const Json& folders, const std::string& db_path, const std::string& thumb_dir,
                   double interval) {
    ControlState& state = control();
    std::lock_guard guard(state.watcher_lock);
    // Tested under watcher_lock, so that of two simultaneous starts only one creates a thread.
    if (state.running) return;
    // A stopped thread ends at once unless a poll is under way; two loops
    // never run side by side.
    if (state.thread.joinable()) state.thread.join();
    // Set before the thread exists, because the loop would end without a single poll if it found
    // the flag false. The catch below takes it back, as otherwise a failed start would make later
    // starts return early.
    state.running = true;
    try {
        // Assigning to a std::thread that is still joinable would terminate the process, which is
        // why the old one is joined above. The new thread keeps its own copy of the setup, so the
        // loop may take it by reference.
        state.thread =
            std::thread(_watcher_loop, process_setup(folders, db_path, thumb_dir), interval);
    } catch (...) {
        state.running = false;
        throw;
    }
}

void stop_watcher() {
    ControlState& state = control();
    {
        std::lock_guard guard(state.watcher_lock);
        // Without this mutex the flag could change and the notification pass between pause's test
        // of the flag and its wait, and the loop would then sleep out the whole interval.
        std::lock_guard pause_guard(state.pause_mutex);
        state.running = false;
    }
    state.pause_end.notify_all();
}

bool is_watcher_running() { return control().running; }

PathLockTable& moving_paths() {
    // process_setup passes the address of this one table to the watcher, so locks set through
    // local_path_locks are the ones judge_absent tests.
    static PathLockTable table;
    return table;
}

std::function<void(const std::vector<std::string>&, bool)> local_path_locks() {
    return [](const std::vector<std::string>& paths, bool lock) {
        lock ? moving_paths().lock(paths) : moving_paths().unlock(paths);
    };
}

void watcher_print_texts(const std::vector<std::string>& texts) {
    const std::string line = logging::print_message({texts, {}});
    logging::_push_log("watcher", line);
    core::tee::print_line(line);
}

FolderWatcherSetup process_setup(const Json& folders, const std::string& db_path,
                                 const std::string& thumb_dir) {
    // judge_vanished is left empty here, which makes the FolderWatcher constructor fall back to
    // the judge that reads the database.
    return FolderWatcherSetup{
        .folders = folders,
        .db_path = db_path,
        .thumb_dir = thumb_dir,
        .locks = &moving_paths(),
        .start_scan =
            [db_path, thumb_dir](const std::string& folder) {
                // Both paths are captured by value, because the setup is used on the poll thread
                // after start_watcher has returned.
                orchestrator::start_scan(folder, db_path, thumb_dir);
            },
        .scan_running =
            [] {
                return orchestrator::with_scan_state(
                    [](const orchestrator::ScanState& scan) { return scan.running; });
            },
        .judge_vanished = {},
        .print = [](std::string_view line) { watcher_print_texts({std::string(line)}); },
    };
}

// ---- the poll loop ----

FolderWatcher::FolderWatcher(FolderWatcherSetup setup)
    : setup_(std::move(setup)), judge_(setup_.judge_vanished) {
    // setup_ is declared before judge_, so judge_ is initialised from the filled member and not
    // from the moved-from parameter. The fallback captures a copy of db_path instead of this
    // object.
    if (!judge_) {
        judge_ = [db_path = setup_.db_path](const std::string& folder) {
            return library_devices_judge(db_path, folder);
        };
    }
}

void FolderWatcher::start() {
    const auto paths = watched_folder_paths(setup_.folders);
    // Counts the entries as given, so the start line may name more folders than were usable or
    // present.
    const std::size_t entries = setup_.folders.is_array() ? setup_.folders.size() : 0;
    for (const std::string& folder : paths.value_or(std::vector<std::string>{})) {
        // What is merged here counts as known, so the first poll reports only what came or changed
        // since. A folder absent now is skipped and gets no baseline.
        if (folder_exists(folder)) known_.merge(snap_folder(folder, excluded_by_scan_options()));
    }
    setup_.print(kEye + "Watcher gestartet: " + std::to_string(entries) + " Ordner, " +
                 std::to_string(known_.size()) + " Dateien bekannt");
}

VanishedFiles FolderWatcher::judge_absent(const std::string& folder, const FolderSnapshot& current,
                                          const SnapshotComparison& comparison) {
    // Without a lock table no path counts as locked.
    const auto locked = [this](const std::string& path) {
        return setup_.locks != nullptr && setup_.locks->is_locked(path);
    };
    // Made anew for each folder and poll. Its reasons are read only after take_vanished has put
    // its questions to it, whereas kept_reasons_ lasts across polls and decides which reasons are
    // printed.
    FolderJudgement judgement(judge_, folder);
    VanishedFiles vanished =
        take_vanished(known_, current, comparison, locked,
                      [&](const std::string& path) { return judgement.drive_away(path); });
    for (const std::string& reason : kept_reasons_.fresh(folder, judgement.reasons())) {
        setup_.print(kEye + "Cleanup \u00fcbersprungen: " + reason);
    }
    // A locked file that vanished keeps its row but is forgotten with the
    // poll: unlocking it later deletes nothing.
    std::erase_if(vanished.kept, locked);
    return vanished;
}

void FolderWatcher::poll() {
    ++poll_count_;
    const auto started = std::chrono::steady_clock::now();
    // Read once per poll and used only to drop folders. The folders themselves come from the
    // setup, so one added to the configuration later is not polled.
    const std::optional<std::set<std::string>> active = active_paths();
    std::vector<std::string> changed;
    for (const std::string& folder :
         watched_folder_paths(setup_.folders).value_or(std::vector<std::string>{})) {
        // A folder that is gone, such as one on an unmounted drive, is skipped before any
        // comparison, so none of its files is judged vanished.
        if (!folder_exists(folder)) continue;
        if (active && !active->contains(folder)) {
            known_.forget_folder(folder);  // no longer configured
            continue;
        }
        poll_folder(folder, changed);
    }
    // Runs after the last folder was compared; the duration printed below therefore includes
    // starting the scans and the refresh walks.
    rescan(changed);
    const std::string duration = one_decimal(seconds_since(started));
    // changed holds folders, not files: three new files in one folder count as one change.
    if (!changed.empty()) {
        setup_.print(kEye + "Poll #" + std::to_string(poll_count_) + ": " +
                     std::to_string(changed.size()) + " Aenderung(en) (" + duration + "s)");
    } else if (poll_count_ % 10 == 0) {
        // Quiet polls are reported only at numbers 10, 20, 30 and so on; a quiet poll 7 prints
        // nothing.
        setup_.print(kEye + "Poll #" + std::to_string(poll_count_) + ": keine Aenderungen (" +
                     duration + "s, " + std::to_string(known_.size()) + " Dateien)");
    }
}

void FolderWatcher::poll_folder(const std::string& folder, std::vector<std::string>& changed) {
    // Comparison, judgement, printed names and update share this one snapshot, since the
    // comparison's indices fit only its file list.
    const FolderSnapshot current = snap_folder(folder, excluded_by_scan_options());
    const SnapshotComparison comparison = known_.compare(current, folder);
    const std::string name = std::string(util::last_path_component(folder));
    const bool is_changed = !comparison.new_files.empty() || !comparison.changed_files.empty();
    // The setup may list a folder twice; the search keeps it from being rescanned twice in one
    // poll.
    if (is_changed && std::find(changed.begin(), changed.end(), folder) == changed.end()) {
        changed.push_back(folder);
    }
    if (!comparison.new_files.empty()) {
        setup_.print(kEye + name + ": " + std::to_string(comparison.new_files.size()) +
                     " neue Datei(en) \u2014 " + name_list(current, comparison.new_files));
    }
    if (!comparison.changed_files.empty()) {
        setup_.print(kEye + name + ": " + std::to_string(comparison.changed_files.size()) +
                     " geaenderte Datei(en) \u2014 " +
                     name_list(current, comparison.changed_files));
    }
    // Must come before known_ is updated, because an absent file can be found only while known_
    // still holds it. It runs for changed folders too.
    VanishedFiles vanished = judge_absent(folder, current, comparison);
    if (!vanished.to_delete.empty()) {
        delete_vanished(vanished.to_delete);
        setup_.print(kEye + name + ": " + std::to_string(vanished.to_delete.size()) +
                     " Datei(en) geloescht");
    }
    // Files that their drive keeps stay tracked; a changed folder keeps its
    // old entries until its rescan starts.
    std::set<std::string>& kept = kept_[folder];
    kept = std::move(vanished.kept);
    if (std::find(changed.begin(), changed.end(), folder) == changed.end()) {
        known_.forget_absent(current, folder,
                             [&](const std::string& path) { return kept.contains(path); });
        known_.merge(current);
    }
}

void FolderWatcher::delete_vanished(const std::vector<std::string>& paths) {
    // A failing database is caught here so that the remaining folders and the rescans of this poll
    // still get their turn.
    try {
        delete_vanished_rows(setup_.db_path, setup_.thumb_dir, paths);
    } catch (const std::exception& error) {
        // The rows stay until a scan of the folder removes them.
        core::ipc::log(core::ipc::LogLevel::warning, "watcher",
                       std::string("vanished files not removed from the index: ") + error.what());
    }
}

void FolderWatcher::rescan(const std::vector<std::string>& changed) {
    std::vector<std::string> scanned;
    for (const std::string& folder : changed) {
        // Asked anew for each folder, because the scan just started may already count as running.
        // A skipped folder is not refreshed, so known_ keeps its old state and the next poll finds
        // the same changes and tries again.
        if (setup_.scan_running()) {
            setup_.print(kEye + "Rescan uebersprungen (Scan laeuft): " +
                         std::string(util::last_path_component(folder)));
            continue;
        }
        setup_.print(kEye + "Rescan gestartet: " + std::string(util::last_path_component(folder)));
        setup_.start_scan(folder);
        scanned.push_back(folder);
    }
    // Reached only when no start has thrown. Otherwise none of the folders is refreshed, and their
    // changes show up again at the next poll.
    for (const std::string& folder : scanned) refresh(folder);
}

void FolderWatcher::refresh(const std::string& folder) {
    // Walks the folder again instead of reusing the poll's snapshot, so known_ takes the state
    // found after the scan was started. Absent files stay known only if the poll put them in
    // kept_.
    const FolderSnapshot current = snap_folder(folder, excluded_by_scan_options());
    const std::set<std::string>& kept = kept_[folder];
    known_.forget_absent(current, folder,
                         [&](const std::string& path) { return kept.contains(path); });
    known_.merge(current);
}

void _watcher_loop(const FolderWatcherSetup& setup, double interval) {
    core::ipc::name_this_thread("file-watcher");
    ControlState& state = control();
    // The watcher works on its own copy of the setup, so setup.print is still usable for the
    // closing line.
    FolderWatcher watcher(setup);
    watcher.start();
    while (state.running) {
        pause(interval);
        // Tested again because a stop cuts the pause short, and no further poll may follow it.
        if (!state.running) break;
        try {
            watcher.poll();
        } catch (const std::exception&) {
            // A failed poll is logged and the loop goes on; the next poll starts from whatever
            // known_ held when the exception came.
            core::ipc::log(core::ipc::LogLevel::error, "watcher", "folder poll failed",
                           core::ipc::current_exception_trace());
        }
    }
    setup.print(kEye + "Watcher beendet");
}

}  // namespace scanner::watcher
