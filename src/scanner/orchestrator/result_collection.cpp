/*
 * Carries files from submission through the worker pool to their database rows. Each submission is
 * kept in the pending map under its task id while a pool thread fills in its result; the scan
 * thread then takes the completion, removes the item from the map and writes it. What is left in
 * the map is therefore exactly the work nobody has handled, which is what an abandoned run uses to
 * find leftover images. Submissions and periodic collections may alternate, but the final
 * collection comes last because it ends the pool, and on a cancel it also closes the connection.
 */
#include "scanner/orchestrator/result_collection.h"

#include <chrono>
#include <exception>

#include "scanner/logging.h"
#include "scanner/orchestrator/embedded_prints.h"
#include "scanner/orchestrator/file_status.h"
#include "scanner/orchestrator/folder_cleanup.h"
#include "scanner/orchestrator/perf_summary.h"
#include "scanner/orchestrator/row_upsert.h"
#include "scanner/orchestrator/scan_lines.h"
#include "scanner/orchestrator/scan_state.h"
#include "util/clock.h"
#include "util/path_name.h"

namespace scanner::orchestrator {

namespace {

using core::sqlite::Value;

// The two collections share the handling of a result; they differ in the
// progress line, the scan-state members they publish and how an item's
// failure shows.
enum class Collection { periodic, final_ };

// A missing or non-numeric count becomes 0 and a fractional one is cut off, so 12.9 counts as 12.
std::int64_t triangle_count_of(const process_result& result) {
    auto it = result.meta.find("triangle_count");
    if (it == result.meta.end() || !it->is_number()) return 0;
    return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>())
                                 : it->get<std::int64_t>();
}

// Uses the JSON text of the value as it stands, so a number prints bare while a string would keep
// its quotes.
std::string object_count_of(const process_result& result) {
    auto it = result.meta.find("object_count");
    return it == result.meta.end() ? "1" : it->dump();
}

// The values one progress line needs, taken at the moment of printing; done already includes the
// file being shown.
struct ResultLine {
    Collection kind;
    bool single;
    std::int64_t done;
    std::int64_t total_work;
    double t_start;
};

std::string progress_line(const ResultLine& at, const std::string& name, std::int64_t size,
                          const process_result& result) {
    const file_processor::file_timing& t = result.timing;
    // An empty thumbnail name counts as no thumbnail, just like an absent one.
    const bool has_thumb = result.thumb_name && !result.thumb_name->empty();
    std::string line = "  │ P" + std::to_string(result.pid);
    if (at.kind == Collection::final_) {
        line += " [" + std::to_string(at.done) + "/" + std::to_string(at.total_work) + "]";
    }
    line += std::string(" ") + (has_thumb ? "🖼" : "⚠") + " " + name + "  △" +
            grouped(triangle_count_of(result)) + "  " +
            fixed(static_cast<double>(size) / 1024.0, 0) + "KB  " + fixed(t.t_total, 2) +
            "s (P:" + fixed(t.t_parse, 2) + " T:" + fixed(t.t_thumb, 2);
    // Periodic lines end here, without the counter, the hashing time, the object count and the
    // rate that final lines carry.
    if (at.kind == Collection::periodic) return line + ")";
    if (t.t_hash && *t.t_hash != 0) line += " H:" + fixed(*t.t_hash, 2);
    line += ")";
    if (at.single && result.is_3mf) line += "  📦" + object_count_of(result);
    const double elapsed = util::epoch_seconds() - at.t_start;
    // The start is wall-clock time, so elapsed can be zero or even negative after a clock change;
    // the rate is then 0. Otherwise 50 files after 20 seconds give 2.5 per second.
    const double rate = elapsed > 0 ? static_cast<double>(at.done) / elapsed : 0.0;
    return line + "  (" + fixed(rate, 1) + "/s)";
}

// processed includes the skipped files while done counts only those taken from the pool: with 200
// skipped and 3 taken, the state shows 203 and 3. Both members change under one update, so a
// snapshot cannot mix old and new values.
void publish_taken(const Processing& run, std::int64_t done_now, const std::string& name,
                   Collection kind) {
    with_scan_state([&](ScanState& state) {
        state.processed = run.skipped + done_now;
        state.done = done_now;
        if (kind == Collection::final_) state.current_file = name;
    });
}

void import_prints(Processing& run, const std::string& path, const process_result& result) {
    auto prints = result.meta.find("_qm_prints");
    if (prints == result.meta.end() || !prints->is_array() || prints->empty()) return;
    // The prints hang on the row's id, so the row must have been written first. The same
    // connection sees it even before it is committed.
    auto rows = run.conn.execute("SELECT id FROM stl_files WHERE filepath = ?", {Value(path)});
    if (rows.empty()) return;
    const int imported = import_embedded_prints(run.conn, rows.front()["id"].as_int(), *prints);
    if (imported > 0) {
        logging::_print("  │ quillmoor-app: " + std::to_string(imported) +
                        " Drucke importiert fuer " + std::string(util::last_path_component(path)));
    }
}

// Writes one file's result with the status read before its content. False
// when the file of a batch entry is gone, which passes the entry over; for a
// single file that is a failure.
bool write_result(Processing& run, const ResultLine& at, const std::string& path,
                  const FileStatus& status, const std::optional<std::string>& hash,
                  const process_result& result) {
    // Noted before the existence check, so a worker counts even if its file has vanished since.
    run.worker_pids.insert(result.pid);
    if (at.single) {
        // The fresh status is thrown away; the call is there because it throws when the file can
        // no longer be read. The row gets the earlier status, so that a change made during
        // processing is not hidden behind a newer one.
        read_file_status(path);
    } else {
        try {
            read_file_status(path);
        } catch (const std::exception&) {
            return false;
        }
    }
    const std::string name(util::last_path_component(path));
    logging::_print(progress_line(at, name, status.size, result));
    record_timing({name, status.size, result.timing.t_total, result.timing.t_parse,
                   result.timing.t_thumb, triangle_count_of(result), result.is_3mf},
                  result.timing.t_hash.value_or(0.0));
    // A single file gets its row even without a hash. A batch entry without one is still printed
    // and timed but leaves the database alone, and it counts toward the next commit all the same.
    if (at.single || (hash && !hash->empty())) {
        _upsert_stl_file(run.conn, path, hash, result.meta, result.thumb_name, status,
                         run.folder_path);
        import_prints(run, path, result);
    }
    return true;
}

// Handles one finished item; `taken` counts each of its files as it goes,
// written_or_passed each file that counts toward the next commit.
void handle_item(Processing& run, Collection kind, const WorkerPool::Completion& done,
                 WorkItem& item, std::int64_t done_before, std::int64_t& taken,
                 const std::function<void()>& after_file) {
    // Reads taken by reference, so it must be called after the increment: with 120 files done
    // before and the third file of a batch at hand, the line shows 123.
    auto line_at = [&](bool single) {
        return ResultLine{kind, single, done_before + taken, run.total_work, run.t_start};
    };
    if (!item.is_batch) {
        const std::string& path = item.paths.front();
        // Counted and published before the error is looked at, so a failed single file still moves
        // the progress on. As taken belongs to the caller, the count survives the exception.
        ++taken;
        publish_taken(run, done_before + taken, std::string(util::last_path_component(path)), kind);
        if (done.error) std::rethrow_exception(done.error);
        // Reached only when the task ended without an error, so the variant holds the answer that
        // fits is_batch; any other content would make std::get throw.
        const hash_pair& answer = std::get<hash_pair>(item.result);
        write_result(run, line_at(true), path, item.statuses.front(), answer.hash, answer.result);
        after_file();
        return;
    }
    if (done.error) std::rethrow_exception(done.error);
    // One entry per path, in the order of the paths.
    const auto& entries = std::get<std::vector<batch_entry>>(item.result);
    // Entries and statuses are paired by index, and the shorter list sets the end, so a surplus
    // entry is never matched with a status that does not exist.
    for (std::size_t i = 0; i < entries.size() && i < item.statuses.size(); ++i) {
        const batch_entry& entry = entries[i];
        ++taken;
        publish_taken(run, done_before + taken, std::string(util::last_path_component(entry.path)),
                      kind);
        if (write_result(run, line_at(false), entry.path, item.statuses[i], entry.hash,
                         entry.result)) {
            after_file();
        }
    }
}

// Adds one error per failed item, whatever number of files it held. Only the final collection
// prints the text.
void count_error(Collection kind, const std::string& text) {
    with_scan_state([](ScanState& state) { ++state.errors; });
    if (kind == Collection::final_) logging::_print("  │ ⚠ ERROR: " + text);
}

// Runs handle_item under the item's error guard.
void handle_guarded(Processing& run, Collection kind, const WorkerPool::Completion& done,
                    std::int64_t done_before, std::int64_t& taken,
                    const std::function<void()>& after_file) {
    auto found = run.pending.find(done.id);
    if (found == run.pending.end()) return;
    // The item leaves the map before it is handled, so a later abandon does not treat its images
    // as unwritten. The local pointer keeps it alive until the handling is over.
    std::shared_ptr<WorkItem> item = std::move(found->second);
    run.pending.erase(found);
    try {
        handle_item(run, kind, done, *item, done_before, taken, after_file);
    } catch (const std::exception& error) {
        count_error(kind, error.what());
        // Must be called inside the handler, as std::current_exception() is null once the
        // exception is no longer being handled.
        note_storage_failure(std::current_exception());
    } catch (...) {
        count_error(kind, "unknown error");
    }
}

WorkerPool::TaskId submit(Processing& run, std::shared_ptr<WorkItem> item) {
    auto services = run.services;
    const std::string thumb_dir = run.thumb_dir;
    // The task captures copies and shared pointers, never run itself, so the pool thread touches
    // nothing of the scan but its own item. The item is owned by both the task and the pending
    // map.
    WorkerPool::TaskId id = run.pool.submit([item, services, thumb_dir] {
        if (item->is_batch) {
            item->result = services->process_stl_batch(item->paths, thumb_dir);
        } else {
            item->result = services->process_one_file(item->paths.front(), thumb_dir);
        }
    });
    // The task may finish before this insertion. Its completion is not lost, because the same
    // thread inserts here and later looks the id up.
    run.pending.emplace(id, std::move(item));
    return id;
}

void add_unwritten(std::vector<IndexedFile>& files, const std::string& path,
                   const std::optional<std::string>& hash, const process_result& result) {
    files.push_back({0, result.thumb_name.value_or(""), hash.value_or(""),
                     std::string(util::last_path_component(path))});
}

// The files of the items still pending (finished, or dropped before they ran)
// with what their results name.
std::vector<IndexedFile> unwritten_files(const Processing& run) {
    std::vector<IndexedFile> files;
    // An item whose task never ran or threw still holds std::monostate, matches neither branch and
    // adds nothing. The pool must have stopped before this loop, since running tasks write to
    // these results.
    for (const auto& [id, item] : run.pending) {
        if (const auto* single = std::get_if<hash_pair>(&item->result)) {
            add_unwritten(files, item->paths.front(), single->hash, single->result);
        } else if (const auto* batch = std::get_if<std::vector<batch_entry>>(&item->result)) {
            for (const batch_entry& entry : *batch) {
                add_unwritten(files, entry.path, entry.hash, entry.result);
            }
        }
    }
    return files;
}

}  // namespace

