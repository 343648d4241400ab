// What both trash folders (the user trash and the duplicate trash) do with
// their records: list them with their sizes on disk, restore one to its
// former place, delete one for good, and empty the folder. A record whose
// "trash_path" does not lie inside its folder is never acted on: an edited
// manifest cannot move or delete other files. The caller holds the folder's
// lock where one is needed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "routes/trash/manifest_file.h"

namespace routes::trash {

// {"files", "count", "total_size"}: the loaded records with "filesize" the
// size on disk (0 when gone), and "exists" after it when mark_exists.
Json list_records(const ManifestFile& manifest, bool mark_exists);

struct RestoredFile {
    Json record;
    std::filesystem::path destination;
};

// Called with the record and its destination just before the file moves; a
// failure it throws leaves the file in the trash.
using BeforeMove =
    std::function<void(const Json& record, const std::filesystem::path& destination)>;

// Moves the record's file back to its "original_path", or to a free
// "<stem>_restored_<n><suffix>" beside it, its missing folders made; the
// manifest keeps the record. 404 "Trash entry not found" for an unknown uid,
// 404 "Trashed file no longer exists" (the record removed) when its file
// vanished, 422 "Trash entry has no valid original_path" when the record's
// place is no absolute path or has a "." or ".." step.
RestoredFile move_record_out(const ManifestFile& manifest, const std::string& uid,
                             const BeforeMove& before_move = {});

// Saves every record but this one: a uid given twice loses only this record.
void forget_record(const ManifestFile& manifest, const Json& record);

// move_record_out, then forget_record; when that save fails the file goes
// back into the trash.
RestoredFile restore_record(const ManifestFile& manifest, const std::string& uid);

// Deletes the record's file and saves the manifest without the record; 404
// "Trash entry not found" for an unknown uid or a record whose file is gone.
void delete_record(const ManifestFile& manifest, const std::string& uid);

// Deletes every recorded file, saves the manifest with none but the records
// of `restoring` whose files have left the folder (restores under way, each
// settled by its own journal entry) and removes the subfolders that became
// empty; returns the number of files deleted.
std::int64_t empty_folder(const ManifestFile& manifest, const Json& restoring = Json::array());

}  // namespace routes::trash
