/*
 * Decides by device numbers whether the rows of vanished files may be deleted, and keeps the
 * records this rests on. A completed scan calls record_devices, which writes or refreshes one row
 * for the library folder and for each mount point in it. A RemovalGuard loads those rows once, and
 * why_kept then tests a path against the move journal, the state of the whole folder, its deepest
 * record and its nearest existing directory; the first objection wins. Both sides classify a
 * folder through state_of, so a change there alters what is deleted and what is recorded. Records
 * are keyed by the library folder's text as configured, while paths are compared without a
 * trailing slash.
 */
#include "core/library_devices.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "core/file_move_journal.h"
#include "platform/mounts.h"
#include "util/time_text.h"

namespace core::library_devices {

namespace {

using sqlite::Connection;
using sqlite::Value;

// What a recorded folder looks like now against its record.
enum class State {
    same,     // on the recorded device
    missing,  // cannot be seen
    away,     // the drive that held it is gone: it now lies on a drive further up
    changed,  // on another device at the same place (or a drive was mounted above it since)
};

enum class Listing { missing, unreadable, empty, filled };

std::int64_t device_number(dev_t device) { return static_cast<std::int64_t>(device); }

// The device is compared first, so a drive mounted elsewhere with the same number still counts as
// same. With another device the mount roots decide: recorded "/mnt/usb" and now "/" is away,
// because the path fell back to the drive above; recorded and now "/mnt/usb" is changed.
State state_of(const DeviceRecord& record, const std::optional<platform::Place>& now) {
    if (!now) return State::missing;
    if (device_number(now->device) == record.device) return State::same;
    if (platform::is_strictly_below(record.mount_root, now->mount_root)) return State::away;
    return State::changed;
}

// Callers read an empty result as permission to delete, so State::same alone may give one. The
// final return is reached by no enumerator.
std::optional<std::string> reason_for(State state, const std::string& path) {
    switch (state) {
        case State::same:
            return std::nullopt;
        case State::missing:
            return path + " nicht gefunden (Laufwerk nicht eingehängt?)";
        case State::away:
            return "Laufwerk von " + path + " nicht eingehängt";
        case State::changed:
            return "anderes Laufwerk in " + path;
    }
    return std::nullopt;
}

// unique_ptr skips its deleter for a null pointer, so a failed opendir does not reach closedir.
struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Stops at the first real entry, so a large folder costs no more than a small one.
Listing list_folder(const std::string& folder) {
    std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
    if (!dir) return errno == ENOENT || errno == ENOTDIR ? Listing::missing : Listing::unreadable;
    // readdir returns null both at the end and on an error, and errno alone tells them apart.
    // Without this reset an old value could make an empty folder look unreadable.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        // An empty folder still lists these two names.
        if (name != "." && name != "..") return Listing::filled;
    }
    return errno == 0 ? Listing::empty : Listing::unreadable;
}

struct IndexedFile {
    std::int64_t id;
    std::string filepath;
};

// The library folder's rows whose files lie at or below path.
std::vector<IndexedFile> rows_below(Connection& conn, const std::string& library_folder,
                                    const std::string& path) {
    // The library folder is matched by its configured text, trailing slash included, as the rows
    // store it.
    std::string sql = "SELECT id, filepath FROM stl_files WHERE library_folder = ?";
    sqlite::Params params{Value(library_folder)};
    // For the library folder itself the first condition already selects every row, so no prefix is
    // needed.
    if (path != platform::without_trailing_slash(library_folder)) {
        // The closing slash keeps siblings out: "/lib/a" becomes "/lib/a/", which matches
        // "/lib/a/x.stl" but not "/lib/ab.stl". The root already ends in one.
        const std::string prefix = path == "/" ? path : path + "/";
        // Comparing with substr instead of LIKE keeps "%" and "_" in folder names literal. The
        // prefix is bound twice, once for its length and once for the comparison.
        sql += " AND substr(filepath, 1, length(?)) = ?";
        params.emplace_back(prefix);
        params.emplace_back(prefix);
    }
    std::vector<IndexedFile> rows;
    for (const auto& row : conn.execute(sql, params)) {
        rows.push_back({row[0].as_int(), row[1].as_text()});
    }
    return rows;
}

// A folder on another device than recorded holds the library's drive again
// when a file indexed before this scan is back below it, or when no file
// below it is missing (the record protects nothing).
bool drive_is_back(Connection& conn, const std::string& library_folder, const std::string& path,
                   std::int64_t newest_row_before_scan) {
    bool any_missing = false;
    for (const IndexedFile& row : rows_below(conn, library_folder, path)) {
        std::error_code error;
        const bool exists = std::filesystem::exists(row.filepath, error);
        // A file that cannot be checked proves nothing, so the old record stays.
        if (error) return false;
        // Rows added by this scan have higher ids and show merely that the present drive holds
        // files. With a limit of 40, finding row 38 proves the return, finding row 41 does not.
        if (exists && row.id <= newest_row_before_scan) return true;
        any_missing = any_missing || !exists;
    }
    // Without rows the loop leaves any_missing false, so a folder with nothing to protect accepts
    // its new device.
    return !any_missing;
}

// Inserts or overwrites: the conflict target is the table's primary key, so a folder has one
// record, and writing it again replaces the device, the mount root and the time.
void write_record(Connection& conn, const std::string& library_folder, const std::string& path,
                  const platform::Place& place) {
    conn.execute(
        "INSERT INTO library_devices (library_folder, path, device, mount_root, recorded_at) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT (library_folder, path) DO UPDATE SET "
        "device = excluded.device, mount_root = excluded.mount_root, "
        "recorded_at = excluded.recorded_at",
        {Value(library_folder), Value(path),
         Value(static_cast<long long>(device_number(place.device))), Value(place.mount_root),
         Value(util::local_iso_now())});
}

void erase_record(Connection& conn, const std::string& library_folder, const std::string& path) {
    conn.execute("DELETE FROM library_devices WHERE library_folder = ? AND path = ?",
                 {Value(library_folder), Value(path)});
}

}  // namespace

