// A trash route test: a temporary application folder and database, the trash
// routes on an in-memory client, and helpers for real files in library
// folders with their rows, tags and categories.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "routes/database_routes.h"
#include "routes/trash.h"
#include "scanner/renderer/program_discovery.h"
#include "support/temp_folder.h"
#include "util/json_text.h"

namespace trash_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::execute;
using test_support::query_value;

// The helpers are const because they change the database and the disk but no member of the
// fixture. They can be called before or between requests.
class TrashRoutes : public test_support::RoutesOnDatabase {
  protected:
    // A derived fixture can pass another function to put different routes on the same database and
    // folders.
    explicit TrashRoutes(void (*add_routes)(http::Router&) = routes::trash::add_routes)
        : RoutesOnDatabase(add_routes) {}
    // The renderer discovery lives outside the fixture, so a folder set by use_built_renderers
    // would otherwise carry over into the next test.
    ~TrashRoutes() override { scanner::renderer::reset_discovery(); }

    // Model files are parsed by the renderer programs of this build.
    static bool use_built_renderers() {
        // Without the built program the discovery is left untouched, and the false lets the caller
        // decide what to do.
        if (!fs::exists(fs::path(BRIMLOW_APP_DIR) / "trirender")) return false;
        scanner::renderer::reset_discovery(std::vector<fs::path>{BRIMLOW_APP_DIR});
        return true;
    }

    fs::path library(const std::string& name) const { return _dir.root() / "libs" / name; }
    fs::path trash() const { return _dir.app() / "_trash"; }
    fs::path manifest_path() const { return trash() / "_manifest.json"; }
    // Json is the ordered variant, so members keep the order they have in the file.
    Json manifest() const { return util::json_loads(test_support::read_file(manifest_path())); }

    // A real file at library/relative with its row, the library registered;
    // returns the row's id.
    std::int64_t add_file(const fs::path& lib, const std::string& relative,
                          const std::string& content = "solid model\n",
                          const core::sqlite::Value& filesize = 0) const {
        // With the library libs/one and "sub/Dragon.stl", the row gets the filename Dragon.stl,
        // the directory libs/one/sub and the library folder libs/one.
        const fs::path path = lib / relative;
        test_support::write_file(path, content);
        return core::database::db_session([&](core::database::Connection& conn) {
            // OR IGNORE lets a second file join a library that is already registered.
            conn.execute(
                "INSERT OR IGNORE INTO library_folders (dirpath, name, added_at) VALUES (?, ?, '')",
                {lib.string(), lib.filename().string()});
            // The size is the caller's value and is not measured from the content. The hash and
            // the thumbnail name are made up from the path, for example "h-a.stl" and
            // "thumb-a.stl", and no thumbnail file is written.
            conn.execute(
                "INSERT INTO stl_files (filepath, filename, directory, library_folder, filesize, "
                "file_hash, thumbnail_path) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {path.string(), path.filename().string(), path.parent_path().string(), lib.string(),
                 filesize, "h-" + relative, "thumb-" + path.filename().string()});
            conn.commit();
            // SQLite keeps this id per connection, so it must be read in the same session and with
            // no other insert after the one into stl_files.
            return conn.last_insert_rowid();
        });
    }

    std::int64_t count(const std::string& sql, const core::sqlite::Params& params = {}) const {
        return query_value(sql, params).as_int();
    }

    // The new id is looked up by name, so a test should use each tag name once.
    std::int64_t add_tag(const std::string& name, std::int64_t file_id) const {
        execute("INSERT INTO tags (name, color) VALUES (?, '#ff0000')", {name});
        const std::int64_t tag = count("SELECT id FROM tags WHERE name = ?", {name});
        execute("INSERT INTO file_tags (file_id, tag_id) VALUES (?, ?)", {file_id, tag});
        return tag;
    }

    // Works like add_tag, and the name must likewise not be in the table yet, or the lookup could
    // find another row.
    std::int64_t add_category(const std::string& name, std::int64_t file_id) const {
        execute("INSERT INTO categories (name, icon) VALUES (?, 'x')", {name});
        const std::int64_t category = count("SELECT id FROM categories WHERE name = ?", {name});
        execute("INSERT INTO file_categories (file_id, category_id) VALUES (?, ?)",
                {file_id, category});
        return category;
    }

    // The rows a trashed file leaves behind: stl_files, tags, categories,
    // prints and pending prints.
    std::int64_t rows_of(std::int64_t id) const {
        // ?1 is bound once and used in all five subqueries. A file with one tag and nothing else
        // gives 2, and a fully removed file gives 0.
        return count(
            "SELECT (SELECT COUNT(*) FROM stl_files WHERE id = ?1) + "
            "(SELECT COUNT(*) FROM file_tags WHERE file_id = ?1) + "
            "(SELECT COUNT(*) FROM file_categories WHERE file_id = ?1) + "
            "(SELECT COUNT(*) FROM print_log WHERE file_id = ?1) + "
            "(SELECT COUNT(*) FROM pending_prints WHERE file_id = ?1)",
            {id});
    }
};

}  // namespace trash_test
