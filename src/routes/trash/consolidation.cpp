/*
 * Trashes one file outside the batch path, with the caller's own step run while the journal still
 * holds the move. _trash_consolidated_file takes the manifest lock, picks a free name, builds the
 * whole record, journals it, moves the file, saves the manifest and then calls after_recorded. A
 * failure in one of the last three steps is rethrown after its own clean-up: a failed move only
 * drops the entry, a failed save moves the file back, and a failed callback leaves the file
 * recorded in the trash.
 */
#include "routes/trash/consolidation.h"

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/file_ops.h"
#include "routes/trash/content_hash.h"
#include "routes/trash/destinations.h"
#include "routes/trash/fault_points.h"
#include "routes/trash/snapshot.h"
#include "routes/trash/store.h"

namespace routes::trash {

namespace fs = std::filesystem;

namespace {

// The consolidation's record: "consolidated_into_file_id" after "id", the
// snapshot and the content hash at the end.
Json consolidation_record(const fs::path& file_path, const fs::path& dest,
                          const std::string& library_folder, std::int64_t size,
                          std::optional<std::int64_t> source_file_id,
                          std::optional<std::int64_t> consolidated_into_file_id, Json snapshot) {
    const Json base =
        make_trash_record({std::nullopt, file_path.string(), dest, file_path.filename().string(),
                           file_path.parent_path().string(), library_folder},
                          size);
    Json record = Json::object();
    // An ordered object keeps its keys in insertion order and appends new ones, so the base is
    // copied key by key to get the extra field in right behind id.
    for (const auto& [key, value] : base.items()) {
        record[key] = value;
        if (key == "id") {
            record["consolidated_into_file_id"] =
                consolidated_into_file_id ? Json(*consolidated_into_file_id) : Json(nullptr);
        }
    }
    record["metadata_snapshot"] = std::move(snapshot);
    record["file_hash"] = content_hash_in_own_session(source_file_id, file_path);
    return record;
}

}  // namespace

Json _trash_consolidated_file(const fs::path& file_path, std::optional<std::int64_t> source_file_id,
                              std::optional<std::int64_t> consolidated_into_file_id,
                              const std::string& library_folder,
                              const std::function<void()>& after_recorded) {
    std::error_code ec;
    // With the error code form, a path that cannot be examined counts as absent and also returns
    // null.
    if (!fs::exists(file_path, ec)) return nullptr;
    std::lock_guard lock(_trash_manifest_lock());
    Json records = trash_manifest().load_all();
    const fs::path dest =
        free_name(TRASH_DIR() / relative_destination(file_path.string(), library_folder,
                                                     file_path.filename().string()),
                  "_", recorded_trash_paths(records));
    fs::create_directories(dest.parent_path());
    const auto size = static_cast<std::int64_t>(fs::file_size(file_path));
    // The snapshot is read before the move, so the record that the journal
    // holds while the file moves is already complete.
    const Json record =
        consolidation_record(file_path, dest, library_folder, size, source_file_id,
                             consolidated_into_file_id, snapshot_in_own_session(source_file_id));
    const core::IntentJournal journal = trash_journal();
    const std::string key = journal.add(trash_entry(Json::array({record})));
    try {
        platform::move_no_replace(file_path, dest);
    } catch (const std::exception&) {
        journal.remove_or_log(key);
        throw;
    }
    fault_point("consolidation.moved");
    records.push_back(record);
    try {
        _save_trash_manifest_atomic(records);
    } catch (const std::exception&) {
        // If the file cannot go back, the journal entry is kept, since the manifest on disk was
        // not updated to say where the file lies.
        if (const auto failure = move_back(record)) {
            log_trash_error("INCONSISTENT_STATE: file_id=None trash_path=" + dest.string() +
                            " original_path=" + file_path.string() + " rev_err=" + *failure);
        } else {
            journal.remove_or_log(key);
        }
        throw;
    }
    try {
        if (after_recorded) after_recorded();
    } catch (const std::exception&) {
        // The move and the manifest save both stand, so the entry has nothing left to settle
        // although the caller's step failed.
        journal.remove_or_log(key);
        throw;
    }
    journal.remove_or_log(key);
    fault_point("consolidation.saved");
    return record;
}

}  // namespace routes::trash