void abandon_processing(Processing& run) {
    // The lock on the database goes first: the cancel's clean-up waits for it.
    run.conn.rollback();
    // Has to precede the next step: only once no task is running is the list of unwritten results
    // complete and free of concurrent writes.
    run.pool.cancel_and_wait();
    // Still needs the open connection to look for rows that show the same images, which is why
    // closing comes last.
    remove_unwritten_images(run.conn, run.folder_path, run.thumb_dir, unwritten_files(run));
    run.conn.close();
}

void submit_one_file(Processing& run, const std::string& path, const FileStatus& status) {
    auto item = std::make_shared<WorkItem>();
    item->paths = {path};
    item->statuses = {status};
    submit(run, std::move(item));
}

// paths[i] and statuses[i] must describe the same file, as the results are later matched by index.
// The batch size is not checked here.
void submit_stl_batch(Processing& run, std::vector<std::string> paths,
                      std::vector<FileStatus> statuses) {
    auto item = std::make_shared<WorkItem>();
    item->paths = std::move(paths);
    item->statuses = std::move(statuses);
    item->is_batch = true;
    submit(run, std::move(item));
}

// done_so_far stays fixed during the call and taken grows across all items, so their sum is the
// running count. The caller adds the returned number itself.
std::int64_t _collect_completed(Processing& run, std::int64_t done_so_far) {
    std::int64_t taken = 0;
    for (const WorkerPool::Completion& done : run.pool.take_finished()) {
        // No per-file commit is needed, because the single commit below covers the whole round.
        handle_guarded(run, Collection::periodic, done, done_so_far, taken, [] {});
    }
    if (taken > 0) run.conn.commit();
    return taken;
}

