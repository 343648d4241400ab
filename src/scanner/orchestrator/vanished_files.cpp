#include "scanner/orchestrator/vanished_files.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "core/database.h"
#include "core/library_devices.h"
#include "scanner/logging.h"
#include "scanner/orchestrator/change_detection.h"
#include "scanner/orchestrator/discovery.h"
#include "scanner/orchestrator/file_rows.h"
#include "scanner/orchestrator/file_status.h"
#include "scanner/orchestrator/scan_lines.h"
#include "scanner/watcher/folder_snapshot.h"
#include "util/path_name.h"

namespace scanner::orchestrator {

namespace fs = std::filesystem;

namespace {

using core::sqlite::Connection;
using core::sqlite::Value;

Value id_value(std::int64_t id) { return Value(static_cast<long long>(id)); }

// Missing files answer false; an existence test that fails for another
// reason (access denied) throws, so nothing is removed on a guess.
bool still_exists(const std::string& path) {
    std::error_code error;
    bool exists = fs::exists(path, error);
    if (error) throw fs::filesystem_error("cannot test the file", path, error);
    return exists;
}

// The row as it is now, when it still names the vanished file's path and
// that file is still missing. Runs under the write lock: a move that gave
// the row another path has committed, and one whose file has left but whose
// row has not yet followed is in the move journal.
std::optional<VanishedRow> still_vanished(Connection& conn, const VanishedRow& read_before) {
    const auto rows = conn.execute(
        "SELECT filepath, thumbnail_path, file_hash, filesize FROM stl_files WHERE id = ?",
        {id_value(read_before.id)});
    if (rows.empty() || rows[0]["filepath"].text_or_empty() != read_before.filepath) {
        return std::nullopt;
    }
    if (still_exists(read_before.filepath)) return std::nullopt;
    const Value& size = rows[0]["filesize"];
    return VanishedRow{read_before.id, read_before.filepath,
                       rows[0]["thumbnail_path"].text_or_empty(),
                       rows[0]["file_hash"].text_or_empty(),
                       size.type() == Value::Type::Integer ? size.as_int() : -1};
}

// The model files of the library, by size, that the index does not describe
// as they are now: where a file renamed or moved after this scan's
// discovery may be. The folder is walked on the first question only.
class UndescribedFiles {
  public:
    UndescribedFiles(Connection& conn, const std::string& folder_path)
        : conn_(conn), folder_path_(folder_path) {}

    bool has_size(std::int64_t size) {
        if (!by_size_) walk();
        auto [first, last] = by_size_->equal_range(size);
        return std::any_of(first, last, [&](const auto& file) { return !described(file.second); });
    }

  private:
    void walk() {
        by_size_.emplace();
        for (const auto& [path, stamp] : watcher::snap_folder(folder_path_).files) {
            if (is_discovery_candidate(folder_path_, path)) by_size_->emplace(stamp.size, path);
        }
    }

    // A file that has gone again or cannot be read is no place to keep a row for.
    bool described(const std::string& path) {
        const auto rows = conn_.execute(
            "SELECT file_hash, filesize, file_modified_at FROM stl_files WHERE filepath = ?",
            {Value(path)});
        try {
            return rows.empty()
                       ? false
                       : current_stored_hash(rows.front(), read_file_status(path)).has_value();
        } catch (const std::filesystem::filesystem_error&) {
            return true;
        }
    }

