// The start-up reconcile of a trash folder: every move that a kill cut short
// is settled before the first request. A file the journal names gets its
// record (and its rows go) or stays where it is. Every restore the journal
// names ends: where the file at its destination is provably the trashed one
// (its content hash, or its size and time to the nanosecond) and a row may
// be written there, the row gets the saved user data before the record goes;
// otherwise the file goes back into the trash and its record is listed
// again. A record without an entry is never taken for a restore, whatever
// file lies at its former place. A file in the folder that no record names
// gets one from its row, while the row is there. Runs without other users of
// the folder, under its lock.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/sqlite.h"
#include "routes/trash/batch.h"
#include "routes/trash/manifest_file.h"

namespace routes::trash {

struct TrashFolder {
    ManifestFile manifest;
    // The folder's record for a row's file found at trash_path, read on conn.
    std::function<Json(core::sqlite::Connection& conn, const TrashRow& row,
                       const std::filesystem::path& trash_path)>
        record_for_row;
    // Whether a restore from this folder writes the file's row (and so is
    // finished at start when a kill cut it short).
    bool restores_rows = false;
};

// Settles the folder's journal and its files without a record; logs what it
// changes. Throws on a failure of the disk or the database.
void reconcile_folder(const TrashFolder& folder);

}  // namespace routes::trash
