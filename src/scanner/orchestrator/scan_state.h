// The scan progress record of the process that scans, guarded by scan_lock,
// and the set of folders whose scan was withdrawn (cancel marks). Other
// threads read the record only as copies taken under the lock.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace scanner::orchestrator {

using Json = nlohmann::ordered_json;

// One run counts from a request that finds the orchestrator idle to the
// moment the worker finds no folder waiting (the global_ and queue_ members);
// the other members describe the folder being scanned or the last one.
struct ScanState {
    bool running = false;
    std::string phase = "idle";  // "idle", "discovery", "processing", "done"
    std::string folder;
    std::int64_t total_files = 0;
    std::int64_t processed = 0;
    std::string current_file;
    std::int64_t errors = 0;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    std::vector<std::string> queue;
    std::int64_t queue_total = 0;
    std::int64_t queue_done = 0;
    std::int64_t global_total_files = 0;
    std::int64_t global_processed = 0;
    std::optional<std::string> global_started_at;
    std::int64_t done = 0;
    std::int64_t global_done = 0;
    std::optional<std::string> processing_started_at;
    std::optional<double> discovery_duration;
    std::optional<double> processing_duration;
    std::optional<Json> perf_summary;
    // Why files of the folder could not be indexed when the drive refused
    // the writes (full, read-only), in the user's words; none otherwise.
    std::optional<std::string> storage_error;
    // Not part of the record's JSON: the runs ended since the process began,
    // so that a reader who samples now and then misses none, however short.
    std::int64_t runs_ended = 0;
};

// The 22 members in record order; durations, times and the storage error
// null when unset.
Json to_json(const ScanState& state);

// Runs change on the live record while holding scan_lock. change must not
// log, touch files or the database, or take another orchestrator lock except
// the folder queue's own guard.
template <class F>
decltype(auto) with_scan_state(F&& change);

// Keeps the first failure of the drive (core::storage_failure) that a step
// of the folder's scan met as its storage_error, and logs it that once;
// any other failure is left to the caller. Call it where the failure is
// caught, not under scan_lock.
void note_storage_failure(const std::exception_ptr& failure);

// At the end of a folder's scan (its summary, or the failure that ended
// it): the storage error once more, where there is one.
void print_storage_error_at_end();

// A copy of the record taken under scan_lock (get_scan_progress's snapshot).
ScanState scan_state_copy();

// The record back to its initial values (tests).
void reset_scan_state();

// Cancel marks, guarded by _cancel_lock; folders compared as exact texts.
void mark_cancelled(const std::string& folder_path);
// Removes the mark; true when the folder carried one.
bool take_cancel_mark(const std::string& folder_path);
bool is_scan_cancelled(const std::string& folder_path);
void reset_cancel_marks();

namespace detail {
std::mutex& scan_lock();
ScanState& live_scan_state();
}  // namespace detail

template <class F>
decltype(auto) with_scan_state(F&& change) {
    std::lock_guard lock(detail::scan_lock());
    return std::forward<F>(change)(detail::live_scan_state());
}

}  // namespace scanner::orchestrator
