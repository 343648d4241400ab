// The library folder poller of brimlow-watcher (thread "watcher-loop"): it
// tracks every model file of the configured library folders and, every
// "watcher_interval" seconds, reports the folders with new or changed files
// in one "file_changed" event and removes the index rows of files that
// vanished. Locked paths are neither reported nor removed while locked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>

#include "scanner/watcher/known_files.h"
#include "scanner/watcher/path_locks.h"
#include "scanner/watcher/vanished_judge.h"
#include "scanner/watcher/watcher_channel.h"

namespace scanner::watcher::process {

inline constexpr double kDefaultWatcherInterval = 60;

// "watcher_interval" of the configuration: a number not below 0, else 60.
double configured_interval(const nlohmann::ordered_json& cfg);

// The poller's wait between two polls, cut short by a wake: a
// "config_changed" brings the next poll forward, so that a folder just added
// gets its baseline before files in it change.
class PollWake {
  public:
    // Waits for the time or the next wake; a wake that came while no one
    // waited ends the next wait at once.
    void wait(std::chrono::duration<double> time);
    void wake();

  private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool pending_ = false;
};

struct LibraryPollerSetup {
    std::string db_path;
    std::string thumb_dir;
    PathLockTable* locks = nullptr;
    WatcherChannel channel;
    // The device rule; none: the record in the database (library_devices_judge).
    VanishedJudge judge_vanished;
    // The folder walk; none: snap_folder.
    std::function<FolderSnapshot(const std::string& folder)> snap;
    // What cuts the wait short; none: the full interval is waited.
    PollWake* wake = nullptr;
};

class LibraryPoller {
  public:
    explicit LibraryPoller(LibraryPollerSetup setup);

    // Snapshots of the configured folders as the baseline, the start line
    // and the status ("watching", or "stopped" while "watcher_enabled" is
    // false). While enabled, the first look is compared with the index: the
    // folders where it differs (a file the index does not describe, a row
    // whose file is gone while its drive is there) are reported at once, so
    // that what changed while no watcher ran is scanned.
    void start();
    // One poll: re-reads the configuration, then compares, deletes and
    // reports. A reported file counts as taken in once the index describes
    // it; until then the next polls report its folder again (at most
    // kReportsUntilIndexed times). A folder that was not configured at the last poll gets its
    // first walk as its baseline and is not compared: whoever added it
    // asked for its scan. Skipped while "watcher_enabled" is false.
    void poll();

    // The wait before the next poll, from the last configuration read.
    double interval() const { return interval_; }
    const KnownFiles& known() const { return known_; }

  private:
    struct FolderResult {
        bool changed = false;
        std::set<std::string> kept;  // absent but still tracked
        FolderSnapshot snapshot;     // what the poll saw
        // The snapshot's new and changed files that are reported.
        std::vector<std::size_t> reported;
    };
    // A reported file that the index does not describe yet.
    struct PendingChange {
        FileStamp stamp;
        int reports_left = 0;
    };
    bool report_pending_again(const std::string& folder, const FolderSnapshot& snapshot);
    bool differs_from_index(const std::string& folder, const FolderSnapshot& snapshot);
    void await_indexing(const std::string& folder, const std::string& path, const FileStamp& stamp);
    FolderResult poll_folder(const std::string& folder,
                             const std::vector<std::string>& indexed_paths);
    std::vector<std::string> rows_indexed_since_last_poll();
    VanishedFiles judge_absent(const std::string& folder, const FolderSnapshot& snapshot,
                               const SnapshotComparison& comparison);
    void delete_vanished(const std::vector<std::string>& paths);
    void take_in(const FolderResult& result, const std::string& folder);
    bool is_locked(const std::string& path) const;
    void report_enabled(bool enabled);
    FolderSnapshot snapshot_of(const std::string& folder) const;
    void take_baseline(const std::string& folder);

    LibraryPollerSetup setup_;
    KnownFiles known_;
    VanishedJudge judge_;
    KeptReasons kept_reasons_;
    double interval_ = kDefaultWatcherInterval;
    bool enabled_ = true;
    // The folders configured at the start or the last poll.
    std::set<std::string> watched_;
    // Rows up to this id were indexed before the last poll's walks began.
    std::int64_t rows_checked_up_to_ = 0;
    // Per folder: the reported files, until the index describes them.
    std::map<std::string, std::map<std::string, PendingChange>> pending_;
};

// How many more polls report a changed file again while the index does not
// describe it: a scan request lost on its way is asked again, a file that
// the scan never indexes (its processing fails) costs only a few scans.
inline constexpr int kReportsUntilIndexed = 3;

// The thread body: start, then one poll per interval (or wake) while the
// channel stands; "  Watcher beendet" at the end.
void _watcher_loop(LibraryPollerSetup setup, double interval);

}  // namespace scanner::watcher::process
