// What the index holds of one library folder, as the library watcher reads
// it: the rows below the folder, and whether a row describes its file as it
// is on disk now (the test by which a scan leaves a file unread). The watcher
// counts a change as taken in only once the index describes the file, and
// its first look at start compares the disk with these rows.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "core/sqlite.h"

namespace scanner::watcher {

class IndexedRows {
  public:
    // The stl_files rows whose path lies below the folder, read at once on a
    // connection of its own. Throws when the database cannot be read.
    IndexedRows(const std::string& db_path, const std::string& folder);

    // True when the path has a row that holds the file's content hash for
    // its present size and modification time; false without a row, for a
    // placeholder row, or when the file cannot be read.
    bool describes(const std::string& path) const;
    std::vector<std::string> paths() const;

  private:
    std::vector<core::sqlite::Row> rows_;
    std::unordered_map<std::string, std::size_t> by_path_;
};

// Sets this process's scan options from the configuration as it is now, so
// that orchestrator::is_discovery_candidate answers as the scanner's next
// scan will: only the files it takes can ever be described.
void take_scan_options();

}  // namespace scanner::watcher
