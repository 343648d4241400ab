#include "routes/trash/restore.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/database.h"
#include "core/tee.h"
#include "platform/file_ops.h"
#include "routes/trash/batch.h"
#include "routes/trash/fault_points.h"
#include "routes/trash/record_ops.h"
#include "routes/trash/reindex.h"
#include "routes/trash/snapshot.h"
#include "routes/trash/store.h"

namespace routes::trash {

namespace {

bool has_snapshot(const Json& record) {
    const auto it = record.find("metadata_snapshot");
    return it != record.end() && it->is_object() && !it->empty();
}

std::string text_member(const Json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A text as Python's repr writes a plain one: in single quotes, backslashes
// doubled.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// Without the save the record still names the trash: the new row goes and
// the file goes back. False when the file could not go back (logged); the
// journal then has the restore finished at the next start.
bool undo_restore(const RestoredFile& restored) {
    try {
        core::database::db_session([&](core::database::Connection& conn) {
            conn.execute("BEGIN");
            if (const auto row = read_trash_row_at(conn, restored.destination.string()))
                delete_file_rows(conn, {row->id});
            conn.commit();
        });
        platform::move_no_replace(restored.destination,
                                  restored.record["trash_path"].get<std::string>());
        return true;
    } catch (const std::exception& error) {
        log_trash_error("INCONSISTENT_STATE: uid=" + text_member(restored.record, "uid") +
                        " path=" + restored.destination.string() + " rev_err=" + error.what());
        return false;
    }
}

}  // namespace

Json write_restored_row(const Json& record, const std::filesystem::path& destination) {
    const std::string lib = text_member(record, "library_folder");
    std::optional<std::int64_t> id;
    if (!lib.empty()) id = _reindex_single_file(destination.string(), lib);
    fault_point("restore.indexed");

    Json counts = Json::object();
    counts["tags"] = 0;
    counts["categories"] = 0;
    if (!has_snapshot(record)) return counts;
    if (id) return _apply_metadata_snapshot(*id, record["metadata_snapshot"]);
    core::tee::write_stderr_line(
        "  ⚠ Restore '" + destination.filename().string() +
        "': Metadaten-Snapshot vorhanden, aber Reindex fehlgeschlagen (library_folder=" +
        quoted(lib) + ") — Tags/Kategorien nicht appliziert");
    return counts;
}

Json api_restore_trash(const std::string& uid) {
    const core::IntentJournal journal = trash_journal();
    std::string key;
    RestoredFile restored;
    {
        std::lock_guard lock(_trash_manifest_lock());
        restored = move_record_out(
            trash_manifest(), uid, [&](const Json& record, const std::filesystem::path& to) {
                const auto from = record["trash_path"].get<std::string>();
                key = journal.add(
                    restore_entry(record, to, file_identity(from).value_or(FileIdentity{})));
            });
    }
    // The record leaves the manifest only once the row holds the saved user
    // data; a kill before that is finished at the next start from the journal.
    Json counts = write_restored_row(restored.record, restored.destination);
    {
        std::lock_guard lock(_trash_manifest_lock());
        try {
            forget_record(trash_manifest(), restored.record);
        } catch (const std::exception&) {
            if (undo_restore(restored)) journal.remove_or_log(key);
            throw;
        }
        journal.remove_or_log(key);
    }
    Json answer = Json::object();
    answer["restored"] = true;
    answer["path"] = restored.destination.string();
    answer["metadata_restored"] = std::move(counts);
    return answer;
}

}  // namespace routes::trash
