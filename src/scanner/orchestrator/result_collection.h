// The processing phase of a folder scan on the scan thread: hands files to
// the worker pool (STL files in batches) and takes the finished results, as
// they come in while change detection goes on (the periodic collection) and
// then until the last one (the final collection). Each result gets its
// progress line, its timing entry, its row and its embedded prints; the scan
// thread is the only one that writes them to the database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/sqlite.h"
#include "scanner/orchestrator/file_status.h"
#include "scanner/orchestrator/scan_services.h"
#include "scanner/orchestrator/worker_pool.h"

namespace scanner::orchestrator {

// One pool submission: a single file or a batch of STL files, and the
// answer the pool thread leaves in it.
struct WorkItem {
    std::vector<std::string> paths;  // one path, or the batch's paths
    // Each file's status as the change test read it, before its content:
    // the status stored with its results.
    std::vector<FileStatus> statuses;
    bool is_batch = false;
    std::variant<std::monostate, hash_pair, std::vector<batch_entry>> result;
};

// The scan-local values of the processing phase.
struct Processing {
    core::sqlite::Connection& conn;
    const std::string& folder_path;
    const std::string& thumb_dir;
    WorkerPool& pool;
    std::shared_ptr<const ScanServices> services;
    double t_start = 0;  // wall-clock seconds at the scan's set-up
    std::unordered_map<WorkerPool::TaskId, std::shared_ptr<WorkItem>> pending;  // futs
    std::set<std::int64_t> worker_pids;
    std::int64_t skipped = 0;
    std::int64_t done = 0;
    std::int64_t total_work = 0;
};

inline constexpr std::size_t STL_BATCH_SIZE = 50;
// Results of the final collection per commit.
inline constexpr int kResultsPerCommit = 25;

void submit_one_file(Processing& run, const std::string& path, const FileStatus& status);
void submit_stl_batch(Processing& run, std::vector<std::string> paths,
                      std::vector<FileStatus> statuses);

// _collect_completed: takes every item finished by now (never waits),
// writes its results and commits once when it took any. Returns the number
// of files taken; done_so_far is the count before the call.
std::int64_t _collect_completed(Processing& run, std::int64_t done_so_far);

// Waits for every item still pending and writes each result as it finishes,
// committing every kResultsPerCommit results, before waiting for a result
// that is not there yet, and at the end; then ends the pool. False when the
// folder's scan was cancelled meanwhile: the processing is abandoned.
bool collect_remaining(Processing& run);

// A cancel mark was seen: nothing more is committed, the queued work is
// dropped, the running items are waited for, and the images of every result
// that was never written are removed (unless another folder's row shows
// them). Closes the scan's connection.
void abandon_processing(Processing& run);

}  // namespace scanner::orchestrator
