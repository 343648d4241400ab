/*
 * Carries out the operations on a trash folder's manifest and the files it names. Restoring and
 * deleting look a uid up among the present records but save from the full list, so the records
 * left out of the lookup stay in the manifest. The file moves or is deleted first and its record
 * goes afterwards, so a stop in between leaves a record rather than a file without one.
 * move_record_out keeps the record, forget_record drops it, and restore_record joins the two and
 * reverses the move when the save fails. No function here takes a lock.
 */
#include "routes/trash/record_ops.h"

#include <nlohmann/json.hpp>

#include "core/ipc/child_log.h"
#include "http/response.h"
#include "platform/file_ops.h"
#include "routes/trash/destinations.h"
#include "routes/trash/fault_points.h"
#include "routes/trash/record_places.h"

namespace routes::trash {

namespace fs = std::filesystem;

namespace {

// A uid stored as a number or missing altogether never matches; it does not throw.
bool has_uid(const Json& record, const std::string& uid) {
    const auto it = record.find("uid");
    return it != record.end() && it->is_string() && it->get<std::string>() == uid;
}

// Needs a record with a text "trash_path": get throws on another type, and the const operator[]
// must not be given a missing key.
std::string trash_path_of(const Json& record) { return record["trash_path"].get<std::string>(); }

// The records without the one given.
Json without_record(const Json& records, const Json& gone) {
    Json kept = Json::array();
    for (const Json& record : records)
        if (!same_record(record, gone)) kept.push_back(record);
    return kept;
}

// The record's file lies inside the manifest's folder; otherwise logged.
bool lies_in_its_folder(const ManifestFile& manifest, const Json& record) {
    if (resolves_inside(trash_path_of(record), manifest.folder())) return true;
    core::ipc::log(core::ipc::LogLevel::warning, manifest.logger(),
                   "Eintrag außerhalb des Papierkorbs übergangen: " + trash_path_of(record));
    return false;
}

// The first loaded record with the uid whose file lies in the folder.
Json find_record(const ManifestFile& manifest, const Json& records, const std::string& uid) {
    for (const Json& record : records) {
        if (!has_uid(record, uid)) continue;
        // Ends the whole search, so a later record with the same uid is not tried and the caller
        // gets the 404.
        if (!lies_in_its_folder(manifest, record)) break;
        return record;
    }
    throw http::HttpError(404, std::string("Trash entry not found"));
}

// The record's "original_path" when it is a whole absolute path, as the
// trash writes it: no "." or ".." step, a file name at its end.
fs::path original_place(const Json& record) {
    const std::string text = record_text(record, "original_path");
    const fs::path path(text);
    // A NUL is searched for in the text because system calls would end the path there and act on a
    // shorter one.
    bool whole = path.is_absolute() && path.has_filename() && text.find('\0') == std::string::npos;
    // Looks at whole steps: "/lib/../etc/a.stl" is refused for its "..", while "/lib/a..b.stl"
    // passes.
    for (const fs::path& step : path) whole = whole && step != "." && step != "..";
    if (!whole) throw http::HttpError(422, std::string("Trash entry has no valid original_path"));
    return path;
}

std::int64_t size_on_disk(const std::string& path) {
    if (!platform::is_present(path)) return 0;
    return static_cast<std::int64_t>(fs::file_size(path));
}

}  // namespace

Json list_records(const ManifestFile& manifest, bool mark_exists) {
    Json files = manifest.load();
    std::int64_t total = 0;
    for (Json& record : files) {
        const std::string path = trash_path_of(record);
        const std::int64_t size = size_on_disk(path);
        record["filesize"] = size;
        if (mark_exists) record["exists"] = platform::is_present(path);
        total += size;
    }
    // Counted before files is moved into the answer. Records whose files are gone count too: sizes
    // of 100, 0 (gone) and 50 give a count of 3 and a total of 150.
    const std::size_t count = files.size();
    Json answer = Json::object();
    answer["files"] = std::move(files);
    answer["count"] = count;
    answer["total_size"] = total;
    return answer;
}

RestoredFile move_record_out(const ManifestFile& manifest, const std::string& uid,
                             const BeforeMove& before_move) {
    const Json records = manifest.load_all();
    const Json record = find_record(manifest, present_records(records), uid);
    const fs::path source = trash_path_of(record);
    if (!platform::is_present(source)) {
        // Only this record goes; the others, present or not, are written back from the full list.
        manifest.save(without_record(records, record));
        throw http::HttpError(404, std::string("Trashed file no longer exists"));
    }
    // The user asks for this record's file back: it goes wherever the record
    // says, a folder removed meanwhile made again, never over another file.
    const fs::path original = original_place(record);
    fs::create_directories(original.parent_path());
    const fs::path destination = free_name(original, "_restored_");
    // Runs once the destination is final, so the callback can note exactly where the file will go.
    // When it throws, the file has not moved, though folders made above remain.
    if (before_move) before_move(record, destination);
    platform::move_no_replace(source, destination);
    fault_point("restore.moved");
    return {record, destination};
}

void forget_record(const ManifestFile& manifest, const Json& record) {
    manifest.save(without_record(manifest.load_all(), record));
}

RestoredFile restore_record(const ManifestFile& manifest, const std::string& uid) {
    const RestoredFile restored = move_record_out(manifest, uid);
    try {
        forget_record(manifest, restored.record);
    } catch (const std::exception&) {
        // Without the save the record still names the trash: the file goes back.
        try {
            platform::move_no_replace(restored.destination, trash_path_of(restored.record));
        } catch (const std::exception& error) {
            core::ipc::log(core::ipc::LogLevel::error, manifest.logger(),
                           "INCONSISTENT_STATE: uid=" + uid + " path=" +
                               restored.destination.string() + " rev_err=" + error.what());
        }
        // Rethrows the failure of the save, not that of the move back, which the inner handler has
        // already dealt with. The caller thus sees an error whether or not the file returned.
        throw;
    }
    return restored;
}

void delete_record(const ManifestFile& manifest, const std::string& uid) {
    const Json records = manifest.load_all();
    const Json record = find_record(manifest, present_records(records), uid);
    const fs::path path = trash_path_of(record);
    // The file may have vanished since the lookup; its record is dropped all the same. When the
    // removal throws, the save below is not reached and the record stays.
    if (platform::is_present(path)) fs::remove(path);
    manifest.save(without_record(records, record));
}

std::int64_t empty_folder(const ManifestFile& manifest, const Json& restoring) {
    std::int64_t deleted = 0;
    for (const Json& record : manifest.load()) {
        if (!lies_in_its_folder(manifest, record)) continue;
        const fs::path path = trash_path_of(record);
        // Counts a file only when remove really deleted one. A failure throws before the manifest
        // is saved, so the old records remain and a repeated call passes over the files already
        // gone.
        if (platform::is_present(path) && fs::remove(path)) ++deleted;
    }
    // With the default empty `restoring` nothing is added here and an empty list is saved.
    Json kept = Json::array();
    for (const Json& record : manifest.load_all()) {
        const bool away = !platform::is_present(trash_path_of(record));
        for (const Json& wanted : restoring)
            if (away && same_record(record, wanted)) kept.push_back(record);
    }
    manifest.save(kept);
    remove_empty_subfolders(manifest.folder());
    return deleted;
}

}  // namespace routes::trash