    Connection& conn_;
    const std::string& folder_path_;
    std::optional<std::multimap<std::int64_t, std::string>> by_size_;
};

// The row holds what the user gave the file, and the file may live on under
// a name that the next scan will find.
bool may_have_moved(Connection& conn, const VanishedRow& row, UndescribedFiles& undescribed) {
    return row.filesize >= 0 && row_has_user_data(conn, row.id) &&
           undescribed.has_size(row.filesize);
}

// The row of a file found in this scan with the same content and no user
// data of its own yet.
std::optional<VanishedRow> renamed_twin(Connection& conn, const VanishedRow& vanished,
                                        const std::unordered_set<std::string>& discovered_paths) {
    if (vanished.file_hash.empty() || vanished.file_hash == "corrupt") return std::nullopt;
    for (const auto& row : conn.execute(
             "SELECT id, filepath FROM stl_files WHERE file_hash = ? AND id != ? ORDER BY id",
             {Value(vanished.file_hash), id_value(vanished.id)})) {
        VanishedRow twin{row["id"].as_int(), row["filepath"].as_text(), "", vanished.file_hash};
        if (discovered_paths.contains(twin.filepath) && !row_has_user_data(conn, twin.id)) {
            return twin;
        }
    }
    return std::nullopt;
}

// Favorite, rating, colour, notes, tags, category links and the recorded
// prints pass from the vanished row to its twin. Embedded prints that the
// twin imported from its own archive are not doubled.
void move_user_data(Connection& conn, std::int64_t from, std::int64_t to) {
    conn.execute(
        "UPDATE stl_files SET (favorite, rating, color_label, notes, tags) = "
        "(SELECT favorite, rating, color_label, notes, tags FROM stl_files WHERE id = ?) "
        "WHERE id = ?",
        {id_value(from), id_value(to)});
    conn.execute("UPDATE file_tags SET file_id = ? WHERE file_id = ?",
                 {id_value(to), id_value(from)});
    conn.execute("UPDATE file_categories SET file_id = ? WHERE file_id = ?",
                 {id_value(to), id_value(from)});
    conn.execute(
        "UPDATE print_log SET file_id = ? WHERE file_id = ? AND NOT (embedded_in_3mf = 1 AND "
        "printed_at IN (SELECT printed_at FROM print_log WHERE file_id = ? AND embedded_in_3mf = "
        "1))",
        {id_value(to), id_value(from), id_value(to)});
}

}  // namespace

std::vector<VanishedRow> find_vanished_rows(Connection& conn, const std::string& folder_path) {
    std::vector<VanishedRow> rows;
    for (const auto& row : conn.execute("SELECT id, filepath, thumbnail_path, file_hash FROM "
                                        "stl_files WHERE library_folder = ?",
                                        {Value(folder_path)})) {
        VanishedRow read{row["id"].as_int(), row["filepath"].as_text(),
                         row["thumbnail_path"].text_or_empty(), row["file_hash"].text_or_empty()};
        if (!still_exists(read.filepath)) rows.push_back(std::move(read));
    }
    return rows;
}

namespace {

int cleanup_failed(Connection& conn, const std::exception& error) {
    conn.rollback();
    logging::_print(std::string("  │ ⚠ Cleanup-Fehler: ") + error.what());
    return 0;
}

int remove_rows_still_vanished(Connection& conn, const std::string& folder_path,
                               const std::string& thumb_dir,
                               const std::unordered_set<std::string>& discovered_paths,
                               const std::vector<VanishedRow>& read_before) {
    conn.execute("BEGIN IMMEDIATE");
    std::vector<VanishedRow> vanished;
    for (const VanishedRow& row : read_before) {
        if (auto now = still_vanished(conn, row)) vanished.push_back(std::move(*now));
    }
    if (vanished.empty()) {
        conn.rollback();
        return 0;
    }
    // Made only now, after the files were found missing under the lock: a
    // move journals its source before the file leaves it.
    core::library_devices::RemovalGuard guard(conn, folder_path);
    UndescribedFiles undescribed(conn, folder_path);
    int removed = 0;
    int deferred = 0;
    std::vector<std::string> thumbnails;
    std::vector<std::string> kept_because;
    for (const VanishedRow& row : vanished) {
        if (auto reason = guard.why_kept(row.filepath)) {
            if (std::find(kept_because.begin(), kept_because.end(), *reason) ==
                kept_because.end()) {
                kept_because.push_back(*reason);
            }
            continue;
        }
        if (auto twin = renamed_twin(conn, row, discovered_paths)) {
            move_user_data(conn, row.id, twin->id);
            logging::_print("  │ ↪ " + std::string(util::last_path_component(row.filepath)) +
                            " → " + std::string(util::last_path_component(twin->filepath)) +
                            " (Benutzerdaten übernommen)");
        } else if (may_have_moved(conn, row, undescribed)) {
            ++deferred;
            continue;
        }
        if (!delete_file_row(conn, row.id, row.filepath)) continue;
        if (!row.thumbnail_path.empty()) thumbnails.push_back(row.thumbnail_path);
        ++removed;
    }
    for (const std::string& reason : kept_because) {
        logging::_print("  │ ⚠ Cleanup übersprungen: " + reason);
    }
    if (deferred > 0) {
        logging::_print("  │ Cleanup: " + std::to_string(deferred) +
                        " Dateien mit Benutzerdaten bis zum nächsten Scan behalten "
                        "(womöglich umbenannt)");
    }
    if (removed == 0) {
        conn.rollback();
        return 0;
    }
    conn.commit();
    for (const std::string& name : thumbnails) remove_unshared_thumbnail(conn, thumb_dir, name);
    logging::_print("  │ Cleanup: " + std::to_string(removed) +
                    " gelöschte Dateien aus DB entfernt");
    return removed;
}

}  // namespace

int remove_vanished_rows(Connection& conn, const std::string& folder_path,
                         const std::string& thumb_dir,
                         const std::unordered_set<std::string>& discovered_paths,
                         const std::vector<VanishedRow>& read_before) {
    if (read_before.empty()) return 0;
    try {
        return remove_rows_still_vanished(conn, folder_path, thumb_dir, discovered_paths,
                                          read_before);
    } catch (const std::exception& error) {
        return cleanup_failed(conn, error);
    }
}

int remove_vanished_files(Connection& conn, const std::string& folder_path,
                          const std::string& thumb_dir,
                          const std::unordered_set<std::string>& discovered_paths) {
    std::vector<VanishedRow> read_before;
    try {
        read_before = find_vanished_rows(conn, folder_path);
    } catch (const std::exception& error) {
        return cleanup_failed(conn, error);
    }
    return remove_vanished_rows(conn, folder_path, thumb_dir, discovered_paths, read_before);
}

}  // namespace scanner::orchestrator
