/*
 * Lets the core tests set up a database without its progress text, split captured text into lines,
 * open a connection that gives up at once on a lock and insert file rows with few columns.
 */
#include "core/data_dir.h"

#include <sstream>

#include "core/config.h"

namespace core_test {

void init_db_quietly() {
    testing::internal::CaptureStderr();
    core::database::init_db();
    testing::internal::GetCapturedStderr();
}

// A final newline adds no empty line at the end, so the size is the number of printed lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Bypasses get_db, whose connections wait 15 seconds for a lock. SQLite leaves foreign keys off
// unless a connection turns them on.
core::database::Connection open_without_wait() {
    auto conn =
        core::sqlite::Connection::open(core::config::DB_PATH(), std::chrono::milliseconds(0));
    conn.execute("PRAGMA foreign_keys=ON");
    return conn;
}

// Does not commit; the caller decides whether the row stays.
std::int64_t insert_file(core::database::Connection& conn, const std::string& filepath,
                         const core::sqlite::Value& thumbnail_path) {
    std::filesystem::path path(filepath);
    conn.execute(
        "INSERT INTO stl_files (filepath, filename, directory, thumbnail_path) VALUES (?, ?, ?, ?)",
        {filepath, path.filename().string(), path.parent_path().string(), thumbnail_path});
    return conn.last_insert_rowid();
}

}  // namespace core_test
