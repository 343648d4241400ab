// The record of the drives a library folder's files lie on: the device of the
// library folder and of every mount point inside it, written when a scan of
// the folder completes. The scanner and the watcher judge by it whether the
// rows of files that vanished may go: a drive that is not mounted, or another
// one in its place, never costs the user's rows; a folder the user emptied does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/sqlite.h"

namespace core::library_devices {

// Creates the table "library_devices" when it is missing. init_db runs it on
// every start, so a database made before the record existed gets it too.
void create_table(sqlite::Connection& conn);

// One recorded folder: the library folder itself or a mount point inside it.
struct DeviceRecord {
    std::string path;         // without trailing "/"
    std::int64_t device = 0;  // st_dev
    std::string mount_root;   // where the drive that held path began above it
};

// The records of one library folder (its text exactly as configured).
std::vector<DeviceRecord> read_records(sqlite::Connection& conn, const std::string& library_folder);

// Judges the vanished files of one library folder. Made once per scan or
// poll (it reads the record, the journal of file moves and looks at the
// folders then); ask it for each file that is gone. Throws only when the
// record cannot be read.
class RemovalGuard {
  public:
    RemovalGuard(sqlite::Connection& conn, const std::string& library_folder);

    // Nothing when the row of the file at vanished_path (below the library
    // folder) may be removed; otherwise why it stays, the text of the line
    // "  │ ⚠ Cleanup übersprungen: <reason>".
    // The source of a journalled move keeps its row: the move is settled by
    // the API (core::file_move_journal).
    std::optional<std::string> why_kept(const std::string& vanished_path);

  private:
    const DeviceRecord& deepest_record_above(const std::string& path) const;
    std::optional<std::string> why_record_fails(const DeviceRecord& record);
    std::optional<std::int64_t> device_of(const std::string& path);

    std::string folder_;
    std::vector<DeviceRecord> records_;  // deepest path first
    std::set<std::string> moving_;       // sources of journalled moves
    std::optional<std::string> whole_folder_kept_;
    std::map<std::string, std::optional<std::string>> record_verdicts_;
    std::map<std::string, std::optional<std::int64_t>> devices_;
};

// After a completed scan of library_folder, in the caller's transaction:
// records the device of the folder and of every mount point in it. A record
// that keeps rows (its drive is missing or another one is in its place) stays
// until that drive is back: until a row older than the scan
// (id <= newest_row_before_scan) is found again below it, or no row below it
// has a missing file.
void record_devices(sqlite::Connection& conn, const std::string& library_folder,
                    std::int64_t newest_row_before_scan);

// Drops the record of a library folder that leaves the library (in the
// caller's transaction).
void forget(sqlite::Connection& conn, const std::string& library_folder);

}  // namespace core::library_devices
