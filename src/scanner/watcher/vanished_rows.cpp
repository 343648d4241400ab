#include "scanner/watcher/vanished_rows.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/database.h"
#include "core/sqlite.h"

namespace scanner::watcher {

namespace {

namespace fs = std::filesystem;
using core::sqlite::Connection;
using core::sqlite::Value;

constexpr std::chrono::milliseconds kBusyWait{10'000};

Connection open_connection(const std::string& db_path) {
    Connection conn = Connection::open(db_path, kBusyWait);
    conn.execute("PRAGMA journal_mode=WAL");
    conn.execute("PRAGMA foreign_keys=ON");
    return conn;
}

// The thumbnail name of the deleted row, or empty when it had none.
std::optional<std::string> delete_row(Connection& conn, const std::string& path) {
    const auto rows =
        conn.execute("SELECT id, thumbnail_path FROM stl_files WHERE filepath = ?", {Value(path)});
    if (rows.empty()) return std::nullopt;
    const std::int64_t id = rows.front()["id"].as_int();
    const Value& thumbnail = rows.front()["thumbnail_path"];
    core::database::log_file_changes(conn, std::vector<std::int64_t>{id}, "deleted");
    for (const char* sql :
         {"DELETE FROM print_log WHERE file_id = ?", "DELETE FROM file_tags WHERE file_id = ?",
          "DELETE FROM file_categories WHERE file_id = ?", "DELETE FROM stl_files WHERE id = ?"}) {
        conn.execute(sql, {Value(static_cast<long long>(id))});
    }
    return thumbnail.type() == Value::Type::Text ? thumbnail.as_text() : std::string();
}

bool is_bare_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// Identical files share one thumbnail: it stays while another row shows it.
void remove_thumbnail(Connection& conn, const std::string& thumb_dir, const std::string& name) {
    if (!is_bare_file_name(name)) return;
    if (!conn.execute("SELECT 1 FROM stl_files WHERE thumbnail_path = ? LIMIT 1", {Value(name)})
             .empty()) {
        return;
    }
    std::error_code ignored;
    fs::remove(fs::path(thumb_dir) / name, ignored);
}

}  // namespace

std::vector<std::string> delete_vanished_rows(const std::string& db_path,
                                              const std::string& thumb_dir,
                                              const std::vector<std::string>& paths) {
    std::vector<std::string> deleted;
    if (paths.empty()) return deleted;
    Connection conn = open_connection(db_path);
    std::vector<std::string> thumbnails;
    for (const std::string& path : paths) {
        if (std::optional<std::string> thumbnail = delete_row(conn, path)) {
            deleted.push_back(path);
            if (!thumbnail->empty()) thumbnails.push_back(std::move(*thumbnail));
        }
    }
    conn.commit();
    for (const std::string& name : thumbnails) {
        try {
            remove_thumbnail(conn, thumb_dir, name);
        } catch (const core::sqlite::Error&) {
            // The rows are gone; a thumbnail left behind is only a stray file.
        }
    }
    return deleted;
}

}  // namespace scanner::watcher
