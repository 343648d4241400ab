/*
 * Supplies the shared pieces of the user trash: its folder, manifest, journal and lock, and the
 * helpers for building a record, moving a file back and deleting its rows. The accessors build
 * their object from TRASH_DIR at each call, so only the lock is state kept here. Neither load nor
 * save takes that lock; callers hold it across the whole load-change-save sequence.
 */
#include "routes/trash/store.h"

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/database.h"
#include "core/ipc/child_log.h"
#include "platform/file_ops.h"
#include "platform/random_id.h"
#include "util/time_text.h"

namespace routes::trash {

namespace fs = std::filesystem;

fs::path TRASH_DIR() { return core::config::APP_DIR() / "_trash"; }

std::recursive_mutex& _trash_manifest_lock() {
    static std::recursive_mutex lock;
    return lock;
}

ManifestFile trash_manifest() { return ManifestFile(TRASH_DIR(), "routes.trash"); }

core::IntentJournal trash_journal() { return folder_journal(TRASH_DIR(), "routes.trash"); }

Json _load_trash_manifest() { return trash_manifest().load(); }

void _save_trash_manifest_atomic(const Json& records) { trash_manifest().save(records); }

Json make_trash_record(const RecordFacts& facts, std::int64_t filesize) {
    Json record = Json::object();
    record["uid"] = platform::uuid4();
    // The key is written even without an id, as null, so records have the same shape.
    record["id"] = facts.id ? Json(*facts.id) : Json(nullptr);
    record["original_path"] = facts.original_path;
    record["trash_path"] = facts.trash_path.string();
    record["filename"] = facts.filename;
    record["directory"] = facts.directory;
    record["library_folder"] = facts.library_folder;
    record["filesize"] = filesize;
    record["moved_at"] = util::local_iso_now();
    return record;
}

// Both paths must be present as strings in the record, since operator[] on a const JSON object
// does not check for the key.
std::optional<std::string> move_back(const Json& record) {
    try {
        platform::move_no_replace(record["trash_path"].get<std::string>(),
                                  record["original_path"].get<std::string>());
        return std::nullopt;
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

void delete_file_rows(core::sqlite::Connection& conn, const std::vector<std::int64_t>& ids) {
    core::database::log_file_changes(conn, ids, "deleted");
    // Dependent rows go before the stl_files row they refer to. Nothing is committed here, so the
    // caller decides whether the deletions and the log entries take effect.
    for (const char* sql :
         {"DELETE FROM file_tags WHERE file_id = ?",
          "DELETE FROM file_categories WHERE file_id = ?",
          "DELETE FROM print_log WHERE file_id = ?", "DELETE FROM stl_files WHERE id = ?"}) {
        for (const std::int64_t id : ids) conn.execute(sql, {id});
    }
}

void log_trash_error(const std::string& message) {
    core::ipc::log(core::ipc::LogLevel::error, "routes.trash", message);
}

}  // namespace routes::trash
