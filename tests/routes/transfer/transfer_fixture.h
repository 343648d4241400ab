// Transfer route tests: a temporary installation (data directory, database)
// with every transfer route on one router, a library row for a real model
// file with tags, categories and a thumbnail, and a reader of the lines the
// routes write to standard error.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "http/router.h"
#include "http/test_client.h"
#include "routes/transfer.h"
#include "support/data_dir.h"
#include "support/image_fixtures.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace transfer_test {

inline void add_all_routes(http::Router& router) {
    routes::transfer::add_api_shutdown_route(router);
    routes::transfer::add_api_remote_hashes_route(router);
    routes::transfer::add_api_import_file_raw_route(router);
    routes::transfer::add_api_export_to_remote_route(router);
    routes::transfer::add_api_export_bundle_route(router);
    routes::transfer::add_api_export_folder_to_remote_route(router);
    routes::transfer::add_api_check_update_route(router);
    routes::transfer::add_api_update_progress_route(router);
    routes::transfer::add_api_update_install_route(router);
}

// Commits inside the session, so that a later session, such as the one query opens, reads the
// change.
inline void execute(const std::string& sql, const core::sqlite::Params& params = {}) {
    core::database::db_session([&](core::database::Connection& conn) {
        conn.execute(sql, params);
        conn.commit();
    });
}

// Meant for reading: nothing is committed here, so a statement that changes rows belongs in
// execute.
inline std::vector<core::sqlite::Row> query(const std::string& sql,
                                            const core::sqlite::Params& params = {}) {
    return core::database::db_session(
        [&](core::database::Connection& conn) { return conn.execute(sql, params); });
}

inline std::string small_png() {
    return image_fixtures::png(2, 2, image_fixtures::Pixels(12, 200));
}

// A library folder "<root>/lib" with a copy of a real model file, its row
// (figures, user fields, two tags, one category) and a PNG thumbnail.
struct LibraryFile {
    std::filesystem::path path;
    std::int64_t id = 0;
    std::string thumbnail = "abc123.png";

    // Needs an initialised database and the configured thumbnail folder. The file is copied before
    // the row is written, because the row's size is read from the copy, and the row exists before
    // the links, because they need its id.
    static LibraryFile make(const std::filesystem::path& library, const std::string& real_name,
                            const std::string& name) {
        LibraryFile file;
        std::filesystem::create_directories(library);
        file.path = library / name;
        std::filesystem::copy_file(test_support::real_file(real_name), file.path,
                                   std::filesystem::copy_options::overwrite_existing);
        test_support::write_file(core::config::THUMB_DIR() / file.thumbnail, small_png());
        // Hash, figures and user fields are fixed texts, not computed from the model, so tests can
        // compare against them. Two files made here share the same hash and the same thumbnail
        // name; only path, name, folder and size follow the arguments.
        execute(
            "INSERT INTO stl_files (filepath, filename, directory, library_folder, filesize, "
            "file_hash, is_binary, file_type, triangle_count, vertex_count, object_count, bbox_x, "
            "bbox_y, bbox_z, tmf_title, thumbnail_path, favorite, rating, notes, color_label) "
            "VALUES (?, ?, ?, ?, ?, 'feedbeeffeedbeeffeedbeeffeedbeef', 1, 'stl', 12, 8, 1, 10.5, "
            "20, 3.25, 'Box', ?, 1, 4, 'gut', 'rot')",
            {file.path.string(), name, library.string(), library.string(),
             static_cast<long long>(std::filesystem::file_size(file.path)), file.thumbnail});
        // The id is read back by path, since execute returns nothing. The call to front() relies
        // on the insert above having been committed.
        file.id = query("SELECT id FROM stl_files WHERE filepath = ?", {file.path.string()})
                      .front()[0]
                      .as_int();
        for (const char* tag : {"a", "b"}) link("tags", "file_tags", "tag_id", file.id, tag);
        link("categories", "file_categories", "category_id", file.id, "Werkzeug");
        return file;
    }

    // Table and column names are joined into the SQL because a bound parameter cannot stand for an
    // identifier; the values are bound. They must therefore be names written in the tests.
    static void link(const std::string& table, const std::string& links, const std::string& column,
                     std::int64_t file_id, const std::string& name) {
        // A name that is already taken is left as it is, and the SELECT below then finds the
        // existing row: a second file with the tag "a" gets a new link to the old tag, not a
        // second tag.
        execute("INSERT OR IGNORE INTO " + table + " (name) VALUES (?)", {name});
        execute("INSERT INTO " + links + " (file_id, " + column + ") SELECT ?, id FROM " + table +
                    " WHERE name = ?",
                {file_id, name});
    }
};

class TransferRoutes : public testing::Test {
  protected:
    // Members are built before this body runs, so the temporary data directory is already in place
    // when init_db is called.
    TransferRoutes() {
        core::database::init_db();
        add_all_routes(router_);
    }
    // Each call makes a new client over the same router, so whatever must last between two
    // requests has to live in the routes, the database or the disk.
    http::TestClient client() const { return http::TestClient(router_); }
    std::filesystem::path import_folder() const { return dir_.root() / "Importiert"; }

    // Declared before the router and so destroyed after it: the directory is still there while the
    // router goes away.
    test_support::TempDataDir dir_;
    http::Router router_;
};

}  // namespace transfer_test
