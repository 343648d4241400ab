#include "scanner/orchestrator/file_rows.h"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/database.h"

namespace scanner::orchestrator {

namespace {

using core::sqlite::Value;

bool is_bare_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

}  // namespace

void delete_file_row(core::sqlite::Connection& conn, std::int64_t id) {
    core::database::log_file_changes(conn, std::vector<std::int64_t>{id}, "deleted");
    for (const char* sql :
         {"DELETE FROM print_log WHERE file_id = ?", "DELETE FROM file_tags WHERE file_id = ?",
          "DELETE FROM file_categories WHERE file_id = ?", "DELETE FROM stl_files WHERE id = ?"}) {
        conn.execute(sql, {Value(static_cast<long long>(id))});
    }
}

void remove_unshared_thumbnail(core::sqlite::Connection& conn, const std::string& thumb_dir,
                               const std::string& name) {
    if (!is_bare_file_name(name)) return;
    if (!conn.execute("SELECT 1 FROM stl_files WHERE thumbnail_path = ? LIMIT 1", {Value(name)})
             .empty()) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(thumb_dir) / name, ignored);
}

}  // namespace scanner::orchestrator