void create_table(Connection& conn) {
    conn.execute(
        "CREATE TABLE IF NOT EXISTS library_devices ("
        "library_folder TEXT NOT NULL, "
        "path TEXT NOT NULL, "
        "device INTEGER NOT NULL, "
        "mount_root TEXT NOT NULL, "
        "recorded_at TEXT, "
        "PRIMARY KEY (library_folder, path))");
}

// Gives an empty list for a folder that was not recorded. The order by path is not the one
// RemovalGuard searches in; its constructor sorts again.
std::vector<DeviceRecord> read_records(Connection& conn, const std::string& library_folder) {
    std::vector<DeviceRecord> records;
    for (const auto& row :
         conn.execute("SELECT path, device, mount_root FROM library_devices WHERE "
                      "library_folder = ? ORDER BY path",
                      {Value(library_folder)})) {
        records.push_back({row[0].as_text(), row[1].as_int(), row[2].as_text()});
    }
    return records;
}

// ---- RemovalGuard ----

RemovalGuard::RemovalGuard(Connection& conn, const std::string& library_folder)
    : folder_(platform::without_trailing_slash(library_folder)),
      records_(read_records(conn, library_folder)),
      moving_(file_move_journal::journalled_sources(conn.file())) {
    // Asks for the library folder's own record; records of mount points inside it do not count.
    const bool recorded = std::any_of(records_.begin(), records_.end(),
                                      [&](const DeviceRecord& r) { return r.path == folder_; });
    switch (list_folder(folder_)) {
        case Listing::missing:
            // An early return leaves records_ unsorted and perhaps without an entry for folder_.
            // That is sound because why_kept returns whole_folder_kept_ before it looks at the
            // records.
            whole_folder_kept_ = reason_for(State::missing, folder_);
            return;
        case Listing::unreadable:
            whole_folder_kept_ = "Bibliotheksordner nicht lesbar";
            return;
        case Listing::empty:
            // Without a record an empty folder may be the mount point of a
            // drive that is away; with one, the record tells.
            if (!recorded) {
                whole_folder_kept_ = "Bibliotheksordner leer (Laufwerk nicht eingehängt?)";
                return;
            }
            break;
        case Listing::filled:
            break;
    }
    if (!recorded) {
        // Not recorded yet: the folder is judged as it is now.
        const std::optional<platform::Place> now = platform::place_of(folder_);
        if (!now) {
            whole_folder_kept_ = reason_for(State::missing, folder_);
            return;
        }
        // Held in memory for this guard; the table is written by record_devices.
        records_.push_back({folder_, device_number(now->device), now->mount_root});
    }
    // Longest path first puts a nested folder before the one around it: "/lib/usb" comes before
    // "/lib", so the first match in deepest_record_above is the deepest.
    std::stable_sort(
        records_.begin(), records_.end(),
        [](const DeviceRecord& a, const DeviceRecord& b) { return a.path.size() > b.path.size(); });
}

