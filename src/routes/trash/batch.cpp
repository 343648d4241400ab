/*
 * Moves the files of indexed rows into the trash in steps that can be undone. The batch handler
 * reads the rows, holds the watcher lock on their paths and calls trash_rows, which under the
 * manifest lock plans records, journals them, moves the files, saves the manifest and deletes the
 * rows, in that order. A row that fails while being planned or moved only adds an error and the
 * others carry on, while a failed journal write, manifest save or row clean-up ends the run with
 * nothing reported as trashed. Reasons collected in TrashOutcome decide whether the journal entry
 * may go.
 */
#include "routes/trash/batch.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/database.h"
#include "core/watcher_path_lock.h"
#include "platform/file_ops.h"
#include "routes/trash/content_hash.h"
#include "routes/trash/destinations.h"
#include "routes/trash/fault_points.h"
#include "routes/trash/snapshot.h"
#include "routes/trash/store.h"

namespace routes::trash {

namespace fs = std::filesystem;

namespace {

using core::sqlite::Connection;

void add_error(TrashOutcome& outcome, std::int64_t id, std::string reason,
               std::exception_ptr failure = {}) {
    outcome.errors.push_back({id, std::move(reason), std::move(failure)});
}

// Moves every record's file back; a file that cannot go back stays in the
// trash, logged, as "inconsistent_state".
void move_all_back(const Json& records, const std::string& reason, TrashOutcome& outcome) {
    // A failure for one record does not stop the loop, since move_back hands its failure back as
    // text; each record gets exactly one error, either the caller's reason or the inconsistent
    // one.
    for (const Json& record : records) {
        const std::int64_t id = record["id"].get<std::int64_t>();
        if (const auto failure = move_back(record)) {
            log_trash_error("INCONSISTENT_STATE: file_id=" + std::to_string(id) +
                            " trash_path=" + record["trash_path"].get<std::string>() +
                            " original_path=" + record["original_path"].get<std::string>() +
                            " rev_err=" + *failure);
            add_error(outcome, id, "inconsistent_state");
        } else {
            add_error(outcome, id, reason);
        }
    }
}

// Why a step for the row's file failed: a file that is gone from its place
// (deleted by hand since the rows were read) is missing, whatever the
// failing call reported.
std::string step_failure_reason(const TrashRow& row, const std::error_code& code) {
    if (!is_taken(row.filepath)) return "source_missing";
    return move_failure_reason(code);
}

// Runs one step for the row's file; a failure becomes the row's error.
template <class Step>
bool run_for_row(const TrashRow& row, TrashOutcome& outcome, Step&& step) {
    try {
        step();
        return true;
    } catch (const fs::filesystem_error& error) {
        const std::string reason = step_failure_reason(row, error.code());
        if (reason == "unknown_fs_error") {
            log_trash_error("Trash FS-Move für id=" + std::to_string(row.id) +
                            " scheiterte: " + error.what());
        }
        add_error(outcome, row.id, reason, std::current_exception());
    } catch (const std::exception& error) {
        log_trash_error("Trash FS-Move für id=" + std::to_string(row.id) +
                        " scheiterte: " + error.what());
        // An exception without a file-system error code cannot be classified further, so it counts
        // as unknown; the exception itself is kept with the error.
        add_error(outcome, row.id, "unknown_fs_error", std::current_exception());
    }
    return false;
}

// The record of each row whose file is there, its destination chosen (none
// that a record of `existing` names) and its folder made; nothing is moved yet.
Json plan_records(const std::vector<TrashRow>& rows, SizeSource size_source, const Json& existing,
                  TrashOutcome& outcome) {
    Json planned = Json::array();
    // Names from the manifest are reserved even if nothing lies there on the disk, and each
    // planned destination joins the set, so two files of one batch with the same target get
    // different names.
    std::set<fs::path> reserved = recorded_trash_paths(existing);
    core::database::db_session([&](Connection& conn) {
        for (const TrashRow& row : rows) {
            run_for_row(row, outcome, [&] {
                auto record = plan_trash_record(conn, row, size_source, reserved);
                if (!record) {
                    add_error(outcome, row.id, "source_missing");
                    return;
                }
                planned.push_back(std::move(*record));
            });
        }
    });
    return planned;
}

const TrashRow& row_of(const std::vector<TrashRow>& rows, const Json& record) {
    const std::int64_t id = record["id"].get<std::int64_t>();
    return *std::find_if(rows.begin(), rows.end(),
                         [&](const TrashRow& row) { return row.id == id; });
}

// Moves each planned file; returns the records of the files that moved.
Json move_planned(const std::vector<TrashRow>& rows, const Json& planned,
                  std::vector<std::int64_t>& moved, TrashOutcome& outcome) {
    Json moved_records = Json::array();
    for (const Json& record : planned) {
        const TrashRow& row = row_of(rows, record);
        const bool ok = run_for_row(row, outcome, [&] {
            platform::move_no_replace(row.filepath, record["trash_path"].get<std::string>());
        });
        if (!ok) continue;
        fault_point("trash.moved");
        // The record and the id are added together, so the manifest and the row clean-up cover the
        // same files; a file that failed to move appears in neither.
        moved_records.push_back(record);
        moved.push_back(row.id);
    }
    return moved_records;
}

bool has_inconsistent_file(const TrashOutcome& outcome) {
    return std::any_of(outcome.errors.begin(), outcome.errors.end(), [](const TrashError& error) {
        return error.reason == "inconsistent_state";
    });
}

// The entry goes once every file is either back or recorded; a file left in
// the trash without a record keeps it for the next start.
void settle_entry(const std::optional<std::string>& key, const TrashOutcome& outcome) {
    if (key && !has_inconsistent_file(outcome)) trash_journal().remove_or_log(*key);
}

// Deletes the rows inside one transaction, committed only after the delete has gone through. The
// recovery relies on this, as it moves files back but does not create rows again. With no ids the
// transaction is committed empty.
void clean_up_rows(const std::vector<std::int64_t>& ids) {
    core::database::db_session([&](Connection& conn) {
        conn.execute("BEGIN");
        if (!ids.empty()) delete_file_rows(conn, ids);
        conn.commit();
    });
}

// The clean-up failed: the manifest goes back to what was loaded, then the
// files to their places.
void recover_from_failed_cleanup(const Json& existing, const Json& new_records,
                                 TrashOutcome& outcome) {
    // The manifest must come first: if it cannot be put back, its saved records still name the
    // trash paths, so the files stay there and each is reported as inconsistent rather than moved
    // away from under its record.
    try {
        _save_trash_manifest_atomic(existing);
    } catch (const std::exception& error) {
        log_trash_error(std::string("Soft-Recovery fehlgeschlagen: ") + error.what());
        for (const Json& record : new_records)
            add_error(outcome, record["id"].get<std::int64_t>(), "inconsistent_state");
        return;
    }
    move_all_back(new_records, "db_cleanup_failed", outcome);
}

// condition is pasted into the SQL, so it must be a fixed text from the code, with one placeholder
// to which key is bound.
std::optional<TrashRow> first_trash_row(Connection& conn, const char* condition,
                                        const core::sqlite::Value& key) {
    const auto rows = conn.execute(
        std::string("SELECT id, filepath, filename, directory, library_folder, filesize FROM "
                    "stl_files WHERE ") +
            condition,
        {key});
    if (rows.empty()) return std::nullopt;
    const auto& r = rows[0];
    TrashRow row;
    row.id = r["id"].as_int();
    row.filepath = r["filepath"].as_text();
    row.filename = r["filename"].as_text();
    row.directory = r["directory"].text_or_empty();
    row.library_folder = r["library_folder"].text_or_empty();
    row.filesize = r["filesize"].int_or_zero();
    return row;
}

}  // namespace

std::optional<TrashRow> read_trash_row(Connection& conn, std::int64_t file_id) {
    return first_trash_row(conn, "id = ?", file_id);
}

std::optional<TrashRow> read_trash_row_at(Connection& conn, const std::string& path) {
    return first_trash_row(conn, "filepath = ?", path);
}

Json trash_record_for_row(Connection& conn, const TrashRow& row, const fs::path& trash_path,
                          std::int64_t size, const fs::path& current_place) {
    Json record = make_trash_record({row.id, fs::path(row.filepath).string(), trash_path,
                                     row.filename, row.directory, row.library_folder},
                                    size);
    // The snapshot and the stored hash are read through the row, so the record has to be built
    // before clean_up_rows deletes it.
    record["metadata_snapshot"] = snapshot_or_null(conn, row.id);
    record["file_hash"] = content_hash_for_record(conn, row.id, current_place);
    return record;
}

std::optional<Json> plan_trash_record(Connection& conn, const TrashRow& row, SizeSource size_source,
                                      std::set<fs::path>& reserved) {
    if (!platform::is_present(row.filepath)) return std::nullopt;
    const fs::path dest = free_name(
        TRASH_DIR() / relative_destination(row.filepath, row.library_folder, row.filename), "_",
        reserved);
    fs::create_directories(dest.parent_path());
    std::int64_t size = row.filesize;
    // A 0 in the row also stands for NULL, so row_or_disk asks the disk; an empty file simply
    // yields 0 again. If file_size throws, dest has not been reserved yet and stays free for the
    // next row.
    if (size == 0 && size_source == SizeSource::row_or_disk)
        size = static_cast<std::int64_t>(fs::file_size(row.filepath));
    reserved.insert(dest);
    return trash_record_for_row(conn, row, dest, size, row.filepath);
}

TrashOutcome trash_rows(const std::vector<TrashRow>& rows, SizeSource size_source) {
    TrashOutcome outcome;
    // Held from the load to the last save or move back: the manifest is written as a whole, so a
    // record added in between by another holder would be lost, both by the save and by the
    // recovery that writes existing back.
    std::lock_guard lock(_trash_manifest_lock());
    const Json existing = trash_manifest().load_all();
    const Json planned = plan_records(rows, size_source, existing, outcome);
    // The records reach the disk before the first move: a kill leaves no
    // file in the trash that the start-up cannot account for.
    std::optional<std::string> key;
    if (!planned.empty()) {
        try {
            key = trash_journal().add(trash_entry(planned));
        } catch (const std::exception& error) {
            log_trash_error(std::string("Journal-Write fehlgeschlagen: ") + error.what());
            for (const Json& record : planned)
                add_error(outcome, record["id"].get<std::int64_t>(), "manifest_write_failed");
            return outcome;
        }
    }
    std::vector<std::int64_t> moved;
    const Json new_records = move_planned(rows, planned, moved, outcome);

    // existing stays untouched beside the extended copy because the recovery after a failed
    // clean-up saves it again. With 5 old records, 3 planned files and one failed move, all ends
    // up with 7.
    Json all = existing;
    for (const Json& record : new_records) all.push_back(record);
    try {
        _save_trash_manifest_atomic(all);
    } catch (const std::exception& error) {
        log_trash_error(std::string("Manifest-Write fehlgeschlagen: ") + error.what());
        move_all_back(new_records, "manifest_write_failed", outcome);
        settle_entry(key, outcome);
        return outcome;
    }
    fault_point("trash.saved");
    try {
        // The rows go last: up to here a failure can be undone by moving files, as the rows still
        // name the original paths.
        clean_up_rows(moved);
    } catch (const std::exception& error) {
        log_trash_error(std::string("DB-Cleanup fehlgeschlagen: ") + error.what());
        recover_from_failed_cleanup(existing, new_records, outcome);
        settle_entry(key, outcome);
        return outcome;
    }
    settle_entry(key, outcome);
    // Set only after the clean-up, so each early return above reports no file as trashed even if
    // some had moved.
    outcome.trashed = moved;
    return outcome;
}

Json api_trash_batch(const std::vector<std::int64_t>& file_ids) {
    std::vector<TrashRow> rows;
    std::set<std::int64_t> found;
    TrashOutcome missing;
    core::database::db_session([&](Connection& conn) {
        for (const std::int64_t id : file_ids) {
            auto row = read_trash_row(conn, id);
            // insert reports false for an id already seen, so a repeated id gives one row and its
            // file is planned once. For file_ids 7, 7, 9 with no row 9, rows holds 7 once and 9
            // becomes source_missing.
            if (row && found.insert(id).second) rows.push_back(std::move(*row));
        }
    });
    for (const std::int64_t id : file_ids)
        if (!found.count(id)) add_error(missing, id, "source_missing");
    std::vector<std::string> src_paths;
    for (const TrashRow& row : rows) src_paths.push_back(row.filepath);

    TrashOutcome outcome;
    {
        const core::ipc_bridge::WatcherPathLock watcher_lock(
            src_paths, core::ipc_bridge::WatcherPathLock::kRenewEvery, "routes.trash");
        outcome = trash_rows(rows, SizeSource::row_or_disk);
    }
    Json errors = Json::array();
    for (const auto* list : {&missing.errors, &outcome.errors}) {
        for (const TrashError& error : *list) {
            Json entry = Json::object();
            entry["file_id"] = error.file_id;
            entry["reason"] = error.reason;
            errors.push_back(std::move(entry));
        }
    }
    // No trashed file means error, even if the error list is empty; 7 trashed and 9 missing gives
    // partial, and ok needs a trashed file and no errors.
    const char* status = outcome.trashed.empty() ? "error" : errors.empty() ? "ok" : "partial";
    Json answer = Json::object();
    answer["status"] = status;
    answer["trashed"] = outcome.trashed;
    answer["errors"] = std::move(errors);
    return answer;
}

}  // namespace routes::trash
