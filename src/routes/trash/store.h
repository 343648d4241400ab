// The user trash: the folder "_trash" of the application folder, its manifest
// of trash records with the intent journal beside it, the one re-entrant lock
// that serialises every change of the trash in this process, and the pieces
// every trash operation shares: the record, the move back, and the removal
// of a trashed file's rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "routes/trash/journal.h"
#include "routes/trash/manifest_file.h"

namespace routes::trash {

// APP_DIR / "_trash"; made by the first save or move, never at start.
std::filesystem::path TRASH_DIR();

// Held from the first step on the trash folder or the manifest until the last
// save (and, for the trashing routes, their row clean-up) has ended.
std::recursive_mutex& _trash_manifest_lock();

// The manifest of TRASH_DIR, logging as "routes.trash".
ManifestFile trash_manifest();
// Its shown records; a save starts from trash_manifest().load_all().
Json _load_trash_manifest();
// The intent journal of TRASH_DIR.
core::IntentJournal trash_journal();
void _save_trash_manifest_atomic(const Json& records);

// What a trash record says about the file it names.
struct RecordFacts {
    std::optional<std::int64_t> id;
    std::string original_path;
    std::filesystem::path trash_path;
    std::string filename;
    std::string directory;
    std::string library_folder;
};

// A new record: "uid", "id", "original_path", "trash_path", "filename",
// "directory", "library_folder", then "filesize" and "moved_at" (now).
Json make_trash_record(const RecordFacts& facts, std::int64_t filesize);

// Moves a trashed file back to where it came from, never replacing a file and
// never making folders. Returns the failure's text, or nothing on success.
std::optional<std::string> move_back(const Json& record);

// Inside the caller's transaction: one "deleted" change-log entry per id, then
// the ids' tag, category, print log and stl_files rows (pending prints go
// with the row).
void delete_file_rows(core::sqlite::Connection& conn, const std::vector<std::int64_t>& ids);

// Writes a line of the "routes.trash" log at error level.
void log_trash_error(const std::string& message);

}  // namespace routes::trash
