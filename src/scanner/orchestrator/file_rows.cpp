/*
 * Deletes the index row of a file with its dependent rows, tells whether a row carries user data,
 * and removes thumbnails no row uses. The database work runs on the caller's connection and is not
 * committed here. The thumbnail step looks for remaining rows with the same name, so it has to
 * follow the row's deletion; before that, the row itself would keep the picture.
 */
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
    // The explicit length 2 keeps the null byte in the search set; without it the text would end
    // after the slash. An empty name must fail, since joined to thumb_dir it would name the folder
    // itself.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

}  // namespace

bool delete_file_row(core::sqlite::Connection& conn, std::int64_t id, const std::string& filepath) {
    const Value row_id(static_cast<long long>(id));
    conn.execute("DELETE FROM stl_files WHERE id = ? AND filepath = ?", {row_id, Value(filepath)});
    // changes() speaks of the latest statement, so it must be read before the link deletions below
    // run.
    if (conn.changes() == 0) return false;
    // Foreign keys are not on in every connection: the links go explicitly.
    for (const char* sql :
         {"DELETE FROM print_log WHERE file_id = ?", "DELETE FROM file_tags WHERE file_id = ?",
          "DELETE FROM file_categories WHERE file_id = ?"}) {
        conn.execute(sql, {row_id});
    }
    core::database::log_file_changes(conn, std::vector<std::int64_t>{id}, "deleted");
    return true;
}

bool row_has_user_data(core::sqlite::Connection& conn, std::int64_t id) {
    const Value row_id(static_cast<long long>(id));
    auto rows = conn.execute(
        "SELECT favorite, rating, color_label, notes, tags FROM stl_files WHERE id = ?", {row_id});
    if (rows.empty()) return true;
    const auto& row = rows.front();
    // Null and text values both count as zero here, so as_int only sees other types.
    auto nonzero = [](const Value& v) {
        return !v.is_null() && v.type() != Value::Type::Text && v.as_int() != 0;
    };
    // blank is the text that means "nothing set" for the column, such as "[]" for an empty tag
    // list; a value that is neither null nor text counts as set.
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
                    {row_id, row_id, row_id})
                .empty();
}

void remove_unshared_thumbnail(core::sqlite::Connection& conn, const std::string& thumb_dir,
                               const std::string& name) {
    if (!is_bare_file_name(name)) return;
    if (!conn.execute("SELECT 1 FROM stl_files WHERE thumbnail_path = ? LIMIT 1", {Value(name)})
             .empty()) {
        return;
    }
    std::error_code ignored;
    // The error code overload does not throw for a file system error, so a picture that is already
    // gone or cannot be removed does not disturb the clean-up.
    std::filesystem::remove(std::filesystem::path(thumb_dir) / name, ignored);
}

}  // namespace scanner::orchestrator