bool collect_remaining(Processing& run) {
    int since_commit = 0;
    auto after_file = [&] {
        // If 60 results are ready without a pause, commits follow the 25th and the 50th, and the
        // last 10 are committed before the next wait.
        if (++since_commit >= kResultsPerCommit) {
            run.conn.commit();
            since_commit = 0;
        }
    };
    // The next result; rows written since the last commit are committed
    // before any wait, so the scan never holds the database's write lock
    // while the pool works.
    auto next = [&] {
        // Asks without blocking first, so results that are already there share a transaction
        // instead of each forcing a commit.
        std::optional<WorkerPool::Completion> done = run.pool.try_next();
        if (done) return done;
        if (since_commit > 0) {
            run.conn.commit();
            since_commit = 0;
        }
        return run.pool.wait_next();
    };
    while (std::optional<WorkerPool::Completion> done = next()) {
        // Checked after a result is taken but before it is handled. That result is thus still
        // pending, and the abandon includes its images in the removal.
        if (is_scan_cancelled(run.folder_path)) {
            logging::_print("  │ ⛔ Scan cancelled during processing");
            abandon_processing(run);
            return false;
        }
        std::int64_t taken = 0;
        handle_guarded(run, Collection::final_, *done, run.done, taken, after_file);
        // Added whether or not the item failed, since handle_guarded catches the exception and
        // taken keeps what was counted until then.
        run.done += taken;
    }
    if (since_commit > 0) run.conn.commit();
    run.pool.shutdown_and_wait();
    return true;
}

}  // namespace scanner::orchestrator
