#include "scanner/orchestrator/vanished_files.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "core/database.h"
#include "core/library_devices.h"
#include "scanner/logging.h"
#include "scanner/orchestrator/file_rows.h"
#include "scanner/orchestrator/scan_lines.h"
#include "util/path_name.h"

namespace scanner::orchestrator {

namespace fs = std::filesystem;

namespace {

using core::sqlite::Connection;
using core::sqlite::Value;

struct FolderRow {
    std::int64_t id;
    std::string filepath;
    std::string thumbnail_path;
    std::string file_hash;
};

Value id_value(std::int64_t id) { return Value(static_cast<long long>(id)); }

std::vector<FolderRow> folder_rows(Connection& conn, const std::string& folder_path) {
    std::vector<FolderRow> rows;
    for (const auto& row : conn.execute("SELECT id, filepath, thumbnail_path, file_hash FROM "
                                        "stl_files WHERE library_folder = ?",
                                        {Value(folder_path)})) {
        rows.push_back({row["id"].as_int(), row["filepath"].as_text(),
                        row["thumbnail_path"].text_or_empty(), row["file_hash"].text_or_empty()});
    }
    return rows;
}

// Missing files answer false; an existence test that fails for another
// reason (access denied) throws, so nothing is removed on a guess.
bool still_exists(const std::string& path) {
    std::error_code error;
    bool exists = fs::exists(path, error);
    if (error) throw fs::filesystem_error("cannot test the file", path, error);
    return exists;
}

// The user has touched the row: a field of their own, a tag or category
// link, or a print they recorded.
bool has_user_data(Connection& conn, std::int64_t id) {
    auto rows = conn.execute(
        "SELECT favorite, rating, color_label, notes, tags FROM stl_files WHERE id = ?",
        {id_value(id)});
    if (rows.empty()) return true;
    const auto& row = rows.front();
    auto nonzero = [](const Value& v) {
        return !v.is_null() && v.type() != Value::Type::Text && v.as_int() != 0;
    };
    auto nonblank = [](const Value& v, std::string_view blank) {
        return !v.is_null() &&
               !(v.type() == Value::Type::Text && (v.as_text().empty() || v.as_text() == blank));
    };
    if (nonzero(row["favorite"]) || nonzero(row["rating"]) || nonblank(row["color_label"], "") ||
        nonblank(row["notes"], "") || nonblank(row["tags"], "[]")) {
        return true;
    }
    return !conn.execute(
                    "SELECT 1 FROM file_tags WHERE file_id = ? UNION ALL "
                    "SELECT 1 FROM file_categories WHERE file_id = ? UNION ALL "
                    "SELECT 1 FROM print_log WHERE file_id = ? AND embedded_in_3mf = 0 "
                    "LIMIT 1",
                    {id_value(id), id_value(id), id_value(id)})
                .empty();
}

// The row of a file found in this scan with the same content and no user
// data of its own yet.
std::optional<FolderRow> renamed_twin(Connection& conn, const FolderRow& vanished,
                                      const std::unordered_set<std::string>& discovered_paths) {
    if (vanished.file_hash.empty() || vanished.file_hash == "corrupt") return std::nullopt;
    for (const auto& row : conn.execute(
             "SELECT id, filepath FROM stl_files WHERE file_hash = ? AND id != ? ORDER BY id",
             {Value(vanished.file_hash), id_value(vanished.id)})) {
        FolderRow twin{row["id"].as_int(), row["filepath"].as_text(), "", vanished.file_hash};
        if (discovered_paths.contains(twin.filepath) && !has_user_data(conn, twin.id)) return twin;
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

int remove_vanished_files(Connection& conn, const std::string& folder_path,
                          const std::string& thumb_dir,
                          const std::unordered_set<std::string>& discovered_paths) {
    try {
        int removed = 0;
        std::vector<std::string> thumbnails;
        std::optional<core::library_devices::RemovalGuard> guard;
        std::vector<std::string> kept_because;
        for (const FolderRow& row : folder_rows(conn, folder_path)) {
            if (still_exists(row.filepath)) continue;
            if (!guard) guard.emplace(conn, folder_path);
            if (auto reason = guard->why_kept(row.filepath)) {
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
            }
            delete_file_row(conn, row.id);
            if (!row.thumbnail_path.empty()) thumbnails.push_back(row.thumbnail_path);
            ++removed;
        }
        for (const std::string& reason : kept_because) {
            logging::_print("  │ ⚠ Cleanup übersprungen: " + reason);
        }
        if (removed == 0) return 0;
        conn.commit();
        for (const std::string& name : thumbnails) remove_unshared_thumbnail(conn, thumb_dir, name);
        logging::_print("  │ Cleanup: " + std::to_string(removed) +
                        " gelöschte Dateien aus DB entfernt");
        return removed;
    } catch (const std::exception& error) {
        conn.rollback();
        logging::_print(std::string("  │ ⚠ Cleanup-Fehler: ") + error.what());
        return 0;
    }
}

}  // namespace scanner::orchestrator
