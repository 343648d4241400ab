// The removal of one file's index row, as every clean-up of vanished files
// does it (the scan's and the watcher's): the row with what hangs on it, then,
// after the commit, its thumbnail unless another row still shows it.
#pragma once

#include <cstdint>
#include <string>

#include "core/sqlite.h"

namespace scanner::orchestrator {

// On the caller's transaction: a "deleted" entry of the file change log, the
// row's print_log, file_tags and file_categories rows, then the stl_files row
// (with foreign keys on, its pending prints go with it).
void delete_file_row(core::sqlite::Connection& conn, std::int64_t id);

// After the commit: removes the thumbnail named `name` from thumb_dir, unless
// it is no bare file name (it could lie outside the folder) or a remaining
// row holds it (identical files share one thumbnail). Missing files are fine.
void remove_unshared_thumbnail(core::sqlite::Connection& conn, const std::string& thumb_dir,
                               const std::string& name);

}  // namespace scanner::orchestrator