// The checks run from the journal to the directories, and the cheap lookups come before those that
// touch the file system.
std::optional<std::string> RemovalGuard::why_kept(const std::string& vanished_path) {
    if (moving_.contains(vanished_path)) return "Verschiebung nicht abgeschlossen";
    if (whole_folder_kept_) return whole_folder_kept_;
    const DeviceRecord& record = deepest_record_above(vanished_path);
    if (auto reason = why_record_fails(record)) return reason;
    // The nearest folder of the file that still exists lies on the recorded
    // drive, unless a drive was mounted below the record since: that one
    // hides the file rather than deleting it.
    for (std::string dir = platform::parent_of(vanished_path);
         platform::is_strictly_below(dir, record.path); dir = platform::parent_of(dir)) {
        const std::optional<std::int64_t> device = device_of(dir);
        // A directory that is gone too tells nothing about the drive, so its parent is asked.
        if (!device) continue;
        if (*device != record.device) return "Laufwerk in " + dir + " noch nicht erfasst";
        // The nearest existing directory settles it; those above are not asked.
        break;
    }
    return std::nullopt;
}

// The fallback dereferences its result unchecked and relies on the constructor having put folder_
// into records_, which holds whenever whole_folder_kept_ is empty. The reference stays valid
// because records_ does not change after construction.
const DeviceRecord& RemovalGuard::deepest_record_above(const std::string& path) const {
    for (const DeviceRecord& record : records_) {
        if (platform::is_strictly_below(path, record.path)) return record;
    }
    return *std::find_if(records_.begin(), records_.end(),
                         [&](const DeviceRecord& r) { return r.path == folder_; });
}

// Each record is looked at once and its verdict kept for the guard's lifetime, so all files below
// one folder get the same answer. A drive mounted later is noticed by the next guard.
std::optional<std::string> RemovalGuard::why_record_fails(const DeviceRecord& record) {
    auto known = record_verdicts_.find(record.path);
    if (known == record_verdicts_.end()) {
        const State state = state_of(record, platform::place_of(record.path));
        known = record_verdicts_.emplace(record.path, reason_for(state, record.path)).first;
    }
    return known->second;
}

// Absence is remembered as well, so thousands of files lost from one directory cost one lookup.
std::optional<std::int64_t> RemovalGuard::device_of(const std::string& path) {
    auto known = devices_.find(path);
    if (known == devices_.end()) {
        const std::optional<dev_t> device = platform::device_of(path);
        known =
            devices_.emplace(path, device ? std::optional(device_number(*device)) : std::nullopt)
                .first;
    }
    return known->second;
}

// ---- writing the record ----

void record_devices(Connection& conn, const std::string& library_folder,
                    std::int64_t newest_row_before_scan) {
    const std::string folder = platform::without_trailing_slash(library_folder);
    const std::vector<DeviceRecord> records = read_records(conn, library_folder);
    std::vector<std::string> paths{folder};
    for (std::string& point : platform::mount_points_below(folder)) paths.push_back(point);
    // Recorded folders that are no longer mount points join the list, otherwise the record of an
    // absent drive would not be examined below.
    for (const DeviceRecord& record : records) {
        if (std::find(paths.begin(), paths.end(), record.path) == paths.end()) {
            paths.push_back(record.path);
        }
    }
    for (const std::string& path : paths) {
        const std::optional<platform::Place> now = platform::place_of(path);
        auto record = std::find_if(records.begin(), records.end(),
                                   [&](const DeviceRecord& r) { return r.path == path; });
        if (record == records.end()) {
            // A new folder that cannot be seen gets no record, since there is no device to store.
            if (now) write_record(conn, library_folder, path, *now);
            continue;
        }
        switch (state_of(*record, now)) {
            case State::same:
                // Written even though the device is the same, because the mount root may differ
                // and the time is renewed. State::same and State::changed imply that now holds a
                // value.
                write_record(conn, library_folder, path, *now);
                break;
            case State::changed:
                // Otherwise the old record stays, and the guard goes on refusing removals below
                // this path.
                if (drive_is_back(conn, library_folder, path, newest_row_before_scan)) {
                    write_record(conn, library_folder, path, *now);
                }
                break;
            // The library folder's own record survives here even without rows; it goes with
            // forget.
            case State::missing:
            case State::away:
                // A mount point that is gone for good is forgotten once no
                // row below it needs its record.
                if (path != folder && rows_below(conn, library_folder, path).empty()) {
                    erase_record(conn, library_folder, path);
                }
                break;
        }
    }
}

// Removes the records of the mount points too, as they share the library folder's text.
void forget(Connection& conn, const std::string& library_folder) {
    conn.execute("DELETE FROM library_devices WHERE library_folder = ?", {Value(library_folder)});
}

}  // namespace core::library_devices
