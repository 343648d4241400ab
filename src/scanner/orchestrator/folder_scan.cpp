/*
 * Scans one library folder from start to end on the calling thread and hands the file work to a
 * thread pool. A FolderScan carries the connection, pool, settings, times and discovered paths
 * from step to step, and a Processing record counts skipped, submitted and finished work. The
 * order of the steps matters: paths are found, sorted, tested for change and submitted, the
 * remaining results are collected, and only then may rows of vanished files go. A step that meets
 * a cancel returns false, and the later steps are left out.
 */
#include "scanner/orchestrator/folder_scan.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "core/database.h"
#include "core/library_devices.h"
#include "core/sqlite.h"
#include "platform/mounts.h"
#include "scanner/logging.h"
#include "scanner/orchestrator/change_detection.h"
#include "scanner/orchestrator/discovery.h"
#include "scanner/orchestrator/embedded_prints.h"
#include "scanner/orchestrator/perf_summary.h"
#include "scanner/orchestrator/result_collection.h"
#include "scanner/orchestrator/scan_lines.h"
#include "scanner/orchestrator/scan_services.h"
#include "scanner/orchestrator/scan_state.h"
#include "scanner/orchestrator/vanished_files.h"
#include "scanner/orchestrator/worker_pool.h"
#include "scanner/throttling.h"
#include "util/clock.h"
#include "util/json_text.h"
#include "util/number_format.h"
#include "util/path_name.h"
#include "util/time_text.h"

namespace scanner::orchestrator {

namespace fs = std::filesystem;

namespace {

using core::sqlite::Connection;
using core::sqlite::Value;

constexpr int kMaxWorkers = 8;
constexpr int kDefaultWorkers = 4;

// Durations for the scan state are kept to two decimals, 12.3456 as 12.35.
double seconds_2(double seconds) { return util::python_round(seconds, 2); }

// "config.json" beside the database, read afresh; empty when it is missing,
// unreadable or not a JSON object.
Json read_settings(const std::string& db_path) {
    std::ifstream in(fs::path(db_path).parent_path() / "config.json", std::ios::binary);
    if (!in) return Json::object();
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json settings = util::json_parse_bounded(text);
    return settings.is_object() ? settings : Json::object();
}

// The fallback serves only a missing key. A key with a value of another type gives an empty
// string, not the fallback.
std::string text_setting(const Json& settings, const char* key, const char* fallback) {
    auto it = settings.find(key);
    if (it == settings.end()) return fallback;
    return it->is_string() ? it->get<std::string>() : std::string();
}

// scan_workers read as an integer (a fraction truncated); a value that is no
// integer ends the scan.
long long integer_setting(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_float()) return static_cast<long long>(value.get<double>());
    if (value.is_number()) return value.get<long long>();
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        std::size_t used = 0;
        try {
            // stoll skips leading blanks and sets used to the position after the last digit, so
            // the rest may hold only white space: " 6 " gives 6, while "6x" and "6.5" are refused.
            // What stoll throws for text without digits or out of range is swallowed, so that bad
            // text of every kind ends in the one message below.
            long long parsed = std::stoll(text, &used, 10);
            if (text.find_first_not_of(" \t\n\r", used) == std::string::npos &&
                text.find_first_of(".eE") == std::string::npos) {
                return parsed;
            }
        } catch (const std::exception&) {
        }
        throw std::invalid_argument("invalid literal for int() with base 10: '" + text + "'");
    }
    throw std::invalid_argument("scan_workers must be a number, not " + value.dump());
}

// The wish is limited to 1 to 8 and then to the number of processors: 12 on a machine with 6 gives
// 8, then 6; 0 gives 1; a missing setting starts from 4.
int pool_size(const Json& settings) {
    auto it = settings.find("scan_workers");
    long long wanted = it == settings.end() ? kDefaultWorkers : integer_setting(*it);
    wanted = std::clamp<long long>(wanted, 1, kMaxWorkers);
    // hardware_concurrency may return 0 when the number is unknown; that counts as one processor,
    // so the pool is never empty.
    const long long processors = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<int>(std::min(wanted, processors));
}

