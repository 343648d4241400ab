/*
 * Sets one copy of a duplicated model file aside, and lists, restores or deletes what was set
 * aside. A move passes through four stores in turn: the journal, the disk, the manifest and the
 * database rows; when a step fails, the completed ones are undone in reverse before the error goes
 * on. The other routes take the same lock and hand the folder's manifest to the shared trash
 * functions.
 */
#include "routes/duplicates/dup_trash.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/database.h"
#include "core/ipc/child_log.h"
#include "http/response.h"
#include "platform/file_ops.h"
#include "routes/trash/batch.h"
#include "routes/trash/destinations.h"
#include "routes/trash/fault_points.h"
#include "routes/trash/journal.h"
#include "routes/trash/record_ops.h"
#include "routes/trash/store.h"

namespace routes::duplicates {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Built on first use, which C++ makes thread-safe. A std::mutex can't be locked twice by one
// thread, so a route here must not call another route of this file while it holds the lock.
std::mutex& dup_trash_mutex() {
    static std::mutex mutex;
    return mutex;
}

trash::ManifestFile dup_manifest() {
    return trash::ManifestFile(DUP_TRASH_DIR(), "routes.duplicates");
}

core::IntentJournal dup_journal() {
    return trash::folder_journal(DUP_TRASH_DIR(), "routes.duplicates");
}

void log_error(const std::string& message) {
    core::ipc::log(core::ipc::LogLevel::error, "routes.duplicates", message);
}

// The file goes back; when it cannot, the log keeps where it is. True when it went back.
bool move_back_or_log(const Json& record) {
    // An empty result means the file is back; otherwise it holds the reason, which goes into the
    // log with both paths so the file can be found by hand.
    const auto failure = trash::move_back(record);
    if (!failure) return true;
    log_error("INCONSISTENT_STATE: file_id=" + record["id"].dump() +
              " trash_path=" + record["trash_path"].get<std::string>() + " original_path=" +
              record["original_path"].get<std::string>() + " rev_err=" + *failure);
    return false;
}

void remove_rows(std::int64_t file_id) {
    core::database::db_session([&](core::database::Connection& conn) {
        trash::delete_file_rows(conn, {file_id});
        conn.commit();
    });
}

}  // namespace

Json dup_trash_record(const trash::TrashRow& row, const fs::path& dest) {
    // The 0 only fills the filesize argument; the member is erased again just below.
    Json record = trash::make_trash_record(
        {row.id, row.filepath, dest, row.filename, row.directory, row.library_folder}, 0);
    record.erase("filesize");
    return record;
}

fs::path DUP_TRASH_DIR() { return core::config::APP_DIR() / "_duplicates"; }

Json api_move_duplicate(std::int64_t file_id) {
    std::lock_guard lock(dup_trash_mutex());
    const auto row = core::database::db_session(
        [&](core::database::Connection& conn) { return trash::read_trash_row(conn, file_id); });
    if (!row) throw http::HttpError(404, std::string("File not found"));
    std::error_code ec;
    // With the error code overload a path that can't be examined counts as missing too, so it ends
    // in the 404 instead of an exception.
    if (!fs::exists(row->filepath, ec))
        throw http::HttpError(404, std::string("File not found on disk"));

    const trash::ManifestFile manifest = dup_manifest();
    const core::IntentJournal journal = dup_journal();
    // Read once and kept unchanged: it supplies the names already taken and is the content written
    // back if the row clean-up fails.
    const Json existing = manifest.load_all();
    const fs::path dest =
        trash::free_name(DUP_TRASH_DIR() / trash::relative_destination(
                                               row->filepath, row->library_folder, row->filename),
                         "_", trash::recorded_trash_paths(existing));
    fs::create_directories(dest.parent_path());
    const Json record = dup_trash_record(*row, dest);
    // On the disk before the move: a kill leaves no file here without a record.
    const std::string key = journal.add(trash::trash_entry(Json::array({record})));
    try {
        platform::move_no_replace(row->filepath, dest);
    } catch (const std::exception&) {
        // The move failed, so there is nothing for the start-up to settle and the entry can go.
        journal.remove_or_log(key);
        throw;
    }
    trash::fault_point("duplicates.moved");
    Json records = existing;
    records.push_back(record);
    try {
        manifest.save(records);
    } catch (const std::exception&) {
        // The entry is dropped only if the file is back at its old path. If it is stuck in the
        // trash folder, the entry stays as the remaining trace besides the log.
        if (move_back_or_log(record)) journal.remove_or_log(key);
        throw;
    }
    try {
        // The rows go last, because they are the one step with no undo here: once they are
        // deleted, nothing that follows may fail the move.
        remove_rows(file_id);
    } catch (const std::exception& error) {
        log_error(std::string("DB-Cleanup fehlgeschlagen: ") + error.what());
        // The manifest loses the new record before the file leaves the folder again.
        manifest.save(existing);
        if (move_back_or_log(record)) journal.remove_or_log(key);
        throw;
    }
    journal.remove_or_log(key);
    Json answer = Json::object();
    answer["moved"] = true;
    answer["dest"] = dest.string();
    return answer;
}

Json api_list_duplicate_trash() {
    std::lock_guard lock(dup_trash_mutex());
    return trash::list_records(dup_manifest(), true);
}

Json api_restore_duplicate(const std::string& uid) {
    std::lock_guard lock(dup_trash_mutex());
    const trash::RestoredFile restored = trash::restore_record(dup_manifest(), uid);
    Json answer = Json::object();
    answer["restored"] = true;
    answer["path"] = restored.destination.string();
    return answer;
}

Json api_delete_duplicate_permanent(const std::string& uid) {
    std::lock_guard lock(dup_trash_mutex());
    trash::delete_record(dup_manifest(), uid);
    return Json{{"deleted", true}};
}

Json api_empty_duplicate_trash() {
    std::lock_guard lock(dup_trash_mutex());
    return Json{{"deleted", trash::empty_folder(dup_manifest())}};
}

}  // namespace routes::duplicates
