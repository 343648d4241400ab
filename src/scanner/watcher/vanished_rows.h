// The removal of the index rows of files that vanished from a watched
// library folder: each row with its change-log entry, print history, tag and
// category links and pending prints, and afterwards its thumbnail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace scanner::watcher {

// One transaction on a connection of its own (10 s busy wait, write-ahead
// log, foreign keys on): for each path with a row in stl_files, a "deleted"
// change, then its print_log, file_tags and file_categories rows and the
// row itself (its pending prints go with it). After the commit each deleted
// row's thumbnail is removed when it is a bare file name inside thumb_dir
// that no remaining row holds. Returns the paths whose rows were deleted, in
// their order. A database failure is thrown and leaves every row in place.
std::vector<std::string> delete_vanished_rows(const std::string& db_path,
                                              const std::string& thumb_dir,
                                              const std::vector<std::string>& paths);

// The rows of stl_files with an id above `after`, read on a connection of
// its own, and the highest id in the table (`after` when none is higher).
// A scan may index a file that no walk of the watcher saw, because it came
// and went between two walks: these rows let the next poll judge it. Row ids
// are never reused (AUTOINCREMENT), so a row written again after the watcher
// deleted it is found again.
struct RowsIndexedAfter {
    std::int64_t newest_id = 0;
    std::vector<std::string> paths;
};
RowsIndexedAfter rows_indexed_after(const std::string& db_path, std::int64_t after);
// The highest id of stl_files, 0 for an empty table.
std::int64_t newest_row_id(const std::string& db_path);

}  // namespace scanner::watcher