// Everything one folder scan shares between its steps.
struct FolderScan {
    // The three paths are references to the strings of scan_folder's caller, so a FolderScan must
    // not outlive that call.
    const std::string& folder_path;
    const std::string& db_path;
    const std::string& thumb_dir;
    std::shared_ptr<const ScanServices> services = scan_services();
    Json settings;
    Connection conn;
    // Epoch seconds, while the two t_proc fields come from the monotonic clock; a difference must
    // not mix them.
    double t_start = 0;
    int scan_workers = 1;
    // Declared after conn and therefore destroyed before it.
    std::unique_ptr<WorkerPool> pool;
    // The device the folder was on before discovery. why_removal_is_unsafe compares it with the
    // device after processing.
    std::optional<dev_t> folder_device;
    // The highest row id at the start, 0 for an empty table, so rows with a greater id were added
    // later. record_devices receives it at the end.
    std::int64_t newest_row_before_scan = 0;
    Discovery discovery;
    double t_proc_start = 0;
    double t_proc_end = 0;
};

// In WAL mode other connections can go on reading while the scan writes, and synchronous=NORMAL
// saves the sync at each commit. A lock held by another writer is waited for up to 15 seconds.
Connection open_scan_connection(const std::string& db_path) {
    Connection conn = Connection::open(db_path, std::chrono::seconds(30));
    conn.execute("PRAGMA journal_mode=WAL");
    conn.execute("PRAGMA synchronous=NORMAL");
    conn.execute("PRAGMA busy_timeout=15000");
    return conn;
}

// Clears what belongs to one folder. The queue counters and the global totals are left alone,
// because a run spans several folders.
void reset_folder_state(const std::string& folder_path) {
    const std::string now = util::local_iso_now();
    with_scan_state([&](ScanState& state) {
        state.running = true;
        state.phase = "discovery";
        state.folder = folder_path;
        state.total_files = 0;
        state.processed = 0;
        state.done = 0;
        state.errors = 0;
        state.current_file.clear();
        state.started_at = now;
        state.finished_at.reset();
        state.discovery_duration.reset();
        state.processing_duration.reset();
        state.perf_summary.reset();
        state.storage_error.reset();
    });
}

// ---- set up ----

std::unique_ptr<FolderScan> set_up(const std::string& folder_path, const std::string& db_path,
                                   const std::string& thumb_dir) {
    // Comes before the database is opened: if opening throws, finish_folder still adds processed
    // and done to the run's totals, and these must then be zero and not the previous folder's
    // counts.
    reset_folder_state(folder_path);
    reset_perf_stats();
    // The values fill the fields in the order of their declaration, from folder_path to conn; the
    // fields after conn keep their defaults. Moving a field means changing this list too.
    auto scan = std::make_unique<FolderScan>(folder_path, db_path, thumb_dir, scan_services(),
                                             Json::object(), open_scan_connection(db_path));
    scan->t_start = util::epoch_seconds();
    // Taken before discovery, so that a drive changed at any later point of the scan shows in the
    // comparison.
    scan->folder_device = platform::device_of(folder_path);
    scan->newest_row_before_scan =
        scan->conn.execute("SELECT COALESCE(MAX(id), 0) FROM stl_files").front()[0].as_int();
    scan->settings = read_settings(db_path);

    logging::_print("  ◆ Scanning: " + folder_path);
    logging::_print(kBoxOpen);
    // A failed test is only logged; the scan goes on.
    auto [renderer_ok, detail] = scan->services->test_renderer();
    logging::_print(renderer_ok ? std::string("  │ Renderer: trirender + lumrender ⚡")
                                : "  │ ⚠ Renderer Test fehlgeschlagen: " + detail);

    scan->scan_workers = pool_size(scan->settings);
    scan->pool =
        std::make_unique<WorkerPool>(scan->scan_workers, [] { throttling::_nice_worker(); });
    logging::_print("  │ Pool: thread pool (" + std::to_string(scan->scan_workers) + " thread" +
                    (scan->scan_workers > 1 ? "s" : "") + ")");
    // The scan thread makes the same call for itself that the pool was given for its workers.
    throttling::_nice_worker();
    return scan;
}

// A cancel mark was seen before any work went to the pool: the connection
// is closed without a commit.
void abandon_discovery(FolderScan& scan) {
    logging::_print("  ⛔ Scan cancelled during discovery");
    scan.pool->shutdown_now();
    scan.conn.close();
}

// ---- discover ----

