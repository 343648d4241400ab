// The removal of vanished files at the end of a folder scan: the row of every
// file of the folder that no longer exists goes, with its print history, tag
// and category links and its thumbnail, unless its drive is only away. A file
// that was renamed or moved within the folder keeps the user's data: it passes
// to the row of the file with the same content that this scan found. A row
// with user data whose file may have been renamed after discovery (the
// folder holds a file of its size that the index does not describe yet)
// stays for the next scan to decide.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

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

// The two steps of remove_vanished_files. The rows are read and their files
// tested without a lock, so a file moved meanwhile (POST /api/files/move) may
// be among them: the removal takes the write lock and removes a row only
// while it still names the path found missing, that file is still missing
// and no journalled move has it as its source.
struct VanishedRow {
    std::int64_t id = 0;
    std::string filepath;
    std::string thumbnail_path;
    std::string file_hash;
    std::int64_t filesize = -1;
};
// The folder's rows whose files are missing; throws when a file cannot be tested.
std::vector<VanishedRow> find_vanished_rows(core::sqlite::Connection& conn,
                                            const std::string& folder_path);
int remove_vanished_rows(core::sqlite::Connection& conn, const std::string& folder_path,
                         const std::string& thumb_dir,
                         const std::unordered_set<std::string>& discovered_paths,
                         const std::vector<VanishedRow>& read_before);

}  // namespace scanner::orchestrator
