// The health module's routes on a fresh database in a temporary data
// directory, with the debug setting switchable per test.
#pragma once

#include <string>

#include "core/config.h"
#include "routes/database_routes.h"
#include "routes/health.h"

namespace health_test {

// --- fixture rows -----------------------------------------------------------

inline void add_library_folder(const std::string& dirpath, int position = 0) {
    test_support::execute(
        "INSERT INTO library_folders (dirpath, name, added_at, position) "
        "VALUES (?, 'x', '2026-01-01', ?)",
        {dirpath, position});
}

// One column of one file row.
inline void set_column(std::int64_t file_id, const std::string& column,
                       const core::sqlite::Value& value) {
    // SQL parameters can stand only for values, so the column name is joined into the statement
    // and must be the name of an existing column.
    test_support::execute("UPDATE stl_files SET " + column + " = ? WHERE id = ?", {value, file_id});
}

inline std::int64_t add_tag(const std::string& name, const std::string& color = "") {
    test_support::execute("INSERT INTO tags (name, color) VALUES (?, ?)", {name, color});
    // The id is looked up by name, so a test should give each tag its own name to get the right
    // row back.
    return test_support::query_value("SELECT id FROM tags WHERE name = ?", {name}).as_int();
}
inline void tag_file(std::int64_t file_id, std::int64_t tag_id) {
    test_support::execute("INSERT INTO file_tags (file_id, tag_id) VALUES (?, ?)",
                          {file_id, tag_id});
}
inline std::int64_t add_category(const std::string& name, const std::string& icon = "x") {
    test_support::execute("INSERT INTO categories (name, icon) VALUES (?, ?)", {name, icon});
    // As with tags, the lookup goes by name and expects it to be distinct.
    return test_support::query_value("SELECT id FROM categories WHERE name = ?", {name}).as_int();
}
inline void categorize(std::int64_t file_id, std::int64_t category_id) {
    test_support::execute("INSERT INTO file_categories (file_id, category_id) VALUES (?, ?)",
                          {file_id, category_id});
}

// A print record; file_id may name no file row (foreign keys off for it).
inline void add_print(std::int64_t file_id, const std::string& printed_at,
                      const std::string& material = "") {
    core::database::db_session([&](core::database::Connection& conn) {
        conn.execute("PRAGMA foreign_keys = OFF");
        conn.execute("INSERT INTO print_log (file_id, printed_at, material) VALUES (?, ?, ?)",
                     {file_id, printed_at, material});
        conn.commit();
        conn.execute("PRAGMA foreign_keys = ON");
    });
}

// The table name becomes part of the statement, and every row counts, hidden files included.
inline std::int64_t count_rows(const std::string& table) {
    return test_support::query_value("SELECT COUNT(*) FROM " + table).as_int();
}

class HealthRoutes : public test_support::RoutesOnDatabase {
  protected:
    HealthRoutes() : RoutesOnDatabase(routes::health::add_routes) {}

    // Writing the file alone is not enough: the reload makes the running configuration take up the
    // new text. The text stands for the whole configuration, so settings from an earlier call do
    // not carry over.
    void set_config(const std::string& text) {
        _dir.write_config(text);
        core::config::reload_config();
    }
    void enable_debug() { set_config(R"({"debug_enabled": true})"); }
};

}  // namespace health_test