bool discover(FolderScan& scan) {
    // On false the pool is already shut down and the connection closed, so the caller has nothing
    // left to do but return.
    const double t_disc_start = util::monotonic_seconds();
    scan.discovery = discover_files(scan.conn, scan.folder_path);
    if (scan.discovery.cancelled) {
        abandon_discovery(scan);
        return false;
    }
    const double seconds = seconds_2(util::monotonic_seconds() - t_disc_start);
    const auto found = static_cast<std::int64_t>(scan.discovery.candidates.size());
    with_scan_state([&](ScanState& state) { state.discovery_duration = seconds; });
    logging::_print("  │ Discovery done: " + std::to_string(found) + " files found, " +
                    std::to_string(scan.discovery.placeholder_count) + " placeholders inserted (" +
                    shortest(seconds) + "s)");
    with_scan_state([&](ScanState& state) {
        // The total only grows here. With 300 files processed in earlier folders and 50 found now,
        // an estimate of 320 becomes 350, while one of 400 stays; progress would otherwise run
        // past its total.
        state.global_total_files =
            std::max(state.global_total_files, state.global_processed + found);
    });
    return true;
}

void order(FolderScan& scan) {
    scan.t_proc_start = util::monotonic_seconds();
    const std::string now = util::local_iso_now();
    with_scan_state([&](ScanState& state) {
        state.phase = "processing";
        state.current_file.clear();
        // Set by the first folder of a run that gets this far and kept by the later ones;
        // start_scan clears it when a new run begins.
        if (!state.processing_started_at || state.processing_started_at->empty()) {
            state.processing_started_at = now;
        }
    });
    // Sorts by name in ascending order when the settings say nothing. An empty line means there is
    // nothing to log.
    const std::string line = order_candidates(
        scan.discovery.candidates, text_setting(scan.settings, "default_sort", "name"),
        text_setting(scan.settings, "default_sort_order", "asc"));
    if (!line.empty()) logging::_print(line);
}

// ---- change detection, submission and the periodic collection ----

void publish_progress(const Processing& run) {
    // processed counts unchanged files too, done only collected results: 10 skipped and 4 done
    // show as 14 and 4.
    with_scan_state([&](ScanState& state) {
        state.processed = run.skipped + run.done;
        state.done = run.done;
    });
}

// STL files waiting for their batch, with the statuses the change test read.
struct StlBatch {
    // The two lists run in parallel: statuses[i] belongs to paths[i], so they must be filled and
    // emptied together.
    std::vector<std::string> paths;
    std::vector<FileStatus> statuses;
};

void submit_batch_buffer(Processing& run, StlBatch& buffer) {
    // Counted before the move below empties the list.
    run.total_work += static_cast<std::int64_t>(buffer.paths.size());
    submit_stl_batch(run, std::move(buffer.paths), std::move(buffer.statuses));
    // Moved-from vectors have unspecified contents; assigning a fresh value makes the buffer
    // usable for the next batch.
    buffer = {};
}

// Tests and submits file by file on the scan thread and collects results in between, so progress
// moves before the last file is submitted. Returns false after a cancel, with the processing
// already abandoned.
bool detect_changes_and_submit(FolderScan& scan, Processing& run) {
    const ChangeDetectionContext context{scan.conn, scan.folder_path, scan.thumb_dir,
                                         scan.services->file_attributes};
    StlBatch stl_batch;
    for (const std::string& path : scan.discovery.candidates) {
        if (is_scan_cancelled(scan.folder_path)) {
            logging::_print("  ⛔ Scan cancelled during pre-check");
            abandon_processing(run);
            return false;
        }
        // Guards each file separately: a failure adds one to errors and the loop goes on with the
        // next path.
        try {
            FileStatus status;
            const Verdict verdict = detect_change(context, path, &status);
            if (verdict == Verdict::left_out) {
                ++run.skipped;
                continue;
            }
            if (verdict == Verdict::process_in_stl_batch) {
                stl_batch.paths.push_back(path);
                stl_batch.statuses.push_back(status);
                // Equality is enough, since paths are added one at a time and the buffer is
                // emptied as soon as it is full.
                if (stl_batch.paths.size() == STL_BATCH_SIZE) submit_batch_buffer(run, stl_batch);
            } else {
                ++run.total_work;
                submit_one_file(run, path, status);
            }
            // The return value is added to done, so it must be the number of newly collected files
            // and not the running total.
            run.done += _collect_completed(run, run.done);
            publish_progress(run);
        } catch (const std::exception& error) {
            with_scan_state([](ScanState& state) { ++state.errors; });
            logging::_print("  │ ⚠ Pre-check error: " +
                            std::string(util::last_path_component(path)) + ": " + error.what());
            // current_exception returns the error only inside the handler, so this call has to
            // stay in the catch block.
            note_storage_failure(std::current_exception());
        }
    }
    // Sends the last, partly filled batch. It has to come before the line below, because
    // total_work counts STL files only when their batch is submitted.
    if (!stl_batch.paths.empty()) submit_batch_buffer(run, stl_batch);
    // The marks of left-out files must not hold the database's write lock
    // while the scan waits for its results.
    scan.conn.commit();
    logging::_print("  │ Pre-check done: " + std::to_string(run.total_work) + " need processing, " +
                    std::to_string(run.skipped) + " unchanged");
    return true;
}

