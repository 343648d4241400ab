/*
 * Takes scan and cancel requests from callers and works through the queued folders one at a time
 * on a single detached thread. A request enters its folder, under one holding of the state lock,
 * in the scan state that progress is read from and in the queue the worker takes from. A cancel
 * leaves a mark that the scan and the worker look for; the folder is cleaned up at once and again
 * after a cancelled scan has stopped. The end of each folder updates the run's totals and, when
 * nothing waits, ends the run.
 */
#include "scanner/orchestrator/orchestrator.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "core/sqlite.h"
#include "scanner/logging.h"
#include "scanner/orchestrator/folder_scan.h"
#include "scanner/orchestrator/perf_summary.h"
#include "scanner/orchestrator/scan_queue.h"
#include "util/time_text.h"

namespace scanner::orchestrator {

namespace {

// The worker thread outlives the module's static objects at process exit,
// so this state is made once and never destroyed.
struct Worker {
    FolderQueue queue;  // _scan_queue
    // Guards started and ended, so that two first requests at the same time create one thread.
    std::mutex start_lock;
    bool started = false;  // _scan_worker_started
    // Becomes ready when the worker loop has returned. The thread is detached and cannot be
    // joined, so the reset waits on this.
    std::shared_future<void> ended;
};

Worker& worker() {
    static Worker* const instance = std::make_unique<Worker>().release();
    return *instance;
}

// How a folder taken from the queue ended, for the run's totals.
enum class FolderEnd { skipped, missing, scanned };

// The end-of-folder step: one holding of scan_lock for every folder taken.
void finish_folder(FolderEnd end) {
    const std::string now = util::local_iso_now();
    FolderQueue& queue = worker().queue;
    with_scan_state([&](ScanState& state) {
        // Done under the lock together with queue_done, so start_scan_all, which reads
        // unfinished() under the same lock, cannot count a folder as both finished and open.
        queue.task_done();
        state.queue_done += 1;
        // For a skipped or missing folder the state was not reset, so processed and done may still
        // hold an earlier folder's counts and would be added twice.
        if (end == FolderEnd::scanned) {
            state.global_processed += state.processed;
            state.global_done += state.done;
        }
        state.queue = queue.waiting();
        if (state.queue.empty() && queue.empty()) {
            state.running = false;
            state.phase = "idle";
            state.finished_at = now;
            state.runs_ended += 1;
        }
    });
}

// Stops exceptions here, since one leaving the thread's function would end the process. A scan
// that failed or was cancelled counts as scanned, so the files it got through enter the totals.
FolderEnd scan_one(const std::string& folder_path, const std::string& db_path,
                   const std::string& thumb_dir) {
    try {
        return scan_folder(folder_path, db_path, thumb_dir) == ScanOutcome::folder_missing
                   ? FolderEnd::missing
                   : FolderEnd::scanned;
    } catch (const std::exception& error) {
        logging::_print("  ⚠ Scan error for " + folder_path + ": " + error.what());
        note_storage_failure(std::current_exception());
        print_storage_error_at_end();
    } catch (...) {
        logging::_print("  ⚠ Scan error for " + folder_path + ": unknown error");
    }
    return FolderEnd::scanned;
}

// Compares the exact text: "/lib/a" and "/lib/a/" are different folders here.
bool is_waiting(const std::string& folder_path) {
    const std::vector<std::string> waiting = worker().queue.waiting();
    return std::find(waiting.begin(), waiting.end(), folder_path) != waiting.end();
}

void _scan_worker(const std::string& db_path, const std::string& thumb_dir) {
    // The loop ends when take returns no folder, which the reset brings about by closing the
    // queue.
    while (std::optional<std::string> folder = worker().queue.take()) {
        // Taking the mark uses it up, so it skips this entry and not a later request for the same
        // folder.
        if (take_cancel_mark(*folder)) {
            logging::_print("  ⏭ Skipped cancelled folder: " + *folder);
            finish_folder(FolderEnd::skipped);
            continue;
        }
        const FolderEnd end = scan_one(*folder, db_path, thumb_dir);
        if (is_scan_cancelled(*folder)) {
            // cancel_scan has already cleaned up, but the scan may have written rows between that
            // and its stop; this second pass removes them.
            _cleanup_folder(*folder, db_path, thumb_dir);
            // A request queued while the folder was scanned goes with the
            // cancel: the mark stays until that entry is skipped.
            if (!is_waiting(*folder)) take_cancel_mark(*folder);
        }
        finish_folder(end);
    }
}

std::string folder_entry_path(const Json& entry) {
    if (entry.is_string()) return entry.get<std::string>();
    if (!entry.is_object()) {
        throw std::invalid_argument("a folder entry is neither a path nor an object: " +
                                    entry.dump());
    }
    auto path = entry.find("path");
    // An object without a text path gives an empty string, which the callers pass over; an entry
    // of any other kind throws above.
    return path != entry.end() && path->is_string() ? path->get<std::string>() : "";
}

// An estimate for the progress total from the rows of earlier scans, hidden files left out. A
// folder not scanned before adds 0; discover raises the total when more files turn up.
std::int64_t count_indexed_files(const std::vector<std::string>& folders,
                                 const std::string& db_path) {
    auto conn = core::sqlite::Connection::open(db_path, std::chrono::seconds(15));
    std::int64_t total = 0;
    for (const std::string& folder : folders) {
        auto rows =
            conn.execute("SELECT COUNT(*) FROM stl_files WHERE library_folder = ? AND hidden = 0",
                         {core::sqlite::Value(folder)});
        if (!rows.empty() && !rows.front()[0].is_null()) total += rows.front()[0].as_int();
    }
    return total;
}

}  // namespace

void _ensure_scan_worker(const std::string& db_path, const std::string& thumb_dir) {
    Worker& w = worker();
    std::lock_guard guard(w.start_lock);
    if (w.started) return;
    auto ended = std::make_shared<std::promise<void>>();
    w.ended = ended->get_future().share();
    // The paths are copied because the thread outlives this call. The worker keeps those of the
    // call that started it; later calls return above without changing them.
    std::thread([db_path, thumb_dir, ended] {
        _scan_worker(db_path, thumb_dir);
        ended->set_value();
    }).detach();
    // Set after the thread exists: if creating it throws, the next call tries again.
    w.started = true;
}

bool start_scan(const std::string& folder_path, const std::string& db_path,
                const std::string& thumb_dir) {
    _ensure_scan_worker(db_path, thumb_dir);
    // A mark left by an earlier cancel would make the worker skip this new request.
    take_cancel_mark(folder_path);
    const std::string now = util::local_iso_now();
    FolderQueue& queue = worker().queue;
    const bool accepted = with_scan_state([&](ScanState& state) {
        // A folder being scanned now is queued again: the request may come
        // from a change its scan has already passed over.
        if (is_waiting(folder_path)) return false;
        // Only the first folder of a run clears the totals. running is set under the same lock, so
        // a second request joins the run: queue_total goes to 1, then to 2.
        if (!state.running) {
            state.global_total_files = 0;
            state.global_processed = 0;
            state.global_done = 0;
            state.global_started_at = now;
            state.processing_started_at.reset();
            state.queue_total = 0;
            state.queue_done = 0;
        }
        state.running = true;
        state.queue.push_back(folder_path);
        state.queue_total += 1;
        // Put while scan_lock is held: the worker's end-of-run test holds it
        // too and must see every folder the record lists as accepted.
        queue.put(folder_path);
        return true;
    });
    if (accepted) logging::_print("  📋 Queued for scan: " + folder_path);
    // Also true for a folder that was already waiting, since its scan is still to come; only the
    // log line is left out.
    return true;
}

void scan_all_folders(const Json& folders, const std::string& db_path,
                      const std::string& thumb_dir) {
    _ensure_scan_worker(db_path, thumb_dir);
    for (const Json& entry : folders) {
        const std::string path = folder_entry_path(entry);
        if (!path.empty()) start_scan(path, db_path, thumb_dir);
    }
}

bool start_scan_all(const Json& folders, const std::string& db_path, const std::string& thumb_dir) {
    FolderQueue& queue = worker().queue;
    with_scan_state([&](ScanState& state) {
        // Folders already on their way still finish in this run, so they
        // count in its total: queue_done never passes queue_total.
        state.queue_total = static_cast<std::int64_t>(queue.unfinished());
        state.queue_done = 0;
        state.global_total_files = 0;
        state.global_processed = 0;
        state.global_done = 0;
        state.global_started_at.reset();
        state.processing_started_at.reset();
    });
    scan_all_folders(folders, db_path, thumb_dir);
    try {
        std::vector<std::string> paths;
        for (const Json& entry : folders) {
            std::string path = folder_entry_path(entry);
            if (!path.empty()) paths.push_back(std::move(path));
        }
        // Counted after the folders are queued, so the scans need not wait for the query, and a
        // failure costs the estimate but not the scans.
        const std::int64_t total = count_indexed_files(paths, db_path);
        const std::string now = util::local_iso_now();
        with_scan_state([&](ScanState& state) {
            state.global_total_files = total;
            state.global_started_at = now;
        });
    } catch (const std::exception& error) {
        std::cerr << "  ⚠ global_total_files query failed: " << error.what() << std::endl;
    }
    return true;
}

void cancel_scan(const std::string& folder_path, const std::string& db_path,
                 const std::string& thumb_dir) {
    if (folder_path.empty()) return;
    logging::_print("  🛑 Cancel scan requested: " + folder_path);
    // Set before the clean-up, so that a running scan stops at its next check instead of going on
    // writing rows.
    mark_cancelled(folder_path);
    // Takes the folder off the displayed list only. Its entry in the worker's queue stays until
    // the worker takes it, finds the mark and skips it.
    with_scan_state([&](ScanState& state) { std::erase(state.queue, folder_path); });
    _cleanup_folder(folder_path, db_path, thumb_dir);
}

Json get_scan_progress() { return to_json(scan_state_copy()); }

Json get_scan_state() { return get_scan_progress(); }

void reset_orchestrator_for_testing() {
    Worker& w = worker();
    {
        std::lock_guard guard(w.start_lock);
        if (w.started) {
            // Closing lets the worker loop end, and the wait makes sure it no longer writes to the
            // state that is reset below. The queue is reopened afterwards for the next worker.
            w.queue.close();
            w.ended.wait();
            w.started = false;
        }
        w.queue.reopen();
    }
    reset_scan_state();
    reset_cancel_marks();
    reset_perf_stats();
}

}  // namespace scanner::orchestrator
