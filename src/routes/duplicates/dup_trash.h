// The duplicate trash: the folder "_duplicates" of the application folder,
// where copies the user sets aside wait with a manifest of their own, apart
// from the user trash. One mutex serialises its routes, so two moves never
// pick the same name and no save loses another's record; a move is written
// to the folder's journal before it happens, for the start-up to settle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "routes/trash/batch.h"

namespace routes::duplicates {

// APP_DIR / "_duplicates"; made when a route first needs it.
std::filesystem::path DUP_TRASH_DIR();

// The record of the row's file at dest: the trash record without "filesize".
nlohmann::ordered_json dup_trash_record(const trash::TrashRow& row,
                                        const std::filesystem::path& dest);

// POST /api/duplicates/move/{file_id}: {"moved": true, "dest": ...}. 404 "File
// not found" / "File not found on disk". A failed record save or row clean-up
// brings the file back (500).
nlohmann::ordered_json api_move_duplicate(std::int64_t file_id);
// GET /api/duplicates/trash: records with "filesize" and "exists" added.
nlohmann::ordered_json api_list_duplicate_trash();
// POST /api/duplicates/restore/{uid}: {"restored": true, "path": ...}.
nlohmann::ordered_json api_restore_duplicate(const std::string& uid);
// DELETE /api/duplicates/trash/{uid}: {"deleted": true}.
nlohmann::ordered_json api_delete_duplicate_permanent(const std::string& uid);
// DELETE /api/duplicates/trash: {"deleted": n}.
nlohmann::ordered_json api_empty_duplicate_trash();

}  // namespace routes::duplicates
