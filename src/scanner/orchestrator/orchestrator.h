// The scan orchestrator's entry points: queueing library folders for the one
// scan worker thread, which scans them one after another, cancelling a
// folder (which also removes it from the index), and snapshots of the scan
// progress. The orchestrator's other parts: scan_state (the progress record
// and cancel marks), scan_queue, folder_scan (the pipeline) with discovery,
// change_detection, result_collection, row_upsert, embedded_prints,
// vanished_files and perf_summary, worker_pool, cloud_placeholder,
// folder_cleanup, and scan_services (the seam to the file processor).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "scanner/orchestrator/folder_cleanup.h"
#include "scanner/orchestrator/scan_state.h"

namespace scanner::orchestrator {

using Json = nlohmann::ordered_json;

// Queues one folder unless it already waits; withdraws its cancel mark
// either way. A folder being scanned is queued once more, so that a change
// its scan has passed over is seen by the next one. Starts the worker on first use, which keeps the
// db_path and thumb_dir of that call. Always true.
bool start_scan(const std::string& folder_path, const std::string& db_path,
                const std::string& thumb_dir);

// Starts the run's counting afresh and queues the folders (texts, or objects
// whose "path" holds the folder; empty paths passed over), then estimates the
// run's files from the visible rows already indexed under them. Always true.
bool start_scan_all(const Json& folders, const std::string& db_path, const std::string& thumb_dir);

// Ensures the worker and queues each non-empty folder of the list in order.
// Throws std::invalid_argument at an entry that is neither text nor object.
void scan_all_folders(const Json& folders, const std::string& db_path,
                      const std::string& thumb_dir);

// Starts the scan worker thread unless it runs already.
void _ensure_scan_worker(const std::string& db_path, const std::string& thumb_dir);

// Marks the folder cancelled (a running scan of it stops, a waiting one is
// skipped), takes it out of the published queue and removes it from the
// index at once on the calling thread. An empty folder is ignored.
void cancel_scan(const std::string& folder_path, const std::string& db_path,
                 const std::string& thumb_dir);

// A copy of the scan state: all 22 members, perf_summary included.
Json get_scan_progress();
Json get_scan_state();

// Tests: ends the worker thread (after its current folder) and returns the
// scan state, queue, cancel marks and performance record to their start.
void reset_orchestrator_for_testing();

}  // namespace scanner::orchestrator
