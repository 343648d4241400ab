// The removal of one file's index row, as every clean-up of vanished files
// does it (the scan's and the watcher's): the row with what hangs on it, then,
// after the commit, its thumbnail unless another row still shows it. Also
// whether the user has given a row anything of their own.
#pragma once

#include <cstdint>
#include <string>

#include "core/sqlite.h"

namespace scanner::orchestrator {

// On the caller's transaction, and only while the row still names filepath
// (a move may have given it its new path since the caller read it): the
// stl_files row, its print_log, file_tags and file_categories rows (with
// foreign keys on, its pending prints go with it), then a "deleted" entry of
// the file change log. Returns false and changes nothing when the row is gone
// or names another path.
bool delete_file_row(core::sqlite::Connection& conn, std::int64_t id, const std::string& filepath);

// Whether the user has touched the row: a favourite, rating, colour, notes or
// tags of their own, a tag or category link, or a print they recorded (prints
// read from the file's own archive do not count). A missing row counts as
// touched, so that nothing is decided on a row that is not there.
bool row_has_user_data(core::sqlite::Connection& conn, std::int64_t id);

// After the commit: removes the thumbnail named `name` from thumb_dir, unless
// it is no bare file name (it could lie outside the folder) or a remaining
// row holds it (identical files share one thumbnail). Missing files are fine.
void remove_unshared_thumbnail(core::sqlite::Connection& conn, const std::string& thumb_dir,
                               const std::string& name);

}  // namespace scanner::orchestrator
