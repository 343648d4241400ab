// The scanner package's in-process folder watcher: one thread
// ("file-watcher") that polls a fixed list of library folders, logs new and
// changed files on the channel "watcher", removes the rows of vanished files
// and queues rescans of changed folders with this process's scan
// orchestrator. The running system polls in brimlow-watcher instead; this
// watcher serves a process without one.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/logging.h"
#include "scanner/watcher/known_files.h"
#include "scanner/watcher/path_locks.h"
#include "scanner/watcher/vanished_judge.h"

namespace scanner::watcher {

// ---- control ----

// Starts the poll thread unless the watcher runs; a second start is ignored,
// its arguments dropped. A thread of an earlier start that is still ending
// is waited for first. folders: path texts or objects with "path";
// interval: seconds before each poll.
void start_watcher(const nlohmann::ordered_json& folders, const std::string& db_path,
                   const std::string& thumb_dir, double interval = 5.0);
// Clears the running flag; the thread ends at its next test of the flag
// (a pause in progress is cut short). Does not wait.
void stop_watcher();
// The running flag: true from a start to the next stop.
bool is_watcher_running();

// The path-lock table (_moving_paths) of this watcher: locks without expiry,
// which the API's bridge fills while it has no supervisor connection.
PathLockTable& moving_paths();

// The table as the API's bridge takes it while it has no supervisor
// connection: core::ipc_bridge::set_local_path_locks(local_path_locks()).
std::function<void(const std::vector<std::string>& paths, bool lock)> local_path_locks();

// ---- log ----

// The texts joined by one blank: pushed onto the log channel "watcher" and
// printed as one line on the console.
void watcher_print_texts(const std::vector<std::string>& texts);

// The values in their text form, as above.
template <class... V>
void _watcher_print(const V&... values) {
    watcher_print_texts(std::vector<std::string>{logging::to_text(values)...});
}

// ---- the poll loop ----

struct FolderWatcherSetup {
    nlohmann::ordered_json folders;
    std::string db_path;
    std::string thumb_dir;
    PathLockTable* locks = nullptr;
    // Queues a rescan of the folder; whether a scan runs now.
    std::function<void(const std::string& folder)> start_scan;
    std::function<bool()> scan_running;
    // The device rule; none: the record in the database (library_devices_judge).
    VanishedJudge judge_vanished;
    std::function<void(std::string_view line)> print;
};

// The setup with this process's orchestrator, path-lock table and log.
FolderWatcherSetup process_setup(const nlohmann::ordered_json& folders, const std::string& db_path,
                                 const std::string& thumb_dir);

class FolderWatcher {
  public:
    explicit FolderWatcher(FolderWatcherSetup setup);
    // Snapshots of the listed folders and the start line.
    void start();
    // One poll: per folder the new, changed and vanished files, then the
    // rescans, then the summary.
    void poll();
    const KnownFiles& known() const { return known_; }

  private:
    void poll_folder(const std::string& folder, std::vector<std::string>& changed);
    void delete_vanished(const std::vector<std::string>& paths);
    void rescan(const std::vector<std::string>& changed);
    void refresh(const std::string& folder);
    VanishedFiles judge_absent(const std::string& folder, const FolderSnapshot& current,
                               const SnapshotComparison& comparison);

    FolderWatcherSetup setup_;
    VanishedJudge judge_;
    KeptReasons kept_reasons_;
    std::map<std::string, std::set<std::string>> kept_;  // per folder, until its rescan
    KnownFiles known_;
    long long poll_count_ = 0;
};

// The thread body: start, then one poll per interval while running.
void _watcher_loop(const FolderWatcherSetup& setup, double interval);

}  // namespace scanner::watcher