// ---- collect ----

bool collect(FolderScan& scan, Processing& run) {
    // t_proc_end stays 0 after a cancel; complete, which reads it, is then not reached.
    if (!collect_remaining(run)) return false;
    scan.t_proc_end = util::monotonic_seconds();
    return true;
}

// ---- remove vanished ----

// The scan's own part of the guard: the listing can be trusted and the drive
// stayed in place while the scan ran. Which vanished files may lose their
// rows beyond that, the record of the folder's drives decides.
std::optional<std::string> why_removal_is_unsafe(FolderScan& scan) {
    // Without a full listing, files that still exist would be missing from the candidates and
    // would be taken for vanished.
    if (!scan.discovery.folder_listed) return "Bibliotheksordner nicht lesbar";
    // When a drive is unmounted, its mount point remains as a plain directory on another device
    // and looks like an emptied folder.
    if (platform::device_of(scan.folder_path) != scan.folder_device) return "Laufwerk gewechselt";
    return std::nullopt;
}

void remove_vanished(FolderScan& scan) {
    if (auto reason = why_removal_is_unsafe(scan)) {
        logging::_print("  │ ⚠ Cleanup übersprungen: " + *reason);
        return;
    }
    // Built from all candidates and not just the processed ones, so unchanged files count as
    // present. A set keeps the lookups fast in large folders.
    const std::unordered_set<std::string> discovered(scan.discovery.candidates.begin(),
                                                     scan.discovery.candidates.end());
    remove_vanished_files(scan.conn, scan.folder_path, scan.thumb_dir, discovered);
}

// ---- complete ----

// Written after the removal judged by the previous record; a failure costs
// only the record, never the scan.
void record_devices(FolderScan& scan) {
    try {
        core::library_devices::record_devices(scan.conn, scan.folder_path,
                                              scan.newest_row_before_scan);
        scan.conn.commit();
    } catch (const std::exception& error) {
        // Undoes the unfinished record. The processing results are not touched, as complete
        // committed them earlier.
        scan.conn.rollback();
        logging::_print(std::string("  │ ⚠ Laufwerke nicht erfasst: ") + error.what());
    }
}

struct FolderStats {
    std::int64_t count = 0;
    std::int64_t size = 0;
};

FolderStats write_folder_stats(Connection& conn, const std::string& folder_path) {
    // An aggregate without GROUP BY returns one row even for an empty folder, so front() is valid
    // there. SUM over no rows is NULL, which COALESCE turns into 0.
    const auto row =
        conn.execute(
                "SELECT COUNT(*) as cnt, COALESCE(SUM(filesize), 0) as size FROM stl_files "
                "WHERE library_folder = ?",
                {Value(folder_path)})
            .front();
    FolderStats stats{row["cnt"].as_int(), row["size"].as_int()};
    conn.execute(
        "UPDATE library_folders SET file_count=?, total_size=?, last_scan=? WHERE dirpath=?",
        {Value(static_cast<long long>(stats.count)), Value(static_cast<long long>(stats.size)),
         Value(util::local_iso_now()), Value(folder_path)});
    conn.commit();
    return stats;
}

// The set is sorted, so 15 and 12 print as "[12, 15]"; an empty set prints "[]". A length above 1
// means that a number already follows the bracket.
std::string pid_list(const std::set<std::int64_t>& pids) {
    std::string text = "[";
    for (std::int64_t pid : pids) text += (text.size() > 1 ? ", " : "") + std::to_string(pid);
    return text + "]";
}

