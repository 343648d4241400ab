/*
 * Sets up data directories for tests and reads back what a scan left in them. Files are copied in
 * and listed from disk, while rows come from db/stl_index.db below the data directory, so a test
 * can compare the two as plain path strings. The last function hands out a connection with an open
 * transaction, which blocks other writers until the caller lets it go.
 */
#include "e2e/library_data.h"

#include <chrono>

#include "core/sqlite.h"

namespace e2e {

namespace fs = std::filesystem;

void copy_folder(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive);
}

std::set<std::string> model_files(const fs::path& folder) {
    static const std::set<std::string> kModelTypes = {".stl",  ".3mf", ".obj",
                                                      ".step", ".stp", ".f3d"};
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && kModelTypes.contains(entry.path().extension().string())) {
            files.insert(entry.path().string());
        }
    }
    return files;
}

std::map<std::string, FileRow> rows_under(const fs::path& data_dir, const fs::path& folder) {
    auto conn =
        core::sqlite::Connection::open(data_dir / "db" / "stl_index.db", std::chrono::seconds(15));
    auto text = [](const core::sqlite::Value& value) {
        return value.is_null() ? std::string() : value.as_text();
    };
    std::map<std::string, FileRow> rows;
    // The trailing slash keeps sibling folders out: for "/lib/a" the prefix is "/lib/a/", which
    // "/lib/ab/x.stl" does not start with.
    const std::string prefix = folder.string() + "/";
    for (const auto& row : conn.execute(
             "SELECT filepath, thumbnail_path, file_hash, triangle_count FROM stl_files")) {
        const std::string& path = row[0].as_text();
        if (!path.starts_with(prefix)) continue;
        rows[path] = FileRow{text(row[1]), text(row[2]),
                             row[3].is_null() ? 0 : static_cast<long long>(row[3].as_int())};
    }
    return rows;
}

core::sqlite::Connection hold_database_locked(const std::filesystem::path& data_dir) {
    const std::filesystem::path database = data_dir / "db" / "stl_index.db";
    std::filesystem::create_directories(database.parent_path());
    auto other_program = core::sqlite::Connection::open(database, std::chrono::seconds(1));
    other_program.execute("PRAGMA journal_mode=WAL");
    other_program.execute("CREATE TABLE other_program (x)");
    // Comes last because SQLite cannot switch to WAL inside a transaction. In WAL mode this lock
    // stops other writers but not readers.
    other_program.execute("BEGIN EXCLUSIVE");
    return other_program;
}

}  // namespace e2e
