// The removal of vanished files at the end of a folder scan: the row of every
// file of the folder that no longer exists goes, with its print history, tag
// and category links and its thumbnail, unless its drive is only away. A file
// that was renamed or moved within the folder keeps the user's data: it passes
// to the row of the file with the same content that this scan found.
#pragma once

#include <string>
#include <unordered_set>

#include "core/sqlite.h"

namespace scanner::orchestrator {

// Runs on a connection with nothing pending. A vanished file keeps its row
// where the record of the folder's drives says the file may only be out of
// sight (core::library_devices), with one "  │ ⚠ Cleanup übersprungen: "
// line per reason. All removals are one transaction, committed before any
// thumbnail is deleted; a thumbnail that a remaining row still names is kept. Any failure rolls the
// removal back and is logged as "  │ ⚠ Cleanup-Fehler: ". Returns the number of rows removed.
int remove_vanished_files(core::sqlite::Connection& conn, const std::string& folder_path,
                          const std::string& thumb_dir,
                          const std::unordered_set<std::string>& discovered_paths);

}  // namespace scanner::orchestrator
