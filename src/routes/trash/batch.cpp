#include "routes/trash/batch.h"

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/database.h"
#include "platform/file_ops.h"
#include "routes/trash/destinations.h"
#include "routes/trash/snapshot.h"
#include "routes/trash/store.h"
#include "routes/trash/watcher_lock.h"

namespace routes::trash {

namespace fs = std::filesystem;

namespace {

using core::sqlite::Connection;

void add_error(TrashOutcome& outcome, std::int64_t id, std::string reason) {
    outcome.errors.push_back({id, std::move(reason)});
}

// Moves every record's file back; a file that cannot go back stays in the
// trash, logged, as "inconsistent_state".
void move_all_back(const Json& records, const std::string& reason, TrashOutcome& outcome) {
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

void move_one(Connection& conn, const TrashRow& row, Json& new_records,
              std::vector<std::int64_t>& moved, SizeSource size_source, TrashOutcome& outcome) {
    try {
        if (_trash_file_record(conn, row, new_records, size_source)) {
            moved.push_back(row.id);
        } else {
            add_error(outcome, row.id, "source_missing");
        }
    } catch (const fs::filesystem_error& error) {
        const std::string reason = move_failure_reason(error.code());
        if (reason != "source_locked") {
            log_trash_error("Trash FS-Move für id=" + std::to_string(row.id) +
                            " scheiterte: " + error.what());
        }
        add_error(outcome, row.id, reason);
    } catch (const std::exception& error) {
        log_trash_error("Trash FS-Move für id=" + std::to_string(row.id) +
                        " scheiterte: " + error.what());
        add_error(outcome, row.id, "unknown_fs_error");
    }
}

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

}  // namespace

std::optional<TrashRow> read_trash_row(Connection& conn, std::int64_t file_id) {
    const auto rows = conn.execute(
        "SELECT id, filepath, filename, directory, library_folder, filesize FROM stl_files "
        "WHERE id = ?",
        {file_id});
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

std::optional<Json> _trash_file_record(Connection& conn, const TrashRow& row,
                                       Json& records_accumulator, SizeSource size_source) {
    if (!platform::is_present(row.filepath)) return std::nullopt;
    const fs::path dest = free_name(
        TRASH_DIR() / relative_destination(row.filepath, row.library_folder, row.filename), "_");
    fs::create_directories(dest.parent_path());
    std::int64_t size = row.filesize;
    if (size == 0 && size_source == SizeSource::row_or_disk)
        size = static_cast<std::int64_t>(fs::file_size(row.filepath));
    Json snapshot = snapshot_or_null(conn, row.id);
    platform::move_no_replace(row.filepath, dest);
    Json record = make_trash_record({row.id, fs::path(row.filepath).string(), dest, row.filename,
                                     row.directory, row.library_folder},
                                    size);
    record["metadata_snapshot"] = std::move(snapshot);
    records_accumulator.push_back(record);
    return record;
}

TrashOutcome trash_rows(const std::vector<TrashRow>& rows, SizeSource size_source) {
    TrashOutcome outcome;
    std::lock_guard lock(_trash_manifest_lock());
    const Json existing = _load_trash_manifest();
    Json new_records = Json::array();
    std::vector<std::int64_t> moved;
    core::database::db_session([&](Connection& conn) {
        for (const TrashRow& row : rows)
            move_one(conn, row, new_records, moved, size_source, outcome);
    });

    Json all = existing;
    for (const Json& record : new_records) all.push_back(record);
    try {
        _save_trash_manifest_atomic(all);
    } catch (const std::exception& error) {
        log_trash_error(std::string("Manifest-Write fehlgeschlagen: ") + error.what());
        move_all_back(new_records, "manifest_write_failed", outcome);
        return outcome;
    }
    try {
        clean_up_rows(moved);
    } catch (const std::exception& error) {
        log_trash_error(std::string("DB-Cleanup fehlgeschlagen: ") + error.what());
        recover_from_failed_cleanup(existing, new_records, outcome);
        return outcome;
    }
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
            if (row && found.insert(id).second) rows.push_back(std::move(*row));
        }
    });
    for (const std::int64_t id : file_ids)
        if (!found.count(id)) add_error(missing, id, "source_missing");
    std::vector<std::string> src_paths;
    for (const TrashRow& row : rows) src_paths.push_back(row.filepath);

    TrashOutcome outcome;
    {
        WatcherPathLock watcher_lock(src_paths);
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
    const char* status = outcome.trashed.empty() ? "error" : errors.empty() ? "ok" : "partial";
    Json answer = Json::object();
    answer["status"] = status;
    answer["trashed"] = outcome.trashed;
    answer["errors"] = std::move(errors);
    return answer;
}

}  // namespace routes::trash