void print_summary(const FolderScan& scan, const Processing& run, const FolderStats& stats,
                   double t_total) {
    const double size_mb = stats.size != 0 ? static_cast<double>(stats.size) / 1048576.0 : 0.0;
    // Submitted files over the whole scan time, discovery included: 120 files in 60 seconds give
    // 2.0. Unchanged files do not count, and a time of zero gives 0 instead of a division by zero.
    const double rate =
        run.total_work > 0 && t_total > 0 ? static_cast<double>(run.total_work) / t_total : 0.0;
    const std::int64_t errors = with_scan_state([](const ScanState& s) { return s.errors; });
    logging::_print(kBoxClose);
    logging::_print("  ✓ Scan complete in " + fixed(t_total, 1) + "s (" + fixed(rate, 1) +
                    " files/s)");
    logging::_print("    " + std::to_string(stats.count) + " files indexed (" + fixed(size_mb, 1) +
                    " MB), " + std::to_string(run.skipped) + " unchanged, " +
                    std::to_string(errors) + " errors");
    print_storage_error_at_end();
    logging::_print("    " + std::to_string(run.worker_pids.size()) + " worker PIDs used (pool=" +
                    std::to_string(scan.scan_workers) + "): " + pid_list(run.worker_pids));
}

void print_performance(double processing_duration) {
    const PerfStats perf = perf_stats_copy();
    std::optional<Json> summary = _build_perf_summary(perf.timings);
    if (!summary) return;
    // One holding of the lock stores the summary and reads the discovery time. Without a summary
    // the function has already returned, and nothing is stored or printed.
    const std::optional<double> discovery_duration = with_scan_state([&](ScanState& state) {
        state.perf_summary = *summary;
        return state.discovery_duration;
    });
    for (const std::string& line :
         performance_block(*summary, discovery_duration, processing_duration, perf.t_hash_total)) {
        logging::_print(line);
    }
}

void complete(FolderScan& scan, Processing& run) {
    const double processing_duration = seconds_2(scan.t_proc_end - scan.t_proc_start);
    with_scan_state([&](ScanState& state) { state.processing_duration = processing_duration; });
    // Taken before the removal and the statistics, so their time is not part of the reported
    // total.
    const double t_total = util::epoch_seconds() - scan.t_start;

    // The results of the processing are made durable before the removal, so
    // a failed removal can be rolled back alone.
    scan.conn.commit();
    // These steps depend on their order: the removal is judged by the drive record of the previous
    // scan, which record_devices then renews, and the statistics count the rows left after the
    // removal.
    remove_vanished(scan);
    record_devices(scan);
    const FolderStats stats = write_folder_stats(scan.conn, scan.folder_path);
    recover_embedded_print_logs(scan.conn, scan.folder_path, scan.services->read_print_log);
    // A scan is what makes the file table grow or shrink by much: the
    // planner's figures of the last one would steer the listings wrong.
    core::database::refresh_stale_planner_statistics(scan.conn);
    scan.conn.close();

    const auto found = static_cast<std::int64_t>(scan.discovery.candidates.size());
    with_scan_state([&](ScanState& state) {
        // Set to the number of files found, so a finished folder shows as complete even when some
        // files failed. finish_folder adds this value to the run's total.
        state.processed = found;
        state.current_file.clear();
        state.phase = "done";
    });
    print_summary(scan, run, stats, t_total);
    print_performance(processing_duration);
}

}  // namespace

ScanOutcome scan_folder(const std::string& folder_path, const std::string& db_path,
                        const std::string& thumb_dir) {
    std::error_code error;
    // With the error code a folder that cannot be examined counts as missing instead of throwing.
    if (!fs::exists(folder_path, error)) {
        logging::_print("  ⚠ Folder not found: " + folder_path);
        return ScanOutcome::folder_missing;
    }
    std::unique_ptr<FolderScan> scan = set_up(folder_path, db_path, thumb_dir);
    if (!discover(*scan)) return ScanOutcome::cancelled;
    order(*scan);
    // Declared after scan, so it is destroyed first, while the connection and pool it was built
    // from still exist.
    Processing run{.conn = scan->conn,
                   .folder_path = folder_path,
                   .thumb_dir = thumb_dir,
                   .pool = *scan->pool,
                   .services = scan->services,
                   .t_start = scan->t_start,
                   .pending = {},
                   .worker_pids = {}};
    if (!detect_changes_and_submit(*scan, run)) return ScanOutcome::cancelled;
    if (!collect(*scan, run)) return ScanOutcome::cancelled;
    complete(*scan, run);
    return ScanOutcome::completed;
}

}  // namespace scanner::orchestrator
