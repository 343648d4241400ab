/*
 * Holds the process-wide scan record and the cancel marks, each behind its own mutex. Access to
 * the record here goes through with_scan_state, which holds scan_lock while the given function
 * runs; the cancel functions lock their set themselves. Log lines are written after the lock is
 * released, from values copied out of the record.
 */
#include "scanner/orchestrator/scan_state.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "core/storage_failure.h"
#include "scanner/logging.h"

namespace scanner::orchestrator {

namespace {

// An unset value becomes null, so the key stays in the object.
template <class T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The scan worker may still run while the process exits, so the module state
// is made once and never destroyed.
struct CancelMarks {
    std::mutex lock;  // _cancel_lock
    std::set<std::string> folders;
};

CancelMarks& cancel_marks() {
    static CancelMarks* const marks = std::make_unique<CancelMarks>().release();
    return *marks;
}

}  // namespace

namespace detail {

std::mutex& scan_lock() {
    static std::mutex* const lock = std::make_unique<std::mutex>().release();
    return *lock;
}

ScanState& live_scan_state() {
    static ScanState* const state = std::make_unique<ScanState>().release();
    return *state;
}

}  // namespace detail

// Takes no lock: pass a copy such as scan_state_copy() gives, not the live record.
Json to_json(const ScanState& s) {
    Json out = Json::object();
    out["running"] = s.running;
    out["phase"] = s.phase;
    out["folder"] = s.folder;
    out["total_files"] = s.total_files;
    out["processed"] = s.processed;
    out["current_file"] = s.current_file;
    out["errors"] = s.errors;
    out["started_at"] = optional_json(s.started_at);
    out["finished_at"] = optional_json(s.finished_at);
    out["queue"] = s.queue;
    out["queue_total"] = s.queue_total;
    out["queue_done"] = s.queue_done;
    out["global_total_files"] = s.global_total_files;
    out["global_processed"] = s.global_processed;
    out["global_started_at"] = optional_json(s.global_started_at);
    out["done"] = s.done;
    out["global_done"] = s.global_done;
    out["processing_started_at"] = optional_json(s.processing_started_at);
    out["discovery_duration"] = optional_json(s.discovery_duration);
    out["processing_duration"] = optional_json(s.processing_duration);
    out["perf_summary"] = optional_json(s.perf_summary);
    out["storage_error"] = optional_json(s.storage_error);
    return out;
}

void note_storage_failure(const std::exception_ptr& failure) {
    const auto cause = core::storage_failure::storage_failure_of(failure);
    if (!cause) return;
    const std::string text = core::storage_failure::storage_failure_text(*cause);
    // Test and set happen under one lock, so when several threads report a failure, just one gets
    // true and logs it.
    const bool first = with_scan_state([&](ScanState& state) {
        if (state.storage_error) return false;
        state.storage_error = text;
        return true;
    });
    if (first) logging::_print("  │ ⚠ " + text);
}

void print_storage_error_at_end() {
    // The lambda returns by value, so the text is a copy that outlives the lock.
    const auto text = with_scan_state([](const ScanState& state) { return state.storage_error; });
    if (text) logging::_print("    ⚠ " + *text);
}

ScanState scan_state_copy() {
    return with_scan_state([](const ScanState& state) { return state; });
}

void reset_scan_state() {
    // Replaces the whole record, runs_ended included, so a reader comparing that counter sees it
    // fall back to 0.
    with_scan_state([](ScanState& state) { state = ScanState{}; });
}

void mark_cancelled(const std::string& folder_path) {
    CancelMarks& marks = cancel_marks();
    std::lock_guard lock(marks.lock);
    marks.folders.insert(folder_path);
}

// Looking up and removing are one erase under the lock, so of two callers for the same mark only
// one gets true.
bool take_cancel_mark(const std::string& folder_path) {
    CancelMarks& marks = cancel_marks();
    std::lock_guard lock(marks.lock);
    return marks.folders.erase(folder_path) > 0;
}

// Leaves the mark in place, unlike take_cancel_mark, so it can be asked repeatedly during a scan.
bool is_scan_cancelled(const std::string& folder_path) {
    CancelMarks& marks = cancel_marks();
    std::lock_guard lock(marks.lock);
    return marks.folders.contains(folder_path);
}

void reset_cancel_marks() {
    CancelMarks& marks = cancel_marks();
    std::lock_guard lock(marks.lock);
    marks.folders.clear();
}

}  // namespace scanner::orchestrator
